// The method tables of client, database and collection.
#include "database/mongodb/mongodb.h"

namespace zarn::mongo {

// Binds the script-visible method names of the MongoDB handles to their native functions, with one
// table per handle type. Each table is a function-local static, so the first call builds it,
// concurrent first callers wait for it, and later calls return the same pointer. The factory of
// the "mongodb" module calls all three functions before it creates the module object, so the
// tables exist before `open` can hand out a client.
const PropertyTable* clientProp() {
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    p->AddMethod("database", ClientDatabase);
    p->AddMethod("disconnect", ClientDisconnect);
    return p;
  }();
  return t;
}

const PropertyTable* databaseProp() {
  // One table serves every database handle; the method learns which database it acts on from the
  // self value it is passed.
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    p->AddMethod("collection", DatabaseCollection);
    return p;
  }();
  return t;
}

const PropertyTable* collectionProp() {
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    // These strings are the names scripts call, so changing one breaks scripts even though the C++
    // still compiles.
    p->AddMethod("insert", CollectionInsert);
    p->AddMethod("deleteOne", CollectionDeleteOne);
    p->AddMethod("deleteMany", CollectionDeleteMany);
    p->AddMethod("findOne", CollectionFindOne);
    p->AddMethod("findMany", CollectionFindMany);
    p->AddMethod("updateOne", CollectionUpdateOne);
    p->AddMethod("updateMany", CollectionUpdateMany);
    return p;
  }();
  return t;
}

}  // namespace zarn::mongo
