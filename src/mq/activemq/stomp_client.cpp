/*
 * Implements a STOMP client over a blocking TCP socket. Dial connects, exchanges CONNECT and
 * CONNECTED on the calling thread, then starts a detached reader thread that does all later
 * receiving. The reader passes MESSAGE frames to subscription queues, marks receipts as arrived
 * and ends everything on an error. Callers write frames directly under writeMu_, while mu_ guards
 * the subscriptions, receipts and closing state; mu_ is not held during a write. The first failure
 * settles the reason that waiting senders and subscriptions are given.
 */
#include "mq/activemq/stomp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zarn::stomp {

namespace {

constexpr const char* kClosed = "connection already closed";
// Applied as a receive timeout, so it limits each wait for more bytes during the handshake, not
// the handshake as a whole.
constexpr int kConnectSeconds = 30;
constexpr int kDisconnectSeconds = 5;

// Keeps a header on one line with one separating colon: "a:b" becomes "a\cb", and a line feed
// becomes a backslash and an n.
void escapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case ':': out += "\\c"; break;
      default: out += c;
    }
  }
}

// The strict inverse of escapeInto: "a\cb" gives "a:b", while a trailing backslash or an unknown
// escape letter returns false with out partly filled.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'c': out += ':'; break;
      default: return false;
    }
  }
  return true;
}

// "host:port" or "[v6]:port".
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon separates the port, so "[::1]:61613" gives host "::1" and port "61613". An
  // empty host is accepted, an empty port is not.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return !port.empty();
}

// Zero seconds removes the limit, which Dial relies on before it starts the reader.
void setRecvTimeout(int fd, int seconds) {
  struct timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Prefers a non-empty message header, then the body, then a fixed text, so the error is not blank.
std::string errorText(const Frame& f) {
  const std::string* m = f.Header("message");
  if (m && !m->empty()) return *m;
  if (!f.body.empty()) return f.body;
  return "ERROR frame";
}

}  // namespace

// Returns the first match when a name repeats. The pointer refers into this frame and is valid
// only while its headers are left alone.
const std::string* Frame::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// With raw set, names and values go out unescaped, as the CONNECT frame and STOMP 1.0 need; the
// caller must then keep line feeds out of them.
std::string EncodeFrame(const Frame& f, bool raw) {
  std::string out = f.command;
  out += '\n';
  for (const auto& [k, v] : f.headers) {
    if (raw) {
      out += k;
      out += ':';
      out += v;
    } else {
      escapeInto(out, k);
      out += ':';
      escapeInto(out, v);
    }
    out += '\n';
  }
  out += '\n';
  out += f.body;
  // Appended as a character, so the terminating NUL is counted in the string's size and gets sent.
  out += '\0';
  return out;
}

bool FrameDecoder::Next(Frame* out, std::string* err) {
  // False means that no complete frame is buffered yet. True with a command delivers a frame; true
  // with an empty command means a protocol error described in err, with the buffer discarded. A
  // real frame cannot have an empty command, because leading line ends are skipped first.
  size_t p = 0;
  while (p < buf_.size() && (buf_[p] == '\n' || buf_[p] == '\r')) p++;  // heart-beats
  if (p > 0) buf_.erase(0, p);
  if (buf_.empty()) return false;
  Frame f;
  // Parsing works with a local position and leaves the frame's bytes in place, so an incomplete
  // frame is simply parsed again from its start after more data arrives.
  size_t pos = 0;
  auto line = [&](std::string_view& l) {
    size_t e = buf_.find('\n', pos);
    if (e == std::string::npos) return false;
    l = std::string_view(buf_).substr(pos, e - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    pos = e + 1;
    return true;
  };
  std::string_view l;
  if (!line(l)) return false;
  f.command = std::string(l);
  // CONNECTED is read without unescaping whatever the setting, since it is the frame that settles
  // the version.
  bool raw = !unescape_ || f.command == "CONNECTED";
  for (;;) {
    if (!line(l)) return false;
    if (l.empty()) break;
    // Splits at the first colon, so a raw value may contain more of them.
    size_t c = l.find(':');
    if (c == std::string_view::npos) {
      *out = Frame{};
      *err = "malformed header line";
      buf_.clear();
      return true;
    }
    std::string k, v;
    if (raw) {
      k = std::string(l.substr(0, c));
      v = std::string(l.substr(c + 1));
    } else if (!unescape(l.substr(0, c), k) || !unescape(l.substr(c + 1), v)) {
      *out = Frame{};
      *err = "invalid escape sequence in a header";
      buf_.clear();
      return true;
    }
    f.headers.emplace_back(std::move(k), std::move(v));
  }
  size_t end;
  // With a length the body may contain NUL bytes; without one it ends at the first NUL.
  if (const std::string* len = f.Header("content-length")) {
    char* stop = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(len->c_str(), &stop, 10);
    // Rejects an empty value, trailing characters, overflow and anything above 4294967296. The
    // limit also catches "-1", which strtoull wraps to 18446744073709551615 without setting errno.
    if (len->empty() || *stop != '\0' || errno != 0 || n > (1ull << 32)) {
      *out = Frame{};
      *err = "invalid content-length";
      buf_.clear();
      return true;
    }
    // The extra byte is the closing NUL: with the body at 40 and a length of 5, 46 bytes are
    // needed and the NUL must be at index 45.
    if (buf_.size() < pos + n + 1) return false;
    end = pos + n;
    if (buf_[end] != '\0') {
      *out = Frame{};
      *err = "frame body not ended by NUL";
      buf_.clear();
      return true;
    }
  } else {
    end = buf_.find('\0', pos);
    if (end == std::string::npos) return false;
  }
  f.body = buf_.substr(pos, end - pos);
  // Removes just this frame; bytes of the next one stay buffered for the following call.
  buf_.erase(0, end + 1);
  *out = std::move(f);
  return true;
}

// ---------------------------------------------------------------------------------------
bool Subscription::Pop(Message& m) {
  // Blocks until there is a message or the subscription has ended. The queue is tested after the
  // wait, not closed_, so what was queued before the end is still handed out.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return false;
  m = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Subscription::Push(Message m) {
  {
    std::lock_guard lk(mu_);
    // Once End has run, its failure message must stay the last one, so later messages are dropped.
    if (closed_) return;
    queue_.push_back(std::move(m));
  }
  cv_.notify_one();
}

// Queues a final failure message behind those already waiting and closes the queue. A repeated
// call does nothing, so a subscriber sees one failure.
void Subscription::End(std::string error, Headers headers) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    Message m;
    m.failure = true;
    m.error = std::move(error);
    m.headers = std::move(headers);
    queue_.push_back(std::move(m));
    closed_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------
std::shared_ptr<Connection> Connection::Dial(std::string_view network, std::string_view addr, bool hasLogin,
                                             std::string_view login, std::string_view passcode,
                                             std::string& err) {
  std::string prefix = "dial " + std::string(network) + " " + std::string(addr) + ": ";
  int family;
  if (network == "tcp") family = AF_UNSPEC;
  else if (network == "tcp4") family = AF_INET;
  else if (network == "tcp6") family = AF_INET6;
  else {
    err = (network.empty() ? std::string("dial") : "dial " + std::string(network)) + ": unknown network " +
          std::string(network);
    return nullptr;
  }
  std::string host, port;
  if (!splitHostPort(addr, host, port)) {
    err = prefix + "address " + std::string(addr) + ": missing port in address";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A null host without the passive flag resolves to the loopback address, so ":61613" connects to
  // this machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    err = prefix + gai_strerror(rc);
    return nullptr;
  }
  int fd = -1;
  int lastErr = 0;
  // Tries the resolved addresses in order until one connects. A negative fd afterwards means that
  // none did, and lastErr tells why the last attempt failed.
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    // Saved before close, which may change errno.
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    err = prefix + "connect: " + std::strerror(lastErr);
    return nullptr;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::shared_ptr<Connection> c(new Connection());
  // From here on the Connection owns the socket, so the early returns below close it through the
  // destructor.
  c->fd_ = fd;
  // Offers all three protocol versions and turns heart-beats off in both directions.
  Frame connect{"CONNECT", {{"accept-version", "1.0,1.1,1.2"}, {"host", host}, {"heart-beat", "0,0"}}, ""};
  if (hasLogin) {
    connect.headers.emplace_back("login", std::string(login));
    connect.headers.emplace_back("passcode", std::string(passcode));
  }
  std::string bytes = EncodeFrame(connect, true);
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    err = std::string("write: ") + std::strerror(errno);
    return nullptr;
  }
  // The broker's answer, read on this thread before the reader starts.
  setRecvTimeout(fd, kConnectSeconds);
  Frame f;
  for (;;) {
    std::string derr;
    // The connection's own decoder is used, so bytes that arrive together with CONNECTED stay
    // buffered for the reader thread.
    if (c->decoder_.Next(&f, &derr)) {
      if (f.command.empty()) {
        err = derr;
        return nullptr;
      }
      break;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      err = "connection closed by the broker";
      return nullptr;
    }
    if (n < 0) {
      err = errno == EAGAIN || errno == EWOULDBLOCK ? std::string("timeout waiting for CONNECTED")
                                                    : std::string("read: ") + std::strerror(errno);
      return nullptr;
    }
    c->decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (f.command == "ERROR") {
    err = errorText(f);
    return nullptr;
  }
  if (f.command != "CONNECTED") {
    err = "unexpected frame " + f.command + " in place of CONNECTED";
    return nullptr;
  }
  const std::string* version = f.Header("version");
  // A 1.0 broker sends no version header, so a missing one means 1.0, where headers are not
  // escaped in either direction.
  c->v10_ = !version || *version == "1.0";
  c->decoder_.SetUnescape(!c->v10_);
  // An idle subscription may wait for any length of time, so the handshake limit has to go before
  // the reader starts.
  setRecvTimeout(fd, 0);
  // The captured shared_ptr keeps the connection alive until readerLoop returns, so the destructor
  // cannot close the socket under a running reader.
  std::thread([self = c] { self->readerLoop(); }).detach();
  return c;
}

Connection::~Connection() {
  // Other methods only shut the socket down. Closing it here, after the last reference is gone,
  // keeps the descriptor number from being reused while a thread still works with it.
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::write(const Frame& f, std::string& err) {
  std::string bytes = EncodeFrame(f, v10_);
  // Held for the whole frame, so frames from different threads do not mix. It is separate from
  // mu_, so a slow send does not stop the reader from delivering messages.
  std::lock_guard lk(writeMu_);
  size_t done = 0;
  // A send may take only part of the data: if 4096 of 10000 bytes go out, the next round continues
  // at offset 4096.
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::string("write: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::Send(const std::string& destination, const std::string& contentType, const std::string& body,
                      bool receipt, const Headers& extra, std::string& err) {
  Frame f{"SEND",
          {{"destination", destination},
           {"content-type", contentType},
           {"content-length", std::to_string(body.size())}},
          body};
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      err = kClosed;
      return false;
    }
    if (receipt) {
      id = "receipt-" + std::to_string(++counter_);
      // Entered before the frame is written, because the broker may answer before this thread
      // starts to wait; the reader ignores receipts it does not find here.
      receipts_[id] = 0;
      f.headers.emplace_back("receipt", id);
    }
  }
  // Extra headers come last, so where a name repeats, the one set above stands first in the frame.
  f.headers.insert(f.headers.end(), extra.begin(), extra.end());
  if (!write(f, err)) {
    std::lock_guard lk(mu_);
    receipts_.erase(id);
    return false;
  }
  if (!receipt) return true;
  std::unique_lock lk(mu_);
  // The wait releases mu_, which the reader needs in order to record the receipt.
  bool got = cv_.wait_for(lk, std::chrono::seconds(kReceiptSeconds), [&] { return receipts_[id] == 1 || closed_; });
  // Checked apart from the wait's result: a receipt that arrived counts as success even if the
  // connection has closed since. Otherwise the error is either the timeout or the reason for
  // closing.
  bool ok = receipts_[id] == 1;
  receipts_.erase(id);
  if (ok) return true;
  err = !got ? "timeout waiting for receipt " + id : closeError_;
  return false;
}

// The ack value indexes kModes and must be 0, 1 or 2; this function does not check it.
std::shared_ptr<Subscription> Connection::Subscribe(const std::string& destination, int ack, std::string& err) {
  static constexpr const char* kModes[] = {"auto", "client", "client-individual"};
  std::shared_ptr<Subscription> s;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      err = kClosed;
      return nullptr;
    }
    s = std::make_shared<Subscription>("sub-" + std::to_string(++counter_), ack != 0);
    // Registered before SUBSCRIBE goes out, since messages may follow at once and the reader drops
    // those whose id it does not know. A failed write removes the entry again.
    subs_[s->id()] = s;
  }
  Frame f{"SUBSCRIBE", {{"destination", destination}, {"ack", kModes[ack]}, {"id", s->id()}}, ""};
  if (!write(f, err)) {
    std::lock_guard lk(mu_);
    subs_.erase(s->id());
    return nullptr;
  }
  return s;
}

void Connection::Unsubscribe(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    // An unknown id or a closed connection needs no frame, so a second call for the same id is
    // harmless.
    if (!subs_.erase(id) || closed_) return;
  }
  std::string ignored;
  write(Frame{"UNSUBSCRIBE", {{"id", id}}, ""}, ignored);
}

void Connection::Disconnect() {
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    id = "disconnect-" + std::to_string(++counter_);
    receipts_[id] = 0;
    // Tells the reader that the coming end of the stream is wanted, so it reports the plain closed
    // text rather than a broker failure.
    closing_ = true;
  }
  std::string ignored;
  if (write(Frame{"DISCONNECT", {{"receipt", id}}, ""}, ignored)) {
    std::unique_lock lk(mu_);
    // Waiting for the receipt gives the broker time to process the frames sent earlier, but a
    // silent broker holds the caller for no more than kDisconnectSeconds.
    cv_.wait_for(lk, std::chrono::seconds(kDisconnectSeconds), [&] { return receipts_[id] == 1 || closed_; });
    receipts_.erase(id);
  }
  // Wakes the reader, which ends the subscriptions.
  ::shutdown(fd_, SHUT_RDWR);
  std::lock_guard lk(mu_);
  // The reader may get to fail first after the shutdown; whichever call comes second has no
  // effect.
  fail(kClosed, {});
}

// The caller must hold mu_. The first call fixes the reason, ends each subscription and wakes
// threads waiting for receipts; later calls change nothing.
void Connection::fail(const std::string& error, const Headers& headers) {
  if (closed_) return;
  closed_ = true;
  closeError_ = error;
  for (auto& [id, s] : subs_) s->End(error, headers);
  // Receivers hold their own references, so they can still drain their queues after the map lets
  // go.
  subs_.clear();
  cv_.notify_all();
}

void Connection::readerLoop() {
  char buf[16384];
  for (;;) {
    Frame f;
    std::string derr;
    // Handles all buffered frames before receiving again. On the first pass these may be bytes
    // left over from the handshake, which would otherwise wait for new traffic.
    while (decoder_.Next(&f, &derr)) {
      if (f.command.empty()) {
        ::shutdown(fd_, SHUT_RDWR);
        std::lock_guard lk(mu_);
        fail(derr, {});
        return;
      }
      if (f.command == "MESSAGE") {
        std::shared_ptr<Subscription> s;
        {
          std::lock_guard lk(mu_);
          const std::string* id = f.Header("subscription");
          auto it = id ? subs_.find(*id) : subs_.end();
          // The reference is copied under the lock and used after it, so the push happens without
          // mu_ and an Unsubscribe in between cannot destroy the subscription.
          if (it != subs_.end()) s = it->second;
        }
        if (s) {
          Message m;
          m.body = std::move(f.body);
          // Has to be read before the headers are moved out of the frame below.
          if (const std::string* ct = f.Header("content-type")) m.contentType = *ct;
          m.shouldAck = s->clientAck();
          m.headers = std::move(f.headers);
          s->Push(std::move(m));
        }
      } else if (f.command == "RECEIPT") {
        std::lock_guard lk(mu_);
        const std::string* id = f.Header("receipt-id");
        if (id) {
          auto it = receipts_.find(*id);
          // A receipt with no entry is ignored; its sender may have timed out and removed it.
          if (it != receipts_.end()) it->second = 1;
        }
        cv_.notify_all();
      } else if (f.command == "ERROR") {
        // The broker closes the connection after an ERROR frame.
        ::shutdown(fd_, SHUT_RDWR);
        std::lock_guard lk(mu_);
        // The ERROR frame's headers go along, so subscribers see them in the failure message.
        fail(errorText(f), f.headers);
        return;
      }
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the stream has ended, either by the broker or by Disconnect's shutdown; closing_
    // tells the two apart.
    if (n <= 0) {
      std::lock_guard lk(mu_);
      fail(closing_ ? std::string(kClosed)
           : n == 0 ? std::string("connection closed by the broker") : std::string("read: ") + std::strerror(errno),
           {});
      return;
    }
    decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace zarn::stomp
