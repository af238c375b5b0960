#pragma once
// Byte streams as scripts see them. ByteReader / ByteWriter / ByteCloser are the native
// interfaces that every byte source or sink implements (buffers, files, sockets, pipes);
// a cell that implements one of them is accepted by ToReader / ToWriter and served by the
// shared `read`, `write` and `close` getters. Reader, Writer and BufferReader are the
// script values that wrap a native reader or writer.
//
// Implementations live in collected memory (usually the cell itself inherits the
// interface) so that a pointer to the interface keeps the object alive.
#include <cstddef>
#include <string>
#include <string_view>

#include "value/cell.h"
#include "value/native.h"

namespace zarn {

// The result of one read or write: bytes moved and, when the call ended early, why.
struct IoStatus {
  enum Code { Ok, Eof, Fail };
  size_t n = 0;
  Code code = Ok;
  std::string error;  // the failure text ("EOF" at the end of the data)

  bool ok() const { return code == Ok; }
  static IoStatus Done(size_t n) { return {n, Ok, {}}; }
  static IoStatus End(size_t n = 0) { return {n, Eof, "EOF"}; }
  static IoStatus Failed(std::string msg, size_t n = 0) { return {n, Fail, std::move(msg)}; }
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes into buf. Returns the count with Ok (at least one byte when n > 0),
  // or Eof / Fail with the bytes delivered before the end (which may be more than zero).
  virtual IoStatus Read(char* buf, size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all n bytes, or reports a failure with the count written before it.
  virtual IoStatus Write(const char* data, size_t n) = 0;
};

class ByteCloser {
 public:
  virtual ~ByteCloser() = default;
  // Closes the stream; returns the failure text, empty on success.
  virtual std::string Close() = 0;
};

// Reads until the end of the data; a failure other than the end raises "Error" with its text.
std::string ReadAll(ByteReader* r, Context* ctx);
// Copies everything r yields into w; returns the bytes copied, raises "Error" on a failure.
size_t CopyStream(ByteWriter* w, ByteReader* r, Context* ctx);

// Checkers: the value as a byte reader / writer, or "Error" "参数类型错误" (also in convert.h).
ByteReader* ToReader(Value v, Context* ctx);
ByteWriter* ToWriter(Value v, Context* ctx);

// The byte-stream role of a value, or nullptr.
ByteReader* AsByteReader(Value v);
ByteWriter* AsByteWriter(Value v);
ByteCloser* AsByteCloser(Value v);

// A script value wrapping a native reader ("reader").
class Reader final : public Cell, public ByteReader {
 public:
  Reader(ByteReader* r, Value owner) : Cell(Kind::Reader, kCaps), r_(r), owner_(owner) {}
  std::string_view GetName() const override { return "reader"; }
  const PropertyTable* GetLocalProperties() const override;
  IoStatus Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  ByteReader* r_;
  Value owner_;  // keeps the object behind r_ alive
};

// A script value wrapping a native writer ("writer").
class Writer final : public Cell, public ByteWriter {
 public:
  Writer(ByteWriter* w, Value owner) : Cell(Kind::Writer, kCaps), w_(w), owner_(owner) {}
  std::string_view GetName() const override { return "writer"; }
  const PropertyTable* GetLocalProperties() const override;
  IoStatus Write(const char* data, size_t n) override { return w_->Write(data, n); }
  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  ByteWriter* w_;
  Value owner_;
};

// A buffered reader over any byte reader ("bufferReader"), 4096 bytes by default.
class BufferReader final : public Cell, public ByteReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  BufferReader(ByteReader* r, Value owner, size_t size = kDefaultSize);

  std::string_view GetName() const override { return "bufferReader"; }
  const PropertyTable* GetLocalProperties() const override;
  IoStatus Read(char* buf, size_t n) override;
  size_t BufferSize() const { return cap_; }

  // Reads up to and including the first delim byte. The status is Ok when the delimiter
  // was found, else the end or failure that stopped the search (out holds what was read).
  IoStatus ReadUntil(char delim, std::string& out);
  // One UTF-8 character (U+FFFD for a byte that starts no valid sequence, one byte used).
  IoStatus ReadChar(std::string& out);

  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  // Refills the buffer when empty; false with st set when nothing more can be had.
  bool Fill(IoStatus& st);

  ByteReader* r_;
  Value owner_;
  char* buf_;  // collected, unscanned
  size_t cap_;
  size_t begin_ = 0, end_ = 0;
  IoStatus pending_;  // an end or failure met while filling, reported once the buffer drains
  bool hasPending_ = false;
};

// The byte reader as a script value: a buffered reader over it (or itself when it is a
// buffered reader with a buffer of at least 4096 bytes). `owner` keeps r's object alive.
BufferReader* NewBufferReader(ByteReader* r, Value owner);
Reader* NativeToReader(ByteReader* r, Value owner = Value());
Writer* NativeToWriter(ByteWriter* w, Value owner = Value());

// The shared getters of `read`, `write` and `close` (for the tables of other byte values).
Value IORead(Value self, Context* ctx);
Value IOWrite(Value self, Context* ctx);
Value IOClose(Value self, Context* ctx);

}  // namespace zarn
