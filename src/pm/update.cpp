// `update`: moves every range dependency to its newest matching tag and rebuilds the
// list of transitive dependencies from the installed descriptors.
#include <cstdio>
#include <filesystem>

#include "pm/pm.h"
#include "pm/pm_internal.h"

namespace zarn {

namespace pm {

namespace {

// Strips the prefix, "^1.2.0" to "1.2.0", so versions compare by number. Empty text stays empty,
// where substr(1) would throw.
std::string dropFirst(std::string_view s) { return s.empty() ? std::string() : std::string(s.substr(1)); }

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void GetTransDependencies(std::string_view name, std::string_view version, std::vector<std::string>& outList,
                          std::set<std::string>& ancestors) {
  std::string path = GetZarnModulePath(name);
  CheckDependency(path, version);
  std::string folder = PackageFolder(path, version);
  std::string err;
  std::optional<Package> pkg = LoadPackage(folder, &err);
  if (!pkg) Fail(err);
  // Built from the cleaned path and the bare number, so "^1.2.0" and "v1.2.0" count as the same
  // package when looking for a cycle.
  std::string key = path + "  v" + dropFirst(version);
  // Already on the current path: a cycle. The caller has listed this entry, so only its expansion
  // stops.
  if (!ancestors.insert(key).second) return;
  for (const auto& [n, v] : pkg->Dependencies) {
    outList.push_back(GetZarnModulePath(n) + "  " + v);
    GetTransDependencies(n, v, outList, ancestors);
  }
  // Removed again so that another branch can expand the same package; the list may therefore hold
  // repeats.
  ancestors.erase(key);
}

}  // namespace pm

int PmUpdate(const std::vector<std::string>&) {
  namespace fs = std::filesystem;
  using namespace pm;
  try {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) Fail(ec.message());
    std::string err;
    std::optional<Package> pkg = LoadPackage(cwd.string(), &err);
    if (!pkg) Fail(err);
    if (!pkg->Dependencies.empty()) {
      // Changes go into a copy, because the loop below is walking the original map.
      std::map<std::string, std::string> packs = pkg->Dependencies;
      for (const auto& [name, version] : pkg->Dependencies) {
        if (version.empty()) Fail("依赖 " + name + " 没有版本号");
        // A "v" prefix pins the exact version, so it is not moved.
        if (version[0] == 'v') continue;
        CheckDependency(name, version);
        std::string newest = GetVersion(name, version);
        // Keeps the range sign: "^1.2.0" with newest tag "v1.4.1" gives "^1.4.1".
        std::string next = version.substr(0, 1) + dropFirst(newest);
        CheckDependency(name, next);
        std::optional<Package> old = LoadPackage(PackageFolder(name, version));
        // Already at the newest version. Without an installed descriptor the package is cloned
        // even if its version stays the same.
        if (old && dropFirst(old->Version) == dropFirst(next)) continue;
        out("正在更新  " + name + "   " + version + " -> " + next + "\n");
        Package cloned = Clone(name, next);
        packs[name] = next;
        // The new version may need packages the old one did not: fetch them, so that the
        // transitive list below can be read from installed descriptors.
        State scratch;
        std::set<std::string> ancestors{name + "  v" + dropFirst(next)};
        for (const auto& [n, v] : cloned.Dependencies) Down(scratch, n, v, true, ancestors);
      }
      pkg->Dependencies = packs;
      pkg->hasDependencies = true;
      pkg->TransDependencies.clear();
      pkg->hasTransDependencies = true;
      for (const auto& [name, version] : packs) {
        std::set<std::string> ancestors;
        GetTransDependencies(name, version, pkg->TransDependencies, ancestors);
      }
      // Written last, so a failure in any step above leaves the project's descriptor as it was.
      WritePackage(*pkg, "");
    }
    out("更新完成\n");
    return 0;
  } catch (const PmExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    try {
      // Fail prints the line and throws PmExit, which is caught right here to give the status.
      Fail(e.what());
    } catch (const PmExit& x) {
      return x.status;
    }
  }
  return 1;
}

}  // namespace zarn
