#include "debugger/net.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zarn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a comma-separated header value holds token (any case).
bool hasToken(std::string_view value, std::string_view token) {
  size_t i = 0;
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view part = value.substr(i, j - i);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (equalFold(part, token)) return true;
    i = j + 1;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string acceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string HttpRequest::Query(std::string_view name) const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    size_t eq = part.find('=');
    if (unescapeQuery(part.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : unescapeQuery(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view StatusText(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string_view r(reason.data(), reason.size());
  return r.empty() ? std::string_view("Unknown") : r;
}

struct Connection::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;  // bytes read past the request, consumed by the websocket reader
  bool closed = false;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

bool Connection::ReadRequest(HttpRequest& req, std::string& err) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  boost::system::error_code ec;
  http::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  const auto& m = parser.get();
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  req.version = m.version();
  req.headers.clear();
  for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = m.body();
  return true;
}

bool Connection::WriteResponse(const HttpRequest& req, int status, std::string_view contentType,
                               std::string_view body) {
  http::response<http::string_body> res{static_cast<http::status>(status), req.version};
  res.set(http::field::content_type, std::string(contentType));
  res.set(http::field::connection, "close");
  res.body() = std::string(body);
  res.prepare_payload();
  std::lock_guard l(writeMu_);
  boost::system::error_code ec;
  http::write(impl_->socket, res, ec);
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
  return !ec;
}

bool CheckUpgrade(const HttpRequest& req, int& status, std::string& err) {
  status = 400;
  if (!hasToken(req.Header("Connection"), "upgrade")) {
    err = "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
    return false;
  }
  if (!hasToken(req.Header("Upgrade"), "websocket")) {
    err = "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
    return false;
  }
  if (req.method != "GET") {
    status = 405;
    err = "websocket: the client is not using the websocket protocol: request method is not GET";
    return false;
  }
  if (req.Header("Sec-WebSocket-Version") != "13") {
    err = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    return false;
  }
  if (req.Header("Sec-WebSocket-Key").empty()) {
    err = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
    return false;
  }
  std::string origin = req.Header("Origin");
  if (!origin.empty()) {
    // The host part of the origin: after "scheme://", up to the path.
    std::string_view o = origin;
    size_t scheme = o.find("://");
    bool ok = scheme != std::string_view::npos;
    if (ok) {
      o.remove_prefix(scheme + 3);
      o = o.substr(0, o.find('/'));
      ok = equalFold(o, req.Header("Host"));
    }
    if (!ok) {
      status = 403;
      err = "websocket: request origin not allowed by Upgrader.CheckOrigin";
      return false;
    }
  }
  return true;
}

bool Connection::AcceptWebSocket(const HttpRequest& req, std::string& err) {
  http::response<http::empty_body> res{http::status::switching_protocols, 11};
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::sec_websocket_accept, acceptKey(req.Header("Sec-WebSocket-Key")));
  std::lock_guard l(writeMu_);
  boost::system::error_code ec;
  http::write(impl_->socket, res, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  return true;
}

bool Connection::readExact(char* out, size_t n, std::string& err) {
  // Bytes the request reader took past the request come first.
  auto& buf = impl_->buffer;
  while (n > 0 && buf.size() > 0) {
    size_t k = std::min(n, buf.size());
    std::memcpy(out, buf.data().data(), k);
    buf.consume(k);
    out += k;
    n -= k;
  }
  int fd = impl_->socket.native_handle();
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r == 0) {
      err = "EOF";
      return false;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      return false;
    }
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Connection::sendFrame(uint8_t opcode, std::string_view payload, std::string& err) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; i--) frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  frame.append(payload);
  std::lock_guard l(writeMu_);
  if (impl_->closed) {
    err = "websocket: close sent";
    return false;
  }
  int fd = impl_->socket.native_handle();
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (opcode == 0x8) impl_->closed = true;
  return true;
}

bool Connection::ReadMessage(std::string& msg, std::string& err) {
  msg.clear();
  bool inMessage = false;
  for (;;) {
    unsigned char head[2];
    if (!readExact(reinterpret_cast<char*>(head), 2, err)) return false;
    bool fin = head[0] & 0x80;
    uint8_t opcode = head[0] & 0x0F;
    bool masked = head[1] & 0x80;
    uint64_t len = head[1] & 0x7F;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      size_t k = len == 126 ? 2 : 8;
      if (!readExact(reinterpret_cast<char*>(ext), k, err)) return false;
      len = 0;
      for (size_t i = 0; i < k; i++) len = len << 8 | ext[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked && !readExact(reinterpret_cast<char*>(mask), 4, err)) return false;
    bool control = opcode & 0x8;
    if ((control && (len > 125 || !fin)) || (!control && msg.size() + len > kMaxMessage)) {
      err = control ? "websocket: invalid control frame" : "websocket: read limit exceeded";
      std::string ignored;
      sendFrame(0x8, std::string_view("\x03\xF1", 2), ignored);
      return false;
    }
    std::string payload(static_cast<size_t>(len), '\0');
    if (len && !readExact(payload.data(), payload.size(), err)) return false;
    if (masked) {
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    }
    switch (opcode) {
      case 0x8: {
        std::string ignored;
        sendFrame(0x8, payload.substr(0, 2), ignored);
        err = "websocket: close received";
        return false;
      }
      case 0x9: {
        std::string ignored;
        sendFrame(0xA, payload, ignored);
        continue;
      }
      case 0xA:
        continue;
      case 0x0:
        if (!inMessage) {
          err = "websocket: continuation frame without a message";
          return false;
        }
        break;
      case 0x1:
      case 0x2:
        if (inMessage) {
          err = "websocket: new message inside a fragmented one";
          return false;
        }
        inMessage = true;
        break;
      default:
        err = "websocket: unknown opcode " + std::to_string(opcode);
        return false;
    }
    msg += payload;
    if (fin) return true;
  }
}

bool Connection::SendText(std::string_view msg, std::string& err) { return sendFrame(0x1, msg, err); }

void Connection::Close() {
  std::string ignored;
  sendFrame(0x8, std::string_view("\x03\xE8", 2), ignored);
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
}

bool SplitListenAddress(std::string_view addr, std::string& host, uint16_t& port, std::string& err) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    err = "listen tcp: address " + std::string(addr) + ": missing port in address";
    return false;
  }
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned long value = 0;
  bool ok = !p.empty() && p.size() <= 5;
  for (char c : p) {
    if (c < '0' || c > '9') ok = false;
    else value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!ok || value > 65535) {
    err = "listen tcp: address " + std::string(addr) + ": invalid port";
    return false;
  }
  host = std::string(h);
  port = static_cast<uint16_t>(value);
  return true;
}

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

bool Server::Listen(const std::string& host, uint16_t port, std::string& err) {
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver r(impl_->io);
      auto results = r.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) {
        err = "listen tcp: lookup " + host + ": " + (ec ? ec.message() : std::string("no such host"));
        return false;
      }
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, port);
    }
  }
  auto& acc = impl_->acceptor;
  auto open = [&](const tcp::endpoint& e) {
    ec.clear();
    if (acc.is_open()) acc.close(ec);
    acc.open(e.protocol(), ec);
    if (ec) return false;
    if (e.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(e, ec);
    if (ec) return false;
    acc.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = open(ep);
  if (!ok && host.empty()) ok = open(tcp::endpoint(tcp::v4(), port));  // no IPv6 here
  if (!ok) {
    err = "listen tcp " + (host.empty() ? std::string() : host) + ":" + std::to_string(port) + ": bind: " +
          ec.message();
    return false;
  }
  return true;
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve(std::function<void(std::shared_ptr<Connection>)> handler) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s(impl_->io);
    impl_->acceptor.accept(s, ec);
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) return;
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::shared_ptr<Connection> conn(new Connection(std::make_unique<Connection::Impl>(std::move(s))));
    std::thread([handler, conn]() mutable { handler(std::move(conn)); }).detach();
  }
}

}  // namespace zarn::net
