/*
 * Appends log lines to a file that several threads and processes may share, and rotates it by
 * size. A line goes from Write to WriteLine, where lockCurrent opens the file if needed, takes its
 * lock and moves a full file aside before the bytes are written. Opening or rotating marks a
 * cleanup as due, and WriteLine runs it after letting go of mu_. The cleanup finds backups purely
 * by the time stamp in their names, so formatStamp and parseStamp must stay in step. Two kinds of
 * lock are at work: the mutexes order threads of this process, flock orders processes.
 */
#include "log/file_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

namespace zarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGzSuffix = ".gz";

std::string errnoText(const char* op, std::string_view path, int e) {
  std::string s = op;
  s += ' ';
  s += path;
  s += ": ";
  s += std::strerror(e);
  return s;
}

// "2006-01-02T15-04-05.000" in UTC.
std::string formatStamp(std::chrono::system_clock::time_point t) {
  // Division truncates towards zero, so a time before 1970 needs the correction below: -1 ms gives
  // second 0 and milli -1, which become second -1 and milli 999.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

// Parses formatStamp's form; false when `s` is not exactly that.
bool parseStamp(std::string_view s, std::chrono::system_clock::time_point& out) {
  if (s.size() != 23) return false;
  // Checking the whole shape first lets num read its digits without checks of its own. The offsets
  // passed to num are positions in this pattern.
  static constexpr char shape[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < 23; i++) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; i++) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  std::time_t secs = timegm(&tm);
  out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// The folder, the name without extension and the extension (with its dot) of a path.
struct NameParts {
  std::string dir, stem, ext;
};
// "/var/log/app.log" splits into "/var/log", "app" and ".log". Only the last dot counts, and a
// name without a dot has an empty extension. A bare file name gets "." as its folder, so that
// cleanup has something to list.
NameParts splitName(std::string_view filename) {
  fs::path p{std::string(filename)};
  NameParts n;
  n.dir = p.parent_path().string();
  if (n.dir.empty()) n.dir.assign(1, '.');
  std::string base = p.filename().string();
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    n.stem = base;
  } else {
    n.stem = base.substr(0, dot);
    n.ext = base.substr(dot);
  }
  return n;
}

bool writeAll(int fd, const char* p, size_t n, int& err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// src -> dst gzipped with src's mode; src is removed once dst is complete. The data goes
// to a name of this process's own first, since another process's cleanup may compress
// the same backup at the same time.
bool compressFile(const std::string& src, const std::string& final) {
  std::string dst = final + ".tmp-" + std::to_string(::getpid());
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // From here gz owns out, and gzclose closes both. That is why out is closed by hand only when
  // gzdopen fails.
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(r)) != r) {
      ok = false;
      break;
    }
  }
  // gzclose writes out what zlib still holds, so its failure means an incomplete file just as a
  // failed gzwrite does.
  if (gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  // The temporary file lies in the same folder, so the rename puts a complete file in place in one
  // step. The source is unlinked only after that; a stop in between leaves both forms, which
  // cleanup counts as one backup.
  if (!ok || ::rename(dst.c_str(), final.c_str()) != 0) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

// Makes the missing folders of a path with mode 0744 (less the umask); 0 or the errno.
int makeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  fs::path p(dir);
  fs::path parent = p.parent_path();
  // The recursion ends at a folder that exists, at the front of a relative path (empty parent) or
  // at the root, which is its own parent.
  if (!parent.empty() && parent != p) {
    if (int e = makeDirs(parent.string()); e != 0) return e;
  }
  // EEXIST is no failure: another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0744) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

// Opens nothing; the first write does.
FileWriter::FileWriter(FileLogOptions o) : opt_(std::move(o)) {}

FileWriter::~FileWriter() { Close(); }

// "logs/app.log" gives "logs/app-2024-01-02T03-04-05.678.log". The folder comes from the path
// itself rather than from splitName, so a bare name gets no "./" in front.
std::string FileWriter::BackupName(std::string_view filename, std::chrono::system_clock::time_point t) {
  NameParts n = splitName(filename);
  fs::path p = fs::path(std::string(filename)).parent_path();
  std::string base = n.stem + "-" + formatStamp(t) + n.ext;
  return p.empty() ? base : (p / base).string();
}

void FileWriter::Write(const LogEvent& e) {
  // One buffer per thread, which keeps its capacity between events and lets the line be built
  // before mu_ is taken.
  thread_local std::string line;
  line.clear();
  AppendJsonLine(line, e);
  std::string err;
  if (!WriteLine(line, &err)) {
    std::string msg = "log: could not write event: " + err + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
  }
}

bool FileWriter::WriteLine(std::string_view line, std::string* err) {
  bool runMill = false;
  bool ok = true;
  {
    std::lock_guard l(mu_);
    int64_t n = static_cast<int64_t>(line.size());
    // Such a line would not fit even into an empty file, so it is refused before the file is
    // touched. A line of exactly maxBytes is accepted.
    if (n > opt_.maxBytes) {
      if (err) *err = "write length " + std::to_string(n) + " exceeds maximum file size " + std::to_string(opt_.maxBytes);
      return false;
    }
    ok = lockCurrent(n, err);
    if (ok) {
      int e = 0;
      if (!writeAll(fd_, line.data(), line.size(), e)) {
        if (err) *err = errnoText("write", opt_.filename, e);
        ok = false;
      } else {
        size_ += n;
      }
      ::flock(fd_, LOCK_UN);
    }
    // Taken over and cleared under mu_, so one thread runs the cleanup for this request. It is
    // also run when the write itself failed.
    runMill = millPending_;
    millPending_ = false;
  }
  if (runMill) cleanup();
  return ok;
}

// Other processes may write the same file. Each line is written under an exclusive lock
// on the file itself, taken after checking that the file still has the log's name: a
// writer that finds the name moved to a backup opens the new file, and the one that
// rotates does so under the lock of the full file, so no line goes to a file that is
// being compressed or removed, and the size seen is every writer's.
bool FileWriter::lockCurrent(int64_t n, std::string* err) {
  // Each pass either returns or closes the file and starts again, after a rotation or when the
  // name points elsewhere. The limit stops a writer from looping forever on a name that keeps
  // changing. On true the lock is held, and the caller must release it.
  for (int attempt = 0; attempt < 64; attempt++) {
    if (fd_ < 0 && !openCurrent(err)) return false;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        if (err) *err = errnoText("flock", opt_.filename, errno);
        return false;
      }
    }
    struct stat mine{}, named{};
    // Device and inode together identify a file. A failed stat, as when the log was deleted, also
    // counts as not current and leads to a fresh open.
    bool current = ::fstat(fd_, &mine) == 0 && ::stat(opt_.filename.c_str(), &named) == 0 &&
                   mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
    if (!current) {
      closeCurrent();
      continue;
    }
    size_ = static_cast<int64_t>(mine.st_size);
    // With a limit of 100 and 90 bytes in the file, a line of 10 still fits, while one of 20
    // rotates first. An empty file is never rotated.
    if (size_ > 0 && size_ + n > opt_.maxBytes) {
      // Remembered so that openCurrent creates the successor with the same permissions.
      mode_ = mine.st_mode & 07777;
      bool moved = moveToBackup(err);
      // Closed only after the rename, since closing gives up the lock that keeps other writers
      // from rotating too.
      closeCurrent();
      if (!moved) return false;
      millPending_ = true;
      continue;
    }
    return true;
  }
  if (err) *err = "can't open new logfile: " + opt_.filename + " keeps changing";
  return false;
}

bool FileWriter::openCurrent(std::string* err) {
  // Set on every open, not just after a rotation, so the first write of a run also tidies backups
  // left by earlier ones.
  millPending_ = true;
  NameParts n = splitName(opt_.filename);
  if (int e = makeDirs(n.dir); e != 0) {
    if (err) *err = "can't make directories for new logfile: " + errnoText("mkdir", n.dir, e);
    return false;
  }
  // O_APPEND puts each write at the current end of the file, even after other processes have added
  // lines. O_CLOEXEC keeps the descriptor, and the flock that goes with it, from passing to
  // programs started by exec.
  int fd = ::open(opt_.filename.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, mode_);
  if (fd < 0) {
    if (err) *err = "can't open new logfile: " + errnoText("open", opt_.filename, errno);
    return false;
  }
  fd_ = fd;
  return true;
}

void FileWriter::closeCurrent() {
  if (fd_ < 0) return;
  ::close(fd_);  // also releases the lock
  fd_ = -1;
}

// Renames the full file to a backup name no other file has (two rotations within one
// millisecond get successive times).
bool FileWriter::moveToBackup(std::string* err) {
  auto t = std::chrono::system_clock::now();
  // Each name already taken moves the stamp on by one millisecond, so a backup's stamp can run up
  // to 999 ms ahead of the clock.
  for (int i = 0; i < 1000; i++, t += std::chrono::milliseconds(1)) {
    std::string backup = BackupName(opt_.filename, t);
    if (::renameat2(AT_FDCWD, opt_.filename.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) break;
    // A file system without the no-replace form: the lock keeps cooperating writers apart.
    if (::access(backup.c_str(), F_OK) == 0) continue;
    if (::rename(opt_.filename.c_str(), backup.c_str()) == 0) return true;
    break;
  }
  if (err) *err = "can't rename log file: " + errnoText("rename", opt_.filename, errno);
  return false;
}

void FileWriter::Flush() {
  std::lock_guard l(mu_);
  // Lines are not buffered in this class, so all that is left is asking the kernel to put the
  // file's data on the disk.
  if (fd_ >= 0) ::fdatasync(fd_);
}

void FileWriter::Close() {
  {
    // The inner scope releases mu_ before millMu_ is taken. The two are not held together
    // anywhere, so writers aren't blocked by a long cleanup.
    std::lock_guard l(mu_);
    closeCurrent();
  }
  // Waits for a cleanup another thread is running.
  std::lock_guard m(millMu_);
}

void FileWriter::RunCleanup() { cleanup(); }

void FileWriter::cleanup() {
  std::lock_guard m(millMu_);
  if (opt_.maxBackups <= 0 && opt_.maxAgeDays <= 0 && !opt_.compress) return;
  NameParts n = splitName(opt_.filename);
  std::string prefix = n.stem + "-";
  struct Backup {
    std::string name;
    std::chrono::system_clock::time_point when;
  };
  std::vector<Backup> files;
  std::error_code ec;
  for (fs::directory_iterator it(n.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    std::string name = it->path().filename().string();
    std::string_view v = name;
    if (v.size() <= prefix.size() || v.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = v.substr(prefix.size());
    std::string_view stamp;
    // For "app.log", "app-" plus a stamp plus ".log" or ".log.gz" is a backup. "app-old.log" is
    // passed over because "old" is no stamp, and so are compressFile's temporary files, which end
    // in ".tmp-" and a process id.
    if (rest.size() >= n.ext.size() && rest.substr(rest.size() - n.ext.size()) == n.ext) {
      stamp = rest.substr(0, rest.size() - n.ext.size());
    }
    std::string gzExt = n.ext + std::string(kGzSuffix);
    std::chrono::system_clock::time_point when;
    if (parseStamp(stamp, when)) {
      files.push_back({name, when});
    } else if (rest.size() >= gzExt.size() && rest.substr(rest.size() - gzExt.size()) == gzExt &&
               parseStamp(rest.substr(0, rest.size() - gzExt.size()), when)) {
      files.push_back({name, when});
    }
  }
  // Newest first, so the count below keeps the latest backups. Both forms of one backup have the
  // same stamp and end up side by side.
  std::stable_sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });

  std::vector<std::string> remove;
  if (opt_.maxBackups > 0 && static_cast<size_t>(opt_.maxBackups) < files.size()) {
    // A backup and its compressed form count once.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      std::string key = f.name;
      if (key.size() > kGzSuffix.size() && key.compare(key.size() - kGzSuffix.size(), kGzSuffix.size(), kGzSuffix) == 0)
        key.resize(key.size() - kGzSuffix.size());
      kept.insert(key);
      // With maxBackups 2 and the backups A, A.gz, B and C, newest first, the set holds 1, 1, 2
      // and 3 names, so only C goes.
      if (kept.size() > static_cast<size_t>(opt_.maxBackups)) {
        remove.push_back(f.name);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (opt_.maxAgeDays > 0) {
    auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * std::min<int64_t>(opt_.maxAgeDays, 3650000);
    std::vector<Backup> remaining;
    for (auto& f : files) {
      // Age is judged by the stamp in the name, not by the file's modification time, which copying
      // could change.
      if (f.when < cutoff) {
        remove.push_back(f.name);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  for (auto& name : remove) ::unlink((fs::path(n.dir) / name).c_str());
  // Runs after the removals, so no work goes into backups about to be deleted.
  if (opt_.compress) {
    for (auto& f : files) {
      std::string_view v = f.name;
      if (v.size() > kGzSuffix.size() && v.substr(v.size() - kGzSuffix.size()) == kGzSuffix) continue;
      std::string src = (fs::path(n.dir) / f.name).string();
      // The result is not needed: after a failure the plain backup is still there, and the next
      // cleanup tries again if the limits still keep it.
      compressFile(src, src + std::string(kGzSuffix));
    }
  }
}

}  // namespace zarn
