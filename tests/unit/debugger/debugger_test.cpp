/*
 * Checks the debugger in two parts. Plain functions that turn values, scopes, stack frames, paths
 * and messages into display records, JSON or decoded structs are called directly. The pause rules
 * go through a Debugger on a two-file program: a fixture runs the instruction hook on a second
 * thread and the test thread hands in the request that ends the pause. The breakpoint table, the
 * chosen step and the resume position carry over from one pause to the next, so the calls within
 * such a test depend on their order.
 */
#include "debugger/debugger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "engine/function.h"
#include "value/array.h"
#include "value/buffer.h"
#include "value/native.h"
#include "value/object.h"

namespace zarn {
namespace {

// Joins all four fields, so one string comparison also pins the type and the child reference.
std::string show(const DebugVariable& v) {
  return v.name + "|" + v.value + "|" + v.type + "|" + std::to_string(v.variablesReference);
}

TEST(DebuggerDisplay, PrimitivesAndOpaqueValues) {
  struct Case {
    Value v;
    const char* want;
  };
  const NameList* formal = NameList::Make(std::vector<String*>{Intern("a"), Intern("b")});
  const Case cases[] = {
      {Value::Number(1.5), "x|1.5|integer|0"},
      {Value::Number(3), "x|3|integer|0"},
      {String::New("t<&>"), "x|t<&>|string|0"},
      {Value::Bool(true), "x|true|boolean|0"},
      {Value::Null(), "x|null|null|0"},
      {Value::Undefined(), "x|undefined|undefined|0"},
      {Value(), "x|undefined|undefined|0"},
      {NewBuffer("abc"), "x|buffer(3)|buffer|0"},
      {GcNew<Function>(formal, InstructList::Empty(), nullptr), "x|f(a,b) {}|function|0"},
      {NewArray(), "x|(0) []|array|0"},
      {NewObject(), "x|(0) {}|object|0"},
      {NewDefaultObject("thing"), "x|*{}|object|0"},
  };
  for (const auto& c : cases) {
    VariableLists refs;
    // Reference 0 means there is nothing to expand. Empty arrays and objects get it too, and add
    // no list to refs.
    EXPECT_EQ(show(GetVariables("x", c.v, refs)), c.want);
    EXPECT_TRUE(refs.empty()) << c.want;
  }
}

TEST(DebuggerDisplay, ChildListsFollowTheirDescendants) {
  // {a: [1, {b: 2}], c: "s"}: the inner object's list first, then the array's, then ours.
  Object* inner = NewObject();
  inner->Set("b", Value::Number(2));
  Array* arr = NewArray();
  arr->Push(Value::Number(1));
  arr->Push(Value(inner));
  Object* outer = NewObject();
  outer->Set("a", Value(arr));
  outer->Set("c", Value(String::New("s")));
  VariableLists refs;
  DebugVariable v = GetVariables("o", outer, refs);
  // A reference is the index of the child list in refs plus 3. The inner object's list is refs[0]
  // and gets 3, the array's is refs[1] and gets 4, and ours is refs[2] and gets 5.
  EXPECT_EQ(show(v), "o|(2) {}|object|5");
  ASSERT_EQ(refs.size(), 3u);
  ASSERT_EQ(refs[0].size(), 1u);
  EXPECT_EQ(show(refs[0][0]), "b|2|integer|0");
  ASSERT_EQ(refs[1].size(), 2u);
  EXPECT_EQ(show(refs[1][0]), "0|1|integer|0");
  EXPECT_EQ(show(refs[1][1]), "1|(1) {}|object|3");
  ASSERT_EQ(refs[2].size(), 2u);
  EXPECT_EQ(show(refs[2][0]), "a|(2) []|array|4");
  EXPECT_EQ(show(refs[2][1]), "c|s|string|0");
}

TEST(DebuggerDisplay, ValueInsideItselfEndsTheWalk) {
  Array* arr = NewArray();
  arr->Push(Value::Number(1));
  arr->Push(Value(arr));
  VariableLists refs;
  DebugVariable v = GetVariables("a", arr, refs);
  EXPECT_EQ(show(v), "a|(2) []|array|3");
  // The array met again inside itself still shows its length but gets reference 0 and no second
  // list. Only the outer list exists, at index 0, hence the reference 0 + 3 = 3 above.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(show(refs[0][1]), "1|(2) []|array|0");
}

TEST(DebuggerDisplay, LocalsInnermostFirst) {
  VM* vm = NewVM(NewProgram());
  Context* outer = vm->ctx;
  auto var = [](double d) {
    Variable* v = GcNew<Variable>();
    v->value = Value::Number(d);
    return v;
  };
  outer->vars.Set(Intern("x"), var(1));
  outer->vars.Set(Intern("y"), var(2));
  Context* inner = NewCtx(outer);
  inner->vars.Set(Intern("y"), var(3));
  inner->vars.Set(Intern("z"), var(4));
  // Starts with one empty list, so the emptiness check below shows that LocalVariables clears what
  // the caller passed. The locals are all numbers and add no lists of their own.
  VariableLists refs{{}};
  std::vector<DebugVariable> locals = LocalVariables(inner, refs);
  EXPECT_TRUE(refs.empty());
  ASSERT_EQ(locals.size(), 3u);
  // The inner y = 3 hides the outer y = 2, so four variables in two scopes give three entries: the
  // inner scope's first, then what is left of the outer one.
  EXPECT_EQ(show(locals[0]), "y|3|integer|0");
  EXPECT_EQ(show(locals[1]), "z|4|integer|0");
  EXPECT_EQ(show(locals[2]), "x|1|integer|0");
}

TEST(DebuggerDisplay, GlobalsAreGlobalAndConfig) {
  VariableLists refs;
  std::vector<DebugVariable> g = GlobalVariables(refs);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].name, "global");
  EXPECT_EQ(g[0].type, "object");
  EXPECT_EQ(g[0].value.substr(0, 1), "(");
  // Only the ends of the text are checked, which leaves the number of globals open. There is no
  // blank before the braces here, unlike the "(2) {}" of an ordinary object.
  EXPECT_EQ(g[0].value.substr(g[0].value.size() - 3), "){}");
  // The list of `global` comes after those of its descendants and is the last one in refs, so its
  // index is size - 1, and the usual offset of 3 is added.
  EXPECT_EQ(g[0].variablesReference, static_cast<int>(refs.size()) - 1 + 3);
  EXPECT_EQ(g[1].name, "config");
}

TEST(DebuggerStack, ChainOfFilesMostRecentFirst) {
  std::vector<StackFrame> kept;
  // Feeds one position into the kept stack and returns the whole stack as text, newest frame
  // first.
  auto at = [&](const char* path, int line) {
    UpdateStackTrace(kept, StackFrame{path[0] == 'a' ? "0" : "1", path, line, 0});
    std::string s;
    for (const auto& f : kept) s += f.path + ":" + std::to_string(f.line) + " ";
    return s;
  };
  EXPECT_EQ(at("a", 1), "a:1 ");
  EXPECT_EQ(at("a", 2), "a:2 ");
  EXPECT_EQ(at("b", 7), "b:7 a:2 ");
  EXPECT_EQ(at("b", 8), "b:8 a:2 ");
  // A file already on the stack takes its old place again and the frames above it go: b:8 is
  // dropped and a:2 becomes a:3. A new line in the top file only replaced that frame, and a new
  // file was put in front.
  EXPECT_EQ(at("a", 3), "a:3 ");
}

TEST(DebuggerEvent, JsonShapeAndEscapes) {
  std::vector<StackFrame> stack{{"0", "/p/<a>&b.zjs", 1, 0}};
  EXPECT_EQ(StoppedEventJson(stack, {}, nullptr, {}),
            "{\"event\":\"stoppedEvent\",\"stackTrace\":[{\"name\":\"0\",\"path\":\"/p/\\u003ca\\u003e\\u0026b.zjs\","
            "\"line\":1,\"column\":0}],\"localVariables\":[],\"globalVariables\":null,\"variablesReference\":[]}");
  std::vector<DebugVariable> locals{{"a", "1", "integer", 0}};
  std::vector<DebugVariable> globals{{"global", "(0){}", "object", 3}};
  // One list without members, which has to appear as [[]] and not as [].
  VariableLists refs{{}};
  EXPECT_EQ(StoppedEventJson({}, locals, &globals, refs),
            "{\"event\":\"stoppedEvent\",\"stackTrace\":[],\"localVariables\":[{\"name\":\"a\",\"value\":\"1\","
            "\"type\":\"integer\",\"variablesReference\":0}],\"globalVariables\":[{\"name\":\"global\",\"value\":"
            "\"(0){}\",\"type\":\"object\",\"variablesReference\":3}],\"variablesReference\":[[]]}");
}

TEST(DebuggerPaths, AbsoluteCleanedAndCaseBlind) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Relative paths are resolved against the working directory, so the expected absolute side has
  // to be built from it at run time.
  std::string here = cwd;
  EXPECT_TRUE(PathsAreEqual("a.zjs", here + "/a.zjs"));
  EXPECT_TRUE(PathsAreEqual("x/../A.ZJS", here + "/a.zjs"));
  EXPECT_TRUE(PathsAreEqual("/t/./B/c.zjs", "/t/b//c.zjs"));
  EXPECT_FALSE(PathsAreEqual("/t/b.zjs", "/t/c.zjs"));
}

TEST(DebuggerMessages, Decoding) {
  DebugMessage m;
  std::string err;
  // Member names match whatever their case, and the unknown member x is ignored.
  ASSERT_TRUE(DecodeDebugMessage(
      R"({"TITLE":"setBreakPointsRequest","breakpoints":{"Source":{"path":"/a.zjs","name":"a","n":2},"LINES":[3,4]},"x":1})",
      m, err))
      << err;
  EXPECT_EQ(m.title, "setBreakPointsRequest");
  EXPECT_TRUE(m.hasSource);
  // The members of source come back ordered by name, not in message order, and the number 2
  // arrives as the text "2".
  EXPECT_EQ(m.source, (std::vector<std::pair<std::string, std::string>>{{"n", "2"}, {"name", "a"}, {"path", "/a.zjs"}}));
  EXPECT_EQ(m.lines, (std::vector<int64_t>{3, 4}));

  // m still holds the previous message, so this also shows that a null title overwrites the old
  // one with an empty string.
  ASSERT_TRUE(DecodeDebugMessage(R"({"title":null})", m, err));
  EXPECT_EQ(m.title, "");
  for (const char* bad : {"{", "[1]", R"({"title":3})", R"({"breakPoints":{"lines":[1.5]}})",
                          R"({"breakPoints":{"source":"x"}})"}) {
    // Cleared on each pass, so a text left by an earlier bad message cannot satisfy the check
    // below.
    err.clear();
    EXPECT_FALSE(DecodeDebugMessage(bad, m, err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

// A program of two files whose contexts stand at an instruction of a given line.
class DebuggerRules : public ::testing::Test {
 protected:
  // Files are numbered in the order they are added: main.zjs is 0 and lib.zjs is 1. The file
  // argument of at() and breakpoint keys such as "0:3" rely on this.
  void SetUp() override {
    ZarnProgram* p = NewProgram();
    for (const char* path : {"/dbg/main.zjs", "/dbg/lib.zjs"}) {
      SourceFile* f = GcNew<SourceFile>();
      f->FilePath = String::New(path);
      p->AddFile(f, GcNew<CompiledFile>());
    }
    vm_ = NewVM(p);
    d_ = new Debugger(vm_);
    d_->MarkConnected();  // no listener: requests are handed in directly
  }
  void TearDown() override { delete d_; }
  Context* at(int file, int line) {
    Context* c = NewCtx(vm_->ctx);
    c->sourceFile = file;
    Instruct ins[] = {Instruct::LoadVal(Value::Number(0), NewSrc(line, 0))};
    SetCode(c, InstructList::Make(ins));
    return c;
  }
  // A context whose only instruction carries no source position, for the rule that such
  // instructions do not pause under continue.
  Context* withoutSource() {
    Context* c = NewCtx(vm_->ctx);
    Instruct ins[] = {Instruct::Operate(0)};
    SetCode(c, InstructList::Make(ins));
    return c;
  }
  // Whether the hook pauses at c; a pause is ended with the request `then`.
  bool pauses(Context* c, const std::string& then, std::vector<std::pair<std::string, std::string>> source = {},
              std::vector<int64_t> lines = {}) {
    auto run = std::async(std::launch::async, [&] {
      GcThreadScope gc;
      d_->debug(c);
    });
    // A hook still running after 100 ms counts as paused. If it returned earlier, `then` is never
    // sent, so the request named in an EXPECT_FALSE(pauses(...)) line has no effect on the
    // debugger.
    if (run.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return false;
    DebugMessage m;
    m.title = then;
    m.hasSource = !source.empty();
    m.source = std::move(source);
    m.lines = std::move(lines);
    d_->HandleRequest(m);  // returns once the paused thread has taken the step
    run.wait();
    return true;
  }
  VM* vm_ = nullptr;
  Debugger* d_ = nullptr;
};

TEST_F(DebuggerRules, FirstRequestStartsTheRunThenRulesApply) {
  // No request yet: every instruction pauses; a first breakpoint request runs as continue.
  ASSERT_TRUE(pauses(at(0, 1), "setBreakPointsRequest", {{"path", "/DBG/main.zjs"}}, {3, 5}));
  // The path was matched to file 0 despite its different case, and the table keeps it as the
  // request spelled it. Keys are file number and line.
  EXPECT_EQ(d_->BreakPoints(), (std::vector<std::pair<std::string, std::string>>{{"0:3", "/DBG/main.zjs"},
                                                                                 {"0:5", "/DBG/main.zjs"}}));
  // Taken from the place of the pause just ended, not from the breakpoints.
  EXPECT_EQ(d_->ResumeLine(), 1);
  EXPECT_FALSE(pauses(at(0, 2), "nextRequest"));
  EXPECT_FALSE(pauses(at(1, 9), "nextRequest"));
  EXPECT_FALSE(pauses(withoutSource(), "nextRequest"));
  // Breakpoint at 3: pause, then "next" stops on the next line of the same file only.
  ASSERT_TRUE(pauses(at(0, 3), "nextRequest"));
  // Still the line the step started from, so nothing stops here although 0:3 is a breakpoint.
  EXPECT_FALSE(pauses(at(0, 3), "nextRequest"));
  EXPECT_FALSE(pauses(at(1, 4), "stepInRequest"));
  ASSERT_TRUE(pauses(at(0, 4), "stepInRequest"));
  // Step in: the first instruction on another line or in another file.
  EXPECT_FALSE(pauses(at(0, 4), "continueRequest"));
  // The line number is again 4, but file 1 differs from file 0, and that is enough for a step in.
  ASSERT_TRUE(pauses(at(1, 4), "continueRequest"));
  EXPECT_EQ(d_->ResumeFile(), 1);
  // Continue compares lines only: breakpoint 0:4 does not exist, 0:5 does.
  EXPECT_FALSE(pauses(at(0, 4), "continueRequest"));
  ASSERT_TRUE(pauses(at(0, 5), "continueRequest"));
  // The breakpoint line just resumed from does not fire again (a loop's first pass only).
  EXPECT_FALSE(pauses(at(0, 5), "continueRequest"));
  // An unknown title pauses at the next positioned instruction, even on the same line.
  ASSERT_TRUE(pauses(at(0, 3), "whatever"));
  ASSERT_TRUE(pauses(at(0, 3), "continueRequest"));
  EXPECT_FALSE(pauses(withoutSource(), "continueRequest"));
}

TEST_F(DebuggerRules, LaterBreakpointRequestsOnlyChangeTheTable) {
  // Ends the first pause with a step, so the breakpoint requests below find the program already
  // started and return without a paused thread.
  ASSERT_TRUE(pauses(at(0, 1), "continueRequest"));
  DebugMessage m;
  m.title = "setBreakPointsRequest";
  m.hasSource = true;
  m.source = {{"path", "/dbg/lib.zjs"}};
  m.lines = {2};
  d_->HandleRequest(m);  // does not wait: no step is handed over
  EXPECT_TRUE(d_->HasBreakPoint(1, 2));
  m.lines = {7};
  d_->HandleRequest(m);
  // The lines sent for a file replace its earlier ones, so 1:2 goes when 1:7 comes.
  EXPECT_FALSE(d_->HasBreakPoint(1, 2));
  EXPECT_TRUE(d_->HasBreakPoint(1, 7));
  m.source = {{"path", "/dbg/none.zjs"}};
  m.lines = {1};
  d_->HandleRequest(m);  // not a file of the program: nothing changes
  EXPECT_EQ(d_->BreakPoints(), (std::vector<std::pair<std::string, std::string>>{{"1:7", "/dbg/lib.zjs"}}));
  // Every member of source that names a file adds the lines for it.
  m.source = {{"path", "/dbg/lib.zjs"}, {"other", "/dbg/main.zjs"}};
  m.lines = {4};
  d_->HandleRequest(m);
  // 1:7 was replaced by 1:4, and main.zjs gained 0:4. The result is ordered by key, so file 0
  // leads although lib.zjs came first in source.
  EXPECT_EQ(d_->BreakPoints(),
            (std::vector<std::pair<std::string, std::string>>{{"0:4", "/dbg/main.zjs"}, {"1:4", "/dbg/lib.zjs"}}));
  EXPECT_TRUE(pauses(at(1, 4), "continueRequest"));
}

TEST_F(DebuggerRules, GreetingNamesTheEntryFile) {
  EXPECT_EQ(d_->GreetingJson(),
            "{\"event\":\"stoppedEvent\",\"stackTrace\":[{\"name\":\"0\",\"path\":\"/dbg/main.zjs\",\"line\":1,"
            "\"column\":0}],\"localVariables\":[],\"globalVariables\":null,\"variablesReference\":[]}");
}

}  // namespace
}  // namespace zarn
