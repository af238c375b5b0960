// Set commands: sAdd, sMembers, sRem, sIsMember.
#include "database/redis/client_zjs.h"
#include "database/redis/utils.h"

namespace zarn::redis {

namespace {

// Runs Redis set commands for scripts, from argument check through Exec to a converted reply. SAdd
// and SRem share Members and differ only in the command word; the number returned counts members
// really added or removed, so adding one already there gives 0.
Value Members(const char* cmd, Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kAtLeast, ctx);
  Client* c = Self(self, ctx);
  std::vector<std::string> argv{cmd, Text(args[0], ctx)};
  for (std::string& s : getAnySplice(args, ctx, 1)) argv.push_back(std::move(s));
  return Value::Number(IntReply(Exec(c, argv, ctx), ctx));
}

Value SAdd(Value self, Args args, Context* ctx) { return Members("SADD", self, args, ctx); }
Value SRem(Value self, Args args, Context* ctx) { return Members("SREM", self, args, ctx); }

Value SMembers(Value self, Args args, Context* ctx) {
  argsCheck(args, 1, kExactly, ctx);
  Client* c = Self(self, ctx);
  return StringListReply(Exec(c, {"SMEMBERS", Text(args[0], ctx)}, ctx), ctx);
}

Value SIsMember(Value self, Args args, Context* ctx) {
  argsCheck(args, 2, kExactly, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  std::string member = Text(args[1], ctx);
  // SISMEMBER answers 1 for a member and 0 for a non-member or a missing key, so comparing with 1
  // gives the boolean.
  return Value::Bool(IntReply(Exec(c, {"SISMEMBER", key, member}, ctx), ctx) == 1);
}

}  // namespace

void AddSetCommands(PropertyTable& t) {
  t.AddMethod("sAdd", SAdd);
  t.AddMethod("sMembers", SMembers);
  t.AddMethod("sRem", SRem);
  t.AddMethod("sIsMember", SIsMember);
}

}  // namespace zarn::redis
