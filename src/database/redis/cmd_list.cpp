// List commands: lPush, rPush, lPop, rPop, lRange.
#include "database/redis/client_zjs.h"
#include "database/redis/utils.h"
#include "value/convert.h"

namespace zarn::redis {

namespace {

// Runs Redis list commands for scripts: arguments become strings, Exec or ExecValue sends them,
// and the reply becomes a number, a string or a list. LPush and RPush differ only in the command
// word they hand to Push, as LPop and RPop do with Pop, so a change in either helper reaches both
// ends of the list.
Value Push(const char* cmd, Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  std::vector<std::string> argv{cmd, Text(args[0], ctx)};
  for (std::string& s : getAnySplice(args, ctx, 1)) argv.push_back(std::move(s));
  return Value::Number(IntReply(Exec(c, argv, ctx), ctx));
}

Value Pop(const char* cmd, Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kExactly, ctx);
  Client* c = Self(self, ctx);
  return StringReply(ExecValue(c, {cmd, Text(args[0], ctx)}, ctx), ctx);
}

Value LPush(Value self, Args args, Context* ctx) { return Push("LPUSH", self, args, ctx); }
Value RPush(Value self, Args args, Context* ctx) { return Push("RPUSH", self, args, ctx); }
Value LPop(Value self, Args args, Context* ctx) { return Pop("LPOP", self, args, ctx); }
Value RPop(Value self, Args args, Context* ctx) { return Pop("RPOP", self, args, ctx); }

Value LRange(Value self, Args args, Context* ctx) {
  argsCheck(args, 3, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  // Redis counts negative indexes from the tail, so start 0 and stop -1 select the whole list;
  // both ends are inclusive.
  int64_t start = TruncInt64(getFloat(args, 1, ctx));
  int64_t stop = TruncInt64(getFloat(args, 2, ctx));
  return StringListReply(Exec(c, {"LRANGE", key, std::to_string(start), std::to_string(stop)}, ctx), ctx);
}

}  // namespace

void AddListCommands(PropertyTable& t) {
  t.AddMethod("lPush", LPush);
  t.AddMethod("rPush", RPush);
  t.AddMethod("lPop", LPop);
  t.AddMethod("rPop", RPop);
  t.AddMethod("lRange", LRange);
}

}  // namespace zarn::redis
