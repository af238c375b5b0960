// The BSON forms of script values as element types on the wire (a round trip through a
// server cannot show them: undefined comes back as null), and documents read back.
#include <gtest/gtest.h>

#include "database/mongodb/mongodb.h"
#include "value/array.h"
#include "value/bigint.h"
#include "value/buffer.h"
#include "value/date.h"
#include "value/native.h"
#include "value/object.h"
#include "value/string.h"

namespace zarn::mongo {
namespace {

// Checks the conversion between script values and BSON in memory, one direction at a time. On the
// way out, AppendMembers writes an object's members into a Document, and an Element pairs the type
// found under a key with the iterator needed to read its value. On the way back, a Document filled
// through the libbson calls goes through DocumentToNative and the resulting map is inspected.
// Containers that contain themselves have to be refused on the way out.
struct Element {
  bson_type_t type;
  bson_iter_t it;
};

Element Find(const bson_t* doc, const char* key) {
  // BSON_TYPE_EOD is not the type of any stored element, so it stands for a missing key. The
  // iterator is usable only when the type is something else.
  Element e{BSON_TYPE_EOD, {}};
  if (bson_iter_init_find(&e.it, doc, key)) e.type = bson_iter_type(&e.it);
  return e;
}

TEST(MongoBson, EveryKindOfValue) {
  Object* nested = NewObject();
  nested->Set("a", Value::Number(1));
  // The item without a BSON form sits in the middle on purpose, so that leaving it out would show
  // as a gap in the array indexes.
  GcVector<Value> items{Value::Number(1), NewDefaultObject("no form"), String::New("x")};
  Object* o = NewObject();
  o->Set("u", Value::Undefined());
  o->Set("n", Value::Null());
  o->Set("t", Value::Bool(true));
  o->Set("d", Value::Number(2.5));
  o->Set("s", String::New("汉字"));
  // Thirty digits are too many for a 64-bit integer but fit the 34 digits of decimal128, so no
  // digit may be lost.
  o->Set("big", BigInt::Parse("-123456789012345678901234567890", 10));
  // Half a millisecond before 1970 is truncated toward zero, not floored.
  o->Set("at", NewDate(ZonedTime::At(0, -500000, TimeZone::Utc())));
  // One second and 2.5 ms before 1970 is -1002.5 ms. Truncation gives -1002, where flooring would
  // give -1003.
  o->Set("early", NewDate(ZonedTime::At(-1, -2500000, TimeZone::Utc())));
  // The explicit length keeps the zero byte and what follows it; the C string constructor would
  // stop after "h".
  o->Set("buf", NativeToBuffer(std::string("h\0i", 3)));
  o->Set("empty", GcNew<Buffer>());
  o->Set("arr", NativeListToJs(items));
  o->Set("nested", nested);
  o->Set("skip", NewDefaultObject("no form"));
  Document doc;
  AppendMembers(doc.get(), o, nullptr);

  EXPECT_EQ(Find(doc.get(), "u").type, BSON_TYPE_UNDEFINED);
  EXPECT_EQ(Find(doc.get(), "n").type, BSON_TYPE_NULL);
  EXPECT_EQ(Find(doc.get(), "t").type, BSON_TYPE_BOOL);
  EXPECT_EQ(Find(doc.get(), "d").type, BSON_TYPE_DOUBLE);
  Element s = Find(doc.get(), "s");
  ASSERT_EQ(s.type, BSON_TYPE_UTF8);
  EXPECT_STREQ(bson_iter_utf8(&s.it, nullptr), "汉字");
  Element big = Find(doc.get(), "big");
  ASSERT_EQ(big.type, BSON_TYPE_DECIMAL128);
  bson_decimal128_t dec;
  bson_iter_decimal128(&big.it, &dec);
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, text);
  EXPECT_STREQ(text, "-123456789012345678901234567890");
  Element at = Find(doc.get(), "at");
  ASSERT_EQ(at.type, BSON_TYPE_DATE_TIME);
  EXPECT_EQ(bson_iter_date_time(&at.it), 0);
  Element early = Find(doc.get(), "early");
  EXPECT_EQ(bson_iter_date_time(&early.it), -1002);
  Element buf = Find(doc.get(), "buf");
  ASSERT_EQ(buf.type, BSON_TYPE_BINARY);
  bson_subtype_t subtype;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&buf.it, &subtype, &len, &data);
  EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), std::string("h\0i", 3));
  // A buffer without bytes is written as null, not as a binary of length zero.
  EXPECT_EQ(Find(doc.get(), "empty").type, BSON_TYPE_NULL);
  EXPECT_EQ(Find(doc.get(), "nested").type, BSON_TYPE_DOCUMENT);
  EXPECT_EQ(Find(doc.get(), "skip").type, BSON_TYPE_EOD);

  // The element without a form is left out and the others keep consecutive indexes.
  Element arr = Find(doc.get(), "arr");
  ASSERT_EQ(arr.type, BSON_TYPE_ARRAY);
  bson_iter_t child;
  ASSERT_TRUE(bson_iter_recurse(&arr.it, &child));
  std::string keys;
  while (bson_iter_next(&child)) keys += std::string(bson_iter_key(&child)) + ",";
  // Of the three items, "x" moves from index 2 to 1 once its neighbour is dropped, hence "0,1,"
  // and not "0,2,".
  EXPECT_EQ(keys, "0,1,");
}

TEST(MongoBson, ContainersInsideThemselvesAreRefused) {
  Object* loop = NewObject();
  loop->Set("self", loop);
  Document a;
  EXPECT_ANY_THROW(AppendMembers(a.get(), loop, nullptr));

  GcVector<Value> none;
  Value arr = NativeListToJs(none);
  // The array holds itself and is reached through an object, so the check has to follow arrays as
  // well as objects.
  arr.As<Array>()->Push(arr);
  Object* holder = NewObject();
  holder->Set("arr", arr);
  Document b;
  EXPECT_ANY_THROW(AppendMembers(b.get(), holder, nullptr));

  // The same object twice side by side is no cycle.
  Object* leaf = NewObject();
  Object* twice = NewObject();
  twice->Set("x", leaf);
  twice->Set("y", leaf);
  Document c;
  // A check that merely remembered each object it had met would refuse the second use of the leaf;
  // only an object inside itself counts.
  EXPECT_NO_THROW(AppendMembers(c.get(), twice, nullptr));
}

TEST(MongoBson, DocumentsReadBack) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  bson_decimal128_t dec;
  bson_decimal128_from_string("12.50", &dec);
  const uint8_t bytes[] = {0xff, 0x00, 0x41};
  Document doc;
  BSON_APPEND_OID(doc.get(), "_id", &oid);
  BSON_APPEND_DATE_TIME(doc.get(), "at", -1500);
  // The bytes ff 00 41 are "/wBB" in base64, and the UUID subtype is number 4. Both come back in a
  // map with the keys Data and Subtype.
  BSON_APPEND_BINARY(doc.get(), "bin", BSON_SUBTYPE_UUID, bytes, 3);
  BSON_APPEND_INT32(doc.get(), "i32", -7);
  // 2^40 is too large for 32 bits but exact in a double, so the number read back can be compared
  // for equality.
  BSON_APPEND_INT64(doc.get(), "i64", int64_t{1} << 40);
  BSON_APPEND_DECIMAL128(doc.get(), "dec", &dec);
  BSON_APPEND_UNDEFINED(doc.get(), "u");
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(doc.get(), "arr", &arr);
  BSON_APPEND_UTF8(&arr, "0", "x");
  BSON_APPEND_BOOL(&arr, "1", false);
  // The nested array shares the parent's buffer while open, so it has to be ended before the
  // parent is used again.
  bson_append_array_end(doc.get(), &arr);

  NativeValue v = DocumentToNative(doc.get());
  ASSERT_TRUE(v.IsMap());
  EXPECT_EQ(v.Find("_id")->AsString(), "ObjectID(\"0123456789abcdef01234567\")");
  // Dates come back as the text of their milliseconds, negative ones included.
  EXPECT_EQ(v.Find("at")->AsString(), "-1500");
  const NativeValue* bin = v.Find("bin");
  ASSERT_TRUE(bin && bin->IsMap());
  EXPECT_EQ(bin->Find("Subtype")->AsNumber(), 4);
  EXPECT_EQ(bin->Find("Data")->AsString(), "/wBB");
  EXPECT_EQ(v.Find("i32")->AsNumber(), -7);
  EXPECT_EQ(v.Find("i64")->AsNumber(), 1099511627776.0);
  // The trailing zero survives because decimals are returned as text, not as a double.
  EXPECT_EQ(v.Find("dec")->AsString(), "12.50");
  EXPECT_TRUE(v.Find("u")->IsNull());
  const NativeValue* list = v.Find("arr");
  ASSERT_TRUE(list && list->IsList());
  ASSERT_EQ(list->AsList().size(), 2u);
  EXPECT_EQ(list->AsList()[0].AsString(), "x");
  EXPECT_FALSE(list->AsList()[1].AsBool());
}

}  // namespace
}  // namespace zarn::mongo
