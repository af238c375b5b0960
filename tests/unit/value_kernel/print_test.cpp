// Console forms, byte for byte: colours, CR LF line ends, indents and cycles.
#include <gtest/gtest.h>

#include "value/array.h"
#include "value/error.h"
#include "value/native.h"
#include "value/number.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn {
namespace {

// Compares the console text of values with exact strings, including colour codes and CR LF line
// ends. The tests build a value, pass it through Print and check the whole result, so a change of
// one blank or comma in the printer fails here. They go from immediates through nested containers
// to native objects, then to values that contain themselves or nest too deep. kOne and Green
// supply the coloured forms of the number 1 and of a quoted string.
const std::string kOne = "\x1b[33m1\x1b[0m";
std::string Green(std::string_view s) { return "\x1b[32m'" + std::string(s) + "'\x1b[0m"; }

std::string Print(Value v) { return JsToPrint(v, "", nullptr); }

TEST(ConsoleForm, Immediates) {
  EXPECT_EQ(Print(Value::Undefined()), "\x1b[90mundefined\x1b[0m");
  EXPECT_EQ(Print(Value::Null()), "\x1b[1mnull\x1b[0m");
  EXPECT_EQ(Print(Value::Bool(true)), "\x1b[33mtrue\x1b[0m");
  EXPECT_EQ(Print(Value::Bool(false)), "\x1b[33mfalse\x1b[0m");
  EXPECT_EQ(Print(Value::Number(1)), kOne);
}

TEST(ConsoleForm, Objects) {
  Object* o = NewObject();
  EXPECT_EQ(Print(o), "{}");
  o->Set("a", Value::Number(1));
  // The last member is followed by a comma too, and the closing brace sits on its own line.
  EXPECT_EQ(Print(o), "{\r\n  a: " + kOne + ",\r\n}");

  Object* inner = NewObject();
  inner->Set("b", String::New("x"));
  // An empty object stays {} on one line at any level, while its siblings are indented by two more
  // blanks for each level.
  inner->Set("c", NewObject());
  Object* outer = NewObject();
  outer->Set("o", inner);
  outer->Set("n", Value::Null());
  EXPECT_EQ(Print(outer),
            "{\r\n"
            "  o: {\r\n"
            "    b: " + Green("x") + ",\r\n"
            "    c: {},\r\n"
            "  },\r\n"
            "  n: \x1b[1mnull\x1b[0m,\r\n"
            "}");
}

TEST(ConsoleForm, Arrays) {
  // The two blanks are the one after the opening bracket and the one before the closing bracket,
  // with nothing between them.
  EXPECT_EQ(Print(NewArray()), "[  ]");
  Array* a = NewArray();
  a->Push(Value::Number(1));
  a->Push(String::New("s"));
  // Writing to index 3 of a two-item array makes it four long. The slot left empty prints as
  // undefined without colour, while a stored undefined is grey.
  a->Set(3, Value::Bool(true));  // slot 2 stays empty
  EXPECT_EQ(Print(a), "[ " + kOne + ", " + Green("s") + ", undefined, \x1b[33mtrue\x1b[0m ]");

  // Objects inside arrays start again at two blanks, whatever the outer indent.
  Object* o = NewObject();
  o->Set("a", Value::Number(1));
  Array* b = NewArray();
  b->Push(o);
  Object* holder = NewObject();
  holder->Set("list", b);
  // The member a has two blanks instead of four and its closing brace has none, because the array
  // does not pass the outer indent on.
  EXPECT_EQ(Print(holder), "{\r\n  list: [ {\r\n  a: " + kOne + ",\r\n} ],\r\n}");
}

Value Info(Value, Args, Context*) { return Value::Undefined(); }
// Returns its receiver, so a getter built on it makes an object contain itself without storing a
// reference.
Value Self(Value self, Context*) { return self; }

TEST(ConsoleForm, NativeObjectsPrintTheirMethodTable) {
  DefaultObject* log = NewDefaultObject("log");
  EXPECT_EQ(Print(log), "\x1b[35m[Object: log]\x1b[0m{}");
  log->AddProperty("level", Value::Number(1));
  log->AddMethod("info", Info);
  DefaultObject* sub = NewDefaultObject("sub");
  sub->AddProperty("x", String::New("y"));
  log->AddProperty("sub", sub);
  EXPECT_EQ(Print(log),
            "\x1b[35m[Object: log]\x1b[0m{\r\n"
            "  level: " + kOne + ",\r\n"
            "  info: \x1b[34m[Function: info]\x1b[0m,\r\n"
            "  sub: \x1b[35m[Object: sub]\x1b[0m{\r\n"
            "    x: " + Green("y") + ",\r\n"
            "  },\r\n"
            "}");
  // Adding a present name keeps its place.
  log->AddProperty("level", Value::Number(2));
  EXPECT_EQ(log->Table().map.KeyAt(0)->view(), "level");

  EXPECT_EQ(Print(GcNew<DefaultClass>(Intern("Foo"), [](Args, Context*) { return Value::Undefined(); })),
            "\x1b[34m[Class: Foo]\x1b[0m");
  EXPECT_EQ(Print(NewNativeFunction("f", [](Args, Context*) { return Value::Undefined(); })),
            "\x1b[34m[Function: f]\x1b[0m");
  // This error has no stack, so only the red heading appears, with no line end after it.
  EXPECT_EQ(Print(NewError("Error", "boom")), "\x1b[31mError:boom\x1b[0m");
}

TEST(ConsoleForm, CyclesPrintCircular) {
  Object* o = NewObject();
  o->Set("self", o);
  EXPECT_EQ(Print(o), "{\r\n  self: [Circular],\r\n}");

  Array* a = NewArray();
  a->Push(a);
  EXPECT_EQ(Print(a), "[ [Circular] ]");

  // The same value twice side by side is not a cycle.
  Object* leaf = NewObject();
  Array* twice = NewArray();
  twice->Push(leaf);
  twice->Push(leaf);
  // The leaf is finished before it is met again, so the guard must follow the values still being
  // printed, not all those seen so far.
  EXPECT_EQ(Print(twice), "[ {}, {} ]");

  DefaultObject* d = NewDefaultObject("loop");
  d->AddGetter("me", Self);
  // [Circular] can appear only if printing runs the getter and checks what it returns against the
  // object being printed.
  EXPECT_EQ(Print(d), "\x1b[35m[Object: loop]\x1b[0m{\r\n  me: [Circular],\r\n}");
}

TEST(ConsoleForm, DeepNestingEnds) {
  Array* root = NewArray();
  Array* cur = root;
  // Builds a chain ten levels past the limit with no cycle in it, so the depth limit and not the
  // cycle guard has to end the output, marked by [...].
  for (int i = 0; i < kMaxPrintDepth + 10; i++) {
    Array* next = NewArray();
    cur->Push(next);
    cur = next;
  }
  std::string s = Print(root);
  EXPECT_NE(s.find("[...]"), std::string::npos);
}

}  // namespace
}  // namespace zarn
