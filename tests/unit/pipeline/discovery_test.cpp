// The import line scanner, import resolution and the discovery walk.
#include "compiler/discovery.h"

#include <gtest/gtest.h>

#include <set>

#include "pipeline_test_util.h"

namespace zarn {
namespace {

using testing_pipeline::SettingsScope;
using testing_pipeline::TempDir;

// Line numbers start at 1 and belong to the line with the import word, not to the line with the
// quoted text.
struct ScanCase {
  const char* name;
  const char* source;
  std::vector<std::pair<std::string, int>> want;  // text, line
};

TEST(ScanImports, Table) {
  const ScanCase cases[] = {
      {"plain forms and line numbers",
       "import a from \"./a.zjs\"\n\nimport { b } from './b.zjs'\nimport * as c from \"./c.zjs\"\n",
       {{"./a.zjs", 1}, {"./b.zjs", 3}, {"./c.zjs", 4}}},
      {"apostrophe in a line comment hides nothing",
       "// don't stop here\nimport a from \"./a.zjs\"\nlet x = 1 // it's fine\nimport b from \"./b.zjs\"\n",
       {{"./a.zjs", 2}, {"./b.zjs", 4}}},
      {"an unterminated quote ends with its line", "let s = 'open\nimport a from \"./a.zjs\"\n", {{"./a.zjs", 2}}},
      {"block comments hide the lines they cover",
       "/*\nimport a from \"./a.zjs\"\n*/\nimport b from \"./b.zjs\"\n/* one line */ let z = 1\nimport c from \"./c.zjs\"\n",
       {{"./b.zjs", 4}, {"./c.zjs", 6}}},
      {"comment markers inside strings do not count",
       "let s = \"/*\"\nimport a from \"./a.zjs\"\nlet t = '*/' + \"//\"\nimport b from \"./b.zjs\"\n",
       {{"./a.zjs", 2}, {"./b.zjs", 4}}},
      {"a template string spans lines", "let t = `\nimport a from \"./a.zjs\"\n`\nimport b from \"./b.zjs\"\n",
       {{"./b.zjs", 4}}},
      {"escaped quotes stay inside their string", "let s = \"a\\\"/*\"\nimport a from \"./a.zjs\"\n",
       {{"./a.zjs", 2}}},
      {"commented-out import", "// import a from \"./a.zjs\"\n   //import b from './b.zjs'\n", {}},
      {"only the first import of a line", "import a from \"./a.zjs\"; import b from \"./b.zjs\"\n", {{"./a.zjs", 1}}},
      {"a statement over several lines counts on its first line",
       "import {\n  a, // first\n  /* more */ b\n} from\n  \"./a.zjs\"\nimport\n  c from './c.zjs'\n",
       {{"./a.zjs", 1}, {"./c.zjs", 6}}},
      {"no quoted text after the names", "import {\n  a\n}\nlet s = \"./a.zjs\"\nimport {\n  b\n", {}},
      {"native and trailing comment", "import core from \"core\" /* start\nimport x from \"./x.zjs\"\n*/\n",
       {{"core", 1}}},
      {"needs white space after import", "importx from \"./a.zjs\"\nimport\"./b.zjs\"\n", {}},
      {"an escaped backquote stays inside its template",
       "let t = `a\\`\nimport a from \"./a.zjs\"\n`\nimport b from \"./b.zjs\"\n", {{"./b.zjs", 4}}},
      {"a block comment closed after more stars", "/**\n * x\n **/\nimport a from \"./a.zjs\"\n", {{"./a.zjs", 4}}},
      {"last line without a line feed, CR LF lines", "let a = 1\r\nimport a from \"./a.zjs\"", {{"./a.zjs", 2}}},
      {"the last import's text lies lines after its last import word",
       "let x = 1\nimport {\n  a,\n  b\n} from './a.zjs'\nlet y = 2\n", {{"./a.zjs", 2}}},
      {"no import word at all", "let x = 'imp' + 'ort'\n", {}},
  };
  for (const ScanCase& c : cases) {
    std::vector<ScannedImport> got = ScanImports(c.source);
    std::vector<std::pair<std::string, int>> flat;
    // Flattened to pairs, so that one comparison covers text, line, order and count together.
    for (auto& g : got) flat.emplace_back(g.text, g.line);
    EXPECT_EQ(flat, c.want) << c.name;
  }
}

TEST(ResolveImport, RelativeNativeAndPackages) {
  TempDir d;
  std::string modules = d / "home/zarn_modules";
  // The descriptor lies one folder above the importer, so it is found by searching upward; its
  // capitalised key also has to be accepted.
  d.Write("proj/package.json",
          R"({"Dependencies": {"git.example/ab": "^1.0.0", "git.example/ab-extra": "v2.1.0",
              "git.example/ab/sub": "~3.0.0", "git.example/empty": ""}})");
  std::string importer = d.Write("proj/src/main.zjs", "");
  // An empty path stands for both a native module and an import that cannot be resolved; the
  // native flag tells them apart.
  struct Case {
    const char* text;
    bool native;
    std::string path;
  } cases[] = {
      {"core", true, ""},
      {"./x.zjs", false, d / "proj/src/x.zjs"},
      {"../lib/./y.zjs", false, d / "proj/lib/y.zjs"},
      {"git.example/ab/util.zjs", false, modules + "/git.example/ab/v1.0.0/util.zjs"},
      // A longer name that merely extends another name is its own package.
      {"git.example/ab-extra/util.zjs", false, modules + "/git.example/ab-extra/v2.1.0/util.zjs"},
      // Of two names that match on whole steps, the longest wins.
      {"git.example/ab/sub/z.zjs", false, modules + "/git.example/ab/sub/v3.0.0/z.zjs"},
      {"git.example/abc/z.zjs", false, ""},
      {"git.example/empty/z.zjs", false, ""},
      {"other.example/q/z.zjs", false, ""},
  };
  // A version turns into a folder name by dropping "^" or "~" and putting "v" in front: "^1.0.0"
  // becomes v1.0.0 and "~3.0.0" becomes v3.0.0, while "v2.1.0" stays as it is. Names match on
  // whole path steps, so "git.example/abc" does not fall under "git.example/ab", and an empty
  // version resolves to nothing.
  for (const Case& c : cases) {
    ResolvedImport r = ResolveImport(importer, c.text, modules);
    EXPECT_EQ(r.native, c.native) << c.text;
    EXPECT_EQ(r.path, c.path) << c.text;
  }
  // Without a modules folder package imports resolve to nothing.
  EXPECT_EQ(ResolveImport(importer, "git.example/ab/util.zjs", "").path, "");
  // Without a descriptor up to the top folder neither.
  TempDir bare;
  EXPECT_EQ(ResolveImport(bare.Write("m.zjs", ""), "git.example/ab/util.zjs", modules).path, "");
}

// Turns each record into one line of the form "file <- importer text:line". The temporary root is
// cut off, so the expected lines do not depend on where the folder was created.
std::vector<std::string> Describe(const GcVector<SourceFile*>& files, const std::string& root) {
  std::vector<std::string> out;
  auto rel = [&](String* s) {
    std::string v = s->str();
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test; other paths, such as the entry's empty importer, pass unchanged.
    return v.rfind(root, 0) == 0 ? v.substr(root.size()) : v;
  };
  for (SourceFile* f : files) {
    out.push_back(rel(f->FilePath) + " <- " + rel(f->ParentFilePath) + " " + f->Import->str() + ":" +
                  std::to_string(f->ImportLineNumber) + (f->Exists ? "" : " missing"));
  }
  return out;
}

// The result has one record per import, not per file, in breadth-first order: the entry, the
// imports of main.zjs, then those of b.zjs and of lib/c.zjs. Each file is expanded once, which
// ends the cycles: 1 + 5 + 2 + 1 = 9 records. The native "core" gets none.
TEST(AnalyzeImport, WalksCyclesOnceInAFixedOrder) {
  TempDir d;
  SettingsScope s("", 3);
  const std::string mainSrc =
      "import { b } from \"./b.zjs\"\nimport c from \"./lib/c.zjs\"\n"
      "import self from \"./main.zjs\"\nimport gone from \"./gone.zjs\"\n"
      "import core from \"core\"\nimport dir from \"./lib\"\n";
  std::string entry = d.Write("main.zjs", mainSrc);
  d.Write("b.zjs", "import m from \"./main.zjs\"\nimport c from \"./lib/c.zjs\"\n");
  d.Write("lib/c.zjs", "import b from \"../b.zjs\"\nexport default 1\n");
  std::vector<std::string> want = {
      "/main.zjs <-  :0",
      "/b.zjs <- /main.zjs ./b.zjs:1",
      "/lib/c.zjs <- /main.zjs ./lib/c.zjs:2",
      "/main.zjs <- /main.zjs ./main.zjs:3",
      "/gone.zjs <- /main.zjs ./gone.zjs:4 missing",
      "/lib <- /main.zjs ./lib:6",
      "/main.zjs <- /b.zjs ./main.zjs:1",
      "/lib/c.zjs <- /b.zjs ./lib/c.zjs:2",
      "/b.zjs <- /lib/c.zjs ../b.zjs:1",
  };
  // Repeated, so that an order depending on timing would show up as a difference between runs.
  for (int run = 0; run < 20; ++run) {
    GcVector<SourceFile*> files = AnalyzeImport(entry);
    // A mismatch ends the test here, since the checks below pick records by their position.
    ASSERT_EQ(Describe(files, d.path()), want);
    EXPECT_EQ(files[0]->FileContent->str(), mainSrc);
    EXPECT_EQ(files[2]->FileContent->str(), "import b from \"../b.zjs\"\nexport default 1\n");
    EXPECT_EQ(files[4]->Error->str(), "文件不存在");
    EXPECT_TRUE(files[5]->Exists);  // a folder exists, with empty content
    EXPECT_EQ(files[5]->FileContent->size(), 0u);
    // One String per path: the records of a file share it.
    EXPECT_EQ(files[1]->FilePath, files[8]->FilePath);
  }
}

TEST(AnalyzeImport, UnreadableEntryGivesNothing) {
  TempDir d;
  // An entry that cannot be read gives an empty list, unlike a missing import, which keeps a
  // record with Exists unset and an error text.
  EXPECT_TRUE(AnalyzeImport(d / "nope.zjs").empty());
  EXPECT_TRUE(AnalyzeImport(d.path()).empty());  // a folder is no script
}

TEST(AnalyzeImport, ManyFilesInParallel) {
  TempDir d;
  SettingsScope s("", 3);
  // A chain and a fan: every file imports the next one and the first one.
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    std::string src = "import first from \"./f0.zjs\"\n";
    // The last file has no successor and so carries one import instead of two.
    if (i + 1 < n) src += "import next from \"./f" + std::to_string(i + 1) + ".zjs\"\n";
    d.Write("f" + std::to_string(i) + ".zjs", src);
  }
  GcVector<SourceFile*> files = AnalyzeImport(d / "f0.zjs");
  // One record for the entry, two for each of the first 299 files and one for the last: 1 + 598 +
  // 1 = 600, although there are just 300 distinct files. The import of f0.zjs by itself counts as
  // well.
  ASSERT_EQ(files.size(), 1u + 2 * (n - 1) + 1);
  std::set<std::string> distinct;
  for (SourceFile* f : files) distinct.insert(f->FilePath->str());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(n));
}

}  // namespace
}  // namespace zarn
