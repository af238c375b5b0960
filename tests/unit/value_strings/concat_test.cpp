// Appending through shared buffers must never let one text see another's bytes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "value/string.h"

namespace zarn {
namespace {

TEST(StringConcat, BranchesFromOneTextStayApart) {
  String* base = String::New(std::string(100, 'a'));
  String* s = String::Concat(base, "b");  // now backed by a growable buffer
  String* x = String::Concat(s, "x");     // appends in place
  String* y = String::Concat(s, "y");     // s is no longer the tail: must copy
  EXPECT_EQ(s->view(), std::string(100, 'a') + "b");
  EXPECT_EQ(x->view(), std::string(100, 'a') + "bx");
  EXPECT_EQ(y->view(), std::string(100, 'a') + "by");
  EXPECT_EQ(String::Concat("<", x)->view(), "<" + std::string(100, 'a') + "bx");
}

TEST(StringConcat, LoopIsLinearAndExact) {
  String* s = String::Empty();
  std::string want;
  for (int i = 0; i < 20000; i++) {
    s = String::Concat(s, i % 2 ? "ab" : "c");
    want += i % 2 ? "ab" : "c";
  }
  EXPECT_EQ(s->view(), want);
  EXPECT_EQ(s->Hash(), String::New(want)->Hash());
}

TEST(StringConcat, RacingAppendersNeverOverwrite) {
  String* base = String::Concat(String::New(std::string(80, 'z')), "!");
  std::vector<String*> out(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      GcThreadScope g;
      out[t] = String::Concat(base, std::string(1, static_cast<char>('0' + t)));
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < 8; t++) {
    EXPECT_EQ(out[t]->view(), std::string(80, 'z') + "!" + static_cast<char>('0' + t));
  }
}

}  // namespace
}  // namespace zarn
