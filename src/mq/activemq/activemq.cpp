/*
 * Gives scripts a STOMP connection object that can send, subscribe and close. Opening wraps a
 * shared connection in a collected cell whose methods come from a static property table. Each
 * subscription gets a detached thread that pops messages from its queue, wraps each one in a
 * message cell and calls the script function. That thread holds its own references to the
 * connection and the subscription, so it does not depend on the script keeping the connection
 * object. When the connection ends, the callback receives one last message with the reason, and
 * the thread finishes.
 */
#include "mq/activemq/activemq.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/function.h"
#include "log/log.h"
#include "mq/activemq/stomp_client.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {

namespace {

constexpr std::string_view kBadDestination = "参数destination错误";
constexpr std::string_view kBadBody = "参数body错误";
constexpr std::string_view kBadAck = "参数ack错误";
constexpr std::string_view kDefaultContentType = "text/plain";

// Both tables are empty until the registration callback at the end fills them; after that all
// connection and message cells share them.
PropertyTable connectionProp;
PropertyTable messageProp;

// Holds a reference to the shared connection; the collector's finaliser drops it (the
// reader thread keeps an open connection alive on its own).
class ConnCell final : public Cell {
 public:
  // The reference lives in a separately allocated shared_ptr that the destructor deletes. The
  // destructor runs on collection because open registers it.
  explicit ConnCell(std::shared_ptr<stomp::Connection> c)
      : Cell(Kind::Native, CapLocalProps), conn(new std::shared_ptr<stomp::Connection>(std::move(c))) {}
  ~ConnCell() override { delete conn; }
  // The same type name as the AMQP connection, as scripts have always seen it.
  std::string_view GetName() const override { return "rabbitmq.connection"; }
  const PropertyTable* GetLocalProperties() const override { return &connectionProp; }
  std::shared_ptr<stomp::Connection>* conn;
};

// A script-side copy of one received message. Its fields are filled once by NewMessage and reach
// scripts through getters.
class MessageCell final : public Cell {
 public:
  MessageCell() : Cell(Kind::Native, CapLocalProps) {}
  std::string_view GetName() const override { return "rabbitmq.message"; }
  const PropertyTable* GetLocalProperties() const override { return &messageProp; }
  String* body = nullptr;
  String* contentType = nullptr;
  bool shouldAck = false;
  // Kept as a list, so header order and repeated names survive until msgHeader builds an object
  // from them.
  GcVector<std::pair<String*, String*>> headers;
};

MessageCell* NewMessage(const stomp::Message& m) {
  MessageCell* c = GcNew<MessageCell>();
  c->body = String::New(m.body);
  c->contentType = String::New(m.contentType);
  c->shouldAck = m.shouldAck;
  // The extra slot is for the "message" entry that a failure without headers gets below.
  c->headers.reserve(m.headers.size() + 1);
  for (const auto& [k, v] : m.headers) c->headers.emplace_back(Intern(k), String::New(v));
  // A lost connection brings no header lines: its reason is the one member.
  if (m.failure && m.headers.empty()) c->headers.emplace_back(Intern("message"), String::New(m.error));
  return c;
}

MessageCell* msgOf(Value v) { return static_cast<MessageCell*>(v.AsCell()); }
Value msgBody(Value self, Context*) { return msgOf(self)->body; }
Value msgContentType(Value self, Context*) { return msgOf(self)->contentType; }
Value msgShouldAck(Value self, Context*) { return Value::Bool(msgOf(self)->shouldAck); }
// Builds a new object on each read, so a script that changes the result does not change the
// message.
Value msgHeader(Value self, Context*) {
  Object* o = GcNew<Object>();
  for (const auto& [k, v] : msgOf(self)->headers) o->Set(k, v);  // a repeated name keeps its place
  return o;
}

// Two dereferences: from the cell's pointer to the shared_ptr, then to the connection itself.
stomp::Connection& connOf(Value self) { return **static_cast<ConnCell*>(self.AsCell())->conn; }

// The member of an options object under its exact name, or the empty Value.
Value opt(Object* o, std::string_view name) { return o->Find(Intern(name)); }

// ---- receive threads

struct ReceiveThread {
  // The function and context sit in a collected record, which the thread keeps reachable through t
  // while it runs.
  Value fn;
  Context* ctx;
  std::shared_ptr<stomp::Connection>* conn;  // owned by the thread
  std::shared_ptr<stomp::Subscription>* sub;  // owned by the thread
};

void* receiveMain(void* arg) {
  // GC_pthread_create registered this thread and kept arg reachable until here.
  ReceiveThread* t = static_cast<ReceiveThread*>(arg);
  // Ownership moves onto this thread's stack and the heap wrappers are freed at once. The
  // collected record has no destructor registered, so nothing else would release them.
  std::shared_ptr<stomp::Connection> conn = std::move(*t->conn);
  std::shared_ptr<stomp::Subscription> sub = std::move(*t->sub);
  delete t->conn;
  delete t->sub;
  t->conn = nullptr;
  t->sub = nullptr;
  stomp::Message m;
  // Pop returns false only when the subscription has ended and its queue is empty, so messages
  // that arrived before a failure, and the failure itself, still reach the callback.
  while (sub->Pop(m)) {
    try {
      Value a[] = {NewMessage(m)};
      RunFunction(t->ctx, t->fn, a);
    } catch (const ScriptException& e) {
      // No script code can catch on this thread: report and take the next message.
      try {
        LogRaised(e.value());
      } catch (...) {
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "activemq subscription: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "activemq subscription: unknown failure\n");
    }
  }
  // If the connection's failure ended the loop, the subscription has already left the map and this
  // sends nothing.
  conn->Unsubscribe(sub->id());
  return nullptr;
}

// ---- module and methods

Value open(Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  Object* o = ToObject(args[0], ctx);
  std::string network, addr, user, pass;
  // No default is filled in: a missing network stays empty and Dial rejects it as unknown, just as
  // a missing addr fails there for want of a port.
  if (Value v = opt(o, "network"); !v.IsEmpty()) network = ToString(v, ctx)->str();
  if (Value v = opt(o, "addr"); !v.IsEmpty()) addr = ToString(v, ctx)->str();
  Value u = opt(o, "username"), p = opt(o, "password");
  // Credentials count as a pair; with only one of the two given, the connection is opened without
  // a login.
  bool login = !u.IsEmpty() && !p.IsEmpty();
  if (login) {
    user = ToString(u, ctx)->str();
    pass = ToString(p, ctx)->str();
  }
  std::string err;
  auto c = stomp::Connection::Dial(network, addr, login, user, pass, err);
  if (!c) ThrowError("Error", err, ctx);
  ConnCell* cell = GcNew<ConnCell>(std::move(c));
  // Without this the collector would free the cell but not the reference it holds.
  GcRegisterDestructor(cell);
  return cell;
}

Value connSend(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Object* o = ToObject(args[0], ctx);
  Value dest = opt(o, "destination");
  // Tests for a missing member, not an empty one: an empty string passes and goes on to the
  // broker.
  if (dest.IsEmpty()) ThrowError("Error", kBadDestination, ctx);
  Value body = opt(o, "body");
  if (body.IsEmpty()) ThrowError("Error", kBadBody, ctx);
  std::string destination = ToString(dest, ctx)->str();
  std::string text = ToString(body, ctx)->str();
  std::string contentType(kDefaultContentType);
  if (Value v = opt(o, "contentType"); !v.IsEmpty()) contentType = ToString(v, ctx)->str();
  bool receipt = false;
  // With receipt true, Send blocks this script until the broker confirms, the connection ends or
  // the wait times out.
  if (Value v = opt(o, "receipt"); !v.IsEmpty()) receipt = ToBool(v, ctx);
  stomp::Headers extra;
  if (Value v = opt(o, "header"); !v.IsEmpty()) {
    // Header values of other types are turned into strings, and the entries follow the standard
    // headers in the frame.
    for (const auto& [k, hv] : ToObject(v, ctx)->Snapshot()) extra.emplace_back(k->str(), ToString(hv, ctx)->str());
  }
  std::string err;
  if (!connOf(self).Send(destination, contentType, text, receipt, extra, err)) ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

Value connSubscribe(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  Object* o = ToObject(args[0], ctx);
  std::string destination;
  if (Value v = opt(o, "destination"); !v.IsEmpty()) destination = ToString(v, ctx)->str();
  int64_t ack = 0;
  if (Value v = opt(o, "ack"); !v.IsEmpty()) ack = ToInt(v, ctx);
  // The number later indexes a table of three mode names, so the range check must come before
  // Subscribe: 0 is "auto", 1 "client" and 2 "client-individual".
  if (ack < 0 || ack > 2) ThrowError("Error", kBadAck, ctx);
  // Converted before Subscribe, so an argument that is no function raises its error before the
  // broker is told anything.
  Function* fn = ToFunction(args[1], ctx);
  auto& conn = *static_cast<ConnCell*>(self.AsCell())->conn;
  std::string err;
  std::shared_ptr<stomp::Subscription> sub = conn->Subscribe(destination, static_cast<int>(ack), err);
  if (!sub) ThrowError("Error", err, ctx);
  ReceiveThread* th = GcNew<ReceiveThread>();
  th->fn = fn;
  th->ctx = ctx;
  // These copies keep the connection and subscription alive for the thread, even if the script
  // drops its connection object at once.
  th->conn = new std::shared_ptr<stomp::Connection>(conn);
  th->sub = new std::shared_ptr<stomp::Subscription>(sub);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nothing joins this thread, so it is detached and its resources are released when it returns.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  // The collector's own version of pthread_create, needed because the thread's stack holds
  // collected objects that must be found during a collection.
  int rc = GC_pthread_create(&tid, &attr, receiveMain, th);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never started, so the wrappers still belong to this function. The broker already
    // has the subscription, so it is withdrawn too.
    delete th->conn;
    delete th->sub;
    conn->Unsubscribe(sub->id());
    ThrowError("Error", std::string("cannot start a subscription thread: ") + std::strerror(rc), ctx);
  }
  return Value::Undefined();
}

// Waits a few seconds at most for the broker's confirmation. Closing a connection that has already
// ended does nothing.
Value connClose(Value self, Args, Context*) {
  connOf(self).Disconnect();
  return Value::Undefined();
}

}  // namespace

Module* NewActivemqModule() {
  DefaultObject* o = NewDefaultObject("activemq");
  o->AddProperty("open", NewNativeFunction("open", open));
  Module* m = GcNew<Module>();
  m->Export("default", o);
  return m;
}

ZARN_STARTUP(Modules, 0) {
  RegisterModule("activemq", [] {
    // The methods are added before the module is returned, so they are in place before a script
    // can open a connection.
    connectionProp.AddMethod("send", connSend);
    connectionProp.AddMethod("subscribe", connSubscribe);
    connectionProp.AddMethod("close", connClose);
    messageProp.AddGetter("body", msgBody);
    messageProp.AddGetter("contentType", msgContentType);
    messageProp.AddGetter("shouldAck", msgShouldAck);
    messageProp.AddGetter("header", msgHeader);
    return NewActivemqModule();
  });
}

}  // namespace zarn
