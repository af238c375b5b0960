#pragma once
// Pieces of the package manager shared by its sources and its tests.
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/package.h"
#include "pm/semver.h"

namespace zarn::pm {

// c followed by rest ("v" + the digits of a version text).
inline std::string Prefixed(char c, std::string_view rest) {
  std::string s(1, c);
  s.append(rest);
  return s;
}

// Ends the running command: the failure or fatal line is already printed.
struct PmExit {
  int status;
};

// The red failure line "失败 TEXT" on standard output; throws PmExit{1}.
[[noreturn]] void Fail(std::string_view text);
// The fatal line (local date and time, a blank, the message) on standard error; PmExit{1}.
[[noreturn]] void Fatal(std::string_view text);
// Opens libgit2 ahead of its first call: the loader's message when it cannot, else "".
std::string OpenGitLibrary();

// Repository path: no scheme, no "git@", ":" as "/", no trailing ".git".
std::string GetZarnModulePath(std::string_view repo);
// Clone address: "https://" in front unless it begins with "http", ".git" appended.
std::string CloneAddress(std::string_view repo);

// A repository path that may become a folder: relative, no empty, "." or ".." segment, no
// backslash or control character.
bool IsSafeRepoPath(std::string_view path);
// A recorded version text: one prefix of "v^~*" and a semantic version starting with a
// digit (so "v" + the rest is a safe folder name and a tag).
bool IsSafeVersion(std::string_view version);
// Fails unless both hold (names and versions read from descriptors become paths).
void CheckDependency(std::string_view repoPath, std::string_view version);

// The modules folder (fails when it is unknown).
std::string ModulesPath();
// Fails unless path lies strictly inside the modules folder.
void CheckUnderModules(const std::string& path);
// ModulesPath / repoPath / ("v" + version without its first character).
std::string PackageFolder(std::string_view repoPath, std::string_view version);

// Command-line version: "^([*~^v]?)(\d+)\.(\d+)\.(\d+)$", "^" added when unprefixed;
// anything else prints "版本号格式错误" in red and throws PmExit{1}.
std::string ValidVersion(std::string_view version);

// Credentials for a clone address, from $HOME/.netrc.
struct Credentials {
  std::string login;
  std::string password;
};
std::optional<Credentials> GetAuth(const std::string& cloneAddress);
// Whether credentials meant for cloneAddress may be sent on a request to url: only over
// https, and only to the clone address's own host and port.
bool MaySendCredentials(std::string_view cloneAddress, std::string_view url);

// Parsed absolute URL: scheme and host (with its port when written).
struct UrlParts {
  std::string scheme;
  std::string host;      // host[:port], as written
  std::string hostname;  // without the port
  std::string port;
};
// False with a failure text for a URL that cannot be parsed (a port that is not a number).
bool ParseUrl(std::string_view url, UrlParts& out, std::string& err);

// Tags of the remote, short names in the order listed.
std::vector<std::string> GetTags(std::string_view repo);
// The tag a version text resolves to among tags (failures as texts in *err).
std::optional<std::string> ResolveVersion(std::string_view repo, const std::vector<std::string>& tags,
                                          std::string_view version, std::string* err);
// GetTags + ResolveVersion; a failure fails.
std::string GetVersion(std::string_view repo, std::string_view version);

// Clones the tag of version into its package folder and writes its descriptor.
Package Clone(std::string_view repo, std::string_view version);

bool IsPackageExist();
void CreatePackage();
std::istream& PmIn();

// State of one command.
struct State {
  std::unordered_map<std::string, std::string> packs;  // direct dependencies
  std::vector<std::string> trans;                      // "path  version", in the order met
};

// Installs one package and, transitively, its dependencies. ancestors holds the packages
// on the current dependency path ("path  vX.Y.Z") so that a cycle ends.
void Down(State& st, std::string_view name, std::string version, bool transitive,
          std::set<std::string>& ancestors);

// "n  v" for every dependency below (name, version), depth first.
void GetTransDependencies(std::string_view name, std::string_view version, std::vector<std::string>& out,
                          std::set<std::string>& ancestors);

// Writes a descriptor; a failure fails.
void WritePackage(const Package& p, const std::string& path);

}  // namespace zarn::pm
