// The byte buffer: storage, forms, its methods, the global class `Buffer` and the constant
// payload.
#include "value/buffer.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "util/base64.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/charset.h"
#include "value/constant.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

namespace {

// Largest buffer the constructor makes (and a sized read asks for at once): beyond it the
// request is refused instead of exhausting memory.
constexpr uint64_t kMaxBufferSize = uint64_t{1} << 32;

// The block is unscanned by the collector, so it may hold bytes but no pointers to cells. The null
// test turns a failed allocation into an exception, which Append relies on to leave its fields
// untouched.
char* AllocBytes(size_t n) {
  void* p = GC_MALLOC_ATOMIC(n);
  if (!p) throw std::bad_alloc();
  return static_cast<char*>(p);
}

}  // namespace

Buffer::Buffer(std::string_view bytes) : Cell(Kind::Buffer, kCaps) { Append(bytes); }

// Free space at the tail is used first, then the space left by consumed bytes, and a new block
// comes last. With cap_ 64, begin_ 40 and end_ 60, adding 10 bytes moves the 20 unread ones to the
// front; adding 50 needs 70 and allocates 128.
void Buffer::Append(std::string_view bytes) {
  size_t n = bytes.size();
  if (n == 0) return;
  size_t size = end_ - begin_;
  if (end_ + n > cap_) {
    if (size + n <= cap_) {
      std::memmove(data_, data_ + begin_, size);  // room once the unread bytes move up
    } else {
      // Doubling keeps repeated small appends cheap, and size + n covers one large append. The
      // fields change after the allocation and the copy, so a throw leaves the old content
      // readable.
      size_t cap = std::max({cap_ * 2, size + n, size_t{64}});
      char* nd = AllocBytes(cap);
      if (size) std::memcpy(nd, data_ + begin_, size);
      data_ = nd;
      cap_ = cap;
    }
    begin_ = 0;
    end_ = size;
  }
  std::memcpy(data_ + end_, bytes.data(), n);  // bytes may not alias the unread content
  end_ += n;
}

// May return less than n: the count is what was available, and 0 means the buffer was empty.
size_t Buffer::Take(char* out, size_t n) {
  size_t k = std::min(n, Size());
  if (k) std::memcpy(out, data_ + begin_, k);
  Consume(k);
  return k;
}

// A drained buffer goes back to offset 0, so the next Append has the whole capacity without moving
// anything.
void Buffer::Consume(size_t n) {
  begin_ += std::min(n, Size());
  if (begin_ == end_) begin_ = end_ = 0;
}

// pos counts from the first unread byte, not from the start of the storage. The size stays as it
// is: with 5 unread bytes, writing 4 at position 3 changes the last two and drops the rest.
void Buffer::Overwrite(size_t pos, std::string_view bytes) {
  size_t size = Size();
  if (pos >= size) return;
  size_t k = std::min(bytes.size(), size - pos);
  std::memmove(data_ + begin_ + pos, bytes.data(), k);
}

// A request for zero bytes is answered before the end test, so it reports 0 bytes even on an empty
// buffer. Past both tests Take delivers at least one byte.
IoStatus Buffer::Read(char* buf, size_t n) {
  if (n == 0) return IoStatus::Done(0);
  if (Size() == 0) return IoStatus::End();
  return IoStatus::Done(Take(buf, n));
}

String* Buffer::ToString(Context*) { return String::New(Bytes()); }

// No length is written after the type byte, so the content has to run to the end of the payload;
// ReadBufferConstant takes everything that remains.
void Buffer::MarshalBin(std::string& out) const {
  PutU8(out, ConstBuffer);
  out += Bytes();
}

Buffer* NewBuffer(std::string_view bytes) { return GcNew<Buffer>(bytes); }

// ---------------------------------------------------------------------------------------
// hex and base64

namespace codec {

std::string HexEncode(std::string_view in) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(in.size() * 2, '\0');
  for (size_t i = 0; i < in.size(); i++) {
    // Through a signed char, a byte such as 0xff would shift to a negative index into kDigits.
    unsigned char c = static_cast<unsigned char>(in[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decoded bytes are appended to out, and those before a bad digit stay there when the result is
// false. Positions in the messages count from 0: "4g" fails at 1.
bool HexDecode(std::string_view in, std::string& out, std::string& error) {
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    int hi = HexDigit(in[i]), lo = HexDigit(in[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      error = "十六进制数据错误: 第" + std::to_string(at) + "字节非法";
      return false;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The loop leaves the last character of an odd-length input unread. A bad digit there is
  // reported ahead of the odd length: "abz" names position 2, "abc" the length.
  if (in.size() % 2) {
    if (HexDigit(in.back()) < 0) {
      error = "十六进制数据错误: 第" + std::to_string(in.size() - 1) + "字节非法";
    } else {
      error = "十六进制数据错误: 长度为奇数";
    }
    return false;
  }
  return true;
}

std::string Base64Encode(std::string_view in) { return base64::Encode(in); }

// Standard alphabet with padding; line breaks are skipped.
bool Base64Decode(std::string_view in, std::string& out, std::string& error) {
  base64::Error e;
  if (base64::DecodeTo(out, in, {.skipLineBreaks = true}, &e)) return true;
  error = e.kind == base64::Error::Truncated ? "base64数据错误: 长度不完整"
                                             : "base64数据错误: 第" + std::to_string(e.at) + "字节非法";
  return false;
}

}  // namespace codec

// ---------------------------------------------------------------------------------------
// Methods

namespace {

using namespace codec;

Buffer* Self(Value self) { return self.As<Buffer>(); }

// A missing argument and one without a text form both give the empty string, so callers need no
// separate test for them.
std::string OptionalLowerText(Args args, size_t i) {
  if (i >= args.size() || !Answers(args[i], CapString)) return {};
  return LowerAscii(jsToString(args[i], nullptr)->view());
}

// Hex and base64 leave the content in place, while a charset decode empties the buffer once it
// succeeds; a failed decode throws before the reset. A name that matches none of these returns the
// raw bytes.
Value BufferToStringBody(Value self, Args args, Context* ctx) {
  Buffer* b = Self(self);
  std::string enc = OptionalLowerText(args, 0);
  if (enc == "hex") return String::New(HexEncode(b->Bytes()));
  if (enc == "base64") return String::New(Base64Encode(b->Bytes()));
  if (Charset cs = CharsetByName(enc); cs != Charset::None) {
    std::string out, err;
    if (!DecodeCharset(cs, b->Bytes(), out, err)) ThrowError("Error", err, ctx);
    b->Reset();  // the decoder consumed the content
    return String::New(out);
  }
  return String::New(b->Bytes());
}

Value BufferSizeBody(Value self, Args, Context*) { return Value::Number(static_cast<double>(Self(self)->Size())); }

Value BufferResetBody(Value self, Args, Context*) {
  Self(self)->Reset();
  return Value::Undefined();
}

Value BufferWriteByteBody(Value self, Args args, Context* ctx) {
  if (args.empty()) return Value::Undefined();
  // -1 stands for "append", whether the offset was left out or passed as -1.
  int64_t offset = -1;
  if (args.size() > 1) {
    if (!args[1].IsNumber()) ThrowError("Error", "参数2数据类型错误", ctx);
    offset = TruncInt64(args[1].AsNumber());
  }
  if (!IsKind(args[0], Kind::Array)) ThrowError("Error", "参数1数据类型错误", ctx);
  Array* a = args[0].As<Array>();
  // The elements are converted into a separate string first, so an error raised by ToByte partway
  // leaves the buffer unchanged. Array holes are converted as undefined.
  std::string bytes;
  size_t n = a->Length();
  bytes.reserve(n);
  for (size_t i = 0; i < n; i++) {
    Value e = a->At(i);
    bytes.push_back(static_cast<char>(ToByte(e.IsEmpty() ? Value::Undefined() : e, ctx)));
  }
  Buffer* b = Self(self);
  if (offset == -1) {
    b->Append(bytes);
  } else {
    // The negative test comes first because the cast would turn a negative offset into a huge
    // unsigned one.
    if (offset < 0 || static_cast<uint64_t>(offset) > b->Size()) {
      ThrowError("Error", "writeByte的偏移量" + std::to_string(offset) + "超出范围, 应在0到" +
                              std::to_string(b->Size()) + "之间",
                 ctx);
    }
    b->Overwrite(static_cast<size_t>(offset), bytes);
  }
  return Value::Undefined();
}

// Decimal byte values separated by spaces: the content "hi" gives "[104 105]".
Value BufferToByteStringBody(Value self, Args, Context*) {
  std::string out = "[";
  std::string_view bytes = Self(self)->Bytes();
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return String::New(out);
}

// Reading one of these properties makes a method bound to the buffer it was read from. The static
// keeps the interned label, so the lookup happens once per getter.
#define ZARN_BUFFER_GETTER(fn, body, label)                        \
  Value fn(Value self, Context*) {                                 \
    static String* const name = Intern(label);                     \
    return NewBoundMethod(name, body, self);                       \
  }
ZARN_BUFFER_GETTER(bufferToString, BufferToStringBody, "toString(encoding?:string)")
ZARN_BUFFER_GETTER(bufferSize, BufferSizeBody, "size()")
ZARN_BUFFER_GETTER(bufferRest, BufferResetBody, "reset()")
ZARN_BUFFER_GETTER(bufferWriteByte, BufferWriteByteBody, "writeByte(value:number[],offset?:number)")
ZARN_BUFFER_GETTER(bufferToBytesString, BufferToByteStringBody, "toByteString()")
#undef ZARN_BUFFER_GETTER

PropertyTable* BuildBufferTable() {
  // The order of these calls is the table's fixed key order; read, write and close are the getters
  // shared with other streams.
  auto* t = GcNew<PropertyTable>();
  t->AddGetter("toString", bufferToString);
  t->AddGetter("size", bufferSize);
  t->AddGetter("reset", bufferRest);
  t->AddGetter("writeByte", bufferWriteByte);
  t->AddGetter("toByteString", bufferToBytesString);
  t->AddGetter("read", IORead);
  t->AddGetter("write", IOWrite);
  t->AddGetter("close", IOClose);
  return t;
}

// A number gives that many zero bytes, already counted as unread: 3 makes a buffer of size 3. Any
// other argument, or none, gives an empty buffer without storage.
Value BufferConstructor(Args args, Context* ctx) {
  if (!args.empty() && args[0].IsNumber()) {
    double d = args[0].AsNumber();
    int64_t n = TruncInt64(d);
    if (std::isnan(d) || n < 0) ThrowError("Error", "Buffer的长度不能为负数", ctx);
    if (static_cast<uint64_t>(n) > kMaxBufferSize) {
      ThrowError("Error", "Buffer的长度" + std::to_string(n) + "过大", ctx);
    }
    return NewBuffer(std::string(static_cast<size_t>(n), '\0'));
  }
  return NewBuffer();
}

Value ReadBufferConstant(ByteSource& payload) { return NewBuffer(payload.rest()); }

}  // namespace

// Built on the first call and shared by all buffers afterwards; the startup block below makes that
// call.
const PropertyTable* BufferProperties() {
  static const PropertyTable* table = BuildBufferTable();
  return table;
}

const PropertyTable* Buffer::GetLocalProperties() const { return BufferProperties(); }

ZARN_STARTUP(Values, 20) {
  BufferProperties();
  RegisterConstantReader(ConstBuffer, ReadBufferConstant);
  RegisterGlobal("Buffer", GcNew<DefaultClass>(Intern("Buffer"), BufferConstructor));
}

}  // namespace zarn
