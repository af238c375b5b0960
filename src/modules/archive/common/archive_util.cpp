/*
 * Turns path and file-system work for the archive formats into script errors raised through Fail.
 * Extraction passes each entry name to SafeTarget, which first compares cleaned paths as text and
 * then resolves symbolic links on disk; the result goes to MakeDirs or CreateFile. Packing runs
 * ValidatePaths first and then CollectPacked, which fills one list with folders ahead of their
 * contents. The path helpers build on CleanPath, so the later comparisons can rely on its form: no
 * "." parts, no doubled slashes, and ".." only at the front of a relative path.
 */
#include "modules/archive/common/archive_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "value/convert.h"
#include "value/error.h"

namespace zarn::archive {

void Fail(std::string_view text, Context* ctx) { ThrowError("Error", text, ctx); }

// errno is read here, so the failed system call must be the last one made before this.
void FailErrno(std::string_view op, std::string_view path, Context* ctx) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(errno);
  Fail(msg, ctx);
}

void NeedTwo(Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(), so a last part without a slash after it is still handled; i then
  // becomes p.size() + 1 and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the part before it unless that is itself a kept "..". At the front it stays
      // in a relative path and vanishes in a rooted one: "a/../../b" gives "../b", "/../a" gives
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (name.empty()) return CleanPath(dir);
  if (dir.empty()) return CleanPath(name);
  std::string s(dir);
  s += '/';
  s += name;
  return CleanPath(s);
}

namespace {

// The path of target relative to base (both clean), or false when there is none.
bool RelPath(const std::string& base, const std::string& target, std::string& rel) {
  // A rooted and a relative path share no starting point unless the current folder is known, so no
  // answer is given.
  if ((base[0] == '/') != (target[0] == '/')) return false;
  auto split = [](const std::string& s) {
    std::vector<std::string> v;
    if (s == ".") return v;
    size_t i = s[0] == '/' ? 1 : 0;
    while (i < s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      v.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return v;
  };
  // After the common parts, each part left in base costs one ".." and the rest of target follows:
  // base "a/b" and target "a/c/d" share one part and give "../c/d". A target inside base therefore
  // gets no leading "..", and equal paths give ".".
  std::vector<std::string> b = split(base), t = split(target);
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) k++;
  for (size_t i = k; i < b.size(); i++) {
    if (b[i] == "..") return false;  // cannot climb back out of an unknown folder
  }
  rel.clear();
  for (size_t i = k; i < b.size(); i++) rel += rel.empty() ? ".." : "/..";
  for (size_t i = k; i < t.size(); i++) {
    if (!rel.empty()) rel += '/';
    rel += t[i];
  }
  if (rel.empty()) rel = ".";
  return true;
}

// The real path of the deepest existing folder on the way to p (p itself when it exists).
std::string RealExisting(std::string p) {
  while (true) {
    char buf[PATH_MAX];
    // Each failed attempt drops the last part, so a path whose tail is not created yet resolves
    // through the folder that will hold it. A relative path ends at ".", which stands for the
    // current folder.
    if (realpath(p.c_str(), buf)) {
      return buf;
    }
    // Nothing is left to cut from these two, so returning them as they are ends the loop.
    if (p == "/" || p == ".") return p;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      p = ".";
    } else if (slash == 0) {
      p = "/";
    } else {
      p.resize(slash);
    }
  }
}

bool Within(const std::string& root, const std::string& p) {
  // "/" already ends in a slash, so the test for a slash after the root below would refuse its
  // children.
  if (root == "/") return true;
  // The character after the root must be a slash, otherwise "/tmp/ab" would count as lying within
  // "/tmp/a".
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

}  // namespace

namespace {

// A NUL byte shown as the two characters \0 in failure texts.
std::string ShowNul(std::string_view p) {
  std::string out;
  for (char c : p) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Two tests in order: the name as text, then the real place of the parent folder. The last part of
// the target is not resolved here; for files, CreateFile refuses a link there. An entry named "."
// passes, as it is the destination itself.
std::string SafeTarget(const std::string& dest, std::string_view name, Context* ctx) {
  std::string cleanDest = CleanPath(dest);
  std::string target = JoinPath(cleanDest, name);
  std::string rel;
  // The system would stop the name at a NUL byte and write some other file.
  bool ok = !name.empty() && name[0] != '/' && name.find('\0') == std::string_view::npos && RelPath(cleanDest, target, rel) && rel[0] != '/' &&
            rel.compare(0, 2, "..") != 0;
  if (ok) {
    // A folder on the way may already exist as a symbolic link; its real place must stay
    // inside the destination's real place.
    std::string parent = target;
    size_t slash = parent.rfind('/');
    // A target without a slash lies in the current folder, and one directly under the root has "/"
    // as its parent.
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    ok = Within(RealExisting(cleanDest), RealExisting(parent));
  }
  if (!ok) Fail("invalid file path: " + ShowNul(target), ctx);
  return target;
}

void MakeDirs(const std::string& path, mode_t mode, Context* ctx) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    // stat succeeded and so left no error of its own; FailErrno needs one to report.
    errno = ENOTDIR;
    FailErrno("mkdir", path, ctx);
  }
  size_t slash = path.find_last_not_of('/');
  // Trailing slashes are passed over first, so the parent of "a/b/" is "a" and not "a/b".
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), mode, ctx);
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) FailErrno("mkdir", path, ctx);
}

int CreateFile(const std::string& path, mode_t mode, Context* ctx) {
  // The mode counts only when the file is created, and the process umask is taken off it; an
  // existing file is emptied and keeps its own bits.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) FailErrno("open", path, ctx);
  return fd;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

FdCloser::~FdCloser() {
  // A negative descriptor means there is nothing to close; TarWriter::Add depends on this for
  // folders.
  if (fd_ >= 0) close(fd_);
}

std::string PathArg(Value v, Context* ctx) {
  std::string p(ToString(v, ctx)->view());
  if (p.find('\0') != std::string::npos) Fail("invalid file path: " + ShowNul(p), ctx);
  return p;
}

void ValidatePaths(const std::vector<std::string>& paths, Context* ctx) {
  for (const std::string& p : paths) {
    if (p.find('\0') != std::string::npos) Fail("invalid file path: " + ShowNul(p), ctx);
    struct stat st;
    // Only ENOENT is reported here. Another stat failure, such as a folder that may not be
    // searched, comes up in CollectPacked with the system's text.
    if (stat(p.c_str(), &st) != 0 && errno == ENOENT) Fail("path does not exist: " + p, ctx);
  }
}

namespace {

std::string BaseName(const std::string& clean) {
  if (clean == "/") return "/";
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

void WalkFolder(const std::string& path, const std::string& name, std::vector<PackEntry>& out, Context* ctx) {
  DIR* d = opendir(path.c_str());
  if (!d) FailErrno("open", path, ctx);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  // Closed before the recursion below, so a deep tree holds no chain of open folders and a failure
  // further down leaves none open.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string child = path == "/" ? "/" + n : path + "/" + n;
    std::string childName = name.empty() ? n : name + "/" + n;
    PackEntry e{child, childName, {}};
    if (lstat(child.c_str(), &e.st) != 0) FailErrno("lstat", child, ctx);
    // The second stat replaces the link's own data with that of the file it leads to, so the size
    // and mode stored belong to the content that will be read.
    if (S_ISLNK(e.st.st_mode)) {
      if (stat(child.c_str(), &e.st) != 0) FailErrno("stat", child, ctx);
      if (S_ISDIR(e.st.st_mode)) continue;
    }
    // The folder goes in before its contents, which extraction needs: TarDecompress makes folders
    // from their own entries, and CreateFile makes no parents.
    out.push_back(e);
    if (S_ISDIR(e.st.st_mode)) WalkFolder(child, childName, out, ctx);
  }
}

}  // namespace

void CollectPacked(const std::string& listed, std::vector<PackEntry>& out, Context* ctx) {
  std::string clean = CleanPath(listed);
  PackEntry root{listed, BaseName(clean), {}};
  // stat follows links, so a listed path that is itself a link to a folder is walked, unlike a
  // link met inside a walk.
  if (stat(listed.c_str(), &root.st) != 0) FailErrno("stat", listed, ctx);
  if (!S_ISDIR(root.st.st_mode)) {
    out.push_back(root);
    return;
  }
  // The listed folder "." (or "/") has no name of its own: its contents go at the top.
  if (root.name == "." || root.name == "/" || root.name == "..") {
    WalkFolder(listed, "", out, ctx);
    return;
  }
  out.push_back(root);
  WalkFolder(listed, root.name, out, ctx);
}

}  // namespace zarn::archive
