// Shared steps of the package manager: failure lines, repository paths and clone
// addresses, the checks that keep every written folder inside the modules folder,
// version texts, credentials and the descriptor prompts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "engine/settings.h"
#include "pm/netrc.h"
#include "pm/pm.h"
#include "pm/pm_internal.h"

namespace zarn {

namespace {
// Borrowed, not owned: a stream set here must outlive the prompts that read it. Null makes PmIn
// fall back to std::cin.
std::istream* gInput = nullptr;
}

void SetPmInput(std::istream* in) { gInput = in; }

namespace pm {

namespace fs = std::filesystem;

namespace {

// Flushes at once, because the prompts end without a newline and must be visible before the read
// that follows.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Takes the error number as an argument, so that callers can save errno before a close or another
// call changes it.
std::string errnoText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

enum class ReadResult { Line, Eof, Error };

// One line without its line end; text before an end of file without a line end counts as
// a line.
ReadResult readLine(std::istream& in, std::string& line) {
  line.clear();
  if (!std::getline(in, line)) {
    if (in.bad()) return ReadResult::Error;
    return line.empty() ? ReadResult::Eof : ReadResult::Line;
  }
  return ReadResult::Line;
}

}  // namespace

// PmExit does not derive from std::exception, so a handler for std::exception lets it through and
// it needs a handler of its own, as in PmUpdate.
void Fail(std::string_view text) {
  std::string line = "\x1b[31m失败 ";
  line += text;
  line += " \x1b[0m\n";
  out(line);
  throw PmExit{1};
}

void Fatal(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += ' ';
  line += text;
  line += '\n';
  // Pushes pending standard output first, so that it comes before the fatal line when both streams
  // go to the same terminal.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  throw PmExit{1};
}

// The order matters: the scheme goes before colons become slashes, or its own colon would be
// rewritten and the prefix no longer match. "git@host:team/lib.git" becomes "host:team/lib.git",
// then "host/team/lib.git", then "host/team/lib".
std::string GetZarnModulePath(std::string_view repo) {
  std::string s(repo);
  if (startsWith(s, "https://")) s.erase(0, 8);
  if (startsWith(s, "http://")) s.erase(0, 7);
  if (startsWith(s, "git@")) s.erase(0, 4);
  for (char& c : s) {
    if (c == ':') c = '/';
  }
  if (endsWith(s, ".git")) s.erase(s.size() - 4);
  return s;
}

std::string CloneAddress(std::string_view repo) {
  std::string s;
  if (!startsWith(repo, "http")) s = "https://";
  s += repo;
  // The suffix is added only when missing, so "host/team/lib" and "host/team/lib.git" give the
  // same address.
  if (!endsWith(s, ".git")) s += ".git";
  return s;
}

// Works on the text alone and never touches the disk. Empty segments are refused too, which rules
// out "a//b" and a trailing slash as in "a/".
bool IsSafeRepoPath(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  size_t start = 0;
  // The reserved names matter only as the first segment; "host/tmp-repo" is accepted.
  bool first = true;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    // The tag-listing repository and the compile cache live at the top of the modules
    // folder; a package there would be removed or mixed with them.
    if (first && (seg == "tmp-repo" || seg == ".cache")) return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsSafeVersion(std::string_view version) {
  if (version.size() < 2) return false;
  if (std::string_view("v^~*").find(version[0]) == std::string_view::npos) return false;
  // Needed besides the parse below, because ParseSemVer takes a leading "v" of its own and would
  // let "^v1.2.3" through.
  if (version[1] < '0' || version[1] > '9') return false;
  return ParseSemVer(version.substr(1)).has_value();
}

void CheckDependency(std::string_view repoPath, std::string_view version) {
  if (!IsSafeRepoPath(repoPath)) Fail("非法的包名: " + std::string(repoPath));
  if (!IsSafeVersion(version)) Fail("非法的版本号: " + std::string(repoPath) + " " + std::string(version));
}

std::string ModulesPath() {
  const std::string& m = GlobalSettings().ZarnModulesPath;
  if (m.empty()) Fail("无法确定模块目录");
  return m;
}

void CheckUnderModules(const std::string& path) {
  std::error_code ec;
  // Both paths are made absolute and normalised as text, so ".." segments are resolved before the
  // comparison and the target need not exist yet.
  fs::path root = fs::absolute(fs::path(ModulesPath()), ec).lexically_normal();
  fs::path target = fs::absolute(fs::path(path), ec).lexically_normal();
  fs::path rel = target.lexically_relative(root);
  // The relative path starts with ".." when the target is outside, and is "." when it is the root
  // itself. With root /m, /m/a/v1.0.0 gives a/v1.0.0 and passes, while /x gives ../x and fails.
  bool inside = !rel.empty() && rel != "." && *rel.begin() != "..";
  if (!inside) Fail("路径不在模块目录中: " + path);
  // A package's files may hold symbolic links; a dependency path through one would lead
  // out of the modules folder, so no folder on the way may be a link.
  fs::path walk = root;
  for (const fs::path& part : rel) {
    walk /= part;
    // Looks at the entry itself and does not follow it; a plain status call would report the
    // link's target and hide the link.
    fs::file_status st = fs::symlink_status(walk, ec);
    if (ec || !fs::exists(st)) break;
    if (fs::is_symlink(st)) Fail("路径不在模块目录中: " + path);
  }
}

// The version must not be empty, since substr(1) would throw. Its prefix is replaced by "v", so
// "^1.2.3" and "v1.2.3" share the folder v1.2.3.
std::string PackageFolder(std::string_view repoPath, std::string_view version) {
  std::string folder = (fs::path(ModulesPath()) / std::string(repoPath) / Prefixed('v', version.substr(1))).string();
  CheckUnderModules(folder);
  return folder;
}

std::string ValidVersion(std::string_view v) {
  size_t i = 0;
  bool prefixed = !v.empty() && std::string_view("*~^v").find(v[0]) != std::string_view::npos;
  if (prefixed) i = 1;
  bool ok = true;
  for (int part = 0; part < 3 && ok; part++) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++;
    if (i == start) ok = false;
    // The first two numbers must be followed by a dot, so "1.2" fails here. After the third, the
    // check below demands the end of the text, which refuses "1.2.3-rc".
    if (part < 2) {
      if (i < v.size() && v[i] == '.') {
        i++;
      } else {
        ok = false;
      }
    }
  }
  if (!ok || i != v.size()) {
    out("\x1b[31m版本号格式错误 \x1b[0m\n");
    throw PmExit{1};
  }
  return prefixed ? std::string(v) : Prefixed('^', v);
}

// Clears outParts first and fills in what it finds. Text without "//" after the optional scheme
// succeeds with an empty host, so callers that need a host must test for it.
bool ParseUrl(std::string_view url, UrlParts& outParts, std::string& err) {
  outParts = UrlParts{};
  size_t colon = url.find(':');
  bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                   std::isalpha(static_cast<unsigned char>(url[0]));
  // A colon alone does not make a scheme: what stands before it must be a letter followed by
  // letters, digits, "+", "-" or ".".
  for (size_t i = 1; hasScheme && i < colon; i++) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') hasScheme = false;
  }
  std::string_view rest = url;
  if (hasScheme) {
    outParts.scheme.assign(url.substr(0, colon));
    for (char& c : outParts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = url.substr(colon + 1);
  }
  if (!startsWith(rest, "//")) return true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information up to the last "@", so "user:pw@host:8443" leaves "host:8443" and the
  // colon inside it is not mistaken for the port's.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view hostname = authority, port;
  size_t portColon = std::string_view::npos;
  // A bracketed IPv6 address holds colons itself, so its port is looked for only right after the
  // "]".
  if (startsWith(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      err = "parse \"" + std::string(url) + "\": missing ']' in host";
      return false;
    }
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        err = "parse \"" + std::string(url) + "\": invalid port \"" + std::string(authority.substr(close + 1)) +
              "\" after host";
        return false;
      }
      portColon = close + 1;
    }
  } else {
    portColon = authority.rfind(':');
  }
  // A colon with nothing after it is accepted: "host:" gives hostname "host" and an empty port.
  if (portColon != std::string_view::npos) {
    hostname = authority.substr(0, portColon);
    port = authority.substr(portColon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') {
        err = "parse \"" + std::string(url) + "\": invalid port \"" + std::string(authority.substr(portColon)) +
              "\" after host";
        return false;
      }
    }
  }
  outParts.host.assign(authority);
  outParts.hostname.assign(hostname);
  outParts.port.assign(port);
  return true;
}

// The machine is looked up by host as written, port included. An absent file or an unmatched
// machine gives no value, while an address that cannot be parsed or a file that cannot be read
// ends the command.
std::optional<Credentials> GetAuth(const std::string& cloneAddress) {
  UrlParts u;
  std::string err;
  if (!ParseUrl(cloneAddress, u, err)) Fatal("无法解析 URL: " + err);
  const char* home = std::getenv("HOME");
  std::string path = std::string(home ? home : "") + "/.netrc";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // No credentials file means no credentials; one that exists but cannot be read is
    // an error the user must see.
    if (e == ENOENT) return std::nullopt;
    Fatal("无法读取 .netrc 文件: " + errnoText("open", path, e));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      Fatal("无法读取 .netrc 文件: " + errnoText("read", path, e));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<NetrcEntry> entries = ParseNetrc(text);
  const NetrcEntry* e = FindMachine(entries, u.host);
  if (!e) return std::nullopt;
  return Credentials{e->login, e->password};
}

bool MaySendCredentials(std::string_view cloneAddress, std::string_view url) {
  UrlParts a, b;
  std::string err;
  if (!ParseUrl(cloneAddress, a, err) || !ParseUrl(url, b, err)) return false;
  if (a.scheme != "https" || b.scheme != "https") return false;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto port = [](const UrlParts& p) { return p.port.empty() ? std::string("443") : p.port; };
  // The test for an empty hostname keeps two URLs without a host from matching each other.
  return !a.hostname.empty() && lower(a.hostname) == lower(b.hostname) && port(a) == port(b);
}

bool IsPackageExist() {
  struct stat st;
  if (::stat("package.json", &st) == 0) return true;
  // A stat that fails for another reason, such as a denied folder, counts as existing, so
  // CreatePackage leaves the place alone.
  return errno != ENOENT;
}

std::istream& PmIn() { return gInput ? *gInput : std::cin; }

// Does nothing when a descriptor exists. Otherwise it asks two questions through PmIn, and only
// "y" or "yes" in any letter case, with blanks around it ignored, goes on to the second.
void CreatePackage() {
  if (IsPackageExist()) return;
  out("是否需要创建zarn项目? (y/n): ");
  std::string line;
  ReadResult r = readLine(PmIn(), line);
  if (r == ReadResult::Error) Fatal("读取用户输入失败: " + std::string(std::strerror(errno ? errno : EIO)));
  // Without an answer (end of input, no terminal) nothing is created.
  std::string answer = trim(line);
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (answer != "y" && answer != "yes") return;
  out("请输入项目名称: ");
  r = readLine(PmIn(), line);
  if (r == ReadResult::Error) Fatal("读取项目名称失败: " + std::string(std::strerror(errno ? errno : EIO)));
  std::string name = trim(line);
  if (r == ReadResult::Eof) {
    // No name given: the working folder's name.
    std::error_code ec;
    name = fs::current_path(ec).filename().string();
  }
  std::FILE* f = std::fopen("package.json", "w+");
  if (!f) Fatal("创建 package.json 文件失败: " + errnoText("open", "package.json", errno));
  Package p;
  p.Name = name;
  p.Version = "v0.0.1";
  p.hasDependencies = true;
  p.hasTransDependencies = true;
  std::string data = p.MarshalIndent() + "\n";
  // fwrite may only fill the buffer, so a full disk can show up first at the flush; both are
  // checked before success is printed.
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fflush(f) != 0) {
    int e = errno;
    std::fclose(f);
    Fatal("写入 package.json 文件失败: " + errnoText("write", "package.json", e));
  }
  out("项目 " + name + " 创建成功\n");
  std::fclose(f);
}

void WritePackage(const Package& p, const std::string& path) {
  try {
    p.Write(path);
  } catch (const std::exception& e) {
    // Turns the exception into the usual red line and a PmExit, so callers have one kind of
    // failure to handle.
    Fail(e.what());
  }
}

}  // namespace pm
}  // namespace zarn
