// console.log's line and its write: lines written from many threads at once arrive whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "objects/console/console.h"
#include "value/array.h"
#include "value/object.h"
#include "value/string.h"

namespace zarn {
namespace {

TEST(ConsoleLine, JoinsConsoleFormsWithOneSpace) {
  EXPECT_EQ(ConsoleLine({}, nullptr), "\n");
  Value ab[] = {String::New("a"), String::New("b")};
  EXPECT_EQ(ConsoleLine(ab, nullptr), "\x1b[32m'a'\x1b[0m \x1b[32m'b'\x1b[0m\n");
  Object* o = NewObject();
  o->Set("x", Value::Number(1));
  Value mixed[] = {Value::Number(2), o, Value::Undefined()};
  EXPECT_EQ(ConsoleLine(mixed, nullptr),
            "\x1b[33m2\x1b[0m {\r\n  x: \x1b[33m1\x1b[0m,\r\n} \x1b[90mundefined\x1b[0m\n");
}

// Standard output is sent to a file while threads write long lines; every line must come
// back whole and every thread's lines must all be there.
TEST(ConsoleLine, ConcurrentLinesNeverInterleave) {
  char path[] = "/tmp/zarn_console_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 1), 1);

  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      // Longer than a stdio buffer, so a line written in pieces would show.
      std::string body(9000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) WriteConsoleLine(std::to_string(t) + ":" + body + "\n");
    });
  }
  for (auto& th : threads) th.join();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::map<int, int> counts;
  std::string line;
  int broken = 0;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      broken++;
      continue;
    }
    int t = std::stoi(line.substr(0, colon));
    std::string expect(9000, static_cast<char>('a' + t));
    if (line.substr(colon + 1) != expect) {
      broken++;
      continue;
    }
    counts[t]++;
  }
  unlink(path);
  EXPECT_EQ(broken, 0);
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(counts[t], kLines) << t;
}

}  // namespace
}  // namespace zarn
