// The `zarn` command line: its commands and flags, the help text and the clean action.
#include "cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/actions.h"
#include "cli/command.h"
#include "compiler/pipeline.h"
#include "engine/runner.h"
#include "engine/settings.h"
#include "log/exit.h"

namespace zarn {

namespace {

using cli::Command;

// Writes by length, so the text needs no terminating NUL and a "%" in it has no special meaning.
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Flag names start at column 8 in both row forms of helpText. With tab stops every 8 columns,
// "version" (7) ends at 15 and three tabs lead to column 32; "trimpath" (8) ends at 16 and two
// tabs lead to 32 as well.
std::string flagTabs(size_t nameLen) {
  if (nameLen <= 7) return "\t\t\t";
  if (nameLen <= 10) return "\t\t";
  return "\t";
}

std::string helpText(const Command& c) {
  std::string s = "使用方式:\n  命令 [参数]\n\n";
  if (!c.Commands().empty()) {
    // Sorting works on a copy of the pointers, so the command keeps its subcommands in the order
    // they were added.
    std::vector<const Command*> subs(c.Commands().begin(), c.Commands().end());
    std::sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    s += "可用命令:\n";
    for (const Command* sub : subs) {
      const std::string& name = sub->Name();
      std::string desc = name == "help" ? std::string("帮助信息") : sub->Description();
      s += "  ";
      s += name;
      // Descriptions line up at column 16: "build" ends at column 7 and needs two tabs, while
      // "update" ends at column 8 and needs one.
      s += (name == "help" || name.size() < 6) ? "\t\t" : "\t";
      s += desc;
      s += " \n";
    }
    s += "\n";
  }
  s += "参数:\n";
  std::vector<const cli::Flag*> flags;
  for (const auto& f : c.Flags()) flags.push_back(&f);
  std::sort(flags.begin(), flags.end(), [](const cli::Flag* a, const cli::Flag* b) { return a->name < b->name; });
  for (const cli::Flag* f : flags) {
    std::string tabs = flagTabs(f->name.size());
    if (f->name == "help") {
      s += "  -";
      s += f->shorthand;
      s += "  --" + f->name + tabs + "帮助信息\n";
    } else if (f->shorthand) {
      s += "  -";
      s += f->shorthand;
      s += "  --" + f->name + tabs + f->usage + " \n";
    } else {
      // Six blanks take the place of "  -x  ", so names without a shorthand start in the same
      // column as the others.
      s += "      --" + f->name + tabs + f->usage + " \n";
    }
  }
  s += "\n有关命令的详细信息，请使用 \"" + c.Path() + " [command] --help\".\n";
  return s;
}

// The text of a failed removal ("unlinkat PATH: permission denied").
std::string removalError(const std::filesystem::path& p, const std::error_code& ec) {
  std::string msg = ec.message();
  // Only an ASCII capital is changed, so a message that starts with a multibyte character stays
  // intact.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return "unlinkat " + p.string() + ": " + msg;
}

// The two flags are independent: package removes each entry of the modules folder except .cache,
// compile removes .cache alone, and with neither set nothing happens. Failures are printed and do
// not stop the rest.
void cleanCaches(bool package, bool compile) {
  namespace fs = std::filesystem;
  const std::string& modules = GlobalSettings().ZarnModulesPath;
  // Without a modules folder there is nothing of ours to remove (an empty path would
  // name the working folder).
  if (modules.empty()) return;
  if (package) {
    std::error_code ec;
    // The names are collected before anything is deleted, so the folder does not change under the
    // iterator.
    std::vector<std::string> names;
    for (fs::directory_iterator it(modules, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // A folder that could not be listed completely is left untouched rather than half cleaned.
    if (!ec) {
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        // The compiled files live in .cache, and removing them is the choice of the compile flag.
        if (name == ".cache") continue;
        fs::path p = (fs::path(modules) / name).lexically_normal();
        std::error_code rc;
        fs::remove_all(p, rc);
        if (rc) out("依赖缓存清除失败: " + removalError(p, rc) + "\n");
      }
    }
  }
  if (compile) {
    fs::path p = (fs::path(modules) / ".cache").lexically_normal();
    std::error_code rc;
    // A missing .cache is not an error for remove_all, so cleaning twice prints nothing.
    fs::remove_all(p, rc);
    if (rc) out("编译缓存清除失败: " + removalError(p, rc) + "\n");
  }
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter s the subtraction would wrap and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The options, declared once.
struct Options {
  bool version = false;
  std::string config;
  std::string prof;
  bool cleanPackage = false;
  bool cleanCompile = false;
  std::string testName;
};

constexpr const char* kCacheUsage =
    "编译缓存模式:0禁用,1只启用外部依赖缓存,2只启用当前项目缓存,3启用全部缓存(默认)";

// The flags keep pointers to fields of o and of the global settings, and the actions capture o by
// reference, so o must outlive the returned tree.
Command* buildCommands(Options& o) {
  Settings& s = GlobalSettings();
  // The default has to be set before parsing, since a flag writes its target only when it is
  // given. The root and build both declare "cache" with this same field as target.
  s.CompileCache = 3;

  // The minimum of 0 lets "zarn" and "zarn -v" through the argument check. The version is tested
  // before the empty argument list, or "zarn -v" would print the help.
  auto* root = new Command("zarn", "zarn命令行程序", 0, [&o](Command& self, const std::vector<std::string>& args) {
    if (o.version) {
      out("\x1b[32m" + GetVersion() + "\x1b[0m\n");
      return 0;
    }
    if (args.empty()) {
      self.PrintHelp();
      return 0;
    }
    if (!o.prof.empty()) {
      // The server is started before the script so that the whole run can be profiled; a nonzero
      // status ends the command here.
      if (int rc = StartProfServer(o.prof); rc != 0) return rc;
    }
    if (endsWith(args[0], ".qn")) return RunBinFile(args[0], o.config);
    return RunJsFile(args[0], o.config);
  });
  root->AddSwitch("version", 'v', "显示版本信息", &o.version);
  root->AddText("config", 'c', "配置文件", &o.config);
  root->AddUint8("cache", 0, kCacheUsage, &s.CompileCache);
  root->AddText("prof", 'p', "启动性能分析服务,该参数用于指定服务端口", &o.prof);
  // Setting the printer on the root is enough, because PrintHelp climbs the parents until it finds
  // one.
  root->SetHelpPrinter([](const Command& c) { out(helpText(c)); });

  auto* build = root->AddCommand(new Command("build [file]", "编译程序", 1, [](Command&, const std::vector<std::string>& a) {
    // The minimum of 1 guarantees a[0]. The second word is optional, and RunBuild gets an empty
    // output without it.
    return RunBuild(a[0], a.size() > 1 ? a[1] : std::string());
  }));
  build->AddUint8("cache", 0, kCacheUsage, &s.CompileCache);
  build->AddSwitch("trimpath", 0, "是否修剪文件的路径,默认:false", &s.TrimPath);

  auto* clean = root->AddCommand(new Command("clean", "清除缓存", 0, [&o](Command&, const std::vector<std::string>&) {
    cleanCaches(o.cleanPackage, o.cleanCompile);
    return 0;
  }));
  clean->AddSwitch("package", 0, "清除依赖缓存", &o.cleanPackage);
  clean->AddSwitch("compile", 0, "清除编译缓存", &o.cleanCompile);

  root->AddCommand(new Command("install [file]", "安装依赖", 0,
                               [](Command&, const std::vector<std::string>& a) { return PmInstall(a); }));

  root->AddCommand(new Command("debug [file]", "调试程序", 1, [&o](Command&, const std::vector<std::string>& a) {
    return RunDebug(a[0], o.config);
  }));

  auto* test = root->AddCommand(new Command("test [file]", "单元测试", 1, [&o](Command&, const std::vector<std::string>& a) {
    return RunTest(a[0], o.testName, o.config);
  }));
  test->AddText("name", 0, "测试方法名", &o.testName);
  // Flags are looked up only in the command that runs, so test needs its own "config"; it fills
  // the same field as the root's.
  test->AddText("config", 'c', "配置文件", &o.config);

  root->AddCommand(new Command("update [file]", "更新依赖", 0,
                               [](Command&, const std::vector<std::string>& a) { return PmUpdate(a); }));
  return root;
}

}  // namespace

int Start(int argc, char** argv) {
  // Static because the command tree holds addresses of its fields.
  static Options o;
  // Compile failures end the process the same way as every other deliberate end.
  SetPipelineExitHook(&ExitProcess);
  Command* root = buildCommands(o);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::string error;
  int status = root->Execute(args, error);
  // A filled error text marks a parse or argument failure. An action that fails leaves it empty,
  // and its status is returned below without a message from here.
  if (!error.empty()) {
    // The parser's own report on the error stream, the error text alone on standard output.
    std::fprintf(stderr, "Error: %s\nRun '%s --help' for usage.\n", error.c_str(), "zarn");
    out(error + "\n");
    std::fflush(stdout);
    return 1;
  }
  return status;
}

}  // namespace zarn
