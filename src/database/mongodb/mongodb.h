#pragma once
// The MongoDB connector: "mongo.client" over a libmongoc connection pool, the database and
// collection handles read from it, and the BSON forms of script values.
#include <mongoc/mongoc.h>

#include <shared_mutex>
#include <string>

#include "value/cell.h"
#include "value/convert.h"
#include "value/native.h"
#include "value/string.h"

namespace zarn {
class Object;
}

namespace zarn::mongo {

// Opens libmongoc ahead of its first call: the loader's message when it cannot, else "".
std::string OpenDriverLibrary();

// The pool of one `open`, shared by every script thread. Calls hold the lock shared while
// they use a pooled client; Close takes it alone, so the pool never goes while a call is on it.
class Pool {
 public:
  explicit Pool(mongoc_client_pool_t* p) : pool_(p) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  void Close();

 private:
  friend class Lease;
  std::shared_mutex mu_;
  mongoc_client_pool_t* pool_;
};

// A pooled client for one call, given back when the call ends (also when it raises).
// A disconnected client raises "Error" "mongo: client is disconnected".
class Lease {
 public:
  Lease(Pool* p, Context* ctx);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
};

class Client final : public Cell {
 public:
  explicit Client(Pool* p) : Cell(Kind::Native, CapLocalProps), pool_(p) {}
  ~Client() override { delete pool_; }
  std::string_view GetName() const override { return "mongo.client"; }
  const PropertyTable* GetLocalProperties() const override;
  Pool* pool() const { return pool_; }

 private:
  Pool* pool_;  // native memory, freed with the cell
};

class DataBase final : public Cell {
 public:
  DataBase(Client* c, String* name) : Cell(Kind::Native, CapLocalProps), client_(c), name_(name) {}
  std::string_view GetName() const override { return "mongo.database"; }
  const PropertyTable* GetLocalProperties() const override;
  Client* client() const { return client_; }
  String* name() const { return name_; }

 private:
  Client* client_;
  String* name_;
};

class Collection final : public Cell {
 public:
  Collection(Client* c, String* db, String* name)
      : Cell(Kind::Native, CapLocalProps), client_(c), db_(db), name_(name) {}
  std::string_view GetName() const override { return "mongo.collection"; }
  const PropertyTable* GetLocalProperties() const override;
  Client* client() const { return client_; }
  String* db() const { return db_; }
  String* name() const { return name_; }

 private:
  Client* client_;
  String* db_;
  String* name_;
};

Client* NewClient(Pool* p);

// The method tables, built once at start-up.
const PropertyTable* clientProp();      // database, disconnect
const PropertyTable* databaseProp();    // collection
const PropertyTable* collectionProp();  // insert, deleteOne, deleteMany, findOne, findMany, updateOne, updateMany

// Members of client, database and collection (client.cpp, database.cpp, collection.cpp).
Value ClientDatabase(Value self, Args args, Context* ctx);
Value ClientDisconnect(Value self, Args args, Context* ctx);
Value DatabaseCollection(Value self, Args args, Context* ctx);
Value CollectionInsert(Value self, Args args, Context* ctx);
Value CollectionDeleteOne(Value self, Args args, Context* ctx);
Value CollectionDeleteMany(Value self, Args args, Context* ctx);
Value CollectionFindOne(Value self, Args args, Context* ctx);
Value CollectionFindMany(Value self, Args args, Context* ctx);
Value CollectionUpdateOne(Value self, Args args, Context* ctx);
Value CollectionUpdateMany(Value self, Args args, Context* ctx);

// An owned bson_t, destroyed with the holder.
struct Document {
  bson_t doc = BSON_INITIALIZER;
  Document() = default;
  ~Document() { bson_destroy(&doc); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  bson_t* get() { return &doc; }
};

// Appends the members of an object to a document by their BSON forms; members without one
// (functions, maps, ...) are left out. An object or array met inside itself raises "Error".
void AppendMembers(bson_t* out, Object* obj, Context* ctx);
// Appends one value under a key; false when the value has no BSON form.
bool AppendValue(bson_t* out, std::string_view key, Value v, Context* ctx);
// A document as a text-keyed map: object ids as ObjectID("hex"), date-times as the text of
// their milliseconds, binary data as {Subtype, Data (Base64)}.
NativeValue DocumentToNative(const bson_t* doc);

}  // namespace zarn::mongo
