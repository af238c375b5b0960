// JSON text: escaping, the checking step, members without a JSON form, cycles, tables.
#include <gtest/gtest.h>

#include "util/array_map.h"
#include "value/array.h"
#include "value/error.h"
#include "value/json.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/table_json.h"

namespace zarn {
namespace {

// Checks how values become JSON text, from single strings up to whole tables. AppendJsonString is
// tested through Quote, and CompactJson, which validates and compacts finished text, is tested on
// its own. JsToJson is then run on values, including a native cell that writes malformed text and
// structures that contain themselves; SyntaxMessage turns the resulting raise into a string to
// search. The last test covers AppendTableJson, which skips an entry that fails where JsToJson
// raises.
std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(Json, EscapingTable) {
  struct Row {
    // A std::string rather than a C string, because one row starts with a zero byte and needs its
    // length of 3 given.
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"中文 é", "\"中文 é\""},
      {"\x7f", "\"\x7f\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},           // truncated sequence: one per byte
      {"\xc0\x80", R"("\ufffd\ufffd")"},           // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (auto& r : rows) EXPECT_EQ(Quote(r.in), r.out) << r.in;
}

TEST(Json, CheckingStepCompactsAndEscapes) {
  // Blanks between tokens go, but numbers keep their spelling, such as 2.5e-3 and -0. Escapes
  // already present stay as written, while a raw < inside a string is still escaped.
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {" { \"a\" : [ 1 , 2.5e-3 , -0 ] ,\n\t\"b\":{} } ", R"({"a":[1,2.5e-3,-0],"b":{}})"},
      {"\"<x>\"", R"("\u003cx\u003e")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"[true,false,null]", "[true,false,null]"},
      {"\"\\u00e9\\n\"", "\"\\u00e9\\n\""},
      {"[]", "[]"},
  };
  for (auto& r : rows) {
    std::string out, err;
    EXPECT_TRUE(CompactJson(r.in, out, err)) << r.in << ": " << err;
    EXPECT_EQ(out, r.out);
  }
  for (std::string bad : {"", "{", "[1,]", "{\"a\"}", "{\"a\":1,}", "01", "1.", "1e", "tru", "nul", "\"a\nb\"",
                          "\"\\x\"", "\"\\u12g4\"", "[1] 2", "{1:2}", "'a'", "-", "+1"}) {
    std::string out, err;
    EXPECT_FALSE(CompactJson(bad, out, err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
  std::string out, err;
  CompactJson("[1,]", out, err);
  EXPECT_EQ(err, "invalid character ']' looking for beginning of value");
  // err is reused from the call before and must then hold just the new message, so the text is
  // replaced, not appended to.
  CompactJson("{", out, err);
  EXPECT_EQ(err, "unexpected end of JSON input");
}

// A native value whose own JSON text is broken.
class BrokenJson final : public Cell {
 public:
  BrokenJson() : Cell(Kind::Native, CapJSON) {}
  std::string_view GetName() const override { return "test.broken"; }
  // The text breaks at the o, where an object needs a quoted key or a closing brace; the error
  // message is searched for that character.
  void MarshalJSON(std::string& out) override { out += "{oops}"; }
};

// Returns the message of the raised error, checking on the way that it is a SyntaxError without a
// stack. If nothing is raised the result is "no raise", which makes the caller's search fail with
// a readable text.
std::string SyntaxMessage(Value v) {
  try {
    JsToJson(v);
  } catch (const ScriptException& e) {
    Error* err = e.value().As<Error>();
    EXPECT_EQ(err->Name()->view(), "SyntaxError");
    EXPECT_TRUE(err->stack.empty());
    return err->Message()->str();
  }
  return "no raise";
}

TEST(Json, ValuesAndMembers) {
  EXPECT_EQ(JsToJson(Value::Undefined()), "null");
  EXPECT_EQ(JsToJson(Value::Null()), "null");
  EXPECT_EQ(JsToJson(Value::Bool(true)), "true");
  EXPECT_EQ(JsToJson(Value::Number(1.5)), "1.5");
  EXPECT_EQ(JsToJson(String::New("<a>")), R"("\u003ca\u003e")");
  // On their own these values give null; inside the array below the object gives {} and the error
  // gives its name and message. A native function is null in both places.
  EXPECT_EQ(JsToJson(NewDefaultObject("x")), "null");
  EXPECT_EQ(JsToJson(NewError("Error", "m")), "null");
  EXPECT_EQ(JsToJson(NewNativeFunction("f", [](Args, Context*) { return Value::Undefined(); })), "null");

  Array* a = NewArray();
  a->Push(NewError("TypeError", "bad <x>"));
  a->Push(NewDefaultObject("x"));
  a->Push(GcNew<DefaultClass>(Intern("C"), [](Args, Context*) { return Value::Undefined(); }));
  a->Push(NewNativeFunction("f", [](Args, Context*) { return Value::Undefined(); }));
  EXPECT_EQ(JsToJson(a), R"([{"Name":"TypeError","Message":"bad \u003cx\u003e"},{},{},null])");

  EXPECT_NE(SyntaxMessage(GcNew<BrokenJson>()).find("invalid character 'o'"), std::string::npos);
}

TEST(Json, CyclesRaiseSyntaxError) {
  Object* o = NewObject();
  o->Set("self", o);
  EXPECT_NE(SyntaxMessage(o).find("cycle"), std::string::npos);
  Array* a = NewArray();
  Object* holder = NewObject();
  holder->Set("list", a);
  // Closes a loop through two kinds of container: the array holds the object, whose list member is
  // the array again.
  a->Push(holder);
  EXPECT_NE(SyntaxMessage(a).find("cycle"), std::string::npos);
  // A value met twice without a cycle is fine, and the guard is clean afterwards.
  Object* leaf = NewObject();
  Array* twice = NewArray();
  twice->Push(leaf);
  twice->Push(leaf);
  EXPECT_EQ(JsToJson(twice), "[{},{}]");
}

Value Getter(Value, Context*) { return Value::Undefined(); }

// A native value whose JSON form fails.
class BrokenThrow final : public Cell {
 public:
  BrokenThrow() : Cell(Kind::Native, CapJSON) {}
  std::string_view GetName() const override { return "test.throws"; }
  void MarshalJSON(std::string&) override { ThrowError("Error", "nope"); }
};

TEST(Json, OrderedTables) {
  ArrayMap<String*, Value, StringHash, StringEq> t;
  std::string out;
  AppendTableJson(out, t);
  EXPECT_EQ(out, "{}");

  // An entry without a JSON form is skipped with no stray comma.
  t.Set(Intern("bad"), GcNew<BrokenThrow>());
  t.Set(Intern("b"), Value::Number(1));
  t.Set(Intern("a<"), String::New("x"));
  // Emptied before each further call, so that a comparison sees the text of one table only.
  out.clear();
  AppendTableJson(out, t);
  EXPECT_EQ(out, R"({"b":1,"a\u003c":"x"})");

  PropertyTable methods;
  // A table with nothing but a getter prints as empty; the getter is left out, not written as
  // null.
  methods.AddGetter("x", Getter);
  out.clear();
  AppendTableJson(out, methods.map);
  EXPECT_EQ(out, "{}");

  ArrayMap<String*, Variable*, StringHash, StringEq> vars;
  vars.Set(Intern("v"), GcNew<Variable>(Variable{Value::Number(2), Modifier::Const}));
  // A null pointer is written as null and keeps its key, unlike the entry skipped above.
  vars.Set(Intern("n"), nullptr);
  out.clear();
  AppendTableJson(out, vars);
  EXPECT_EQ(out, R"({"v":{"Value":2,"Modifier":3},"n":null})");

  // The locked map goes through the same call, here with plain int values in place of Value.
  ConcurrentArrayMap<String*, int, StringHash, StringEq> counts;
  counts.Set(Intern("k"), 42);
  out.clear();
  AppendTableJson(out, counts);
  EXPECT_EQ(out, R"({"k":42})");
}

}  // namespace
}  // namespace zarn
