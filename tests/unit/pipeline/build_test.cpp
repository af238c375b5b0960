// A build that encodes each statement as it is compiled writes the program file a build
// from whole compiled lists writes, and fails with the error the whole list would give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/pipeline.h"
#include "compiler/program_file.h"
#include "pipeline_test_util.h"
#include "value/error.h"

namespace zarn {
namespace {

using testing_pipeline::SettingsScope;
using testing_pipeline::TempDir;

ProgramFileSettings WriterSettings() {
  const Settings& s = GlobalSettings();
  ProgramFileSettings fs;
  fs.trimPath = s.TrimPath;
  fs.modulesPath = s.ZarnModulesPath;
  fs.mainPath = s.MainPath;
  return fs;
}

// The program file's bytes, or "EncodeError: <message>".
std::string Build(const std::string& entry, bool streamed) {
  CompileOptions options;
  options.encodeAsCompiled = streamed;
  ZarnProgram* p = Compile(entry, true, options);
  try {
    return BuildProgramFileParts(*p, WriterSettings()).Join();
  } catch (const EncodeError& e) {
    return "EncodeError: " + e.message;
  }
}

// Functions declared between other statements (hoisted in reverse order), nested bodies,
// imports with items and aliases, exports, try and for-of records.
constexpr const char* kEntry = R"(import { twice as t, label } from "./lib/util.zjs"
import * as more from "./lib/more.zjs"
let a = t(2)
function first(x, ...rest) { return function () { return x + rest.length } }
try { a = more.go(a) } catch (e) { console.log(e) } finally { a++ }
function second() { for (const [k, v] of [[1, 2]]) { a += k * v } }
const o = { a, ['k' + a]: [1, 2].map((v) => v * 2), get: function () { return this.a } }
export function third() { return label }
switch (a % 3) { case 0: console.log('z'); break; default: a-- }
export { o as out }
)";

TEST(StreamedBuild, WritesTheFileAWholeListBuildWrites) {
  TempDir d;
  std::string modules = d / "home/zarn_modules";
  std::string entry = d.Write("app/main.zjs", kEntry);
  d.Write("app/lib/util.zjs", "import { go } from \"./more.zjs\"\nexport function twice(n) { return go(n) * 2 }\nexport let label = 'u'\n");
  d.Write("app/lib/more.zjs", "export function go(n) { return n }\nfunction late() {}\n");
  d.Write("app/single.zjs", "function only() {}\n");
  d.Write("app/code.zjs", "console.log(1)\n");
  // Large enough to be encoded on a thread of its own, in several batches.
  std::string body;
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(i);
    body += "function f" + n + "(a) { try { return [a, '" + n + "'] } catch (e) { return e } }\n";
    body += "let v" + n + " = { k: " + n + ", s: `t${" + n + "}` }\nif (v" + n + ".k > 1) { v" + n + ".k-- }\n";
  }
  d.Write("app/large.zjs", std::string(kEntry) + body);
  struct Case {
    std::string entry;
    uint8_t cacheMode;  // 0: every file is encoded as compiled; 3: imported ones are cached
    bool trim;
  };
  const Case cases[] = {
      {entry, 0, false}, {entry, 0, true}, {entry, 3, false}, {entry, 3, true},
      {d / "app/single.zjs", 0, false}, {d / "app/code.zjs", 0, false}, {d / "app/large.zjs", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " cache " + std::to_string(c.cacheMode) + (c.trim ? " trimmed" : ""));
    SettingsScope s(modules, c.cacheMode);
    GlobalSettings().TrimPath = c.trim;
    std::string whole = Build(c.entry, false);
    ASSERT_EQ(whole.compare(0, 4, "ZARN"), 0) << whole;
    EXPECT_EQ(Build(c.entry, true), whole);
  }
}

TEST(StreamedBuild, RaisesTheErrorOfTheFirstFailingRecord) {
  TempDir d;
  std::string wide = "'" + std::string(70000, 'w') + "'";
  std::string args = "f(";
  for (int i = 0; i < 300; ++i) args += (i ? ",0" : "0");
  args += ")";
  // In the list, hoisted functions come first (the last declared first), then the code.
  const std::string sources[] = {
      // a failing code record before a hoisted function that fails
      "let a = " + wide + "\nfunction late() { " + args + " }\n",
      // two failing hoisted functions: the later one stands first
      "function one() { " + args + " }\nlet x = 1\nfunction two() { return " + wide + " }\n",
      "function one() { return " + wide + " }\nfunction two() { " + args + " }\n",
      // two failing code records, a sound hoisted function between them
      "let a = " + wide + "\nfunction ok() {}\n" + args + "\n",
      args + "\nlet a = " + wide + "\n",
  };
  SettingsScope s("", 0);
  for (const std::string& src : sources) {
    std::string entry = d.Write("e.zjs", src);
    std::string whole = Build(entry, false);
    ASSERT_EQ(whole.compare(0, 12, "EncodeError:"), 0) << src.substr(0, 40);
    EXPECT_EQ(Build(entry, true), whole) << src.substr(0, 40);
  }
}

}  // namespace
}  // namespace zarn
