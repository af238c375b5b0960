/*
 * Checks how comment texts are pulled out of script source: which kinds a type value selects, how
 * the markers are stripped, and how files are read. The first tests work on source strings, while
 * the fixture writes small scripts into a temporary directory to follow imports and to see what a
 * missing file does.
 */
#include "compiler/doc_comments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "value/error.h"

namespace zarn {
namespace {

using Texts = std::vector<std::string>;

// One source text, the type passed to GetComment, and the texts expected in source order.
struct CommentCase {
  const char* source;
  int type;
  Texts want;
};

TEST(DocComments, KeepsTheChannelsOfTheTypeAndStripsMarkers) {
  // Only blocks opening with two stars are stripped; others come back whole. On later lines the
  // leading star goes but the blank after it stays, so " * a" gives " a", and a line without a
  // star keeps its indent. A bare "//" has no text and is returned as it is. Types 4 and 0 select
  // nothing.
  const CommentCase cases[] = {
      {"/** hello */", kBlockComments, {"hello"}},
      {"/**   spaced\t*/", kBlockComments, {"spaced"}},
      {"/* plain */", kBlockComments, {"/* plain */"}},
      {"/*! other */", kAllComments, {"/*! other */"}},
      {"/**\n * a\n * b\n */", kBlockComments, {" a\n b"}},
      {"/**\n *a\r\n   indented\n */", kBlockComments, {"a\r\n   indented"}},
      {"// hi\nlet a = 1 /// x", kLineComments, {"hi", "x"}},
      {"//\nlet a = 1", kLineComments, {"//"}},
      {"// one\n/** two */\nlet x = 1 // three", kAllComments, {"one", "two", "three"}},
      {"// one\n/** two */", kBlockComments, {"two"}},
      {"// one\n/** two */", kLineComments, {"one"}},
      {"// one\n/** two */", 4, {}},
      {"// one\n/** two */", 0, {}},
      {"let s = '// not a comment'", kAllComments, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetComment(c.source, c.type), c.want) << c.source << " type " << c.type;
  }
}

TEST(DocComments, StrayCharactersCountAsLineComments) {
  // A character no lexer rule takes lands on the line-comment channel and stays unchanged.
  Texts got = GetComment("let a = 1\n\x01\n// c", kLineComments);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "\x01");
  EXPECT_EQ(got[1], "c");
  EXPECT_TRUE(GetComment("let a = 1\n\x01", kBlockComments).empty());
}

TEST(DocComments, RemoveMultiLineCharWithoutDoubleStarKeepsText) {
  EXPECT_EQ(RemoveMultiLineChar("/* x */"), "/* x */");
  EXPECT_EQ(RemoveMultiLineChar("/***/"), "");
  // Just one star is taken from the start of a later line, so "** b" becomes "* b".
  EXPECT_EQ(RemoveMultiLineChar("/** a\n** b */"), "a\n* b");
}

class DocCommentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("zarn_doc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read right after.
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  std::filesystem::path dir_;
};

TEST_F(DocCommentFiles, EntryFirstThenImportsAndMissingFilesGiveNothing) {
  // gone.zjs is never written: an import that cannot be found adds nothing and does not stop the
  // walk.
  write("main.zjs", "/** entry */\nimport { f } from './sub/lib.zjs'\nimport { g } from './gone.zjs'\n");
  write("sub/lib.zjs", "/** lib */\nexport function f() {}\n// line\n");
  EXPECT_EQ(GetCommentsFromFile(path("main.zjs"), kBlockComments), (Texts{"entry", "lib"}));
  EXPECT_EQ(GetCommentsFromFile(path("main.zjs"), kAllComments), (Texts{"entry", "lib", "line"}));
  EXPECT_TRUE(GetCommentsFromFile(path("nothing.zjs"), kAllComments).empty());
}

TEST_F(DocCommentFiles, OneFile) {
  write("sub/lib.zjs", "/** lib */\n// line\n");
  EXPECT_EQ(GetCommentsFromOneFile(path("sub/lib.zjs"), kAllComments), (Texts{"lib", "line"}));
  write("empty.zjs", "");
  EXPECT_TRUE(GetCommentsFromOneFile(path("empty.zjs"), kAllComments).empty());
  try {
    // Reading a single file raises an error when it is missing, whereas GetCommentsFromFile
    // returns an empty list.
    GetCommentsFromOneFile("no/such.zjs", kAllComments);
    FAIL() << "expected a raised error";
  } catch (const ScriptException& e) {
    ASSERT_TRUE(IsKind(e.value(), Kind::Error));
    EXPECT_EQ(e.value().As<Error>()->Message()->view(), "no such file 'no/such.zjs'");
  }
}

}  // namespace
}  // namespace zarn
