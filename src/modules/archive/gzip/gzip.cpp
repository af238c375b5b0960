// One gzip member written with zlib at the default level (empty header); reading takes
// every member of the file in turn.
#include "modules/archive/gzip/gzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "modules/archive/common/archive_util.h"
#include "value/convert.h"
#include "value/error.h"

namespace zarn::archive {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr std::string_view kBadHeader = "gzip: invalid header";
constexpr std::string_view kBadChecksum = "gzip: invalid checksum";

// Takes the descriptor to the caller, who must hand it to an FdCloser.
int OpenInput(const std::string& path, Context* ctx) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailErrno("open", path, ctx);
  return fd;
}

// Empties an existing file at once, so callers do their checks on the input first.
int OpenOutput(const std::string& path, Context* ctx) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) FailErrno("open", path, ctx);
  return fd;
}

// Fills buf with up to its size; the count read (0 at the end).
size_t ReadSome(int fd, std::vector<unsigned char>& buf, const std::string& path, Context* ctx) {
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    // A read cut short by a signal is repeated; a count below the buffer size is normal and does
    // not mean the end.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) FailErrno("read", path, ctx);
  }
}

// Streams the input through one deflate state in pieces of kChunk, so memory use does not grow
// with the file. The input is opened before the output, so an input that cannot be opened leaves
// the output untouched.
Value GzipCompress(DefaultFunction*, Args args, Context* ctx) {
  NeedTwo(args, ctx);
  std::string inPath = PathArg(args[0], ctx);
  std::string outPath = PathArg(args[1], ctx);
  FdCloser in(OpenInput(inPath, ctx));
  FdCloser out(OpenOutput(outPath, ctx));
  z_stream z{};
  // Adding 16 to the window bits 15 makes zlib write a gzip header and trailer in place of its
  // own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Fail("gzip: deflate init failed", ctx);
  }
  // Frees the zlib state on a thrown failure as well as on return.
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
  int flush = Z_NO_FLUSH;
  do {
    size_t n = ReadSome(in.fd(), ibuf, inPath, ctx);
    // The end of input is known only from an empty read, so the finishing call carries no new
    // data. An empty file goes straight to it and still gives a complete gzip member.
    if (n == 0) flush = Z_FINISH;
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer means that deflate may hold more, so it is called again with the same
    // flush value until it leaves room.
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      deflate(&z, flush);
      size_t have = obuf.size() - z.avail_out;
      if (!WriteAll(out.fd(), reinterpret_cast<char*>(obuf.data()), have)) FailErrno("write", outPath, ctx);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  return Value::Bool(true);
}

// Decodes member after member with one inflate state; inMember tells whether the end of the file
// is allowed at this point.
Value GzipDecompress(DefaultFunction*, Args args, Context* ctx) {
  NeedTwo(args, ctx);
  std::string inPath = PathArg(args[0], ctx);
  std::string outPath = PathArg(args[1], ctx);
  FdCloser in(OpenInput(inPath, ctx));
  std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
  // The header is checked before the output is touched.
  size_t n = ReadSome(in.fd(), ibuf, inPath, ctx);
  if (n == 0) Fail("EOF", ctx);
  // A file of one byte passes if that byte fits; the loop below then finds the end inside a member
  // and raises "unexpected EOF".
  if (ibuf[0] != 0x1f || (n > 1 && ibuf[1] != 0x8b)) Fail(kBadHeader, ctx);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) Fail("gzip: inflate init failed", ctx);
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  FdCloser out(OpenOutput(outPath, ctx));
  z.next_in = ibuf.data();
  z.avail_in = static_cast<uInt>(n);
  bool inMember = true;
  while (true) {
    // Input left over from the last call is used up before more is read, since one buffer may hold
    // the end of a member and the start of the next.
    if (z.avail_in == 0) {
      n = ReadSome(in.fd(), ibuf, inPath, ctx);
      if (n == 0) {
        if (inMember) Fail("unexpected EOF", ctx);
        break;
      }
      z.next_in = ibuf.data();
      z.avail_in = static_cast<uInt>(n);
    }
    if (!inMember) {
      // Another member follows.
      if (z.next_in[0] != 0x1f) Fail(kBadHeader, ctx);
      // Resets the decoding state and checksum but leaves next_in and avail_in, so decoding goes
      // on at the same byte.
      inflateReset(&z);
      inMember = true;
    }
    z.next_out = obuf.data();
    z.avail_out = static_cast<uInt>(obuf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t have = obuf.size() - z.avail_out;
    // Written before rc is examined, because the call that reaches the end of a member can also
    // deliver its last bytes.
    if (have && !WriteAll(out.fd(), reinterpret_cast<char*>(obuf.data()), have)) FailErrno("write", outPath, ctx);
    if (rc == Z_STREAM_END) {
      inMember = false;
    } else if (rc == Z_DATA_ERROR) {
      std::string_view msg = z.msg ? z.msg : "";
      // zlib returns the same code for these faults, so its message text picks the error raised;
      // the literals must match zlib's wording.
      if (msg == "incorrect data check" || msg == "incorrect length check") Fail(kBadChecksum, ctx);
      if (msg == "incorrect header check" || msg == "unknown compression method") Fail(kBadHeader, ctx);
      Fail(std::string("flate: corrupt input: ") + std::string(msg), ctx);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      Fail(std::string("gzip: ") + (z.msg ? z.msg : "inflate failed"), ctx);
    }
  }
  return Value::Bool(true);
}

DefaultFunction* compress = nullptr;
DefaultFunction* gzipDecompress = nullptr;

}  // namespace

DefaultObject* NewGzip() {
  // Static data is scanned by the collector, so the two stay alive.
  if (!compress) {
    compress = GcNew<DefaultFunction>(Intern("compress"), GzipCompress);
    gzipDecompress = GcNew<DefaultFunction>(Intern("decompress"), GzipDecompress);
  }
  DefaultObject* o = NewDefaultObject("gzip");
  o->AddProperty("compress", compress);
  o->AddProperty("decompress", gzipDecompress);
  return o;
}

}  // namespace zarn::archive
