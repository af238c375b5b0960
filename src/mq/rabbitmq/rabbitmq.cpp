/*
 * Exposes AMQP messaging to scripts as native functions. Opening a connection wraps a shared
 * amqp::Connection in a garbage-collected cell, and each channel cell made from it holds its own
 * reference to that connection plus a channel number. A channel method decodes its options object
 * twice, once as JSON for the plain fields and once directly for the broker arguments, then calls
 * the connection and turns a failure into a script Error. Consuming starts a detached thread that
 * takes deliveries one by one and runs the script callback for each until the consumer ends.
 */
#include "mq/rabbitmq/rabbitmq.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/function.h"
#include "log/log.h"
#include "mq/rabbitmq/amqp_client.h"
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

using json = nlohmann::json;
using amqp::ArgTable;

// The text tells the caller that there are not enough arguments; needArgs throws it.
constexpr std::string_view kArgMissing = "参数不足";

// Method tables shared by the cells of each kind. They stay empty until the module factory at the
// end of the file fills them.
PropertyTable connectionProp;
PropertyTable channelProp;

// The native objects own a reference to the shared connection; the collector's finaliser
// drops it (consumers keep their connection alive on their own).
class ConnectionCell final : public Cell {
 public:
  // The shared_ptr sits on the ordinary heap and the cell holds a plain pointer to it, so the
  // reference is dropped only when the destructor runs.
  explicit ConnectionCell(std::shared_ptr<amqp::Connection> c)
      : Cell(Kind::Native, CapLocalProps), conn(new std::shared_ptr<amqp::Connection>(std::move(c))) {}
  ~ConnectionCell() override { delete conn; }
  std::string_view GetName() const override { return "rabbitmq.connection"; }
  const PropertyTable* GetLocalProperties() const override { return &connectionProp; }
  std::shared_ptr<amqp::Connection>* conn;
};

// Carries its own reference to the connection, so a channel stays usable after the script has let
// go of the connection object. The number ch picks out the channel on that connection.
class ChannelCell final : public Cell {
 public:
  ChannelCell(std::shared_ptr<amqp::Connection> c, uint16_t id)
      : Cell(Kind::Native, CapLocalProps), conn(new std::shared_ptr<amqp::Connection>(std::move(c))), ch(id) {}
  ~ChannelCell() override { delete conn; }
  std::string_view GetName() const override { return "rabbitmq.channel"; }
  const PropertyTable* GetLocalProperties() const override { return &channelProp; }
  std::shared_ptr<amqp::Connection>* conn;
  uint16_t ch;
};

// ---- options records: the object's JSON text, keys exact or else in any case

bool ieq(std::string_view a, std::string_view b) {
  // Lengths are compared first, so the loop can index b with a's positions. The casts to unsigned
  // char are needed because std::tolower is undefined for negative values other than EOF.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// An exact key wins over one that differs in case. Without an exact match the first fit in the
// JSON object's key order is taken: with "Queue" and "QUEUE" both present, a look-up of "queue"
// finds "QUEUE", as upper-case letters sort first. The pointer leads into o and is valid only as
// long as o is.
const json* member(const json& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it != o.end()) return &*it;
  for (auto i = o.begin(); i != o.end(); ++i) {
    if (ieq(i.key(), key)) return &*i;
  }
  return nullptr;
}

// Null would come out as "object", but the Record readers handle null before they report a wrong
// type.
std::string_view jsonKind(const json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

[[noreturn]] void decodeFail(const json& v, std::string_view record, std::string_view key, std::string_view type,
                             Context* ctx) {
  ThrowError("Error",
             "json: cannot unmarshal " + std::string(jsonKind(v)) + " into field " + std::string(record) + "." +
                 std::string(key) + " of type " + std::string(type),
             ctx);
}

// A record being decoded: one JSON object and the record's name for messages.
struct Record {
  // A reference, not a copy: the decoded JSON has to outlive the record.
  const json& o;
  std::string_view name;
  Context* ctx;

  // Absent and null both read as the empty string, so a caller cannot tell them from an explicit
  // "". Other types are refused, not converted.
  std::string text(std::string_view key) const {
    const json* v = member(o, key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) decodeFail(*v, name, key, "string", ctx);
    return v->get<std::string>();
  }
  // Absent and null read as false. Only a JSON boolean is accepted, so 1 or "true" raises an
  // error.
  bool flag(std::string_view key) const {
    const json* v = member(o, key);
    if (!v || v->is_null()) return false;
    if (!v->is_boolean()) decodeFail(*v, name, key, "bool", ctx);
    return v->get<bool>();
  }
  // A nested record; an empty object when absent or null.
  const json& object(std::string_view key, std::string_view type) const {
    // Static, because the method returns a reference that must stay valid after the call.
    static const json empty = json::object();
    const json* v = member(o, key);
    if (!v || v->is_null()) return empty;
    if (!v->is_object()) decodeFail(*v, name, key, type, ctx);
    return *v;
  }
};

// Goes through JSON text, so the record readers work on a snapshot of the script object. A parse
// failure is rethrown as a script Error, since callers handle no JSON exceptions.
json decodeOptions(Value v, Context* ctx) {
  Object* o = ToObject(v, ctx);
  try {
    return json::parse(JsToJson(o));
  } catch (const json::exception& e) {
    ThrowError("Error", e.what(), ctx);
  }
}

// The broker arguments: own members under the names recognised for the method.
enum class ArgKind { Int, Text, Bool };
// A recognised argument name and the type its value is converted to before it goes into the table.
struct ArgName {
  std::string_view name;
  ArgKind kind;
};

constexpr ArgName kQueueArgs[] = {
    {"x-expires", ArgKind::Int},         {"x-max-length", ArgKind::Int},
    {"x-message-ttl", ArgKind::Int},     {"x-max-priority", ArgKind::Int},
    {"x-max-length-bytes", ArgKind::Int}, {"x-queue-mode", ArgKind::Text},
    {"x-dead-letter-exchange", ArgKind::Text}, {"x-queue-master-locator", ArgKind::Text},
    {"x-dead-letter-routing-key", ArgKind::Text},
};
constexpr ArgName kConsumeArgs[] = {{"x-priority", ArgKind::Int}, {"x-cancel-on-ha-failover", ArgKind::Bool}};
constexpr ArgName kExchangeArgs[] = {
    {"x-expires", ArgKind::Int},          {"x-max-length", ArgKind::Int}, {"x-message-ttl", ArgKind::Int},
    {"x-max-length-bytes", ArgKind::Int}, {"x-ha-policy", ArgKind::Text}, {"alternate-exchange", ArgKind::Text},
};
constexpr ArgName kBindArgs[] = {{"x-match", ArgKind::Text}};

// Reads the script object itself, not the JSON copy. Names must match exactly here, unlike the
// record fields, and members that are not in the list are left out without an error. Values are
// converted, not checked: "100" for x-max-length becomes the integer 100.
template <size_t N>
ArgTable argTable(Value v, const ArgName (&names)[N], Context* ctx) {
  Object* o = ToObject(v, ctx);
  ArgTable t;
  for (const auto& [k, val] : o->Snapshot()) {
    for (const ArgName& n : names) {
      if (k->view() != n.name) continue;
      switch (n.kind) {
        case ArgKind::Int: t.emplace_back(std::string(n.name), ToInt32(val, ctx)); break;
        case ArgKind::Text: t.emplace_back(std::string(n.name), ToString(val, ctx)->str()); break;
        case ArgKind::Bool: t.emplace_back(std::string(n.name), ToBool(val, ctx)); break;
      }
      // Leaves the search through the names; the break inside each case only leaves the switch.
      break;
    }
  }
  return t;
}

ChannelCell* channelOf(Value self) { return static_cast<ChannelCell*>(self.AsCell()); }
// The first star reaches the heap-held shared_ptr, the second the connection behind it.
amqp::Connection& connOf(ChannelCell* c) { return **c->conn; }

// Surplus arguments are ignored; only too few raise an error.
void needArgs(Args args, size_t n, Context* ctx) {
  if (args.size() < n) ThrowError("Error", kArgMissing, ctx);
}

// ---- callback threads

struct ConsumeThread {
  // The record is allocated with GcNew, so the callback stays reachable through it while the
  // thread uses it.
  Value fn;
  Context* ctx;
  std::shared_ptr<amqp::Consumer>* consumer;  // owned by the thread
};

void* consumeMain(void* arg) {
  // GC_pthread_create registered this thread and kept arg reachable until here.
  ConsumeThread* t = static_cast<ConsumeThread*>(arg);
  // Takes the reference into a local and frees the heap holder at once, so the consumer is
  // released when this function returns, whichever way the loop ended.
  std::shared_ptr<amqp::Consumer> consumer = std::move(*t->consumer);
  delete t->consumer;
  t->consumer = nullptr;
  std::string body;
  // Pop returning false is the only way out of the loop. The catch clauses below sit inside it, so
  // one failing callback does not end the subscription, and no exception leaves the thread
  // function.
  while (consumer->Pop(body)) {
    try {
      Value a[] = {String::New(body)};
      RunFunction(t->ctx, t->fn, a);
    } catch (const ScriptException& e) {
      // No script code can catch on this thread: report and take the next delivery.
      try {
        // Logging a script value can itself throw, hence the inner try.
        LogRaised(e.value());
      } catch (...) {
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rabbitmq consumer: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "rabbitmq consumer: unknown failure\n");
    }
  }
  return nullptr;
}

// ---- module and methods

Value open(Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  String* url = ToString(args[0], ctx);
  std::string err;
  auto c = amqp::Connection::Open(url->view(), err);
  // Open reports failure by an empty pointer with the reason in err, which becomes the script's
  // Error.
  if (!c) ThrowError("Error", err, ctx);
  ConnectionCell* cell = GcNew<ConnectionCell>(std::move(c));
  // Registers the destructor with the collector; the connection reference held by the cell is
  // released there.
  GcRegisterDestructor(cell);
  return cell;
}

Value connChannel(Value self, Args, Context* ctx) {
  auto& c = *static_cast<ConnectionCell*>(self.AsCell())->conn;
  std::string err;
  uint16_t ch = c->OpenChannel(err);
  // Zero stands for failure. It cannot be a channel for scripts, since AMQP reserves channel 0 for
  // the connection itself.
  if (ch == 0) ThrowError("Error", err, ctx);
  // Passing c copies the shared_ptr, so the connection now has one more owner.
  ChannelCell* cell = GcNew<ChannelCell>(c, ch);
  GcRegisterDestructor(cell);
  return cell;
}

// Closes the shared connection, which the channels opened from it use as well. The cell keeps its
// reference until it is collected.
Value connClose(Value self, Args, Context*) {
  (*static_cast<ConnectionCell*>(self.AsCell())->conn)->Close();
  return Value::Undefined();
}

Value chQueueDeclare(Value self, Args args, Context* ctx) {
  needArgs(args, 1, ctx);
  json o = decodeOptions(args[0], ctx);
  Record r{o, "QueueDeclare", ctx};
  std::string name = r.text("name");
  bool durable = r.flag("durable"), autoDelete = r.flag("autoDelete"), exclusive = r.flag("exclusive"),
       noWait = r.flag("noWait");
  ArgTable t = argTable(args[0], kQueueArgs, ctx);
  ChannelCell* c = channelOf(self);
  amqp::QueueInfo q;
  std::string err;
  if (!connOf(c).QueueDeclare(c->ch, name, durable, autoDelete, exclusive, noWait, t, q, err))
    ThrowError("Error", err, ctx);
  Object* out = GcNew<Object>();
  // Reports the name in the reply, not the one asked for: AMQP lets the broker make up a name when
  // the request leaves it empty.
  out->Set("name", String::New(q.name));
  out->Set("consumers", Value::Number(q.consumers));
  out->Set("messages", Value::Number(q.messages));
  return out;
}

Value chPublish(Value self, Args args, Context* ctx) {
  needArgs(args, 1, ctx);
  json o = decodeOptions(args[0], ctx);
  Record r{o, "Publish", ctx};
  std::string exchange = r.text("exchange"), key = r.text("key");
  bool mandatory = r.flag("mandatory"), immediate = r.flag("immediate");
  // This record refers into o, or to the shared empty object when msg is absent. In that case the
  // content type and body are both empty strings.
  Record m{r.object("msg", "Msg"), "Msg", ctx};
  std::string contentType = m.text("contentType"), body = m.text("body");
  ChannelCell* c = channelOf(self);
  std::string err;
  if (!connOf(c).Publish(c->ch, exchange, key, mandatory, immediate, contentType, body, err))
    ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

Value chConsume(Value self, Args args, Context* ctx) {
  needArgs(args, 2, ctx);
  json o = decodeOptions(args[0], ctx);
  Record r{o, "Consume", ctx};
  std::string queue = r.text("queue"), tag = r.text("consumer");
  bool autoAck = r.flag("autoAck"), exclusive = r.flag("exclusive"), noLocal = r.flag("noLocal"),
       noWait = r.flag("noWait");
  ArgTable t = argTable(args[0], kConsumeArgs, ctx);
  // Checked before the broker starts delivering: with automatic acknowledgement every
  // message it sent would be lost.
  Function* fn = ToFunction(args[1], ctx);
  ChannelCell* c = channelOf(self);
  std::string err;
  std::shared_ptr<amqp::Consumer> consumer =
      connOf(c).Consume(c->ch, queue, tag, autoAck, exclusive, noLocal, noWait, t, err);
  if (!consumer) ThrowError("Error", err, ctx);
  // Holds the callback and context for the new thread, which takes over once it has started.
  ConsumeThread* th = GcNew<ConsumeThread>();
  th->fn = fn;
  th->ctx = ctx;
  // A second reference for the thread. The local one stays valid, so the failure branch below can
  // still discard the consumer.
  th->consumer = new std::shared_ptr<amqp::Consumer>(consumer);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // No one joins the thread, so it is detached and its resources are freed when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = GC_pthread_create(&tid, &attr, consumeMain, th);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread did not start, so the holder is still ours to free. The broker has already
    // accepted the consumer, which is why it is discarded before the error is raised.
    delete th->consumer;
    consumer->Discard();
    // Thread creation returns its error number and does not set errno, so rc is what strerror
    // gets.
    ThrowError("Error", std::string("cannot start a consumer thread: ") + std::strerror(rc), ctx);
  }
  return Value::Bool(true);
}

Value chExchangeDeclare(Value self, Args args, Context* ctx) {
  needArgs(args, 1, ctx);
  json o = decodeOptions(args[0], ctx);
  Record r{o, "ExchangeDeclare", ctx};
  std::string name = r.text("name"), kind = r.text("kind");
  bool durable = r.flag("durable"), autoDelete = r.flag("autoDelete"), internal = r.flag("internal"),
       noWait = r.flag("noWait");
  // Uses the exchange list, so the names accepted here differ from those of queueDeclare.
  ArgTable t = argTable(args[0], kExchangeArgs, ctx);
  ChannelCell* c = channelOf(self);
  std::string err;
  if (!connOf(c).ExchangeDeclare(c->ch, name, kind, durable, autoDelete, internal, noWait, t, err))
    ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

Value chQueueBind(Value self, Args args, Context* ctx) {
  needArgs(args, 1, ctx);
  json o = decodeOptions(args[0], ctx);
  Record r{o, "QueueBind", ctx};
  std::string name = r.text("name"), key = r.text("key"), exchange = r.text("exchange");
  bool noWait = r.flag("noWait");
  ArgTable t = argTable(args[0], kBindArgs, ctx);
  ChannelCell* c = channelOf(self);
  std::string err;
  if (!connOf(c).QueueBind(c->ch, name, key, exchange, noWait, t, err)) ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

}  // namespace

// The module has only a default export, an object with open on it; the other calls are reached
// through the connection and channel it leads to.
Module* NewRabbitmqModule() {
  DefaultObject* o = NewDefaultObject("rabbitmq");
  o->AddProperty("open", NewNativeFunction("open", open));
  Module* m = GcNew<Module>();
  m->Export("default", o);
  return m;
}

ZARN_STARTUP(Modules, 0) {
  RegisterModule("rabbitmq", [] {
    // Filled before the module object is handed out. Scripts get connections only through open, so
    // the tables are complete before the first cell exists.
    connectionProp.AddMethod("channel", connChannel);
    connectionProp.AddMethod("close", connClose);
    channelProp.AddMethod("queueDeclare", chQueueDeclare);
    channelProp.AddMethod("publish", chPublish);
    channelProp.AddMethod("consume", chConsume);
    channelProp.AddMethod("exchangeDeclare", chExchangeDeclare);
    channelProp.AddMethod("queueBind", chQueueBind);
    return NewRabbitmqModule();
  });
}

}  // namespace zarn
