#pragma once
// The compile cache: one encoded instruction list per imported file under the modules
// folder's ".cache" ("<rest of the path>.qn" for files inside the modules folder,
// "temp/<md5 of the path>" for the others). A cache file counts only while its source is
// strictly older, while its checksum holds and while the import paths it holds are those
// discovery resolves now.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/instruct.h"
#include "compiler/program.h"

namespace zarn {

// The modules folder in absolute form, or empty when there is none (the cache is then off
// and package imports resolve to nothing).
std::string ModulesFolder();

// A path that begins, byte for byte, with the modules folder's text.
bool IsModuleFile(std::string_view path, std::string_view modules);
// The cache path of an imported file (module or project file).
std::string CacheFilePath(std::string_view path, std::string_view modules);
// 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

struct CacheSettings {
  uint8_t mode = 3;       // 0 none, 1 dependencies only, 2 project files only, 3+ all
  bool build = false;     // keep the undecoded bytes for a program file
  bool trimPath = false;  // a build with trimmed paths decodes and rewrites them
  std::string modules;    // ModulesFolder()
};

struct CacheLookup {
  std::string path;  // where the compiled list goes; empty: the file is not cached
  bool hit = false;
  const InstructList* code = nullptr;  // on a hit
  String* bytes = nullptr;             // on a hit while building without trimmed paths
};

// The cache path of f under the settings and, when the cache file is fresh and decodes,
// its contents. The entry file (no importing file) is never cached.
CacheLookup ReadCache(const SourceFile& f, const CacheSettings& s);

// Stores list at path (nothing for an empty path), through a temporary file renamed into
// place so a reader never sees half a file; temporary files that writers no longer running
// left in that folder are removed first. Failures raise an Error named "Error"
// ("创建文件夹失败:..." / "写文件失败:..." / the encoder's text).
void WriteCache(const std::string& path, const InstructList* list);

// A cache file is a head (a mark and the SHA-256 of the rest) and the encoded list. The
// encoded list of a file whose head is missing or whose checksum does not match is
// nullopt: a damaged entry is compiled again, never run.
std::optional<std::string_view> CacheFileBody(std::string_view file);
// The cache file bytes of an encoded list.
std::string CacheFileBytes(std::string_view body);

// Whether every import record in list (nested lists included) holds the path that the
// module cache resolves for importer now (or the text as written when it resolves none).
bool ImportsMatchDiscovery(const InstructList* list, std::string_view importer);

}  // namespace zarn
