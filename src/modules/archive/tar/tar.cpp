// POSIX tar written and read by hand: ustar headers, a pax record for names too long for
// the name and prefix fields, two zero blocks at the end.
#include "modules/archive/tar/tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "modules/archive/common/archive_util.h"
#include "value/convert.h"
#include "value/error.h"

namespace zarn::archive {

namespace {

// Headers and data both fill whole blocks of this size, with zero bytes after data that ends
// early.
constexpr size_t kBlock = 512;
constexpr std::string_view kBadHeader = "archive/tar: invalid tar header";
constexpr std::string_view kUnexpectedEof = "unexpected EOF";

void PutOctal(char* field, size_t width, uint64_t v) {
  // width - 1 digits and a NUL.
  std::string digits(width - 1, '0');
  // Digits are set from the right and the zeros already there pad the left: width 8 and value 0644
  // give "0000644" and a NUL. Digits beyond the width are dropped, so callers limit the value.
  for (size_t i = width - 1; i-- > 0 && v;) {
    digits[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// Sizes past the octal field's reach use the base-256 form.
void PutSize(char* field, uint64_t v) {
  // Eleven octal digits hold 33 bits, so sizes below 8 GiB fit the plain form.
  if (v < (uint64_t{1} << 33)) {
    PutOctal(field, 12, v);
    return;
  }
  std::memset(field, 0, 12);
  // The top bit marks the binary form, which ParseNumber tests for; the value follows in bytes 4
  // to 11, highest byte first.
  field[0] = static_cast<char>(0x80);
  for (int i = 11; i >= 4; i--, v >>= 8) field[i] = static_cast<char>(v & 0xff);
}

// Must run last, after the other fields are filled, since it sums the whole block with its own
// field counted as eight spaces. The largest sum, 512 * 255 = 130560, fits the six digits written,
// which are followed by a NUL and a space.
void Checksum(char* h) {
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; i++) sum += static_cast<unsigned char>(h[i]);
  PutOctal(h + 148, 7, sum);
  h[155] = ' ';
}

// Builds a block without prefix or checksum, so that the caller can still set the prefix before
// calling Checksum. A name over 100 bytes is cut.
std::string Header(std::string_view name, char type, uint64_t mode, uint64_t uid, uint64_t gid, uint64_t size,
                   uint64_t mtime) {
  std::string h(kBlock, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(h.data() + 100, 8, mode & 07777777);
  PutOctal(h.data() + 108, 8, uid & 07777777);
  PutOctal(h.data() + 116, 8, gid & 07777777);
  PutSize(h.data() + 124, size);
  PutOctal(h.data() + 136, 12, mtime & 077777777777);
  h[156] = type;
  // The literal is in two pieces because "\000" would be read as a single octal escape; this way
  // eight bytes are copied: the magic, its NUL and the version "00".
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  return h;
}

// Splits a name into the ustar prefix and name fields; false when it does not fit.
bool SplitName(const std::string& name, std::string& prefix, std::string& rest) {
  if (name.size() <= 100) {
    prefix.clear();
    rest = name;
    return true;
  }
  // Searches from the right for a slash with at most 155 bytes before it and 1 to 100 after it;
  // the slash itself is not stored. A name of 120 bytes with its last slash at index 30 becomes a
  // prefix of 30 and a rest of 89.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] != '/') continue;
    if (i <= 155 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
      prefix = name.substr(0, i);
      rest = name.substr(i + 1);
      return true;
    }
  }
  return false;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  // "len key=value\n" where len counts itself.
  size_t base = key.size() + value.size() + 3;
  // Adding the length's own digits can lengthen it, so the sum is repeated until it settles. For
  // "path" and a value of 101 bytes, base is 108: 109 is tried first, then 108 + 3 = 111, which
  // holds.
  size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Writes entries one after another to a descriptor that it does not own; the path serves only for
// error texts. Each Add leaves the output on a block boundary, which the next header needs.
class TarWriter {
 public:
  TarWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  void Add(const PackEntry& e, Context* ctx) {
    bool dir = S_ISDIR(e.st.st_mode);
    uint64_t size = dir ? 0 : static_cast<uint64_t>(e.st.st_size);
    int in = -1;
    // The file is opened before its header is written, so one that cannot be opened leaves no
    // header without data.
    if (!dir) {
      in = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) FailErrno("open", e.path, ctx);
    }
    FdCloser closer(in);
    std::string prefix, rest;
    // The permission bits are joined with the file type bits for a folder or a regular file.
    uint64_t mode = (e.st.st_mode & 07777) | (dir ? 040000 : 0100000);
    if (!SplitName(e.name, prefix, rest)) {
      std::string rec = PaxRecord("path", e.name);
      // The 'x' entry is a member of its own, with header, record and padding, and applies to the
      // header that follows it. Its name stays within the field: 11 bytes of "PaxHeaders/" and at
      // most 80 more.
      std::string ph = Header("PaxHeaders/" + e.name.substr(0, 80), 'x', 0644, 0, 0, rec.size(), e.st.st_mtime);
      Checksum(ph.data());
      Emit(ph, ctx);
      Emit(rec, ctx);
      Pad(rec.size(), ctx);
      // The main header still carries the first 100 bytes of the name; readers that know pax
      // records, such as TarDecompress, take the full one from the record.
      rest = e.name.substr(0, 100);
      prefix.clear();
    }
    std::string h = Header(rest, dir ? '5' : '0', mode, e.st.st_uid, e.st.st_gid, size, e.st.st_mtime);
    std::memcpy(h.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    Checksum(h.data());
    Emit(h, ctx);
    if (dir) return;
    // Exactly the size in the header: a file that grows meanwhile is cut, one that shrinks
    // is a failure.
    std::vector<char> buf(64 * 1024);
    uint64_t left = size;
    while (left > 0) {
      // Never asks for more than is left, so bytes added to the file after its stat stay out of
      // the archive.
      ssize_t n = read(in, buf.data(), std::min<uint64_t>(left, buf.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        FailErrno("read", e.path, ctx);
      }
      if (n == 0) Fail("archive/tar: missed writing " + std::to_string(left) + " bytes", ctx);
      if (!WriteAll(fd_, buf.data(), static_cast<size_t>(n))) FailErrno("write", path_, ctx);
      left -= static_cast<uint64_t>(n);
    }
    Pad(size, ctx);
  }

  void Finish() {
    std::string end(2 * kBlock, '\0');
    WriteAll(fd_, end.data(), end.size());
  }

 private:
  void Emit(const std::string& b, Context* ctx) {
    if (!WriteAll(fd_, b.data(), b.size())) FailErrno("write", path_, ctx);
  }
  void Pad(uint64_t size, Context* ctx) {
    // The outer remainder turns a full block of padding into none: size 700 needs 324 bytes, size
    // 1024 needs 0.
    size_t pad = static_cast<size_t>((kBlock - size % kBlock) % kBlock);
    if (pad) Emit(std::string(pad, '\0'), ctx);
  }

  int fd_;
  std::string path_;
};

Value TarCompress(DefaultFunction*, Args args, Context* ctx) {
  NeedTwo(args, ctx);
  if (!IsKind(args[0], Kind::Array)) ThrowError("Error", kArgTypeError, ctx);
  std::vector<std::string> paths;
  for (String* s : ToSpliceString(args[0], ctx)) paths.emplace_back(s ? s->view() : "");
  std::string out = PathArg(args[1], ctx);
  // Comes before the output is opened, so a missing input path does not empty an existing archive.
  ValidatePaths(paths, ctx);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) FailErrno("open", out, ctx);
  FdCloser closer(fd);
  TarWriter w(fd, out);
  try {
    // WalkPacked gathers the whole list for one path before the first Add, so a failed walk writes
    // nothing for that path.
    for (const std::string& p : paths) WalkPacked(p, ctx, [&](const PackEntry& e) { w.Add(e, ctx); });
  } catch (...) {
    // The end blocks are written on this way out too, and then the failure that stopped the
    // packing goes on to the caller.
    w.Finish();
    throw;
  }
  w.Finish();
  return Value::Bool(true);
}

// ---- reading

class TarReader {
 public:
  TarReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Reads exactly n bytes; false at a clean end before the first byte.
  bool ReadFull(char* buf, size_t n, Context* ctx) {
    size_t got = 0;
    // read may return less than asked, so the block is gathered in steps. An end after some bytes
    // is a cut archive and raises; only an end before the first byte returns false, and the caller
    // decides what that means.
    while (got < n) {
      ssize_t r = read(fd_, buf + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        FailErrno("read", path_, ctx);
      }
      if (r == 0) {
        if (got == 0) return false;
        Fail(kUnexpectedEof, ctx);
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }

  void Skip(uint64_t n, Context* ctx) {
    // Reads and drops the bytes instead of seeking, so an archive that ends inside the skipped
    // part is noticed.
    char buf[kBlock];
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, kBlock));
      if (!ReadFull(buf, k, ctx)) Fail(kUnexpectedEof, ctx);
      n -= k;
    }
  }

  std::string ReadData(uint64_t n, Context* ctx) {
    // Checked before the string is allocated, because the size comes straight from the header; the
    // limit is 1 MiB.
    if (n > (uint64_t{1} << 20)) Fail(kBadHeader, ctx);  // an extended header, not file data
    std::string s(static_cast<size_t>(n), '\0');
    if (n && !ReadFull(s.data(), s.size(), ctx)) Fail(kUnexpectedEof, ctx);
    // Moves on to the next block boundary, where the next header starts.
    Skip((kBlock - n % kBlock) % kBlock, ctx);
    return s;
  }

 private:
  int fd_;
  std::string path_;
};

// Reads both forms that PutSize writes. In the binary form only the top bit of the first byte is
// looked at, and the value is taken from the bytes after it.
uint64_t ParseNumber(const char* f, size_t width, Context* ctx) {
  if (static_cast<unsigned char>(f[0]) & 0x80) {
    uint64_t v = 0;
    for (size_t i = 1; i < width; i++) {
      // A value that already uses its top byte would lose it in the next shift, so it is refused
      // instead.
      if (v >> 56) Fail(kBadHeader, ctx);
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < width && (f[i] == ' ' || f[i] == '\0')) i++;
  for (; i < width && f[i] >= '0' && f[i] <= '7'; i++) v = (v << 3) | static_cast<uint64_t>(f[i] - '0');
  // Only spaces and NULs may follow the digits. A field made up of nothing else gives 0.
  for (; i < width; i++) {
    if (f[i] != ' ' && f[i] != '\0') Fail(kBadHeader, ctx);
  }
  return v;
}

// A value that fills its field has no NUL after it, so the length is limited by the width.
std::string Field(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }

bool ChecksumOk(const char* h) {
  unsigned sum = 0;
  // Counts the checksum field as spaces, as Checksum does when writing.
  for (size_t i = 0; i < kBlock; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  char digits[9] = {};
  std::memcpy(digits, h + 148, 8);
  unsigned want = 0;
  bool any = false;
  // Skips anything before the first octal digit and stops at the first other character after it. A
  // field without digits fails even if the sum is 0.
  for (char c : digits) {
    if (c >= '0' && c <= '7') {
      want = want * 8 + static_cast<unsigned>(c - '0');
      any = true;
    } else if (any) {
      break;
    }
  }
  return any && want == sum;
}

// The pax records "len key=value\n" that this reader honours: path and size.
void ParsePax(const std::string& data, std::string& path, std::string& size) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) return;
    size_t len = std::strtoull(data.c_str() + pos, nullptr, 10);
    // Stops without an error at a record that runs past the data, keeping the values found so far;
    // a length of 0 would never move pos forward.
    if (len == 0 || pos + len > data.size()) return;
    // Leaves out the length, the space and the final newline. For "12 path=a/b\n" sp is 2, so 12 -
    // 2 - 2 = 8 characters from index 3 give "path=a/b".
    std::string rec = data.substr(sp + 1, pos + len - sp - 2);
    size_t eq = rec.find('=');
    if (eq != std::string::npos) {
      std::string key = rec.substr(0, eq);
      if (key == "path") path = rec.substr(eq + 1);
      if (key == "size") size = rec.substr(eq + 1);
    }
    pos += len;
  }
}

// Reads the archive front to back, one header block per round. Entries that only describe the next
// one store their values and continue; the others use those values, clear them, and are created
// under dest. A failure stops the run, and entries extracted before it stay on disk.
Value TarDecompress(DefaultFunction*, Args args, Context* ctx) {
  NeedTwo(args, ctx);
  std::string archivePath = PathArg(args[0], ctx);
  std::string dest = PathArg(args[1], ctx);
  int fd = open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailErrno("open", archivePath, ctx);
  FdCloser closer(fd);
  // The archive is already open at this point, so a wrong archive path creates no folder.
  MakeDirs(dest, 0755, ctx);
  TarReader tr(fd, archivePath);
  std::string paxPath, paxSize, longName;
  char h[kBlock];
  while (tr.ReadFull(h, kBlock, ctx)) {
    bool zero = true;
    for (char c : h) zero = zero && c == 0;
    // The first zero block ends the archive. One that simply stops at a block boundary ends the
    // loop normally as well, through ReadFull.
    if (zero) break;
    if (!ChecksumOk(h)) Fail(kBadHeader, ctx);
    char type = h[156];
    uint64_t size = ParseNumber(h + 124, 12, ctx);
    if (type == 'x' || type == 'g') {
      std::string data = tr.ReadData(size, ctx);
      // The data of a 'g' entry is read only to get past it; its records are not applied.
      if (type == 'x') ParsePax(data, paxPath, paxSize);
      continue;
    }
    // The GNU form of a long name: the data is the name of the next entry, cut here at its first
    // NUL. Type 'K' carries a long link target, which is read and dropped.
    if (type == 'L') {
      longName = tr.ReadData(size, ctx);
      longName.resize(strnlen(longName.c_str(), longName.size()));
      continue;
    }
    if (type == 'K') {
      tr.ReadData(size, ctx);
      continue;
    }
    std::string name = Field(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != '\0') name = Field(h + 345, 155) + "/" + name;
    // The later assignment wins: a pax path goes before an 'L' name, and that before the header's
    // own fields.
    if (!longName.empty()) name = longName;
    if (!paxPath.empty()) name = paxPath;
    if (!paxSize.empty()) size = std::strtoull(paxSize.c_str(), nullptr, 10);
    // Cleared after one use, otherwise the next entry would take over this one's name or size.
    paxPath.clear();
    paxSize.clear();
    longName.clear();
    // Both types are treated as regular files, except that a name ending in "/" marks a folder.
    if (type == '\0' || type == '7') type = !name.empty() && name.back() == '/' ? '5' : '0';
    // Runs before the type is examined, so nothing is created for a name that leads out of dest.
    std::string target = SafeTarget(dest, name, ctx);
    if (type == '5') {
      MakeDirs(target, 0755, ctx);
      // A folder entry may still state a size; its data and padding are passed over to reach the
      // next header.
      tr.Skip(size + (kBlock - size % kBlock) % kBlock, ctx);
    } else if (type == '0') {
      // Gives 0664 before the umask. The mode stored in the archive is not used, so extracted
      // files do not become executable.
      int out = CreateFile(target, 0666 & kExtractPermMask, ctx);
      FdCloser outCloser(out);
      std::vector<char> buf(64 * 1024);
      uint64_t left = size;
      while (left > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (!tr.ReadFull(buf.data(), k, ctx)) Fail(kUnexpectedEof, ctx);
        if (!WriteAll(out, buf.data(), k)) FailErrno("write", target, ctx);
        left -= k;
      }
      // The loop above took exactly size bytes, so only the padding is left.
      tr.Skip((kBlock - size % kBlock) % kBlock, ctx);
    } else {
      // Links and devices end up here, so extraction creates nothing but folders and regular
      // files.
      Fail(std::string("unknown type: ") + type + " in " + name, ctx);
    }
  }
  return Value::Bool(true);
}

DefaultFunction* compress = nullptr;
DefaultFunction* tarDecompress = nullptr;

}  // namespace

DefaultObject* NewTar() {
  // Static data is scanned by the collector, so the two stay alive.
  if (!compress) {
    compress = GcNew<DefaultFunction>(Intern("compress"), TarCompress);
    tarDecompress = GcNew<DefaultFunction>(Intern("decompress"), TarDecompress);
  }
  DefaultObject* o = NewDefaultObject("tar");
  o->AddProperty("compress", compress);
  o->AddProperty("decompress", tarDecompress);
  return o;
}

}  // namespace zarn::archive
