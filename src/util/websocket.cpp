/*
 * Runs the server side of a WebSocket over a Link, by giving Beast a stream whose reads and writes
 * are calls on that link. One mutex guards the Beast stream; Read gives it up only while it waits
 * on the link, so a Send can go out meanwhile. Accept has to succeed before messages flow. A
 * failed Accept, a failed Read or an Abort sets the closed flag, after which Read and Send fail
 * without touching the stream.
 */
#include "util/websocket.h"

#include "util/sync_stream.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <mutex>

namespace zarn::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Beast's next layer: the link, with the bytes read past the request served first.
struct Layer : SyncStreamForms<Layer> {
  struct State;
  explicit Layer(State* s) : state(s) {}
  // The stream owns its Layer, so the Layer only points at the state, which Impl owns.
  State* state;
  using executor_type = asio::io_context::executor_type;
  executor_type get_executor() noexcept;

  using SyncStreamForms::read_some;
  using SyncStreamForms::write_some;
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, error_code& ec);
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, error_code& ec);
};

struct Layer::State {
  State(Link& l, std::string left) : link(l), leftover(std::move(left)) {}
  // Borrowed: the link must outlive the socket.
  Link& link;
  std::string leftover;
  size_t leftPos = 0;
  // The stream's timers want an executor; blocking calls never run it.
  asio::io_context io;
  // The reader's hold on the socket's lock, let go while it waits on the link.
  std::unique_lock<std::mutex>* reading = nullptr;
};

Layer::executor_type Layer::get_executor() noexcept { return state->io.get_executor(); }

template <class MutableBuffers>
size_t Layer::read_some(const MutableBuffers& bufs, error_code& ec) {
  ec = {};
  // Returns after filling from one source into the first non-empty buffer, since a short read is
  // allowed. With 10 leftover bytes and 4-byte buffers, three calls give 4, 4 and 2, and the next
  // one reads the link.
  for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
    asio::mutable_buffer b = *it;
    if (b.size() == 0) continue;
    State& s = *state;
    if (s.leftPos < s.leftover.size()) {
      size_t k = std::min(b.size(), s.leftover.size() - s.leftPos);
      std::memcpy(b.data(), s.leftover.data() + s.leftPos, k);
      s.leftPos += k;
      if (s.leftPos == s.leftover.size()) {
        s.leftover.clear();
        s.leftPos = 0;
      }
      return k;
    }
    std::string err;
    size_t n;
    if (s.reading) {
      // Only the link is touched while unlocked: the stream's read state waits here.
      s.reading->unlock();
      n = s.link.ReadSome(static_cast<char*>(b.data()), b.size(), err);
      // Locked again before returning, because Beast goes on to change the stream's state with
      // what was read.
      s.reading->lock();
    } else {
      n = s.link.ReadSome(static_cast<char*>(b.data()), b.size(), err);
    }
    // A count of zero is reported as the end of the stream, whatever the link wrote to err.
    if (n == 0) ec = asio::error::eof;
    return n;
  }
  return 0;
}

template <class ConstBuffers>
size_t Layer::write_some(const ConstBuffers& bufs, error_code& ec) {
  ec = {};
  // A frame comes as its head and its payload: small ones go out in one write.
  size_t total = asio::buffer_size(bufs);
  std::string err;
  // Up to and including 16384 bytes are joined on the stack; anything larger is written buffer by
  // buffer without a copy.
  if (total <= 16384) {
    char joined[16384];
    size_t at = asio::buffer_copy(asio::buffer(joined), bufs);
    if (!state->link.WriteAll(joined, at, err)) ec = asio::error::broken_pipe;
    return ec ? 0 : at;
  }
  size_t done = 0;
  for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
    asio::const_buffer b = *it;
    if (b.size() == 0) continue;
    if (!state->link.WriteAll(static_cast<const char*>(b.data()), b.size(), err)) {
      ec = asio::error::broken_pipe;
      // Counts only the buffers written whole, not any part of the one that failed.
      return done;
    }
    done += b.size();
  }
  return done;
}

// The end of the websocket's connection (Beast finds it by argument lookup).
void teardown(beast::role_type, Layer& l, error_code& ec) {
  l.state->link.Shutdown();
  // Cleared so that Beast reports why the connection ended and not a teardown error.
  ec = {};
}

}  // namespace

struct Socket::Impl {
  Impl(Link& link, std::string leftover) : state(link, std::move(leftover)), ws(Layer(&state)) {}
  // Declared before ws, which holds a pointer to it: members are destroyed in reverse, so the
  // stream goes first.
  Layer::State state;
  std::mutex mu;  // every call into ws
  // Atomic because Abort and Closed use it without taking mu.
  std::atomic<bool> closed{false};
  websocket::stream<Layer> ws;
};

Socket::Socket(Link& link, std::string leftover, size_t maxMessage)
    : impl_(std::make_unique<Impl>(link, std::move(leftover))) {
  auto& ws = impl_->ws;
  // Each message goes out as a single frame.
  ws.auto_fragment(false);
  // A longer incoming message makes the read fail.
  ws.read_message_max(maxMessage);
  // The 101 reply names no server.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.erase(beast::http::field::server);
  }));
}

Socket::~Socket() = default;

bool Socket::Accept(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string& err) {
  // The handshake request was already read from the link, so it is rebuilt as an HTTP/1.1 GET for
  // Beast to check and answer.
  beast::http::request<beast::http::empty_body> req;
  req.method(beast::http::verb::get);
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  // Unlike set, insert keeps repeated header names as separate fields.
  for (auto& [k, v] : headers) req.insert(k, v);
  std::lock_guard<std::mutex> g(impl_->mu);
  error_code ec;
  impl_->ws.accept(req, ec);
  if (ec) {
    err = "websocket: " + ec.message();
    impl_->closed = true;
    return false;
  }
  return true;
}

bool Socket::Read(int& kind, std::string& msg, std::string& err) {
  msg.clear();
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->closed) {
    err = "websocket: close sent";
    return false;
  }
  beast::flat_buffer buf;
  error_code ec;
  // Lets Layer::read_some release this lock while it waits. There is one such slot, so only one
  // thread may be in Read at a time. It is reset below because the lock is a local of this call.
  impl_->state.reading = &lock;
  impl_->ws.read(buf, ec);
  impl_->state.reading = nullptr;
  if (ec) {
    err = ec == websocket::error::closed ? "websocket: close received" : "websocket: " + ec.message();
    impl_->closed = true;
    return false;
  }
  kind = impl_->ws.got_text() ? Text : Binary;
  msg = beast::buffers_to_string(buf.data());
  return true;
}

bool Socket::Send(int kind, std::string_view msg, std::string& err) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->closed) {
    err = "websocket: close sent";
    return false;
  }
  error_code ec;
  // Set under the same lock as the write, so another Send cannot change the kind in between.
  impl_->ws.text(kind == Text);
  impl_->ws.write(asio::buffer(msg.data(), msg.size()), ec);
  if (ec) {
    err = "websocket: " + ec.message();
    return false;
  }
  return true;
}

void Socket::Abort() {
  // Takes no lock, so it need not wait for a Send that is stuck writing. The exchange lets one
  // caller at most reach Shutdown, and none once a failed Accept or Read has set the flag.
  if (impl_->closed.exchange(true)) return;
  impl_->state.link.Shutdown();
}

bool Socket::Closed() const { return impl_->closed; }

}  // namespace zarn::ws
