// Text measures of the validation rules and the folder part of the entry path.
#include <gtest/gtest.h>

#include "objects/valid/valid.h"
#include "objects/zarn/zarn.h"

namespace zarn {
namespace {

// Counting goes by code point and not by byte: "中文字" holds nine UTF-8 bytes but counts 3.
TEST(ValidText, CodePoints) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("abcde"), 5u);
  EXPECT_EQ(CodePointCount("中文字"), 3u);
  // The literal is split because a hex escape swallows each hex digit after it, and "b" is one;
  // the four bytes make a single code point, so 1 + 1 + 1 = 3.
  EXPECT_EQ(CodePointCount("a\xF0\x9F\x98\x80" "b"), 3u);
  EXPECT_EQ(CodePointCount("\xFF\xFE"), 2u);  // broken bytes count one each
}

// White space at the ends is ignored, so " x\n" passes, but a control character left inside fails
// the text even beside visible letters, as in "a\tb".
TEST(ValidText, NotEmpty) {
  const std::pair<const char*, bool> cases[] = {
      {"a", true},          {"  a  ", true},        {"", false},
      {"   ", false},       {"\t\n", false},        {"a\tb", false},
      {"a\x7f", false},     {"\xE3\x80\x80", false}, {"\xE3\x80\x80x\xC2\xA0", true},
      {"中", true},         {"a\x01", false},       {" x\n", true},
  };
  for (auto [text, want] : cases) EXPECT_EQ(TextNotEmpty(text), want) << "[" << text << "]";
}

TEST(ZarnPaths, Dir) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c.zjs", "/a/b"}, {"/c.zjs", "/"},      {"c.zjs", "."},     {"", "."},
      {"a/b.zjs", "a"},       {"/a//b/./c", "/a/b"}, {"../x.zjs", ".."}, {"/a/../b/c", "/b"},
      {"/a/b/", "/a/b"},
  };
  for (auto [path, want] : cases) EXPECT_EQ(PathDir(path), want) << path;
  // A rooted path cannot climb above "/", while a relative one keeps the surplus: "a" cancels the
  // first ".." and the second stays.
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/../.."), "..");
}

}  // namespace
}  // namespace zarn
