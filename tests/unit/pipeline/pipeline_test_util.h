#pragma once
// Temporary project folders for the pipeline tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/settings.h"

namespace zarn::testing_pipeline {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-pipeline-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    path_ = std::filesystem::canonical(p ? p : "/tmp").string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string Write(std::string_view rel, std::string_view content) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Sets a file's modification time to now + offsetSeconds.
inline void SetMtime(const std::string& path, long offsetSeconds) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[1].tv_sec += offsetSeconds;
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline void CopyMtime(const std::string& from, const std::string& to) {
  struct stat st;
  stat(from.c_str(), &st);
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  utimensat(AT_FDCWD, to.c_str(), times, 0);
}

// Replaces the process-wide settings the pipeline reads for one test.
class SettingsScope {
 public:
  SettingsScope(std::string modules, uint8_t mode) : saved_(GlobalSettings()) {
    GlobalSettings().ZarnModulesPath = std::move(modules);
    GlobalSettings().CompileCache = mode;
  }
  ~SettingsScope() { GlobalSettings() = saved_; }

 private:
  Settings saved_;
};

}  // namespace zarn::testing_pipeline
