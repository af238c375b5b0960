// The BSON forms of script values, and documents read back as native maps.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "database/mongodb/mongodb.h"
#include "value/array.h"
#include "value/bigint.h"
#include "value/buffer.h"
#include "value/charset.h"
#include "value/date.h"
#include "value/error.h"
#include "value/object.h"

namespace zarn::mongo {

namespace {

// The containers being written, so a container inside itself is refused instead of
// recursing without end.
using Path = GcVector<const Cell*>;

// Translates between script values and BSON in both directions. Writing starts at AppendMembers or
// AppendValue and recurses between Append, for an object's members, and AppendOne, for a single
// value, with a shared Path that tracks the containers currently open. Reading starts at
// DocumentToNative and recurses between ToNative and Children, copying everything out of the
// document. The two directions are not mirror images: dates, object ids and decimals are read back
// as text, and binary data as a map.
void Append(bson_t* out, Object* obj, Path& path, Context* ctx);
bool AppendOne(bson_t* out, std::string_view key, Value v, Path& path, Context* ctx);

// Looks only at the containers still open, and the caller pops its entry when the container is
// done. The same object under two sibling keys is therefore accepted, while one that contains
// itself is not. The root that AppendMembers pushes counts too, so it leaves room for 99 levels
// below it.
void Enter(Path& path, const Cell* c, Context* ctx) {
  for (const Cell* p : path) {
    if (p == c) ThrowError("Error", "bson: unsupported value: encountered a cycle", ctx);
  }
  // The server refuses documents nested deeper than this anyway.
  if (path.size() >= 100) ThrowError("Error", "bson: document nested too deeply", ctx);
  path.push_back(c);
}

[[noreturn]] void Overflow(Context* ctx) { ThrowError("Error", "bson: document too large", ctx); }

int KeyLength(std::string_view key, Context* ctx) {
  // Keys are NUL-terminated on the wire: a NUL inside would cut the key short.
  if (key.find('\0') != std::string_view::npos) ThrowError("Error", "bson: key holds a NUL byte", ctx);
  return static_cast<int>(key.size());
}

// Returns false, with nothing written, when the value has no BSON form, and true once it is
// written; a refused key, a cycle or a failed append raises. Append ignores the result, so such
// members vanish from the document, while undefined is written as a BSON undefined.
bool AppendOne(bson_t* out, std::string_view key, Value v, Path& path, Context* ctx) {
  int klen = KeyLength(key, ctx);
  const char* k = key.data();
  bool ok = true;
  if (v.IsUndefined()) {
    ok = bson_append_undefined(out, k, klen);
  } else if (v.IsNull()) {
    ok = bson_append_null(out, k, klen);
  } else if (v.IsBool()) {
    ok = bson_append_bool(out, k, klen, v.IsTrue());
  } else if (v.IsNumber()) {
    ok = bson_append_double(out, k, klen, v.AsNumber());
  } else if (!v.IsCell()) {
    return false;
  } else {
    Cell* c = v.AsCell();
    switch (c->kind()) {
      case Kind::String: {
        std::string_view s = v.AsString()->view();
        ok = bson_append_utf8(out, k, klen, s.data(), static_cast<int>(s.size()));
        break;
      }
      case Kind::BigInt: {
        // Goes through decimal text into a decimal128. A number that libbson cannot hold in that
        // type counts as having no BSON form.
        std::string digits = static_cast<BigInt*>(c)->ToDigits(10);
        bson_decimal128_t dec;
        if (!bson_decimal128_from_string(digits.c_str(), &dec)) return false;
        ok = bson_append_decimal128(out, k, klen, &dec);
        break;
      }
      case Kind::Date: {
        const ZonedTime& t = static_cast<Date*>(c)->Data();
        // Milliseconds truncated toward zero, also before 1970.
        __int128 ns = static_cast<__int128>(t.sec) * 1000000000 + t.nsec;
        ok = bson_append_date_time(out, k, klen, static_cast<int64_t>(ns / 1000000));
        break;
      }
      case Kind::Buffer: {
        auto* b = static_cast<Buffer*>(c);
        // A buffer without storage becomes null; one with storage but no bytes becomes a binary of
        // length 0.
        if (!b->HasStorage()) {
          ok = bson_append_null(out, k, klen);
        } else {
          std::string_view bytes = b->Bytes();
          ok = bson_append_binary(out, k, klen, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size()));
        }
        break;
      }
      case Kind::Object: {
        Enter(path, c, ctx);
        bson_t child;
        // child writes into out's own buffer, so out must not be appended to until the matching
        // end call.
        if (!bson_append_document_begin(out, k, klen, &child)) Overflow(ctx);
        Append(&child, static_cast<Object*>(c), path, ctx);
        ok = bson_append_document_end(out, &child);
        // Only the normal path pops; when something raises, the whole Path is given up along with
        // the write.
        path.pop_back();
        break;
      }
      case Kind::Array: {
        Enter(path, c, ctx);
        auto* a = static_cast<Array*>(c);
        bson_t child;
        if (!bson_append_array_begin(out, k, klen, &child)) Overflow(ctx);
        // Elements without a BSON form are left out; the others keep consecutive indexes.
        uint32_t index = 0;
        size_t n = a->Length();
        for (size_t i = 0; i < n; i++) {
          const char* ikey;
          char buf[16];
          size_t ilen = bson_uint32_to_string(index, &ikey, buf, sizeof buf);
          // The index moves on only for a written element: if the middle one of three has no BSON
          // form, the others get the keys "0" and "1". ikey may point to a constant of libbson
          // instead of buf, so it is used rather than buf.
          if (AppendOne(&child, std::string_view(ikey, ilen), a->At(i), path, ctx)) index++;
        }
        ok = bson_append_array_end(out, &child);
        path.pop_back();
        break;
      }
      default: return false;
    }
  }
  if (!ok) Overflow(ctx);
  return true;
}

void Append(bson_t* out, Object* obj, Path& path, Context* ctx) {
  for (auto& [name, value] : obj->Snapshot()) AppendOne(out, name->view(), value, path, ctx);
}

NativeValue ToNative(bson_iter_t* it);

// Reads an embedded document or array through a second iterator, leaving the outer one in place.
// Array keys are ignored and elements keep their stored order; map entries also keep the order of
// the document.
NativeValue Children(bson_iter_t* it, bool array) {
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return NativeValue();
  if (array) {
    NativeValue::List list;
    while (bson_iter_next(&child)) list.push_back(ToNative(&child));
    return NativeValue(std::move(list));
  }
  NativeValue::Map map;
  while (bson_iter_next(&child)) map.emplace_back(std::string(bson_iter_key(&child), bson_iter_key_len(&child)), ToNative(&child));
  return NativeValue(std::move(map));
}

NativeValue ToNative(bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: return NativeValue(bson_iter_double(it));
    case BSON_TYPE_INT32: return NativeValue(static_cast<int>(bson_iter_int32(it)));
    case BSON_TYPE_INT64: return NativeValue(static_cast<int64_t>(bson_iter_int64(it)));
    case BSON_TYPE_BOOL: return NativeValue(bson_iter_bool(it));
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_type(it) == BSON_TYPE_UTF8     ? bson_iter_utf8(it, &len)
                      : bson_iter_type(it) == BSON_TYPE_SYMBOL ? bson_iter_symbol(it, &len)
                                                               : bson_iter_code(it, &len);
      // The text is copied by its length, so a NUL inside it survives.
      return NativeValue(std::string(s ? s : "", s ? len : 0));
    }
    case BSON_TYPE_DOCUMENT: return Children(it, false);
    case BSON_TYPE_ARRAY: return Children(it, true);
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      // This wraps the digits in ObjectID("..."), whereas insert reports a generated id as the
      // bare 24 digits, so the two texts are not equal for the same document.
      return NativeValue("ObjectID(\"" + std::string(hex) + "\")");
    }
    case BSON_TYPE_DATE_TIME: {
      char buf[32];
      // The milliseconds since 1970 as decimal text: one second after the epoch reads back as
      // "1000".
      std::snprintf(buf, sizeof buf, "%" PRId64, bson_iter_date_time(it));
      return NativeValue(std::string(buf));
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      NativeValue::Map map;
      map.emplace_back("Subtype", NativeValue(static_cast<int>(subtype)));
      // The bytes are carried as Base64 text, so a Buffer that was written does not come back as a
      // Buffer.
      map.emplace_back("Data", NativeValue(codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), len))));
      return NativeValue(std::move(map));
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, buf);
      return NativeValue(std::string(buf));
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      NativeValue::Map map;
      // Both halves are unsigned 32-bit numbers and are widened so that values above 2147483647
      // stay positive.
      map.emplace_back("T", NativeValue(static_cast<int64_t>(t)));
      map.emplace_back("I", NativeValue(static_cast<int64_t>(i)));
      return NativeValue(std::move(map));
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      NativeValue::Map map;
      map.emplace_back("Pattern", NativeValue(pattern ? pattern : ""));
      map.emplace_back("Options", NativeValue(options ? options : ""));
      return NativeValue(std::move(map));
    }
    default: return NativeValue();  // null, undefined, min/max keys, pointers
  }
}

}  // namespace

void AppendMembers(bson_t* out, Object* obj, Context* ctx) {
  Path path;
  // The root does not go through Enter, so it is pushed here; otherwise an object holding itself
  // would be noticed one level too late. Members are added after whatever out already holds, which
  // insert relies on to put a generated `_id` first.
  path.push_back(obj);
  Append(out, obj, path, ctx);
}

// Starts with an empty path, since v is itself the outermost container if it is one. The caller
// must check the result: false means the key was not written.
bool AppendValue(bson_t* out, std::string_view key, Value v, Context* ctx) {
  Path path;
  return AppendOne(out, key, v, path, ctx);
}

// The result owns copies of all keys and values, so it may outlive doc, as the finds need. A
// document whose iterator cannot be set up gives an empty map.
NativeValue DocumentToNative(const bson_t* doc) {
  NativeValue::Map map;
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) map.emplace_back(std::string(bson_iter_key(&it), bson_iter_key_len(&it)), ToNative(&it));
  }
  return NativeValue(std::move(map));
}

}  // namespace zarn::mongo
