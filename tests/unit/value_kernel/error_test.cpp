// Error values: stacks from contexts, stack lines, the method table, the global classes
// and the log line of an uncaught error.
#include <gtest/gtest.h>

#include "value/array.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {
namespace {

// A stand-in for the engine's contexts: each fake context holds its chain of positions.
struct FakeContext {
  const char* file;
  std::vector<Src> positions;  // innermost first
};

// Src holds just a pointer and a size for the token, taken here from a String made for it. Columns
// count from zero while stack lines count from one, so At(3, 4, ...) is printed as 3:5.
Src At(int line, int col, std::string_view token) {
  Src s;
  s.StartLine = line;
  s.StartColumn = col;
  String* text = String::New(token);
  s.tokenData = text->data();
  s.tokenSize = static_cast<uint32_t>(text->size());
  return s;
}

// Takes the place of the engine's stack capture; ctx must come from Ctx(), since it is cast back
// to a FakeContext. Each position adds one entry to both vectors, which keeps position and file at
// the same index. The addresses point into the fake's own vector, so the fake must stay alive and
// unchanged while they are in use.
void FakeCapture(Context* ctx, GcVector<const Src*>& stack, GcVector<String*>& files) {
  auto* fc = reinterpret_cast<FakeContext*>(ctx);
  for (auto& s : fc->positions) {
    stack.push_back(&s);
    files.push_back(String::New(fc->file));
  }
}

class ErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    // The hooks are global, so the whole set is saved and put back; that also undoes the logError
    // hook set in the PrintLog test.
    saved_ = Engine();
    Engine().captureStack = FakeCapture;
  }
  void TearDown() override { Engine() = saved_; }
  EngineHooks saved_;
};

Context* Ctx(FakeContext& f) { return reinterpret_cast<Context*>(&f); }

TEST_F(ErrorTest, StacksFollowTheContextsInOrder) {
  FakeContext lib{"/app/lib.zjs", {At(3, 4, "fail()"), At(10, 0, "run()")}};
  FakeContext main{"/app/main.zjs", {At(7, 2, "lib.go()")}};
  // The null context in the middle adds nothing, so the stack has 2 + 0 + 1 entries, the library's
  // before the main file's.
  Error* e = NewError("Error", "boom", {Ctx(lib), nullptr, Ctx(main)});
  ASSERT_EQ(e->stack.size(), 3u);
  GcVector<String*> lines = errorGetStack(e);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]->view(), "/app/lib.zjs:3:5 fail()");
  EXPECT_EQ(lines[1]->view(), "/app/lib.zjs:10:1 run()");
  EXPECT_EQ(lines[2]->view(), "/app/main.zjs:7:3 lib.go()");
  // Only the heading is red; the colour is reset before the first stack line. The string form
  // below has no colour and puts blanks around the colon.
  EXPECT_EQ(e->Print(nullptr),
            "\x1b[31mError:boom\x1b[0m\n\t/app/lib.zjs:3:5 fail()\n\t/app/lib.zjs:10:1 run()\n\t/app/main.zjs:7:3 lib.go()");
  EXPECT_EQ(jsToString(e)->view(), "Error : boom");
  EXPECT_TRUE(NewError("Error", "x")->stack.empty());
}

TEST_F(ErrorTest, MethodTable) {
  FakeContext c{"/a.zjs", {At(1, 0, "x")}};
  Error* e = NewTypeError("bad", Ctx(c));
  std::vector<std::string> keys;
  for (auto& [k, p] : ErrorProperties()->map.Entries()) keys.push_back(k->str());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "message", "stack", "printStack"}));
  Value name = jsGetUserProperty(e, Intern("name"), nullptr);
  ASSERT_TRUE(name.IsString());
  EXPECT_EQ(name.AsString()->view(), "TypeError");
  EXPECT_EQ(jsGetUserProperty(e, Intern("message"), nullptr).AsString()->view(), "bad");
  Value stack = jsGetUserProperty(e, Intern("stack"), nullptr);
  ASSERT_TRUE(IsKind(stack, Kind::Array));
  ASSERT_EQ(stack.As<Array>()->Length(), 1u);
  EXPECT_EQ(stack.As<Array>()->At(0).AsString()->view(), "/a.zjs:1:1 x");
  // An error made without a context gives an empty array here, not undefined.
  EXPECT_EQ(jsGetUserProperty(NewError("Error", "x"), Intern("stack"), nullptr).As<Array>()->Length(), 0u);

  Value ps = jsGetUserProperty(e, Intern("printStack"), nullptr);
  ASSERT_TRUE(IsKind(ps, Kind::DefaultFunction));
  EXPECT_EQ(GetName(ps), "printStack");
  testing::internal::CaptureStdout();
  // No receiver is passed, yet the output is that of e: the function read from the error stays
  // tied to it.
  EXPECT_TRUE(ps.AsCell()->Call(CallPlain, {}, nullptr).IsUndefined());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\x1b[31mTypeError:bad\x1b[0m\n\t/a.zjs:1:1 x\n");
}

Value Construct(std::string_view cls, std::initializer_list<Value> args, Context* ctx) {
  Value c = LookupGlobal(cls);
  EXPECT_TRUE(IsKind(c, Kind::DefaultClass)) << cls;
  // Args takes a pointer and a size, so the arguments are put in a vector that lives until the
  // constructor returns.
  std::vector<Value> v(args);
  return c.AsCell()->Constructor(Args(v.data(), v.size()), ctx);
}

TEST_F(ErrorTest, GlobalClasses) {
  FakeContext c{"/m.zjs", {At(2, 8, "new TypeError('bad')")}};
  Error* e = Construct("TypeError", {String::New("bad")}, Ctx(c)).As<Error>();
  EXPECT_EQ(e->Name()->view(), "TypeError");
  EXPECT_EQ(e->Message()->view(), "bad");
  EXPECT_EQ(errorGetStack(e)[0]->view(), "/m.zjs:2:9 new TypeError('bad')");

  Error* empty = Construct("Error", {}, nullptr).As<Error>();
  EXPECT_EQ(empty->Name()->view(), "Error");
  EXPECT_EQ(empty->Message()->view(), "");

  // Arguments become text, and a second one replaces the class name: (1, 2) gives message "1" and
  // name "2".
  Error* named = Construct("RangeError", {Value::Number(1), Value::Number(2)}, nullptr).As<Error>();
  EXPECT_EQ(named->Name()->view(), "2");
  EXPECT_EQ(named->Message()->view(), "1");
  Error* renamed = Construct("TypeError", {String::New("x"), String::New("MyError")}, nullptr).As<Error>();
  EXPECT_EQ(GetName(renamed), "MyError");

  for (auto n : kErrorClassNames) EXPECT_TRUE(IsKind(LookupGlobal(n), Kind::DefaultClass)) << n;
  try {
    Construct("Error", {NewObject()}, nullptr);
    // Reached only if the constructor accepts an object as its message; the expected path is the
    // catch below.
    FAIL() << "no raise";
  } catch (const ScriptException& ex) {
    EXPECT_EQ(ex.value().As<Error>()->Message()->view(), "参数类型错误");
  }
}

struct LogLine {
  std::string caller, message;
};
// Global because CaptureLog is a plain function with no state of its own; the test clears it
// before use.
std::vector<LogLine> gLog;
// Copies both views into strings, so the entries do not depend on the caller's buffers.
void CaptureLog(std::string_view caller, std::string_view message) { gLog.push_back({std::string(caller), std::string(message)}); }

TEST_F(ErrorTest, PrintLog) {
  Engine().logError = CaptureLog;
  gLog.clear();
  FakeContext c{"/a.zjs", {At(4, 1, "f()"), At(9, 0, "g()")}};
  PrintLog(NewError("Error", "bad", Ctx(c)));
  PrintLog(NewError("SyntaxError", "plain"));
  ASSERT_EQ(gLog.size(), 2u);
  // The caller is the innermost position, the same one that heads the stack lines.
  EXPECT_EQ(gLog[0].caller, "/a.zjs:4:2");
  EXPECT_EQ(gLog[0].message, "Error:bad\n\t/a.zjs:4:2 f()\n\t/a.zjs:9:1 g()");
  EXPECT_EQ(gLog[1].caller, "");
  // Without a stack the caller is empty and the message keeps its colour codes, whereas the
  // message with a stack has none.
  EXPECT_EQ(gLog[1].message, "\x1b[31mSyntaxError:plain\x1b[0m");
}

}  // namespace
}  // namespace zarn
