#pragma once
// The zip container shared by the archive and spreadsheet modules: the central directory
// read with limits (zip64 included), entry data streamed out bounded by its declared size
// and checked against its checksum, and archives written entry by entry, switching to the
// zip64 forms where a size, an offset or the entry count needs them. Callers give names,
// attributes and bytes; the failure texts are theirs.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::zip {

// Where an archive is read from.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Exactly n bytes at off, as a view into the source's own memory or into `buf`; false
  // when they cannot be read (errno is set for a failure of the system, 0 for too few).
  virtual bool Read(uint64_t off, size_t n, std::string& buf, std::string_view& out) = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool Read(uint64_t off, size_t n, std::string& buf, std::string_view& out) override;

 private:
  std::string_view bytes_;
};

// An open file read with pread; the descriptor stays the caller's.
class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t off, size_t n, std::string& buf, std::string_view& out) override;

 private:
  int fd_;
  uint64_t size_;
};

enum class Fault {
  None,
  NotZip,          // no end record, a damaged directory or local header, data past the end
  TooManyEntries,  // more entries than the limit
  Encrypted,
  Method,       // neither stored nor deflated
  Corrupt,      // the deflated data does not inflate (`Detail` gives zlib's text)
  TooLong,      // more data than the declared size
  TooShort,     // less data than the declared size
  Checksum,
  Io,           // the source failed (errno kept in `Errno`)
};

struct Entry {
  std::string name;
  uint16_t madeBy = 0, flags = 0, method = 0, dosTime = 0, dosDate = 0;
  uint32_t crc = 0, external = 0;
  uint64_t csize = 0, usize = 0, offset = 0;
  bool IsDir() const { return !name.empty() && name.back() == '/'; }
  bool Encrypted() const { return (flags & 1) != 0; }
  // The Unix mode kept in the high half of the attributes, or 0 when the archive was not
  // made on Unix or holds none.
  uint32_t UnixMode() const { return (madeBy >> 8) == 3 ? external >> 16 : 0; }
};

struct Limits {
  uint64_t maxEntries = UINT64_MAX;
  uint64_t maxDirectoryBytes = 256u << 20;  // the central directory is read whole
};

class Reader {
 public:
  explicit Reader(Source& src) : src_(src) {}
  // Reads the central directory.
  Fault Open(const Limits& limits = {});
  const std::vector<Entry>& Entries() const { return entries_; }
  // Streams the entry's bytes to `sink` in pieces; the sink may throw, and the pieces
  // never add up to more than the declared size.
  Fault Extract(const Entry& e, const std::function<void(std::string_view)>& sink);
  // The offset of the entry's data, after its local header; Fault::None when readable.
  Fault DataStart(const Entry& e, uint64_t& start);
  const std::string& Detail() const { return detail_; }
  int Errno() const { return errno_; }

 private:
  Fault ReadAt(uint64_t off, size_t n, std::string& buf, std::string_view& out);
  Source& src_;
  std::vector<Entry> entries_;
  std::string detail_;
  int errno_ = 0;
};

// How one entry is written.
struct EntryOptions {
  std::string name;  // folders end in "/"
  bool deflate = true;
  bool utf8 = true;  // the UTF-8 flag (callers may set it only for names that need it)
  uint16_t madeBy = 20;  // with (3 << 8) for Unix attributes in `external`
  uint32_t external = 0;
  uint16_t dosTime = 0, dosDate = (1 << 5) | 1;  // 1980-01-01 00:00
  bool hasMtime = false;  // an extended-timestamp field with the modification time
  uint32_t mtime = 0;
  uint64_t sizeHint = 0;  // expected bytes of a streamed entry (zip64 is chosen from it)
};

class Writer {
 public:
  // `sink` takes the archive's bytes in order and may throw to stop the writing.
  explicit Writer(std::function<void(std::string_view)> sink, bool forceZip64 = false)
      : sink_(std::move(sink)), force64_(forceZip64) {}
  // An entry whose bytes are all at hand: the sizes go into its local header.
  void Add(const EntryOptions& o, std::string_view data);
  // An entry read in pieces by `read` (bytes into the buffer, 0 at the end; it may throw):
  // the sizes follow the data in a descriptor.
  void AddStream(const EntryOptions& o, const std::function<size_t(char*, size_t)>& read);
  // The central directory and the end records.
  void Finish();

 private:
  struct Record {
    EntryOptions o;
    uint16_t flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
    bool zip64 = false;
  };
  void Emit(std::string_view bytes);
  std::string LocalHeader(const Record& r, bool sizesKnown) const;
  std::function<void(std::string_view)> sink_;
  bool force64_;
  uint64_t written_ = 0;
  std::vector<Record> records_;
};

}  // namespace zarn::zip
