// Hash commands: hSet, hGet, hDel, hGetAll.
#include "database/redis/client_zjs.h"
#include "database/redis/utils.h"
#include "value/error.h"
#include "value/object.h"
#include "value/string.h"

namespace zarn::redis {

namespace {

// Turns script calls into Redis hash commands, one command per call. Each function checks the
// argument count before indexing args, takes the Client from self, converts the arguments to
// strings, runs them through Exec and converts the reply. AddHashCommands puts the functions into
// the property table.
Value HSet(Value self, Args args, Context* ctx) {
  argsCheck(args, 3, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  std::string field = Text(args[1], ctx);
  std::string value, err;
  if (!PlainArg(args[2], value, err)) ThrowError("Error", err, ctx);
  return Value::Number(IntReply(Exec(c, {"HSET", key, field, value}, ctx), ctx));
}

Value HGet(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  std::string field = Text(args[1], ctx);
  Reply r = Exec(c, {"HGET", key, field}, ctx);
  // A missing field or key comes back as nil, which becomes null here, so StringReply is reached
  // only for a reply that is not nil.
  if (r->type == REDIS_REPLY_NIL) return Value::Null();
  return StringReply(r, ctx);
}

Value HDel(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  std::vector<std::string> argv{"HDEL", Text(args[0], ctx)};
  for (std::string& s : getStrSplice(args, ctx, 1)) argv.push_back(std::move(s));
  return Value::Number(IntReply(Exec(c, argv, ctx), ctx));
}

Value HGetAll(Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kExactly, ctx);
  Client* c = Self(self, ctx);
  Reply r = Exec(c, {"HGETALL", Text(args[0], ctx)}, ctx);
  if (r->type != REDIS_REPLY_ARRAY) ThrowError("Error", "redis: unexpected reply to HGETALL", ctx);
  Object* o = NewObject();
  // The reply is flat, field then value: f1, v1, f2, v2 is read at i = 0 and i = 2. Testing i + 1
  // keeps element[i + 1] in range, so an odd last element is left out.
  for (size_t i = 0; i + 1 < r->elements; i += 2) {
    redisReply* k = r->element[i];
    redisReply* v = r->element[i + 1];
    if (k->type != REDIS_REPLY_STRING || v->type != REDIS_REPLY_STRING) continue;
    o->Set(String::New(std::string_view(k->str, k->len)), String::New(std::string_view(v->str, v->len)));
  }
  return o;
}

}  // namespace

void AddHashCommands(PropertyTable& t) {
  t.AddMethod("hSet", HSet);
  t.AddMethod("hGet", HGet);
  t.AddMethod("hDel", HDel);
  t.AddMethod("hGetAll", HGetAll);
}

}  // namespace zarn::redis
