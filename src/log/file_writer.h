#pragma once
// The log file: JSON lines appended to one file that is moved to a backup when a write
// would take it past its size limit; several processes may share the file. Backups are named NAME-YYYY-MM-DDTHH-MM-SS.mmm.EXT
// (UTC time of the rotation); after a rotation old backups are removed by count and age
// and, when asked, gzipped to NAME-....EXT.gz.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zarn {

struct FileLogOptions {
  std::string filename;
  int64_t maxBytes = 100ll << 20;
  int64_t maxBackups = 0;  // <= 0 keeps all
  int64_t maxAgeDays = 0;  // <= 0 keeps them regardless of age
  bool compress = false;
};

class FileWriter final : public LogWriter {
 public:
  explicit FileWriter(FileLogOptions o);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(const LogEvent& e) override;
  void Flush() override;
  // Closes the file and waits for a running cleanup; the next write opens it again.
  void Close() override;

  // Appends one whole line; false with the failure's text (the line is lost).
  bool WriteLine(std::string_view line, std::string* err);

  const FileLogOptions& Options() const { return opt_; }
  // The backup name of the current file for a rotation at `t`.
  static std::string BackupName(std::string_view filename, std::chrono::system_clock::time_point t);

  // Runs the backup cleanup now (tests; rotations run it themselves).
  void RunCleanup();

 private:
  bool lockCurrent(int64_t n, std::string* err);
  bool openCurrent(std::string* err);
  void closeCurrent();
  bool moveToBackup(std::string* err);
  void cleanup();

  const FileLogOptions opt_;
  std::mutex mu_;       // the file, its size, rotation
  std::mutex millMu_;   // the backup cleanup, run outside mu_ so writers don't wait on gzip
  int fd_ = -1;
  int64_t size_ = 0;
  mode_t mode_ = 0644;  // of the file a rotation replaces
  bool millPending_ = false;  // guarded by mu_
};

}  // namespace zarn
