#pragma once
// The script side of the HTTP server: the class HttpServer, the per-request `ctx` and
// `request` objects, websocket objects and the request chain that joins them to the
// framework (framework.h).
#include <atomic>
#include <string>
#include <string_view>

#include "modules/http/server/framework.h"
#include "util/gc.h"
#include "value/cell.h"
#include "value/native.h"
#include "value/stream.h"

namespace zarn {
class Map;
class Function;
}  // namespace zarn

namespace zarn::http {

// The constructor of HttpServer.
Value NewHttpServer(Args args, Context* ctx);

// The decoded options of a server (held outside collected memory, by the App owner).
struct ServerConfig {
  std::string addr;
  std::string path;
  std::string cert, key;
  std::vector<std::pair<std::string, std::string>> statics;  // requestPath, filePath
  bool hasCors = false;
  bool corsOriginsGiven = false, corsMethodsGiven = false, corsHeadersGiven = false, corsExposedGiven = false;
  std::vector<std::string> allowedOrigins{"*"}, allowedMethods{"GET", "POST", "HEAD"}, allowedHeaders, exposedHeaders;
  bool allowCredentials = false;
  int64_t maxAge = 0;
  int64_t readTimeout = 0;  // milliseconds; 0 keeps the framework's default
};

// Decodes the options object: case-insensitive keys, unknown keys ignored; a value of the
// wrong kind raises TypeError.
ServerConfig DecodeServerConfig(Args args, Context* ctx);

struct ErrorHandler {
  Value fn;
  Context* ctx;
};

// A native value that serves as a route handler in place of a script function (a
// reverse proxy): it writes the whole reply of rc.
using RouteForwarder = void (*)(Value handler, RequestCtx& rc);
struct RouteForwarderRegistration {
  RouteForwarderRegistration(std::string_view cellName, RouteForwarder f);
};

struct RouteRec {
  Function* fn;  // null when forward serves the route
  Context* ctx;
  Value routerParam;  // empty when none
  String* method;
  String* url;
  String* key;
  Value native;  // the handler value of forward
  RouteForwarder forward = nullptr;
};

struct FilterRec {
  Function* fn;
  Context* ctx;
};

class Server final : public Cell {
 public:
  Server() : Cell(Kind::Native, CapLocalProps) {}
  ~Server() override {
    delete app;
    delete config;
  }
  std::string_view GetName() const override { return "httpServer"; }
  const PropertyTable* GetLocalProperties() const override;

  App* app = nullptr;        // owned; deleted with the server
  ServerConfig* config = nullptr;  // owned
  Context* ctx = nullptr;
  // Handler and its context are swapped as one pointer, so a request sees one pair.
  std::atomic<ErrorHandler*> error{nullptr};
  GcVector<FilterRec*> filters;
  GcVector<RouteRec*> handles;
  GcVector<const void*> keep;  // functions and contexts captured by framework handlers
};

class Request;

// The `ctx` of one request.
class Ctx final : public Cell, public ByteWriter {
 public:
  Ctx() : Cell(Kind::Native, CapLocalProps | CapSetProp) {}
  std::string_view GetName() const override { return "http.ctx"; }
  const PropertyTable* GetLocalProperties() const override;
  void SetUserProperty(String* name, Value v, Context* ctx) override;
  IoStatus Write(const char* data, size_t n) override;

  RequestCtx* rc = nullptr;  // null once the request has ended
  Request* request = nullptr;
  Value status;
  Value body;
  // The header and attr maps, made on first use (most handlers touch neither).
  Map* HeaderMap() { return lazyMap(header); }
  Map* AttrMap() { return lazyMap(attr); }
  std::atomic<Map*> header{nullptr};  // null until made
  std::atomic<Map*> attr{nullptr};
  Value router;

 private:
  static Map* lazyMap(std::atomic<Map*>& slot);
};

// The `request` of a ctx or websocket.
class Request final : public Cell {
 public:
  Request() : Cell(Kind::Native, CapGetProp | CapSetProp | CapPrint) {}
  std::string_view GetName() const override { return "http.request"; }
  Value GetUserProperty(String* name, Context* ctx) override;
  void SetUserProperty(String* name, Value v, Context* ctx) override;
  std::string Print(Context* ctx) override;

  RequestCtx* rc = nullptr;
  Value body;  // empty until decoded
};

Ctx* NewCtx(RequestCtx& rc);
// The request's ctx, made and stored on first use.
Ctx* GetCtx(RequestCtx& rc);
// Writes the reply from a ctx.
void WriteResponse(RequestCtx& rc, Ctx* c, Context* ctx);
// Writes {"code":500,"message":...} (or {"code":N} when message is null).
void WriteJsonBody(RequestCtx& rc, std::string_view json);
std::string StatusJson(int status);
std::string FailureJson(std::string_view message);
// The message of a raised value: an Error's message, else its text form.
std::string RaisedMessage(Value v);

// The websocket road of one upgrade request.
void ServeWebSocket(RequestCtx& rc, Function* fn, Context* ctx);

// Texts of the module.
inline constexpr std::string_view kNoProperty = "没有属性";
inline constexpr std::string_view kDuplicateRoute = "路由重复:";

}  // namespace zarn::http
