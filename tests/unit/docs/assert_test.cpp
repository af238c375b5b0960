// The assertion module's `panic` switch (scripts cannot reach it yet: the engine only
// stores properties on objects, arrays and buffers) and the console table.
#include <gtest/gtest.h>

#include "modules/assert/text_table.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {
namespace {

Value AssertObject() {
  Module* m = LookupModule("assert");
  EXPECT_NE(m, nullptr);
  return m->exports->Find(Intern("default"))->value;
}

// Calls a native method straight from the object's own property table, with no script or running
// program involved.
Value Call(Value self, std::string_view name, std::initializer_list<Value> args) {
  const Property* p = self.AsCell()->GetLocalProperties()->Find(Intern(name));
  EXPECT_NE(p, nullptr);
  return p->method(self, Args(args.begin(), args.size()), nullptr);
}

// The prefix tells a raised plain string from a raised Error object; "none" means the call
// returned normally.
std::string RaisedText(Value self, std::string_view name, std::initializer_list<Value> args) {
  try {
    Call(self, name, args);
  } catch (const ScriptException& e) {
    Value v = e.value();
    if (v.IsString()) return "text:" + std::string(v.AsString()->view());
    if (IsKind(v, Kind::Error)) return "error:" + std::string(v.As<Error>()->Message()->view());
    return "other";
  }
  return "none";
}

TEST(AssertPanic, RaisesTheLoggedTextAndCountsOnce) {
  Value a = AssertObject();
  Cell* c = a.AsCell();
  ASSERT_TRUE(c->Has(CapSetProp));
  EXPECT_EQ(RaisedText(a, "ok", {Value::Bool(false)}), "none");
  // Only a boolean is accepted for `panic`. The "none" two lines down shows that the refused value
  // did not turn the switch on.
  EXPECT_THROW(c->SetUserProperty(Intern("panic"), String::New("yes"), nullptr), ScriptException);
  c->SetUserProperty(Intern("other"), Value::Bool(true), nullptr);  // ignored
  EXPECT_EQ(RaisedText(a, "ok", {Value::Bool(false)}), "none");

  c->SetUserProperty(Intern("panic"), Value::Bool(true), nullptr);
  EXPECT_EQ(RaisedText(a, "ok", {Value::Bool(false), String::New("m")}), "text:AssertionError: m");
  // A call with too few arguments also counts as a failed assertion and raises its logged text.
  EXPECT_EQ(RaisedText(a, "equal", {Value::Number(1)}), "text:assert.equal() requires two argument");
  EXPECT_EQ(RaisedText(a, "ok", {Value::Bool(true)}), "none");
  // The switch sits on the module's own object, so it is turned off again after use.
  c->SetUserProperty(Intern("panic"), Value::Bool(false), nullptr);

  Value r = Call(a, "getResult", {});
  auto num = [&](const char* k) { return r.AsCell()->GetUserProperty(Intern(k), nullptr).AsNumber(); };
  // Five calls in all: ok(false) twice without panic, then ok(false, "m"), equal(1) and ok(true).
  // Only the last succeeds, so a raised failure is counted once, like a silent one.
  EXPECT_EQ(num("Count"), 5);
  EXPECT_EQ(num("Success"), 1);
  EXPECT_EQ(num("Fail"), 4);
}

TEST(TextTable, ColumnsFitWideCharacters) {
  // Each of the two wide characters fills two cells, so the first column is 4 wide and its rule
  // has 4 + 2 = 6 dashes; "12345" gives 5 + 2 = 7.
  std::string t = RenderTextTable({"名称", "n"}, {{"ab", "12345"}});
  EXPECT_EQ(t,
            "+------+-------+\n"
            "| 名称 | n     |\n"
            "+------+-------+\n"
            "| ab   | 12345 |\n"
            "+------+-------+\n");
  // 1 for the letter, 2 for the wide character and 0 for the tab.
  EXPECT_EQ(DisplayWidth("a名\t"), 3u);
}

}  // namespace
}  // namespace zarn
