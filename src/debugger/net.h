#pragma once
// A small blocking HTTP/websocket server: a listener that runs one thread per connection,
// one-request reads and replies, and the server side of a websocket (text messages, ping
// answered, close). Shared by the debugger endpoint and the profiling page; the socket
// library stays inside net.cpp.
//
// A websocket connection is read by one thread and written by any thread (see
// util/websocket.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::net {

struct HttpRequest {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), or the empty text.
  std::string Header(std::string_view name) const;
  // The path part of the target, without the query.
  std::string_view Path() const;
  // The value of a query parameter, or the empty text.
  std::string Query(std::string_view name) const;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads one HTTP request. False when the peer closed or sent something unreadable.
  bool ReadRequest(HttpRequest& req, std::string& err);
  // Writes one complete reply and asks the peer to close.
  bool WriteResponse(const HttpRequest& req, int status, std::string_view contentType, std::string_view body);

  // Sends the upgrade reply for a request that CheckUpgrade accepted.
  bool AcceptWebSocket(const HttpRequest& req, std::string& err);
  // The next text or binary message (fragments joined; pings answered). False when the
  // connection was closed or failed, or a message is larger than kMaxMessage.
  bool ReadMessage(std::string& msg, std::string& err);
  // One text message; safe from any thread.
  bool SendText(std::string_view msg, std::string& err);

  static constexpr size_t kMaxMessage = size_t{16} << 20;

 private:
  friend class Server;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::mutex writeMu_;  // the plain HTTP replies
};

// Whether a request may become a websocket: a GET with the upgrade headers, version 13 and
// a key, and either no Origin header or one that names the request's Host. On refusal,
// the HTTP status to reply with (400 or 403) and the failure text.
bool CheckUpgrade(const HttpRequest& req, int& status, std::string& err);

// "host:port", ":port" (every interface) or "[v6]:port".
bool SplitListenAddress(std::string_view addr, std::string& host, uint16_t& port, std::string& err);

class Server {
 public:
  Server();
  ~Server();
  // Binds and listens; false with the failure's text.
  bool Listen(const std::string& host, uint16_t port, std::string& err);
  // The bound port (after Listen).
  uint16_t Port() const;
  // Accepts until the listener fails; each connection runs handler on a detached thread
  // of its own.
  void Serve(std::function<void(std::shared_ptr<Connection>)> handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

}  // namespace zarn::net
