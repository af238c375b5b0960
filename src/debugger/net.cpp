/*
 * Carries blocking HTTP requests and websocket traffic, one socket per connection. Server::Serve
 * accepts a socket, wraps it in a Connection and runs the handler on a new thread. The handler
 * calls ReadRequest first, then answers with WriteResponse or takes the request through
 * CheckUpgrade and AcceptWebSocket, after which ReadMessage and SendText work. Beast parses and
 * writes the plain HTTP part, while the websocket part uses raw recv and send on the same
 * descriptor. Both share the flat buffer, whose unread bytes move to the websocket at the upgrade.
 */
#include "debugger/net.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "util/websocket.h"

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
  // For "keep-alive, Upgrade" the first part is [0, 10), then i = 11 gives " Upgrade", trimmed to
  // "Upgrade". At the last part j equals the size, so i = size + 1 ends the loop.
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

// Decodes "a%2Fb+c" to "a/b c": 2 * 16 + 15 = 47 is '/'. A '%' without two hex digits after it
// stays as it is, so "100%" comes back unchanged.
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

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// The view points into target, so it is valid only while this request lives and target is
// unchanged. Percent escapes are left as sent.
std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

// For "/x?a=1&b", "a" gives "1", while "b" has no '=' and gives the empty text, just as a missing
// name does. The first match wins.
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

struct Connection::Impl final : ws::Link {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  // Blocks until bytes arrive; 0 means the stream ended or failed, with the reason in err. The
  // Asio calls here are synchronous, so the descriptor stays in blocking mode.
  size_t ReadSome(char* buf, size_t n, std::string& err) override {
    for (;;) {
      ssize_t r = ::recv(socket.native_handle(), buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r < 0 && errno == EINTR) continue;  // the collector's stop signal
      err = r == 0 ? "EOF" : std::strerror(errno);
      return 0;
    }
  }
  bool WriteAll(const char* data, size_t n, std::string& err) override {
    while (n > 0) {
      // send may take only part: if 600 of 1000 bytes go out, data advances by 600 and n drops to
      // 400. Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
      // ends the process.
      ssize_t w = ::send(socket.native_handle(), data, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = std::strerror(errno);
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Ends both directions but keeps the descriptor open, so a thread blocked in recv wakes up and
  // the number is not reused before the destructor.
  void Shutdown() override { ::shutdown(socket.native_handle(), SHUT_RDWR); }

  tcp::socket socket;
  beast::flat_buffer buffer;  // bytes read past the request, handed to the websocket
  // Null until AcceptWebSocket. Declared last so that it is destroyed before the socket it works
  // through.
  std::unique_ptr<ws::Socket> ws;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

// The parser is new for each call but the buffer stays, so bytes read beyond one request begin the
// next. On failure req is left untouched.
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
  // Derives Content-Length from the body, so it must follow the body assignment.
  res.prepare_payload();
  std::lock_guard l(writeMu_);
  boost::system::error_code ec;
  http::write(impl_->socket, res, ec);
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
  return !ec;
}

// status has a meaning only on a false return: it starts at 400, becomes 405 for a wrong method or
// 403 for a wrong origin, and is still 400 on success.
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
  auto pending = impl_->buffer.data();
  // Copied before consume, since pending points into the buffer. A client may send frames right
  // behind its handshake, and they would otherwise be lost.
  std::string leftover(static_cast<const char*>(pending.data()), pending.size());
  impl_->buffer.consume(impl_->buffer.size());
  impl_->ws = std::make_unique<ws::Socket>(*impl_, std::move(leftover), kMaxMessage);
  return impl_->ws->Accept(req.target, req.headers, err);
}

bool Connection::ReadMessage(std::string& msg, std::string& err) {
  if (!impl_->ws) {
    err = "websocket: not upgraded";
    return false;
  }
  int kind = 0;
  return impl_->ws->Read(kind, msg, err);
}

// ws is read here without a lock, so AcceptWebSocket must have returned before another thread
// calls this.
bool Connection::SendText(std::string_view msg, std::string& err) {
  if (!impl_->ws) {
    err = "websocket: not upgraded";
    return false;
  }
  return impl_->ws->Send(ws::Socket::Text, msg, err);
}

bool SplitListenAddress(std::string_view addr, std::string& host, uint16_t& port, std::string& err) {
  // The last colon counts, because an IPv6 host has its own: "[::1]:80" splits into "[::1]" and
  // "80", and the brackets are then removed.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    err = "listen tcp: address " + std::string(addr) + ": missing port in address";
    return false;
  }
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned long value = 0;
  // Five digits keep value at or below 99999, so it cannot overflow before the range check. Port 0
  // passes and lets the system choose.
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
  // Built from io, so io must be declared first. All calls are synchronous, and io is never run.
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
  // Tries one endpoint, closing an earlier socket first so that it can run twice. ec is shared
  // with the outer code, so the final message tells of the last attempt.
  auto open = [&](const tcp::endpoint& e) {
    ec.clear();
    if (acc.is_open()) acc.close(ec);
    acc.open(e.protocol(), ec);
    if (ec) return false;
    // Must come before bind; with the option off, the IPv6 wildcard socket takes IPv4 clients too.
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

// Asks the socket itself, so after Listen on port 0 it gives the port the system picked.
uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve(std::function<void(std::shared_ptr<Connection>)> handler) {
  for (;;) {
    boost::system::error_code ec;
    // The socket is tied to this server's io_context, so the Server must outlive every connection
    // it hands out.
    tcp::socket s(impl_->io);
    impl_->acceptor.accept(s, ec);
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) return;
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::shared_ptr<Connection> conn(new Connection(std::make_unique<Connection::Impl>(std::move(s))));
    // The thread holds its own handler copy and a reference to conn; the socket closes when the
    // last reference goes. An exception leaving handler would terminate the process, so handlers
    // must catch their own.
    std::thread([handler, conn]() mutable { handler(std::move(conn)); }).detach();
  }
}

}  // namespace zarn::net
