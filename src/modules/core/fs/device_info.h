#pragma once
// The status record of a path, filled from this platform's own status data.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

struct FileInfoCrossPlatform {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  uint32_t Mode = 0;  // st_mode: type and permission bits
  uint64_t Nlink = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint64_t Rdev = 0;
  int64_t Size = 0;
  int64_t Blksize = 0;
  int64_t Blocks = 0;
  int64_t AtimeMs = 0;
  int64_t MtimeMs = 0;
  int64_t CtimeMs = 0;  // the last change of the file's status (inode)
  int64_t BirthtimeMs = 0;  // 0 where the file system keeps no creation time
  std::chrono::system_clock::time_point Atime{};
  std::chrono::system_clock::time_point Mtime{};
  std::chrono::system_clock::time_point Ctime{};
  std::chrono::system_clock::time_point Birthtime{};
};

// Fills the record for path, following links; 0 or the errno of the failure.
int GetFileInfoCrossPlatform(std::string_view path, FileInfoCrossPlatform& info);

// The text form of a mode: type letters ("d" folder, "L" link, "D" device, "c" character
// device, "p" pipe, "S" socket, "u" set-user, "g" set-group, "t" sticky) or "-", then
// rwx for owner, group and others with "-" for each absent right.
std::string FileModeString(uint32_t mode);

}  // namespace zarn
