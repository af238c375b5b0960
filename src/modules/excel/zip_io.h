#pragma once
// The zip parts of a workbook: reading every entry of an archive held in memory (stored
// or deflated, with size and count limits so that a crafted file cannot exhaust memory)
// and writing entries as deflated members.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::excel {

struct ZipEntry {
  std::string name;
  std::string data;
};

struct ZipLimits {
  size_t maxEntries = 4096;
  size_t maxEntrySize = 128u << 20;  // uncompressed bytes of one part
  size_t maxTotalSize = 512u << 20;  // uncompressed bytes of all parts together
};

// Parses the archive; false with `error` set when it is not a readable zip archive.
// Entries whose names end in "/" (folders) are skipped.
bool ReadZip(std::string_view bytes, std::vector<ZipEntry>& out, std::string& error,
             const ZipLimits& limits = {});

// Builds an archive of the entries in the given order, each deflated.
std::string WriteZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace zarn::excel
