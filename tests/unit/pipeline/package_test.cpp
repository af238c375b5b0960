// The package descriptor: its written layout, reading, and the upward search.
#include "compiler/package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pipeline_test_util.h"

namespace zarn {
namespace {

using testing_pipeline::TempDir;

// Binary mode matters because the tests compare the written layout byte by byte; an unreadable
// file gives an empty string.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Package, WrittenLayout) {
  Package p;
  p.Name = "demo<&>";
  p.Version = "1.0.0";
  // hasTransDependencies stays unset, which is why that key is written as null; with the flag set,
  // an empty collection is written as {} or [] instead.
  p.hasDependencies = true;
  // Given in reverse order on purpose: the output lists the dependencies sorted by name.
  p.Dependencies = {{"z.example/b", "^2.0.0"}, {"a.example/a", "v1.0.0"}};
  EXPECT_EQ(p.MarshalIndent(),
            "{\n  \"name\": \"demo\\u003c\\u0026\\u003e\",\n  \"version\": \"1.0.0\",\n  \"dependencies\": {\n"
            "    \"a.example/a\": \"v1.0.0\",\n    \"z.example/b\": \"^2.0.0\"\n  },\n"
            "  \"transDependencies\": null\n}");
  EXPECT_EQ(p.MarshalJSON(),
            "{\"name\":\"demo\\u003c\\u0026\\u003e\",\"version\":\"1.0.0\",\"dependencies\":{\"a.example/a\":"
            "\"v1.0.0\",\"z.example/b\":\"^2.0.0\"},\"transDependencies\":null}");
  Package empty;
  empty.hasDependencies = true;
  empty.hasTransDependencies = true;
  EXPECT_EQ(empty.MarshalJSON(), "{\"name\":\"\",\"version\":\"\",\"dependencies\":{},\"transDependencies\":[]}");
}

// Keys match whatever their case and unknown ones such as "other" are skipped, but a known key
// with a value of the wrong type fails the whole parse, as does a top level that is not an object.
TEST(Package, ReadsKeysWithoutCaseAndRejectsBadInput) {
  std::string err;
  auto p = ParsePackage(R"({"NAME":"n","Version":"2","DEPENDENCIES":{"x/y":"^1"},"other":5,
                           "transdependencies":["x/y  v1"]})", &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->Name, "n");
  EXPECT_EQ(p->Version, "2");
  EXPECT_EQ(p->Dependencies.at("x/y"), "^1");
  EXPECT_EQ(p->TransDependencies, std::vector<std::string>{"x/y  v1"});
  EXPECT_FALSE(ParsePackage("{not json", &err));
  EXPECT_FALSE(ParsePackage(R"({"name": 5})", &err));
  EXPECT_FALSE(ParsePackage(R"({"dependencies": {"a": 1}})", &err));
  EXPECT_FALSE(ParsePackage("[1]", &err));
}

// ParsePackage keeps transDependencies, whereas LoadPackage empties the list and leaves it marked
// as present, so it is written back as [] and not as null.
TEST(Package, LoadAndWriteBackEmptiesTransDependencies) {
  TempDir d;
  d.Write("package.json", R"({"name":"n","version":"1","dependencies":{"a/b":"^1.0.0"},"transDependencies":["a/b  v1.0.0"]})");
  std::string err;
  auto p = LoadPackage(d.path(), &err);
  ASSERT_TRUE(p) << err;
  EXPECT_TRUE(p->TransDependencies.empty());
  p->Write(d / "out.json");
  EXPECT_EQ(ReadAll(d / "out.json"),
            "{\n  \"name\": \"n\",\n  \"version\": \"1\",\n  \"dependencies\": {\n    \"a/b\": \"^1.0.0\"\n  },\n"
            "  \"transDependencies\": []\n}");
  EXPECT_FALSE(LoadPackage(d / "nowhere", &err));
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST(Package, FindSearchesParentFolders) {
  TempDir d;
  d.Write("package.json", R"({"name":"top"})");
  d.Write("a/b/c/file.zjs", "");
  std::string path, err;
  // The search starts in the given folder and climbs three levels to the descriptor at the top,
  // whose full path is returned as well.
  auto p = FindAndReadPackageJSON(d / "a/b/c", &path, &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->Name, "top");
  EXPECT_EQ(path, d / "package.json");
  // The nearest descriptor decides: a broken one ends the search with a failure, and the sound one
  // further up is not used in its place.
  d.Write("a/package.json", "{broken");
  EXPECT_FALSE(FindAndReadPackageJSON(d / "a/b/c/", &path, &err));
  // Nothing up to the top folder.
  TempDir bare;
  EXPECT_FALSE(FindAndReadPackageJSON(bare.path(), &path, &err));
  EXPECT_EQ(err, "文件 package.json 不存在");
}

}  // namespace
}  // namespace zarn
