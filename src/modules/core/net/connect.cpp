// Connect: one open socket as a byte stream with deadlines.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "modules/core/net/net.h"
#include "util/gc.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"

namespace zarn {

namespace {

// Runs reads, writes, deadlines and closing for one socket that several threads may use at once.
// Read and Write first Acquire the connection, try the system call, and go to Wait when the socket
// is not ready; they end with Release. Close marks the connection closed and wakes blocked
// operations, but the descriptor itself is closed only when no operation is using it. Deadlines
// are atomic absolute times that running operations read again on each round.
constexpr std::string_view kClosedConn = "use of closed network connection";
constexpr std::string_view kTimeout = "i/o timeout";
// Longest single wait: a deadline set or a close made meanwhile is seen at the latest then.
constexpr int64_t kWaitSliceMs = 500;

// Deadlines are stored and compared as values of this one clock, so SetDeadline, Wait, Read and
// Write must all keep using it.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decides what a receive of 0 bytes means: the end of a stream, but merely an empty message on a
// datagram socket.
bool IsStream(net::Family f) { return f == net::Family::Tcp || f == net::Family::Unix; }

Value ConnRemoteAddr(Value self, Context*) {
  Connect* c = self.As<Connect>();
  return net::AddrToObject(c->RemoteAddr(), c->family());
}

Value ConnLocalAddr(Value self, Context*) {
  Connect* c = self.As<Connect>();
  return net::AddrToObject(c->LocalAddr(), c->family());
}

// `which` is a bit mask, so one call can set the read deadline, the write deadline or both.
// SetDeadline returns false only for a closed connection, which is why the error text is fixed.
Value DeadlineCall(Value self, Args args, Context* ctx, int which) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  int64_t seconds = ToInt(args[0], ctx);
  Connect* c = self.As<Connect>();
  if (!c->SetDeadline(which, seconds)) {
    std::string text = c->OpText("set");
    text += ": ";
    text += kClosedConn;
    ThrowError("Error", text, ctx);
  }
  return Value::Undefined();
}

Value ConnSetDeadline(Value self, Args args, Context* ctx) {
  return DeadlineCall(self, args, ctx, Connect::kRead | Connect::kWrite);
}
Value ConnSetReadDeadline(Value self, Args args, Context* ctx) { return DeadlineCall(self, args, ctx, Connect::kRead); }
Value ConnSetWriteDeadline(Value self, Args args, Context* ctx) {
  return DeadlineCall(self, args, ctx, Connect::kWrite);
}

const PropertyTable* ConnectProperties() {
  static const PropertyTable* table = [] {
    auto* t = GcNew<PropertyTable>();
    t->AddGetter("remoteAddr", ConnRemoteAddr);
    t->AddGetter("localAddr", ConnLocalAddr);
    t->AddMethod("setDeadline", ConnSetDeadline);
    t->AddMethod("setReadDeadline", ConnSetReadDeadline);
    t->AddMethod("setWriteDeadline", ConnSetWriteDeadline);
    t->AddGetter("read", IORead);
    t->AddGetter("write", IOWrite);
    t->AddGetter("close", IOClose);
    return t;
  }();
  return table;
}

}  // namespace

Connect::~Connect() {
  if (fd_ >= 0) ::close(fd_);
}

const PropertyTable* Connect::GetLocalProperties() const { return ConnectProperties(); }

std::string Connect::OpFailure(std::string_view op, std::string_view why) const {
  std::string s = OpText(op);
  s += ": ";
  s += why;
  return s;
}

// Gives "OP NETWORK LOCAL->REMOTE". The address part is left out when both ends are without a
// text, and kept with one side blank when only one is.
std::string Connect::OpText(std::string_view op) const {
  std::string s(op);
  s += ' ';
  s += net::FamilyNetwork(family_);
  std::string l = net::AddrText(local_), r = net::AddrText(remote_);
  if (!l.empty() || !r.empty()) {
    s += ' ';
    s += l;
    s += "->";
    s += r;
  }
  return s;
}

// Counts the caller as a user, which keeps the descriptor open until the matching Release. After
// false there is nothing to release.
bool Connect::Acquire() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  users_++;
  return true;
}

void Connect::Release() {
  std::lock_guard<std::mutex> g(mu_);
  // The last user to leave after Close does the closing that Close had to put off.
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns an empty string when the caller should try its system call again, otherwise the reason
// to give up. The closed flag and the deadline are read again after each slice, so changes from
// other threads take effect during a wait.
std::string Connect::Wait(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return std::string(kClosedConn);
    }
    int64_t slice = kWaitSliceMs;
    if (int64_t d = deadline.load(); d != 0) {
      int64_t left = d - NowNs();
      if (left <= 0) return std::string(kTimeout);
      // Rounds up to whole milliseconds. With 1 ns left this gives 1; rounding down would give 0
      // and make the loop spin without sleeping until the deadline passed.
      slice = std::min<int64_t>(slice, (left + 999999) / 1000000);
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(slice));
    // Also true when poll reports an error or hang-up; the repeated recv or send then brings out
    // the actual cause.
    if (r > 0) return std::string();
    if (r < 0 && errno != EINTR) return std::strerror(errno);
  }
}

IoStatus Connect::Read(char* buf, size_t n) {
  if (!Acquire()) return IoStatus::Failed(OpFailure("read", kClosedConn));
  IoStatus st;
  for (;;) {
    // Checked before the receive, so a deadline already past fails the read even when data is
    // waiting.
    if (int64_t d = readDeadline_.load(); d != 0 && NowNs() >= d) {
      st = IoStatus::Failed(OpFailure("read", kTimeout));
      break;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    // Zero bytes are a valid result for an empty datagram or an empty buffer. Only a stream asked
    // for at least one byte goes on to report its end.
    if (r > 0 || (r == 0 && (!IsStream(family_) || n == 0))) {
      st = IoStatus::Done(static_cast<size_t>(r));
      break;
    }
    if (r == 0) {
      st = IoStatus::End();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::string w = Wait(POLLIN, readDeadline_);
      if (w.empty()) continue;
      st = IoStatus::Failed(OpFailure("read", w));
      break;
    }
    st = IoStatus::Failed(OpFailure("read", std::strerror(errno)));
    break;
  }
  // The loop is left only by break, so each successful Acquire reaches this call exactly once.
  Release();
  return st;
}

IoStatus Connect::Write(const char* data, size_t n) {
  if (!Acquire()) return IoStatus::Failed(OpFailure("write", kClosedConn));
  size_t done = 0;
  IoStatus st;
  for (;;) {
    if (int64_t d = writeDeadline_.load(); d != 0 && NowNs() >= d) {
      st = IoStatus::Failed(OpFailure("write", kTimeout), done);
      break;
    }
    // An empty write on a stream finishes here without a send. An empty datagram passes on, is
    // sent once as an empty message and leaves through the non-stream branch below.
    if (done == n && (n > 0 || IsStream(family_))) {
      st = IoStatus::Done(done);
      break;
    }
    // A datagram goes out whole in one send; MSG_NOSIGNAL turns a peer's close into an
    // error instead of a signal that would end the process.
    ssize_t w = ::send(fd_, data + done, n - done, MSG_NOSIGNAL);
    if (w >= 0) {
      done += static_cast<size_t>(w);
      if (!IsStream(family_)) {
        st = IoStatus::Done(done);
        break;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::string wt = Wait(POLLOUT, writeDeadline_);
      if (wt.empty()) continue;
      // Includes the bytes already sent, so the caller can tell how far a partly written stream
      // got.
      st = IoStatus::Failed(OpFailure("write", wt), done);
      break;
    }
    st = IoStatus::Failed(OpFailure("write", std::strerror(errno)), done);
    break;
  }
  Release();
  return st;
}

// While operations are running, closing the descriptor is left to the last Release. Otherwise the
// system could hand the same number to a new file while a recv or send still uses it.
std::string Connect::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return OpFailure("close", kClosedConn);
  closed_ = true;
  // Wakes operations blocked on the socket in other threads; the last one closes it.
  ::shutdown(fd_, SHUT_RDWR);
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return std::string();
}

// The time counts from now, so 0 or a negative number of seconds makes the next operation time out
// at once.
bool Connect::SetDeadline(int which, int64_t seconds) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
  }
  // Half of the range in seconds, 4611686018 or about 146 years. The limit keeps both the
  // multiplication by 10^9 and the addition of the current time within 64 bits.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 / 2;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  if (seconds < -kMaxSeconds) seconds = -kMaxSeconds;
  int64_t at = NowNs() + seconds * 1000000000;
  if (at == 0) at = 1;  // 0 means "none"
  if (which & kRead) readDeadline_.store(at);
  if (which & kWrite) writeDeadline_.store(at);
  return true;
}

// Takes ownership of the descriptor. An address that cannot be read gets length 0, which AddrText
// shows as an empty text.
Connect* NativeToConnect(int fd, net::Family family) {
  net::SockAddr local, remote;
  local.len = sizeof local.ss;
  remote.len = sizeof remote.ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0) local.len = 0;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote.ss), &remote.len) != 0) remote.len = 0;
  Connect* c = GcNew<Connect>(fd, family, local, remote);
  GcRegisterDestructor(c);
  return c;
}

}  // namespace zarn
