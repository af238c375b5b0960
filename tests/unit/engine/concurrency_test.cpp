// Script values shared between threads without an interpreter lock: updates may be lost,
// but nothing may crash, tear or corrupt.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compiler/compiler.h"
#include "engine/function.h"
#include "engine/vm.h"
#include "util/gc.h"

namespace zarn {
namespace {

VM* runSource(const char* src) {
  CompileResult r = CompileSource(src, "/tmp/concurrency.zjs");
  ZarnProgram* p = NewProgram();
  auto* sf = GcNew<SourceFile>();
  sf->FilePath = String::New("/tmp/concurrency.zjs");
  auto* cf = GcNew<CompiledFile>();
  cf->Code = r.code;
  p->AddFile(sf, cf);
  VM* vm = NewVM(p);
  vm->run(r.code);
  return vm;
}

// Eight threads call one closure through RunFunction while it reads and writes an enclosing
// variable; meanwhile the main thread declares new variables in that same context.
TEST(Concurrency, ClosureSharedAcrossThreads) {
#if defined(__SANITIZE_THREAD__)
  GC_disable();  // the collector's stop signals cannot be delivered under ThreadSanitizer
#endif
  VM* vm = runSource(
      "let count = 0\n"
      "let items = []\n"
      "function bump(k) {\n"
      "  count = count + 1\n"
      "  items.push(k)\n"
      "  let local = {k: k, text: 'v' + k}\n"
      "  return local.text\n"
      "}\n");
  Variable* bump = vm->ctx->vars.Find(Intern("bump"));
  ASSERT_NE(bump, nullptr);
  Value fn = bump->value;
  constexpr int kThreads = 8, kCalls = 2000;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      GcThreadScope g;
      for (int i = 0; i < kCalls; i++) {
        Value arg = Value::Number(t * kCalls + i);
        Value r = RunFunctionIn(vm->ctx, fn, Args(&arg, 1));
        if (!r.IsString() || r.AsString()->view() != "v" + std::to_string(t * kCalls + i)) bad++;
      }
    });
  }
  for (int i = 0; i < 3000; i++) {
    vm->ctx->vars.Declare(Intern("extra" + std::to_string(i)), Value::Number(i), 2);
  }
  for (auto& t : ts) t.join();
#if defined(__SANITIZE_THREAD__)
  GC_enable();
#endif
  EXPECT_EQ(bad.load(), 0);
  Value count = vm->ctx->vars.Find(Intern("count"))->value;
  ASSERT_TRUE(count.IsNumber());
  EXPECT_GT(count.AsNumber(), 0);
  EXPECT_LE(count.AsNumber(), kThreads * kCalls);
  EXPECT_EQ(vm->ctx->vars.Find(Intern("extra2999"))->value.AsNumber(), 2999);
  EXPECT_NE(vm->ctx->vars.Find(Intern("bump")), nullptr);
}

}  // namespace
}  // namespace zarn
