#pragma once
// The HTTP machinery under the script server: a blocking listener (plain or TLS) that runs
// one thread per connection, request parsing with size limits, a router with path
// parameters and a trailing wildcard, handler chains with next/abort, a reply that keeps
// headers in insertion order, static folders confined to their root, and the server side
// of websockets. No script values here: the script layer hangs its own state on
// RequestCtx and the handlers.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/websocket.h"
#include "value/value.h"

namespace zarn::http {

// Request bodies above this size are refused with 413 before any handler runs.
inline constexpr size_t kMaxBodyBytes = size_t{32} << 20;
// Request line plus headers.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// Replies are buffered up to this size, then streamed in chunks.
inline constexpr size_t kReplyBufferBytes = size_t{64} << 10;
// A connection that sends no request for this long is closed (its thread ends).
inline constexpr int kIdleTimeoutMs = 120 * 1000;
// Default time allowed for a TLS handshake, for a request head, and for each pause inside
// a request body; a connection that takes longer is closed.
inline constexpr int64_t kReadTimeoutMs = 30 * 1000;
// After refusing a request the server reads and drops this much of what the client is
// still sending, so the client reads the reply instead of a reset connection.
inline constexpr size_t kDrainBytes = size_t{64} << 20;
// Largest websocket message accepted.
inline constexpr size_t kMaxWsMessage = size_t{16} << 20;

// "content-type" -> "Content-Type"; a name with characters outside a header token stays as
// it is.
std::string CanonicalHeaderKey(std::string_view name);
// A header name is a token; a value holds no CR, LF or NUL.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);
// Percent-decoding; '+' becomes a space when plusSpace.
std::string UrlDecode(std::string_view s, bool plusSpace);
// name=value pairs of a query or urlencoded body, decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);
// The reason phrase of a status ("Not Found"), empty for an unknown one.
std::string_view StatusText(int status);

// A byte stream under one connection (TCP or TLS); a websocket runs over it after an
// upgrade.
class Transport : public ws::Link {
 public:
  virtual std::string RemoteAddr() const = 0;
  // Whether bytes arrive within ms milliseconds.
  virtual bool WaitReadable(int ms) = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as the client sent it; scripts may replace it
  std::string path;    // decoded path of the target at parse time
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, arrival order
  std::string body;
  std::string remoteAddr;  // IP without the port

  std::string Header(std::string_view name) const;  // first value, any case
  bool HasHeader(std::string_view name) const;
  void SetHeader(std::string_view name, std::string_view value);  // replaces all values
  void DelHeader(std::string_view name);
  std::string Proto() const { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }
  std::string_view RawQuery() const;
};

// The reply of one request. Status and headers may change until the reply has started
// (the first body byte); after that they are frozen and body writes append.
class Reply {
 public:
  Reply(Transport* t, const HttpRequest* req) : t_(t), req_(req) {}
  int status = 200;

  void AddHeader(std::string_view name, std::string_view value);
  void SetHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::string GetHeader(std::string_view name) const;
  void SetStatus(int s) {
    if (!started_) status = s;
  }
  bool Started() const { return started_; }
  size_t BodyBytes() const { return written_; }
  // Appends body bytes; false with err when the connection failed.
  bool Write(std::string_view bytes, std::string& err);
  // Sends what is left; false when the connection failed.
  bool Finish(std::string& err);
  // Whether the connection can serve another request afterwards.
  bool KeepAlive() const { return keepAlive_; }
  void SetKeepAlive(bool k) { keepAlive_ = k; }
  // The reply cannot be completed (its source failed part-way): Finish sends nothing more
  // and the connection closes, so the client never takes a part for the whole.
  void Abandon() {
    failed_ = true;
    keepAlive_ = false;
  }
  // The reply was written by other means (websocket upgrade): Finish sends nothing.
  void Hijack() { hijacked_ = true; }
  bool Hijacked() const { return hijacked_; }

 private:
  // Sends the status line and headers, followed in the same write by body (a whole
  // buffered body: one segment for a small reply).
  bool sendHead(bool chunked, size_t length, std::string& err, std::string_view body = {});
  Transport* t_;
  const HttpRequest* req_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buf_;
  size_t written_ = 0;
  bool started_ = false, headSent_ = false, chunked_ = false, keepAlive_ = true, hijacked_ = false;
  bool failed_ = false;
};

struct RequestCtx;

// A request body handed over as it arrives, to a handler that passes it on without looking
// at it (a reverse proxy). Reads run on the request's thread under the connection's read
// time-out and size cap.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to cap bytes; 0 at the end of the body, or on failure with FailStatus() set.
  virtual size_t Read(char* buf, size_t cap) = 0;
  // The length the client announced, -1 for a chunked body.
  virtual int64_t Length() const = 0;
  // 0, or the status a failed body calls for (413 past the cap, 400 malformed or cut short).
  virtual int FailStatus() const = 0;
  // The whole body has been read.
  virtual bool Done() const = 0;
};

using Handler = std::function<void(RequestCtx&)>;
using HandlerList = std::vector<Handler>;

// The framework's per-request context. It lives on the connection thread's stack, which
// the collector scans, so the Values held here stay alive for the request.
struct RequestCtx {
  HttpRequest req;
  Reply reply;
  Transport* transport = nullptr;
  std::string* leftover = nullptr;  // bytes read past the request (websocket frames)
  std::vector<std::pair<std::string, std::string>> params;  // route parameters in order
  const HandlerList* handlers = nullptr;
  int index = -1;
  bool aborted = false;
  // The value store.
  Value ctx;          // the script ctx, once made
  Value routerParam;  // the route's router value
  bool ws = false;    // websocket request: the reply step writes nothing
  Value spareCtx;     // a ctx made for the error-code step without being stored
  Value wsRequest;    // the request object of a websocket
  // The reply was written in full by a step (a failure body, a proxied reply): the reply
  // step after the chain adds nothing to it.
  bool replyDone = false;
  // Set when the route takes the body as it arrives; req.body then stays empty.
  BodyStream* bodyStream = nullptr;

  RequestCtx(Transport* t) : reply(t, &req), transport(t) {}
  // Runs the remaining handlers in order (each may call Next itself).
  void Next();
  void Abort() { aborted = true; }
};

// Routes by method and path. Patterns are segment lists: "name", ":param", "*rest" (last).
// A request path matches the most specific route: at the first segment where candidates
// differ a fixed segment wins over a parameter, and a parameter over the wildcard.
class Router {
 public:
  // streamBody: the route's handlers take the request body as it arrives.
  void Add(std::string_view method, std::string_view pattern, HandlerList handlers, bool streamBody = false);
  const HandlerList* Match(std::string_view method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>>& params,
                           bool* streamBody = nullptr) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segs;
    HandlerList handlers;
    bool streamBody = false;
  };
  std::vector<std::unique_ptr<Route>> routes_;
};

// Serves the files of a folder: the path is cleaned, joined to the root and must resolve
// (symbolic links included) to a file inside the root; a folder serves its index.html.
// False when no such file exists (the caller answers 404).
bool ServeStaticFile(RequestCtx& rc, const std::string& root, std::string_view rel);

class App {
 public:
  App();
  ~App();
  // Middleware put in front of every route added after it.
  void Use(Handler h) { middleware_.push_back(std::move(h)); }
  // A route with the middleware so far in front of its handlers. Method "ANY" is every
  // method. streamBody: the handlers read the body through RequestCtx::bodyStream instead of
  // finding it read whole in req.body.
  void Handle(std::string_view method, std::string_view pattern, HandlerList handlers, bool streamBody = false);
  // GET and HEAD of prefix + "/*filepath" from folder; without middleware.
  void Static(std::string_view prefix, std::string folder);
  // Called when a request ends with a status of 400 or above and no body byte.
  void SetErrorCodeHandler(Handler h) { errorCode_ = std::move(h); }
  // Called when a request has been served (before its reply is completed).
  void SetRequestEnd(Handler h) { end_ = std::move(h); }
  // Milliseconds allowed for a TLS handshake, a request head and each pause in a body.
  void SetReadTimeout(int64_t ms) { readTimeoutMs_ = ms > 0 ? ms : kReadTimeoutMs; }

  // Binds, then accepts until the listener fails; the calling thread serves the accept
  // loop. cert/key non-empty: TLS. False with the failure's text.
  bool Run(const std::string& addr, const std::string& cert, const std::string& key, std::string& err);

  struct Deadline;
  // Serves requests on t until it closes; dl, when given, is armed while the connection
  // waits on the client.
  void ServeConnection(Transport& t, Deadline* dl = nullptr);
  // Stack of each connection thread (script handlers run on it).
  static constexpr size_t kConnectionStack = size_t{16} << 20;


 private:
  static void* connectionMain(void* arg);
  void serveRequest(RequestCtx& rc);
  void route(RequestCtx& rc);
  void errorStatus(RequestCtx& rc);
  void refuse(Transport& t, int status, const HttpRequest* head, std::string_view remote);
  int64_t readTimeoutMs_ = kReadTimeoutMs;
  Router router_;
  bool streamRoutes_ = false;  // some route takes its body as it arrives
  HandlerList middleware_;
  Handler errorCode_;
  Handler end_;
  std::vector<std::pair<std::string, std::string>> statics_;
};

// Checks the handshake (GET, upgrade headers, version 13, key, same origin). On refusal
// writes the 400 or 403 reply itself and gives the failure's text.
bool UpgradeWebSocket(RequestCtx& rc, std::string& err);

}  // namespace zarn::http
