// String and key commands: set, get, del, expire, ttl, pTtl, append, setNX, scan, mSet.
#include <cmath>

#include "database/redis/client_zjs.h"
#include "database/redis/utils.h"
#include "objects/map/map.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn::redis {

namespace {

// Whole seconds, truncated toward zero.
int64_t Seconds(Args args, size_t i, Context* ctx) { return TruncInt64(getFloat(args, i, ctx)); }

// Stores the value as JSON, which Get parses again, so numbers, arrays and objects come back as
// values and not as text. The result is the server's status text.
Value Set(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  std::string value = JsToJson(args[1]);
  int64_t ex = args.size() >= 3 ? Seconds(args, 2, ctx) : 0;
  std::vector<std::string> argv{"SET", key, value};
  // Spans below one second add no expiry: 2.7 truncates to EX 2, while 0.9 truncates to 0 and the
  // key is stored without a time limit.
  if (ex >= 1) {
    argv.push_back("EX");
    argv.push_back(std::to_string(ex));
  }
  return StringReply(Exec(c, argv, ctx), ctx);
}

Value Get(Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kExactly, ctx);
  Client* c = Self(self, ctx);
  Reply r = Exec(c, {"GET", Text(args[0], ctx)}, ctx);
  // A missing key is a normal outcome here and reads as null, which is why Exec is used and not
  // ExecValue.
  if (r->type == REDIS_REPLY_NIL) return Value::Null();
  // Only bulk text is parsed as JSON; a status reply comes back as plain text, and StringReply
  // raises for other types.
  if (r->type != REDIS_REPLY_STRING) return StringReply(r, ctx);
  return JsonToJs(std::string_view(r->str, r->len));
}

Value Del(Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  std::vector<std::string> argv{"DEL"};
  for (std::string& k : getStrSplice(args, ctx)) argv.push_back(std::move(k));
  // DEL replies with the number of keys it removed, so naming three keys of which two exist gives
  // 2.
  return Value::Number(IntReply(Exec(c, argv, ctx), ctx));
}

Value Expire(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  int64_t n = Seconds(args, 1, ctx);
  // EXPIRE replies 1 when the limit was set and 0 when the key does not exist. The span is
  // truncated first, so 0.5 is sent as 0, which makes the server delete the key at once.
  return Value::Bool(IntReply(Exec(c, {"EXPIRE", key, std::to_string(n)}, ctx), ctx) == 1);
}

// The server's span as seconds; its two special replies (-1 no expiry, -2 no key) stay
// unscaled, as spans of -1 and -2 nanoseconds.
Value Span(double n, double unitSeconds) {
  // This test comes before the scaling, so TTL and PTTL report these cases alike: -1 becomes -1e-9
  // and -2 becomes -2e-9. Script code must compare with those numbers or test for a negative
  // result.
  if (n == -1 || n == -2) return Value::Number(n / 1e9);
  // TTL counts seconds and passes 1, so 90 stays 90; PTTL counts milliseconds and passes 0.001, so
  // 1500 becomes 1.5.
  return Value::Number(n * unitSeconds);
}

Value Ttl(Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kExactly, ctx);
  Client* c = Self(self, ctx);
  return Span(IntReply(Exec(c, {"TTL", Text(args[0], ctx)}, ctx), ctx), 1);
}

Value PTtl(Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kExactly, ctx);
  Client* c = Self(self, ctx);
  return Span(IntReply(Exec(c, {"PTTL", Text(args[0], ctx)}, ctx), ctx), 0.001);
}

Value redisAppend(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  std::string text = Text(args[1], ctx);
  // APPEND replies with the length of the whole value after the call, so the result is false only
  // when that value is still empty, as after appending "" to a missing key.
  return Value::Bool(IntReply(Exec(c, {"APPEND", key, text}, ctx), ctx) > 0);
}

Value SetNX(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  std::string value = Text(args[1], ctx);
  int64_t ex = args.size() == 3 ? Seconds(args, 2, ctx) : 0;
  // Without an expiry the plain SETNX command is enough, and it answers with an integer: 1 when
  // the key was created, 0 when it already existed. A fraction such as 0.5 has been truncated to 0
  // and also takes this path.
  if (ex == 0) return Value::Bool(IntReply(Exec(c, {"SETNX", key, value}, ctx), ctx) == 1);
  // A negative expiry goes out as milliseconds, which the server refuses.
  std::vector<std::string> argv{"SET", key, value};
  if (ex > 0) {
    argv.insert(argv.end(), {"EX", std::to_string(ex)});
  } else {
    // A span of -2 is sent as PX -2000; the server's refusal is an error reply, which Exec raises.
    argv.insert(argv.end(), {"PX", std::to_string(ex * 1000)});
  }
  // NX and the expiry travel in one SET, so the key can never exist without its time limit, as it
  // could between a SETNX and a later EXPIRE.
  argv.push_back("NX");
  Reply r = Exec(c, argv, ctx);
  // This form answers with a status when the key was set and with nil when it already existed, so
  // the reply type is tested and not an integer.
  return Value::Bool(r->type != REDIS_REPLY_NIL);
}

// Performs one step of a key scan. A script starts with cursor 0, passes the returned cursor to
// the next call and stops when it gets 0 back; a step may return no keys before the scan is
// complete.
Value Scan(Value self, Args args, Context* ctx) {
  argsCheck(args, 3, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  uint64_t cursor = static_cast<uint64_t>(ToInt(args[0], ctx));
  std::string pattern = Text(args[1], ctx);
  int64_t count = ToInt64(args[2], ctx);
  std::vector<std::string> argv{"SCAN", std::to_string(cursor)};
  // An empty pattern is left out, because MATCH with empty text would filter out every key with a
  // non-empty name.
  if (!pattern.empty()) argv.insert(argv.end(), {"MATCH", pattern});
  // The server rejects a COUNT below 1, so zero or a negative count leaves the batch size to its
  // default.
  if (count > 0) argv.insert(argv.end(), {"COUNT", std::to_string(count)});
  Reply r = Exec(c, argv, ctx);
  // A SCAN reply is a pair: the next cursor as text, then the array of keys. The element count is
  // checked first so that element[0] exists when its type is read.
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING) {
    ThrowError("Error", "redis: unexpected reply to SCAN", ctx);
  }
  Object* out = NewObject();
  Array* list = NewArray(r->element[1]->elements);
  for (size_t i = 0; i < r->element[1]->elements; i++) {
    redisReply* e = r->element[1]->element[i];
    list->Push(String::New(std::string_view(e->str ? e->str : "", e->str ? e->len : 0)));
  }
  // The cursor is an unsigned 64-bit number sent as decimal text, so it is parsed as an integer
  // and not through a double, which would round large cursors. The copy into a std::string gives
  // strtoull its terminator.
  uint64_t next = std::strtoull(std::string(r->element[0]->str, r->element[0]->len).c_str(), nullptr, 10);
  out->Set("keys", list);
  out->Set("cursor", NativeToJs(next));
  return out;
}

// A Map key as a command argument: texts as they are, numbers in plain decimal, booleans
// as 1 and 0; other keys have no written form.
std::string KeyArg(Value k, Context* ctx) {
  if (k.IsString()) return std::string(k.AsString()->view());
  if (k.IsNumber()) return PlainDecimal(k.AsNumber());
  // Different Map keys can share one written form: true and the text "1" both become "1", and MSET
  // then keeps the later of the two values.
  if (k.IsBool()) return k.AsBool() ? "1" : "0";
  ThrowError("Error", "redis: can't marshal " + std::string(GetName(k)), ctx);
}

Value MSet(Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  // AsMap gives null for anything but a Map, so a plain object is refused here.
  Map* m = AsMap(args[0]);
  if (!m) ThrowError("Error", "参数类型错误，第一个参数必须是Map类型");
  std::vector<std::string> argv{"MSET"};
  // Keys and values alternate in one flat list: a Map of "a" to 1 and true to 2 is sent as MSET a
  // 1 1 2. Each entry must add exactly two arguments, or every later key and value would trade
  // places. An empty Map leaves MSET alone, which the server answers with an error that Exec
  // raises.
  for (const auto& e : m->Entries()) {
    argv.push_back(KeyArg(e.first, ctx));
    std::string json;
    PlainJson(e.second, json);  // a value the encoder cannot write goes as the empty text
    argv.push_back(std::move(json));
  }
  return StringReply(Exec(c, argv, ctx), ctx);
}

}  // namespace

// Scripts see the names given here, not the C++ ones, so redisAppend is called as "append". The
// functions have internal linkage, which makes this table their only way out of the file.
void AddBasicCommands(PropertyTable& t) {
  t.AddMethod("set", Set);
  t.AddMethod("get", Get);
  t.AddMethod("del", Del);
  t.AddMethod("expire", Expire);
  t.AddMethod("ttl", Ttl);
  t.AddMethod("pTtl", PTtl);
  t.AddMethod("append", redisAppend);
  t.AddMethod("setNX", SetNX);
  t.AddMethod("scan", Scan);
  t.AddMethod("mSet", MSet);
}

}  // namespace zarn::redis
