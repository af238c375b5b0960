// The collection members: insert, deletes, finds and updates.
#include <memory>
#include <string>

#include "database/mongodb/mongodb.h"
#include "util/gc.h"
#include "value/array.h"
#include "value/error.h"
#include "value/object.h"

namespace zarn::mongo {

namespace {

// Runs the collection members as one round trip or one cursor each. Arguments are first turned
// into BSON documents, then a Handle borrows a pooled client and opens the collection on it, the
// driver call runs, and its failure is raised through Fail. Finds copy their results into native
// values inside the Handle's scope and build script values after it, so no client is held during
// that conversion. Delete and Update serve both their one and many forms through a flag.
Collection* Self(Value self, Context* ctx) {
  Collection* c = self.IsCell() ? dynamic_cast<Collection*>(self.AsCell()) : nullptr;
  if (!c) ThrowError("Error", kArgTypeError, ctx);
  return c;
}

// A pooled client and the collection handle over it, for one call.
class Handle {
 public:
  Handle(Collection* c, Context* ctx) : lease_(c->client()->pool(), ctx) {
    std::string db(c->db()->view()), name(c->name()->view());
    coll_ = mongoc_client_get_collection(lease_.get(), db.c_str(), name.c_str());
  }
  // The collection handle belongs to the leased client, so it is destroyed here, before the member
  // lease_ gives the client back.
  ~Handle() { mongoc_collection_destroy(coll_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  mongoc_collection_t* get() const { return coll_; }

 private:
  Lease lease_;
  mongoc_collection_t* coll_ = nullptr;
};

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

[[noreturn]] void Fail(const bson_error_t& err, Context* ctx) { ThrowError("Error", err.message, ctx); }

// A count from a write reply ("deletedCount", "modifiedCount"), 32 or 64 bits wide.
double Count(const bson_t* reply, const char* key) {
  bson_iter_t it;
  // A reply without the field counts as 0 and does not raise.
  if (!bson_iter_init_find(&it, reply, key)) return 0;
  return static_cast<double>(bson_iter_as_int64(&it));
}

// The document of an object; `id` gets what insert reports for it: the hexadecimal text of
// the object id made here when the object has no `_id`, else the object's own `_id`.
void ToDocument(bson_t* doc, Object* obj, Value* id, Context* ctx) {
  bool has = false;
  for (auto& [name, value] : obj->Snapshot()) {
    if (name->view() == "_id") {
      has = true;
      *id = value;
      // The object's own `_id` is not appended here; AppendMembers writes it below in its place
      // among the members.
      break;
    }
  }
  if (!has) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    // Appended before the members, so a generated `_id` is the first field. The server stores an
    // object id, while the script gets its text.
    BSON_APPEND_OID(doc, "_id", &oid);
    // 24 hexadecimal digits and the closing NUL.
    char hex[25];
    bson_oid_to_string(&oid, hex);
    *id = String::New(std::string_view(hex, 24));
  }
  AppendMembers(doc, obj, ctx);
}

// The document pointers handed to insert_many (not a std container: libbson's over-aligned
// type makes the compiler warn about its attributes in a template argument).
struct DocList {
  // Owns the pointer array but not the documents. The entries start out unset, so all n must be
  // filled before the list is handed to the driver.
  explicit DocList(size_t n) : p(new const bson_t*[n]) {}
  ~DocList() { delete[] p; }
  DocList(const DocList&) = delete;
  DocList& operator=(const DocList&) = delete;
  const bson_t** get() const { return p; }
  const bson_t*& operator[](size_t i) { return p[i]; }
  const bson_t** p;
};

Object* Filter(Value v, Context* ctx) { return ToObject(v, ctx); }

}  // namespace

// An object is inserted alone and returns its id; an array goes out as one insert_many and returns
// the ids in the array's order. Every element is converted before a client is borrowed, so a bad
// element raises with nothing sent.
Value CollectionInsert(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Collection* c = Self(self, ctx);
  Value v = args[0];
  bson_error_t err;
  if (IsKind(v, Kind::Object)) {
    Document doc;
    Value id;
    ToDocument(doc.get(), v.As<Object>(), &id, ctx);
    Handle h(c, ctx);
    if (!mongoc_collection_insert_one(h.get(), doc.get(), nullptr, nullptr, &err)) Fail(err, ctx);
    return id;
  }
  if (!IsKind(v, Kind::Array)) ThrowError("Error", "类型不支持", ctx);
  auto* a = v.As<Array>();
  size_t n = a->Length();
  if (n == 0) ThrowError("Error", "mongo: must provide at least one document to insert", ctx);
  // Each Document has its own allocation, so the raw pointers kept in ptrs stay valid while this
  // vector is filled.
  std::vector<std::unique_ptr<Document>> docs;
  DocList ptrs(n);
  GcVector<Value> ids;
  docs.reserve(n);
  for (size_t i = 0; i < n; i++) {
    Value e = a->At(i);
    if (!IsKind(e, Kind::Object)) {
      // The index counts from 0: [{}, 5] reports element 1.
      ThrowError("Error", "mongo: element " + std::to_string(i) + " of the array is not a document", ctx);
    }
    docs.push_back(std::make_unique<Document>());
    Value id;
    ToDocument(docs.back()->get(), e.As<Object>(), &id, ctx);
    ids.push_back(id);
    ptrs[i] = docs.back()->get();
  }
  Handle h(c, ctx);
  if (!mongoc_collection_insert_many(h.get(), ptrs.get(), n, nullptr, nullptr, &err)) Fail(err, ctx);
  return NativeListToJs(ids);
}

namespace {

// Returns how many documents were removed. A filter that matches nothing gives 0, and an empty
// filter object matches every document, so with many set it empties the collection.
Value Delete(Value self, Args args, Context* ctx, bool many) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Collection* c = Self(self, ctx);
  Document filter;
  AppendMembers(filter.get(), Filter(args[0], ctx), ctx);
  Document reply;
  bson_error_t err;
  Handle h(c, ctx);
  bool ok = many ? mongoc_collection_delete_many(h.get(), filter.get(), nullptr, reply.get(), &err)
                 : mongoc_collection_delete_one(h.get(), filter.get(), nullptr, reply.get(), &err);
  if (!ok) Fail(err, ctx);
  return Value::Number(Count(reply.get(), "deletedCount"));
}

// Returns the modified count, not the matched one: if 3 documents match and 1 already holds the
// new values, the result is 2.
Value Update(Value self, Args args, Context* ctx, bool many) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  Collection* c = Self(self, ctx);
  Document filter, update;
  AppendMembers(filter.get(), Filter(args[0], ctx), ctx);
  AppendMembers(update.get(), Filter(args[1], ctx), ctx);
  Document reply;
  bson_error_t err;
  Handle h(c, ctx);
  bool ok = many ? mongoc_collection_update_many(h.get(), filter.get(), update.get(), nullptr, reply.get(), &err)
                 : mongoc_collection_update_one(h.get(), filter.get(), update.get(), nullptr, reply.get(), &err);
  if (!ok) Fail(err, ctx);
  return Value::Number(Count(reply.get(), "modifiedCount"));
}

}  // namespace

Value CollectionDeleteOne(Value self, Args args, Context* ctx) { return Delete(self, args, ctx, false); }
Value CollectionDeleteMany(Value self, Args args, Context* ctx) { return Delete(self, args, ctx, true); }
Value CollectionUpdateOne(Value self, Args args, Context* ctx) { return Update(self, args, ctx, false); }
Value CollectionUpdateMany(Value self, Args args, Context* ctx) { return Update(self, args, ctx, true); }

Value CollectionFindOne(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Collection* c = Self(self, ctx);
  Document filter;
  AppendMembers(filter.get(), Filter(args[0], ctx), ctx);
  Document opts;
  // One document in a single batch lets the server close its cursor at once, leaving none open
  // behind this call.
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  NativeValue found;
  {
    Handle h(c, ctx);
    // Declared after the Handle so that it is destroyed first, while its client is still leased.
    Cursor cur(mongoc_collection_find_with_opts(h.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    bson_error_t err;
    if (!mongoc_cursor_next(cur.get(), &doc)) {
      // A false from next means either the end or a failure, and only the cursor's error tells
      // them apart. No match raises as well, unlike findMany, which returns an empty list.
      if (mongoc_cursor_error(cur.get(), &err)) Fail(err, ctx);
      ThrowError("Error", "mongo: no documents in result", ctx);
    }
    // doc points into memory of the cursor, so it is copied before the block ends.
    found = DocumentToNative(doc);
  }
  return NativeToJs(found);
}

Value CollectionFindMany(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Collection* c = Self(self, ctx);
  Document filter;
  AppendMembers(filter.get(), Filter(args[0], ctx), ctx);
  // The whole result is collected in memory before anything is returned, so its size is bounded
  // only by what the filter matches.
  NativeValue::List docs;
  {
    Handle h(c, ctx);
    Cursor cur(mongoc_collection_find_with_opts(h.get(), filter.get(), nullptr, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cur.get(), &doc)) docs.push_back(DocumentToNative(doc));
    // A cursor that fails part way (a lost cursor, a dropped connection) raises rather than
    // hand back a short list as if it were complete.
    bson_error_t err;
    if (mongoc_cursor_error(cur.get(), &err)) Fail(err, ctx);
  }
  return NativeToJs(NativeValue(std::move(docs)));
}

const PropertyTable* Collection::GetLocalProperties() const { return collectionProp(); }

}  // namespace zarn::mongo
