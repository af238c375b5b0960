// The HTTP machinery: sockets through Boost.Asio (TLS through its OpenSSL layer), request
// parsing through Boost.Beast, everything after parsing written here.
#include "modules/http/server/framework.h"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/base64.h"
#include "util/gc.h"

#include <gc.h>
#include <pthread.h>

namespace zarn::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

struct ConnStart {
  App* app;
  tcp::socket* sock;
  asio::ssl::context* tls;
};

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Beast's parser reads through this adapter, so one parse loop serves TCP and TLS.
struct StreamAdapter {
  Transport* t;
  using executor_type = asio::any_io_executor;
  template <class MB>
  size_t read_some(const MB& bufs, boost::system::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::string err;
      size_t n = t->ReadSome(static_cast<char*>(b.data()), b.size(), err);
      if (n == 0) ec = asio::error::eof;
      else ec = {};
      return n;
    }
    ec = {};
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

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
    return r > 0;
  }
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(tcp::socket s) : s_(std::move(s)) {}
  size_t ReadSome(char* buf, size_t n, std::string& err) override {
    for (;;) {
      boost::system::error_code ec;
      size_t got = s_.read_some(asio::buffer(buf, n), ec);
      if (ec == asio::error::interrupted) continue;
      if (ec) err = ec.message();
      return ec ? 0 : got;
    }
  }
  bool WriteAll(const char* data, size_t n, std::string& err) override {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(data, n), ec);
    if (ec) err = ec.message();
    return !ec;
  }
  void Shutdown() override { ::shutdown(s_.native_handle(), SHUT_RDWR); }
  std::string RemoteAddr() const override { return ipOf(s_); }
  bool WaitReadable(int ms) override { return pollIn(s_.native_handle(), ms); }

 private:
  tcp::socket s_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket s, asio::ssl::context& c) : s_(std::move(s), c) {}
  bool Handshake() {
    boost::system::error_code ec;
    s_.handshake(asio::ssl::stream_base::server, ec);
    return !ec;
  }
  size_t ReadSome(char* buf, size_t n, std::string& err) override {
    boost::system::error_code ec;
    size_t got = s_.read_some(asio::buffer(buf, n), ec);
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
  std::string RemoteAddr() const override { return ipOf(s_.next_layer()); }
  bool WaitReadable(int ms) override {
    if (SSL_pending(s_.native_handle()) > 0) return true;
    return pollIn(s_.lowest_layer().native_handle(), ms);
  }

 private:
  asio::ssl::stream<tcp::socket> s_;
  std::mutex mu_;
};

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
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string UrlDecode(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plusSpace && c == '+') ? ' ' : c;
  }
  return out;
}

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

void HttpRequest::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  headers.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HttpRequest::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](auto& kv) { return ieq(kv.first, name); });
}

std::string_view HttpRequest::RawQuery() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

// ---- reply

void Reply::AddHeader(std::string_view name, std::string_view value) {
  if (started_) return;
  headers_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Reply::SetHeader(std::string_view name, std::string_view value) {
  if (started_) return;
  for (auto& kv : headers_) {
    if (ieq(kv.first, name)) {
      kv.second = value;
      std::string keep = kv.first;
      bool first = true;
      std::erase_if(headers_, [&](auto& e) {
        if (!ieq(e.first, keep)) return false;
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

bool Reply::sendHead(bool chunked, size_t length, std::string& err) {
  std::string head = req_->version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += StatusText(status);
  head += "\r\n";
  bool hasType = false;
  for (auto& [k, v] : headers_) {
    if (ieq(k, "Content-Length") || ieq(k, "Transfer-Encoding") || ieq(k, "Connection")) continue;
    if (ieq(k, "Content-Type")) hasType = true;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (!hasType && bodyAllowed && written_ > 0) {
    // No declared type: plain text unless the bytes hold a NUL.
    bool binary = buf_.find('\0') != std::string::npos;
    head += binary ? "Content-Type: application/octet-stream\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (req_->version == 10 && chunked) keepAlive_ = false;  // length unknown: end marks the body
  if (bodyAllowed) {
    if (chunked && req_->version != 10) head += "Transfer-Encoding: chunked\r\n";
    else if (!chunked) head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!keepAlive_) head += "Connection: close\r\n";
  else if (req_->version == 10) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  headSent_ = true;
  chunked_ = chunked && req_->version != 10;
  if (!t_->WriteAll(head.data(), head.size(), err)) {
    failed_ = true;
    return false;
  }
  return true;
}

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
  if (req_->method == "HEAD") return true;
  if (!headSent_) {
    buf_.append(bytes);
    if (buf_.size() < kReplyBufferBytes) return true;
    if (!sendHead(true, 0, err)) return false;
    bytes = buf_;
  }
  bool ok = true;
  if (chunked_) {
    char size[32];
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

bool Reply::Finish(std::string& err) {
  if (hijacked_ || failed_) return !failed_;
  if (!headSent_) {
    started_ = true;
    if (!sendHead(false, written_, err)) return false;
    if (req_->method != "HEAD" && !buf_.empty() && !t_->WriteAll(buf_.data(), buf_.size(), err)) {
      failed_ = true;
      return false;
    }
    buf_.clear();
    return true;
  }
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

void Router::Add(std::string_view method, std::string_view pattern, HandlerList handlers) {
  auto segs = splitPath(pattern);
  for (auto& r : routes_) {
    if (r->method == method && r->segs == segs) {
      r->handlers = std::move(handlers);
      return;
    }
  }
  routes_.push_back(std::make_unique<Route>(Route{std::string(method), std::move(segs), std::move(handlers)}));
}

const HandlerList* Router::Match(std::string_view method, std::string_view path,
                                 std::vector<std::pair<std::string, std::string>>& params) const {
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
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  fs::path target = base / cleanRelative(rel);
  target = fs::weakly_canonical(target, ec);
  if (ec) return false;
  // The resolved path must stay inside the root, symbolic links included.
  auto b = base.lexically_normal().string(), t = target.lexically_normal().string();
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
    std::streamsize n = in.gcount();
    if (n > 0 && !rc.reply.Write(std::string_view(chunk, n), err)) break;
  }
  return true;
}

// ---- app

App::App() = default;
App::~App() = default;

void App::Handle(std::string_view method, std::string_view pattern, HandlerList handlers) {
  HandlerList all = middleware_;
  for (auto& h : handlers) all.push_back(std::move(h));
  router_.Add(method, pattern, std::move(all));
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
  router_.Add("HEAD", p + "/*filepath", HandlerList{serve});
}

void App::serveRequest(RequestCtx& rc) {
  try {
    route(rc);
  } catch (...) {
    // A reply that cannot be written abandons the connection.
    rc.reply.SetKeepAlive(false);
  }
  if (end_) end_(rc);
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
  if (!rc.reply.Hijacked() && rc.reply.status >= 400 && rc.reply.BodyBytes() == 0 && errorCode_) errorCode_(rc);
}

void App::ServeConnection(std::unique_ptr<Transport> t) {
  std::string leftover;
  boost::beast::flat_buffer buf;
  StreamAdapter in{t.get()};
  std::string remote = t->RemoteAddr();
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    boost::system::error_code ec;
    if (buf.size() == 0 && !t->WaitReadable(kIdleTimeoutMs)) break;
    try {
      bhttp::read(in, buf, parser, ec);
    } catch (const std::length_error&) {
      // The parser keeps one header name or value in at most 64 KiB and throws past that,
      // well inside the limit of the whole header block.
      ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;
    }
    if (ec) {
      int status = 0;
      if (ec == bhttp::error::body_limit) status = 413;
      else if (ec == bhttp::error::header_limit) status = 431;
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != bhttp::error::partial_message)
        status = 400;
      if (status) {
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        std::string err;
        t->WriteAll(reply.data(), reply.size(), err);
      }
      break;
    }
    auto& m = parser.get();
    RequestCtx rc(t.get());
    rc.req.method = std::string(m.method_string());
    rc.req.target = std::string(m.target());
    rc.req.version = m.version() == 10 ? 10 : 11;
    for (auto& f : m) {
      auto n = f.name_string();
      rc.req.headers.emplace_back(CanonicalHeaderKey(std::string_view(n.data(), n.size())), std::string(f.value()));
    }
    rc.req.body = std::move(m.body());
    rc.req.remoteAddr = remote;
    std::string_view tgt = rc.req.target;
    size_t q = tgt.find('?');
    rc.req.path = UrlDecode(tgt.substr(0, q), false);
    if (rc.req.path.empty() || rc.req.path[0] != '/') rc.req.path.insert(rc.req.path.begin(), '/');
    rc.reply.SetKeepAlive(m.keep_alive());
    auto pending = buf.data();
    leftover.assign(static_cast<const char*>(pending.data()), pending.size());
    rc.leftover = &leftover;
    serveRequest(rc);
    std::string err;
    if (rc.reply.Hijacked()) break;
    if (!rc.reply.Finish(err) || !rc.reply.KeepAlive()) break;
  }
  t->Shutdown();
}

bool App::Run(const std::string& addr, const std::string& cert, const std::string& key, std::string& err) {
  std::string host;
  uint16_t port = 0;
  if (!splitAddr(addr, host, port, err)) return false;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  boost::system::error_code ec;
  if (!cert.empty() && !key.empty()) {
    for (const std::string* f : {&cert, &key}) {
      if (FILE* fp = std::fopen(f->c_str(), "rb")) {
        std::fclose(fp);
      } else {
        err = "open " + *f + ": " + std::strerror(errno);
        return false;
      }
    }
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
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
  for (;;) {
    tcp::socket s(io);
    acc.accept(s, ec);
    if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
    if (ec) {
      err = "accept tcp " + addr + ": " + ec.message();
      return false;
    }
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
      delete start->sock;
      delete start;
    }
  }
}

void* App::connectionMain(void* arg) {
  std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(arg));
  std::unique_ptr<tcp::socket> sock(start->sock);
  if (start->tls) {
    auto t = std::make_unique<TlsTransport>(std::move(*sock), *start->tls);
    if (t->Handshake()) start->app->ServeConnection(std::move(t));
  } else {
    start->app->ServeConnection(std::make_unique<TcpTransport>(std::move(*sock)));
  }
  return nullptr;
}

// ---- websockets

bool UpgradeWebSocket(RequestCtx& rc, std::string& err) {
  auto refuse = [&](int status, std::string text) {
    rc.reply.SetStatus(status);
    rc.reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    rc.reply.SetHeader("Sec-Websocket-Version", "13");
    std::string e;
    rc.reply.Write(std::string(StatusText(status)) + "\n", e);
    err = std::move(text);
    return false;
  };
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
  if (!origin.empty()) {
    size_t s = origin.find("://");
    std::string host = s == std::string::npos ? "" : origin.substr(s + 3);
    size_t slash = host.find('/');
    if (slash != std::string::npos) host.resize(slash);
    if (!ieq(host, r.Header("Host")))
      return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  std::string key = r.Header("Sec-Websocket-Key");
  if (key.empty()) return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  std::string accept = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                      base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\r\n\r\n";
  rc.reply.Hijack();
  if (!rc.transport->WriteAll(reply.data(), reply.size(), err)) return false;
  return true;
}

bool WsConn::readExact(char* out, size_t n, std::string& err) {
  while (n > 0) {
    if (inPos_ < in_.size()) {
      size_t k = std::min(n, in_.size() - inPos_);
      std::memcpy(out, in_.data() + inPos_, k);
      inPos_ += k;
      out += k;
      n -= k;
      if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
      }
      continue;
    }
    size_t got = t_->ReadSome(out, n, err);
    if (got == 0) {
      if (err.empty()) err = "EOF";
      return false;
    }
    out += got;
    n -= got;
  }
  return true;
}

bool WsConn::Read(int& kind, std::string& msg, std::string& err) {
  msg.clear();
  int opcodeOfMessage = 0;
  for (;;) {
    unsigned char h[2];
    if (!readExact(reinterpret_cast<char*>(h), 2, err)) return false;
    bool fin = h[0] & 0x80;
    int op = h[0] & 0x0f;
    bool masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (!readExact(reinterpret_cast<char*>(e), 2, err)) return false;
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!readExact(reinterpret_cast<char*>(e), 8, err)) return false;
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | e[i];
    }
    if (!masked) {
      err = "websocket: client frame is not masked";
      return false;
    }
    if (len > kMaxWsMessage || msg.size() + len > kMaxWsMessage) {
      err = "websocket: read limit exceeded";
      return false;
    }
    unsigned char mask[4];
    if (!readExact(reinterpret_cast<char*>(mask), 4, err)) return false;
    std::string payload(len, '\0');
    if (len && !readExact(payload.data(), len, err)) return false;
    for (size_t i = 0; i < len; i++) payload[i] ^= mask[i % 4];
    if (op == 8) {  // close: answer it and end
      std::string e;
      sendFrame(8, payload.substr(0, std::min<size_t>(2, payload.size())), e);
      err = "websocket: close received";
      return false;
    }
    if (op == 9) {
      std::string e;
      sendFrame(10, payload, e);
      continue;
    }
    if (op == 10) continue;
    if (op == 1 || op == 2) {
      opcodeOfMessage = op;
      msg = std::move(payload);
    } else if (op == 0) {
      msg += payload;
    } else {
      err = "websocket: unknown opcode";
      return false;
    }
    if (fin) {
      kind = opcodeOfMessage;
      return true;
    }
  }
}

bool WsConn::sendFrame(uint8_t opcode, std::string_view payload, std::string& err) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; i--) frame += static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff);
  }
  frame.append(payload);
  std::lock_guard<std::mutex> g(writeMu_);
  if (closed_) {
    err = "websocket: close sent";
    return false;
  }
  return t_->WriteAll(frame.data(), frame.size(), err);
}

bool WsConn::Send(int kind, std::string_view msg, std::string& err) {
  return sendFrame(kind == Binary ? 2 : 1, msg, err);
}

void WsConn::Close() {
  std::lock_guard<std::mutex> g(writeMu_);
  if (closed_) return;
  closed_ = true;
  t_->Shutdown();
}

}  // namespace zarn::http
