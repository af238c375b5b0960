// The HTTP machinery: sockets through Boost.Asio (TLS through its OpenSSL layer), request
// parsing through Boost.Beast, everything after parsing written here.
#include "modules/http/server/framework.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_set>

#include "util/gc.h"
#include "util/sync_stream.h"

#include <gc.h>
#include <pthread.h>

namespace zarn::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

// Carries an accepted connection from the listener to its own thread. connectionMain takes over
// this object and sock and frees both; if the thread cannot be made, Run frees them. tls is
// borrowed from Run, and null means the connection is plain TCP.
struct ConnStart {
  App* app;
  tcp::socket* sock;
  asio::ssl::context* tls;
};

namespace {

// The steady clock keeps deadlines right when the wall clock is set forward or back.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The deadline of one connection's current wait on its client (0: none).
struct App::Deadline {
  explicit Deadline(int f) : fd(f) {}
  // Stores an absolute time, so arming again replaces the earlier deadline instead of adding to
  // it: armed with 5000 at 1000, the deadline is 6000 whatever was there before. The connection's
  // thread writes it while the watchdog reads it; relaxed order is enough since no other data is
  // published through this value.
  void Arm(int64_t ms) { at.store(nowMs() + ms, std::memory_order_relaxed); }
  void Disarm() { at.store(0, std::memory_order_relaxed); }
  int fd;
  std::atomic<int64_t> at{0};
};

namespace {

// One thread for the process watches the deadlines of open connections and shuts down the
// socket of a connection whose deadline has passed: its blocked read (a TLS handshake, a
// request head, a stalled body) then returns and its thread ends. A connection leaves the
// watch before its socket closes, so a shut-down never reaches a reused descriptor.
class Watchdog {
 public:
  // The object is never deleted, so the detached thread that runs loop on it can go on during
  // process exit.
  static Watchdog& Get() {
    static Watchdog* w = new Watchdog();  // lives as long as the process, like its thread
    return *w;
  }
  void Add(App::Deadline* d) {
    std::lock_guard<std::mutex> g(mu_);
    live_.insert(d);
    // The thread starts with the first connection and only once; started_ is read and set under
    // mu_, so two first connections cannot both start it.
    if (!started_) {
      started_ = true;
      // The thread touches no collected memory, so the collector need not know it.
      std::thread([this] { loop(); }).detach();
    }
  }
  // Takes the same lock loop holds for a whole pass. Once this returns, the watchdog is no longer
  // using d or its descriptor, and the caller may destroy the one and close the other.
  void Remove(App::Deadline* d) {
    std::lock_guard<std::mutex> g(mu_);
    live_.erase(d);
  }

 private:
  [[noreturn]] void loop() {
    for (;;) {
      // Polling sets the precision: a passed deadline is noticed at the next pass, about 100 ms
      // late at worst on an idle machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int64_t now = nowMs();
      std::lock_guard<std::mutex> g(mu_);
      for (App::Deadline* d : live_) {
        int64_t at = d->at.load(std::memory_order_relaxed);
        if (at != 0 && at <= now) {
          // Cleared before the shut-down so the next pass does not shut the same socket again.
          d->Disarm();
          ::shutdown(d->fd, SHUT_RDWR);
        }
      }
    }
  }
  std::mutex mu_;
  std::unordered_set<App::Deadline*> live_;
  bool started_ = false;
};

// Keeps a connection under watch for the life of this object.
struct Watched {
  explicit Watched(App::Deadline& d) : d(d) { Watchdog::Get().Add(&d); }
  ~Watched() { Watchdog::Get().Remove(&d); }
  App::Deadline& d;
};

}  // namespace

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for negative values, which a plain char holds for bytes above 127,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Tells whether a byte may stand in a header name.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Only letters land
  // in the range a to z this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL of the list, so c == 0 has to be excluded by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Returns -1 for a character that is no hex digit; UrlDecode relies on that to leave a malformed
// escape as it stands.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Beast's parser reads through this adapter, so one parse loop serves TCP and TLS.
struct StreamAdapter : SyncStreamForms<StreamAdapter> {
  StreamAdapter(Transport* tr, App::Deadline* d) : t(tr), dl(d) {}
  using SyncStreamForms::read_some;
  Transport* t;
  App::Deadline* dl = nullptr;
  int64_t rollMs = 0;  // above 0: each arrival moves the deadline this far ahead
  int64_t firstMs = 0;  // above 0: the first arrival sets the deadline this far ahead, once
  using executor_type = asio::any_io_executor;
  template <class MB>
  size_t read_some(const MB& bufs, boost::system::error_code& ec) {
    // Fills only the first non-empty buffer of the sequence and returns. A short read is allowed
    // here, and asking for a second one could block although data is already in hand.
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::string err;
      size_t n = t->ReadSome(static_cast<char*>(b.data()), b.size(), err);
      // ReadSome returns 0 for a failure as well as for an orderly close, so both reach the parser
      // as end of file. A socket shut down by the watchdog therefore looks like a client that
      // left, and gets no error reply.
      if (n == 0) ec = asio::error::eof;
      else ec = {};
      if (n > 0 && dl) {
        // Rolling wins over the one-time deadline. With firstMs the idle deadline is swapped for
        // the head's deadline at the first bytes; zeroing it afterwards keeps later bytes of the
        // same head from extending the time.
        if (rollMs > 0) {
          dl->Arm(rollMs);
        } else if (firstMs > 0) {
          dl->Arm(firstMs);
          firstMs = 0;
        }
      }
      return n;
    }
    // Every buffer was empty: success with nothing read, not an end of file.
    ec = {};
    return 0;
  }
};

// Returns an empty string when the peer is already gone.
std::string ipOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool pollIn(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;  // the collector's stop signal
    // A hang-up or socket error also makes poll return above 0, so the caller goes on to read and
    // learns of the close there. Only a time-out or a failed poll gives false.
    return r > 0;
  }
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(tcp::socket s) : s_(std::move(s)) {}
  // Blocks until at least one byte arrives. Returns 0 only with err set when n is above 0, the
  // close of the connection included, so callers can take 0 as the end.
  size_t ReadSome(char* buf, size_t n, std::string& err) override {
    for (;;) {
      boost::system::error_code ec;
      size_t got = s_.read_some(asio::buffer(buf, n), ec);
      // A signal, such as the one the collector uses to stop threads, breaks the read without any
      // fault of the connection; it is simply repeated.
      if (ec == asio::error::interrupted) continue;
      if (ec) err = ec.message();
      return ec ? 0 : got;
    }
  }
  bool WriteAll(const char* data, size_t n, std::string& err) override {
    boost::system::error_code ec;
    // asio::write loops until all n bytes are out or an error occurs, so a partial write never
    // shows as success.
    asio::write(s_, asio::buffer(data, n), ec);
    if (ec) err = ec.message();
    return !ec;
  }
  // Ends traffic both ways and wakes a thread blocked in a read, but leaves the descriptor open
  // until the socket object is destroyed. Its number cannot be given to another connection in
  // between.
  void Shutdown() override { ::shutdown(s_.native_handle(), SHUT_RDWR); }
  std::string RemoteAddr() const override { return ipOf(s_); }
  bool WaitReadable(int ms) override { return pollIn(s_.native_handle(), ms); }

 private:
  tcp::socket s_;
};

// The TLS stream's next layer: the socket. Every TLS call holds the transport's lock, so a
// websocket send on one thread never meets the reader inside the TLS state; the reader
// gives the lock up only while it waits here for bytes from the client.
class SocketLayer : public SyncStreamForms<SocketLayer> {
 public:
  using SyncStreamForms::read_some;
  using SyncStreamForms::write_some;
  explicit SocketLayer(tcp::socket s) : s_(std::move(s)) {}
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  executor_type get_executor() { return s_.get_executor(); }
  lowest_layer_type& lowest_layer() { return s_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return s_.lowest_layer(); }
  tcp::socket& socket() { return s_; }
  const tcp::socket& socket() const { return s_; }

  // Set by the reading thread for the length of its read.
  std::unique_lock<std::mutex>* reading = nullptr;
  // Tells the reading thread from a sending one. While the reader waits with the lock released, a
  // sender holds that lock and sees reading set too; without the thread check it would unlock a
  // lock that belongs to the reader.
  std::thread::id reader;

  template <class MB>
  size_t read_some(const MB& bufs, boost::system::error_code& ec) {
    bool release = reading && reader == std::this_thread::get_id();
    // The lock is given up around the blocking socket read only, and is held again before control
    // goes back into the TLS state, on error as well.
    if (release) reading->unlock();
    size_t n = 0;
    do {
      n = s_.read_some(bufs, ec);
    } while (ec == asio::error::interrupted);  // the collector's stop signal
    if (release) reading->lock();
    return n;
  }
  template <class CB>
  size_t write_some(const CB& bufs, boost::system::error_code& ec) {
    size_t n = 0;
    do {
      n = s_.write_some(bufs, ec);
    } while (ec == asio::error::interrupted);
    return n;
  }

 private:
  tcp::socket s_;
};

// Pairs with SocketLayer: ReadSome hands its own lock down to the layer, which drops it while
// waiting for the client, so WriteAll on another thread can go ahead in the meantime.
class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket s, asio::ssl::context& c) : s_(SocketLayer(std::move(s)), c) {}
  bool Handshake() {
    // Held for the whole handshake. reading is still null at this point, so the layer does not
    // release the lock while it waits.
    std::lock_guard<std::mutex> g(mu_);
    boost::system::error_code ec;
    s_.handshake(asio::ssl::stream_base::server, ec);
    return !ec;
  }
  size_t ReadSome(char* buf, size_t n, std::string& err) override {
    std::unique_lock<std::mutex> lock(mu_);
    SocketLayer& layer = s_.next_layer();
    // Both fields are set under mu_ and reading is cleared under it before the return, so the
    // layer never keeps a pointer to a lock that has left the stack.
    layer.reader = std::this_thread::get_id();
    layer.reading = &lock;
    boost::system::error_code ec;
    size_t got = s_.read_some(asio::buffer(buf, n), ec);
    layer.reading = nullptr;
    if (ec) err = ec.message();
    return ec ? 0 : got;
  }
  bool WriteAll(const char* data, size_t n, std::string& err) override {
    std::lock_guard<std::mutex> g(mu_);
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(data, n), ec);
    if (ec) err = ec.message();
    return !ec;
  }
  void Shutdown() override { ::shutdown(s_.lowest_layer().native_handle(), SHUT_RDWR); }
  std::string RemoteAddr() const override { return ipOf(s_.next_layer().socket()); }
  bool WaitReadable(int ms) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Bytes that OpenSSL has already decrypted are gone from the socket, so polling alone could
      // wait for data that is in hand.
      if (SSL_pending(s_.native_handle()) > 0) return true;
    }
    return pollIn(s_.lowest_layer().native_handle(), ms);
  }

 private:
  asio::ssl::stream<SocketLayer> s_;
  std::mutex mu_;  // every TLS call
};

// Splits at the last colon, so IPv6 hosts work when bracketed: "[::1]:8080" gives host "::1" and
// port 8080, and ":8080" gives an empty host, which Run takes as all interfaces. On failure err is
// set and false returned.
bool splitAddr(const std::string& addr, std::string& host, uint16_t& port, std::string& err) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    err = "listen tcp: address " + addr + ": missing port in address";
    return false;
  }
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = addr.substr(colon + 1);
  char* end = nullptr;
  long v = std::strtol(p.c_str(), &end, 10);
  // A non-zero *end means something follows the digits, as in "80x". A number too large for long
  // is clamped by strtol and so still fails the upper bound.
  if (p.empty() || *end || v < 0 || v > 65535) {
    err = "listen tcp: address " + addr + ": invalid port";
    return false;
  }
  port = static_cast<uint16_t>(v);
  return true;
}

std::string mimeOf(const fs::path& p) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".ico", "image/x-icon"},              {".webp", "image/webp"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
      {".zip", "application/zip"},           {".mp4", "video/mp4"},
  };
  std::string ext = p.extension().string();
  // The table is in lower case, so "PHOTO.JPG" is found as ".jpg".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto& [e, t] : types) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// "/a/./b/../c" -> "a/c"; never climbs above the start.
std::string cleanRelative(std::string_view rel) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view seg = rel.substr(i, j - i);
    if (seg == "..") {
      // With nothing left to drop, ".." is ignored: "../../x" gives "x". Empty and "." segments
      // vanish too, so the result never starts with a slash.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace

// Upper case at the start and after each hyphen, lower case elsewhere: "content-TYPE" becomes
// "Content-Type". A name holding a character outside the token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c));
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; from the bare literal the view would
  // stop before it. A CR or LF in a value would end its header line early and turn the rest into
  // further headers.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Decodes once and never fails: "%41" gives "A", "%2541" gives "%41", and a broken or cut-off
// escape such as "%zz" or "%4" is kept as written. The result may contain any byte, NUL included.
// plusSpace is for query strings, where '+' means a space; in a path it stays a plus.
std::string UrlDecode(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        // Skips the two digits; the loop's own increment then passes the percent sign's place.
        i += 2;
        continue;
      }
    }
    out += (plusSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its value: "a=1&b&&c=x%3D2" gives
// (a, 1), (b, empty) and (c, x=2). Order and repeated keys are kept.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view kv = q.substr(i, j - i);
    if (!kv.empty()) {
      size_t eq = kv.find('=');
      std::string_view k = kv.substr(0, eq), v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
      out.emplace_back(UrlDecode(k, true), UrlDecode(v, true));
    }
    i = j + 1;
  }
  return out;
}

// Codes outside the table give an empty text; sendHead then writes the number and a space with no
// phrase after it.
std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// ---- request

std::string HttpRequest::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (ieq(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (ieq(k, name)) return true;
  }
  return false;
}

// Removes every header of that name first, so exactly one remains, moved to the end of the list.
void HttpRequest::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  headers.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HttpRequest::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](auto& kv) { return ieq(kv.first, name); });
}

// Returns the undecoded text after the first '?', as a view into target that is good only while
// target stays unchanged.
std::string_view HttpRequest::RawQuery() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

// ---- reply

void Reply::AddHeader(std::string_view name, std::string_view value) {
  // Headers freeze with the first non-empty Write, even while that text is still buffered and no
  // head has gone out.
  if (started_) return;
  headers_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Reply::SetHeader(std::string_view name, std::string_view value) {
  if (started_) return;
  for (auto& kv : headers_) {
    if (ieq(kv.first, name)) {
      kv.second = value;
      // kv refers to an element that erase_if may shift or overwrite while it runs, so the name to
      // compare with is copied first.
      std::string keep = kv.first;
      bool first = true;
      std::erase_if(headers_, [&](auto& e) {
        if (!ieq(e.first, keep)) return false;
        // The first match, already given its new value, keeps its place; later ones of the same
        // name are dropped. The return that follows is needed because the erase may have
        // invalidated the loop's iterators.
        if (first) {
          first = false;
          return false;
        }
        return true;
      });
      return;
    }
  }
  AddHeader(name, value);
}

void Reply::DelHeader(std::string_view name) {
  if (started_) return;
  std::erase_if(headers_, [&](auto& kv) { return ieq(kv.first, name); });
}

std::string Reply::GetHeader(std::string_view name) const {
  for (auto& [k, v] : headers_) {
    if (ieq(k, name)) return v;
  }
  return "";
}

// Builds the status line, the headers and, when given, the body into one string and sends it in a
// single write. With chunked set the length argument is unused. keepAlive_ must be settled before
// the call, since the Connection header is written from it.
bool Reply::sendHead(bool chunked, size_t length, std::string& err, std::string_view body) {
  std::string head;
  head.reserve(256 + body.size());
  head += req_->version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += StatusText(status);
  head += "\r\n";
  bool hasType = false;
  for (auto& [k, v] : headers_) {
    // These three are worked out below from how the body is really sent; a handler's own values
    // could contradict that and break the framing.
    if (ieq(k, "Content-Length") || ieq(k, "Transfer-Encoding") || ieq(k, "Connection")) continue;
    if (ieq(k, "Content-Type")) hasType = true;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  // Replies with a 1xx, 204 or 304 status carry no body, so no length, chunked framing or default
  // type is announced for them.
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (!hasType && bodyAllowed && written_ > 0) {
    // No declared type: plain text unless the bytes hold a NUL.
    bool binary = buf_.find('\0') != std::string::npos;
    head += binary ? "Content-Type: application/octet-stream\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
  }
  // HTTP/1.0 has no chunked coding. With keepAlive_ off, ServeConnection closes after the reply,
  // which is how the client learns where the body stops.
  if (req_->version == 10 && chunked) keepAlive_ = false;  // length unknown: end marks the body
  if (bodyAllowed) {
    if (chunked && req_->version != 10) head += "Transfer-Encoding: chunked\r\n";
    else if (!chunked) head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!keepAlive_) head += "Connection: close\r\n";
  else if (req_->version == 10) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  head.append(body);
  headSent_ = true;
  chunked_ = chunked && req_->version != 10;
  if (!t_->WriteAll(head.data(), head.size(), err)) {
    failed_ = true;
    return false;
  }
  return true;
}

// Collects output until it reaches kReplyBufferBytes. A reply that stays below goes out from
// Finish with an exact Content-Length; a larger one sends its head here and continues in chunks,
// or unframed for HTTP/1.0. After a failed send every further call fails at once.
bool Reply::Write(std::string_view bytes, std::string& err) {
  if (hijacked_) {
    err = "http: response.Write on hijacked connection";
    return false;
  }
  if (failed_) {
    err = "write on a failed connection";
    return false;
  }
  // Nothing to send: the reply has not started, so a later error step may still set it.
  if (bytes.empty()) return true;
  started_ = true;
  written_ += bytes.size();
  // A reply to HEAD sends no body, but the bytes are still counted so Finish can announce the
  // length a GET would have had.
  if (req_->method == "HEAD") return true;
  if (!headSent_) {
    buf_.append(bytes);
    if (buf_.size() < kReplyBufferBytes) return true;
    if (!sendHead(true, 0, err)) return false;
    // buf_ already includes the bytes of this call, so the whole buffer becomes the first chunk.
    // bytes now views buf_, which is why the buffer is cleared only after the send.
    bytes = buf_;
  }
  bool ok = true;
  if (chunked_) {
    char size[32];
    // A chunk starts with its size in hex: 16384 bytes give "4000". The size can't be 0 here, as
    // empty writes returned earlier; a zero-sized chunk would end the body.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string frame(size, n);
    frame.append(bytes);
    frame += "\r\n";
    ok = t_->WriteAll(frame.data(), frame.size(), err);
  } else {
    ok = t_->WriteAll(bytes.data(), bytes.size(), err);
  }
  buf_.clear();
  if (!ok) failed_ = true;
  return ok;
}

// Must run once the handlers are done, or a buffered reply is never sent. For a hijacked reply it
// does nothing and reports success, since the connection belongs to the handler.
bool Reply::Finish(std::string& err) {
  if (hijacked_ || failed_) return !failed_;
  if (!headSent_) {
    started_ = true;
    // Nothing has been sent yet, so the full length is known. HEAD gets the same Content-Length
    // but an empty body.
    bool ok = sendHead(false, written_, err, req_->method != "HEAD" ? std::string_view(buf_) : std::string_view());
    buf_.clear();
    return ok;
  }
  // The zero-sized chunk marks the end of the body; without it a client on a kept-alive connection
  // would go on waiting.
  if (chunked_ && !t_->WriteAll("0\r\n\r\n", 5, err)) {
    failed_ = true;
    return false;
  }
  return true;
}

// ---- chain

void RequestCtx::Next() {
  index++;
  while (!aborted && handlers && index < static_cast<int>(handlers->size())) {
    (*handlers)[index](*this);
    index++;
  }
}

// ---- router

namespace {

// Drops one leading slash and keeps empty segments: "/a/" gives "a" and "", so it differs from
// "/a", while "/" and "" both give a single empty segment.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

void Router::Add(std::string_view method, std::string_view pattern, HandlerList handlers, bool streamBody) {
  auto segs = splitPath(pattern);
  for (auto& r : routes_) {
    // Registering the same method and pattern again replaces the handlers. Parameter names are
    // part of the comparison, so "/u/:id" and "/u/:name" are two routes, and of these Match
    // prefers the one added first.
    if (r->method == method && r->segs == segs) {
      r->handlers = std::move(handlers);
      r->streamBody = streamBody;
      return;
    }
  }
  // Each route has its own allocation, so the handler list pointer that Match returns stays good
  // when routes_ grows.
  routes_.push_back(
      std::make_unique<Route>(Route{std::string(method), std::move(segs), std::move(handlers), streamBody}));
}

const HandlerList* Router::Match(std::string_view method, std::string_view path,
                                 std::vector<std::pair<std::string, std::string>>& params, bool* streamBody) const {
  auto segs = splitPath(path);
  const Route* best = nullptr;
  std::vector<int> bestRank;
  for (auto& r : routes_) {
    if (r->method != "ANY" && r->method != method) continue;
    std::vector<int> rank;
    bool ok = true;
    size_t i = 0;
    for (; i < r->segs.size(); i++) {
      const std::string& s = r->segs[i];
      if (!s.empty() && s[0] == '*') {
        rank.push_back(2);
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      if (!s.empty() && s[0] == ':') {
        // ":name" needs a non-empty segment: "/u/:id" does not match "/u/".
        if (segs[i].empty()) {
          ok = false;
          break;
        }
        rank.push_back(1);
      } else if (s == segs[i]) {
        rank.push_back(0);
      } else {
        ok = false;
        break;
      }
    }
    if (!ok || i != segs.size()) continue;
    // A method-specific route beats ANY on an equal path.
    rank.push_back(r->method == "ANY" ? 1 : 0);
    if (!best || rank < bestRank) {
      best = r.get();
      bestRank = std::move(rank);
    }
  }
  if (streamBody) *streamBody = best && best->streamBody;
  if (!best) return nullptr;
  params.clear();
  for (size_t i = 0; i < best->segs.size(); i++) {
    const std::string& s = best->segs[i];
    if (!s.empty() && s[0] == '*') {
      std::string rest;
      for (size_t j = i; j < segs.size(); j++) rest += "/" + segs[j];
      if (rest.empty()) rest = "/";
      params.emplace_back(s.substr(1), rest);
      break;
    }
    if (!s.empty() && s[0] == ':') params.emplace_back(s.substr(1), segs[i]);
  }
  return &best->handlers;
}

// ---- static folders

bool ServeStaticFile(RequestCtx& rc, const std::string& root, std::string_view rel) {
  // The file system stops a name at a NUL: "a.txt%00.png" would serve a.txt.
  if (rel.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  // cleanRelative gives no leading slash, which matters here: joining an absolute path would
  // replace base instead of extending it.
  fs::path target = base / cleanRelative(rel);
  target = fs::weakly_canonical(target, ec);
  if (ec) return false;
  // The resolved path must stay inside the root, symbolic links included.
  auto b = base.lexically_normal().string(), t = target.lexically_normal().string();
  // A bare prefix test would let root "/srv/www" accept "/srv/www2/x", so the character after the
  // prefix must be a slash. A root that already ends in one, such as "/", needs no further slash.
  if (t != b && (t.size() <= b.size() || t.compare(0, b.size(), b) != 0 || (b.back() != '/' && t[b.size()] != '/')))
    return false;
  if (fs::is_directory(target, ec)) target /= "index.html";
  if (!fs::is_regular_file(target, ec)) return false;
  std::ifstream in(target, std::ios::binary);
  if (!in) return false;
  rc.reply.SetHeader("Content-Type", mimeOf(target));
  std::string err;
  char chunk[16384];
  while (in) {
    in.read(chunk, sizeof chunk);
    // The last read usually comes up short and sets the stream's fail state while still delivering
    // bytes, so the count is taken before the loop tests the stream again.
    std::streamsize n = in.gcount();
    if (n > 0 && !rc.reply.Write(std::string_view(chunk, n), err)) break;
  }
  return true;
}

// ---- app

App::App() = default;
App::~App() = default;

// The middleware is copied into the route at this moment, ahead of its own handlers; middleware
// added later does not reach routes that already exist.
void App::Handle(std::string_view method, std::string_view pattern, HandlerList handlers, bool streamBody) {
  HandlerList all = middleware_;
  for (auto& h : handlers) all.push_back(std::move(h));
  router_.Add(method, pattern, std::move(all), streamBody);
  // Once set it stays set. It spares ServeConnection the early route lookup as long as no route
  // streams its body.
  streamRoutes_ |= streamBody;
}

void App::Static(std::string_view prefix, std::string folder) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") p.clear();
  statics_.emplace_back(p, std::move(folder));
  std::string root = statics_.back().second;
  Handler serve = [root](RequestCtx& rc) {
    std::string rel;
    for (auto& [k, v] : rc.params) {
      if (k == "filepath") rel = v;
    }
    if (!ServeStaticFile(rc, root, rel)) rc.reply.SetStatus(404);
  };
  router_.Add("GET", p + "/*filepath", HandlerList{serve});
  // Match compares methods exactly, so HEAD needs a route of its own; Reply then leaves out the
  // body.
  router_.Add("HEAD", p + "/*filepath", HandlerList{serve});
}

// Runs the route and then the end_ step, which is called even when a handler threw. The reply may
// still be buffered at that time, since the caller runs Finish afterwards.
void App::serveRequest(RequestCtx& rc) {
  try {
    route(rc);
  } catch (...) {
    // A reply that cannot be written abandons the connection.
    rc.reply.SetKeepAlive(false);
  }
  if (end_) end_(rc);
}

void App::errorStatus(RequestCtx& rc) {
  // Runs only while the reply has no body, so an error text written by a handler is not added to
  // or replaced.
  if (!rc.reply.Hijacked() && rc.reply.status >= 400 && rc.reply.BodyBytes() == 0 && errorCode_) errorCode_(rc);
}

// A request the server's own limits refused: the error-status step answers it like any
// other error status, and the connection closes after the reply.
void App::refuse(Transport& t, int status, const HttpRequest* head, std::string_view remote) {
  RequestCtx rc(&t);
  if (head) rc.req = *head;
  // The limit may have struck before the request line was parsed; the steps called below then
  // still see a plausible method and path.
  if (rc.req.method.empty()) rc.req.method = "GET";
  if (rc.req.path.empty()) rc.req.path = "/";
  rc.req.remoteAddr = std::string(remote);
  rc.reply.SetKeepAlive(false);
  rc.reply.SetStatus(status);
  try {
    errorStatus(rc);
  } catch (...) {
    // Nothing more to say than the status itself.
  }
  if (end_) end_(rc);
  std::string err;
  rc.reply.Finish(err);
}

void App::route(RequestCtx& rc) {
  std::vector<std::pair<std::string, std::string>> params;
  const HandlerList* hs = router_.Match(rc.req.method, rc.req.path, params);
  if (hs) {
    rc.params = std::move(params);
    rc.handlers = hs;
    rc.Next();
  } else {
    rc.reply.SetStatus(404);
  }
  // Comes after the chain, so it covers both an unmatched path and an error status that a handler
  // set without a body. An exception from a handler skips it.
  errorStatus(rc);
}

namespace {

// Fills req from a parsed head (method, target, headers, decoded path).
template <class Header>
void takeHead(HttpRequest& req, const Header& m) {
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  req.version = m.version() == 10 ? 10 : 11;
  for (auto& f : m) {
    auto n = f.name_string();
    req.headers.emplace_back(CanonicalHeaderKey(std::string_view(n.data(), n.size())), std::string(f.value()));
  }
  std::string_view tgt = req.target;
  size_t q = tgt.find('?');
  // Only the path is decoded, after the query is cut off; target keeps the raw text. "/a%20b?x=1"
  // gives the path "/a b". Since the router splits the decoded path, "%2F" counts as a separator
  // there.
  req.path = UrlDecode(tgt.substr(0, q), false);
  if (req.path.empty() || req.path[0] != '/') req.path.insert(req.path.begin(), '/');
}

// Reads and drops what the client still sends after a refusal, up to a bound, so that
// closing does not reset the connection before the client has read the reply.
void drain(Transport& t, App::Deadline* dl) {
  if (dl) dl->Arm(kIdleTimeoutMs);
  char chunk[16384];
  size_t total = 0;
  std::string err;
  while (total < kDrainBytes && t.WaitReadable(1000)) {
    size_t n = t.ReadSome(chunk, sizeof chunk, err);
    if (n == 0) break;
    total += n;
  }
}

// The body of a request whose head has been read, parsed as the handler asks for it. Each
// read waits on the client for at most the read time-out; between reads (while the handler
// waits on someone else) no deadline runs.
class ParserBody final : public BodyStream {
 public:
  ParserBody(StreamAdapter& in, boost::beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& p,
             App::Deadline* dl, int64_t readMs)
      : in_(in), buf_(buf), p_(p), dl_(dl), readMs_(readMs) {
    auto len = p.content_length();
    // -1 means the length is not known in advance: a chunked body, or no Content-Length.
    length_ = p.chunked() || !len ? -1 : static_cast<int64_t>(*len);
    done_ = p.is_done();
  }
  size_t Read(char* out, size_t cap) override {
    // A pass can consume only chunk framing and yield no body bytes; returning 0 then would look
    // like the end, so it tries again.
    while (!done_ && !fail_ && cap > 0) {
      auto& body = p_.get().body();
      body.data = out;
      body.size = cap;
      boost::system::error_code ec;
      if (dl_) dl_->Arm(readMs_);
      in_.rollMs = readMs_;
      try {
        bhttp::read(in_, buf_, p_, ec);
      } catch (const std::exception&) {
        ec = bhttp::error::bad_value;
      }
      in_.rollMs = 0;
      if (dl_) dl_->Disarm();
      // need_buffer only says that out has no more room, with the rest left for the next call.
      if (ec == bhttp::error::need_buffer) ec = {};
      // Beast lowers body.size by what it stored: with cap 4096 and 1096 left over, 3000 bytes
      // were read.
      size_t n = cap - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec) {
        fail_ = ec == bhttp::error::body_limit ? 413 : 400;
        return 0;
      }
      done_ = p_.is_done();
      if (n > 0) return n;
    }
    return 0;
  }
  int64_t Length() const override { return length_; }
  int FailStatus() const override { return fail_; }
  bool Done() const override { return done_; }

 private:
  StreamAdapter& in_;
  boost::beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
  App::Deadline* dl_;
  int64_t readMs_;
  int64_t length_ = -1;
  int fail_ = 0;
  bool done_ = false;
};

}  // namespace

// Serves requests one after another until the client leaves, an error occurs, a reply ends
// keep-alive or a handler hijacks the connection. buf lives across the loop because a read may
// bring in the start of the next request; the parser is new each time. dl may be null, and then
// only the idle wait is limited.
void App::ServeConnection(Transport& t, Deadline* dl) {
  std::string leftover;
  boost::beast::flat_buffer buf;
  StreamAdapter in(&t, dl);
  std::string remote = t.RemoteAddr();
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    boost::system::error_code ec;
    // An idle connection may wait for its next request up to the idle time-out; from the
    // first byte on, the head must arrive whole within the read time-out, and a body may
    // take longer as long as it keeps arriving.
    in.rollMs = 0;
    if (!dl) {
      // Bytes already in buf belong to the next request, so there is nothing to wait for; the
      // socket might stay silent although a complete request is in hand.
      if (buf.size() == 0 && !t.WaitReadable(kIdleTimeoutMs)) break;
    } else if (buf.size() == 0) {
      dl->Arm(kIdleTimeoutMs);
      in.firstMs = readTimeoutMs_;
    } else {
      dl->Arm(readTimeoutMs_);
    }
    // A route that passes the body on (a reverse proxy) gets it as it arrives; every other
    // route finds it read whole.
    HttpRequest head;
    bool streamBody = false;
    try {
      bhttp::read_header(in, buf, parser, ec);
      in.firstMs = 0;
      // A request without a body is already done here and takes the ordinary path, even on a
      // streaming route.
      if (!ec && !parser.is_done() && streamRoutes_) {
        takeHead(head, parser.get().base());
        std::vector<std::pair<std::string, std::string>> unused;
        router_.Match(head.method, head.path, unused, &streamBody);
      }
      if (!ec && !parser.is_done() && !streamBody) {
        in.rollMs = readTimeoutMs_;
        bhttp::read(in, buf, parser, ec);
      }
    } catch (const std::length_error&) {
      // The parser keeps one header name or value in at most 64 KiB and throws past that,
      // well inside the limit of the whole header block.
      ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;
    }
    in.firstMs = 0;
    // Handlers run without a deadline; a slow one must not get its own connection shut down.
    if (dl) dl->Disarm();
    if (ec) {
      int status = 0;
      // A status of 0 means the client left or went silent, and nobody is there to answer.
      // Exceeded limits go through refuse, so the error-status step can shape the reply; a head
      // that cannot be parsed gets a bare 400.
      if (ec == bhttp::error::body_limit) status = 413;
      else if (ec == bhttp::error::header_limit) status = 431;
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != bhttp::error::partial_message)
        status = 400;
      if (status == 413 || status == 431) {
        HttpRequest head;
        if (parser.is_header_done()) takeHead(head, parser.get().base());
        refuse(t, status, parser.is_header_done() ? &head : nullptr, remote);
        drain(t, dl);
      } else if (status) {
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        std::string err;
        t.WriteAll(reply.data(), reply.size(), err);
      }
      break;
    }
    if (streamBody) {
      // Changing the body type is possible only while no body byte has been parsed, so the full
      // read above must not have run for a streaming route.
      bhttp::request_parser<bhttp::buffer_body> bodyParser(std::move(parser));
      ParserBody body(in, buf, bodyParser, dl, readTimeoutMs_);
      RequestCtx rc(&t);
      rc.req = std::move(head);
      rc.req.remoteAddr = remote;
      rc.reply.SetKeepAlive(bodyParser.get().keep_alive());
      rc.bodyStream = &body;
      // Bytes waiting in buf belong to this request's body and reach the handler through
      // ParserBody, so none are offered as leftover.
      leftover.clear();
      rc.leftover = &leftover;
      serveRequest(rc);
      // The next request would start inside a body left unread or broken: the connection
      // ends after this reply, and what the client still sends is drained first.
      bool whole = body.Done();
      if (!whole) rc.reply.SetKeepAlive(false);
      std::string err;
      // The handler has taken over the connection, so no reply is added. It must be finished with
      // the transport by the time it returns, because the shut-down after the loop follows.
      if (rc.reply.Hijacked()) break;
      bool finished = rc.reply.Finish(err);
      if (!whole && finished) drain(t, dl);
      if (!finished || !rc.reply.KeepAlive()) break;
      continue;
    }
    auto& m = parser.get();
    RequestCtx rc(&t);
    takeHead(rc.req, m.base());
    rc.req.body = std::move(m.body());
    rc.req.remoteAddr = remote;
    rc.reply.SetKeepAlive(m.keep_alive());
    auto pending = buf.data();
    // Bytes that came in behind this request have left the socket, so a handler that takes the
    // connection over must find them here. They are copied and not consumed: without a hijack the
    // next pass parses them from buf.
    leftover.assign(static_cast<const char*>(pending.data()), pending.size());
    rc.leftover = &leftover;
    serveRequest(rc);
    std::string err;
    if (rc.reply.Hijacked()) break;
    if (!rc.reply.Finish(err) || !rc.reply.KeepAlive()) break;
  }
  t.Shutdown();
}

// Listens and gives each connection a detached thread. It returns only on failure, always false
// with err set. TLS is used when both cert and key are named; otherwise tls stays null and
// connections are plain.
bool App::Run(const std::string& addr, const std::string& cert, const std::string& key, std::string& err) {
  std::string host;
  uint16_t port = 0;
  if (!splitAddr(addr, host, port, err)) return false;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  boost::system::error_code ec;
  if (!cert.empty() && !key.empty()) {
    for (const std::string* f : {&cert, &key}) {
      // Opening the files first gives a message with the path and the system's reason, ahead of
      // the TLS library's own errors.
      if (FILE* fp = std::fopen(f->c_str(), "rb")) {
        std::fclose(fp);
      } else {
        err = "open " + *f + ": " + std::strerror(errno);
        return false;
      }
    }
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // A renegotiation would make a send read from the client; none is taken.
    SSL_CTX_set_options(tls->native_handle(), SSL_OP_NO_RENEGOTIATION);
    tls->use_certificate_chain_file(cert, ec);
    if (ec) {
      err = "tls: failed to load certificate " + cert + ": " + ec.message();
      return false;
    }
    tls->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) {
      err = "tls: failed to load private key " + key + ": " + ec.message();
      return false;
    }
  }
  tcp::endpoint ep;
  if (host.empty()) {
    // Together with v6_only(false) below, one IPv6 socket accepts IPv4 clients too. The option
    // must be set before bind, as must reuse_address, which lets a restarted server bind while old
    // connections are still in TIME_WAIT.
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    tcp::resolver res(io);
    auto r = res.resolve(host, std::to_string(port), ec);
    if (ec || r.empty()) {
      err = "listen tcp " + addr + ": " + (ec ? ec.message() : "no address");
      return false;
    }
    ep = r.begin()->endpoint();
  }
  tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (!ec && ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    err = "listen tcp " + addr + ": " + ec.message();
    return false;
  }
  // Out of descriptors or memory the listener waits, longer each time, and tries again:
  // connections already open finish and free what the next one needs.
  int backoffMs = 0;
  for (;;) {
    tcp::socket s(io);
    acc.accept(s, ec);
    // The collector's signal or a client that gave up while still queued says nothing about the
    // listener, so it just accepts again.
    if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
    if (ec && ec.category() == boost::system::system_category() &&
        (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM)) {
      // Waits 5, 10, 20 and so on up to 640 ms, then 1000 ms each time; the next accepted
      // connection sets it back to 0.
      backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
      continue;
    }
    if (ec) {
      err = "accept tcp " + addr + ": " + ec.message();
      return false;
    }
    backoffMs = 0;
    // Sends small writes at once instead of holding them back to be merged. A failure here is
    // ignored, as the connection works without it.
    s.set_option(tcp::no_delay(true), ec);
    // Collector-made threads: their stacks are scanned from the first instruction on.
    auto* start = new ConnStart{this, new tcp::socket(std::move(s)), tls.get()};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = GC_pthread_create(&tid, &attr, &App::connectionMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      // No thread took ownership, so both are freed here. Deleting the socket closes this one
      // connection, and the listener goes on.
      delete start->sock;
      delete start;
    }
  }
}

void* App::connectionMain(void* arg) {
  std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(arg));
  std::unique_ptr<tcp::socket> sock(start->sock);
  App* app = start->app;
  // The transport outlives the watch (declared first, destroyed last).
  std::unique_ptr<Transport> t;
  // Read before the socket is moved into the transport; the descriptor number stays the same
  // through the move, while sock itself is empty afterwards.
  Deadline dl(sock->native_handle());
  Watched watched(dl);
  if (start->tls) {
    auto tls = std::make_unique<TlsTransport>(std::move(*sock), *start->tls);
    // The handshake blocks on the client, so it gets the read time-out as a fixed limit. The
    // watchdog's shut-down makes it fail, and the thread ends without serving anything.
    dl.Arm(app->readTimeoutMs_);
    bool ok = tls->Handshake();
    dl.Disarm();
    t = std::move(tls);
    if (!ok) return nullptr;
  } else {
    t = std::make_unique<TcpTransport>(std::move(*sock));
  }
  app->ServeConnection(*t, &dl);
  return nullptr;
}

// ---- websockets

bool UpgradeWebSocket(RequestCtx& rc, std::string& err) {
  auto refuse = [&](int status, std::string text) {
    rc.reply.SetStatus(status);
    rc.reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    rc.reply.SetHeader("Sec-Websocket-Version", "13");
    std::string e;
    // The short body also keeps errorStatus from running its own step over this refusal.
    rc.reply.Write(std::string(StatusText(status)) + "\n", e);
    err = std::move(text);
    return false;
  };
  // Looks for one entry in a comma-separated header, ignoring case and surrounding spaces:
  // "keep-alive, Upgrade" holds "upgrade". tok must be given in lower case, because only v is
  // folded.
  auto hasToken = [](std::string v, std::string_view tok) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t i = 0;
    while (i < v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view part = std::string_view(v).substr(i, j - i);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (part == tok) return true;
      i = j + 1;
    }
    return false;
  };
  const HttpRequest& r = rc.req;
  if (!hasToken(r.Header("Connection"), "upgrade"))
    return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  if (!hasToken(r.Header("Upgrade"), "websocket"))
    return refuse(400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  if (r.method != "GET") return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  if (r.Header("Sec-Websocket-Version") != "13")
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  std::string origin = r.Header("Origin");
  // Clients other than browsers often send no Origin, and they pass. When present, its host part,
  // port included, must equal the Host header; an origin without "://", such as "null", leaves an
  // empty host and is refused whenever Host has a value.
  if (!origin.empty()) {
    size_t s = origin.find("://");
    std::string host = s == std::string::npos ? "" : origin.substr(s + 3);
    size_t slash = host.find('/');
    if (slash != std::string::npos) host.resize(slash);
    if (!ieq(host, r.Header("Host")))
      return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (r.Header("Sec-Websocket-Key").empty())
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  return true;
}

}  // namespace zarn::http
