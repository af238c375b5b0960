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

TEST(StringConcat, PiecesOfEveryShortLengthLandExactly) {
  // Short pieces are copied word-wise with overlapping ends; each length from 0 to 40,
  // into a text in place, into fresh small storage and into a new buffer.
  std::string all;
  for (int i = 0; i < 64; i++) all.push_back(static_cast<char>('A' + i % 58));
  for (size_t len = 0; len <= 40; len++) {
    std::string piece = all.substr(len % 7, len);
    for (size_t start : {size_t{0}, size_t{5}, size_t{63}, size_t{200}}) {
      std::string want(start, '.');
      String* s = String::New(want);
      for (int round = 0; round < 3; round++) {
        s = String::Concat(s, piece);
        want += piece;
        ASSERT_EQ(s->view(), want) << len << " " << start << " " << round;
      }
    }
  }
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
