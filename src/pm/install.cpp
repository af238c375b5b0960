// `install`: one package from the command line, or every dependency of the descriptor,
// each followed by its own dependencies.
#include <cstdio>
#include <filesystem>

#include "pm/pm.h"
#include "pm/pm_internal.h"

namespace zarn {

namespace pm {

namespace {

// The empty case is split off because substr(1) throws on an empty text.
std::string dropFirst(std::string_view s) { return s.empty() ? std::string() : std::string(s.substr(1)); }

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// "REPO@VERSION": the part after the last "@" is a version when it looks like one, so
// that "git@host:path" stays a repository text.
bool splitAtVersion(const std::string& arg, std::string& repo, std::string& version) {
  size_t at = arg.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= arg.size()) return false;
  std::string_view tail = std::string_view(arg).substr(at + 1);
  if (std::string_view("*~^v0123456789").find(tail[0]) == std::string_view::npos) return false;
  // Rejects addresses whose host happens to begin like a version: in "git@v1host:path" the tail
  // starts with "v" but holds a colon.
  if (tail.find_first_of("/:") != std::string_view::npos) return false;
  repo = arg.substr(0, at);
  version.assign(tail);
  return true;
}

}  // namespace

// Installs one package and then, depth first, its dependencies. Direct packages land in st.packs,
// those reached through others in st.trans, parents ahead of their children.
void Down(State& st, std::string_view name, std::string version, bool transitive, std::set<std::string>& ancestors) {
  // Without a version the newest tag becomes a caret range: v1.4.0 is recorded as "^1.4.0".
  if (version.empty()) version = Prefixed('^', dropFirst(GetVersion(name, "*0.0.0")));
  std::string path = GetZarnModulePath(name);
  CheckDependency(path, version);
  std::string folder = PackageFolder(path, version);
  std::optional<Package> pkg = LoadPackage(folder);
  // The first character is left out of the comparison, so a request for "^1.4.0" is met by an
  // installed v1.4.0 without a download.
  if (!pkg || dropFirst(pkg->Version) != dropFirst(version)) {
    out("正在下载  " + path + "   " + version + "\n");
    pkg = Clone(name, version);
  }
  if (transitive) {
    st.trans.push_back(path + "  " + version);
  } else {
    st.packs[path] = version;
  }
  // A package already on the current dependency path closes a cycle: it is installed.
  std::string key = path + "  v" + dropFirst(version);
  if (!ancestors.insert(key).second) return;
  for (const auto& [n, v] : pkg->Dependencies) Down(st, n, v, true, ancestors);
  // The set holds only the current path, so a package shared by two branches is walked in each of
  // them and not mistaken for a cycle.
  ancestors.erase(key);
}

}  // namespace pm

int PmInstall(const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  using namespace pm;
  try {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) Fail(ec.message());
    CreatePackage();
    std::string err;
    std::optional<Package> pkg = LoadPackage(cwd.string(), &err);
    if (!pkg) Fail(err);
    State st;
    // Starts from the recorded dependencies, so installing a single package keeps the others in
    // the descriptor.
    for (const auto& [n, v] : pkg->Dependencies) st.packs[n] = v;
    std::set<std::string> ancestors;
    if (args.empty()) {
      for (const auto& [n, v] : pkg->Dependencies) Down(st, n, v, false, ancestors);
    } else if (args.size() == 1) {
      std::string repo, version;
      if (splitAtVersion(args[0], repo, version)) {
        Down(st, repo, ValidVersion(version), false, ancestors);
      } else {
        Down(st, args[0], "", false, ancestors);
      }
    } else {
      Down(st, args[0], ValidVersion(args[1]), false, ancestors);
    }
    // Reached only when every Down call has succeeded; a failure throws past this point and the
    // collected lists are not written.
    pkg->Dependencies.clear();
    for (const auto& [n, v] : st.packs) pkg->Dependencies[n] = v;
    pkg->hasDependencies = true;
    pkg->TransDependencies = std::move(st.trans);
    pkg->hasTransDependencies = true;
    WritePackage(*pkg, "");
    out("安装完成\n");
    return 0;
  } catch (const PmExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    // Fail itself ends in a PmExit, and an exception thrown inside a handler is not caught by its
    // sibling handlers, so it needs a try of its own to become an exit status.
    try {
      Fail(e.what());
    } catch (const PmExit& x) {
      return x.status;
    }
  }
  return 1;
}

}  // namespace zarn
