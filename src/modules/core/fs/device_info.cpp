// The status record from statx (stat where the kernel has no statx).
#include "modules/core/fs/device_info.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zarn {

namespace {

// Milliseconds since the epoch, truncated toward zero.
int64_t Millis(int64_t sec, int64_t nsec) { return sec * 1000 + nsec / 1000000; }

// Adds both parts as nanoseconds first and then casts to the system clock's own tick, so a clock
// with a coarser tick drops the rest by truncating instead of failing to compile.
std::chrono::system_clock::time_point Point(int64_t sec, int64_t nsec) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

}  // namespace

// Asks statx first because it alone can supply a creation time, and falls back to stat only when
// the kernel lacks the call. On a failure the record is left as the caller passed it.
int GetFileInfoCrossPlatform(std::string_view path, FileInfoCrossPlatform& info) {
  std::string p(path);
  // c_str() would end at the NUL, and the status of a different, shorter path would be returned.
  if (p.find('\0') != std::string::npos) return EINVAL;
  struct statx sx;
  if (statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    info.Dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info.Ino = sx.stx_ino;
    info.Mode = sx.stx_mode;
    info.Nlink = sx.stx_nlink;
    info.Uid = sx.stx_uid;
    info.Gid = sx.stx_gid;
    info.Rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    info.Size = static_cast<int64_t>(sx.stx_size);
    info.Blksize = sx.stx_blksize;
    info.Blocks = static_cast<int64_t>(sx.stx_blocks);
    auto fill = [](const struct statx_timestamp& t, int64_t& ms, std::chrono::system_clock::time_point& tp) {
      ms = Millis(t.tv_sec, t.tv_nsec);
      tp = Point(t.tv_sec, t.tv_nsec);
    };
    fill(sx.stx_atime, info.AtimeMs, info.Atime);
    fill(sx.stx_mtime, info.MtimeMs, info.Mtime);
    fill(sx.stx_ctime, info.CtimeMs, info.Ctime);
    // The mask says whether the file system supplied this value. Without the bit both birth fields
    // keep what the caller had, which is 0 in a fresh record.
    if (sx.stx_mask & STATX_BTIME) fill(sx.stx_btime, info.BirthtimeMs, info.Birthtime);
    return 0;
  }
  // Other errors, such as ENOENT, are the real answer for this path, so stat is not tried.
  if (errno != ENOSYS) return errno;
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return errno;
  info.Dev = st.st_dev;
  info.Ino = st.st_ino;
  info.Mode = st.st_mode;
  info.Nlink = st.st_nlink;
  info.Uid = st.st_uid;
  info.Gid = st.st_gid;
  info.Rdev = st.st_rdev;
  info.Size = st.st_size;
  info.Blksize = st.st_blksize;
  info.Blocks = st.st_blocks;
  info.AtimeMs = Millis(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  info.Atime = Point(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  info.MtimeMs = Millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.Mtime = Point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.CtimeMs = Millis(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  info.Ctime = Point(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return 0;
}

// Octal 0100644 has no type letter and gives "-rw-r--r--", while 041777 gives "dtrwxrwxrwx". The
// text can therefore be longer than ten characters.
std::string FileModeString(uint32_t mode) {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR: out += 'd'; break;
    case S_IFLNK: out += 'L'; break;
    case S_IFBLK: out += 'D'; break;
    case S_IFCHR: out += 'D'; break;  // a character device is a device too ("Dc")
    case S_IFIFO: out += 'p'; break;
    case S_IFSOCK: out += 'S'; break;
    default: break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static const char kRwx[] = "rwxrwxrwx";
  // Walks from bit 8, the owner's read right (0400), down to bit 0, the others' execute right
  // (0001).
  for (int i = 0; i < 9; i++) out += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

}  // namespace zarn
