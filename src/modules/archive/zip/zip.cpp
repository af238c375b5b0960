// zip archives written and read on zlib's raw Deflate: local headers with data descriptors,
// an extended-timestamp field, the central directory and its end record (no zip64).
#include "modules/archive/zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "modules/archive/common/archive_util.h"
#include "value/convert.h"
#include "value/error.h"

namespace zarn::archive {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50, kDescSig = 0x08074b50;
constexpr uint16_t kFlagDescriptor = 0x8, kFlagUtf8 = 0x800, kFlagEncrypted = 0x1;
constexpr uint16_t kExtTime = 0x5455;
constexpr size_t kChunk = 64 * 1024;

constexpr std::string_view kNotZip = "zip: not a valid zip file";
constexpr std::string_view kAlgorithm = "zip: unsupported compression algorithm";
constexpr std::string_view kChecksum = "zip: checksum error";

void Put16(std::string& o, uint16_t v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>(v >> 8);
}
void Put32(std::string& o, uint32_t v) {
  Put16(o, static_cast<uint16_t>(v & 0xffff));
  Put16(o, static_cast<uint16_t>(v >> 16));
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const unsigned char* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }

struct CentralRecord {
  std::string name;
  uint16_t flags = 0, method = 0, dosTime = 0, dosDate = 0;
  uint32_t crc = 0, csize = 0, usize = 0, mode = 0, offset = 0;
  uint32_t mtime = 0;
};

void DosTime(time_t t, uint16_t& time, uint16_t& date) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

class ZipWriter {
 public:
  ZipWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  void Add(const PackEntry& e, Context* ctx) {
    CentralRecord r;
    bool dir = S_ISDIR(e.st.st_mode);
    r.name = dir ? e.name + "/" : e.name;
    r.flags = IsAscii(r.name) ? 0 : kFlagUtf8;
    r.method = dir ? 0 : 8;
    if (!dir) r.flags |= kFlagDescriptor;
    DosTime(e.st.st_mtime, r.dosTime, r.dosDate);
    r.mtime = static_cast<uint32_t>(e.st.st_mtime);
    r.mode = e.st.st_mode;
    r.offset = static_cast<uint32_t>(written_);
    int in = -1;
    if (!dir) {
      in = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) FailErrno("open", e.path, ctx);
    }
    FdCloser closer(in);
    std::string h;
    Put32(h, kLocalSig);
    Put16(h, 20);
    Put16(h, r.flags);
    Put16(h, r.method);
    Put16(h, r.dosTime);
    Put16(h, r.dosDate);
    Put32(h, 0);
    Put32(h, 0);
    Put32(h, 0);
    Put16(h, static_cast<uint16_t>(r.name.size()));
    Put16(h, 9);
    h += r.name;
    AppendExtra(h, r.mtime);
    Emit(h, ctx);
    if (!dir) {
      Deflate(in, e.path, r, ctx);
      std::string d;
      Put32(d, kDescSig);
      Put32(d, r.crc);
      Put32(d, r.csize);
      Put32(d, r.usize);
      Emit(d, ctx);
    }
    records_.push_back(std::move(r));
  }

  // The central directory and its end record; failures here are not reported.
  void Finish() {
    std::string c;
    uint32_t start = static_cast<uint32_t>(written_);
    for (const CentralRecord& r : records_) {
      Put32(c, kCentralSig);
      Put16(c, (3 << 8) | 20);  // made on Unix: the high half of the attributes is the mode
      Put16(c, 20);
      Put16(c, r.flags);
      Put16(c, r.method);
      Put16(c, r.dosTime);
      Put16(c, r.dosDate);
      Put32(c, r.crc);
      Put32(c, r.csize);
      Put32(c, r.usize);
      Put16(c, static_cast<uint16_t>(r.name.size()));
      Put16(c, 9);
      Put16(c, 0);
      Put16(c, 0);
      Put16(c, 0);
      Put32(c, (r.mode << 16) | (S_ISDIR(r.mode) ? 0x10 : 0));
      Put32(c, r.offset);
      c += r.name;
      AppendExtra(c, r.mtime);
    }
    uint32_t size = static_cast<uint32_t>(c.size());
    Put32(c, kEndSig);
    Put16(c, 0);
    Put16(c, 0);
    Put16(c, static_cast<uint16_t>(records_.size()));
    Put16(c, static_cast<uint16_t>(records_.size()));
    Put32(c, size);
    Put32(c, start);
    Put16(c, 0);
    WriteAll(fd_, c.data(), c.size());
  }

 private:
  static void AppendExtra(std::string& h, uint32_t mtime) {
    Put16(h, kExtTime);
    Put16(h, 5);
    h += '\x01';
    Put32(h, mtime);
  }

  void Emit(const std::string& bytes, Context* ctx) {
    if (!WriteAll(fd_, bytes.data(), bytes.size())) FailErrno("write", path_, ctx);
    written_ += bytes.size();
    if (written_ > 0xffffffffu) Fail("zip: archive larger than 4 GiB", ctx);
  }

  void Deflate(int in, const std::string& inPath, CentralRecord& r, Context* ctx) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      Fail("zip: deflate init failed", ctx);
    }
    struct End {
      z_stream* z;
      ~End() { deflateEnd(z); }
    } end{&z};
    std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t usize = 0, csize = 0;
    int flush = Z_NO_FLUSH;
    do {
      ssize_t n = read(in, ibuf.data(), ibuf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        FailErrno("read", inPath, ctx);
      }
      if (n == 0) flush = Z_FINISH;
      crc = crc32(crc, ibuf.data(), static_cast<uInt>(n));
      usize += static_cast<uint64_t>(n);
      z.next_in = ibuf.data();
      z.avail_in = static_cast<uInt>(n);
      do {
        z.next_out = obuf.data();
        z.avail_out = static_cast<uInt>(obuf.size());
        deflate(&z, flush);
        size_t have = obuf.size() - z.avail_out;
        csize += have;
        std::string chunk(reinterpret_cast<char*>(obuf.data()), have);
        Emit(chunk, ctx);
      } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    if (usize > 0xffffffffu) Fail("zip: file larger than 4 GiB: " + inPath, ctx);
    r.crc = static_cast<uint32_t>(crc);
    r.usize = static_cast<uint32_t>(usize);
    r.csize = static_cast<uint32_t>(csize);
  }

  int fd_;
  std::string path_;
  uint64_t written_ = 0;
  std::vector<CentralRecord> records_;
};

Value ZipCompress(DefaultFunction*, Args args, Context* ctx) {
  NeedTwo(args, ctx);
  if (!IsKind(args[0], Kind::Array)) ThrowError("Error", kArgTypeError, ctx);
  std::vector<std::string> paths;
  for (String* s : ToSpliceString(args[0], ctx)) paths.emplace_back(s ? s->view() : "");
  std::string out = PathArg(args[1], ctx);
  ValidatePaths(paths, ctx);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) FailErrno("open", out, ctx);
  FdCloser closer(fd);
  ZipWriter w(fd, out);
  try {
    for (const std::string& p : paths) WalkPacked(p, ctx, [&](const PackEntry& e) { w.Add(e, ctx); });
  } catch (...) {
    w.Finish();
    throw;
  }
  w.Finish();
  return Value::Bool(true);
}

// ---- reading

class ZipReader {
 public:
  ZipReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  void ReadDirectory(Context* ctx) {
    struct stat st;
    if (fstat(fd_, &st) != 0) FailErrno("stat", path_, ctx);
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ < 22) Fail(kNotZip, ctx);
    size_t tail = static_cast<size_t>(std::min<uint64_t>(size_, 22 + 65535));
    std::string buf = ReadAt(size_ - tail, tail, ctx);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buf.data());
    size_t at = std::string::npos;
    for (size_t i = tail - 22 + 1; i-- > 0;) {
      if (Get32(b + i) == kEndSig) {
        at = i;
        break;
      }
    }
    if (at == std::string::npos) Fail(kNotZip, ctx);
    uint16_t count = Get16(b + at + 10);
    uint32_t cdSize = Get32(b + at + 12), cdOffset = Get32(b + at + 16);
    if (count == 0xffff || cdOffset == 0xffffffffu || uint64_t{cdOffset} + cdSize > size_) Fail(kNotZip, ctx);
    std::string cd = ReadAt(cdOffset, cdSize, ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cd.data());
    size_t pos = 0;
    for (uint16_t i = 0; i < count; i++) {
      if (pos + 46 > cd.size() || Get32(p + pos) != kCentralSig) Fail(kNotZip, ctx);
      const unsigned char* h = p + pos;
      CentralRecord r;
      uint16_t madeBy = Get16(h + 4);
      r.flags = Get16(h + 8);
      r.method = Get16(h + 10);
      r.crc = Get32(h + 16);
      r.csize = Get32(h + 20);
      r.usize = Get32(h + 24);
      uint16_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
      uint32_t external = Get32(h + 38);
      r.offset = Get32(h + 42);
      if (pos + 46 + nameLen + extraLen + commentLen > cd.size()) Fail(kNotZip, ctx);
      r.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
      bool dirName = !r.name.empty() && r.name.back() == '/';
      if ((madeBy >> 8) == 3 && (external >> 16) != 0) {
        r.mode = external >> 16;
      } else {
        r.mode = (external & 0x10) || dirName ? (S_IFDIR | 0777) : (S_IFREG | ((external & 1) ? 0444 : 0666));
      }
      if (dirName && !S_ISDIR(r.mode)) r.mode = S_IFDIR | (r.mode & 07777);
      records_.push_back(std::move(r));
      pos += 46 + nameLen + extraLen + commentLen;
    }
  }

  const std::vector<CentralRecord>& Records() const { return records_; }

  // The entry's data stream: its start and the check of its method.
  uint64_t OpenData(const CentralRecord& r, Context* ctx) {
    std::string h = ReadAt(r.offset, 30, ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(h.data());
    if (Get32(p) != kLocalSig) Fail(kNotZip, ctx);
    if (r.method != 0 && r.method != 8) Fail(kAlgorithm, ctx);
    if (r.flags & kFlagEncrypted) Fail(kAlgorithm, ctx);
    if (r.csize == 0xffffffffu || r.usize == 0xffffffffu) Fail(kNotZip, ctx);
    uint64_t start = uint64_t{r.offset} + 30 + Get16(p + 26) + Get16(p + 28);
    if (start + r.csize > size_) Fail(kNotZip, ctx);
    return start;
  }

  // Copies the entry's data into out. The output is bounded by the size the directory
  // declares, so a small entry cannot unpack into an unbounded file.
  void Extract(const CentralRecord& r, uint64_t start, int out, const std::string& outPath, Context* ctx) {
    uLong crc = crc32(0, nullptr, 0);
    uint64_t produced = 0;
    auto emit = [&](const unsigned char* d, size_t n) {
      produced += n;
      if (produced > r.usize) Fail("zip: entry data larger than its declared size", ctx);
      crc = crc32(crc, d, static_cast<uInt>(n));
      if (!WriteAll(out, reinterpret_cast<const char*>(d), n)) FailErrno("write", outPath, ctx);
    };
    uint64_t left = r.csize, at = start;
    if (r.method == 0) {
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        std::string chunk = ReadAt(at, n, ctx);
        emit(reinterpret_cast<const unsigned char*>(chunk.data()), n);
        at += n;
        left -= n;
      }
    } else {
      z_stream z{};
      if (inflateInit2(&z, -15) != Z_OK) Fail("zip: inflate init failed", ctx);
      struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
      } end{&z};
      std::vector<unsigned char> obuf(kChunk);
      int rc = Z_OK;
      std::string chunk;
      while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
          if (left == 0) Fail("unexpected EOF", ctx);
          size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
          chunk = ReadAt(at, n, ctx);
          at += n;
          left -= n;
          z.next_in = reinterpret_cast<unsigned char*>(chunk.data());
          z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = obuf.data();
        z.avail_out = static_cast<uInt>(obuf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
          Fail(std::string("flate: corrupt input: ") + (z.msg ? z.msg : "inflate failed"), ctx);
        }
        emit(obuf.data(), obuf.size() - z.avail_out);
      }
    }
    if (produced != r.usize) Fail("unexpected EOF", ctx);
    if (static_cast<uint32_t>(crc) != r.crc) Fail(kChecksum, ctx);
  }

 private:
  std::string ReadAt(uint64_t off, size_t n, Context* ctx) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd_, buf.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        FailErrno("read", path_, ctx);
      }
      if (r == 0) Fail("unexpected EOF", ctx);
      got += static_cast<size_t>(r);
    }
    return buf;
  }

  int fd_;
  std::string path_;
  uint64_t size_ = 0;
  std::vector<CentralRecord> records_;
};

Value ZipDecompress(DefaultFunction*, Args args, Context* ctx) {
  NeedTwo(args, ctx);
  std::string archivePath = PathArg(args[0], ctx);
  std::string dest = PathArg(args[1], ctx);
  int fd = open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailErrno("open", archivePath, ctx);
  FdCloser closer(fd);
  ZipReader zr(fd, archivePath);
  zr.ReadDirectory(ctx);
  MakeDirs(dest, 0755, ctx);
  for (const CentralRecord& r : zr.Records()) {
    std::string target = SafeTarget(dest, r.name, ctx);
    uint64_t start = zr.OpenData(r, ctx);
    mode_t perm = r.mode & kExtractPermMask;
    if (S_ISDIR(r.mode)) {
      MakeDirs(target, perm, ctx);
      continue;
    }
    size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirs(target.substr(0, slash), 0755, ctx);
    int out = CreateFile(target, perm, ctx);
    FdCloser outCloser(out);
    zr.Extract(r, start, out, target, ctx);
  }
  return Value::Bool(true);
}

DefaultFunction* compress = nullptr;
DefaultFunction* zipDecompress = nullptr;

}  // namespace

DefaultObject* NewZip() {
  // Static data is scanned by the collector, so the two stay alive.
  if (!compress) {
    compress = GcNew<DefaultFunction>(Intern("compress"), ZipCompress);
    zipDecompress = GcNew<DefaultFunction>(Intern("decompress"), ZipDecompress);
  }
  DefaultObject* o = NewDefaultObject("zip");
  o->AddProperty("compress", compress);
  o->AddProperty("decompress", zipDecompress);
  return o;
}

}  // namespace zarn::archive
