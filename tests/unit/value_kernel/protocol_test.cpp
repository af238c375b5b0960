// Names, capabilities, truthiness, type reports and property reads over every value kind.
#include <gtest/gtest.h>

#include <cmath>

#include "value/array.h"
#include "value/bigint.h"
#include "value/constant.h"
#include "value/buffer.h"
#include "value/error.h"
#include "value/native.h"
#include "value/number.h"
#include "value/object.h"
#include "value/primitives.h"
#include "value/protocol.h"
#include "value/regexp.h"

namespace zarn {
namespace {

// Exercises the functions that take a value of whatever kind and answer for it: truth, type
// report, name, text and number forms, constant bytes, and property reads, stores and deletes. The
// first two tests run tables whose row label is printed on a mismatch, because a failure inside a
// loop would not otherwise show which kind broke. The later tests follow single values through
// several calls and pass a null Context throughout. Where a result is used as a cell or pointer
// afterwards, the check before it is often an ASSERT, so that a wrong kind ends the test instead
// of being dereferenced.
Value Str(std::string_view s) { return String::New(s); }

// Only the empty text is false, so "0" is true although the number 0 is not. Both zeros and NaN
// are false, while an empty object and an empty array are true because their contents are not
// considered.
TEST(ValueProtocol, TruthinessTable) {
  Object* o = NewObject();
  struct Row {
    const char* what;
    Value v;
    bool truthy;
  } rows[] = {
      {"undefined", Value::Undefined(), false},
      {"null", Value::Null(), false},
      {"true", Value::Bool(true), true},
      {"false", Value::Bool(false), false},
      {"0", Value::Number(0), false},
      {"-0", Value::Number(-0.0), false},
      {"NaN", Value::Number(std::nan("")), false},
      {"1", Value::Number(1), true},
      {"-Inf", Value::Number(-INFINITY), true},
      {"empty text", Str(""), false},
      {"text", Str("0"), true},
      {"object", o, true},
      {"array", NewArray(), true},
      {"native object", NewDefaultObject("x"), true},
  };
  for (auto& r : rows) EXPECT_EQ(jsToBool(r.v), r.truthy) << r.what;
}

TEST(ValueProtocol, TypeReportTable) {
  struct Row {
    const char* what;
    Value v;
    DataType type;
    // False for the plain object alone among these rows; even undefined and null report true.
    bool native;
    // Can differ from typeString: a regexp has the name "regexp" and the type string "object", and
    // a class or function gives its own name, such as "Foo" beside "class".
    std::string_view name;
    std::string_view typeString;
  } rows[] = {
      {"string", Str("a"), DataType::String, true, "string", "string"},
      {"number", Value::Number(1), DataType::Number, true, "number", "number"},
      {"boolean", Value::Bool(false), DataType::Boolean, true, "boolean", "boolean"},
      {"null", Value::Null(), DataType::Null, true, "null", "null"},
      {"undefined", Value::Undefined(), DataType::Undefined, true, "undefined", "undefined"},
      {"bigint", BigInt::FromInt64(5), DataType::BigInt, true, "bigint", "bigint"},
      {"object", NewObject(), DataType::Object, false, "object", "object"},
      {"array", NewArray(), DataType::Array, true, "array", "array"},
      {"buffer", NewBuffer("ab"), DataType::Buffer, true, "buffer", "buffer"},
      {"regexp", NativeToRegExp("/a+/"), DataType::Object, true, "regexp", "object"},
      {"class", GcNew<DefaultClass>(Intern("Foo"), [](Args, Context*) { return Value::Undefined(); }),
       DataType::Class, true, "Foo", "class"},
      {"function", NewNativeFunction("f", [](Args, Context*) { return Value::Undefined(); }), DataType::Function,
       true, "f", "function"},
      {"native object", NewDefaultObject("sql.mysql"), DataType::Object, true, "sql.mysql", "object"},
      {"error", NewTypeError("x"), DataType::Object, true, "TypeError", "object"},
  };
  for (auto& r : rows) {
    JavaScriptType t = JsToType(r.v);
    EXPECT_EQ(t.Type, r.type) << r.what;
    EXPECT_EQ(t.Native, r.native) << r.what;
    EXPECT_EQ(t.Name, r.name) << r.what;
    EXPECT_EQ(t.TypeString, r.typeString) << r.what;
  }
}

TEST(ValueProtocol, ImmediatesAnswerTheirCapabilities) {
  // Refusing CapNumber does not make the conversion fail: jsToNumber still turns undefined into
  // NaN, whereas null answers the capability and becomes 0.
  EXPECT_FALSE(Answers(Value::Undefined(), CapNumber));
  EXPECT_TRUE(Answers(Value::Undefined(), CapPrint));
  EXPECT_TRUE(Answers(Value::Null(), CapNumber));
  EXPECT_TRUE(Answers(Value::Bool(true), CapConstant));
  // A boolean has no property table, yet a read of toString on it still succeeds through the
  // fallback tested further down.
  EXPECT_FALSE(Answers(Value::Bool(true), CapLocalProps));
  EXPECT_TRUE(Answers(Value::Number(1), CapLocalProps));
  EXPECT_TRUE(Answers(Value::Number(1), CapBinary));
  // A number is read through its table and has no read capability of its own, which is enough for
  // toFixed to be found on it.
  EXPECT_FALSE(Answers(Value::Number(1), CapGetProp));
  EXPECT_EQ(GetName(Value::Number(1)), "number");
  EXPECT_EQ(GetName(Value::Null()), "null");
}

TEST(ValueProtocol, TextAndNumberForms) {
  // The second word is the value's name, so a plain object repeats "object" while a native object
  // or function shows what it was created with.
  EXPECT_EQ(jsToString(NewObject())->view(), "[object object]");
  EXPECT_EQ(jsToString(NewDefaultObject("sql.mysql"))->view(), "[object sql.mysql]");
  EXPECT_EQ(jsToString(NewNativeFunction("toFixed", [](Args, Context*) { return Value::Undefined(); }))->view(),
            "[object toFixed]");
  EXPECT_EQ(jsToString(Value::Undefined())->view(), "undefined");
  EXPECT_EQ(jsToString(Value::Null())->view(), "null");
  EXPECT_EQ(jsToString(Value::Bool(true))->view(), "true");
  EXPECT_EQ(jsToString(Value::Number(1.5))->view(), "1.5");
  // An error leaves the bracket form and gives its name and message, with a space on both sides of
  // the colon.
  EXPECT_EQ(jsToString(NewTypeError("bad"))->view(), "TypeError : bad");

  EXPECT_TRUE(std::isnan(jsToNumber(Value::Undefined())));
  EXPECT_TRUE(std::isnan(jsToNumber(NewObject())));
  EXPECT_TRUE(std::isnan(jsToNumber(NewDefaultObject("x"))));
  EXPECT_EQ(jsToNumber(Value::Null()), 0);
  EXPECT_EQ(jsToNumber(Value::Bool(true)), 1);
  EXPECT_EQ(jsToNumber(Value::Bool(false)), 0);
}

TEST(ValueProtocol, NativeToBooleanTakesOnlyTheExactText) {
  EXPECT_TRUE(NativeToBoolean("true").AsBool());
  EXPECT_TRUE(NativeToBoolean(true).AsBool());
  // There is no trimming, case folding or number reading: "True" and " true" are both false, and
  // unmatched text gives false instead of raising.
  for (const char* s : {"True", "1", " true", "true ", "", "false"}) EXPECT_FALSE(NativeToBoolean(s).AsBool()) << s;
}

// The first byte says which constant follows: 2 for a boolean, 3 for null, 4 for undefined. Only
// the boolean carries a second byte, so true is 02 01 and null is 03 alone.
TEST(ValueProtocol, ImmediateConstantPayloads) {
  auto marshal = [](Value v) {
    std::string out;
    MarshalConstant(v, out);
    return out;
  };
  EXPECT_EQ(marshal(Value::Undefined()), std::string("\x04", 1));
  EXPECT_EQ(marshal(Value::Null()), std::string("\x03", 1));
  EXPECT_EQ(marshal(Value::Bool(true)), std::string("\x02\x01", 2));
  // The explicit length matters here: built from the bare literal, the string would stop at the
  // zero byte and hold one byte instead of two.
  EXPECT_EQ(marshal(Value::Bool(false)), std::string("\x02\x00", 2));
  auto read = [](std::string bytes) {
    ByteSource in(bytes);
    return UnmarshalConstant(in);
  };
  EXPECT_TRUE(read(std::string("\x02\x01", 2)).IsTrue());
  EXPECT_TRUE(read(std::string("\x02\x02", 2)).IsFalse());  // only 1 reads as true
  EXPECT_TRUE(read(std::string("\x03", 1)).IsNull());
  EXPECT_TRUE(read(std::string("\x04", 1)).IsUndefined());
  EXPECT_THROW(read(std::string("\x02", 1)), DecodeError);  // never read past the payload
}

TEST(ValueProtocol, ToStringFallback) {
  String* name = Intern("toString");
  // A boolean has no table: the fallback function gives its text when called.
  Value f = jsGetUserProperty(Value::Bool(true), name, nullptr);
  ASSERT_TRUE(IsKind(f, Kind::DefaultFunction));
  EXPECT_EQ(GetName(f), "toString");
  // The call is given neither receiver nor arguments, so the text can come only from the value
  // that the read tied to the function.
  Value r = f.AsCell()->Call(CallPlain, {}, nullptr);
  EXPECT_EQ(r.AsString()->view(), "true");
  EXPECT_EQ(jsGetUserProperty(Value::Bool(false), name, nullptr).AsCell()->Call(CallPlain, {}, nullptr).AsString()->view(),
            "false");
  // A plain object answers from its own properties alone.
  EXPECT_TRUE(jsGetUserProperty(NewObject(), name, nullptr).IsUndefined());
  // A native object without a text form.
  Value g = jsGetUserProperty(NewDefaultObject("log"), name, nullptr);
  EXPECT_EQ(g.AsCell()->Call(CallPlain, {}, nullptr).AsString()->view(), "[object log]");
  // Not interned: names compare by content.
  Value h = jsGetUserProperty(Value::Null(), String::New("toString"), nullptr);
  EXPECT_TRUE(IsKind(h, Kind::DefaultFunction));
}

TEST(ValueProtocol, NumberMethodTable) {
  Value n = Value::Number(3.14159);
  // An absent name reads as undefined and does not raise.
  EXPECT_TRUE(jsGetUserProperty(n, Intern("length"), nullptr).IsUndefined());
  Value f = jsGetUserProperty(n, Intern("toFixed"), nullptr);
  ASSERT_TRUE(IsKind(f, Kind::DefaultFunction));
  Value two = Value::Number(2);
  EXPECT_EQ(f.AsCell()->Call(CallPlain, Args(&two, 1), nullptr).AsString()->view(), "3.14");
  const PropertyTable* t = jsGetLocalProperties(n);
  ASSERT_NE(t, nullptr);
  std::vector<std::string> keys;
  for (auto& [k, p] : t->map.Entries()) keys.push_back(k->str());
  // The comparison includes order, so adding, removing or reordering a number method has to be
  // matched here.
  EXPECT_EQ(keys, (std::vector<std::string>{"toString", "toFixed", "toPrecision", "toExponential"}));
}

// Ignores its receiver, so the two call routes below can be compared on the argument alone: 21
// gives 42.
Value Twice(Value self, Args args, Context*) { return Value::Number(jsToNumber(Arg(args, 0)) * 2); }
Value Level(Value, Context*) { return Value::Number(7); }

TEST(ValueProtocol, MethodFastPathMatchesReadThenCall) {
  DefaultObject* o = NewDefaultObject("thing");
  o->AddMethod("twice", Twice);
  o->AddGetter("level", Level);
  o->AddProperty("fixed", Str("v"));
  NativeMethod m = nullptr;
  // Yields the bare function, which the caller must hand the receiver itself; the property read
  // further down instead builds a function object with the receiver already bound.
  ASSERT_TRUE(jsGetMethod(o, Intern("twice"), m));
  Value arg = Value::Number(21);
  Value direct = m(o, Args(&arg, 1), nullptr);
  Value bound = jsGetUserProperty(o, Intern("twice"), nullptr);
  ASSERT_TRUE(IsKind(bound, Kind::DefaultFunction));
  // Comparing the bits shows that the bound receiver is this very object and not an equal one.
  EXPECT_EQ(bound.As<DefaultFunction>()->Bound().bits(), Value(o).bits());
  EXPECT_EQ(direct.AsNumber(), bound.AsCell()->Call(CallPlain, Args(&arg, 1), nullptr).AsNumber());

  // Getters, values, absent names and the fallback are not methods.
  EXPECT_FALSE(jsGetMethod(o, Intern("level"), m));
  EXPECT_FALSE(jsGetMethod(o, Intern("fixed"), m));
  EXPECT_FALSE(jsGetMethod(o, Intern("nope"), m));
  EXPECT_FALSE(jsGetMethod(o, Intern("toString"), m));
  // The getter runs during the read, so the result is 7 itself and not something to call.
  EXPECT_EQ(jsGetUserProperty(o, Intern("level"), nullptr).AsNumber(), 7);
  EXPECT_EQ(jsGetUserProperty(o, Intern("fixed"), nullptr).AsString()->view(), "v");
  // Plain objects never use a method table.
  EXPECT_FALSE(jsGetMethod(NewObject(), Intern("twice"), m));
  // Numbers use theirs.
  EXPECT_TRUE(jsGetMethod(Value::Number(1), Intern("toFixed"), m));

  // A value with its own hook: the combined read asks the hook once, then the table.
  Array* a = NewArray();
  a->Push(Value::Number(5));
  NativeMethod pm = nullptr;
  // The method-only lookup declines although push exists, because an array answers reads through
  // its own hook, and that hook has to be asked first.
  EXPECT_FALSE(jsGetMethod(a, Intern("push"), pm));
  Value r = jsGetPropertyOrMethod(a, Intern("push"), nullptr, pm);
  // An empty result together with a set pm means that a method was found and no function object
  // was made for it.
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_NE(pm, nullptr);
  r = jsGetPropertyOrMethod(a, Intern("0"), nullptr, pm);
  // pm still held push from the previous read. It must be cleared when a value is found, or a
  // caller would take element 0 for a method.
  EXPECT_EQ(pm, nullptr);
  EXPECT_EQ(r.AsNumber(), 5);
}

TEST(ValueProtocol, DeleteAndSetRules) {
  Object* o = NewObject();
  o->Set("a", Value::Number(1));
  EXPECT_TRUE(jsDeleteUserProperty(o, Intern("a"), nullptr).AsBool());
  // A native object reports undefined where the plain object reports true, so the two outcomes can
  // be told apart.
  EXPECT_TRUE(jsDeleteUserProperty(NewDefaultObject("x"), Intern("a"), nullptr).IsUndefined());
  jsSetUserProperty(o, Intern("b"), Value::Number(2), nullptr);
  EXPECT_EQ(o->Get(Intern("b")).AsNumber(), 2);
  // Objects without a hook ignore stores; other kinds raise.
  jsSetUserProperty(NewDefaultObject("x"), Intern("b"), Value::Number(2), nullptr);
  // Returns the raised message, or a marker text when the store is accepted, so a missing error
  // shows up as a plain text mismatch.
  auto message = [](Value v) {
    try {
      jsSetUserProperty(v, Intern("k"), Value::Number(1), nullptr);
    } catch (const ScriptException& e) {
      return std::string(e.value().As<Error>()->Message()->view());
    }
    return std::string("no raise");
  };
  EXPECT_EQ(message(Value::Undefined()), "不能给 undefined 设置属性 'k'");
  // The digit in the text is not the value: Number(1) is reported as 2, and null as 4, while
  // undefined appears as a word.
  EXPECT_EQ(message(Value::Number(1)), "不能给 2 设置属性 'k'");
  EXPECT_EQ(message(Value::Null()), "不能给 4 设置属性 'k'");
}

}  // namespace
}  // namespace zarn
