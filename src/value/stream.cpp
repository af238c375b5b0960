// Readers, writers, the buffered reader, the shared read/write/close getters and the
// global class `BufferReader`.
#include "value/stream.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "util/startup.h"
#include "value/buffer.h"
#include "value/charset.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

namespace {

// Length of the stack buffer in ReadAll and CopyStream, 32,768 bytes, so raising it enlarges the
// stack frame of every call to them.
constexpr size_t kCopyChunk = 32 * 1024;
// A sized read of a stream other than a buffer asks for at most this much at once (one read
// returns what the stream has, so a larger request only wastes memory).
constexpr size_t kMaxReadChunk = size_t{16} << 20;

}  // namespace

// The kind picks a static_cast for the common cells and leaves the run-time type check to the
// rest. The cast must go through the concrete class: ByteReader is a second base, so its address
// differs from the Cell's and a reinterpreted pointer would be wrong. A new cell kind that
// implements ByteReader works through the default case without an entry here.
ByteReader* AsByteReader(Value v) {
  if (!v.IsCell()) return nullptr;
  Cell* c = v.AsCell();
  switch (c->kind()) {
    case Kind::Buffer: return static_cast<Buffer*>(c);
    case Kind::Reader: return static_cast<Reader*>(c);
    case Kind::BufferReader: return static_cast<BufferReader*>(c);
    case Kind::String:
    case Kind::Array:
    case Kind::Object:
    case Kind::Writer: return nullptr;
    default: return dynamic_cast<ByteReader*>(c);
  }
}

ByteWriter* AsByteWriter(Value v) {
  if (!v.IsCell()) return nullptr;
  Cell* c = v.AsCell();
  switch (c->kind()) {
    case Kind::Buffer: return static_cast<Buffer*>(c);
    case Kind::Writer: return static_cast<Writer*>(c);
    case Kind::String:
    case Kind::Array:
    case Kind::Object:
    case Kind::Reader:
    case Kind::BufferReader: return nullptr;
    default: return dynamic_cast<ByteWriter*>(c);
  }
}

// The stream wrappers and buffers give nullptr here, so `close` on a Reader, Writer or
// BufferReader does nothing and does not reach the stream it wraps.
ByteCloser* AsByteCloser(Value v) {
  if (!v.IsCell()) return nullptr;
  switch (v.AsCell()->kind()) {
    case Kind::Buffer:
    case Kind::Reader:
    case Kind::Writer:
    case Kind::BufferReader:
    case Kind::String:
    case Kind::Array:
    case Kind::Object: return nullptr;
    default: return dynamic_cast<ByteCloser*>(v.AsCell());
  }
}

ByteReader* ToReader(Value v, Context* ctx) {
  ByteReader* r = AsByteReader(v);
  if (!r) ThrowError("Error", kArgTypeError, ctx);
  return r;
}

ByteWriter* ToWriter(Value v, Context* ctx) {
  ByteWriter* w = AsByteWriter(v);
  if (!w) ThrowError("Error", kArgTypeError, ctx);
  return w;
}

std::string ReadAll(ByteReader* r, Context* ctx) {
  std::string out;
  // A buffer hands over all its bytes in one step; they are copied out before Reset empties it.
  if (auto* b = dynamic_cast<Buffer*>(r)) {
    out = b->Bytes();
    b->Reset();
    return out;
  }
  char chunk[kCopyChunk];
  for (;;) {
    IoStatus st = r->Read(chunk, sizeof chunk);
    // Bytes are taken before the status is looked at, because Eof and Fail may come with a last
    // piece of data.
    out.append(chunk, std::min(st.n, sizeof chunk));
    if (st.code == IoStatus::Eof) return out;
    if (st.code == IoStatus::Fail) ThrowError("Error", st.error, ctx);
  }
}

size_t CopyStream(ByteWriter* w, ByteReader* r, Context* ctx) {
  char chunk[kCopyChunk];
  size_t total = 0;
  for (;;) {
    IoStatus st = r->Read(chunk, sizeof chunk);
    size_t n = std::min(st.n, sizeof chunk);
    // The piece is written before the read status is checked, since the last bytes can arrive
    // together with Eof. A write failure therefore raises first, and the count so far is lost with
    // it.
    if (n) {
      IoStatus ws = w->Write(chunk, n);
      total += ws.n;
      if (!ws.ok()) ThrowError("Error", ws.error, ctx);
    }
    if (st.code == IoStatus::Eof) return total;
    if (st.code == IoStatus::Fail) ThrowError("Error", st.error, ctx);
  }
}

// ---------------------------------------------------------------------------------------
// The buffered reader.

BufferReader::BufferReader(ByteReader* r, Value owner, size_t size)
    : Cell(Kind::BufferReader, kCaps), r_(r), owner_(owner), cap_(size < 16 ? 16 : size) {
  // Unscanned memory is right here because the buffer holds only stream bytes, never pointers. The
  // minimum of 16 bytes leaves ReadChar room for a four-byte sequence.
  buf_ = static_cast<char*>(GC_MALLOC_ATOMIC(cap_));
  if (!buf_) throw std::bad_alloc();
}

// True means at least one byte lies between begin_ and end_. Unread bytes are never overwritten:
// the source is asked only once the buffer is empty. A held status is handed out once, after which
// the next call goes to the source again.
bool BufferReader::Fill(IoStatus& st) {
  if (begin_ < end_) return true;
  begin_ = end_ = 0;
  if (hasPending_) {
    hasPending_ = false;
    st = std::move(pending_);
    return false;
  }
  // A stream that keeps returning nothing without an error would spin forever.
  for (int tries = 0; tries < 100; tries++) {
    IoStatus rs = r_->Read(buf_, cap_);
    // Clamped so that a source reporting more than it was asked for cannot push end_ past the
    // buffer.
    end_ = std::min(rs.n, cap_);
    if (!rs.ok()) {
      // Data that came with an end or failure is served first. If 10 bytes arrive with Eof, this
      // returns true and the Eof waits in pending_ until those 10 are used.
      if (end_ > 0) {
        pending_ = std::move(rs);
        hasPending_ = true;
        return true;
      }
      st = std::move(rs);
      return false;
    }
    if (end_ > 0) return true;
  }
  st = IoStatus::Failed("读取没有进展");
  return false;
}

IoStatus BufferReader::Read(char* buf, size_t n) {
  if (n == 0) return IoStatus::Done(0);
  // The direct path also needs no held status, or the source would be read again before its
  // earlier end or failure was reported.
  if (begin_ == end_ && !hasPending_ && n >= cap_) return r_->Read(buf, n);  // no point copying twice
  IoStatus st;
  if (!Fill(st)) return st;
  // Gives only what is buffered, without waiting for more: asking for 100 bytes with 10 left
  // returns 10, so callers that need an exact length must loop.
  size_t k = std::min(n, end_ - begin_);
  std::memcpy(buf, buf_ + begin_, k);
  begin_ += k;
  return IoStatus::Done(k);
}

// Appends to out without clearing it, and the reported count is the whole of out.size(). Each
// round moves the buffered part into out, so a line may be longer than the buffer.
IoStatus BufferReader::ReadUntil(char delim, std::string& out) {
  for (;;) {
    IoStatus st;
    if (!Fill(st)) {
      st.n = out.size();
      return st;
    }
    const char* p = buf_ + begin_;
    size_t avail = end_ - begin_;
    if (const void* hit = std::memchr(p, delim, avail)) {
      // The extra one takes in the delimiter: for "ab\ncd" and a newline the hit is at offset 2, k
      // is 3, out gains "ab\n" and "cd" stays buffered.
      size_t k = static_cast<size_t>(static_cast<const char*>(hit) - p) + 1;
      out.append(p, k);
      begin_ += k;
      return IoStatus::Done(out.size());
    }
    out.append(p, avail);
    begin_ = end_;
  }
}

IoStatus BufferReader::ReadChar(std::string& out) {
  IoStatus st;
  if (!Fill(st)) return st;
  // Goes through unsigned char so that comparisons with values from 0x80 up hold where char is
  // signed. It reads begin_ at each call, so it stays correct after the bytes are moved to the
  // front.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(buf_[begin_ + k]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    out.push_back(static_cast<char>(b0));
    begin_++;
    return IoStatus::Done(1);
  }
  // Sequence length by lead byte, for example 3 for 0xE4. Zero marks a byte that can start
  // nothing: a continuation byte, 0xC0, 0xC1 or 0xF5 and above.
  size_t need = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
  // Make sure the whole sequence is in the buffer: move the rest to the front and top up.
  while (need && end_ - begin_ < need && !hasPending_) {
    // At most 3 bytes are carried over and the buffer has at least 16, so the read below always
    // has room for 13 or more.
    size_t have = end_ - begin_;
    std::memmove(buf_, buf_ + begin_, have);
    begin_ = 0;
    end_ = have;
    IoStatus rs = r_->Read(buf_ + end_, cap_ - end_);
    end_ += std::min(rs.n, cap_ - end_);
    if (!rs.ok()) {
      pending_ = std::move(rs);
      hasPending_ = true;
    } else if (rs.n == 0) {
      break;
    }
  }
  // Still short when the source ended or gave nothing. With E4 B8 and then the end, need is 3 but
  // only 2 bytes are there, so the E4 becomes one U+FFFD and the B8 another on the next call.
  bool valid = need && end_ - begin_ >= need;
  if (valid) {
    unsigned char b1 = byte(1);
    // Second-byte ranges exclude overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    valid = b1 >= lo && b1 <= hi;
    for (size_t k = 2; valid && k < need; k++) valid = (byte(k) & 0xC0) == 0x80;
  }
  if (!valid) {
    // Only the lead byte is used up, so the search resumes at the next one. ED A0 80 fails because
    // A0 is above 0x9F, and yields three U+FFFD over three calls. The count returned is bytes
    // consumed, not the three bytes appended.
    out += "\xEF\xBF\xBD";
    begin_++;
    return IoStatus::Done(1);
  }
  out.append(buf_ + begin_, need);
  begin_ += need;
  return IoStatus::Done(need);
}

BufferReader* NewBufferReader(ByteReader* r, Value owner) {
  // Reusing a large enough buffered reader keeps a single read position: a second layer would pull
  // bytes ahead that the first could no longer serve. The owner argument is unused in that case.
  if (auto* br = dynamic_cast<BufferReader*>(r); br && br->BufferSize() >= BufferReader::kDefaultSize) return br;
  return GcNew<BufferReader>(r, owner);
}

Reader* NativeToReader(ByteReader* r, Value owner) { return GcNew<Reader>(r, owner); }
Writer* NativeToWriter(ByteWriter* w, Value owner) { return GcNew<Writer>(w, owner); }

// ---------------------------------------------------------------------------------------
// read / write / close

namespace {

Value IOReadBody(Value self, Args args, Context* ctx) {
  ByteReader* r = ToReader(self, ctx);
  if (args.empty()) return NewBuffer(ReadAll(r, ctx));
  if (!args[0].IsNumber()) ThrowError("Error", kArgTypeError, ctx);
  double d = args[0].AsNumber();
  int64_t size = TruncInt64(d);
  // NaN is tested on the double, since the converted integer cannot show it.
  if (std::isnan(d) || size < 0) ThrowError("Error", "read的长度不能为负数", ctx);
  size_t want = static_cast<size_t>(size);
  if (auto* b = dynamic_cast<Buffer*>(r)) {
    // Undefined marks an empty buffer only when bytes were asked for; read(0) gives an empty
    // buffer instead.
    if (want > 0 && b->Size() == 0) return Value::Undefined();
    size_t k = std::min(want, b->Size());
    Buffer* out = NewBuffer(b->Bytes().substr(0, k));
    b->Consume(k);
    return out;
  }
  want = std::min(want, kMaxReadChunk);
  std::string chunk(want, '\0');
  IoStatus st = r->Read(chunk.data(), want);
  size_t n = std::min(st.n, want);
  // Exactly the bytes delivered, also when the end came with them; undefined only when
  // nothing was read.
  if (n == 0 && !st.ok()) return Value::Undefined();
  chunk.resize(n);
  return NewBuffer(chunk);
}

// A failed write turns into undefined, dropping the error text and any partial count. Copying from
// a reader differs: CopyStream raises.
Value WriteStatus(const IoStatus& st) {
  return st.ok() ? Value::Number(static_cast<double>(st.n)) : Value::Undefined();
}

Value IOWriteBody(Value self, Args args, Context* ctx) {
  ByteWriter* w = ToWriter(self, ctx);
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Value data = args[0];
  // Must come before the reader case below, as a buffer is also a ByteReader: here its contents
  // are kept, while CopyStream would drain it.
  if (IsKind(data, Kind::Buffer)) {
    // Copied first: writing a buffer into itself would read the bytes it is appending to.
    std::string bytes(data.As<Buffer>()->Bytes());
    return WriteStatus(w->Write(bytes.data(), bytes.size()));
  }
  if (data.IsString()) {
    std::string_view text = data.AsString()->view();
    std::string cs;
    if (args.size() > 1 && Answers(args[1], CapString)) cs = LowerAscii(jsToString(args[1], nullptr)->view());
    // These two names decode the text instead of encoding it: "6869" with hex writes the two bytes
    // "hi". Malformed text raises before anything is written.
    if (cs == "hex" || cs == "base64") {
      std::string bytes, err;
      bool ok = cs == "hex" ? codec::HexDecode(text, bytes, err) : codec::Base64Decode(text, bytes, err);
      if (!ok) ThrowError("Error", err, ctx);
      return WriteStatus(w->Write(bytes.data(), bytes.size()));
    }
    if (Charset c = CharsetByName(cs); c != Charset::None) {
      std::optional<size_t> n = EncodeCharsetTo(c, text, w);
      return n ? Value::Number(static_cast<double>(*n)) : Value::Undefined();
    }
    return WriteStatus(w->Write(text.data(), text.size()));
  }
  if (ByteReader* r = AsByteReader(data)) return Value::Number(static_cast<double>(CopyStream(w, r, ctx)));
  ThrowError("Error", kArgTypeError, ctx);
}

Value IOCloseBody(Value self, Args, Context*) {
  if (ByteCloser* c = AsByteCloser(self)) c->Close();  // close errors are ignored
  return Value::Undefined();
}

Value BufferReaderReadStringBody(Value self, Args args, Context* ctx) {
  BufferReader* br = self.As<BufferReader>();
  if (args.empty()) return String::New(ReadAll(br, ctx));
  char delim;
  bool report;
  if (args[0].IsString()) {
    String* s = args[0].AsString();
    if (s->empty()) ThrowError("Error", "数据长度不够", ctx);
    // Only the first byte counts, so "\r\n" stops right after the "\r" and leaves the "\n" for the
    // next read.
    delim = s->data()[0];
    report = true;
  } else if (args[0].IsNumber()) {
    int64_t d = TruncInt64(args[0].AsNumber());
    if (d < 0 || d > 255) ThrowError("Error", "数据不是0-255之间", ctx);
    // Where char is signed, 200 becomes -56 here; memchr converts it back to unsigned char and
    // still matches byte 200.
    delim = static_cast<char>(d);
    report = false;
  } else {
    ThrowError("Error", kArgTypeError, ctx);
  }
  std::string out;
  IoStatus st = br->ReadUntil(delim, out);
  // A last line without its delimiter is returned like any other. A found delimiter is itself in
  // out, so an empty out means the stream ended or failed before any byte.
  if (!out.empty()) return String::New(out);
  if (report) {
    std::string line = "Error: " + st.error + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return Value::Undefined();
}

Value BufferReaderReadCharBody(Value self, Args, Context* ctx) {
  std::string out;
  IoStatus st = self.As<BufferReader>()->ReadChar(out);
  if (st.ok()) return String::New(out);
  if (st.code == IoStatus::Eof) return Value::Undefined();
  ThrowError("Error", st.error, ctx);
}

// Each expansion makes a getter that returns body bound to self, with its name interned once on
// first use. It serves the local getters here and the shared ones declared in the header, so it is
// undefined only after the last of those.
#define ZARN_STREAM_GETTER(fn, body, label)    \
  Value fn(Value self, Context*) {             \
    static String* const name = Intern(label); \
    return NewBoundMethod(name, body, self);   \
  }
ZARN_STREAM_GETTER(bufferReaderReadString, BufferReaderReadStringBody, "bufferReader.readString")
ZARN_STREAM_GETTER(bufferReaderReadChar, BufferReaderReadCharBody, "bufferReader.readChar")

PropertyTable* BuildReadTable() {
  auto* t = GcNew<PropertyTable>();
  t->AddGetter("read", IORead);
  t->AddGetter("close", IOClose);
  return t;
}

PropertyTable* BuildWriteTable() {
  auto* t = GcNew<PropertyTable>();
  t->AddGetter("write", IOWrite);
  t->AddGetter("close", IOClose);
  return t;
}

PropertyTable* BuildBufferReaderTable() {
  auto* t = GcNew<PropertyTable>();
  t->AddGetter("readString", bufferReaderReadString);
  t->AddGetter("readChar", bufferReaderReadChar);
  t->AddGetter("read", IORead);
  t->AddGetter("close", IOClose);
  return t;
}

// Built once on first use and shared by all Readers; the static pointer keeps the collected table
// reachable.
const PropertyTable* ReadProperties() {
  static const PropertyTable* t = BuildReadTable();
  return t;
}
const PropertyTable* WriteProperties() {
  static const PropertyTable* t = BuildWriteTable();
  return t;
}
const PropertyTable* BufferReaderProperties() {
  static const PropertyTable* t = BuildBufferReaderTable();
  return t;
}

Value BufferReaderConstructor(Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  std::string cs;
  if (args.size() > 1 && Answers(args[1], CapString)) cs = LowerAscii(jsToString(args[1], nullptr)->view());
  ByteReader* r = ToReader(args[0], ctx);
  if (Charset c = CharsetByName(cs); c != Charset::None) {
    // The decoding reader is given args[0] as its own owner, so the buffered reader around it
    // needs none.
    return NewBufferReader(NewDecodingReader(c, r, args[0]), Value());
  }
  return NewBufferReader(r, args[0]);
}

}  // namespace

ZARN_STREAM_GETTER(IORead, IOReadBody, "read(size?:number)")
ZARN_STREAM_GETTER(IOWrite, IOWriteBody, "write(data:Reader|string,charset?:string)")
ZARN_STREAM_GETTER(IOClose, IOCloseBody, "close()")
#undef ZARN_STREAM_GETTER

const PropertyTable* Reader::GetLocalProperties() const { return ReadProperties(); }
const PropertyTable* Writer::GetLocalProperties() const { return WriteProperties(); }
const PropertyTable* BufferReader::GetLocalProperties() const { return BufferReaderProperties(); }

// Calling the accessors builds the tables during startup instead of at the first property lookup.
ZARN_STARTUP(Values, 21) {
  ReadProperties();
  WriteProperties();
  BufferReaderProperties();
  RegisterGlobal("BufferReader", GcNew<DefaultClass>(Intern("BufferReader"), BufferReaderConstructor));
}

}  // namespace zarn
