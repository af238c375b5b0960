// RESP connections over non-blocking sockets: every wait is a poll with the remaining time,
// so read limits, dial limits and a Shutdown from another thread all end a wait the same way.
#include "database/redis/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace zarn::redis {

namespace {

using Clock = std::chrono::steady_clock;

// Carries Redis commands from a URL to a reply. ParseUrl fills Options, Conn::Dial opens the
// socket, adds TLS and logs in, and Pool::Do takes a connection, runs one command on it and
// returns it to the idle list. Within a Conn, Send formats a command and WriteAll pushes it out,
// while Read feeds received bytes to the hiredis reader until a reply is whole. write_ keeps
// commands from mixing, and io_ guards the TLS session shared by both directions. Read takes no
// lock on reader_, so callers must have one reader at a time.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits are checked before stoi, which would otherwise throw or accept a sign; %4 at the
    // end fails because i + 2 equals the size.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

bool ParseInt(std::string_view s, int& out) {
  // Nine digits at most keeps v at 999999999 or less, within an int. A sign is refused, and out is
  // untouched on failure.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "3s", "500ms", "1m", "2h", a plain number of seconds, or -1 for no limit.
bool ParseDuration(std::string_view s, int& ms) {
  if (s == "-1") {
    ms = -1;
    return true;
  }
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
  if (i == 0) return false;
  double n;
  try {
    n = std::stod(std::string(s.substr(0, i)));
  } catch (...) {
    return false;
  }
  std::string_view unit = s.substr(i);
  double scale;
  if (unit.empty() || unit == "s") scale = 1000;
  else if (unit == "ms") scale = 1;
  else if (unit == "us") scale = 0.001;
  else if (unit == "ns") scale = 0.000001;
  else if (unit == "m") scale = 60000;
  else if (unit == "h") scale = 3600000;
  else return false;
  double v = n * scale;
  // v is in milliseconds: 1.5s gives 1500. The bound lies below INT_MAX, so the cast cannot
  // overflow.
  if (v > 2e9) return false;
  ms = static_cast<int>(v);
  // 200us is 0.2 ms and would be cut to 0, which means no limit, so it is raised to 1.
  if (ms == 0 && v > 0) ms = 1;
  return true;
}

// Writes straight into o; ParseUrl calls it last, so db, username or password here replace values
// from the rest of the URL.
bool ParseQuery(std::string_view q, Options& o, std::string& err) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, val;
    // Splitting comes before decoding, so an escaped separator stays in the value: a%26b becomes
    // a&b. A key with no = gets an empty value.
    if (!PercentDecode(pair.substr(0, eq), key) ||
        !PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), val)) {
      err = "redis: invalid URL escape";
      return false;
    }
    auto duration = [&](int& slot) {
      if (ParseDuration(val, slot)) return true;
      err = "redis: invalid " + key + " duration: " + val;
      return false;
    };
    if (key == "db") {
      if (!ParseInt(val, o.db)) {
        err = "redis: invalid database number: " + val;
        return false;
      }
    } else if (key == "password") {
      o.password = val;
    } else if (key == "username") {
      o.user = val;
    } else if (key == "dial_timeout") {
      if (!duration(o.dialTimeoutMs)) return false;
    } else if (key == "read_timeout") {
      if (!duration(o.readTimeoutMs)) return false;
    } else if (key == "write_timeout") {
      if (!duration(o.writeTimeoutMs)) return false;
    } else if (key == "pool_size" || key == "max_idle_conns") {
      if (!ParseInt(val, o.poolSize)) {
        err = "redis: invalid " + key + " number: " + val;
        return false;
      }
    } else if (key == "skip_verify") {
      o.skipVerify = val == "true" || val == "1";
    } else {
      err = "redis: unexpected option: " + key;
      return false;
    }
  }
  return true;
}

std::string Errno(int e) { return std::strerror(e); }

// Made once, on the first TLS dial, and shared by all later ones; a failed creation is kept too,
// as null.
SSL_CTX* TlsContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_default_verify_paths(c);
      // Lets SSL_write return after part of the data, and lets the retry pass another buffer
      // address.
      SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    // TLS writes go through write(2), which would raise SIGPIPE on a closed peer.
    struct sigaction sa {};
    if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    return c;
  }();
  return ctx;
}

// Reports the oldest entry of this thread's OpenSSL error queue and empties the queue, as
// leftovers would mislead the next SSL_get_error. what is used only when the queue was empty.
std::string TlsError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: " + std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return "tls: " + std::string(buf);
}

// Gives a poll timeout: -1 waits without limit, 0 returns at once. Working from a fixed deadline
// means repeated waits do not stretch the limit.
int Remaining(Clock::time_point deadline, bool limited) {
  if (!limited) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool ParseUrl(std::string_view url, Options& out, std::string& err) {
  // Filled apart from out, so a URL that fails leaves the caller's options unchanged.
  Options o;
  size_t sep = url.find("://");
  // With no separator the scheme is empty and is refused below, so sep + 3 is reached only with a
  // valid sep.
  std::string scheme = Lower(sep == std::string_view::npos ? std::string_view() : url.substr(0, sep));
  if (scheme != "redis" && scheme != "rediss" && scheme != "unix") {
    err = "redis: invalid URL scheme: " + scheme;
    return false;
  }
  std::string_view rest = url.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  // The last @ ends the user part, so an unescaped @ in a password still parses; the first colon
  // then splits user from password.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    std::string pass;
    if (!PercentDecode(info.substr(0, colon), o.user) ||
        (colon != std::string_view::npos && !PercentDecode(info.substr(colon + 1), o.password))) {
      err = "redis: invalid URL escape";
      return false;
    }
  }
  if (scheme == "unix") {
    if (!authority.empty()) {
      err = "redis: unix socket URL has a host: " + std::string(authority);
      return false;
    }
    if (!PercentDecode(path, o.unixPath) || o.unixPath.empty()) {
      err = "redis: empty unix socket path";
      return false;
    }
    // An equal length is refused too, because Dial needs room for the closing zero byte.
    if (o.unixPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
      err = "redis: unix socket path too long";
      return false;
    }
  } else {
    o.tls = scheme == "rediss";
    std::string_view host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        err = "redis: missing ']' in host";
        return false;
      }
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          err = "redis: invalid port after host";
          return false;
        }
        port = after.substr(1);
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!host.empty()) o.host = std::string(host);
    if (!port.empty() && (!ParseInt(port, o.port) || o.port < 1 || o.port > 65535)) {
      err = "redis: invalid port \"" + std::string(port) + "\"";
      return false;
    }
    std::string_view db = path.empty() ? path : path.substr(1);
    if (!db.empty() && !ParseInt(db, o.db)) {
      err = "redis: invalid database number: \"" + std::string(db) + "\"";
      return false;
    }
  }
  if (!ParseQuery(query, o, err)) return false;
  out = std::move(o);
  return true;
}

std::string ShownUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  // With authority u:pw@h, colon is 1 and at is 4: the copy runs through the colon and resumes at
  // the @, giving u:xxxxx@h.
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<Conn> Conn::Dial(const Options& o, std::string& err) {
  // Owned from the start, so each early return frees what was opened so far through ~Conn.
  std::unique_ptr<Conn> c(new Conn());
  c->readTimeoutMs_ = o.readTimeoutMs;
  c->writeTimeoutMs_ = o.writeTimeoutMs;
  // One deadline is shared by the addresses tried and the TLS handshake, so a long address list
  // does not multiply the limit. AUTH and SELECT run under the read and write limits.
  auto deadline = Clock::now() + std::chrono::milliseconds(o.dialTimeoutMs > 0 ? o.dialTimeoutMs : 0);
  bool limited = o.dialTimeoutMs > 0;
  auto connectOne = [&](int family, const sockaddr* sa, socklen_t len, const std::string& what) -> bool {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = "dial " + what + ": socket: " + Errno(errno);
      return false;
    }
    if (connect(fd, sa, len) != 0 && errno != EINPROGRESS) {
      err = "dial " + what + ": connect: " + Errno(errno);
      close(fd);
      return false;
    }
    // A non-blocking connect becomes writable when it ends, in success or failure; SO_ERROR then
    // tells which.
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = poll(&p, 1, Remaining(deadline, limited));
    while (r < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (r == 0) {
      err = "dial " + what + ": i/o timeout";
    } else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
      err = "dial " + what + ": connect: " + Errno(soerr ? soerr : errno);
    } else {
      c->fd_ = fd;
      return true;
    }
    close(fd);
    return false;
  };
  if (!o.unixPath.empty()) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // No zero byte is copied: sa starts zeroed and ParseUrl keeps the path shorter than sun_path.
    std::memcpy(sa.sun_path, o.unixPath.data(), o.unixPath.size());
    if (!connectOne(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, "unix " + o.unixPath)) return nullptr;
  } else {
    std::string addr = o.host + ":" + std::to_string(o.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int gr = getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &list);
    if (gr != 0) {
      err = "dial tcp: lookup " + o.host + ": " + gai_strerror(gr);
      return nullptr;
    }
    bool ok = false;
    // Addresses are tried in the order given until one connects; if none does, err holds the
    // failure of the last.
    for (addrinfo* a = list; a && !ok; a = a->ai_next) ok = connectOne(a->ai_family, a->ai_addr, a->ai_addrlen, "tcp " + addr);
    freeaddrinfo(list);
    if (!ok) return nullptr;
    int one = 1;
    setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (o.tls) {
    SSL_CTX* ctx = TlsContext();
    c->ssl_ = ctx ? SSL_new(ctx) : nullptr;
    if (!c->ssl_) {
      err = TlsError("cannot make a session");
      return nullptr;
    }
    SSL_set_fd(c->ssl_, c->fd_);
    SSL_set_tlsext_host_name(c->ssl_, o.host.c_str());
    if (o.skipVerify) {
      SSL_set_verify(c->ssl_, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_set_verify(c->ssl_, SSL_VERIFY_PEER, nullptr);
      // SSL_VERIFY_PEER alone checks the certificate chain; this adds the match with the host
      // name.
      SSL_set1_host(c->ssl_, o.host.c_str());
    }
    for (;;) {
      int r = SSL_connect(c->ssl_);
      if (r == 1) break;
      int e = SSL_get_error(c->ssl_, r);
      // On a non-blocking socket the handshake stops whenever it needs the peer; the loop waits
      // for the event OpenSSL names and calls SSL_connect again.
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (ev == 0) {
        long v = SSL_get_verify_result(c->ssl_);
        err = v != X509_V_OK ? "tls: " + std::string(X509_verify_cert_error_string(v)) : TlsError("handshake failed");
        return nullptr;
      }
      pollfd p{c->fd_, ev, 0};
      int pr;
      do pr = poll(&p, 1, Remaining(deadline, limited));
      while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        err = "tls: handshake: i/o timeout";
        return nullptr;
      }
    }
  }
  c->reader_ = redisReaderCreate();
  if (!c->reader_) {
    err = "redis: out of memory";
    return nullptr;
  }
  auto setup = [&](std::vector<std::string> argv) {
    Reply r = c->Command(argv, err);
    if (!r) return false;
    if (r->type == REDIS_REPLY_ERROR) {
      err.assign(r->str, r->len);
      return false;
    }
    return true;
  };
  // Login comes first because a server that needs a password refuses SELECT until then.
  if (!o.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!o.user.empty()) auth.push_back(o.user);
    auth.push_back(o.password);
    if (!setup(std::move(auth))) return nullptr;
  }
  // A new connection starts on database 0, so SELECT is left out for it.
  if (o.db != 0 && !setup({"SELECT", std::to_string(o.db)})) return nullptr;
  return c;
}

Conn::~Conn() {
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
  if (reader_) redisReaderFree(reader_);
}

void Conn::Shutdown() {
  // Set before the socket is shut, so a thread woken by it reports kClosed and not an end of
  // stream. The descriptor stays open until ~Conn, as another thread may still be polling it.
  shut_ = true;
  broken_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

bool Conn::WaitFor(short events, int timeoutMs, std::string& err) {
  pollfd p{fd_, events, 0};
  int r;
  do r = poll(&p, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r == 0) {
    // broken_ stays unset, because a read that timed out may be resumed.
    err = kTimeout;
    return false;
  }
  if (r < 0) {
    broken_ = true;
    err = Errno(errno);
    return false;
  }
  return true;  // ready, or an error condition that the next read or write reports
}

bool Conn::WriteAll(const char* p, size_t n, std::string& err) {
  auto deadline = Clock::now() + std::chrono::milliseconds(writeTimeoutMs_ > 0 ? writeTimeoutMs_ : 0);
  bool limited = writeTimeoutMs_ > 0;
  while (n > 0) {
    if (shut_) {
      err = kClosed;
      return false;
    }
    ssize_t w;
    short wait = 0;
    if (ssl_) {
      // io_ covers the call and not the wait, so a blocked reader cannot hold up a writer.
      std::lock_guard<std::mutex> g(io_);
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      w = r;
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE) wait = POLLOUT;
        else if (e == SSL_ERROR_WANT_READ) wait = POLLIN;
        else {
          broken_ = true;
          err = shut_ ? std::string(kClosed) : TlsError("write failed");
          return false;
        }
      }
    } else {
      w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          broken_ = true;
          err = shut_ ? std::string(kClosed) : "write: " + Errno(errno);
          return false;
        }
        wait = POLLOUT;
      }
    }
    if (wait) {
      if (!WaitFor(wait, Remaining(deadline, limited), err)) {
        broken_ = true;  // part of a command may be out: the stream is no longer in step
        return false;
      }
      continue;
    }
    // With n at 100 and w at 60, the next round sends the last 40. After a call that must wait, w
    // is no byte count, which is why that path continues before this.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool Conn::Send(const std::vector<std::string>& argv, std::string& err) {
  if (shut_) {
    err = kClosed;
    return false;
  }
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (const std::string& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  if (len < 0 || !cmd) {
    err = "redis: out of memory";
    return false;
  }
  bool ok;
  {
    // Held for the whole command, since WriteAll may need several writes and a second thread's
    // bytes must not land between them.
    std::lock_guard<std::mutex> g(write_);
    ok = WriteAll(cmd, static_cast<size_t>(len), err);
  }
  redisFreeCommand(cmd);
  return ok;
}

Reply Conn::Read(int timeoutMs, std::string& err) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  bool limited = timeoutMs > 0;
  char buf[16384];
  for (;;) {
    void* r = nullptr;
    // The parser is asked first: one receive can bring two replies, and waiting on the socket for
    // the second would stall.
    if (redisReaderGetReply(reader_, &r) != REDIS_OK) {
      broken_ = true;
      err = reader_->errstr[0] ? reader_->errstr : "redis: protocol error";
      return nullptr;
    }
    if (r) return Reply(static_cast<redisReply*>(r));
    if (shut_) {
      err = kClosed;
      return nullptr;
    }
    ssize_t n;
    short wait = 0;
    if (ssl_) {
      std::lock_guard<std::mutex> g(io_);
      int got = SSL_read(ssl_, buf, sizeof buf);
      n = got;
      if (got <= 0) {
        int e = SSL_get_error(ssl_, got);
        if (e == SSL_ERROR_WANT_READ) wait = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) wait = POLLOUT;
        else {
          broken_ = true;
          err = shut_ ? std::string(kClosed) : e == SSL_ERROR_ZERO_RETURN ? "EOF" : TlsError("read failed");
          // This is TlsError's fallback text, meaning OpenSSL gave no reason; it is reported as
          // the end of the stream.
          if (err == "tls: read failed") err = "EOF";
          return nullptr;
        }
      }
    } else {
      n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        broken_ = true;
        err = shut_ ? std::string(kClosed) : "EOF";
        return nullptr;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          broken_ = true;
          err = shut_ ? std::string(kClosed) : "read: " + Errno(errno);
          return nullptr;
        }
        wait = POLLIN;
      }
    }
    if (wait) {
      // Bytes already fed stay in reader_, so a later Read can go on after a time-out.
      if (!WaitFor(wait, Remaining(deadline, limited), err)) return nullptr;
      continue;
    }
    if (redisReaderFeed(reader_, buf, static_cast<size_t>(n)) != REDIS_OK) {
      broken_ = true;
      err = "redis: protocol error";
      return nullptr;
    }
  }
}

// Takes the next reply as the answer, which holds only while no other reply is pending on the
// connection.
Reply Conn::Command(const std::vector<std::string>& argv, std::string& err) {
  if (!Send(argv, err)) return nullptr;
  return Read(readTimeoutMs_, err);
}

// ---------------------------------------------------------------------------------------

Pool::~Pool() {
  for (Conn* c : idle_) delete c;
}

std::unique_ptr<Conn> Pool::Take(bool& reused, std::string& err) {
  {
    // Guards only the list; dialing happens outside it, so a slow dial does not block other
    // threads.
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      reused = true;
      return std::unique_ptr<Conn>(c);
    }
  }
  reused = false;
  return Conn::Dial(opts_, err);
}

void Pool::Give(std::unique_ptr<Conn> c) {
  // Limits idle connections, not open ones: with a size of 2 and three commands at once, three are
  // opened and the last one returned is closed.
  size_t keep = opts_.poolSize > 0 ? static_cast<size_t>(opts_.poolSize) : 16;
  std::lock_guard<std::mutex> g(mu_);
  if (idle_.size() < keep) idle_.push_back(c.release());
}

Reply Pool::Do(const std::vector<std::string>& argv, std::string& err) {
  for (int attempt = 0;; attempt++) {
    bool reused = false;
    std::unique_ptr<Conn> c = Take(reused, err);
    if (!c) return nullptr;
    Reply r = c->Command(argv, err);
    // An error reply counts as a reply: the stream is still in step, so the connection is kept. On
    // failure c is dropped and closed at the end of the round.
    if (r) {
      Give(std::move(c));
      return r;
    }
    // A kept connection that the server has since closed fails at once; one fresh try.
    // Never after a time-out: the server may have run the command.
    if (!reused || attempt > 0 || err == kTimeout) return nullptr;
  }
}

}  // namespace zarn::redis
