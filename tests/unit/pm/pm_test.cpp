// The package manager against bare git repositories made under a temporary folder. The
// user's git configuration (HOME/.gitconfig) rewrites https://example.test/ to those
// repositories, so every clone address resolves offline.
#include <git2.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "compiler/package.h"
#include "engine/settings.h"
#include "pm/netrc.h"
#include "pm/pm.h"
#include "pm/pm_internal.h"
#include "pm/semver.h"

// libgit2 1.5 leaks the match data of every regular-expression search that finds nothing
// (git_regexp_match returns before freeing it); it is not ours to free.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libpcre2-8.so\n"; }

namespace fs = std::filesystem;
using namespace zarn;
using namespace zarn::pm;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void sh(const std::string& cmd) {
  int rc = std::system(("set -e; " + cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The whole temporary tree, made once: HOME with the URL rewrite, the remotes folder.
struct World {
  fs::path root, home, remotes;
  World() {
    char tmpl[] = "/tmp/zarn-pm-XXXXXX";
    root = mkdtemp(tmpl);
    home = root / "home";
    remotes = root / "remotes";
    fs::create_directories(home);
    fs::create_directories(remotes);
    writeFile(home / ".gitconfig", "[url \"file://" + remotes.string() + "/\"]\n\tinsteadOf = https://example.test/\n");
    setenv("HOME", home.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

struct TagSpec {
  std::string tag;
  std::map<std::string, std::string> deps;  // written to the package's package.json
  bool descriptor = true;
};

// A bare repository remotes/<owner/name>.git whose tags each hold index.zjs naming the tag
// and (optionally) a package.json with dependencies, plus .gitignore and .github.
void makeRepo(const std::string& name, const std::vector<TagSpec>& tags) {
  fs::path work = world().root / "work" / name;
  fs::create_directories(work);
  std::string g = "git -C " + quote(work.string()) + " -c user.name=t -c user.email=t@example.test ";
  sh(g + "init -q");
  writeFile(work / ".gitignore", "*.tmp\n");
  writeFile(work / ".github" / "ci.yml", "x\n");
  for (const TagSpec& t : tags) {
    writeFile(work / "index.zjs", "export default \"" + t.tag + "\"\n");
    if (t.descriptor) {
      Package p;
      p.Name = "written-by-author";
      p.Version = "v0.0.0";
      p.Dependencies = t.deps;
      p.hasDependencies = true;
      writeFile(work / "package.json", p.MarshalIndent());
    } else {
      fs::remove(work / "package.json");
    }
    sh(g + "add -A && " + g + "commit -q --allow-empty -m " + quote(t.tag.empty() ? "untagged" : t.tag));
    if (!t.tag.empty()) sh(g + "tag -a -m " + quote(t.tag) + " " + quote(t.tag));
  }
  fs::path bare = world().remotes / (name + ".git");
  fs::create_directories(bare.parent_path());
  sh("git clone -q --bare " + quote(work.string()) + " " + quote(bare.string()));
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

class PmTest : public ::testing::Test {
 protected:
  fs::path dir, modules, saved;
  std::istringstream input;

  void SetUp() override {
    World& w = world();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = w.root / "tests" / info->name();
    modules = dir / "modules";
    fs::create_directories(dir / "project");
    saved = fs::current_path();
    fs::current_path(dir / "project");
    GlobalSettings().ZarnModulesPath = modules.string();
    setenv("HOME", w.home.c_str(), 1);
    SetPmInput(&input);
  }
  void TearDown() override {
    fs::current_path(saved);
    SetPmInput(nullptr);
  }

  void project(const std::map<std::string, std::string>& deps) {
    Package p;
    p.Name = "app";
    p.Version = "v0.0.1";
    p.Dependencies = deps;
    p.hasDependencies = true;
    writeFile("package.json", p.MarshalIndent());
  }
  Package descriptor(const fs::path& folder = ".") {
    std::string err;
    auto p = LoadPackage(folder.string(), &err);
    EXPECT_TRUE(p) << err;
    return p ? *p : Package{};
  }
  // The transitive list as written (LoadPackage empties it).
  std::vector<std::string> writtenTrans() {
    auto p = ParsePackage(readFile("package.json"));
    return p ? p->TransDependencies : std::vector<std::string>{};
  }
  Result run(bool update, std::vector<std::string> args, const std::string& stdinText = "") {
    input.clear();
    input.str(stdinText);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int st = update ? PmUpdate(args) : PmInstall(args);
    std::string o = ::testing::internal::GetCapturedStdout();
    std::string e = ::testing::internal::GetCapturedStderr();
    return {st, o, e};
  }
  fs::path pkgFolder(const std::string& repoPath, const std::string& tag) { return modules / repoPath / tag; }
};

const std::string kRed = "\x1b[31m";
const std::string kReset = "\x1b[0m";
std::string failLine(const std::string& text) { return kRed + "失败 " + text + " " + kReset + "\n"; }

// ---- pure rules ------------------------------------------------------------------

TEST(PmRules, RepositoryPathAndCloneAddress) {
  struct Case {
    const char* repo;
    const char* path;
    const char* address;
  } cases[] = {
      {"github.com/a/b", "github.com/a/b", "https://github.com/a/b.git"},
      {"https://github.com/a/b.git", "github.com/a/b", "https://github.com/a/b.git"},
      {"http://host:8080/a/b", "host/8080/a/b", "http://host:8080/a/b.git"},
      {"git@github.com:a/b.git", "github.com/a/b", "https://git@github.com:a/b.git"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetZarnModulePath(c.repo), c.path) << c.repo;
    EXPECT_EQ(CloneAddress(c.repo), c.address) << c.repo;
  }
}

TEST(PmRules, SafeNamesAndVersions) {
  for (const char* ok : {"github.com/a/b", "host/8080/a/b", "a"}) EXPECT_TRUE(IsSafeRepoPath(ok)) << ok;
  for (const char* bad : {"", "/etc/x", "a//b", "a/./b", "a/../b", "..", "a\\b", "a/b/", "tmp-repo/x", ".cache/x",
                          "a\nb"})
    EXPECT_FALSE(IsSafeRepoPath(bad)) << bad;
  for (const char* ok : {"^1.2.0", "v1.2.0", "~0.0.1", "*3.0.0", "^1.0.0-rc.1", "^1.2"}) EXPECT_TRUE(IsSafeVersion(ok)) << ok;
  for (const char* bad : {"", "^", "1.2.0", "^v1.2.0", "^../../x", "v1.0.0/../..", "x1.0.0", "^1.0.0 "})
    EXPECT_FALSE(IsSafeVersion(bad)) << bad;
}

TEST(PmRules, ValidVersion) {
  EXPECT_EQ(ValidVersion("2.0.0"), "^2.0.0");
  for (const char* v : {"^1.2.3", "~1.2.3", "*1.2.3", "v10.20.30"}) EXPECT_EQ(ValidVersion(v), v);
  for (const char* bad : {"2.0", "v2", "x1.0.0", "1.0.0-rc1", "^^1.0.0", ""}) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(ValidVersion(bad), PmExit) << bad;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kRed + "版本号格式错误 " + kReset + "\n");
  }
}

TEST(PmRules, SemVerOrder) {
  // Ascending precedence.
  const char* order[] = {"v0.9.0", "v1.0.0-alpha", "v1.0.0-alpha.1", "v1.0.0-alpha.beta", "v1.0.0-beta.2",
                         "v1.0.0-beta.11", "v1.0.0-rc.1", "v1.0.0", "v1.0.1", "v1.2", "v1.10.0", "v2.0.0"};
  for (size_t i = 0; i + 1 < std::size(order); i++) {
    auto a = ParseSemVer(order[i]), b = ParseSemVer(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_LT(CompareSemVer(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(CompareSemVer(*b, *a), 0);
  }
  auto p = ParseSemVer("v1.2");
  EXPECT_EQ(p->patch, 0u);
  EXPECT_EQ(CompareSemVer(*ParseSemVer("1.0.0+build.5"), *ParseSemVer("v1.0.0")), 0);
  for (const char* bad : {"", "v", "1.", "1..2", "1.2.3-", "1.2.3-a..b", "1.2.3+", "x1.2.3", "1.2.3.4", "v1.0.0^{}",
                          "99999999999999999999.0.0"})
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
}

TEST(PmRules, ResolveVersion) {
  std::vector<std::string> tags = {"v1.1.0", "v2.0.0", "v1.2.0", "v1.2.5", "v1.2.0", "v1.3.0-rc.1", "latest",
                                   "3.0.0", "v1.0.0^{}"};
  struct Case {
    const char* version;
    const char* want;  // tag, or the failure text
    bool ok;
  } cases[] = {
      {"*0.0.0", "v2.0.0", true},
      {"^1.0.0", "v1.3.0-rc.1", true},
      {"~1.2.0", "v1.2.5", true},
      {"^1.4.0", "v1.3.0-rc.1", true},  // lower versions qualify too
      {"~1.1.7", "v1.1.0", true},
      {"v1.2.5", "v1.2.5", true},
      {"v1.9.9", "r 不存在版本 v1.9.9 ", false},
      {"^4.0.0", "没有找到与 ^4.0.0 兼容的版本", false},
      {"^x", "无效的版本号: ^x", false},
      {"=1.0.0", "未知的前缀: =", false},
  };
  for (const Case& c : cases) {
    std::string err;
    auto got = ResolveVersion("r", tags, c.version, &err);
    if (c.ok) {
      EXPECT_EQ(got.value_or("<" + err + ">"), c.want) << c.version;
    } else {
      EXPECT_FALSE(got) << c.version;
      EXPECT_EQ(err, c.want) << c.version;
    }
  }
  std::string err;
  // Tags that are not "v" versions are no versions: "3.0.0" would be fetched as "v.0.0".
  EXPECT_FALSE(ResolveVersion("host/x", {"latest", "3.0.0", "release-1"}, "*0.0.0", &err));
  EXPECT_EQ(err, "host/x中没有版本标签");
}

TEST(PmRules, NetrcAndUrls) {
  auto entries = ParseNetrc(
      "# credentials\nmachine other.test login o password op\n"
      "macdef init\ncd /tmp\nmachine fake login no\n\n"
      "machine host.test:8443\n  login \"al ice\"\n  password s3cret\n  account x\n"
      "machine host.test:8443 login second password second\ndefault login d password dp\n");
  const NetrcEntry* e = FindMachine(entries, "host.test:8443");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->login, "al ice");
  EXPECT_EQ(e->password, "s3cret");
  EXPECT_FALSE(FindMachine(entries, "fake"));  // inside the macro body
  EXPECT_FALSE(FindMachine(entries, "host.test"));
  EXPECT_FALSE(FindMachine(entries, "nowhere"));  // "default" is not a machine

  UrlParts u;
  std::string err;
  ASSERT_TRUE(ParseUrl("https://user@Host.test:8443/a/b.git", u, err));
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "Host.test:8443");
  EXPECT_EQ(u.port, "8443");
  EXPECT_FALSE(ParseUrl("https://git@github.com:a/b.git", u, err));
  EXPECT_EQ(err, "parse \"https://git@github.com:a/b.git\": invalid port \":a\" after host");

  struct Case {
    const char* clone;
    const char* request;
    bool send;
  } cases[] = {
      {"https://host.test/a.git", "https://host.test/a.git/info/refs", true},
      {"https://host.test/a.git", "https://HOST.test:443/a.git", true},
      {"https://host.test:8443/a.git", "https://host.test:8443/x", true},
      {"https://host.test:8443/a.git", "https://host.test/x", false},
      {"https://host.test/a.git", "https://evil.test/a.git", false},  // redirected elsewhere
      {"https://host.test/a.git", "http://host.test/a.git", false},   // downgraded
      {"http://host.test/a.git", "http://host.test/a.git", false},    // never in clear text
      {"https://host.test/a.git", "file:///tmp/a.git", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MaySendCredentials(c.clone, c.request), c.send) << c.clone << " " << c.request;
}

TEST_F(PmTest, NetrcMissingUnreadableAndMatched) {
  setenv("HOME", dir.c_str(), 1);
  EXPECT_FALSE(GetAuth("https://host.test/a.git"));  // no file: no credentials
  writeFile(dir / ".netrc", "machine host.test:8443 login al password pw\n");
  auto c = GetAuth("https://host.test:8443/a.git");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->login + ":" + c->password, "al:pw");
  EXPECT_FALSE(GetAuth("https://host.test/a.git"));
  fs::remove(dir / ".netrc");
  fs::create_directories(dir / ".netrc");  // exists but cannot be read
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(GetAuth("https://host.test/a.git"), PmExit);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("无法读取 .netrc 文件: read " + (dir / ".netrc").string() + ": Is a directory"), std::string::npos)
      << err;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(GetAuth("https://git@github.com:a/b.git"), PmExit);
  err = ::testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD hh:mm:ss message"
  EXPECT_EQ(err.substr(4, 1) + err.substr(7, 1) + err.substr(13, 1), "//:") << err;
  EXPECT_NE(err.find(" 无法解析 URL: parse "), std::string::npos) << err;
}

// ---- install and update against local repositories --------------------------------

TEST_F(PmTest, InstallNewestTag) {
  makeRepo("t1/lib", {{"v1.0.0", {}}, {"v2.3.1", {}}, {"v2.0.0", {}}, {"nightly", {}}});
  project({});
  Result r = run(false, {"https://example.test/t1/lib.git"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "正在下载  example.test/t1/lib   ^2.3.1\n安装完成\n");
  EXPECT_EQ(descriptor().Dependencies, (std::map<std::string, std::string>{{"example.test/t1/lib", "^2.3.1"}}));
  fs::path f = pkgFolder("example.test/t1/lib", "v2.3.1");
  EXPECT_EQ(readFile(f / "index.zjs"), "export default \"v2.3.1\"\n");
  for (const char* gone : {".git", ".github", ".gitignore"}) EXPECT_FALSE(fs::exists(f / gone)) << gone;
  Package installed = descriptor(f);
  EXPECT_EQ(installed.Name, "example.test/t1/lib");
  EXPECT_EQ(installed.Version, "v2.3.1");
  EXPECT_FALSE(fs::exists(modules / "tmp-repo"));
  EXPECT_EQ(writtenTrans(), std::vector<std::string>{});

  // Present already: nothing is downloaded again.
  r = run(false, {"example.test/t1/lib"});
  EXPECT_EQ(r.out, "安装完成\n");
}

TEST_F(PmTest, InstallGivenVersionAndInvalidVersion) {
  makeRepo("t2/lib", {{"v1.0.0", {}}, {"v2.0.0", {}}, {"v2.3.1", {}}});
  project({});
  Result r = run(false, {"example.test/t2/lib", "2.0.0"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "正在下载  example.test/t2/lib   ^2.0.0\n安装完成\n");
  EXPECT_EQ(readFile(pkgFolder("example.test/t2/lib", "v2.0.0") / "index.zjs"), "export default \"v2.0.0\"\n");
  EXPECT_EQ(descriptor().Dependencies.at("example.test/t2/lib"), "^2.0.0");

  r = run(false, {"example.test/t2/lib@v1.0.0"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(descriptor().Dependencies.at("example.test/t2/lib"), "v1.0.0");

  std::string before = readFile("package.json");
  r = run(false, {"example.test/t2/lib", "2.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kRed + "版本号格式错误 " + kReset + "\n");
  EXPECT_EQ(readFile("package.json"), before);

  r = run(false, {"example.test/t2/lib", "v9.9.9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("正在下载  example.test/t2/lib   v9.9.9\n" + kRed + "失败 "), std::string::npos) << r.out;
}

TEST_F(PmTest, InstallFromDescriptorAndUpdateRanges) {
  makeRepo("t3/caret", {{"v1.2.0", {}}, {"v1.9.0", {}}, {"v2.0.0", {}}});
  makeRepo("t3/tilde", {{"v1.2.0", {}}, {"v1.2.5", {}}, {"v1.3.0", {}}});
  makeRepo("t3/star", {{"v1.0.0", {}}, {"v3.0.0", {}}});
  makeRepo("t3/pinned", {{"v1.0.0", {}}, {"v1.1.0", {}}});
  project({{"example.test/t3/caret", "^1.2.0"},
           {"example.test/t3/tilde", "~1.2.0"},
           {"example.test/t3/star", "*1.0.0"},
           {"example.test/t3/pinned", "v1.0.0"}});
  Result r = run(false, {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "正在下载  example.test/t3/caret   ^1.2.0\n"
            "正在下载  example.test/t3/pinned   v1.0.0\n"
            "正在下载  example.test/t3/star   *1.0.0\n"
            "正在下载  example.test/t3/tilde   ~1.2.0\n"
            "安装完成\n");
  EXPECT_EQ(readFile(pkgFolder("example.test/t3/caret", "v1.2.0") / "index.zjs"), "export default \"v1.2.0\"\n");

  r = run(true, {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "正在更新  example.test/t3/caret   ^1.2.0 -> ^1.9.0\n"
            "正在更新  example.test/t3/star   *1.0.0 -> *3.0.0\n"
            "正在更新  example.test/t3/tilde   ~1.2.0 -> ~1.2.5\n"
            "更新完成\n");
  EXPECT_EQ(descriptor().Dependencies, (std::map<std::string, std::string>{{"example.test/t3/caret", "^1.9.0"},
                                                                           {"example.test/t3/pinned", "v1.0.0"},
                                                                           {"example.test/t3/star", "*3.0.0"},
                                                                           {"example.test/t3/tilde", "~1.2.5"}}));
  EXPECT_TRUE(fs::exists(pkgFolder("example.test/t3/caret", "v1.2.0")));  // the old folder stays
  EXPECT_EQ(readFile(pkgFolder("example.test/t3/caret", "v1.9.0") / "index.zjs"), "export default \"v1.9.0\"\n");
  EXPECT_EQ(readFile(pkgFolder("example.test/t3/star", "v3.0.0") / "index.zjs"), "export default \"v3.0.0\"\n");
  EXPECT_FALSE(fs::exists(pkgFolder("example.test/t3/pinned", "v1.1.0")));

  // Nothing newer: nothing changes.
  r = run(true, {});
  EXPECT_EQ(r.out, "更新完成\n");
}

TEST_F(PmTest, TransitiveDependenciesAndCycles) {
  makeRepo("t4/d", {{"v1.0.0", {}}});
  makeRepo("t4/b", {{"v1.0.0", {{"example.test/t4/d", "^1.0.0"}}}});
  makeRepo("t4/c", {{"v1.0.0", {{"example.test/t4/d", "^1.0.0"}}}});
  makeRepo("t4/a", {{"v1.0.0", {{"example.test/t4/b", "^1.0.0"}, {"example.test/t4/c", "^1.0.0"}}}});
  project({});
  Result r = run(false, {"example.test/t4/a"});
  EXPECT_EQ(r.status, 0) << r.out;
  // d is reached twice, downloaded once and listed twice.
  EXPECT_EQ(r.out,
            "正在下载  example.test/t4/a   ^1.0.0\n"
            "正在下载  example.test/t4/b   ^1.0.0\n"
            "正在下载  example.test/t4/d   ^1.0.0\n"
            "正在下载  example.test/t4/c   ^1.0.0\n"
            "安装完成\n");
  std::vector<std::string> want = {"example.test/t4/b  ^1.0.0", "example.test/t4/d  ^1.0.0",
                                   "example.test/t4/c  ^1.0.0", "example.test/t4/d  ^1.0.0"};
  EXPECT_EQ(writtenTrans(), want);
  EXPECT_EQ(descriptor().Dependencies.size(), 1u);
  r = run(true, {});
  EXPECT_EQ(r.out, "更新完成\n");
  EXPECT_EQ(writtenTrans(), want);

  // x -> y -> x: each installed once, and the run ends.
  makeRepo("t4/x", {{"v1.0.0", {{"example.test/t4/y", "^1.0.0"}}}});
  makeRepo("t4/y", {{"v1.0.0", {{"example.test/t4/x", "^1.0.0"}}}});
  r = run(false, {"example.test/t4/x"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "正在下载  example.test/t4/x   ^1.0.0\n正在下载  example.test/t4/y   ^1.0.0\n安装完成\n");
  r = run(true, {});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(PmTest, UpdateFetchesDependenciesOfTheNewVersion) {
  makeRepo("t5/dep", {{"v1.0.0", {}}});
  makeRepo("t5/lib", {{"v1.0.0", {}}, {"v1.1.0", {{"example.test/t5/dep", "^1.0.0"}}}});
  project({{"example.test/t5/lib", "^1.0.0"}});
  ASSERT_EQ(run(false, {}).status, 0);
  Result r = run(true, {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "正在更新  example.test/t5/lib   ^1.0.0 -> ^1.1.0\n"
            "正在下载  example.test/t5/dep   ^1.0.0\n"
            "更新完成\n");
  EXPECT_EQ(writtenTrans(), std::vector<std::string>{"example.test/t5/dep  ^1.0.0"});
}

TEST_F(PmTest, RepositoryWithoutVersionTags) {
  makeRepo("t6/none", {{"", {}}});
  makeRepo("t6/odd", {{"release", {}}, {"1.0.0", {}}});
  project({});
  for (const char* repo : {"example.test/t6/none", "example.test/t6/odd"}) {
    Result r = run(false, {repo});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failLine(std::string(repo) + "中没有版本标签"));
  }
  EXPECT_FALSE(fs::exists(modules / "tmp-repo"));
  Result r = run(false, {"example.test/t6/missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(kRed + "失败 ", 0), 0u) << r.out;
}

TEST_F(PmTest, MaliciousDescriptorsRefused) {
  makeRepo("t7/evil", {{"v1.0.0", {{"example.test/../../../escape", "^1.0.0"}}}});
  makeRepo("t7/badver", {{"v1.0.0", {{"example.test/t7/ok", "^../../../../escape"}}}});
  makeRepo("t7/abs", {{"v1.0.0", {{"/tmp/escape", "^1.0.0"}}}});
  project({});
  struct Case {
    const char* repo;
    std::string failure;
  } cases[] = {
      {"example.test/t7/evil", "非法的包名: example.test/../../../escape"},
      {"example.test/t7/badver", "非法的版本号: example.test/t7/ok ^../../../../escape"},
      {"example.test/t7/abs", "非法的包名: /tmp/escape"},
  };
  for (const Case& c : cases) {
    Result r = run(false, {c.repo});
    EXPECT_EQ(r.status, 1) << c.repo;
    EXPECT_EQ(r.out, "正在下载  " + std::string(c.repo) + "   ^1.0.0\n" + failLine(c.failure)) << c.repo;
  }
  EXPECT_FALSE(fs::exists(dir / "escape"));

  // A link inside an installed package does not lead a later dependency out of the folder.
  fs::create_directories(dir / "outside");
  makeRepo("t7/linker", {{"v1.0.0", {}}});
  sh("cd " + quote((world().root / "work" / "t7/linker").string()) + " && ln -s " + quote((dir / "outside").string()) +
     " out && git -c user.name=t -c user.email=t@t add out && git -c user.name=t -c user.email=t@t commit -qm l && "
     "git tag v1.1.0 && git push -q " + quote((world().remotes / "t7/linker.git").string()) + " v1.1.0");
  makeRepo("t7/via", {{"v1.0.0", {{"example.test/t7/linker/v1.1.0/out/pwn", "^1.0.0"}}}});
  Result lr = run(false, {"example.test/t7/linker", "1.1.0"});
  ASSERT_EQ(lr.status, 0) << lr.out;
  ASSERT_TRUE(fs::is_symlink(pkgFolder("example.test/t7/linker", "v1.1.0") / "out"));
  lr = run(false, {"example.test/t7/via"});
  EXPECT_EQ(lr.status, 1);
  std::string viaFolder = (modules / "example.test/t7/linker/v1.1.0/out/pwn/v1.0.0").string();
  EXPECT_NE(lr.out.find(failLine("路径不在模块目录中: " + viaFolder)), std::string::npos) << lr.out;
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists(modules.parent_path().parent_path() / "escape"));

  // The working descriptor itself is checked too, and so is the command line.
  project({{"example.test/../x", "^1.0.0"}});
  Result r = run(false, {});
  EXPECT_EQ(r.out, failLine("非法的包名: example.test/../x"));
  r = run(true, {});
  EXPECT_EQ(r.out, failLine("非法的包名: example.test/../x"));
  project({{"example.test/t7/evil", ""}});
  r = run(true, {});
  EXPECT_EQ(r.out, failLine("依赖 example.test/t7/evil 没有版本号"));
  project({});
  r = run(false, {"..", "1.0.0"});
  EXPECT_EQ(r.out, failLine("非法的包名: .."));
  EXPECT_EQ(r.status, 1);

  // "git@host:path" gives a clone address whose port is not a number.
  r = run(false, {"git@github.com:a/b.git"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" 无法解析 URL: parse \"https://git@github.com:a/b.git\": invalid port"), std::string::npos)
      << r.err;

  GlobalSettings().ZarnModulesPath.clear();
  r = run(false, {"example.test/t7/evil", "1.0.0"});
  EXPECT_EQ(r.out, failLine("无法确定模块目录"));
}

TEST_F(PmTest, CreatingTheDescriptor) {
  // Declined: the missing descriptor fails.
  Result r = run(false, {}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "是否需要创建zarn项目? (y/n): " + failLine("open " + (dir / "project").string() +
                                                               "/package.json: No such file or directory"));
  // No answer at all (no terminal): nothing is created either.
  r = run(false, {}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists("package.json"));

  r = run(false, {}, "  YES \n  demo app \n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "是否需要创建zarn项目? (y/n): 请输入项目名称: 项目 demo app 创建成功\n安装完成\n");
  Package p = descriptor();
  EXPECT_EQ(p.Name, "demo app");
  EXPECT_EQ(p.Version, "v0.0.1");

  fs::remove("package.json");
  r = run(false, {}, "y");  // answer without a line end, then the end of input: the default name
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(descriptor().Name, "project");

  // The descriptor as created, before install rewrites it.
  fs::remove("package.json");
  input.clear();
  input.str("y\nx\n");
  ::testing::internal::CaptureStdout();
  CreatePackage();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(readFile("package.json"),
            "{\n  \"name\": \"x\",\n  \"version\": \"v0.0.1\",\n  \"dependencies\": {},\n  \"transDependencies\": []\n}\n");
}

// The command line end to end: `zarn install`, then a script importing the package.
TEST_F(PmTest, CommandLineInstallThenImport) {
  fs::path zarn = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zarn";
  if (!fs::exists(zarn)) GTEST_SKIP() << "no zarn binary beside the tests";
  makeRepo("t10/lib", {{"v1.0.0", {}}});
  writeFile(world().root / "work" / "t10/lib" / "src" / "hello.zjs",
            "export function hello() { return \"hi from lib\" }\n");
  sh("cd " + quote((world().root / "work" / "t10/lib").string()) +
     " && git add -A && git -c user.name=t -c user.email=t@t commit -qm h && git tag v1.1.0 && git push -q " +
     quote((world().remotes / "t10/lib.git").string()) + " v1.1.0");
  project({});
  std::string env = "HOME=" + quote(world().home.string()) + " ZARN_PATH=" + quote(dir.string()) + " ";
  std::string cmd = env + quote(zarn.string()) + " install example.test/t10/lib </dev/null >out.txt 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile("out.txt");
  EXPECT_EQ(readFile("out.txt"), "正在下载  example.test/t10/lib   ^1.1.0\n安装完成\n");
  writeFile("main.zjs", "import { hello } from \"example.test/t10/lib/src/hello.zjs\"\nconsole.log(hello())\n");
  cmd = env + "NO_COLOR=1 " + quote(zarn.string()) + " main.zjs </dev/null >out.txt 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile("out.txt");
  EXPECT_NE(readFile("out.txt").find("hi from lib"), std::string::npos) << readFile("out.txt");
  cmd = env + quote(zarn.string()) + " install example.test/t10/lib 1.1 </dev/null >out.txt 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
  EXPECT_EQ(readFile("out.txt"), kRed + "版本号格式错误 " + kReset + "\n");
}

// ---- HTTPS with basic authentication ---------------------------------------------

TEST_F(PmTest, HttpsWithNetrcCredentials) {
  fs::path srv = dir / "srv";
  fs::create_directories(srv / "git");
  sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
     "-keyout " + quote((srv / "key.pem").string()) + " -out " + quote((srv / "cert.pem").string()));
  makeRepo("t8/secure", {{"v1.0.0", {}}, {"v1.4.2", {}}});
  sh("cp -r " + quote((world().remotes / "t8").string()) + " " + quote((srv / "git").string()));
  std::string script = (fs::path(__FILE__).parent_path() / "../../support/git_https_server.py").lexically_normal().string();
  std::string cmd = "exec python3 " + quote(script) + " " + quote((srv / "git").string()) + " " +
                    quote((srv / "cert.pem").string()) + " " + quote((srv / "key.pem").string()) + " alice s3cret";
  struct Server {
    FILE* p = nullptr;
    int pid = 0;
    ~Server() {
      if (pid > 0) kill(pid, SIGTERM);
      if (p) pclose(p);
    }
  } server;
  server.p = popen((cmd + " 2>/dev/null").c_str(), "r");
  ASSERT_TRUE(server.p);
  int port = 0;
  ASSERT_EQ(std::fscanf(server.p, "%d %d", &port, &server.pid), 2);
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, (srv / "cert.pem").c_str(), nullptr), 0);

  std::string host = "localhost:" + std::to_string(port);
  std::string repo = host + "/t8/secure";
  std::string path = "localhost/" + std::to_string(port) + "/t8/secure";
  fs::path home = dir / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  project({});

  // No credentials file: the server refuses.
  Result r = run(false, {repo});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(kRed + "失败 ", 0), 0u) << r.out;

  writeFile(home / ".netrc", "machine " + host + " login alice password wrong\n");
  r = run(false, {repo});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(kRed + "失败 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("authentication"), std::string::npos) << r.out;

  writeFile(home / ".netrc", "machine " + host + " login alice password s3cret\n");
  r = run(false, {repo});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "正在下载  " + path + "   ^1.4.2\n安装完成\n");
  EXPECT_EQ(readFile(pkgFolder(path, "v1.4.2") / "index.zjs"), "export default \"v1.4.2\"\n");
}

}  // namespace
