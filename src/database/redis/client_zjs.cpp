// The Redis client object and the reply conversions its commands share.
#include "database/redis/client_zjs.h"

#include "util/gc.h"
#include "value/array.h"
#include "value/error.h"
#include "value/string.h"

namespace zarn::redis {

// Carries a Redis command from a script method to the server and its reply back to a script value.
// A command method finds its client with Self, sends its arguments through Exec or ExecValue, and
// hands the reply to one of the converters, which check the reply type before reading its fields.
// Failures at any of these steps leave as a raised "Error", so a command method needs no error
// branches of its own. The method table is built once, on first use, and shared by all clients.
const PropertyTable* clientProp() {
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    AddBasicCommands(*p);
    AddListCommands(*p);
    AddSetCommands(*p);
    AddHashCommands(*p);
    AddZsetCommands(*p);
    AddSubCommands(*p);
    return p;
  }();
  return t;
}

const PropertyTable* Client::GetLocalProperties() const { return clientProp(); }

Client* newClient(Pool* pool) {
  Client* c = GcNew<Client>(pool);
  // The pool is native memory that ~Client deletes, so the destructor has to be registered for the
  // pool to go when the cell is collected.
  GcRegisterDestructor(c);
  return c;
}

Client* Self(Value self, Context* ctx) {
  // The dynamic_cast also turns cells of other types into null, so a method detached from its
  // client and called on another object raises instead of reading a foreign cell.
  Client* c = self.IsCell() ? dynamic_cast<Client*>(self.AsCell()) : nullptr;
  if (!c) ThrowError("Error", kArgTypeError, ctx);
  return c;
}

Reply Exec(Client* c, const std::vector<std::string>& argv, Context* ctx) {
  std::string err;
  Reply r = c->pool()->Do(argv, err);
  // An empty reply means that no answer arrived, and err then holds the reason; this test must
  // come before r->type is read.
  if (!r) ThrowError("Error", err, ctx);
  // An error reply is a complete answer from the server, so its text is taken from the reply and
  // not from err.
  if (r->type == REDIS_REPLY_ERROR) ThrowError("Error", std::string_view(r->str, r->len), ctx);
  return r;
}

Reply ExecValue(Client* c, const std::vector<std::string>& argv, Context* ctx) {
  Reply r = Exec(c, argv, ctx);
  // For commands where a missing value is an error; callers that give nil a meaning of their own,
  // such as Get and SetNX, use Exec.
  if (r->type == REDIS_REPLY_NIL) ThrowError("Error", kNil, ctx);
  return r;
}

namespace {
[[noreturn]] void Unexpected(const Reply& r, Context* ctx) {
  ThrowError("Error", "redis: unexpected reply type " + std::to_string(r->type), ctx);
}
}  // namespace

double IntReply(const Reply& r, Context* ctx) {
  if (r->type != REDIS_REPLY_INTEGER) Unexpected(r, ctx);
  // Integers beyond 2^53 in magnitude lose their low digits in a double.
  return static_cast<double>(r->integer);
}

Value StringReply(const Reply& r, Context* ctx) {
  // A nil reply fails this test too, so a caller that can receive one has to handle it first.
  if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS) Unexpected(r, ctx);
  // The explicit length keeps NUL bytes inside the text, which a plain C string would cut short.
  return String::New(std::string_view(r->str, r->len));
}

Value StringListReply(const Reply& r, Context* ctx) {
  if (r->type != REDIS_REPLY_ARRAY) Unexpected(r, ctx);
  Array* a = NewArray(r->elements);
  for (size_t i = 0; i < r->elements; i++) {
    redisReply* e = r->element[i];
    // Elements that are not text become null and are not skipped, so positions still match the
    // request: a reply of "a", nil, "b" gives three entries with null in the middle.
    if (e->type == REDIS_REPLY_STRING || e->type == REDIS_REPLY_STATUS) a->Push(String::New(std::string_view(e->str, e->len)));
    else a->Push(Value::Null());
  }
  return a;
}

}  // namespace zarn::redis
