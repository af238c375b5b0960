// Git access through libgit2: listing a remote's tags and cloning one tag into its
// package folder; resolving a version text against the tags.
#include <git2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "pm/pm_internal.h"

namespace zarn::pm {

namespace fs = std::filesystem;

namespace {

// If Fail leaves by exception inside call_once, the flag stays unset and the next call tries
// again.
void initGit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A missing libgit2 fails the command before any call reaches it.
    if (std::string why = OpenGitLibrary(); !why.empty()) Fail(why);
    git_libgit2_init();
  });
}

std::string gitError(int code) {
  // libgit2 keeps only the latest error of the thread, so call this right after the failing call,
  // before another one replaces the text.
  const git_error* e = git_error_last();
  if (e && e->message) return e->message;
  return "git error " + std::to_string(code);
}

// Frees a libgit2 object when the scope ends.
template <typename T, void (*Free)(T*)>
struct Owned {
  // Creation calls fill this through &x.p; it stays null when they never ran, and the destructor
  // then frees nothing.
  T* p = nullptr;
  Owned() = default;
  // A copy would free the same object twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
};
using Repo = Owned<git_repository, git_repository_free>;
using Remote = Owned<git_remote, git_remote_free>;
using Object = Owned<git_object, git_object_free>;

// Basic authentication from ".netrc", offered once and only to the clone address's own
// https host: a redirect elsewhere or a rewritten address gets nothing.
struct AuthPayload {
  std::string cloneAddress;
  std::optional<Credentials> creds;
  int offered = 0;
};

int credentialCallback(git_credential** out, const char* url, const char*, unsigned int allowed, void* payload) {
  auto* a = static_cast<AuthPayload*>(payload);
  // GIT_PASSTHROUGH makes libgit2 carry on as though no credential callback were set.
  if (!a->creds || !(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) return GIT_PASSTHROUGH;
  if (!url || !MaySendCredentials(a->cloneAddress, url)) return GIT_PASSTHROUGH;
  // libgit2 calls again when the server rejects a login. The counter ends that on the second call,
  // and the text set here is what gitError later returns.
  if (a->offered++ > 0) {
    git_error_set_str(GIT_ERROR_NET, ("authentication failed for " + a->cloneAddress).c_str());
    return GIT_EUSER;
  }
  return git_credential_userpass_plaintext_new(out, a->creds->login.c_str(), a->creds->password.c_str());
}

void setCallbacks(git_remote_callbacks& cb, AuthPayload& auth) {
  cb.credentials = credentialCallback;
  // Only the address is stored, so auth must outlive the connect or fetch that uses cb; both
  // callers keep it as a local.
  cb.payload = &auth;
}

void removeFolder(const std::string& folder) {
  std::error_code ec;
  // The error_code overload does not throw for a missing folder or a failed removal, which matters
  // because TempRepoGuard calls this from its destructor.
  fs::remove_all(folder, ec);
}

// Removes the tag-listing repository when listing ends, whichever way it ends.
struct TempRepoGuard {
  std::string path;
  ~TempRepoGuard() { removeFolder(path); }
};

void removeVersionControlFiles(const std::string& folder) {
  for (const char* name : {".git", ".github", ".gitignore"}) {
    std::error_code ec;
    fs::remove_all(fs::path(folder) / name, ec);
    // A failed removal is only printed; the remaining names are still tried and the clone goes on.
    if (ec) {
      std::printf("\x1b[31m删除失败 %s: %s\x1b[0m", name, ec.message().c_str());
      std::fflush(stdout);
    }
  }
}

// Fetches only refs/tags/<tag> (with its history) and checks it out.
void cloneRepo(std::string_view repo, const std::string& folder, const std::string& tag) {
  // Has to come before removeFolder, which deletes the whole tree.
  CheckUnderModules(folder);
  removeFolder(folder);
  std::string address = CloneAddress(repo);
  AuthPayload auth{address, GetAuth(address)};
  initGit();
  // Declared before the remote and the commit, so it is freed after them: locals are destroyed in
  // reverse order.
  Repo r;
  int rc = git_repository_init(&r.p, folder.c_str(), 0);
  if (rc < 0) Fail(gitError(rc));
  Remote remote;
  // A named remote, so that url.<base>.insteadOf from the user's git configuration applies.
  rc = git_remote_create(&remote.p, r.p, "origin", address.c_str());
  if (rc < 0) Fail(gitError(rc));
  std::string ref = "refs/tags/" + tag;
  // For v1.2.0 this is "+refs/tags/v1.2.0:refs/tags/v1.2.0": the tag keeps its name locally, and
  // "+" allows overwriting.
  std::string spec = "+" + ref + ":" + ref;
  char* specs[] = {spec.data()};
  // The array only borrows the pointer into spec, so spec must stay alive and unchanged until the
  // fetch returns.
  git_strarray refspecs{specs, 1};
  git_fetch_options fo = GIT_FETCH_OPTIONS_INIT;
  setCallbacks(fo.callbacks, auth);
  // Keeps libgit2 from also fetching other tags that point into the downloaded history.
  fo.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  fo.follow_redirects = GIT_REMOTE_REDIRECT_INITIAL;
  rc = git_remote_fetch(remote.p, &refspecs, &fo, nullptr);
  if (rc < 0) Fail(gitError(rc));
  Object commit;
  // "^{commit}" peels an annotated tag down to its commit, which the detached HEAD needs; a
  // lightweight tag already names one.
  rc = git_revparse_single(&commit.p, r.p, (ref + "^{commit}").c_str());
  if (rc < 0) Fail("reference not found: " + ref);
  rc = git_repository_set_head_detached(r.p, git_object_id(commit.p));
  if (rc < 0) Fail(gitError(rc));
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  rc = git_checkout_tree(r.p, commit.p, &co);
  if (rc < 0) Fail(gitError(rc));
}

}  // namespace

std::vector<std::string> GetTags(std::string_view repo) {
  std::string tmp = (fs::path(ModulesPath()) / "tmp-repo").string();
  CheckUnderModules(tmp);
  // The folder name is fixed, so leftovers of an interrupted listing are cleared first.
  removeFolder(tmp);
  // Declared before the repository, so the folder is deleted only after the repository and the
  // remote have been freed.
  TempRepoGuard guard{tmp};
  std::string address = CloneAddress(repo);
  AuthPayload auth{address, GetAuth(address)};
  initGit();
  Repo r;
  int rc = git_repository_init(&r.p, tmp.c_str(), 0);
  if (rc < 0) Fail(gitError(rc));
  Remote remote;
  rc = git_remote_create(&remote.p, r.p, "origin", address.c_str());
  if (rc < 0) Fail(gitError(rc));
  git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
  setCallbacks(cb, auth);
  git_proxy_options proxy = GIT_PROXY_OPTIONS_INIT;
  rc = git_remote_connect(remote.p, GIT_DIRECTION_FETCH, &cb, &proxy, nullptr);
  if (rc < 0) Fail(gitError(rc));
  // The list belongs to the remote and is not freed here; the names are copied into tags before
  // the remote goes away.
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  rc = git_remote_ls(&heads, &n, remote.p);
  if (rc < 0) Fail(gitError(rc));
  std::vector<std::string> tags;
  constexpr std::string_view prefix = "refs/tags/";
  for (size_t i = 0; i < n; i++) {
    std::string_view name = heads[i]->name;
    if (name.substr(0, prefix.size()) == prefix) tags.emplace_back(name.substr(prefix.size()));
  }
  git_remote_disconnect(remote.p);
  return tags;
}

// Sorts the usable tags in ascending order and picks by the first character of version: "*" the
// highest, "v" an exact match, "^" and "~" the highest within a series. On failure the result is
// empty and err, when given, receives the reason.
std::optional<std::string> ResolveVersion(std::string_view repo, const std::vector<std::string>& tags,
                                          std::string_view version, std::string* err) {
  auto failWith = [&](std::string text) -> std::optional<std::string> {
    if (err) *err = std::move(text);
    return std::nullopt;
  };
  std::vector<SemVer> versions;
  std::set<std::string> seen;
  for (const std::string& t : tags) {
    if (!seen.insert(t).second) continue;
    // The tag is rebuilt as "v" + the version's digits, so only "v" tags can be fetched
    // again under the version recorded for them.
    if (t.empty() || t[0] != 'v') continue;
    if (auto v = ParseSemVer(t)) versions.push_back(std::move(*v));
  }
  if (versions.empty()) return failWith(std::string(repo) + "中没有版本标签");
  std::stable_sort(versions.begin(), versions.end(),
                   [](const SemVer& a, const SemVer& b) { return CompareSemVer(a, b) < 0; });
  char prefix = version.empty() ? '\0' : version[0];
  // What follows the star is ignored, so Down can pass "*0.0.0" just to ask for the newest tag.
  if (prefix == '*') return versions.back().text;
  if (prefix == 'v') {
    for (const SemVer& v : versions) {
      if (v.text == version) return v.text;
    }
    return failWith(std::string(repo) + " 不存在版本 " + std::string(version) + " ");
  }
  if (prefix == '^' || prefix == '~') {
    auto base = ParseSemVer(Prefixed('v', version.substr(1)));
    if (!base) return failWith("无效的版本号: " + std::string(version));
    const SemVer* last = nullptr;
    for (const SemVer& v : versions) {
      // The ascending order makes the last match the highest. With v1.2.0, v1.2.5, v1.4.0 and
      // v2.0.0, "^1.2.0" gives v1.4.0 and "~1.2.0" gives v1.2.5.
      if (v.major == base->major && (prefix == '^' || v.minor == base->minor)) last = &v;
    }
    if (!last) return failWith("没有找到与 " + std::string(version) + " 兼容的版本");
    return last->text;
  }
  // An empty version ends here as well, since its prefix is the null character.
  return failWith("未知的前缀: " + std::string(version.substr(0, 1)));
}

std::string GetVersion(std::string_view repo, std::string_view version) {
  std::vector<std::string> tags = GetTags(repo);
  std::string err;
  std::optional<std::string> tag = ResolveVersion(repo, tags, version, &err);
  if (!tag) Fail(err);
  return *tag;
}

Package Clone(std::string_view repo, std::string_view version) {
  // Swaps the first character for "v", so "^1.4.0" fetches the tag v1.4.0. The version must not be
  // empty, because substr(1) would throw.
  std::string tag = Prefixed('v', version.substr(1));
  std::string path = GetZarnModulePath(repo);
  std::string folder = PackageFolder(path, tag);
  cloneRepo(repo, folder, tag);
  removeVersionControlFiles(folder);
  std::optional<Package> p = LoadPackage(folder);
  if (p) {
    // The fetched descriptor may state another version or name. Down compares the stored version
    // to decide whether to download, so the tag has to win.
    p->Version = tag;
    p->Name = path;
  } else {
    p = Package{};
    p->Name = path;
    p->Version = tag;
    p->hasDependencies = true;
  }
  // Written in both cases, so a package that came without a descriptor is also recognized on the
  // next install.
  WritePackage(*p, folder + "/package.json");
  return *p;
}

}  // namespace zarn::pm
