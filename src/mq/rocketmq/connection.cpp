// Remoting connections over Boost.Asio: a timed connect, blocking writes under a lock and
// one reader thread per connection.
#include "mq/rocketmq/connection.h"

#include <chrono>

namespace zarn::rocketmq {

namespace asio = boost::asio;
using asio::ip::tcp;

// Opens TCP connections and runs many concurrent calls over each of them, pairing responses with
// callers by opaque number. A call parks an entry in pending_, writes its frame and sleeps on cv_;
// the reader thread decodes incoming frames and either fills that entry or hands a peer's request
// to the handler. lock_ guards pending_, while writeLock_ keeps frames from interleaving on the
// socket. Opaque numbers come from one process-wide counter whose sign bit is masked off.
int32_t NextOpaque() {
  static std::atomic<int32_t> next{1};
  return next.fetch_add(1) & 0x7fffffff;
}

std::shared_ptr<Connection> Connection::Open(const std::string& addr, int timeoutMs, RequestHandler onRequest,
                                             std::string& err) {
  // The last colon splits host from port, so "host:9876" resolves "host" with service "9876".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    err = "connect to " + addr + " failed: no port in the address";
    return nullptr;
  }
  std::shared_ptr<Connection> c(new Connection(addr, std::move(onRequest)));
  boost::system::error_code ec;
  tcp::resolver resolver(c->io_);
  auto endpoints = resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1), ec);
  if (ec) {
    err = "connect to " + addr + " failed: " + ec.message();
    return nullptr;
  }
  bool finished = false;
  asio::async_connect(c->sock_, endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
    ec = e;
    finished = true;
  });
  // The connect handler runs on this thread, inside run_for, so its captured locals are still
  // alive. run_for returns early once the connect has completed; a timeout of zero or less becomes
  // 1 ms.
  c->io_.run_for(std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1));
  if (!finished) {
    c->sock_.close(ec);
    err = "connect to " + addr + " failed: timed out";
    return nullptr;
  }
  if (ec) {
    err = "connect to " + addr + " failed: " + ec.message();
    return nullptr;
  }
  c->sock_.set_option(tcp::no_delay(true), ec);
  // The reader keeps the connection alive until the socket closes.
  c->reader_ = std::thread([self = c] { self->readLoop(); });
  return c;
}

Connection::~Connection() {
  Close();
  // The reader owns a reference, so the last one may be dropped on the reader thread itself.
  // Joining there would deadlock, hence the detach.
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

// Only the first caller gets past the exchange. Shutting the socket down makes the reader's
// blocked read return, and the reader then closes the socket.
void Connection::Close() {
  if (closed_.exchange(true)) return;
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  fail();
}

void Connection::fail() {
  closed_ = true;
  // Taking lock_ before notifying ensures that a caller between testing closed_ and falling asleep
  // does not miss the wake-up.
  std::lock_guard<std::mutex> g(lock_);
  cv_.notify_all();
}

void Connection::readLoop() {
  std::string frame;
  for (;;) {
    unsigned char head[4];
    boost::system::error_code ec;
    asio::read(sock_, asio::buffer(head, 4), ec);
    if (ec) break;
    uint32_t n = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    // A frame holds at least its 4-byte header-length word. After a bad length the stream has no
    // known frame boundary, so the connection ends.
    if (n < 4 || n > kMaxFrame) break;
    frame.resize(n);
    asio::read(sock_, asio::buffer(frame.data(), n), ec);
    if (ec) break;
    Command c;
    std::string why;
    if (!DecodeCommand(frame, c, why)) break;
    if (c.IsResponse()) {
      std::lock_guard<std::mutex> g(lock_);
      auto it = pending_.find(c.opaque);
      // A response whose caller has already timed out finds no entry and is dropped.
      if (it != pending_.end()) {
        it->second->resp = std::move(c);
        it->second->done = true;
        cv_.notify_all();
      }
    } else if (onRequest_) {
      auto self = shared_from_this();
      // No frame is read until the handler returns, so a Call on this same connection from inside
      // it could not receive its response.
      onRequest_(self, c);
    }
  }
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  fail();
}

bool Connection::write(const std::string& frame, std::string& err) {
  if (closed_) {
    err = "connection to " + addr_ + " closed";
    return false;
  }
  std::lock_guard<std::mutex> g(writeLock_);
  boost::system::error_code ec;
  asio::write(sock_, asio::buffer(frame), ec);
  if (ec) {
    err = "write to " + addr_ + " failed: " + ec.message();
    Close();
    return false;
  }
  return true;
}

bool Connection::Call(Command& req, Command& resp, int timeoutMs, std::string& err) {
  req.opaque = NextOpaque();
  req.flag &= ~(kFlagResponse | kFlagOneway);
  auto p = std::make_shared<Pending>();
  {
    // The entry is registered before writing, because the response can arrive before write
    // returns. lock_ is released first, since a failed write reaches fail(), which takes it again.
    std::lock_guard<std::mutex> g(lock_);
    pending_[req.opaque] = p;
  }
  bool ok = write(EncodeCommand(req), err);
  std::unique_lock<std::mutex> g(lock_);
  if (ok) {
    cv_.wait_for(g, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), [&] { return p->done || closed_; });
    // done is tested before closed_, so a response that arrived just before the connection ended
    // still counts.
    if (p->done) {
      resp = std::move(p->resp);
    } else {
      ok = false;
      err = closed_ ? "connection to " + addr_ + " closed" : "wait response from " + addr_ + " timed out";
    }
  }
  pending_.erase(req.opaque);
  return ok;
}

bool Connection::Oneway(Command& req, std::string& err) {
  req.opaque = NextOpaque();
  req.flag = (req.flag & ~kFlagResponse) | kFlagOneway;
  return write(EncodeCommand(req), err);
}

bool Connection::Reply(const Command& resp, std::string& err) {
  Command r = resp;
  r.flag |= kFlagResponse;
  return write(EncodeCommand(r), err);
}

}  // namespace zarn::rocketmq
