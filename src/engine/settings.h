#pragma once
// Process-wide settings: the main script and its start time, the version, the modules
// folder, the compile-cache mode and the path-trimming switch. Written at start-up, by the
// option parser and by InitGlobalVars before a runner starts; read without locks.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

struct Settings {
  std::string MainPath;
  std::chrono::system_clock::time_point StartTime{};
  uint8_t Version[3] = {0, 0, 0};
  std::string ZarnPath;
  std::string ZarnModulesPath;  // ZarnPath joined with "zarn_modules"; empty when unknown
  uint8_t CompileCache = 3;
  bool TrimPath = false;
};

Settings& GlobalSettings();

// The built-in version of this build.
inline constexpr std::string_view kBuiltInVersion = "0.9.0";

// Sets StartTime to now and MainPath to the absolute form of path (raises the failure's
// text as std::runtime_error when it cannot be formed).
void InitGlobalVars(std::string_view path);
// Applies the version rule; prints "版本号格式错误" for a text without exactly three parts.
void SetVersion(std::string_view v);
// "v%d.%d.%d".
std::string GetVersion();
// The lines "\tLocal:   http://ADDR:PORT\n" / "\tNetWork: http://ADDR:PORT\n" for a listen
// address that begins with ":".
std::string PrintServerAddr(std::string_view listen);

}  // namespace zarn
