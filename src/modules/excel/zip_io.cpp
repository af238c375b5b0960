// The workbook's zip parts over the shared zip container: every part read into memory
// within the limits, and parts written deflated with fixed times, so that the bytes of a
// workbook depend on its content only.
#include "modules/excel/zip_io.h"

#include "util/zip.h"

namespace zarn::excel {

bool ReadZip(std::string_view b, std::vector<ZipEntry>& out, std::string& error, const ZipLimits& limits) {
  const std::string notZip = "zip: not a valid zip file";
  error = notZip;
  zip::MemorySource src(b);
  zip::Reader reader(src);
  zip::Fault f = reader.Open({.maxEntries = limits.maxEntries, .maxDirectoryBytes = b.size()});
  if (f == zip::Fault::TooManyEntries) error = "zip: too many entries";
  if (f != zip::Fault::None) return false;
  size_t total = 0;
  for (const zip::Entry& r : reader.Entries()) {
    if (r.IsDir()) continue;
    if (r.Encrypted()) {
      error = "zip: encrypted entry " + r.name;
      return false;
    }
    if (r.usize > limits.maxEntrySize || (total += r.usize) > limits.maxTotalSize) {
      error = "zip: entry " + r.name + " is too large";
      return false;
    }
    ZipEntry e{r.name, {}};
    e.data.reserve(r.usize);
    f = reader.Extract(r, [&](std::string_view piece) { e.data.append(piece); });
    switch (f) {
      case zip::Fault::None: break;
      case zip::Fault::Method: error = "zip: unsupported compression method in " + r.name; return false;
      case zip::Fault::Checksum: error = "zip: checksum error in " + r.name; return false;
      case zip::Fault::Corrupt:
      case zip::Fault::TooLong:
      case zip::Fault::TooShort:
        error = r.method == 8 ? "zip: damaged entry " + r.name : notZip;
        return false;
      default: error = notZip; return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

std::string WriteZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  zip::Writer w([&](std::string_view bytes) { out.append(bytes); });
  for (const auto& [name, data] : entries) {
    zip::EntryOptions o;
    o.name = name;
    w.Add(o, data);
  }
  w.Finish();
  return out;
}

}  // namespace zarn::excel
