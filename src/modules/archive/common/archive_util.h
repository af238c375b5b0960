#pragma once
// Helpers shared by the archive formats: argument checks, file-system failures as script
// errors, lexical path cleaning, the extraction safety test and the packing walk.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "value/cell.h"

namespace zarn::archive {

// Raises "Error" with the text alone.
[[noreturn]] void Fail(std::string_view text, Context* ctx);
// Raises "Error" "op path: <system text of errno>".
[[noreturn]] void FailErrno(std::string_view op, std::string_view path, Context* ctx);
// At least two arguments, else "Error" "参数错误".
void NeedTwo(Args args, Context* ctx);

// The shortest path that names the same file, by lexical processing only ("a//b/../c" is
// "a/c", "" is ".").
std::string CleanPath(std::string_view p);
// Clean(dir + "/" + name); dir alone when name is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// The target of an entry inside dest, or raises "invalid file path: <target>" when the
// entry would land outside it: a name that is absolute or climbs out with "..", or a
// folder on the way that is a symbolic link leading out of dest, or a NUL byte.
std::string SafeTarget(const std::string& dest, std::string_view name, Context* ctx);

// Creates a folder and its missing parents with the permission bits; raises the system's
// text on failure.
void MakeDirs(const std::string& path, mode_t mode, Context* ctx);
// Opens a file for writing (created or truncated), never through a symbolic link at the
// final name.
int CreateFile(const std::string& path, mode_t mode, Context* ctx);

// The permission bits an extracted entry may keep: never setuid, setgid, sticky or
// writable by everyone, whatever the archive says.
constexpr mode_t kExtractPermMask = 0775;

// Writes all bytes; false on failure (errno set).
bool WriteAll(int fd, const char* data, size_t n);

// Closes a descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The text of a path argument; one holding a NUL byte raises "invalid file path: <p>"
// (the system would read it as a shorter path).
std::string PathArg(Value v, Context* ctx);

// Every listed path must exist and hold no NUL byte; the first that does not raises "path does not exist: <p>".
void ValidatePaths(const std::vector<std::string>& paths, Context* ctx);

// One file or folder met while packing.
struct PackEntry {
  std::string path;  // on disk
  std::string name;  // in the archive, "/"-separated, no trailing "/"
  struct stat st;
};
// A listed file gives itself under its base name; a listed folder gives itself and
// everything below it in lexical order, named relative to the folder's parent. Symbolic
// links inside a walked folder are followed to a file (stored as that file) and skipped
// when they lead to a folder, so a walk cannot loop. Calls `add` per entry; a walk
// failure raises the system's text.
template <class F>
void WalkPacked(const std::string& listed, Context* ctx, F&& add);
void CollectPacked(const std::string& listed, std::vector<PackEntry>& out, Context* ctx);

template <class F>
void WalkPacked(const std::string& listed, Context* ctx, F&& add) {
  std::vector<PackEntry> entries;
  CollectPacked(listed, entries, ctx);
  for (PackEntry& e : entries) add(e);
}

}  // namespace zarn::archive
