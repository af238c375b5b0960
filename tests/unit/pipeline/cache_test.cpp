// The compile cache through the whole pipeline: where files go, which mode reads what,
// freshness, import paths that changed, and builds that keep the undecoded bytes.
#include "compiler/cache.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "compiler/compiler.h"
#include "compiler/pipeline.h"
#include "engine/runner.h"
#include "pipeline_test_util.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {
namespace {

using testing_pipeline::CopyMtime;
using testing_pipeline::SetMtime;
using testing_pipeline::SettingsScope;
using testing_pipeline::TempDir;

// Any stat failure reads as absent, and a folder counts as existing too.
bool FileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Binary mode keeps the bytes exact for the comparisons below; a file that cannot be opened gives
// an empty string.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The encoded list of a cache file (empty when its checksum fails).
std::string CachedList(const std::string& p) {
  std::string file = ReadAll(p);
  std::optional<std::string_view> body = CacheFileBody(file);
  // The body is a view into the local file string, so it has to be copied out before that string
  // goes away.
  return body ? std::string(*body) : std::string();
}

TEST(CachePaths, ModuleAndProjectFiles) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string m = "/h/zarn_modules";
  // Module files keep their folder layout under .cache and swap their extension for .qn; a name
  // without an extension just gains it.
  EXPECT_EQ(CacheFilePath("/h/zarn_modules/g.example/x/v1.0.0/a.zjs", m), "/h/zarn_modules/.cache/g.example/x/v1.0.0/a.qn");
  EXPECT_EQ(CacheFilePath("/h/zarn_modules/g.example/x/v1.0.0/noext", m), "/h/zarn_modules/.cache/g.example/x/v1.0.0/noext.qn");
  // A project file may lie anywhere, so its cache name is the MD5 of its full path, placed in the
  // shared temp folder.
  EXPECT_EQ(CacheFilePath("/p/app/lib.zjs", m), "/h/zarn_modules/.cache/temp/" + Md5Hex("/p/app/lib.zjs"));
  EXPECT_TRUE(IsModuleFile("/h/zarn_modules/a.zjs", m));
  // The modules folder has to match in full, and an empty one contains no file at all.
  EXPECT_FALSE(IsModuleFile("/h/zarn_modul/a.zjs", m));
  EXPECT_FALSE(IsModuleFile("/h/zarn_modules/a.zjs", ""));
}

// An entry file importing one project file and one package (module) file.
struct Project {
  TempDir d;
  std::string modules, entry, proj, mod;
  // The descriptor's "^1.0.0" leads to the v1.0.0 folder, so the module file must be written there
  // for the import to resolve. Both sources are dated back, so that a cache file written now is
  // strictly newer than they are.
  Project() {
    modules = d / "home/zarn_modules";
    d.Write("app/package.json", R"({"dependencies": {"pkg.example/lib": "^1.0.0"}})");
    entry = d.Write("app/main.zjs", "import { p } from \"./proj.zjs\"\nimport { m } from \"pkg.example/lib/m.zjs\"\n");
    proj = d.Write("app/proj.zjs", "export const p = 1\n");
    mod = d.Write("home/zarn_modules/pkg.example/lib/v1.0.0/m.zjs", "export const m = 2\n");
    SetMtime(proj, -100);
    SetMtime(mod, -100);
  }
  std::string projCache() const { return CacheFilePath(proj, modules); }
  std::string modCache() const { return CacheFilePath(mod, modules); }
};

// Gives the file's index into the program's Compiler list, or -1 for a path the program does not
// hold. The lookup goes through the interned string because the index is keyed by it.
int Slot(ZarnProgram* p, const std::string& path) {
  auto it = p->ModuleIndex.find(Intern(path));
  return it == p->ModuleIndex.end() ? -1 : it->second;
}

// Compiled once and shared. Its code matches none of the project's sources, so meeting this list
// in a compiled program proves that it came from a cache file and not from the source.
const InstructList* Marker() {
  static const InstructList* m = CompileSource("let marker = 1", "/marker.zjs").code;
  return m;
}

// Replaces a cache file with the marker list, newer than its source.
void PlantMarker(const std::string& cache) {
  // The date is set after the write, since writing the file gives it a fresh time.
  WriteCache(cache, Marker());
  SetMtime(cache, 100);
}

// The table shows the mode working as bits: 1 lets module files be read from the cache, 2 lets
// project files be written and read. Mode 3 does both, and 7 behaves like 3.
TEST(CompileCache, ModesDecideWhatIsWrittenAndRead) {
  struct Case {
    uint8_t mode;
    bool projWritten, modRead, projRead;
  } cases[] = {
      {0, false, false, false}, {1, false, true, false}, {2, true, false, true},
      {3, true, true, true},    {7, true, true, true},
  };
  for (const Case& c : cases) {
    // Each mode gets a project of its own, so cache files left by the previous mode cannot
    // influence the result.
    Project pr;
    SettingsScope s(pr.modules, c.mode);
    ZarnProgram* first = Compile(pr.entry, false);
    ASSERT_EQ(first->Files.size(), 3u);
    // Module files get their cache file in every mode; project files only when read.
    EXPECT_TRUE(FileExists(pr.modCache())) << int(c.mode);
    EXPECT_EQ(FileExists(pr.projCache()), c.projWritten) << int(c.mode);
    PlantMarker(pr.modCache());
    // The project marker is planted even in modes 0 and 1, which did not write that file: a newer
    // cache file that happens to exist must still be ignored there.
    PlantMarker(pr.projCache());
    ZarnProgram* second = Compile(pr.entry, false);
    EXPECT_EQ(EqualLists(second->Compiler[Slot(second, pr.mod)]->Code, Marker()), c.modRead) << int(c.mode);
    EXPECT_EQ(EqualLists(second->Compiler[Slot(second, pr.proj)]->Code, Marker()), c.projRead) << int(c.mode);
    // The entry file is never cached.
    EXPECT_FALSE(EqualLists(second->Compiler[0]->Code, Marker()));
  }
}

TEST(CompileCache, ASourceNotStrictlyOlderIsCompiledAgain) {
  Project pr;
  SettingsScope s(pr.modules, 3);
  Compile(pr.entry, false);
  // The list cached by the first compile serves as the reference for what the unchanged source
  // should give.
  const InstructList* real = UnmarshalBinArray(CachedList(pr.projCache()));
  for (int way = 0; way < 2; ++way) {
    PlantMarker(pr.projCache());
    // A tie counts as stale, because a source saved within the same clock step as the cache write
    // could not be told apart from an older one.
    if (way == 0) CopyMtime(pr.projCache(), pr.proj);  // equal times
    else SetMtime(pr.proj, 200);                       // touched after caching
    ZarnProgram* p = Compile(pr.entry, false);
    EXPECT_TRUE(EqualLists(p->Compiler[Slot(p, pr.proj)]->Code, real)) << way;
    // ... and the cache file holds the fresh list again.
    EXPECT_TRUE(EqualLists(UnmarshalBinArray(CachedList(pr.projCache())), real)) << way;
    SetMtime(pr.proj, -100);
  }
  // No temporary files are left beside the cache files.
  for (auto& e : std::filesystem::recursive_directory_iterator(pr.modules + "/.cache")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(CompileCache, ImportPathsThatChangedAreAMiss) {
  Project pr;
  SettingsScope s(pr.modules, 3);
  pr.d.Write("app/other.zjs", "export default 3\n");
  pr.d.Write("app/proj.zjs", "import o from \"./other.zjs\"\nexport const p = 1\n");
  // Rewriting the source gave it a new time, so it is dated back again; otherwise freshness alone
  // could decide the outcome.
  SetMtime(pr.proj, -100);
  Compile(pr.entry, false);
  // A cached list whose import record points elsewhere (resolved under another layout).
  ImportResolver elsewhere = [](std::string_view, std::string_view) { return std::string("/elsewhere/other.zjs"); };
  // The source text is the same as the file's and just the resolver differs, so the resolved path
  // in the import record is what sets this list apart.
  const InstructList* stale = CompileSource("import o from \"./other.zjs\"\nexport const p = 1\n", pr.proj, elsewhere).code;
  WriteCache(pr.projCache(), stale);
  // Dated ahead, the stale list passes the time check, which leaves the import comparison as the
  // reason to reject it.
  SetMtime(pr.projCache(), 100);
  ZarnProgram* p = Compile(pr.entry, false);
  const InstructList* code = p->Compiler[Slot(p, pr.proj)]->Code;
  EXPECT_FALSE(EqualLists(code, stale));
  EXPECT_TRUE(ImportsMatchDiscovery(code, pr.proj));
  // The same list with the current paths is a hit.
  PlantMarker(pr.projCache());
  WriteCache(pr.projCache(), code);
  SetMtime(pr.projCache(), 100);
  // The slot comes from the earlier program; it still fits because both compiles walk the same
  // imports in the same order.
  EXPECT_TRUE(EqualLists(Compile(pr.entry, false)->Compiler[Slot(p, pr.proj)]->Code, code));
}

// With the second argument of Compile set to true, a cache hit hands over the encoded list in
// Bytes. That is the body without the header in front of it, hence the comparison with CachedList
// and not with the whole file. Once TrimPath is on, no bytes are kept for the same file.
TEST(CompileCache, BuildKeepsTheCachedBytes) {
  Project pr;
  SettingsScope s(pr.modules, 3);
  Compile(pr.entry, false);
  SetMtime(pr.modCache(), 100);
  ZarnProgram* p = Compile(pr.entry, true);
  CompiledFile* c = p->Compiler[Slot(p, pr.mod)];
  ASSERT_NE(c->Bytes, nullptr);
  EXPECT_EQ(c->Bytes->str(), CachedList(pr.modCache()));
  GlobalSettings().TrimPath = true;
  p = Compile(pr.entry, true);
  EXPECT_EQ(p->Compiler[Slot(p, pr.mod)]->Bytes, nullptr);
}

TEST(CompileCache, DamagedEntriesAreCompiledAgainAndRewritten) {
  Project pr;
  SettingsScope s(pr.modules, 3);
  pr.d.Write("app/proj.zjs", "export const p = 'cached text'\n");
  SetMtime(pr.proj, -100);
  Compile(pr.entry, false);
  const std::string good = ReadAll(pr.projCache());
  const InstructList* real = UnmarshalBinArray(CachedList(pr.projCache()));
  ASSERT_FALSE(CachedList(pr.projCache()).empty());
  size_t text = good.find("cached text");
  // Stops the test here if the constant is not stored as plain bytes, since the position is used
  // as an index below.
  ASSERT_NE(text, std::string::npos);
  // One changed byte in a constant (still a valid list), in the checksum, in the mark; a cut
  // file; a file of the layout without a checksum (the bare list).
  std::string constant = good, digest = good, mark = good;
  constant[text] = 'C';
  digest[6] ^= 1;
  mark[0] = 'X';
  // The list starts at byte 36, after the mark and the checksum. Dropping the last 3 bytes
  // therefore shortens the list while the header stays whole, and substr(36) leaves the list with
  // no header.
  const std::string damaged[] = {constant, digest, mark, good.substr(0, good.size() - 3), good.substr(36)};
  for (const std::string& bad : damaged) {
    { std::ofstream(pr.projCache(), std::ios::binary | std::ios::trunc) << bad; }
    // The damaged file is dated ahead, so a recompile here cannot be explained by its age.
    SetMtime(pr.projCache(), 100);
    ZarnProgram* p = Compile(pr.entry, false);
    EXPECT_TRUE(EqualLists(p->Compiler[Slot(p, pr.proj)]->Code, real));
    // Comparing whole files works because compiling the same source again yields the same bytes,
    // checksum included.
    EXPECT_EQ(ReadAll(pr.projCache()), good);
  }
}

TEST(CompileCache, TemporaryFilesOfGoneWritersAreRemoved) {
  Project pr;
  SettingsScope s(pr.modules, 3);
  Compile(pr.entry, false);
  std::string folder = std::filesystem::path(pr.projCache()).parent_path().string();
  // A pid that is not running: a child that has ended and been reaped.
  pid_t gone = fork();
  // _exit ends the child without running exit handlers or flushing the stream buffers it inherited
  // from the test process.
  if (gone == 0) _exit(0);
  // Until it is reaped, an ended child still occupies its pid and would look like an existing
  // process.
  waitpid(gone, nullptr, 0);
  std::string stale = folder + "/x.tmp" + std::to_string(gone) + "_0";
  // The parent of the test process stands in for another writer that is still at work, whose
  // partial file has to survive.
  std::string live = folder + "/y.tmp" + std::to_string(getppid()) + "_3";
  // There is no pid after ".tmp", so the name does not belong to a cache writer and is left alone.
  std::string other = folder + "/notes.tmp";
  for (const std::string& f : {stale, live, other}) std::ofstream(f) << "part";
  // The sweep is part of writing: storing one cache file clears its folder of leftovers from ended
  // processes.
  WriteCache(pr.projCache(), Marker());
  EXPECT_FALSE(FileExists(stale));
  EXPECT_TRUE(FileExists(live));
  EXPECT_TRUE(FileExists(other));
}

TEST(CompileCache, OffWithoutAModulesFolder) {
  Project pr;
  // Mode 3 would allow both reading and writing, so the empty modules folder is what switches the
  // cache off.
  SettingsScope s("", 3);
  // A separate entry without the package import is used, because packages cannot be resolved
  // without a modules folder.
  std::string only = pr.d.Write("app/only.zjs", "import { p } from \"./proj.zjs\"\n");
  ZarnProgram* p = Compile(only, false);
  EXPECT_EQ(p->Files.size(), 2u);
  EXPECT_FALSE(FileExists(pr.projCache()));
  CacheSettings cs;
  cs.mode = 3;
  SourceFile f;
  f.FilePath = String::New(pr.proj);
  f.ParentFilePath = String::New(pr.entry);
  // An empty path in the result means that there is no cache file for this source.
  EXPECT_TRUE(ReadCache(f, cs).path.empty());
}

// Three import lines with two spellings lead to one file, so the program holds the entry and a
// single module. An empty source still compiles to a valid list of size 0 and gets a cache file
// like others.
TEST(CompileCache, EmptyFilesAndRepeatedImports) {
  TempDir d;
  std::string modules = d / "home/zarn_modules";
  SettingsScope s(modules, 3);
  std::string entry = d.Write("main.zjs", "import a from \"./empty.zjs\"\nimport b from \"./empty.zjs\"\nimport c from \"./x/../empty.zjs\"\n");
  std::string empty = d.Write("empty.zjs", "");
  ZarnProgram* p = Compile(entry, false);
  ASSERT_EQ(p->Files.size(), 2u);
  EXPECT_EQ(p->Compiler[1]->Code->size, 0u);
  EXPECT_TRUE(FileExists(CacheFilePath(empty, modules)));
  std::string resolved;
  // Resolved imports are remembered under the importer and the text as written, so the roundabout
  // spelling has its own entry, which gives the cleaned path.
  EXPECT_TRUE(moduleCache().Get(entry, "./x/../empty.zjs", resolved));
  EXPECT_EQ(resolved, empty);
  // Index 0 names the importing file, here the entry; an import text it does not contain gives
  // null.
  EXPECT_EQ(GetModule(p, 0, "./empty.zjs"), p->Compiler[1]);
  EXPECT_EQ(GetModule(p, 0, "./nothing.zjs"), nullptr);
}

TEST(Runner, ConfigScriptKeepsMainPathAndGivesConfig) {
  TempDir d;
  SettingsScope s("", 3);
  std::string entry = d.Write("main.zjs", "let x = 1\n");
  std::string cfg = d.Write("conf.zjs", "export default { answer: 42 }\n");
  Compile(entry, false);
  // Both values are taken before the config script runs, because loading it must not replace the
  // main program's path and start time.
  std::string main = GlobalSettings().MainPath;
  auto start = GlobalSettings().StartTime;
  GetConfigFile(cfg);
  EXPECT_EQ(GlobalSettings().MainPath, main);
  EXPECT_EQ(GlobalSettings().StartTime, start);
  // The script's default export becomes reachable as the global "config".
  Value config = LookupGlobal("config");
  ASSERT_FALSE(config.IsEmpty());
  EXPECT_EQ(jsGetUserProperty(config, Intern("answer"), nullptr).AsNumber(), 42);
}

// The names come back in source order, "b" before "a", although hoisting puts the last declared
// function first in the list. "inner" is left out because it sits in a block, and "e" because it
// is exported.
TEST(Runner, CollectsTopLevelFunctionsInDeclarationOrder) {
  const InstructList* code =
      CompileSource("function b() {}\nlet v = 1\nfunction a() {}\n{ function inner() {} }\nexport function e() {}\n",
                    "/t.zjs")
          .code;
  std::vector<std::string> names;
  for (String* n : CollectTests(code)) names.push_back(n->str());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace zarn
