// The execution loop over hand-built instruction lists (the compiler's own tests cover the
// lists it emits; these pin the run-time steps).
#include <gtest/gtest.h>

#include "compiler/instruct.h"
#include "engine/function.h"
#include "engine/vm.h"
#include "value/array.h"
#include "value/error.h"
#include "value/protocol.h"

namespace zarn {
namespace {

const InstructList* L(std::initializer_list<Instruct> items) {
  return InstructList::Make(std::span<const Instruct>(items.begin(), items.size()));
}

VM* runList(const InstructList* list) {
  VM* vm = NewVM(NewProgram());
  vm->run(list);
  return vm;
}

Value var(VM* vm, const char* name) {
  Variable* v = vm->ctx->vars.Find(Intern(name));
  return v ? v->value : Value();
}

TEST(Exec, DeclaresAndReadsVariables) {
  VM* vm = runList(L({Instruct::LoadVal(Value::Number(1)), Instruct::CreateVar(Modifier::Let, "a"),
                      Instruct::Command(110), Instruct::LoadVar("a"), Instruct::CreateVar(Modifier::Const, "b"),
                      Instruct::Command(110)}));
  EXPECT_EQ(var(vm, "b").AsNumber(), 1);
}

TEST(Exec, ErrorsOfVariables) {
  struct Case {
    const InstructList* list;
    const char* name;
    const char* message;
  } cases[] = {
      {L({Instruct::LoadVar("nope")}), "ReferenceError", "nope 未定义"},
      {L({Instruct::LoadVal(Value::Number(1)), Instruct::ModifyVar("nope")}), "ReferenceError", "nope 未定义"},
      {L({Instruct::LoadVal(Value::Number(1)), Instruct::CreateVar(Modifier::Const, "c"),
          Instruct::LoadVal(Value::Number(2)), Instruct::ModifyVar("c")}),
       "TypeError", "不能给常量变量赋值"},
      {L({Instruct::CreateVar(Modifier::Let, "x"), Instruct::CreateVar(Modifier::Let, "x")}), "SyntaxError",
       "标识符 'x' 已经声明"},
      {L({Instruct::Cmd(102)}), "SyntaxError", "非法的break语句"},
      {L({Instruct::Command(111)}), "SyntaxError", "不支持的运算指令:111"},
      {L({Instruct::Cmd(105)}), "ReferenceError", "this 未定义"},
      {L({Instruct::LoadVal(Value::Number(1)), Instruct::Command(101)}), "RangeError", "该类型不支持解构"},
      {L({Instruct::LoadVal(Value::Undefined()), Instruct::Property("x", false, false)}), "TypeError",
       "无法获取 undefined 的属性 'x'"},
      {L({Instruct::LoadVal(Value::Number(1)), Instruct::LoadVal(Value::Null()), Instruct::ModifyProperty("x")}),
       "TypeError", "不能给 4 设置属性 'x'"},
      {L({Instruct::LoadVal(Value::Number(1)), Instruct::Call(0, 0, false, false)}), "TypeError",
       " 不是 function 类型"},
      {L({Instruct::LoadVal(Value::Number(1)), Instruct::Call(0, 0, true, false)}), "TypeError", "不是 class 类型"},
  };
  for (auto& c : cases) {
    VM* vm = NewVM(NewProgram());
    try {
      vm->run(c.list);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ScriptException& e) {
      ASSERT_TRUE(IsKind(e.value(), Kind::Error)) << c.message;
      Error* err = e.value().As<Error>();
      EXPECT_EQ(err->Name()->str(), c.name);
      EXPECT_EQ(err->Message()->str(), c.message);
      EXPECT_EQ(vm->error.load(), vm->ctx) << c.message;
    }
  }
}

// function f(a, ...rest) { return rest } ; let r = f(1, 2, 3)
TEST(Exec, FunctionCallWithRestAndReturn) {
  String* names[] = {Intern("a"), Intern("...rest")};
  const InstructList* body = L({Instruct::LoadVar("rest"), Instruct::Command(112)});
  VM* vm = runList(L({Instruct::Function(NameList::Make(names), body), Instruct::CreateVar(Modifier::None, "f"),
                      Instruct::Command(110), Instruct::LoadVar("f"), Instruct::LoadVal(Value::Number(1)),
                      Instruct::LoadVal(Value::Number(2)), Instruct::LoadVal(Value::Number(3)),
                      Instruct::Call(3, 0, false, false), Instruct::CreateVar(Modifier::Let, "r"),
                      Instruct::Command(110)}));
  Value r = var(vm, "r");
  ASSERT_TRUE(IsKind(r, Kind::Array));
  ASSERT_EQ(r.As<Array>()->Length(), 2u);
  EXPECT_EQ(r.As<Array>()->At(1).AsNumber(), 3);
  EXPECT_EQ(var(vm, "f").As<Function>()->Name()->str(), "f");
}

// try { throw 5 } catch (e) { caught = e } finally { fin = true }; and a raise inside the
// catch body still runs finally.
TEST(Exec, TryCatchFinally) {
  const InstructList* tryBody = L({Instruct::LoadVal(Value::Number(5)), Instruct::Cmd(104)});
  const InstructList* catchBody = L({Instruct::LoadVar("e"), Instruct::ModifyVar("caught")});
  const InstructList* fin = L({Instruct::LoadVal(Value::Bool(true)), Instruct::ModifyVar("fin")});
  VM* vm = runList(L({Instruct::CreateVar(Modifier::Let, "caught"), Instruct::CreateVar(Modifier::Let, "fin"),
                      Instruct::Try(tryBody, fin, "e", catchBody)}));
  EXPECT_EQ(var(vm, "caught").AsNumber(), 5);
  EXPECT_TRUE(var(vm, "fin").IsTrue());
  EXPECT_EQ(vm->error.load(), nullptr);

  const InstructList* rethrow = L({Instruct::LoadVar("e"), Instruct::Cmd(104)});
  VM* vm2 = NewVM(NewProgram());
  EXPECT_THROW(vm2->run(L({Instruct::CreateVar(Modifier::Let, "fin"), Instruct::Try(tryBody, fin, "e", rethrow)})),
               ScriptException);
  EXPECT_TRUE(var(vm2, "fin").IsTrue());
}

// for (const [i, v] of [7, 8]) { last = v; count... } and a body without braces keeps going.
TEST(Exec, ForOfKeepsItsIterator) {
  String* iv[] = {Intern("i"), Intern("v")};
  // Body as a bare statement in the loop context: its end-of-statement clears the stack.
  const InstructList* loop = L({Instruct::LoadVal(Value::Number(7)), Instruct::LoadVal(Value::Number(8)),
                                Instruct::Array(2), Instruct::LoadVal(Value::Undefined()),
                                Instruct::CreateVar(Modifier::Const, "i"), Instruct::LoadVal(Value::Undefined()),
                                Instruct::CreateVar(Modifier::Const, "v"), Instruct::ForOf(NameList::Make(iv), true),
                                Instruct::LoadVar("v"), Instruct::ModifyVar("last"), Instruct::Command(110),
                                Instruct::To(-4)});
  VM* vm = runList(L({Instruct::CreateVar(Modifier::Let, "last"), Instruct::Iteration(loop), Instruct::Command(110)}));
  EXPECT_EQ(var(vm, "last").AsNumber(), 8);
}

// let i = 0, s = ""; while (i < 3) { i = i + 1; s = s + "x" }: the walk without a debugger
// takes a number constant with its operator and a comparison with its `while`; the walk with
// one shows the hook every record, and both end alike.
TEST(Exec, DebuggerSeesEveryRecordOfFusedSequences) {
  struct Counter final : DebuggerHook {
    int operates = 0, whiles = 0, stores = 0;
    void debug(Context* c) override {
      const Instruct& r = (*c->code)[c->index];
      if (r.tag() == Tag::Operate) operates++;
      if (r.tag() == Tag::Command && r.code() == 108) whiles++;
      if (r.tag() == Tag::ModifyVar) stores++;
    }
  };
  const InstructList* body =
      L({Instruct::LoadVar("i"), Instruct::LoadVal(Value::Number(3)), Instruct::Operate(OpLessThan),
         Instruct::Command(108), Instruct::LoadVar("i"), Instruct::LoadVal(Value::Number(1)),
         Instruct::Operate(OpPlus), Instruct::ModifyVar("i"), Instruct::LoadVar("s"),
         Instruct::LoadVal(Value(String::New("x"))), Instruct::Operate(OpPlus), Instruct::ModifyVar("s"),
         Instruct::Command(110), Instruct::To(-13)});
  const InstructList* root = L({Instruct::LoadVal(Value::Number(0)), Instruct::CreateVar(Modifier::Let, "i"),
                                Instruct::LoadVal(Value(String::New(""))),
                                Instruct::CreateVar(Modifier::Let, "s"), Instruct::Command(110),
                                Instruct::Iteration(body)});
  VM* plain = runList(root);
  EXPECT_EQ(var(plain, "i").AsNumber(), 3);
  EXPECT_EQ(jsToString(var(plain, "s"))->str(), "xxx");

  Counter hook;
  g_debugger.store(&hook);
  VM* debugged = runList(root);
  g_debugger.store(nullptr);
  EXPECT_EQ(var(debugged, "i").AsNumber(), 3);
  EXPECT_EQ(jsToString(var(debugged, "s"))->str(), "xxx");
  EXPECT_EQ(hook.whiles, 4);
  EXPECT_EQ(hook.operates, 4 + 3 + 3);
  EXPECT_EQ(hook.stores, 3 + 3);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// let i = 0, n = 0; while (i < 3) { { n = n + 2 } i++ }: without a debugger the plain block
// is walked in the loop's context and i++ runs as one step; with one, the hook sees every
// record, the block's in a context of its own.
TEST(Exec, DebuggerSeesPlainBlocksAndUpdateStatements) {
  const InstructList* block = L({Instruct::LoadVar("n"), Instruct::LoadVal(Value::Number(2)),
                                 Instruct::Operate(OpPlus), Instruct::ModifyVar("n"), Instruct::Command(110)});
  struct Counter final : DebuggerHook {
    const InstructList* block = nullptr;
    int inBlock = 0, stores = 0, loads = 0;
    void debug(Context* c) override {
      const Instruct& r = (*c->code)[c->index];
      if (c->code == block) inBlock++;
      if (r.tag() == Tag::ModifyVar) stores++;
      if (r.tag() == Tag::LoadVar) loads++;
    }
  };
  const InstructList* body =
      L({Instruct::LoadVar("i"), Instruct::LoadVal(Value::Number(3)), Instruct::Operate(OpLessThan),
         Instruct::Command(108), Instruct::Block(block), Instruct::LoadVar("i"), Instruct::LoadVar("i"),
         Instruct::LoadVal(Value::Number(1)), Instruct::Operate(OpPlus), Instruct::ModifyVar("i"),
         Instruct::Command(110), Instruct::To(-11)});
  const InstructList* root = L({Instruct::LoadVal(Value::Number(0)), Instruct::CreateVar(Modifier::Let, "i"),
                                Instruct::LoadVal(Value::Number(0)), Instruct::CreateVar(Modifier::Let, "n"),
                                Instruct::Command(110), Instruct::Iteration(body)});
  VM* plain = runList(root);
  EXPECT_EQ(var(plain, "i").AsNumber(), 3);
  EXPECT_EQ(var(plain, "n").AsNumber(), 6);

  Counter hook;
  hook.block = block;
  g_debugger.store(&hook);
  VM* debugged = runList(root);
  g_debugger.store(nullptr);
  EXPECT_EQ(var(debugged, "i").AsNumber(), 3);
  EXPECT_EQ(var(debugged, "n").AsNumber(), 6);
  EXPECT_EQ(hook.inBlock, 3 * 5);
  EXPECT_EQ(hook.stores, 3 + 3);
  EXPECT_EQ(hook.loads, 4 + 3 * 3);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// let i = 0, n = 0; while (i < 4) { if (i < 3 && i % 2 == 0) n = n + 1; i++ }: without a
// debugger each condition runs as one step that takes its branch (the `&&` and the `to`
// records included); with one, the hook sees every record of them.
TEST(Exec, DebuggerSeesEveryRecordOfFusedConditions) {
  struct Counter final : DebuggerHook {
    int operates = 0, whiles = 0, ifs = 0, jumps = 0;
    void debug(Context* c) override {
      const Instruct& r = (*c->code)[c->index];
      if (r.tag() == Tag::Operate) operates++;
      if (r.tag() == Tag::Command && r.code() == 108) whiles++;
      if (r.tag() == Tag::Command && r.code() == 109) ifs++;
      if (r.tag() == Tag::To) jumps++;
    }
  };
  auto num = [](double d) { return Instruct::LoadVal(Value::Number(d)); };
  const InstructList* body = L({
      Instruct::LoadVar("i"), num(4), Instruct::Operate(OpLessThan), Instruct::Command(108),
      Instruct::LoadVar("i"), num(3), Instruct::Operate(OpLessThan), Instruct::Operate(OpAnd), Instruct::To(6),
      Instruct::LoadVar("i"), num(2), Instruct::Operate(OpModules), num(0), Instruct::Operate(OpEquals),
      Instruct::Command(109), Instruct::To(6),
      Instruct::LoadVar("n"), num(1), Instruct::Operate(OpPlus), Instruct::ModifyVar("n"), Instruct::Command(110),
      Instruct::LoadVar("i"), Instruct::LoadVar("i"), num(1), Instruct::Operate(OpPlus), Instruct::ModifyVar("i"),
      Instruct::Command(110), Instruct::To(-27),
  });
  const InstructList* root = L({num(0), Instruct::CreateVar(Modifier::Let, "i"), num(0),
                                Instruct::CreateVar(Modifier::Let, "n"), Instruct::Command(110),
                                Instruct::Iteration(body)});
  VM* plain = runList(root);
  EXPECT_EQ(var(plain, "i").AsNumber(), 4);
  EXPECT_EQ(var(plain, "n").AsNumber(), 2);

  Counter hook;
  g_debugger.store(&hook);
  VM* debugged = runList(root);
  g_debugger.store(nullptr);
  EXPECT_EQ(var(debugged, "i").AsNumber(), 4);
  EXPECT_EQ(var(debugged, "n").AsNumber(), 2);
  EXPECT_EQ(hook.whiles, 5);
  EXPECT_EQ(hook.ifs, 4);
  EXPECT_EQ(hook.jumps, 1 + 2 + 4);
  EXPECT_EQ(hook.operates, 5 + 4 + 4 + 2 * 3 + 2 + 4);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// function maker(a) { let n = a; const k = 7; return () => n + k }; maker(5)(): without a
// debugger the maker's opening declarations are made with its context; with one, the hook
// sees their records run, and the closure reads the same values either way.
TEST(Exec, DebuggerSeesOpeningDeclarationsOfAClosureMaker) {
  String* formal[] = {Intern("a")};
  const InstructList* inner =
      L({Instruct::LoadVar("n"), Instruct::LoadVar("k"), Instruct::Operate(OpPlus), Instruct::Command(112)});
  const InstructList* body =
      L({Instruct::LoadVar("a"), Instruct::CreateVar(Modifier::Let, "n"), Instruct::Command(110),
         Instruct::LoadVal(Value::Number(7)), Instruct::CreateVar(Modifier::Const, "k"), Instruct::Command(110),
         Instruct::Function(NameList::Make(std::span<String* const>()), inner), Instruct::Command(112)});
  struct Counter final : DebuggerHook {
    const InstructList* body = nullptr;
    int declarations = 0;
    void debug(Context* c) override {
      if (c->code == body && (*c->code)[c->index].tag() == Tag::CreateVar) declarations++;
    }
  };
  const InstructList* root =
      L({Instruct::Function(NameList::Make(formal), body), Instruct::CreateVar(Modifier::None, "maker"),
         Instruct::Command(110), Instruct::LoadVar("maker"), Instruct::LoadVal(Value::Number(5)),
         Instruct::Call(1, 0, false, false), Instruct::Call(0, 0, false, false),
         Instruct::CreateVar(Modifier::Let, "r"), Instruct::Command(110)});
  EXPECT_EQ(var(runList(root), "r").AsNumber(), 12);

  Counter hook;
  hook.body = body;
  g_debugger.store(&hook);
  VM* debugged = runList(root);
  g_debugger.store(nullptr);
  EXPECT_EQ(var(debugged, "r").AsNumber(), 12);
  EXPECT_EQ(hook.declarations, 2);
}

}  // namespace
}  // namespace zarn
