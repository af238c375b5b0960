// The registries: duplicate rule, lock-free lookups, the module cache and comment patterns.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "value/error.h"
#include "value/registry.h"

namespace zarn {
namespace {

// Checks the shared tables of globals and modules, the cache of resolved module paths, and the
// comment patterns. A refused registration raises StartupFailure, which this helper turns into its
// message; it takes a plain function pointer, so the lambdas given to it cannot capture. Nothing
// registered here is removed again, so each test needs names of its own, and running one twice in
// the same process would meet the duplicate rule.
std::string FailureOf(void (*f)()) {
  try {
    f();
  } catch (const StartupFailure& e) {
    return e.message;
  }
  return "no failure";
}

TEST(Registry, DuplicateNamesStopStartUp) {
  RegisterGlobal("kernelTestDup", Value::Number(1));
  EXPECT_EQ(FailureOf([] { RegisterGlobal("kernelTestDup", Value::Number(2)); }), "对象kernelTestDup已存在");
  // The refused second registration must leave the first value in place.
  EXPECT_EQ(LookupGlobal("kernelTestDup").AsNumber(), 1);
  // The value subsystem's own names are taken by start-up.
  EXPECT_EQ(FailureOf([] { RegisterGlobal("Error", Value::Null()); }), "对象Error已存在");
  // The name may not be registered in this program, so the duplicate rule is checked only if it
  // is.
  if (LookupGlobal("global")) {
    EXPECT_EQ(FailureOf([] { RegisterGlobal("global", Value::Null()); }), "对象global已存在");
  }

  Module* m = GcNew<Module>();
  RegisterModule("kerneltest", m);
  EXPECT_EQ(LookupModule("kerneltest"), m);
  // Module names are matched as written: a leading "./" is not stripped, and a miss gives null.
  EXPECT_EQ(LookupModule("./kerneltest"), nullptr);
  EXPECT_EQ(FailureOf([] { RegisterModule("kerneltest", GcNew<Module>()); }), "模块kerneltest已存在");
}

TEST(Registry, SetGlobalReplacesAndLookupsSeeIt) {
  EXPECT_TRUE(LookupGlobal(String::New("kernelTestAbsent")).IsEmpty());
  SetGlobal("kernelTestConfig", Value::Number(1));
  SetGlobal("kernelTestConfig", Value::Number(2));
  EXPECT_EQ(LookupGlobal(Intern("kernelTestConfig")).AsNumber(), 2);
  bool listed = false;
  for (auto& [k, v] : GlobalEntries()) listed |= k->view() == "kernelTestConfig";
  EXPECT_TRUE(listed);
}

TEST(Registry, ReadersNeverSeeATableBeingWritten) {
  std::atomic<bool> stop{false};
  std::atomic<long> hits{0};
  std::thread reader([&] {
    GcThreadScope g;
    String* name = Intern("Error");
    while (!stop) {
      if (LookupGlobal(name)) hits++;
    }
  });
  while (hits == 0) std::this_thread::yield();
  // Writing starts only after the reader has had a hit, so the 200 stores overlap with running
  // lookups.
  for (int i = 0; i < 200; i++) SetGlobal("kernelTestChurn" + std::to_string(i), Value::Number(i));
  stop = true;
  reader.join();
  EXPECT_TRUE(LookupGlobal("kernelTestChurn199"));
}


// A module registered with a maker is made on its first look-up, once, even when threads
// ask for it at the same moment; its name is taken from registration on.
std::atomic<int> gMade{0};
// The sleep keeps the making open for 20 ms, giving the other threads time to ask while the first
// is still inside.
Module* MakeSlowModule() {
  gMade++;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return GcNew<Module>();
}

TEST(Registry, ModuleMadeOnceOnFirstLookup) {
  RegisterModule("kernellazy", &MakeSlowModule);
  EXPECT_EQ(gMade, 0);
  EXPECT_EQ(FailureOf([] { RegisterModule("kernellazy", GcNew<Module>()); }), "模块kernellazy已存在");
  // Sized before the threads start, so each writes its own slot without a lock and nothing is
  // reallocated; the slots are read after the joins.
  std::vector<Module*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++) {
    threads.emplace_back([&seen, i] {
      GcThreadScope g;
      seen[i] = LookupModule("kernellazy");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gMade, 1);
  ASSERT_NE(seen[0], nullptr);
  for (Module* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(LookupModule("kernellazy"), seen[0]);
  EXPECT_EQ(gMade, 1);
}
TEST(Registry, ModuleCacheAndCommentPatterns) {
  // The key is the pair of importing file and requested path, so another request from the same
  // file misses.
  moduleCache().Set("/app/main.zjs", "./lib", "/app/lib.zjs");
  std::string resolved;
  ASSERT_TRUE(moduleCache().Get("/app/main.zjs", "./lib", resolved));
  EXPECT_EQ(resolved, "/app/lib.zjs");
  EXPECT_FALSE(moduleCache().Get("/app/main.zjs", "./other", resolved));

  std::string text;
  ASSERT_TRUE(RE2::PartialMatch("/**\n * Adds two.\n */", multiLinePattern(), &text));
  // The capture drops the delimiters and outer white space but keeps the inner line's star.
  EXPECT_EQ(text, "* Adds two.");
  ASSERT_TRUE(RE2::PartialMatch("/// @api get", singleLinePattern(), &text));
  EXPECT_EQ(text, "@api get");
  EXPECT_FALSE(RE2::PartialMatch("/* single star */", multiLinePattern(), &text));
  EXPECT_TRUE(variablesReference().empty());
}

}  // namespace
}  // namespace zarn
