// The client: its pool, the lease of a pooled client per call, and the members database
// and disconnect.
#include <mutex>

#include "database/mongodb/mongodb.h"
#include "util/gc.h"
#include "value/error.h"

namespace zarn::mongo {

// Guards the driver's pool so that disconnecting cannot pull it away from a running call. A Lease
// holds mu_ from before it pops a client until after it pushes it back, and Close takes mu_
// exclusively, so it waits for running leases. Close leaves pool_ null: later leases raise, and a
// second disconnect does nothing.
void Pool::Close() {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (pool_) mongoc_client_pool_destroy(pool_);
  pool_ = nullptr;
}

Lease::Lease(Pool* p, Context* ctx) : lock_(p->mu_) {
  if (!p->pool_) ThrowError("Error", "mongo: client is disconnected", ctx);
  client_ = mongoc_client_pool_pop(p->pool_);
  if (!client_) ThrowError("Error", "mongo: no client available from the pool", ctx);
  pool_ = p->pool_;
}

Lease::~Lease() {
  // Runs before lock_ is released, since members are destroyed after this body, so the pool still
  // exists here.
  if (client_) mongoc_client_pool_push(pool_, client_);
}

Client* NewClient(Pool* p) {
  Client* c = GcNew<Client>(p);
  GcRegisterDestructor(c);
  return c;
}

namespace {

Client* Self(Value self, Context* ctx) {
  Client* c = self.IsCell() ? dynamic_cast<Client*>(self.AsCell()) : nullptr;
  if (!c) ThrowError("Error", kArgTypeError, ctx);
  return c;
}

}  // namespace

Value ClientDatabase(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Client* c = Self(self, ctx);
  return GcNew<DataBase>(c, ToString(args[0], ctx));
}

Value ClientDisconnect(Value self, Args, Context* ctx) {
  Self(self, ctx)->pool()->Close();
  return Value::Undefined();
}

const PropertyTable* Client::GetLocalProperties() const { return clientProp(); }

}  // namespace zarn::mongo
