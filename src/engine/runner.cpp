/*
 * Runs an entry script, or the tests in it, and turns the outcome into an exit status. RunJsFile
 * and RunTest each pass their work to RunScriptMain, which runs it on a thread with a stack of
 * kScriptStack bytes and brings an escaping exception back to Settle. Both compile the entry
 * first, then run the configuration script that provides the global config, and only then run the
 * program. RunTest goes on to call the test functions one by one in the same root context, so they
 * see what the program declared.
 */
#include "engine/runner.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "compiler/compiler.h"
#include "compiler/pipeline.h"
#include "engine/settings.h"
#include "util/assert_failures.h"
#include "util/gc.h"
#include "value/error.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

namespace {

constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kReset = "\x1b[0m";

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void Print(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The text of a raised value on a report line: name and message for an Error.
std::string RaisedText(Value v) {
  if (IsKind(v, Kind::Error)) {
    const Error* e = v.As<Error>();
    return e->Name()->str() + ": " + e->Message()->str();
  }
  if (v.IsEmpty()) return "undefined";
  return jsToString(v)->str();
}

// Lives on the stack of RunScriptMain, which joins the thread before reading it. The status starts
// at 1 and stays so when the body throws.
struct ScriptThread {
  const std::function<int()>* body;
  int status = 1;
  std::exception_ptr error;
};

void* ScriptThreadMain(void* arg) {
  auto* t = static_cast<ScriptThread*>(arg);
  GcThreadScope gc;
  try {
    t->status = (*t->body)();
  } catch (...) {
    // An exception must not leave a pthread start routine, so it is carried to the joining thread
    // instead.
    t->error = std::current_exception();
  }
  return nullptr;
}

// Needs a non-null exception pointer, since it works by rethrowing. CompileAborted yields its own
// status with nothing printed here; the other cases print a line and give 1. Flushing stdout first
// keeps the script's output ahead of the error text.
int Settle(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CompileAborted& a) {
    return a.status;
  } catch (const ScriptException& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "未捕获的异常: %s\n", RaisedText(e.value()).c_str());
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "未捕获的异常: %s\n", e.what());
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "未捕获的异常\n");
  }
  return 1;
}

// The compile steps every runner shares: the banner, the program, the configuration
// script and the compile time.
ZarnProgram* CompileWithConfig(std::string_view script, std::string_view configPath, Clock::time_point start) {
  Print("正在编译...\n");
  std::fflush(stdout);
  // Compiling the entry comes first because an empty configPath makes GetConfigFile search beside
  // MainPath.
  ZarnProgram* p = Compile(script, false);
  GetConfigFile(configPath);
  std::printf("编译完成,耗时 %lldms\n", MillisSince(start));
  // Out now: a process ended by a signal later never flushes its buffered output.
  std::fflush(stdout);
  return p;
}

bool CanOpen(const std::string& path) {
  struct stat st;
  // Directories are refused explicitly, as opening one for reading can succeed on some platforms.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

}  // namespace

int RunScriptMain(const std::function<int()>& body) {
  ScriptThread t;
  t.body = &body;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kScriptStack);
  pthread_t tid;
  int rc = GC_pthread_create(&tid, &attr, &ScriptThreadMain, &t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No room for a large stack: run where we are (the engine's guard still holds).
    try {
      return body();
    } catch (...) {
      return Settle(std::current_exception());
    }
  }
  // The join also keeps the body valid: the thread holds only a pointer to the caller's function
  // object.
  pthread_join(tid, nullptr);
  if (t.error) return Settle(t.error);
  return t.status;
}

void GetConfigFile(std::string_view configPath) {
  static String* const kConfig = Intern("config");
  std::string path(configPath);
  if (path.empty()) {
    std::filesystem::path dir = std::filesystem::path(GlobalSettings().MainPath).parent_path();
    std::string zjs = (dir / "./config.zjs").string();
    struct stat st;
    // With main path "app/main.zjs" this tries config.zjs in "app", then falls back to config.js
    // there.
    path = ::stat(zjs.c_str(), &st) == 0 ? zjs : (dir / "./config.js").string();
  }
  if (!CanOpen(path)) {
    // A missing file is no error: config becomes an empty object unless the global is already set.
    if (LookupGlobal(kConfig).IsEmpty()) SetGlobal("config", NewObject());
    return;
  }
  CompileOptions opt;
  opt.recordMain = false;  // the entry script stays the main path
  ZarnProgram* p = Compile(path, false, opt);
  VM* vm = NewVM(p);
  vm->runProgram();
  // A global set by the script wins over its default export; with neither, config is an empty
  // object.
  if (!LookupGlobal(kConfig).IsEmpty()) return;
  static String* const kDefault = Intern("default");
  Variable* def = vm->ctx->exports ? vm->ctx->exports->Find(kDefault) : nullptr;
  SetGlobal("config", def ? def->value : Value(NewObject()));
}

std::vector<String*> CollectTests(const InstructList* entry) {
  std::vector<String*> walk;
  if (!entry) return walk;
  size_t i = 0;
  // Reads only the run of Function records at the start of the list. A named function takes three
  // records, Function, CreateVar and one more, so names sit at 1, 4, 7 and so on; a Function with
  // no CreateVar after it is stepped over alone. With b declared after a, the walk gives b, a and
  // the result is a, b.
  while (i < entry->size && (*entry)[i].tag() == Tag::Function) {
    if (i + 1 < entry->size && (*entry)[i + 1].tag() == Tag::CreateVar) {
      walk.push_back((*entry)[i + 1].name());
      i += 3;
    } else {
      i += 1;
    }
  }
  // Hoisting puts the last declaration first.
  return std::vector<String*>(walk.rbegin(), walk.rend());
}

bool RunTestFunction(VM* vm, int n, String* name) {
  Clock::time_point start = Clock::now();
  Context* root = vm->ctx;
  const InstructList* old = root->code ? root->code : InstructList::Empty();
  // The test call is appended to a copy of the root's code, and Exec resumes at root->index. After
  // a 10-record program that stopped at index 10, the new list has 13 records and only 10 to 12
  // run. The list therefore grows by three with each test.
  GcVector<Instruct> items(old->begin(), old->end());
  items.push_back(Instruct::LoadVar(name->view()));
  items.push_back(Instruct::Call(0, CallPlain, false, false));
  items.push_back(Instruct::Command(110));
  const InstructList* list = InstructList::Make({items.data(), items.size()});
  root->code = list;
  root->size = list->size;
  char head[64];
  AssertFailures& asserts = ProcessAssertFailures();
  // The counter covers the whole process, so only a change counts: 2 before and 3 after means this
  // test failed.
  int64_t failsBefore = asserts.count.load(std::memory_order_acquire);
  try {
    Exec(root);
  } catch (const ScriptException& e) {
    vm->error.store(nullptr, std::memory_order_relaxed);
    // Leave the failed test's records behind, so the next test runs its own records only
    // (resuming inside them would call this test again on a stale stack).
    root->index = root->size;
    root->value.Clear();
    // The buffer takes just the colour, number and fixed text; the name has no length limit and is
    // appended to the string instead.
    std::snprintf(head, sizeof head, "%s%d.执行失败: ", kRed, n);
    std::string line = head;
    line += name->view();
    line += " ( " + std::to_string(MillisSince(start)) + " ms ) " + RaisedText(e.value()) + " " + kReset + "\n";
    Print(line);
    return false;
  }
  if (asserts.count.load(std::memory_order_acquire) != failsBefore) {
    // An assertion failed without raising (panic off): still a failed test.
    std::snprintf(head, sizeof head, "%s%d.执行失败: ", kRed, n);
    std::string line = head;
    line += name->view();
    line += " ( " + std::to_string(MillisSince(start)) + " ms ) " + asserts.Latest() + " " + kReset + "\n";
    Print(line);
    root->value.Clear();
    return false;
  }
  std::snprintf(head, sizeof head, "%s%d.执行成功: ", kGreen, n);
  std::string line = head;
  line += name->view();
  line += " ( " + std::to_string(MillisSince(start)) + " ms ) " + kReset + "\n";
  Print(line);
  root->value.Clear();
  return true;
}

int RunJsFile(std::string_view script, std::string_view configPath) {
  return RunScriptMain([&]() -> int {
    Clock::time_point start = Clock::now();
    ZarnProgram* p = CompileWithConfig(script, configPath, start);
    VM* vm = NewVM(p);
    bool ok = vm->runProgram();
    std::fflush(stdout);
    return ok ? 0 : 1;
  });
}

int RunTest(std::string_view script, std::string_view testName, std::string_view configPath) {
  return RunScriptMain([&]() -> int {
    Clock::time_point start = Clock::now();
    ZarnProgram* p = CompileWithConfig(script, configPath, start);
    std::string banner = std::string(kYellow) + "=== 执行测试   " + std::string(script) + " " + kReset + "\n";
    Print(banner);
    VM* vm = NewVM(p);
    std::vector<String*> tests;
    if (testName.empty()) {
      // Names are taken from the first compiled unit, before the program runs. A given testName is
      // used as it is, with no check here that such a function exists.
      tests = CollectTests(p->Compiler.empty() ? nullptr : p->Compiler[0]->Code);
    } else {
      tests.push_back(Intern(testName));
    }
    // The program runs before the tests so that its functions are declared. If it reports failure
    // the tests still run, but the status will be 1.
    bool programOk = vm->runProgram();
    int passed = 0;
    for (size_t i = 0; i < tests.size(); ++i) {
      if (RunTestFunction(vm, static_cast<int>(i) + 1, tests[i])) ++passed;
    }
    int failed = static_cast<int>(tests.size()) - passed;
    std::string done = std::string(kYellow) + "=== 完成测试   " + std::string(script) + " ( " +
                       std::to_string(MillisSince(start)) + " ms) " + kReset + "\n";
    Print(done);
    std::string stats = std::string(kYellow) + "=== 测试统计   共: " + std::to_string(tests.size()) + " ,成功: " +
                        std::to_string(passed) + " ,失败: " + std::to_string(failed) + " " + kReset + "\n";
    Print(stats);
    std::fflush(stdout);
    // Three tests with two passed give failed = 1 and status 1; no tests and a good program run
    // give 0.
    return failed > 0 || !programOk ? 1 : 0;
  });
}

}  // namespace zarn
