/*
 * Wraps the RocketMQ client for scripts: option objects become client options and messages, and
 * the client's answers come back as collected cells. Synchronous methods block the calling script
 * thread and turn a client failure into a thrown Error. The asynchronous ones check their
 * arguments first, then start one detached thread per call, which runs the same client call and
 * hands the outcome to the script callback. Subscriptions go the other way: the client calls in
 * with a batch, the script function runs on it, and its return value becomes the consume code. The
 * four property tables are shared by all cells and are filled by the module's loader before it
 * returns the module.
 */
#include "mq/rocketmq/rocketmq.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/function.h"
#include "log/log.h"
#include "mq/rocketmq/client.h"
#include "util/startup.h"
#include "value/array.h"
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

namespace rmq = rocketmq;

constexpr std::string_view kBadResult = "返回值错误";

// Static storage matters here, as every cell hands out a pointer to one of these tables instead of
// holding its own. They stay empty until the loader at the end of the file fills them.
PropertyTable producerProp;
PropertyTable consumerProp;
PropertyTable messageProp;
PropertyTable messageExtProp;

// Clients live until process exit: their threads may call back at any time.
class ProducerCell final : public Cell {
 public:
  // The cell does not own the producer: it has no destructor that deletes it, so collecting the
  // cell leaves the client and its threads running.
  explicit ProducerCell(rmq::Producer* p) : Cell(Kind::Native, CapLocalProps), producer(p) {}
  std::string_view GetName() const override { return "rocketmq.producer"; }
  const PropertyTable* GetLocalProperties() const override { return &producerProp; }
  rmq::Producer* producer;
};

class ConsumerCell final : public Cell {
 public:
  explicit ConsumerCell(rmq::PushConsumer* c) : Cell(Kind::Native, CapGetProp | CapLocalProps), consumer(c) {}
  std::string_view GetName() const override { return "rocketmq.pushConsumer"; }
  const PropertyTable* GetLocalProperties() const override { return &consumerProp; }
  // Only the four methods: any other name, toString included, reads undefined.
  Value GetUserProperty(String* name, Context*) override {
    // The lookup goes to the shared table, and the method found is bound to this cell, so it still
    // knows its consumer when the script stores it and calls it later.
    const Property* m = consumerProp.Find(name);
    if (!m || !m->method) return Value::Undefined();
    return NewBoundMethod(name, m->method, this);
  }
  rmq::PushConsumer* consumer;
};

class SendResultCell final : public Cell {
 public:
  // The result sits in ordinary heap memory owned by the cell. It is freed only if the collector
  // runs the destructor, so create these cells through newCell and not with a bare GcNew.
  explicit SendResultCell(rmq::SendResult r)
      : Cell(Kind::Native, CapGetProp | CapPrint), result(new rmq::SendResult(std::move(r))) {}
  ~SendResultCell() override { delete result; }
  std::string_view GetName() const override { return "rocketmq.sendResult"; }
  Value GetUserProperty(String* name, Context* ctx) override;
  std::string Print(Context* ctx) override;
  rmq::SendResult* result;
};

// A reply (kind "rocketmq.message") or a received message ("rocketmq.messageExt").
class MessageCell final : public Cell {
 public:
  // Takes the message by value, so the caller chooses between moving it in, as replies do, and
  // copying it, as consume does. The received flag picks the kind name, the property table and
  // whether CapGetProp is announced; both reading routes end in messageMember.
  MessageCell(rmq::Message m, bool received)
      : Cell(Kind::Native, received ? CapLocalProps : (CapGetProp | CapLocalProps)),
        message(new rmq::Message(std::move(m))),
        received_(received) {}
  ~MessageCell() override { delete message; }
  std::string_view GetName() const override { return received_ ? "rocketmq.messageExt" : "rocketmq.message"; }
  const PropertyTable* GetLocalProperties() const override { return received_ ? &messageExtProp : &messageProp; }
  Value GetUserProperty(String* name, Context* ctx) override;
  rmq::Message* message;

 private:
  bool received_;
};

// Allocates a collected cell and registers its destructor, which GcNew alone is not relied on to
// do. Use it for cells that own plain heap memory, and not for producer and consumer cells, whose
// clients must outlive them.
template <class T, class... A>
T* newCell(A&&... args) {
  T* c = GcNew<T>(std::forward<A>(args)...);
  GcRegisterDestructor(c);
  return c;
}

// Single source of the result's fields for both property reads and printing. A new field has to be
// added here and in the name list in Print. Offsets become doubles, which are exact up to 2^53.
Value resultMember(const rmq::SendResult& r, std::string_view n) {
  if (n == "status") return Value::Number(r.status);
  if (n == "msgId") return String::New(r.msgId);
  if (n == "offsetMsgId") return String::New(r.offsetMsgId);
  if (n == "queueOffset") return Value::Number(static_cast<double>(r.queueOffset));
  if (n == "regionId") return String::New(r.regionId);
  if (n == "traceOn") return Value::Bool(r.traceOn);
  if (n == "transactionId") return String::New(r.transactionId);
  return Value::Undefined();
}

Value SendResultCell::GetUserProperty(String* name, Context*) { return resultMember(*result, name->view()); }

std::string SendResultCell::Print(Context* ctx) {
  // Printing copies the fields into a temporary plain object and formats that, so the output
  // follows the order of this list.
  Object* o = GcNew<Object>();
  for (const char* n : {"status", "msgId", "offsetMsgId", "queueOffset", "regionId", "traceOn", "transactionId"})
    o->Set(n, resultMember(*result, n));
  return JsToPrint(o, " ", ctx);
}

// Shared by GetUserProperty and the generated getters, so replies and received messages answer
// alike. Note the types: batch is a boolean, while compress is handed out as the text "true" or
// "false".
Value messageMember(const rmq::Message& m, std::string_view n) {
  if (n == "topic") return String::New(m.topic);
  if (n == "body") return String::New(m.body);
  if (n == "batch") return Value::Bool(m.batch);
  if (n == "compress") return String::New(m.compress ? "true" : "false");
  if (n == "flag") return Value::Number(m.flag);
  if (n == "transactionId") return String::New(m.transactionId);
  return Value::Undefined();
}

Value MessageCell::GetUserProperty(String* name, Context*) { return messageMember(*message, name->view()); }

// The macro argument serves both as part of the function name and, as a string, as the key for
// messageMember, so it must be spelled exactly as that function compares it. The cast is
// unchecked: a getter may only sit in a table that belongs to MessageCell.
#define RMQ_MESSAGE_GETTER(member)                                                  \
  Value get_##member(Value self, Context*) {                                        \
    return messageMember(*static_cast<MessageCell*>(self.AsCell())->message, #member); \
  }
RMQ_MESSAGE_GETTER(topic)
RMQ_MESSAGE_GETTER(body)
RMQ_MESSAGE_GETTER(batch)
RMQ_MESSAGE_GETTER(compress)
RMQ_MESSAGE_GETTER(flag)
RMQ_MESSAGE_GETTER(transactionId)
#undef RMQ_MESSAGE_GETTER

// ---- options

Value own(Object* o, std::string_view name) { return o->Find(Intern(name)); }

// The text forms of the name-server list; elements without one are skipped.
std::vector<std::string> nameServers(Object* o, Context* ctx) {
  // Unlike the other options, which go through own, this one is read with GetUserProperty, and it
  // is converted to an array even when it is absent.
  Value v = o->GetUserProperty(Intern("nameServer"), ctx);
  Array* a = ToArray(v, ctx);
  std::vector<std::string> out;
  for (size_t i = 0; i < a->Length(); i++) {
    Value e = a->At(i);
    // Immediates and cells with a text form; plain and native objects have none.
    if (!e.IsEmpty() && (!e.IsCell() || e.AsCell()->Has(CapString))) out.push_back(jsToString(e)->str());
  }
  return out;
}

void credentials(Object* o, rmq::ClientOptions& opts, Context* ctx) {
  // Credentials count only as a pair. With just one of the two keys present, opts.credentials
  // stays unset and no error is raised.
  Value ak = own(o, "accessKey"), sk = own(o, "secretKey");
  if (ak.IsEmpty() || sk.IsEmpty()) return;
  opts.credentials = rmq::Credentials{ToString(ak, ctx)->str(), ToString(sk, ctx)->str()};
}

Object* optionsObject(Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  return ToObject(args[0], ctx);
}

rmq::ClientOptions producerOptions(Object* o, Context* ctx) {
  rmq::ClientOptions opts;
  opts.nameServers = nameServers(o, ctx);
  // Clamped to 0..1000 before narrowing to int: -3 gives 0 and 5000 gives 1000. An absent option
  // keeps the default of ClientOptions, as do all those below.
  if (Value v = own(o, "retry"); !v.IsEmpty()) opts.retry = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ToInt(v, ctx), 1000)));
  credentials(o, opts, ctx);
  if (Value v = own(o, "namespace"); !v.IsEmpty()) opts.nameSpace = ToString(v, ctx)->str();
  if (Value v = own(o, "groupName"); !v.IsEmpty()) opts.groupName = ToString(v, ctx)->str();
  if (Value v = own(o, "instanceName"); !v.IsEmpty()) opts.instanceName = ToString(v, ctx)->str();
  if (Value v = own(o, "sendMsgTimeout"); !v.IsEmpty()) {
    int64_t s = ToInt64(v, ctx);
    // Scripts give seconds and the client takes milliseconds. Clamping to one day before
    // multiplying keeps the result within int: 3 gives 3000, and anything above 86400 gives
    // 86,400,000.
    opts.sendTimeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(s, 86400)) * 1000);
  }
  if (Value v = own(o, "vipChannel"); !v.IsEmpty()) opts.vipChannel = ToBool(v, ctx);
  return opts;
}

rmq::ClientOptions consumerOptions(Object* o, Context* ctx) {
  rmq::ClientOptions opts;
  opts.nameServers = nameServers(o, ctx);
  credentials(o, opts, ctx);
  // Only two models exist here: 0 stays 0, and every other number becomes 1.
  if (Value v = own(o, "consumerModel"); !v.IsEmpty()) opts.messageModel = ToInt(v, ctx) == 0 ? 0 : 1;
  if (Value v = own(o, "groupName"); !v.IsEmpty()) opts.groupName = ToString(v, ctx)->str();
  if (Value v = own(o, "namespace"); !v.IsEmpty()) opts.nameSpace = ToString(v, ctx)->str();
  if (Value v = own(o, "maxReconsumeTimes"); !v.IsEmpty()) opts.maxReconsumeTimes = ToInt32(v, ctx);
  if (Value v = own(o, "consumeMessageBatchMaxSize"); !v.IsEmpty())
    opts.consumeBatchMaxSize = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(ToInt(v, ctx), 1024)));
  if (Value v = own(o, "pullBatchSize"); !v.IsEmpty()) opts.pullBatchSize = ToInt32(v, ctx);
  if (Value v = own(o, "consumeTimeout"); !v.IsEmpty()) opts.consumeTimeoutSec = ToInt32(v, ctx);
  return opts;
}

// The message options every send takes.
rmq::Message primitiveMessage(Value v, Context* ctx) {
  // Fields missing from the object keep the defaults of rmq::Message. The conversions may throw
  // into the script, so callers run this before they start a thread or touch the client.
  Object* o = ToObject(v, ctx);
  rmq::Message m;
  if (Value x = own(o, "topic"); !x.IsEmpty()) m.topic = ToString(x, ctx)->str();
  if (Value x = own(o, "body"); !x.IsEmpty()) m.body = ToString(x, ctx)->str();
  if (Value x = own(o, "flag"); !x.IsEmpty()) m.flag = ToInt32(x, ctx);
  if (Value x = own(o, "transactionId"); !x.IsEmpty()) m.transactionId = ToString(x, ctx)->str();
  return m;
}

// Reads seconds and returns milliseconds, held between 0 and one day: 3 gives 3000, -1 gives 0. An
// absent timeout also gives 0, so Request cannot tell it from an explicit 0.
int64_t requestTimeoutMs(Object* o, Context* ctx) {
  Value t = own(o, "timeout");
  if (t.IsEmpty()) return 0;
  return std::max<int64_t>(0, std::min<int64_t>(ToInt(t, ctx), 86400)) * 1000;
}

// ---- callbacks on client threads

struct AsyncCall {
  // Allocated with GcNew so that the collector can see fn and ctx through it while the thread
  // holds the pointer. The message is plain heap memory and needs an explicit delete.
  Value fn;
  Context* ctx;
  rmq::Producer* producer;
  rmq::Message* message;  // owned by the thread
  bool request;
  int64_t timeoutMs;
};

// Calls the script function with two arguments, the result cell and either undefined or an Error.
// An empty err is the only sign of success, so asyncMain must keep it in step with the outcome.
// Nothing may escape from here, since an exception leaving the thread's start routine would end
// the process.
void callBack(AsyncCall* a, Value first, const std::string& err) {
  try {
    Value args[] = {first, err.empty() ? Value::Undefined() : Value(NewError("Error", err))};
    RunFunction(a->ctx, a->fn, args);
  } catch (const ScriptException& e) {
    // No script code can catch on this thread.
    try {
      LogRaised(e.value());
    } catch (...) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rocketmq callback: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "rocketmq callback: unknown failure\n");
  }
}

void* asyncMain(void* arg) {
  AsyncCall* a = static_cast<AsyncCall*>(arg);
  // Takes over the message at once, so it is freed on every way out, and clears the field so that
  // the pointer has a single owner.
  std::unique_ptr<rmq::Message> m(a->message);
  a->message = nullptr;
  std::string err;
  if (a->request) {
    rmq::Message reply;
    // Brings err in line with the return value: cleared on success, never empty on failure.
    // Otherwise callBack would report a failure for an answered request, or a success for a failed
    // one.
    if (a->producer->Request(*m, a->timeoutMs, reply, err)) {
      err.clear();  // an earlier name server may have failed before one answered
    } else if (err.empty()) {
      err = "request failed";
    }
    // The cell is passed on failure too, holding whatever the client left in reply, so script
    // callbacks have to look at the second argument first.
    callBack(a, newCell<MessageCell>(std::move(reply), false), err);
  } else {
    rmq::SendResult r;
    if (a->producer->SendSync(*m, r, err)) {
      err.clear();
    } else if (err.empty()) {
      err = "send failed";
    }
    callBack(a, newCell<SendResultCell>(std::move(r)), err);
  }
  return nullptr;
}

void startAsync(AsyncCall* a, Context* ctx) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // No one joins these threads, so they are detached and their resources go back to the system
  // when they end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  // The collector's own thread starter makes the new stack known to it. With plain pthread_create,
  // cells referenced only from that stack could be collected while in use.
  int rc = GC_pthread_create(&tid, &attr, asyncMain, a);
  pthread_attr_destroy(&attr);
  // The thread never ran, so the message still belongs to this side and must be deleted before
  // throwing. The pthread functions return the error code instead of setting errno, hence
  // strerror(rc).
  if (rc != 0) {
    delete a->message;
    ThrowError("Error", std::string("cannot start a send thread: ") + std::strerror(rc), ctx);
  }
}

// ---- Producer

rmq::Producer* producerOf(Value self) { return static_cast<ProducerCell*>(self.AsCell())->producer; }

Value newProducer(Args args, Context* ctx) {
  Object* o = optionsObject(args, ctx);
  rmq::ClientOptions opts = producerOptions(o, ctx);
  // Uses GcNew and not newCell on purpose: the cell may be collected while an AsyncCall still
  // holds the raw producer pointer, and that pointer has to stay valid.
  return GcNew<ProducerCell>(new rmq::Producer(std::move(opts)));
}

Value pStart(Value self, Args, Context* ctx) {
  std::string err;
  if (!producerOf(self)->Start(err)) ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

Value pShutdown(Value self, Args, Context* ctx) {
  std::string err;
  if (!producerOf(self)->Shutdown(err)) ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

// Blocks the calling thread until the client has an answer. A failure throws, so a script that
// gets a result cell knows that the send succeeded.
Value pSendSync(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  rmq::Message m = primitiveMessage(args[0], ctx);
  rmq::SendResult r;
  std::string err;
  if (!producerOf(self)->SendSync(m, r, err)) ThrowError("Error", err, ctx);
  return newCell<SendResultCell>(std::move(r));
}

Value pSendOneWay(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  rmq::Message m = primitiveMessage(args[0], ctx);
  std::string err;
  // Success yields only true, as SendOneway hands back no result to wrap.
  if (!producerOf(self)->SendOneway(m, err)) ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

// Hands one send or request to a client thread that calls fn back with the outcome.
void startAsync(Value self, Value fn, rmq::Message m, bool request, int64_t timeoutMs, Context* ctx) {
  AsyncCall* a = GcNew<AsyncCall>();
  a->fn = fn;
  a->ctx = ctx;
  a->producer = producerOf(self);
  // The message moves to the heap because the thread outlives this call and its locals. Ownership
  // passes to the thread once it starts.
  a->message = new rmq::Message(std::move(m));
  a->request = request;
  a->timeoutMs = timeoutMs;
  startAsync(a, ctx);
}

Value pSendAsync(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  // The callback and the message are converted on the caller's thread, so bad arguments throw
  // where the script can catch them. Only the outcome of the send itself reaches the callback.
  Function* fn = ToFunction(args[1], ctx);
  startAsync(self, fn, primitiveMessage(args[0], ctx), false, 0, ctx);
  return Value::Bool(true);
}

Value pRequestAsync(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  // The timeout sits in the same object as the message fields, so args[0] is read twice: here, and
  // in primitiveMessage.
  int64_t timeout = requestTimeoutMs(ToObject(args[0], ctx), ctx);
  Function* fn = ToFunction(args[1], ctx);
  startAsync(self, fn, primitiveMessage(args[0], ctx), true, timeout, ctx);
  return Value::Bool(true);
}

Value pRequest(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  int64_t timeout = requestTimeoutMs(ToObject(args[0], ctx), ctx);
  rmq::Message m = primitiveMessage(args[0], ctx);
  rmq::Message reply;
  std::string err;
  if (!producerOf(self)->Request(m, timeout, reply, err)) ThrowError("Error", err, ctx);
  return newCell<MessageCell>(std::move(reply), false);
}

// ---- PushConsumer

rmq::PushConsumer* consumerOf(Value self) { return static_cast<ConsumerCell*>(self.AsCell())->consumer; }

Value newConsumer(Args args, Context* ctx) {
  Object* o = optionsObject(args, ctx);
  rmq::ClientOptions opts = consumerOptions(o, ctx);
  return GcNew<ConsumerCell>(new rmq::PushConsumer(std::move(opts)));
}

Value cStart(Value self, Args, Context* ctx) {
  std::string err;
  if (!consumerOf(self)->Start(err)) ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

Value cShutdown(Value self, Args, Context* ctx) {
  std::string err;
  if (!consumerOf(self)->Shutdown(err)) ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

// The kept context and callback of one subscription, rooted for the client's threads.
struct Subscription {
  // Both members are roots because the struct lives in shared_ptr memory, which the collector does
  // not scan. The callback stays reachable for as long as a copy of the pointer exists.
  Root<Value> fn;
  Root<Context*> ctx;
};

// Runs on a client thread and turns the script's return value into a consume code. A thrown
// exception or an unusable value ends as kConsumeLater, so a batch counts as consumed only when
// the script says so, or when it is empty.
rmq::ConsumeResult consume(const std::shared_ptr<Subscription>& s, std::vector<rmq::Received>& batch) {
  if (batch.empty()) return rmq::kConsumeSuccess;
  // Must come before the first allocation below: the client made this thread, and the collector
  // has to know its stack before cells are referenced from it.
  GcEnsureThreadRegistered();
  Context* ctx = s->ctx.get();
  try {
    Array* list = NewArray(batch.size());
    // Each message is copied into its cell, so the script may keep the cells after the client has
    // finished with the batch.
    for (const rmq::Received& r : batch) list->Push(newCell<MessageCell>(r.msg, true));
    Value a[] = {list};
    Value res = RunFunction(ctx, s->fn.get(), a);
    // Accepts only a number exactly equal to 0 through 4. A return of 1 is passed on as code 1,
    // while 1.5, 5, NaN, the text "0" or no return value fall through to the error below.
    if (res.IsNumber()) {
      double d = res.AsNumber();
      for (int code = 0; code <= 4; code++) {
        if (d == code) return static_cast<rmq::ConsumeResult>(code);
      }
    }
    // The callback runs beside the script's main thread: its position says nothing here.
    JsError(kBadResult, nullptr);
    return rmq::kConsumeLater;
  } catch (const ScriptException& e) {
    std::string text;
    try {
      text = jsToString(e.value())->str();
    } catch (...) {
      // Turning the thrown value into text may itself throw, so the fallback uses just its kind
      // name.
      text = "[object " + std::string(GetName(e.value())) + "]";
    }
    try {
      JsError(text, nullptr);
    } catch (...) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rocketmq consumer: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "rocketmq consumer: unknown failure\n");
  }
  return rmq::kConsumeLater;
}

Value cSubscribe(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  String* topic = ToString(args[0], ctx);
  Function* fn = ToFunction(args[1], ctx);
  auto s = std::make_shared<Subscription>();
  s->fn.set(fn);
  s->ctx.set(ctx);
  std::string err;
  // The handler captures the shared pointer by copy, which ties the life of the rooted callback to
  // the handler kept by the client, and not to this call.
  if (!consumerOf(self)->Subscribe(topic->str(), [s](std::vector<rmq::Received>& b) { return consume(s, b); }, err))
    ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

Value cUnsubscribe(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  String* topic = ToString(args[0], ctx);
  std::string err;
  if (!consumerOf(self)->Unsubscribe(topic->str(), err)) ThrowError("Error", err, ctx);
  return Value::Bool(true);
}

}  // namespace

Module* NewRocketmqModule() {
  Module* m = GcNew<Module>();
  m->Export("Producer", GcNew<DefaultClass>(Intern("Producer"), newProducer));
  m->Export("PushConsumer", GcNew<DefaultClass>(Intern("PushConsumer"), newConsumer));
  return m;
}

ZARN_STARTUP(Modules, 0) {
  // Methods and getters are added before the module is built, so no script can hold a Producer or
  // PushConsumer whose table is still empty.
  RegisterModule("rocketmq", [] {
    producerProp.AddMethod("start", pStart);
    producerProp.AddMethod("sendSync", pSendSync);
    producerProp.AddMethod("shutdown", pShutdown);
    producerProp.AddMethod("sendOneWay", pSendOneWay);
    producerProp.AddMethod("sendAsync", pSendAsync);
    producerProp.AddMethod("requestAsync", pRequestAsync);
    producerProp.AddMethod("request", pRequest);
    consumerProp.AddMethod("start", cStart);
    consumerProp.AddMethod("shutdown", cShutdown);
    consumerProp.AddMethod("subscribe", cSubscribe);
    consumerProp.AddMethod("unsubscribe", cUnsubscribe);
    // Replies and received messages offer the same six getters. Two tables are kept because the
    // cells report different kinds.
    for (PropertyTable* t : {&messageProp, &messageExtProp}) {
      t->AddGetter("topic", get_topic);
      t->AddGetter("body", get_body);
      t->AddGetter("batch", get_batch);
      t->AddGetter("compress", get_compress);
      t->AddGetter("flag", get_flag);
      t->AddGetter("transactionId", get_transactionId);
    }
    return NewRocketmqModule();
  });
}

}  // namespace zarn
