// The websocket road: upgrade, the script's set-up function, the read loop that dispatches
// messages to the "message" handler, and the "close" handler at the end.
#include <shared_mutex>

#include "engine/function.h"
#include "log/log.h"
#include "modules/http/server/server.h"
#include "value/buffer.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/string.h"

namespace zarn::http {

namespace {

// Runs a websocket connection from upgrade to close within one call of ServeWebSocket. The
// script's set-up function receives the WebSocket after the handshake, so conn is set before a
// script can call send or close. There it registers handlers with on, and the read loop loads the
// message slot anew for each message, so a handler may be replaced while the connection is open.
class WebSocket final : public Cell {
 public:
  WebSocket() : Cell(Kind::Native, CapLocalProps) {}
  ~WebSocket() override { delete conn; }
  std::string_view GetName() const override { return "http.webSocket"; }
  const PropertyTable* GetLocalProperties() const override;

  Request* request = nullptr;
  ws::Socket* conn = nullptr;  // owned
  // The event table: one slot per event name, read and written as single words.
  std::atomic<Function*> onMessage{nullptr}, onError{nullptr}, onClose{nullptr};
};

WebSocket* asWs(Value v) { return static_cast<WebSocket*>(v.AsCell()); }

Value mOn(Value v, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  WebSocket* ws = asWs(v);
  // Wrong argument types are ignored silently, as are unknown event names below; just a missing
  // argument raises.
  if (!args[0].IsString() || !args[1].IsCell() || args[1].AsCell()->kind() != Kind::Function) return Value::Undefined();
  Function* fn = static_cast<Function*>(args[1].AsCell());
  std::string_view name = args[0].AsString()->view();
  if (name == "message") ws->onMessage.store(fn);
  else if (name == "error") ws->onError.store(fn);
  else if (name == "close") ws->onClose.store(fn);
  return Value::Undefined();
}

Value mSend(Value v, Args args, Context* ctx) {
  if (args.empty()) return Value::Undefined();
  WebSocket* ws = asWs(v);
  std::string err;
  bool ok;
  // A Buffer goes out as a binary message, anything else as text after conversion to a string.
  if (args[0].IsCell() && args[0].AsCell()->kind() == Kind::Buffer) {
    ok = ws->conn->Send(ws::Socket::Binary, static_cast<Buffer*>(args[0].AsCell())->Bytes(), err);
  } else {
    String* s = ToString(args[0], ctx);
    ok = ws->conn->Send(ws::Socket::Text, s->view(), err);
  }
  if (!ok) {
    // A failed send does not raise; it reaches the script through the "error" handler, and without
    // one it is dropped.
    if (Function* h = ws->onError.load()) {
      Value a[] = {NewError("Error", err, ctx)};
      RunFunction(ctx, h, a);
    }
  }
  return Value::Undefined();
}

Value mClose(Value v, Args, Context*) {
  // The "close" handler is not called from here; ServeWebSocket runs it after the read loop.
  asWs(v)->conn->Abort();
  return Value::Undefined();
}

Value gRequest(Value v, Context*) { return asWs(v)->request; }

const PropertyTable* webSocketProp() {
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddMethod("on", mOn);
    p->AddMethod("send", mSend);
    p->AddMethod("close", mClose);
    p->AddGetter("request", gRequest);
    return p;
  }();
  return t;
}

const PropertyTable* WebSocket::GetLocalProperties() const { return webSocketProp(); }

}  // namespace

void ServeWebSocket(RequestCtx& rc, Function* fn, Context* ctx) {
  WebSocket* ws = GcNew<WebSocket>();
  // Needed so that the collector runs ~WebSocket, which deletes conn.
  GcRegisterDestructor(ws);
  Request* rq = GcNew<Request>();
  rq->rc = &rc;
  ws->request = rq;
  // Lets the request-end hook clear rq->rc, since a script may keep the request object longer than
  // rc lives.
  rc.wsRequest = rq;
  std::string err;
  if (!UpgradeWebSocket(rc, err)) {
    // The refusal reply is written already; the failure ends in the middleware.
    rc.ws = false;
    ThrowError("Error", err, ctx);
  }
  rc.reply.Hijack();
  // Bytes already held in rc.leftover are moved into the socket; dropping them could lose the
  // client's first frames.
  ws->conn = new ws::Socket(*rc.transport, rc.leftover ? std::move(*rc.leftover) : std::string(), kMaxWsMessage);
  if (!ws->conn->Accept(rc.req.target, rc.req.headers, err)) {
    rc.ws = false;
    ThrowError("Error", err, ctx);
  }
  Value self = ws;
  try {
    Value a[] = {self};
    RunFunction(ctx, fn, a);
    int kind = 0;
    std::string msg;
    while (ws->conn->Read(kind, msg, err)) {
      Function* h = ws->onMessage.load();
      // A message that arrives without a handler is discarded and reading goes on.
      if (!h) continue;
      Value payload = kind == ws::Socket::Binary ? Value(NewBuffer(msg)) : Value(String::New(msg));
      Value args[] = {Value::Number(kind), payload};
      RunFunction(ctx, h, args);
    }
    // Reached when the loop ends by itself; a raise from the set-up function or a message handler
    // skips it.
    if (Function* h = ws->onClose.load()) RunFunction(ctx, h, {});
  } catch (const ScriptException& e) {
    ws->conn->Abort();
    Value v = e.value();
    if (v.IsCell() && v.AsCell()->kind() == Kind::Error) PrintLog(static_cast<Error*>(v.AsCell()));
    else JsError(RaisedMessage(v), ctx);
    throw;
  } catch (...) {
    ws->conn->Abort();
    throw;
  }
  ws->conn->Abort();
}

}  // namespace zarn::http
