/*
 * Reads and writes zip archives as byte ranges and byte streams, using zlib for deflate data and
 * CRC-32. On the reading side, Open finds the end record, parses the central directory into
 * entries, and Extract then follows an entry to its local header and pushes checked data to a
 * sink. On the writing side, everything passes through Emit, whose running total supplies the
 * offsets; each added entry leaves a record behind, and Finish turns those records into the
 * directory. Finish therefore has to come last and once. Reader faults come back as values, while
 * Writer lets exceptions from its callbacks pass through.
 */
#include "util/zip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zarn::zip {

namespace {

// Signatures are read and written low byte first, so kLocalSig appears in an archive as the bytes
// 50 4b 03 04.
constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50, kDescSig = 0x08074b50;
constexpr uint16_t kFlagDescriptor = 0x8, kFlagUtf8 = 0x800;
constexpr uint16_t kExtZip64 = 0x0001, kExtTime = 0x5455;
// A 32-bit field holding exactly this value means "look in the zip64 data", so a real value equal
// to it needs the zip64 form too. That is why the tests below use >= and not >.
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint16_t kMax16 = 0xffff;
constexpr size_t kChunk = 64 * 1024;
// A streamed entry expected at this size or more is written in the zip64 form: deflate
// may add a little to incompressible data, and the choice is made before the data.
constexpr uint64_t kStreamZip64At = kMax32 - (uint64_t{1} << 24);

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: bytes 34 12 give 0x1234. The caller must have checked that the bytes exist.
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const unsigned char* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
uint64_t Get64(const unsigned char* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Keeps only the low 16 bits of v, so the caller must pass a value that fits.
void Put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& o, uint32_t v) {
  Put16(o, v & 0xffff);
  Put16(o, v >> 16);
}
void Put64(std::string& o, uint64_t v) {
  Put32(o, static_cast<uint32_t>(v));
  Put32(o, static_cast<uint32_t>(v >> 32));
}
uint32_t Clip32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

// Negative window bits select raw deflate without zlib's header and trailer, which is how zip
// stores it. `ok` is declared after `z` because its initializer works on `z`, and the destructor
// ends only a stream that was started.
struct Inflater {
  z_stream z{};
  bool ok = inflateInit2(&z, -MAX_WBITS) == Z_OK;
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

struct Deflater {
  z_stream z{};
  bool ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

}  // namespace

bool MemorySource::Read(uint64_t off, size_t n, std::string&, std::string_view& out) {
  errno = 0;
  // Comparing n with the remaining bytes, after off is known to be in range, avoids the wrap that
  // off + n could produce.
  if (off > bytes_.size() || n > bytes_.size() - off) return false;
  out = bytes_.substr(static_cast<size_t>(off), n);
  return true;
}

// Loops because pread may return fewer bytes than asked. The result is a view of `buf`, so it is
// valid only until the caller reuses that buffer.
bool FileSource::Read(uint64_t off, size_t n, std::string& buf, std::string_view& out) {
  errno = 0;
  if (off > size_ || n > size_ - off) return false;
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd_, buf.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      // The file ended before the size given at construction. Clearing errno makes ReadAt report
      // NotZip rather than Io.
      errno = 0;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  out = buf;
  return true;
}

// ---- reading

Fault Reader::ReadAt(uint64_t off, size_t n, std::string& buf, std::string_view& out) {
  if (src_.Read(off, n, buf, out)) return Fault::None;
  errno_ = errno;
  return errno_ != 0 ? Fault::Io : Fault::NotZip;
}

// Works backwards from the end record to the directory, then walks its records. A fault midway
// leaves the records parsed so far in entries_, so the list is complete only after Fault::None.
Fault Reader::Open(const Limits& limits) {
  entries_.clear();
  const uint64_t size = src_.Size();
  if (size < 22) return Fault::NotZip;
  // The end record lies in the last 64 KiB + 22 bytes (its comment is at most 64 KiB).
  size_t tail = static_cast<size_t>(std::min<uint64_t>(size, 22 + 65535));
  std::string buf;
  std::string_view t;
  if (Fault f = ReadAt(size - tail, tail, buf, t); f != Fault::None) return f;
  size_t at = std::string_view::npos;
  // Starts at the last place a 22-byte record fits and moves towards the front, so the match
  // nearest the end wins. With a tail of 100 bytes the first i tested is 78; testing before the
  // decrement keeps the unsigned index from wrapping below 0.
  for (size_t i = tail - 22 + 1; i-- > 0;) {
    if (Get32(U(t) + i) == kEndSig) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return Fault::NotZip;
  const uint64_t endAt = size - tail + at;
  const unsigned char* e = U(t) + at;
  uint64_t count = Get16(e + 10), cdSize = Get32(e + 12), cdOffset = Get32(e + 16);
  uint64_t cdLimit = endAt;  // the directory ends before the end records
  bool have64 = false;
  // The zip64 locator sits just before the end record; its record holds the full values.
  if (endAt >= 20) {
    std::string lbuf;
    std::string_view loc;
    if (ReadAt(endAt - 20, 20, lbuf, loc) == Fault::None && Get32(U(loc)) == kLocator64Sig) {
      uint64_t recAt = Get64(U(loc) + 8);
      std::string rbuf;
      std::string_view rec;
      // The 56 bytes read from the record must end at or before the locator. The first comparison
      // keeps the subtraction in the second from wrapping.
      if (recAt > endAt - 20 || endAt - 20 - recAt < 56) return Fault::NotZip;
      if (Fault f = ReadAt(recAt, 56, rbuf, rec); f != Fault::None) return f;
      if (Get32(U(rec)) != kEnd64Sig) return Fault::NotZip;
      count = Get64(U(rec) + 32);
      cdSize = Get64(U(rec) + 40);
      cdOffset = Get64(U(rec) + 48);
      cdLimit = recAt;
      have64 = true;
    }
  }
  if (!have64 && (count == kMax16 || cdOffset == kMax32)) return Fault::NotZip;  // zip64 values, no record
  if (cdOffset > cdLimit || cdSize > cdLimit - cdOffset) return Fault::NotZip;
  // Both limits are tested before the directory is read whole and the entry list reserved, so the
  // archive's own numbers cannot force a large allocation past them. An oversized directory is
  // reported as TooManyEntries as well.
  if (count > limits.maxEntries) return Fault::TooManyEntries;
  if (cdSize > limits.maxDirectoryBytes) return Fault::TooManyEntries;
  // Every record takes at least 46 bytes: a count the directory cannot hold is damage.
  if (count > cdSize / 46) return Fault::NotZip;
  std::string cbuf;
  std::string_view cd;
  if (Fault f = ReadAt(cdOffset, static_cast<size_t>(cdSize), cbuf, cd); f != Fault::None) return f;
  const unsigned char* p = U(cd);
  size_t pos = 0;
  entries_.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; i++) {
    if (pos + 46 > cd.size() || Get32(p + pos) != kCentralSig) return Fault::NotZip;
    const unsigned char* h = p + pos;
    Entry r;
    r.madeBy = Get16(h + 4);
    r.flags = Get16(h + 8);
    r.method = Get16(h + 10);
    r.dosTime = Get16(h + 12);
    r.dosDate = Get16(h + 14);
    r.crc = Get32(h + 16);
    r.csize = Get32(h + 20);
    r.usize = Get32(h + 24);
    size_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
    r.external = Get32(h + 38);
    r.offset = Get32(h + 42);
    // The three lengths come from 16-bit fields, so this sum cannot overflow. Checking it here
    // lets the name and extra field be read without further bounds tests.
    if (pos + 46 + nameLen + extraLen + commentLen > cd.size()) return Fault::NotZip;
    r.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    // The zip64 field holds, in this order, the values whose 32-bit fields are full.
    const unsigned char* x = h + 46 + nameLen;
    for (size_t k = 0; k + 4 <= extraLen;) {
      uint16_t id = Get16(x + k), len = Get16(x + k + 2);
      // An extra field that claims more than the remaining bytes ends the walk without failing the
      // archive.
      if (k + 4 + len > extraLen) break;
      if (id == kExtZip64) {
        const unsigned char* v = x + k + 4;
        size_t left = len;
        // Only full fields consume 8 bytes. If usize and offset are full but csize is not, a
        // 16-byte field gives its first half to usize and its second to offset.
        for (uint64_t* field : {&r.usize, &r.csize, &r.offset}) {
          if (*field != kMax32) continue;
          if (left < 8) return Fault::NotZip;
          *field = Get64(v);
          v += 8;
          left -= 8;
        }
      }
      k += 4 + len;
    }
    entries_.push_back(std::move(r));
    pos += 46 + nameLen + extraLen + commentLen;
  }
  return Fault::None;
}

Fault Reader::DataStart(const Entry& r, uint64_t& start) {
  std::string buf;
  std::string_view h;
  if (Fault f = ReadAt(r.offset, 30, buf, h); f != Fault::None) return f;
  if (Get32(U(h)) != kLocalSig) return Fault::NotZip;
  // Uses the name and extra lengths of the local header, since they may differ from the
  // directory's. An offset of 100 with a 5-byte name and 9 extra bytes gives 100 + 30 + 5 + 9 =
  // 144.
  start = r.offset + 30 + Get16(U(h) + 26) + Get16(U(h) + 28);
  if (start > src_.Size() || r.csize > src_.Size() - start) return Fault::NotZip;
  return Fault::None;
}

// The checksum is known only after the last piece, so the sink may already have received data when
// a fault is returned. Callers must treat that output as unusable unless the result is
// Fault::None.
Fault Reader::Extract(const Entry& r, const std::function<void(std::string_view)>& sink) {
  uint64_t start = 0;
  if (Fault f = DataStart(r, start); f != Fault::None) return f;
  if (r.method != 0 && r.method != 8) return Fault::Method;
  if (r.Encrypted()) return Fault::Encrypted;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  bool tooLong = false;
  auto emit = [&](const unsigned char* d, size_t n) {
    // `produced` never exceeds usize, so the subtraction cannot wrap. A piece that would overrun
    // is dropped whole: with usize 100 and 90 produced, a piece of 20 passes nothing on.
    if (n > r.usize - produced) {
      tooLong = true;
      return;
    }
    produced += n;
    crc = crc32(crc, d, static_cast<uInt>(n));
    sink(std::string_view(reinterpret_cast<const char*>(d), n));
  };
  uint64_t left = r.csize, at = start;
  std::string buf;
  std::string_view chunk;
  if (r.method == 0) {
    while (left > 0 && !tooLong) {
      // A stored entry of 150000 bytes is read as 65536, 65536 and 18928.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      if (Fault f = ReadAt(at, n, buf, chunk); f != Fault::None) return f;
      emit(U(chunk), n);
      at += n;
      left -= n;
    }
  } else {
    Inflater inf;
    if (!inf.ok) {
      detail_ = "inflate init failed";
      return Fault::Corrupt;
    }
    z_stream& z = inf.z;
    std::vector<unsigned char> out(kChunk);
    int rc = Z_OK;
    while (rc != Z_STREAM_END && !tooLong) {
      if (z.avail_in == 0) {
        if (left == 0) return Fault::TooShort;
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        if (Fault f = ReadAt(at, n, buf, chunk); f != Fault::None) return f;
        at += n;
        left -= n;
        z.next_in = const_cast<Bytef*>(U(chunk));
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        detail_ = z.msg ? z.msg : "inflate failed";
        return Fault::Corrupt;
      }
      emit(out.data(), out.size() - z.avail_out);
    }
  }
  // Tested first because a dropped piece also leaves `produced` and the checksum incomplete, which
  // would otherwise be reported as TooShort or Checksum.
  if (tooLong) return Fault::TooLong;
  if (produced != r.usize) return Fault::TooShort;
  if (static_cast<uint32_t>(crc) != r.crc) return Fault::Checksum;
  return Fault::None;
}

// ---- writing

void Writer::Emit(std::string_view bytes) {
  // The total moves only after the sink has accepted the bytes, so written_ is always the archive
  // offset of the next byte.
  sink_(bytes);
  written_ += bytes.size();
}

std::string Writer::LocalHeader(const Record& r, bool sizesKnown) const {
  std::string h;
  Put32(h, kLocalSig);
  Put16(h, r.zip64 ? 45 : 20);
  Put16(h, r.flags);
  Put16(h, r.method);
  Put16(h, r.o.dosTime);
  Put16(h, r.o.dosDate);
  Put32(h, sizesKnown ? r.crc : 0);
  if (r.zip64) {
    Put32(h, kMax32);
    Put32(h, kMax32);
  } else {
    Put32(h, sizesKnown ? static_cast<uint32_t>(r.csize) : 0);
    Put32(h, sizesKnown ? static_cast<uint32_t>(r.usize) : 0);
  }
  Put16(h, static_cast<uint32_t>(r.o.name.size()));
  // The zip64 field takes 4 + 16 = 20 bytes and the time field 4 + 1 + 4 = 9, so an entry with
  // both announces 29. These numbers must match what is appended below.
  Put16(h, (r.zip64 ? 20 : 0) + (r.o.hasMtime ? 9 : 0));
  h += r.o.name;
  if (r.zip64) {
    // A streamed entry's sizes are not known yet: zero here, in full in the descriptor.
    Put16(h, kExtZip64);
    Put16(h, 16);
    // The uncompressed size comes first here, the reverse of the order of the 32-bit fields above.
    Put64(h, sizesKnown ? r.usize : 0);
    Put64(h, sizesKnown ? r.csize : 0);
  }
  if (r.o.hasMtime) {
    Put16(h, kExtTime);
    Put16(h, 5);
    h += '\x01';
    Put32(h, r.o.mtime);
  }
  return h;
}

// Compresses the whole entry into memory before emitting anything, because the local header comes
// first and already carries the checksum and both sizes.
void Writer::Add(const EntryOptions& o, std::string_view data) {
  Record r;
  r.o = o;
  r.flags = o.utf8 ? kFlagUtf8 : 0;
  r.method = o.deflate ? 8 : 0;
  r.offset = written_;
  r.usize = data.size();
  uLong crc = crc32(0, nullptr, 0);
  constexpr size_t kPiece = 1u << 30;  // zlib counts in 32 bits
  for (size_t done = 0; done < data.size(); done += kPiece) {
    size_t n = std::min(data.size() - done, kPiece);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), static_cast<uInt>(n));
  }
  r.crc = static_cast<uint32_t>(crc);
  std::string body;
  if (o.deflate) {
    Deflater d;
    if (!d.ok) throw std::bad_alloc();
    z_stream& z = d.z;
    std::vector<unsigned char> out(kChunk);
    size_t fed = 0;
    // Runs at least once, so empty data still reaches Z_FINISH and yields a valid, non-empty
    // deflate stream.
    for (bool end = false; !end;) {
      size_t n = std::min(data.size() - fed, kPiece);
      z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
      end = fed == data.size();
      // A completely filled buffer may mean that more output is pending, so deflate is called
      // again until it leaves room.
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
        body.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    r.csize = body.size();
  } else {
    r.csize = data.size();
  }
  // Decided after compression, because incompressible data can make csize larger than usize.
  r.zip64 = force64_ || r.usize >= kMax32 || r.csize >= kMax32;
  Emit(LocalHeader(r, true));
  Emit(o.deflate ? std::string_view(body) : data);
  records_.push_back(std::move(r));
}

// Holds one chunk at a time, so an entry of unknown length needs little memory. The header goes
// out with zeros for checksum and sizes, and the kFlagDescriptor bit tells readers that the values
// follow the data.
void Writer::AddStream(const EntryOptions& o, const std::function<size_t(char*, size_t)>& read) {
  Record r;
  r.o = o;
  r.flags = static_cast<uint16_t>((o.utf8 ? kFlagUtf8 : 0) | kFlagDescriptor);
  r.method = o.deflate ? 8 : 0;
  r.offset = written_;
  r.zip64 = force64_ || o.sizeHint >= kStreamZip64At;
  Emit(LocalHeader(r, false));
  Deflater d;
  if (o.deflate && !d.ok) throw std::bad_alloc();
  std::vector<char> in(kChunk);
  std::vector<unsigned char> out(kChunk);
  uLong crc = crc32(0, nullptr, 0);
  for (bool end = false; !end;) {
    size_t n = read(in.data(), in.size());
    // The empty read is not skipped: its turn through the loop is what passes Z_FINISH to deflate.
    end = n == 0;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
    r.usize += n;
    if (!o.deflate) {
      Emit(std::string_view(in.data(), n));
      r.csize += n;
      continue;
    }
    z_stream& z = d.z;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      size_t have = out.size() - z.avail_out;
      r.csize += have;
      Emit(std::string_view(reinterpret_cast<char*>(out.data()), have));
    } while (z.avail_out == 0);
  }
  r.crc = static_cast<uint32_t>(crc);
  // Data that grew past the expectation still gets full sizes (the directory has them too).
  bool wide = r.zip64 || r.usize >= kMax32 || r.csize >= kMax32;
  r.zip64 = r.zip64 || wide;
  std::string desc;
  Put32(desc, kDescSig);
  Put32(desc, r.crc);
  if (wide) {
    Put64(desc, r.csize);
    Put64(desc, r.usize);
  } else {
    Put32(desc, static_cast<uint32_t>(r.csize));
    Put32(desc, static_cast<uint32_t>(r.usize));
  }
  Emit(desc);
  // Recorded only after everything was emitted, so an exception from `read` or the sink leaves no
  // directory record for a partial entry.
  records_.push_back(std::move(r));
}

void Writer::Finish() {
  std::string c;
  const uint64_t start = written_;
  for (const Record& r : records_) {
    // An entry can need zip64 here for its offset alone. Then the extra data is just the 8-byte
    // offset and both sizes stay in their 32-bit fields; an entry marked zip64 stores all three
    // values, 24 bytes.
    bool big = r.zip64 || r.offset >= kMax32;
    std::string x64;
    if (big) {
      // Every value whose 32-bit field is full, in the fixed order.
      if (r.zip64 || r.usize >= kMax32) Put64(x64, r.usize);
      if (r.zip64 || r.csize >= kMax32) Put64(x64, r.csize);
      if (r.zip64 || r.offset >= kMax32) Put64(x64, r.offset);
    }
    Put32(c, kCentralSig);
    // The high byte, the host system, is kept and only the low version byte is raised: 0x0314
    // becomes 0x032d.
    Put16(c, (r.o.madeBy & 0xff00) | (big ? 45 : (r.o.madeBy & 0xff)));
    Put16(c, big ? 45 : 20);
    Put16(c, r.flags);
    Put16(c, r.method);
    Put16(c, r.o.dosTime);
    Put16(c, r.o.dosDate);
    Put32(c, r.crc);
    Put32(c, r.zip64 ? kMax32 : Clip32(r.csize));
    Put32(c, r.zip64 ? kMax32 : Clip32(r.usize));
    Put16(c, static_cast<uint32_t>(r.o.name.size()));
    Put16(c, static_cast<uint32_t>((x64.empty() ? 0 : 4 + x64.size()) + (r.o.hasMtime ? 9 : 0)));
    Put16(c, 0);  // comment
    Put16(c, 0);  // disk
    Put16(c, 0);  // internal attributes
    Put32(c, r.o.external);
    Put32(c, r.zip64 ? kMax32 : Clip32(r.offset));
    c += r.o.name;
    if (!x64.empty()) {
      Put16(c, kExtZip64);
      Put16(c, static_cast<uint32_t>(x64.size()));
      c += x64;
    }
    if (r.o.hasMtime) {
      Put16(c, kExtTime);
      Put16(c, 5);
      c += '\x01';
      Put32(c, r.o.mtime);
    }
    // Flushing in chunks bounds memory for long directories. From here on a position is written_ +
    // c.size(), not written_ alone.
    if (c.size() >= kChunk) {
      Emit(c);
      c.clear();
    }
  }
  const uint64_t cdSize = written_ + c.size() - start;
  const uint64_t count = records_.size();
  // A count of exactly 65535 already needs the zip64 record, since Open rejects that value when no
  // record accompanies it.
  const bool end64 = force64_ || count >= kMax16 || cdSize >= kMax32 || start >= kMax32;
  if (end64) {
    const uint64_t recAt = written_ + c.size();
    Put32(c, kEnd64Sig);
    Put64(c, 44);  // the record's size after this field
    Put16(c, 45);
    Put16(c, 45);
    Put32(c, 0);
    Put32(c, 0);
    Put64(c, count);
    Put64(c, count);
    Put64(c, cdSize);
    Put64(c, start);
    // The 20-byte locator must directly precede the end record, because Open looks for it exactly
    // there.
    Put32(c, kLocator64Sig);
    Put32(c, 0);
    Put64(c, recAt);
    Put32(c, 1);
  }
  Put32(c, kEndSig);
  Put16(c, 0);
  Put16(c, 0);
  Put16(c, end64 ? kMax16 : static_cast<uint32_t>(count));
  Put16(c, end64 ? kMax16 : static_cast<uint32_t>(count));
  Put32(c, end64 ? kMax32 : static_cast<uint32_t>(cdSize));
  Put32(c, end64 ? kMax32 : static_cast<uint32_t>(start));
  // With no archive comment the end record is the last 22 bytes, so Open's backward scan matches
  // at its first step.
  Put16(c, 0);
  Emit(c);
}

}  // namespace zarn::zip
