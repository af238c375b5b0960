// The database handle and its member collection; neither contacts the server.
#include "database/mongodb/mongodb.h"
#include "value/error.h"

namespace zarn::mongo {

Value DatabaseCollection(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  DataBase* d = self.IsCell() ? dynamic_cast<DataBase*>(self.AsCell()) : nullptr;
  if (!d) ThrowError("Error", kArgTypeError, ctx);
  return GcNew<Collection>(d->client(), d->name(), ToString(args[0], ctx));
}

const PropertyTable* DataBase::GetLocalProperties() const { return databaseProp(); }

}  // namespace zarn::mongo
