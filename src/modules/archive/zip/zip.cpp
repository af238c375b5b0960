// zip archives over the shared zip container: entries with Unix attributes and an
// extended-timestamp field, streamed through data descriptors (zip64 where sizes, offsets
// or the entry count need it).
#include "modules/archive/zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "modules/archive/common/archive_util.h"
#include "util/zip.h"
#include "value/convert.h"
#include "value/error.h"

namespace zarn::archive {

namespace {

constexpr std::string_view kNotZip = "zip: not a valid zip file";
constexpr std::string_view kAlgorithm = "zip: unsupported compression algorithm";
constexpr std::string_view kChecksum = "zip: checksum error";

// Packs a local time into the two 16-bit DOS words. Seconds are halved to fit 5 bits, so odd
// seconds are lost; AddEntry also stores the full mtime for that reason. 2024-03-05 14:30:10 gives
// time 14<<11 | 30<<5 | 5 = 29637 and date 44<<9 | 3<<5 | 5 = 22629.
void DosTime(time_t t, uint16_t& time, uint16_t& date) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // The DOS year field counts from 1980 and cannot go below it, so an earlier time becomes
  // midnight of 1 January 1980.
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

// One file or folder as a streamed entry: made on Unix, the mode in the attributes.
void AddEntry(zip::Writer& w, const PackEntry& e, Context* ctx) {
  bool dir = S_ISDIR(e.st.st_mode);
  zip::EntryOptions o;
  // The trailing slash is what marks a folder by name in a zip; the header's utf8 flag is then
  // worked out from this final name.
  o.name = dir ? e.name + "/" : e.name;
  o.utf8 = !IsAscii(o.name);
  o.deflate = !dir;
  o.madeBy = (3 << 8) | 20;
  // The Unix mode takes the upper 16 bits and the DOS folder bit 0x10 stays in the lower ones, the
  // same bit EntryMode tests. A file of mode 0100644 gives 0x81A40000.
  o.external = (static_cast<uint32_t>(e.st.st_mode) << 16) | (dir ? 0x10 : 0);
  DosTime(e.st.st_mtime, o.dosTime, o.dosDate);
  o.hasMtime = true;
  o.mtime = static_cast<uint32_t>(e.st.st_mtime);
  o.sizeHint = dir ? 0 : static_cast<uint64_t>(e.st.st_size);
  if (dir) {
    w.Add(o, {});
    return;
  }
  int in = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) FailErrno("open", e.path, ctx);
  FdCloser closer(in);
  // The callback hands over one piece per call and returns 0 at the end of the file. A read broken
  // off by a signal is retried; any other error leaves AddStream through FailErrno.
  w.AddStream(o, [&](char* buf, size_t cap) -> size_t {
    for (;;) {
      ssize_t n = read(in, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) FailErrno("read", e.path, ctx);
    }
  });
}

Value ZipCompress(DefaultFunction*, Args args, Context* ctx) {
  NeedTwo(args, ctx);
  if (!IsKind(args[0], Kind::Array)) ThrowError("Error", kArgTypeError, ctx);
  std::vector<std::string> paths;
  for (String* s : ToSpliceString(args[0], ctx)) paths.emplace_back(s ? s->view() : "");
  std::string out = PathArg(args[1], ctx);
  // The paths must be checked before the open below, because O_TRUNC empties an existing archive
  // at once.
  ValidatePaths(paths, ctx);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) FailErrno("open", out, ctx);
  // Declared before the writer, so the descriptor is closed only after the writer is destroyed.
  FdCloser closer(fd);
  zip::Writer w([&](std::string_view bytes) {
    if (!WriteAll(fd, bytes.data(), bytes.size())) FailErrno("write", out, ctx);
  });
  try {
    for (const std::string& p : paths) WalkPacked(p, ctx, [&](const PackEntry& e) { AddEntry(w, e, ctx); });
  } catch (...) {
    // What was packed stays readable; a failure of this last write is not reported.
    try {
      w.Finish();
    } catch (...) {
    }
    throw;
  }
  // This call stands outside the try block so that its own failure reaches the caller and Finish
  // is not run a second time.
  w.Finish();
  return Value::Bool(true);
}

// The Unix mode of an entry: its own when it was made on Unix, else a folder or a file
// (read-only when the archive says so).
mode_t EntryMode(const zip::Entry& r) {
  mode_t mode = r.UnixMode();
  if (mode == 0) {
    // With no Unix mode, only the DOS bits and the name are left to go by: external 1 on a plain
    // name gives a regular file with 0444.
    mode = (r.external & 0x10) || r.IsDir() ? (S_IFDIR | 0777) : (S_IFREG | ((r.external & 1) ? 0444 : 0666));
  }
  // A name that says folder wins over a mode that does not; only the permission bits survive, so
  // "a/" with 0100644 becomes 040644.
  if (r.IsDir() && !S_ISDIR(mode)) mode = S_IFDIR | (mode & 07777);
  return mode;
}

// The cases have no break, so each relies on Fail or FailErrno not returning. The reader's saved
// error number goes back into errno first, since FailErrno is given no number of its own.
[[noreturn]] void FailZip(zip::Fault f, const zip::Reader& zr, const std::string& path, Context* ctx) {
  switch (f) {
    case zip::Fault::Method:
    case zip::Fault::Encrypted: Fail(kAlgorithm, ctx);
    case zip::Fault::Checksum: Fail(kChecksum, ctx);
    case zip::Fault::Corrupt: Fail("flate: corrupt input: " + zr.Detail(), ctx);
    case zip::Fault::TooLong: Fail("zip: entry data larger than its declared size", ctx);
    case zip::Fault::TooShort: Fail("unexpected EOF", ctx);
    case zip::Fault::Io:
      errno = zr.Errno();
      FailErrno("read", path, ctx);
    default: Fail(kNotZip, ctx);
  }
}

// Checks and writes one entry at a time in the order of Entries(), so when a later entry fails,
// the earlier ones are already on disk.
Value ZipDecompress(DefaultFunction*, Args args, Context* ctx) {
  NeedTwo(args, ctx);
  std::string archivePath = PathArg(args[0], ctx);
  std::string dest = PathArg(args[1], ctx);
  int fd = open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailErrno("open", archivePath, ctx);
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) FailErrno("stat", archivePath, ctx);
  zip::FileSource src(fd, static_cast<uint64_t>(st.st_size));
  zip::Reader zr(src);
  if (zip::Fault f = zr.Open(); f != zip::Fault::None) FailZip(f, zr, archivePath, ctx);
  MakeDirs(dest, 0755, ctx);
  for (const zip::Entry& r : zr.Entries()) {
    std::string target = SafeTarget(dest, r.name, ctx);
    uint64_t start = 0;
    if (zip::Fault f = zr.DataStart(r, start); f != zip::Fault::None) FailZip(f, zr, archivePath, ctx);
    // Only stored (0) and deflated (8) entries can be unpacked. This and the encryption check come
    // before CreateFile, so a refused entry leaves no empty file behind.
    if (r.method != 0 && r.method != 8) Fail(kAlgorithm, ctx);
    if (r.Encrypted()) Fail(kAlgorithm, ctx);
    mode_t mode = EntryMode(r);
    mode_t perm = mode & kExtractPermMask;
    if (S_ISDIR(mode)) {
      MakeDirs(target, perm, ctx);
      continue;
    }
    size_t slash = target.rfind('/');
    // An archive need not list a folder ahead of its files, so the parent is made here:
    // "out/a/b.txt" first makes "out/a". A slash at position 0 is the root and needs nothing.
    if (slash != std::string::npos && slash > 0) MakeDirs(target.substr(0, slash), 0755, ctx);
    int out = CreateFile(target, perm, ctx);
    FdCloser outCloser(out);
    zip::Fault f = zr.Extract(r, [&](std::string_view piece) {
      if (!WriteAll(out, piece.data(), piece.size())) FailErrno("write", target, ctx);
    });
    if (f != zip::Fault::None) FailZip(f, zr, archivePath, ctx);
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
