#include "modules/excel/zip_io.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace zarn::excel {

namespace {

uint32_t U16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) {
  return U16(b, at) | (U16(b, at + 2) << 16);
}
void Put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& o, uint32_t v) {
  Put16(o, v & 0xffff);
  Put16(o, v >> 16);
}

// Inflates raw deflate data, refusing to produce more than `expect` bytes: the size
// recorded in the directory is the only size trusted.
bool Inflate(std::string_view in, size_t expect, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  // One spare byte: data that inflates past the recorded size fills it and fails.
  out.resize(expect + 1);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(expect + 1);
  int rc = inflate(&zs, Z_FINISH);
  bool ok = rc == Z_STREAM_END && zs.total_out == expect;
  inflateEnd(&zs);
  out.resize(expect);
  return ok;
}

}  // namespace

bool ReadZip(std::string_view b, std::vector<ZipEntry>& out, std::string& error, const ZipLimits& limits) {
  error = "zip: not a valid zip file";
  if (b.size() < 22) return false;
  // The end record sits in the last 64 KiB + 22 bytes (its comment is at most 64 KiB).
  size_t floor = b.size() > 65557 ? b.size() - 65557 : 0;
  size_t eocd = std::string_view::npos;
  for (size_t i = b.size() - 22 + 1; i-- > floor;) {
    if (U32(b, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return false;
  uint32_t count = U16(b, eocd + 10);
  uint32_t cdSize = U32(b, eocd + 12);
  uint32_t cdOff = U32(b, eocd + 16);
  if (count == 0xffff || cdOff == 0xffffffffu) {
    error = "zip: zip64 archives are not supported";
    return false;
  }
  if (static_cast<uint64_t>(cdOff) + cdSize > eocd) return false;
  if (count > limits.maxEntries) {
    error = "zip: too many entries";
    return false;
  }
  size_t p = cdOff, total = 0;
  for (uint32_t n = 0; n < count; ++n) {
    if (p + 46 > eocd || U32(b, p) != 0x02014b50) return false;
    uint32_t flags = U16(b, p + 8), method = U16(b, p + 10), crc = U32(b, p + 16);
    uint32_t csize = U32(b, p + 20), usize = U32(b, p + 24);
    uint32_t nlen = U16(b, p + 28), xlen = U16(b, p + 30), clen = U16(b, p + 32);
    uint32_t loff = U32(b, p + 42);
    if (p + 46 + nlen + xlen + clen > eocd) return false;
    std::string name(b.substr(p + 46, nlen));
    p += 46 + nlen + xlen + clen;
    if (!name.empty() && name.back() == '/') continue;
    if (flags & 1) {
      error = "zip: encrypted entry " + name;
      return false;
    }
    if (usize > limits.maxEntrySize || (total += usize) > limits.maxTotalSize) {
      error = "zip: entry " + name + " is too large";
      return false;
    }
    if (static_cast<uint64_t>(loff) + 30 > b.size() || U32(b, loff) != 0x04034b50) return false;
    uint64_t dataAt = static_cast<uint64_t>(loff) + 30 + U16(b, loff + 26) + U16(b, loff + 28);
    if (dataAt + csize > b.size()) return false;
    std::string_view raw = b.substr(dataAt, csize);
    ZipEntry e{std::move(name), {}};
    if (method == 0) {
      if (csize != usize) return false;
      e.data.assign(raw);
    } else if (method == 8) {
      if (!Inflate(raw, usize, e.data)) {
        error = "zip: damaged entry " + e.name;
        return false;
      }
    } else {
      error = "zip: unsupported compression method in " + e.name;
      return false;
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) != crc) {
      error = "zip: checksum error in " + e.name;
      return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

std::string WriteZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, cd;
  // 1980-01-01 00:00, the earliest DOS date: the bytes depend on the content only.
  const uint32_t dosTime = 0, dosDate = (0 << 9) | (1 << 5) | 1;
  for (const auto& [name, data] : entries) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string comp(compressBound(static_cast<uLong>(data.size())) + 16, '\0');
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(comp.data());
    zs.avail_out = static_cast<uInt>(comp.size());
    deflate(&zs, Z_FINISH);
    comp.resize(zs.total_out);
    deflateEnd(&zs);
    uint32_t off = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& o, bool central) {
      Put32(o, central ? 0x02014b50 : 0x04034b50);
      if (central) Put16(o, 20);  // made by
      Put16(o, 20);               // needed to extract
      Put16(o, 0x0800);           // names are UTF-8
      Put16(o, 8);
      Put16(o, dosTime);
      Put16(o, dosDate);
      Put32(o, static_cast<uint32_t>(crc));
      Put32(o, static_cast<uint32_t>(comp.size()));
      Put32(o, static_cast<uint32_t>(data.size()));
      Put16(o, static_cast<uint32_t>(name.size()));
      Put16(o, 0);
      if (central) {
        Put16(o, 0);  // comment
        Put16(o, 0);  // disk
        Put16(o, 0);  // internal attributes
        Put32(o, 0);  // external attributes
        Put32(o, off);
      }
      o += name;
    };
    header(out, false);
    out += comp;
    header(cd, true);
  }
  uint32_t cdOff = static_cast<uint32_t>(out.size());
  out += cd;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(cd.size()));
  Put32(out, cdOff);
  Put16(out, 0);
  return out;
}

}  // namespace zarn::excel
