// Publish and subscribe. A subscription has a connection of its own in subscribed mode:
// readers (receive*, channel) take it one at a time, while ping, (un)subscribe and close may
// come from other threads: writes never wait for a reader, and close wakes a blocked reader.
#include <atomic>
#include <memory>
#include <mutex>

#include "database/redis/client_zjs.h"
#include "database/redis/utils.h"
#include "util/gc.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/json.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn::redis {

namespace {

// Gives scripts a subscription object over a dedicated connection, plus publish over the pooled
// client. Subscribe dials and sends the first request, and NewSubscription wraps the state in
// functions. Reads go through ReadItem, which turns a raw reply into an Item, and then become an
// object or text; requests go through Write, and their confirmations arrive later as items. readMu
// and writeMu keep the two directions independent; close sets closed, shuts the socket down, and
// then takes both locks to free conn.
struct SubState {
  // Null when dialing or the first request failed, and again after close. Test this and not
  // failure: a dial that succeeds on a second address can leave text from the first in failure.
  std::unique_ptr<Conn> conn;
  std::string failure;  // why there is no connection (dial or first request failed)
  std::mutex readMu;
  std::mutex writeMu;
  std::atomic<bool> closed{false};
};

class PubSub final : public Cell {
 public:
  PubSub() : Cell(Kind::Native, 0), s_(new SubState()) {}
  ~PubSub() override { delete s_; }
  std::string_view GetName() const override { return "pubSub"; }
  SubState* state() const { return s_; }

 private:
  SubState* s_;  // native memory, freed with the cell
};

// One item that the subscription connection delivered.
struct Item {
  enum Type { Subscription, Message, Pong } type = Pong;
  std::string kind;  // subscription confirmations
  std::string channel;
  // Number of subscriptions left on the connection after the confirmed change.
  int64_t count = 0;
  std::string pattern;
  std::string payload;
  // Filled in place of payload when the message body is an array.
  std::vector<std::string> payloadSlice;
};

// A null pointer, nil or other type gives an empty string, as with the nil channel Redis sends
// when unsubscribing with nothing subscribed.
std::string Str(const redisReply* r) {
  if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)) return std::string(r->str, r->len);
  return std::string();
}

bool ToItem(const Reply& r, Item& it, std::string& err) {
  if (r->type == REDIS_REPLY_ERROR) {
    err.assign(r->str, r->len);
    return false;
  }
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 2) {
    err = "redis: unsupported pubsub message";
    return false;
  }
  std::string head = Str(r->element[0]);
  auto payload = [&](const redisReply* p) {
    if (p->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < p->elements; i++) it.payloadSlice.push_back(Str(p->element[i]));
    } else {
      it.payload = Str(p);
    }
  };
  if ((head == "subscribe" || head == "unsubscribe" || head == "psubscribe" || head == "punsubscribe") &&
      r->elements >= 3) {
    it.type = Item::Subscription;
    it.kind = head;
    it.channel = Str(r->element[1]);
    it.count = r->element[2]->type == REDIS_REPLY_INTEGER ? r->element[2]->integer : 0;
  } else if (head == "message" && r->elements >= 3) {
    it.type = Item::Message;
    it.channel = Str(r->element[1]);
    payload(r->element[2]);
  } else if (head == "pmessage" && r->elements >= 4) {
    it.type = Item::Message;
    // A pattern message has the pattern before the channel: pmessage, n*, news, hi gives pattern
    // n*, channel news and payload hi.
    it.pattern = Str(r->element[1]);
    it.channel = Str(r->element[2]);
    payload(r->element[3]);
  } else if (head == "pong") {
    it.type = Item::Pong;
    it.payload = Str(r->element[1]);
  } else {
    err = "redis: unsupported pubsub message: " + head;
    return false;
  }
  return true;
}

// Waits for the next item (timeoutMs <= 0: no limit). False with the failure text; closed
// tells a subscription ended by close from any other failure.
bool ReadItem(SubState* s, int timeoutMs, Item& it, std::string& err, bool& closed) {
  // Held through the whole wait, so that one reader at a time uses the reply parser. A reader that
  // queued here must look at closed afterwards, since close may have freed conn meanwhile.
  std::lock_guard<std::mutex> g(s->readMu);
  closed = s->closed;
  if (closed) {
    err = kClosed;
    return false;
  }
  if (!s->conn) {
    err = s->failure;
    return false;
  }
  Reply r = s->conn->Read(timeoutMs, err);
  if (!r) {
    // A close during the wait makes Read fail; the flag is read again so the caller sees a close
    // rather than a broken connection.
    closed = s->closed;
    if (closed) err = kClosed;
    return false;
  }
  return ToItem(r, it, err);
}

// Returns when the request is sent, without reading an answer; the answer reaches whichever reader
// comes next.
void Write(SubState* s, std::vector<std::string> argv, Context* ctx) {
  std::lock_guard<std::mutex> g(s->writeMu);
  if (s->closed) ThrowError("Error", kClosed, ctx);
  if (!s->conn) ThrowError("Error", s->failure, ctx);
  std::string err;
  if (!s->conn->Send(argv, err)) ThrowError("Error", err, ctx);
}

Value Payload(const std::string& text) { return JsonToJs(text); }

Value SliceArray(const std::vector<std::string>& slice) {
  Array* a = NewArray(slice.size());
  for (const std::string& p : slice) a->Push(String::New(p));
  return a;
}

Value MessageObject(const Item& it) {
  Value payload = Payload(it.payload);
  Object* o = NewObject();
  o->Set("channel", String::New(it.channel));
  o->Set("pattern", String::New(it.pattern));
  o->Set("payload", payload);
  o->Set("payloadSlice", SliceArray(it.payloadSlice));
  return o;
}

// The six keys are present for each kind of item, with null where one does not apply: a pong
// carries only payload, a confirmation only channel, count and kind.
Value ItemObject(const Item& it) {
  Value null = Value::Null();
  bool sub = it.type == Item::Subscription, msg = it.type == Item::Message;
  Value payload = sub ? null : Payload(it.payload);
  Object* o = NewObject();
  o->Set("channel", sub || msg ? Value(String::New(it.channel)) : null);
  o->Set("count", sub ? Value::Number(static_cast<double>(it.count)) : null);
  o->Set("kind", sub ? Value(String::New(it.kind)) : null);
  o->Set("pattern", msg ? Value(String::New(it.pattern)) : null);
  o->Set("payload", payload);
  o->Set("payloadSlice", msg ? SliceArray(it.payloadSlice) : null);
  return o;
}

std::string ItemText(const Item& it) {
  switch (it.type) {
    case Item::Subscription:
      return it.kind + ": " + it.channel;
    case Item::Message:
      return "Message<" + it.channel + ": " + it.payload + ">";
    case Item::Pong:
      break;
  }
  return it.payload.empty() ? "Pong" : "Pong<" + it.payload + ">";
}

// Throws on any failure, a time-out or close included; channel calls ReadItem itself because it
// must return quietly on close.
Item Next(SubState* s, int timeoutMs, Context* ctx) {
  Item it;
  std::string err;
  bool closed;
  if (!ReadItem(s, timeoutMs, it, err, closed)) ThrowError("Error", err, ctx);
  return it;
}

DefaultObject* NewSubscription(PubSub* ps) {
  DefaultObject* o = NewDefaultObject("pubSub");
  SubState* s = ps->state();
  // Each function holds the PubSub cell, which keeps the state alive while they are.
  o->AddProperty("receive", NewNativeFunction("receive", [ps](Args args, Context* ctx) -> Value {
    argsCheck(args, 0, kExactly, ctx);
    return ItemObject(Next(ps->state(), 0, ctx));
  }));
  // Confirmations and pongs are read and dropped, so the confirmation of the first SUBSCRIBE does
  // not end the call.
  o->AddProperty("receiveMessage", NewNativeFunction("receiveMessage", [ps](Args args, Context* ctx) -> Value {
    argsCheck(args, 0, kExactly, ctx);
    for (;;) {
      Item it = Next(ps->state(), 0, ctx);
      if (it.type == Item::Message) return MessageObject(it);
    }
  }));
  o->AddProperty("receiveTimeout", NewNativeFunction("receiveTimeout", [ps](Args args, Context* ctx) -> Value {
    argsCheck(args, 1, kExactly, ctx);
    // The limit is in milliseconds and must fit an int: 3000000000 becomes 2147483647 and -5
    // becomes 0. A time-out throws but leaves the subscription usable.
    int64_t ms = TruncInt64(getFloat(args, 0, ctx));
    // 0 waits without limit; so does a negative time (no earlier limit is in force).
    int limit = ms <= 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
    return String::New(ItemText(Next(ps->state(), limit, ctx)));
  }));
  o->AddProperty("ping", NewNativeFunction("ping", [ps](Args args, Context* ctx) -> Value {
    argsCheck(args, 1, kExactly, ctx);
    Write(ps->state(), {"PING", Text(args[0], ctx)}, ctx);
    return Value::Bool(true);
  }));
  // Builds the shared body of the three functions below. min is 0 for the unsubscribe forms, since
  // Redis takes a bare UNSUBSCRIBE as all channels.
  auto request = [](const char* cmd, size_t min) {
    return [cmd, min](PubSub* ps, Args args, Context* ctx) -> Value {
      argsCheck(args, min, kAtLeast, ctx);
      std::vector<std::string> argv{cmd};
      for (std::string& c : getStrSplice(args, ctx)) argv.push_back(std::move(c));
      Write(ps->state(), std::move(argv), ctx);
      return Value::Bool(true);
    };
  };
  o->AddProperty("unsubscribe", NewNativeFunction("unsubscribe", [ps, f = request("UNSUBSCRIBE", 0)](Args a, Context* c) {
    return f(ps, a, c);
  }));
  o->AddProperty("pSubscribe", NewNativeFunction("pSubscribe", [ps, f = request("PSUBSCRIBE", 1)](Args a, Context* c) {
    return f(ps, a, c);
  }));
  o->AddProperty("pUnsubscribe", NewNativeFunction("pUnsubscribe", [ps, f = request("PUNSUBSCRIBE", 0)](Args a, Context* c) {
    return f(ps, a, c);
  }));
  o->AddProperty("channel", NewNativeFunction("channel", [ps](Args args, Context* ctx) -> Value {
    argsCheck(args, 1, kAtLeast, ctx);
    SubState* st = ps->state();
    if (st->closed) return Value::Undefined();
    ToFunction(args[0], ctx);
    Value fn = args[0];
    // Messages one at a time, in order, on this thread; close from elsewhere ends the loop.
    for (;;) {
      Item it;
      std::string err;
      bool closed;
      if (!ReadItem(st, 0, it, err, closed)) {
        if (closed) return Value::Undefined();
        ThrowError("Error", err, ctx);
      }
      if (it.type != Item::Message) continue;
      Value msg = MessageObject(it);
      // ReadItem has released readMu by now, so fn may itself receive or close; after a close the
      // next ReadItem reports closed and the loop returns.
      RunFunction(ctx, fn, Args(&msg, 1));
    }
  }));
  o->AddProperty("close", NewNativeFunction("close", [ps](Args args, Context* ctx) -> Value {
    argsCheck(args, 0, kExactly, ctx);
    SubState* st = ps->state();
    // exchange lets one caller through, so conn is shut down and freed once. Shutdown has to come
    // before the locks: a blocked reader holds readMu until it is woken.
    if (st->closed.exchange(true)) ThrowError("Error", kClosed, ctx);
    if (st->conn) st->conn->Shutdown();  // wakes a reader blocked on another thread
    // Taking both locks waits until the woken reader and any writer have left conn, which can then
    // be freed.
    std::lock_guard<std::mutex> r(st->readMu);
    std::lock_guard<std::mutex> w(st->writeMu);
    st->conn.reset();
    return Value::Undefined();
  }));
  (void)s;
  return o;
}

Value Subscribe(Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  std::string channel = Text(args[0], ctx);
  PubSub* ps = GcNew<PubSub>();
  GcRegisterDestructor(ps);
  SubState* s = ps->state();
  // The outcome of this first request shows at the first read.
  s->conn = Conn::Dial(c->pool()->options(), s->failure);
  // Nothing is thrown here: with conn empty, the later reads and writes throw the stored failure.
  if (s->conn && !s->conn->Send({"SUBSCRIBE", channel}, s->failure)) s->conn.reset();
  return NewSubscription(ps);
}

Value Publish(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string channel = Text(args[0], ctx);
  // The message goes out as JSON because Payload parses what it receives as JSON.
  std::string message = JsToJson(args[1]);
  return Value::Number(IntReply(Exec(c, {"PUBLISH", channel, message}, ctx), ctx));
}

}  // namespace

void AddSubCommands(PropertyTable& t) {
  t.AddMethod("subscribe", Subscribe);
  t.AddMethod("publish", Publish);
}

}  // namespace zarn::redis
