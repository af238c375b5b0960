// Sorted-set commands: zAdd, zRange, zRem, zScore.
#include <cstdlib>

#include "database/redis/client_zjs.h"
#include "database/redis/utils.h"
#include "value/convert.h"
#include "value/error.h"

namespace zarn::redis {

namespace {

// Runs Redis sorted-set commands for scripts. Each function checks the argument count, takes the
// Client from self, converts the arguments and sends one command; the replies become numbers,
// except in ZRange, which returns a list of strings. Scores travel as text in both directions:
// ZAdd formats a double with PlainDecimal and ZScore parses the reply back.
Value ZAdd(Value self, Args args, Context* ctx) {
  argsCheck(args, 3, kExactly, ctx);
  Client* c = Self(self, ctx);
  // Score first, then member, then key.
  double score = getFloat(args, 1, ctx);
  std::string member = Text(args[2], ctx);
  std::string key = Text(args[0], ctx);
  return Value::Number(IntReply(Exec(c, {"ZADD", key, PlainDecimal(score), member}, ctx), ctx));
}

Value ZRange(Value self, Args args, Context* ctx) {
  argsCheck(args, 3, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  // These are ranks, not scores: 0 and -1 select the whole set, lowest score first.
  int64_t start = TruncInt64(getFloat(args, 1, ctx));
  int64_t stop = TruncInt64(getFloat(args, 2, ctx));
  return StringListReply(Exec(c, {"ZRANGE", key, std::to_string(start), std::to_string(stop)}, ctx), ctx);
}

Value ZRem(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  std::vector<std::string> argv{"ZREM", Text(args[0], ctx)};
  for (std::string& s : getAnySplice(args, ctx, 1)) argv.push_back(std::move(s));
  return Value::Number(IntReply(Exec(c, argv, ctx), ctx));
}

Value ZScore(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  std::string member = Text(args[1], ctx);
  Reply r = ExecValue(c, {"ZSCORE", key, member}, ctx);
  if (r->type != REDIS_REPLY_STRING) ThrowError("Error", "redis: unexpected reply to ZSCORE", ctx);
  std::string text(r->str, r->len);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // strtod must use up the whole text: 2.5 gives 2.5, while 2.5x stops early and an empty reply
  // does not start, and both throw.
  if (end == text.c_str() || *end != '\0') ThrowError("Error", "redis: invalid score " + text, ctx);
  return Value::Number(d);
}

}  // namespace

void AddZsetCommands(PropertyTable& t) {
  t.AddMethod("zAdd", ZAdd);
  t.AddMethod("zRange", ZRange);
  t.AddMethod("zRem", ZRem);
  t.AddMethod("zScore", ZScore);
}

}  // namespace zarn::redis
