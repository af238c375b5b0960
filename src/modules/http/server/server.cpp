// HttpServer: options, route registration, the handlers of the request chain and start.
#include "modules/http/server/server.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/function.h"
#include "engine/settings.h"
#include "log/log.h"
#include "modules/http/http.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn::http {

namespace {

using json = nlohmann::json;

// Turns a script's options and callbacks into a running HTTP server. The options become a
// ServerConfig, the constructor installs the CORS handler and the outer middleware, and mStart
// hands the routes to the framework. Route and filter calls just fill s->handles and s->filters
// until mStart builds one handler list per route, so a filter also covers routes registered before
// it; websocket routes go to the framework at once. During a request guard catches what a script
// raises, errReturn turns it into a reply or passes it to the script's error handler, and the
// middleware writes the ctx out once the chain returns.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member of an options object: the exact key, or failing that any case.
const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(std::string(key));
  if (it != o.end()) return &*it;
  // The json object keeps its keys sorted, so among several spellings the first in byte order
  // wins: with ADDR and Addr both present, a lookup of addr finds ADDR.
  for (auto i = o.begin(); i != o.end(); ++i) {
    if (ieq(i.key(), key)) return &*i;
  }
  return nullptr;
}

// Being noreturn, it lets the decoders below end a branch without a return value. An empty what
// falls back to the JSON type name: port given as "80" yields "json: cannot unmarshal string into
// field port of type int".
[[noreturn]] void decodeFail(std::string_view what, const json& v, std::string_view field, std::string_view type) {
  ThrowTypeError("json: cannot unmarshal " + std::string(what.empty() ? v.type_name() : what) + " into field " +
                 std::string(field) + " of type " + std::string(type));
}

// Absent, null and "" all come back as the empty string, so callers cannot tell them apart.
std::string textOf(const json& o, std::string_view key, std::string_view field) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) decodeFail("", *v, field, "string");
  return v->get<std::string>();
}

// An absent or null key leaves out untouched, so the defaults set in ServerConfig survive; an
// empty array does clear them.
bool listOf(const json& o, std::string_view key, std::string_view field, std::vector<std::string>& out) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return false;
  if (!v->is_array()) decodeFail("", *v, field, "[]string");
  out.clear();
  for (auto& e : *v) {
    if (!e.is_string()) decodeFail("", e, field, "string");
    out.push_back(e.get<std::string>());
  }
  return true;
}

int64_t intOf(const json& o, std::string_view key, std::string_view field) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  // Numbers written with a fraction pass when they are whole: 3000.0 gives 3000, while 1.5 fails
  // as "number 1.5".
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    decodeFail("number " + v->dump(), *v, field, "int");
  }
  decodeFail("", *v, field, "int");
}

// The cast is unchecked: v has to be the Server whose property table supplied the method.
Server* self(Value v) { return static_cast<Server*>(v.AsCell()); }

struct ForwarderEntry {
  // Held as a view, so the text passed at registration must live as long as the table, as a
  // literal does.
  std::string_view cellName;
  RouteForwarder fn;
};

// The table is a function-local static because registrations may run during static initialisation
// of other files; it is built on the first call, whichever file comes first.
std::vector<ForwarderEntry>& forwarders() {
  static std::vector<ForwarderEntry> all;
  return all;
}

RouteForwarder forwarderOf(Value v) {
  // Functions are ruled out first, so a script function that happens to bear a registered cell
  // name still runs as a script handler.
  if (!v.IsCell() || v.AsCell()->kind() == Kind::Function) return nullptr;
  std::string_view name = v.AsCell()->GetName();
  for (auto& f : forwarders()) {
    if (f.cellName == name) return f.fn;
  }
  return nullptr;
}

// A raised value or a native failure's text, caught at a chain step.
struct Raised {
  Value v;             // the raised script value, empty for a native failure
  std::string native;  // the native failure's text
};

std::string messageOf(const Raised& r) { return r.v.IsEmpty() ? r.native : RaisedMessage(r.v); }

// Runs f; a raise of any kind is caught into r. True when f returned normally.
template <class F>
bool guard(F&& f, Raised& r) {
  // On success r is left as it was. The script clause stands first to keep a raised value as a
  // value; the other clauses keep text alone.
  try {
    f();
    return true;
  } catch (const ScriptException& e) {
    r.v = e.value();
  } catch (const std::exception& e) {
    r.native = e.what();
  } catch (const StartupFailure& e) {
    r.native = e.message;
  } catch (...) {
    r.native = "unknown failure";
  }
  return false;
}

void logRequest(RequestCtx& rc, Context* ctx) {
  if (GetLogLevel() > LogLevel::Debug) return;  // the line is not made when nobody reads it
  JsDebug("[" + rc.req.method + "] " + rc.req.path, ctx);
}

// A failure of a filter or route handler.
void errReturn(Server* s, RequestCtx& rc, const Raised& r) {
  // With a handler registered, the reply is left to the script and goes out later through
  // WriteResponse; without one it is written here. A raise inside the error handler is not caught
  // here and travels to the nearest guard further up the chain.
  ErrorHandler* eh = s->error.load(std::memory_order_acquire);
  if (eh) {
    Value err;
    // The handler gets an Error in either case: a script that throws the string "boom" is seen as
    // an Error with the message "boom".
    if (!r.v.IsEmpty() && r.v.IsCell() && r.v.AsCell()->kind() == Kind::Error) err = r.v;
    else err = NewError("Error", messageOf(r), eh->ctx);
    Ctx* c = GetCtx(rc);
    c->status = Value::Number(500);
    Value args[] = {c, Value::Number(500), err};
    RunFunction(eh->ctx, eh->fn, args);
    return;
  }
  rc.reply.SetStatus(500);
  WriteJsonBody(rc, FailureJson(messageOf(r)));
  // The middleware goes on to WriteResponse after the chain returns; the flag marks this reply as
  // already made.
  rc.replyDone = true;
}

// ---- CORS

bool originAllowed(const ServerConfig& c, std::string_view origin) {
  if (c.allowedOrigins.empty()) return true;
  for (auto& o : c.allowedOrigins) {
    if (o == "*") return true;
    // The first star is the wildcard and a later one is matched literally. The pattern app-*.test
    // splits into "app-" and ".test" and accepts app-7.test.
    size_t star = o.find('*');
    if (star == std::string::npos) {
      if (ieq(o, origin)) return true;
      continue;
    }
    std::string_view pre = std::string_view(o).substr(0, star), suf = std::string_view(o).substr(star + 1);
    // The length test keeps prefix and suffix from overlapping: ab*ba needs four characters, so
    // "aba" is refused although it starts with ab and ends with ba.
    if (origin.size() >= pre.size() + suf.size() && ieq(origin.substr(0, pre.size()), pre) &&
        ieq(origin.substr(origin.size() - suf.size()), suf))
      return true;
  }
  return false;
}

std::vector<std::string> corsMethods(const ServerConfig& c) {
  // Reached when the script passes an empty list, since an absent one keeps the same three methods
  // from ServerConfig.
  if (c.allowedMethods.empty()) return {"GET", "POST", "HEAD"};
  return c.allowedMethods;
}

std::vector<std::string> corsHeaders(const ServerConfig& c) {
  if (c.allowedHeaders.empty()) return {"Origin", "Accept", "Content-Type", "X-Requested-With"};
  std::vector<std::string> h = c.allowedHeaders;
  // Origin joins whatever list the script gave, so a preflight that names it is not refused for
  // that.
  h.push_back("Origin");
  return h;
}

std::string joinList(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

void corsHandler(const ServerConfig& c, RequestCtx& rc) {
  const HttpRequest& r = rc.req;
  std::string origin = r.Header("Origin");
  bool allCredOrigins = false;
  for (auto& o : c.allowedOrigins) allCredOrigins |= o == "*";
  allCredOrigins |= c.allowedOrigins.empty();
  std::string reqMethod = r.Header("Access-Control-Request-Method");
  // An OPTIONS request with this header is a preflight and is answered here, without reaching a
  // route. Any other request goes on through Next, even when its origin is refused; it then just
  // lacks the CORS headers.
  if (r.method == "OPTIONS" && !reqMethod.empty()) {
    // Added before any check, as refusals depend on these request headers too and a cache must
    // tell the answers apart.
    rc.reply.AddHeader("Vary", "Origin");
    rc.reply.AddHeader("Vary", "Access-Control-Request-Method");
    rc.reply.AddHeader("Vary", "Access-Control-Request-Headers");
    bool ok = !origin.empty() && originAllowed(c, origin);
    if (ok) {
      bool m = false;
      for (auto& x : corsMethods(c)) m |= ieq(x, reqMethod);
      ok = m;
    }
    std::string reqHeaders = r.Header("Access-Control-Request-Headers");
    if (ok && !reqHeaders.empty()) {
      auto allowed = corsHeaders(c);
      bool any = false;
      for (auto& a : allowed) any |= a == "*";
      size_t i = 0;
      // Walks the comma-separated names and stops at the first refusal. For "Accept, X-A" i goes
      // 0, 7, 12: Accept is found, " X-A" is trimmed and, with the default list, refused. Empty
      // items count as found, and a "*" in the list skips the walk.
      while (ok && !any && i < reqHeaders.size()) {
        size_t j = reqHeaders.find(',', i);
        if (j == std::string::npos) j = reqHeaders.size();
        std::string_view h = std::string_view(reqHeaders).substr(i, j - i);
        while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
        while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
        bool found = h.empty();
        for (auto& a : allowed) found |= ieq(a, h);
        ok = found;
        i = j + 1;
      }
    }
    if (ok) {
      rc.reply.SetHeader("Access-Control-Allow-Origin", allCredOrigins && !c.allowCredentials ? "*" : origin);
      // Echoes the one method asked for, not the whole list.
      rc.reply.SetHeader("Access-Control-Allow-Methods", reqMethod);
      if (!reqHeaders.empty()) rc.reply.SetHeader("Access-Control-Allow-Headers", reqHeaders);
      if (c.allowCredentials) rc.reply.SetHeader("Access-Control-Allow-Credentials", "true");
      if (c.maxAge > 0) rc.reply.SetHeader("Access-Control-Max-Age", std::to_string(c.maxAge));
    }
    // A refused preflight has status 200 as well; the browser recognises the refusal by the
    // missing Allow headers.
    rc.reply.SetStatus(200);
    rc.Abort();
    return;
  }
  rc.reply.AddHeader("Vary", "Origin");
  // The headers must be set before Next, because the handlers behind it produce the reply.
  if (!origin.empty() && originAllowed(c, origin)) {
    bool m = false;
    for (auto& x : corsMethods(c)) m |= ieq(x, r.method);
    if (m) {
      rc.reply.SetHeader("Access-Control-Allow-Origin", allCredOrigins && !c.allowCredentials ? "*" : origin);
      if (!c.exposedHeaders.empty()) rc.reply.SetHeader("Access-Control-Expose-Headers", joinList(c.exposedHeaders));
      if (c.allowCredentials) rc.reply.SetHeader("Access-Control-Allow-Credentials", "true");
    }
  }
  rc.Next();
}

// ---- members

Value route(std::string_view method, Value selfV, Args args, Context* ctx) {
  Server* s = self(selfV);
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  String* path = ToString(args[0], ctx);
  // The second argument is either a registered native cell, which then serves the route itself, or
  // something to be taken as a function. Exactly one of forward and fn is used later.
  RouteForwarder forward = forwarderOf(args[1]);
  Function* fn = forward ? nullptr : ToFunction(args[1], ctx);
  std::string url = s->config->path + std::string(path->view());
  // With the server path /api, a get of /x has the key "[GET] /api/x". The method is part of the
  // key, so ANY and GET on one url are separate routes.
  std::string key = "[" + std::string(method) + "] " + url;
  RouteRec* rec = GcNew<RouteRec>(RouteRec{fn, ctx, args.size() > 2 ? args[2] : Value(), Intern(method),
                                           String::New(url), String::New(key), args[1], forward});
  bool replaced = false;
  for (auto& h : s->handles) {
    if (h->key->view() == key) {
      JsWarn(std::string(kDuplicateRoute) + key, ctx);
      // Replacing in place leaves one record per key, so mStart registers each pair of method and
      // url once, at the position of the first registration.
      h = rec;
      replaced = true;
      break;
    }
  }
  if (!replaced) s->handles.push_back(rec);
  JsDebug(key, ctx);
  return Value::Undefined();
}

Value mAny(Value v, Args a, Context* c) { return route("ANY", v, a, c); }
Value mGet(Value v, Args a, Context* c) { return route("GET", v, a, c); }
Value mPost(Value v, Args a, Context* c) { return route("POST", v, a, c); }
Value mPut(Value v, Args a, Context* c) { return route("PUT", v, a, c); }
Value mDelete(Value v, Args a, Context* c) { return route("DELETE", v, a, c); }
Value mOptions(Value v, Args a, Context* c) { return route("OPTIONS", v, a, c); }
Value mHead(Value v, Args a, Context* c) { return route("HEAD", v, a, c); }

Value mError(Value v, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Function* fn = ToFunction(args[0], ctx);
  // Publishes function and context together; the release store pairs with the acquire loads in the
  // request handlers, so a request that sees the pointer sees a filled object. A later call
  // replaces the earlier handler.
  self(v)->error.store(GcNew<ErrorHandler>(ErrorHandler{fn, ctx}), std::memory_order_release);
  JsDebug("[ERROR]", ctx);
  return Value::Undefined();
}

Value mFilter(Value v, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Function* fn = ToFunction(args[0], ctx);
  // The order of these calls is the order in which filters run. Lists built by mStart hold the
  // filters known at that moment.
  self(v)->filters.push_back(GcNew<FilterRec>(FilterRec{fn, ctx}));
  JsDebug("[FILTER] " + std::string(fn->GetName()), ctx);
  return Value::Undefined();
}

// Reading server.filter yields a method bound to this server, so server.filter(fn) ends in
// mFilter.
Value gFilter(Value v, Context*) { return NewBoundMethod(Intern("addFilter"), mFilter, v); }

Value mWs(Value v, Args args, Context* ctx) {
  Server* s = self(v);
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  String* path = ToString(args[0], ctx);
  Function* fn = ToFunction(args[1], ctx);
  std::string full = s->config->path + std::string(path->view());
  JsDebug("[WS] " + full, ctx);
  // The lambda below is stored by the framework; s->keep makes fn and ctx reachable for the
  // collector through the server.
  s->keep.push_back(fn);
  s->keep.push_back(ctx);
  s->app->Handle("GET", full, HandlerList{[fn, ctx](RequestCtx& rc) {
                   // Set before the upgrade is tried; ServeWebSocket takes it back when the
                   // upgrade fails.
                   rc.ws = true;
                   ServeWebSocket(rc, fn, ctx);
                 }});
  return Value::Undefined();
}

Value mStart(Value v, Args, Context* ctx) {
  Server* s = self(v);
  // Roots the server for the whole call, since the handlers use s while Run is serving.
  Root<Value> keepAlive(v);
  for (RouteRec* h : s->handles) {
    HandlerList list;
    // Goes first in the list so that the filters already find rc.routerParam set.
    if (!h->routerParam.IsEmpty()) {
      Value rp = h->routerParam;
      list.push_back([rp](RequestCtx& rc) {
        rc.routerParam = rp;
        rc.Next();
      });
    }
    for (FilterRec* f : s->filters) {
      list.push_back([s, f](RequestCtx& rc) {
        Ctx* c = GetCtx(rc);
        int before = rc.index;
        Raised r;
        Value args[] = {c};
        // A failed filter is answered first and then meets the same index test: if it raised
        // before calling next, the chain ends here; if after, the later steps have already run.
        if (!guard([&] { RunFunction(f->ctx, f->fn, args); }, r)) {
          errReturn(s, rc, r);
        }
        // The chain goes on only when the script called next.
        if (rc.index == before) rc.Abort();
      });
    }
    list.push_back([s, h](RequestCtx& rc) {
      // A forwarder writes the whole reply itself and gets no guard here; what it throws is caught
      // further out.
      if (h->forward) {
        h->forward(h->native, rc);
        return;
      }
      Ctx* c = GetCtx(rc);
      Raised r;
      Value args[] = {c};
      if (!guard([&] { RunFunction(h->ctx, h->fn, args); }, r)) errReturn(s, rc, r);
    });
    std::string path(h->url->view());
    if (!path.empty() && path.back() == '/') path += "*path";
    // A forwarder passes the body on as it arrives, unless a filter may read it first.
    s->app->Handle(h->method->view(), path, std::move(list), h->forward && s->filters.empty());
  }
  const std::string& addr = s->config->addr;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                  GlobalSettings().StartTime)
                .count();
  // An address such as ":8080" names no host, so PrintServerAddr supplies the text to show. Either
  // line is logged before Run is called, so a raise from Run comes after it.
  if (!addr.empty() && addr[0] == ':') {
    JsInfo("zarn " + GetVersion() + " http server startup in " + std::to_string(ms) + " ms\n\n" + PrintServerAddr(addr),
           ctx);
  } else {
    LogLine(LogLevel::Info, "zarn " + GetVersion() + " http server startup at http://" + addr + " in " +
                                std::to_string(ms) + " ms");
  }
  std::string err;
  if (!s->app->Run(addr, s->config->cert, s->config->key, err)) ThrowError("Error", err, ctx);
  return Value::Undefined();
}

const PropertyTable* serverProp() {
  // Built once, on first use, and shared by every Server.
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddMethod("start", mStart);
    p->AddMethod("any", mAny);
    p->AddMethod("get", mGet);
    p->AddMethod("post", mPost);
    p->AddMethod("put", mPut);
    p->AddMethod("delete", mDelete);
    p->AddMethod("options", mOptions);
    p->AddMethod("head", mHead);
    p->AddMethod("error", mError);
    p->AddGetter("filter", gFilter);
    p->AddMethod("ws", mWs);
    return p;
  }();
  return t;
}

}  // namespace

const PropertyTable* Server::GetLocalProperties() const { return serverProp(); }

RouteForwarderRegistration::RouteForwarderRegistration(std::string_view cellName, RouteForwarder f) {
  forwarders().push_back({cellName, f});
}

std::string RaisedMessage(Value v) {
  if (v.IsCell() && v.AsCell()->kind() == Kind::Error) return std::string(static_cast<Error*>(v.AsCell())->Message()->view());
  return std::string(jsToString(v)->view());
}

ServerConfig DecodeServerConfig(Args args, Context* ctx) {
  ServerConfig c;
  if (args.empty()) {
    c.addr = ":8080";
    return c;
  }
  json o;
  try {
    // The options travel as JSON text. A raise by the script during that step passes on unchanged,
    // while a parser failure becomes a TypeError.
    o = json::parse(JsToJson(args[0]));
  } catch (const ScriptException&) {
    throw;
  } catch (const std::exception& e) {
    ThrowTypeError(e.what(), ctx);
  }
  if (!o.is_object() && !o.is_null()) decodeFail("", o, "httpServerConfig", "httpServerConfig");
  c.addr = textOf(o, "addr", "addr");
  int64_t port = intOf(o, "port", "port");
  c.path = textOf(o, "path", "path");
  c.readTimeout = intOf(o, "readTimeout", "readTimeout");
  if (const json* ssl = member(o, "ssl"); ssl && !ssl->is_null()) {
    if (!ssl->is_object()) decodeFail("", *ssl, "ssl", "ssl");
    c.cert = textOf(*ssl, "cert", "ssl.cert");
    c.key = textOf(*ssl, "key", "ssl.key");
  }
  if (const json* st = member(o, "static"); st && !st->is_null()) {
    if (!st->is_array()) decodeFail("", *st, "static", "[]static");
    for (auto& e : *st) {
      if (!e.is_object() && !e.is_null()) decodeFail("", e, "static", "static");
      c.statics.emplace_back(textOf(e, "requestPath", "static.requestPath"), textOf(e, "filePath", "static.filePath"));
    }
  }
  if (const json* cors = member(o, "cors"); cors && !cors->is_null()) {
    if (!cors->is_object()) decodeFail("", *cors, "cors", "cCors");
    // The mere presence of a cors object, even {}, turns the CORS handler on with the defaults of
    // ServerConfig.
    c.hasCors = true;
    listOf(*cors, "allowedOrigins", "cors.allowedOrigins", c.allowedOrigins);
    listOf(*cors, "allowedMethods", "cors.allowedMethods", c.allowedMethods);
    listOf(*cors, "allowedHeaders", "cors.allowedHeaders", c.allowedHeaders);
    listOf(*cors, "exposedHeaders", "cors.exposedHeaders", c.exposedHeaders);
    if (const json* b = member(*cors, "allowCredentials"); b && !b->is_null()) {
      if (!b->is_boolean()) decodeFail("", *b, "cors.allowCredentials", "bool");
      c.allowCredentials = b->get<bool>();
    }
    c.maxAge = intOf(*cors, "maxAge", "cors.maxAge");
  }
  // A given addr wins over port. Port 3000 alone gives ":3000"; a missing, zero or negative port
  // gives ":8080".
  if (c.addr.empty()) c.addr = port > 0 ? ":" + std::to_string(port) : ":8080";
  return c;
}

Value NewHttpServer(Args args, Context* ctx) {
  // Decoded before anything is allocated, so bad options raise without leaving a half-built
  // server.
  ServerConfig cfg = DecodeServerConfig(args, ctx);
  Server* s = GcNew<Server>();
  s->config = new ServerConfig(std::move(cfg));
  s->app = new App();
  s->app->SetReadTimeout(s->config->readTimeout);
  s->ctx = ctx;
  // app and config come from plain new, so the collector has to run ~Server to release them.
  GcRegisterDestructor(s);
  for (auto& [req, dir] : s->config->statics) s->app->Static(s->config->path + req, dir);
  s->app->SetErrorCodeHandler([s](RequestCtx& rc) {
    logRequest(rc, s->ctx);
    int status = rc.reply.status;
    ErrorHandler* eh = s->error.load(std::memory_order_acquire);
    if (eh) {
      Raised r;
      bool ok = guard(
          [&] {
            Ctx* c = rc.ctx.IsEmpty() ? NewCtx(rc) : static_cast<Ctx*>(rc.ctx.AsCell());
            // Kept in rc.spareCtx so that the request-end hook below detaches this ctx too.
            if (rc.ctx.IsEmpty()) rc.spareCtx = c;
            c->status = Value::Number(status);
            Value args[] = {c, Value::Number(status), NewError("Error", std::to_string(status))};
            RunFunction(eh->ctx, eh->fn, args);
            WriteResponse(rc, c, eh->ctx);
          },
          r);
      // If the handler or the writing of its reply fails, control falls through to the plain
      // status body.
      if (ok) return;
    }
    WriteJsonBody(rc, StatusJson(status));
  });
  // Objects a script kept past its request must not reach the request's memory.
  s->app->SetRequestEnd([](RequestCtx& rc) {
    for (Value v : {rc.ctx, rc.spareCtx}) {
      if (v.IsEmpty()) continue;
      Ctx* c = static_cast<Ctx*>(v.AsCell());
      c->rc = nullptr;
      c->request->rc = nullptr;
    }
    if (!rc.wsRequest.IsEmpty()) static_cast<Request*>(rc.wsRequest.AsCell())->rc = nullptr;
  });
  if (s->config->hasCors) {
    // The pointer stays valid for the handler's life, as ~Server deletes app before config.
    const ServerConfig* c = s->config;
    s->app->Use([c](RequestCtx& rc) { corsHandler(*c, rc); });
    LogLine(LogLevel::Debug, "cross configuration successful");
  }
  s->app->Use([s](RequestCtx& rc) {
    logRequest(rc, s->ctx);
    Raised r;
    // Next runs the rest of the chain inside the guard, and WriteResponse is inside it too because
    // building the reply from script values can raise as well.
    if (!guard(
            [&] {
              rc.Next();
              WriteResponse(rc, GetCtx(rc), s->ctx);
            },
            r)) {
      // A reply that could not be built is a server failure, whatever status it held.
      rc.reply.SetStatus(500);
      WriteJsonBody(rc, FailureJson(messageOf(r)));
      rc.replyDone = true;
    }
  });
  return s;
}

ZARN_HTTP_CLASS("HttpServer", NewHttpServer);

}  // namespace zarn::http
