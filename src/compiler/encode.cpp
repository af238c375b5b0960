// The binary form of instruction lists: each record is a u8 tag, a u64 payload length and
// the payload; a list is its records back to back. All integers are big-endian.
#include <nlohmann/json.hpp>

#include <sys/mman.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <exception>

#include "compiler/instruct.h"
#include "util/gc.h"
#include "util/thread_pool.h"

namespace zarn {

namespace {

constexpr uint16_t kSrcBytes = 4;

[[noreturn]] void Unencodable(std::string_view what) { throw EncodeError{"指令无法编码:" + std::string(what)}; }

uint16_t Len16(size_t n) {
  if (n > 0xFFFF) Unencodable("文本超过65535字节");
  return static_cast<uint16_t>(n);
}

// A JSON string the way the writer of the original cache files escapes it: quotes,
// backslashes and controls escaped, < > & and U+2028/U+2029 as \u escapes, and each byte
// that is not valid UTF-8 as \ufffd.
void AppendJsonText(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A run of characters written as they are, at once.
    size_t plain = i;
    while (plain < s.size()) {
      unsigned char k = static_cast<unsigned char>(s[plain]);
      if (k < 0x20 || k >= 0x80 || k == '"' || k == '\\' || k == '<' || k == '>' || k == '&') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Validate one UTF-8 sequence.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool ok = len != 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (ok) {
      cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF)))
        ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out.push_back('"');
}

void AppendJsonNames(std::string& out, const NameList* names) {
  out.push_back('[');
  for (uint32_t i = 0; i < names->size; ++i) {
    if (i) out.push_back(',');
    AppendJsonText(out, (*names)[i]->view());
  }
  out.push_back(']');
}

// The bytes an encoding appends, in a buffer of its own that grows without zero-filling
// (large blocks move by remapping rather than copying); Done hands them to the caller's
// text in one piece, Release hands over the buffer itself. An encoding that fails appends
// nothing.
class Sink {
 public:
  // Appends what is written to `out` when Done.
  explicit Sink(std::string& out) : out_(&out) {}
  // For Release: the first `headroom` bytes of the buffer stay free; `expect` is a guess
  // at the size of what follows.
  // The buffer is a mapping of its own, grown by remapping: a large one is never copied,
  // and it gives its pages back whole when let go of.
  Sink(size_t headroom, size_t expect) : mapped_(true) {
    Grow(headroom + expect);
    len_ = start_ = headroom;
  }
  ~Sink() {
    if (mapped_) {
      if (buf_) ::munmap(buf_, cap_);
    } else {
      std::free(buf_);
    }
  }
  void Done() {
    if (out_ && len_) out_->append(buf_, len_);
    len_ = 0;
  }
  EncodedList Release() {
    EncodedList e(buf_, cap_, start_, len_ - start_);
    buf_ = nullptr;
    len_ = cap_ = start_ = 0;
    return e;
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  size_t size() const { return len_ - start_; }
  std::string_view view() const { return {buf_ + start_, len_ - start_}; }
  // Forgets what was written, keeping the buffer.
  void Clear() { len_ = start_; }
  [[gnu::always_inline]] char* Room(size_t n) {
    if (cap_ - len_ < n) Grow(n);
    char* p = buf_ + len_;
    len_ += n;
    return p;
  }
  [[gnu::always_inline]] void U8(uint8_t v) { *Room(1) = static_cast<char>(v); }
  [[gnu::always_inline]] void U16(uint16_t v) {
    char* p = Room(2);
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
  }
  [[gnu::always_inline]] void U32(uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(Room(4), &v, 4);
  }
  [[gnu::always_inline]] void U64(uint64_t v) { Put64(Room(8), v); }
  [[gnu::always_inline]] void Bytes(std::string_view b) {
    if (!b.empty()) std::memcpy(Room(b.size()), b.data(), b.size());
  }
  // `at` as size() gave it before the field was written.
  void PatchU64(size_t at, uint64_t v) { Put64(buf_ + start_ + at, v); }

 private:
  static void Put64(char* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
  static constexpr size_t kHugeFrom = size_t{4} << 20;

  [[gnu::noinline]] void Grow(size_t n) {
    size_t want = cap_ + cap_ / 2;
    if (want < len_ + n) want = len_ + n;
    if (want < 4096) want = 4096;
    char* b;
    if (mapped_) {
      want = (want + 4095) & ~size_t{4095};
      void* m = buf_ ? ::mremap(buf_, cap_, want, MREMAP_MAYMOVE)
                     : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();
      b = static_cast<char*>(m);
      // A large encoding is faulted in by huge pages where the system gives them: a
      // program file of many megabytes otherwise costs a fault per 4 KB page.
      if (want >= kHugeFrom) ::madvise(b, want, MADV_HUGEPAGE);
    } else {
      b = static_cast<char*>(std::realloc(buf_, want));
      if (!b) throw std::bad_alloc();
    }
    buf_ = b;
    cap_ = want;
  }

  std::string* out_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  size_t start_ = 0;  // bytes kept free before the encoding
  bool mapped_ = false;
};

class Encoder {
 public:
  Encoder(const EncodeOptions& opt, Sink& out) : opt_(opt), out_(out) {}

  void List(std::span<const Instruct> list) {
    if (++depth_ > kMaxListNesting) Unencodable("嵌套过深");
    for (const Instruct& r : list) Record(r);
    --depth_;
  }

  void Record(const Instruct& r) {
    int tag = static_cast<int>(r.tag());
    if (!IsTag(tag)) throw EncodeError{"类型错误"};
    if (Flat(r)) return;
    out_.U8(static_cast<uint8_t>(tag));
    size_t at = out_.size();
    out_.U64(0);
    Payload(r);
    out_.PatchU64(at, out_.size() - at - 8);
  }

 private:
  // Stores for a run of bytes taken at once (Sink::Room), big-endian as everywhere.
  static char* At16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
    return p + 2;
  }
  static char* At32(char* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
    return p + 4;
  }
  static char* AtBytes(char* p, std::string_view b) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return p + b.size();
  }
  static char* AtSrc(char* p, const Instruct& r) {
    if (const Src* s = r.src()) {
      // Lines and columns keep their low 16 bits.
      p = At16(p, static_cast<uint16_t>(s->StartLine));
      p = At16(p, static_cast<uint16_t>(s->StartColumn));
    }
    return p;
  }
  // The tag, the payload length and `n` payload bytes taken at once; the payload's place.
  [[gnu::always_inline]] char* Head(const Instruct& r, size_t n) {
    char* p = out_.Room(9 + n);
    p[0] = static_cast<char>(r.tag());
    uint64_t len = __builtin_bswap64(n);
    std::memcpy(p + 1, &len, 8);
    return p + 9;
  }

  // A record without nested lists, whose size is known before it is written: taken in one
  // piece, with its length written in place. False for the kinds with nested lists, which
  // Payload writes.
  bool Flat(const Instruct& r) {
    uint16_t S = SrcLen(r);
    switch (r.tag()) {
      case Tag::Operate:
      case Tag::Command:
        *Head(r, 1) = static_cast<char>(r.code());
        return true;
      case Tag::To:
        At32(Head(r, 4), static_cast<uint32_t>(r.distance()));
        return true;
      case Tag::Array:
      case Tag::Skip:
        At32(Head(r, 4), r.count());
        return true;
      case Tag::LoadVal: {
        scratch_.clear();
        if (!WholeNumber(r.value(), scratch_)) MarshalConstant(r.value(), scratch_);
        uint16_t n = Len16(scratch_.size());
        char* p = Head(r, 4u + n + S);
        p = At16(p, n);
        p = At16(p, S);
        p = AtBytes(p, scratch_);
        AtSrc(p, r);
        return true;
      }
      case Tag::LoadVar:
      case Tag::ModifyVar:
      case Tag::ModifyProperty: {
        // u16 N, u16 S, name, position.
        std::string_view name = Text(r.name());
        uint16_t n = Len16(name.size());
        char* p = Head(r, 4u + n + S);
        p = At16(p, n);
        p = At16(p, S);
        p = AtBytes(p, name);
        AtSrc(p, r);
        return true;
      }
      case Tag::Cmd: {
        char* p = Head(r, 4u + S);
        *p++ = 1;
        p = At16(p, S);
        *p++ = static_cast<char>(r.code());
        AtSrc(p, r);
        return true;
      }
      case Tag::CreateVar: {
        std::string_view name = Text(r.name());
        uint16_t n = Len16(name.size());
        char* p = Head(r, 6u + n + S);
        p = At16(p, n);
        *p++ = 1;
        p = At16(p, S);
        p = AtBytes(p, name);
        *p++ = static_cast<char>(r.mod());
        AtSrc(p, r);
        return true;
      }
      case Tag::Property: {
        std::string_view name = Text(r.name());
        uint16_t n = Len16(name.size());
        char* p = Head(r, 8u + n + S);
        p = At16(p, n);
        *p++ = 1;
        *p++ = 1;
        p = At16(p, S);
        p = AtBytes(p, name);
        *p++ = r.isDelete() ? 1 : 0;
        *p++ = r.isOptional() ? 1 : 0;
        AtSrc(p, r);
        return true;
      }
      case Tag::Call: {
        if (r.argc() < 0 || r.argc() > 255) Unencodable("call 参数个数超过255");
        char* p = Head(r, 10u + S);
        for (int k = 0; k < 4; ++k) *p++ = 1;
        p = At16(p, S);
        *p++ = static_cast<char>(r.argc());
        *p++ = static_cast<char>(r.state());
        *p++ = r.isConstructor() ? 1 : 0;
        *p++ = r.isOptional() ? 1 : 0;
        AtSrc(p, r);
        return true;
      }
      case Tag::ExportItem: {
        std::string_view name = Text(r.name()), as = Text(r.as());
        uint16_t n = Len16(name.size()), a = Len16(as.size());
        char* p = Head(r, 6u + n + a + S);
        p = At16(p, n);
        p = At16(p, a);
        p = At16(p, S);
        p = AtBytes(p, name);
        p = AtBytes(p, as);
        AtSrc(p, r);
        return true;
      }
      default:
        return false;
    }
  }

  static uint16_t SrcLen(const Instruct& r) { return r.src() ? kSrcBytes : 0; }
  [[gnu::always_inline]] void PutSrc(const Instruct& r) {
    if (const Src* s = r.src()) {
      // Lines and columns keep their low 16 bits.
      out_.U16(static_cast<uint16_t>(s->StartLine));
      out_.U16(static_cast<uint16_t>(s->StartColumn));
    }
  }
  static std::string_view Text(String* s) { return s ? s->view() : std::string_view(); }

  // The constant form of a whole number below 2^53 in size, written without the general
  // shortest-digits path: its decimal digits are the shortest that read back as it (every
  // whole number in that range is exact, so fewer digits name another one). False for
  // every other value, which MarshalConstant writes.
  static bool WholeNumber(Value v, std::string& out) {
    if (!v.IsNumber()) return false;
    double d = v.AsNumber();
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (!(d > -kExact && d < kExact) || d == 0 || d != static_cast<double>(static_cast<int64_t>(d))) return false;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.push_back(static_cast<char>(ConstNumber));
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return true;
  }

  // The kinds Flat does not take.
  void Payload(const Instruct& r) {
    switch (r.tag()) {
      case Tag::Block:
      case Tag::Iteration:
      case Tag::CreateObject:
        List(r.list()->span());
        break;
      case Tag::ImportModule: {
        std::string j = ImportJson(*r.import());
        out_.U16(Len16(j.size()));
        out_.U16(SrcLen(r));
        out_.Bytes(j);
        PutSrc(r);
        break;
      }
      case Tag::Function: {
        scratch_.clear();
        AppendJsonNames(scratch_, r.formal());
        out_.U16(Len16(scratch_.size()));
        size_t at = out_.size();
        out_.U64(0);
        out_.Bytes(scratch_);
        size_t start = out_.size();
        List(r.body()->span());
        out_.PatchU64(at, out_.size() - start);
        break;
      }
      case Tag::Try: {
        const TryCode* t = r.tryCode();
        size_t at = out_.size();
        out_.U64(0);
        out_.U64(0);
        out_.U64(0);
        size_t s0 = out_.size();
        List(t->tryBody->span());
        size_t s1 = out_.size();
        List(t->finallyBody->span());
        size_t s2 = out_.size();
        // The catch part: u16 N, u64 B, formal, body.
        std::string_view formal = Text(t->catchFormal);
        out_.U16(Len16(formal.size()));
        size_t bat = out_.size();
        out_.U64(0);
        out_.Bytes(formal);
        size_t bs = out_.size();
        List(t->catchBody->span());
        out_.PatchU64(bat, out_.size() - bs);
        out_.PatchU64(at, s1 - s0);
        out_.PatchU64(at + 8, s2 - s1);
        out_.PatchU64(at + 16, out_.size() - s2);
        break;
      }
      case Tag::ForOf: {
        scratch_.clear();
        AppendJsonNames(scratch_, r.vars());
        out_.U16(Len16(scratch_.size()));
        out_.U8(1);
        out_.Bytes(scratch_);
        out_.U8(r.isList() ? 1 : 0);
        break;
      }
      default:
        break;  // written by Flat
    }
  }

  std::string ImportJson(const ImportModule& m) {
    std::string j = "{\"DefaultName\":";
    AppendJsonText(j, Text(m.DefaultName));
    j += ",\"Namespace\":";
    AppendJsonText(j, Text(m.Namespace));
    j += ",\"Items\":";
    if (!m.Items) {
      j += "null";
    } else {
      // Items are kept sorted by exported name.
      j.push_back('{');
      bool first = true;
      for (const ImportItem& it : *m.Items) {
        if (!first) j.push_back(',');
        first = false;
        AppendJsonText(j, Text(it.name));
        j.push_back(':');
        AppendJsonText(j, Text(it.local));
      }
      j.push_back('}');
    }
    j += ",\"From\":";
    AppendJsonText(j, Text(m.From));
    j += ",\"File\":";
    if (opt_.rewriteImportFile) {
      AppendJsonText(j, (*opt_.rewriteImportFile)(Text(m.File)));
    } else {
      AppendJsonText(j, Text(m.File));
    }
    j.push_back('}');
    return j;
  }

  const EncodeOptions& opt_;
  Sink& out_;
  std::string scratch_;  // a constant's or a name list's bytes
  int depth_ = 0;
};

// ---- Reading ----

[[noreturn]] void Malformed(Tag t) {
  throw DecodeError{"指令数据错误:" + std::to_string(static_cast<int>(t))};
}

// A one-byte field behind its own length byte; the field must be present.
uint8_t LengthPrefixedByte(ByteSource& field, Tag t) {
  if (field.remaining() == 0) Malformed(t);
  return field.u8();
}


// `formal` and `vars`: a JSON array of strings; null or text that is not JSON is empty;
// JSON of another shape is malformed.
const NameList* ReadNames(std::string_view text, Tag t) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || j.is_null()) return NameList::Empty();
  if (!j.is_array()) Malformed(t);
  GcVector<String*> names;
  names.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_string()) Malformed(t);
    names.push_back(Intern(e.get_ref<const std::string&>()));
  }
  return NameList::Make(names);
}

ImportModule* ReadImport(std::string_view text) {
  ImportModule* m = GcNew<ImportModule>();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return m;
  if (!j.is_object()) Malformed(Tag::ImportModule);
  auto field = [&](const char* key, String** dst) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) Malformed(Tag::ImportModule);
    *dst = Intern(it->get_ref<const std::string&>());
  };
  field("DefaultName", &m->DefaultName);
  field("Namespace", &m->Namespace);
  field("From", &m->From);
  field("File", &m->File);
  auto items = j.find("Items");
  if (items != j.end() && !items->is_null()) {
    if (!items->is_object()) Malformed(Tag::ImportModule);
    m->Items = GcNew<GcVector<ImportItem>>();
    for (auto it = items->begin(); it != items->end(); ++it) {
      if (!it.value().is_string()) Malformed(Tag::ImportModule);
      m->SetItem(Intern(it.key()), Intern(it.value().get_ref<const std::string&>()));
    }
  }
  return m;
}

class Decoder {
 public:
  // Decoders are made on the stack: the pool's current run stays alive through it.
  const Src* ReadSrc(ByteSource& p, uint16_t s) {
    if (s == 0) return nullptr;
    ByteSource b = p.sub(s);
    int32_t line = b.u16();
    int32_t col = b.u16();
    return positions_.New(line, col);
  }

  const InstructList* List(ByteSource in) {
    if (++depth_ > kMaxListNesting) throw DecodeError{"指令嵌套过深"};
    GcVector<Instruct> items;
    while (!in.eof()) {
      uint8_t tag = in.u8();
      if (!IsTag(tag)) throw DecodeError{"指令类型错误:" + std::to_string(tag)};
      uint64_t len = in.u64();
      if (len > in.remaining()) throw DecodeError{"unexpected EOF"};
      ByteSource payload = in.sub(static_cast<size_t>(len));
      items.push_back(Record(static_cast<Tag>(tag), payload));
    }
    --depth_;
    return InstructList::Make({items.data(), items.size()});
  }

 private:
  Instruct Named(Tag t, ByteSource& p) {
    uint16_t n = p.u16(), s = p.u16();
    std::string_view name = p.bytes(n);
    const Src* src = ReadSrc(p, s);
    switch (t) {
      case Tag::LoadVar: return Instruct::LoadVar(name, src);
      case Tag::ModifyVar: return Instruct::ModifyVar(name, src);
      default: return Instruct::ModifyProperty(name, src);
    }
  }

  Instruct Record(Tag t, ByteSource& p) {
    switch (t) {
      case Tag::Operate: return Instruct::Operate(p.u8());
      case Tag::Command: return Instruct::Command(p.u8());
      case Tag::Block: return Instruct::Block(List(p));
      case Tag::Iteration: return Instruct::Iteration(List(p));
      case Tag::CreateObject: return Instruct::CreateObject(List(p));
      case Tag::To: return Instruct::To(static_cast<int32_t>(p.u32()));
      case Tag::Array: return Instruct::Array(p.u32());
      case Tag::Skip: return Instruct::Skip(p.u32());
      case Tag::LoadVal: {
        uint16_t v = p.u16(), s = p.u16();
        if (v == 0) Malformed(t);
        ByteSource c = p.sub(v);
        Value val = UnmarshalConstant(c);
        return Instruct::LoadVal(val, ReadSrc(p, s));
      }
      case Tag::LoadVar:
      case Tag::ModifyVar:
      case Tag::ModifyProperty:
        return Named(t, p);
      case Tag::Cmd: {
        uint8_t l = p.u8();
        uint16_t s = p.u16();
        ByteSource f = p.sub(l);
        uint8_t code = LengthPrefixedByte(f, t);
        return Instruct::Cmd(code, ReadSrc(p, s));
      }
      case Tag::CreateVar: {
        uint16_t n = p.u16();
        uint8_t l = p.u8();
        uint16_t s = p.u16();
        std::string_view name = p.bytes(n);
        ByteSource f = p.sub(l);
        uint8_t mod = LengthPrefixedByte(f, t);
        if (mod > static_cast<uint8_t>(Modifier::Const)) Malformed(t);
        return Instruct::CreateVar(static_cast<Modifier>(mod), name, ReadSrc(p, s));
      }
      case Tag::Property: {
        uint16_t n = p.u16();
        uint8_t ld = p.u8(), lo = p.u8();
        uint16_t s = p.u16();
        std::string_view name = p.bytes(n);
        ByteSource fd = p.sub(ld);
        ByteSource fo = p.sub(lo);
        bool del = LengthPrefixedByte(fd, t) == 1;
        bool opt = LengthPrefixedByte(fo, t) == 1;
        return Instruct::Property(name, del, opt, ReadSrc(p, s));
      }
      case Tag::Call: {
        uint8_t l[4];
        for (uint8_t& x : l) x = p.u8();
        uint16_t s = p.u16();
        uint8_t f[4];
        for (int k = 0; k < 4; ++k) {
          ByteSource b = p.sub(l[k]);
          f[k] = LengthPrefixedByte(b, t);
        }
        return Instruct::Call(f[0], f[1], f[2] == 1, f[3] == 1, ReadSrc(p, s));
      }
      case Tag::ImportModule: {
        uint16_t j = p.u16(), s = p.u16();
        ImportModule* m = ReadImport(p.bytes(j));
        m->src = ReadSrc(p, s);
        return Instruct::Import(m);
      }
      case Tag::ExportItem: {
        uint16_t n = p.u16(), a = p.u16(), s = p.u16();
        std::string_view name = p.bytes(n);
        std::string_view as = p.bytes(a);
        return Instruct::ExportItem(name, as, ReadSrc(p, s));
      }
      case Tag::Function: {
        uint16_t j = p.u16();
        uint64_t b = p.u64();
        const NameList* formal = ReadNames(p.bytes(j), t);
        if (b > p.remaining()) throw DecodeError{"unexpected EOF"};
        return Instruct::Function(formal, List(p.sub(static_cast<size_t>(b))));
      }
      case Tag::Try: {
        uint64_t tl = p.u64(), fl = p.u64(), cl = p.u64();
        if (tl > p.remaining()) throw DecodeError{"unexpected EOF"};
        const InstructList* tryBody = List(p.sub(static_cast<size_t>(tl)));
        if (fl > p.remaining()) throw DecodeError{"unexpected EOF"};
        const InstructList* finallyBody = List(p.sub(static_cast<size_t>(fl)));
        if (cl > p.remaining()) throw DecodeError{"unexpected EOF"};
        ByteSource c = p.sub(static_cast<size_t>(cl));
        uint16_t n = c.u16();
        uint64_t b = c.u64();
        std::string_view formal = c.bytes(n);
        if (b > c.remaining()) throw DecodeError{"unexpected EOF"};
        const InstructList* catchBody = List(c.sub(static_cast<size_t>(b)));
        return Instruct::Try(tryBody, finallyBody, formal, catchBody);
      }
      case Tag::ForOf: {
        uint16_t j = p.u16();
        uint8_t l = p.u8();
        const NameList* vars = ReadNames(p.bytes(j), t);
        ByteSource f = p.sub(l);
        bool list = LengthPrefixedByte(f, t) == 1;
        return Instruct::ForOf(vars, list);
      }
    }
    Malformed(t);
  }

  SrcPool positions_;
  int depth_ = 0;
};

}  // namespace

void MarshalBinArray(std::span<const Instruct> list, std::string& out, const EncodeOptions& opt) {
  Sink sink(out);
  Encoder(opt, sink).List(list);
  sink.Done();
}

EncodedList MarshalBinArrayOwned(std::span<const Instruct> list, size_t headroom, const EncodeOptions& opt) {
  // Most records take 10 to 30 bytes.
  Sink sink(headroom, list.size() * 24);
  Encoder(opt, sink).List(list);
  return sink.Release();
}

std::vector<EncodedList> MarshalBinArrayRuns(std::span<const Instruct> list, size_t headroom,
                                             const EncodeOptions& opt) {
  // Below this many records a thread costs more than it saves.
  constexpr size_t kRecordsPerRun = 2048;
  constexpr size_t kMaxRuns = 4;
  size_t runs = std::min({kMaxRuns, list.size() / kRecordsPerRun, static_cast<size_t>(ProcessorCount())});
  std::vector<EncodedList> out;
  if (runs < 2) {
    out.push_back(MarshalBinArrayOwned(list, headroom, opt));
    return out;
  }
  // Top-level records are encoded independently of each other, so runs of them can be
  // encoded at once and written back to back.
  std::vector<EncodedList> parts(runs);
  std::vector<std::exception_ptr> failed(runs);
  auto encode = [&](size_t i) {
    size_t from = list.size() * i / runs, to = list.size() * (i + 1) / runs;
    try {
      parts[i] = MarshalBinArrayOwned(list.subspan(from, to - from), i == 0 ? headroom : 0, opt);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(runs - 1);
  for (size_t i = 1; i < runs; ++i) {
    threads.emplace_back([&, i] {
      GcThreadScope gc;  // records reach collected memory
      encode(i);
    });
  }
  encode(0);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  return parts;
}

namespace {

// Bytes put in front of the ones put before, in a mapping of its own; growing copies what
// it holds to the end of a larger one.
class FrontBuffer {
 public:
  FrontBuffer() = default;
  ~FrontBuffer() {
    if (buf_) ::munmap(buf_, cap_);
  }
  FrontBuffer(const FrontBuffer&) = delete;
  FrontBuffer& operator=(const FrontBuffer&) = delete;

  void Prepend(std::string_view b) {
    if (start_ < b.size()) Grow(b.size());
    start_ -= b.size();
    std::memcpy(buf_ + start_, b.data(), b.size());
  }
  EncodedList Release() {
    EncodedList e(buf_, cap_, start_, cap_ - start_);
    buf_ = nullptr;
    cap_ = start_ = 0;
    return e;
  }

 private:
  [[gnu::noinline]] void Grow(size_t n) {
    size_t held = cap_ - start_;
    size_t want = std::max({cap_ * 2, held + n, size_t{64} << 10});
    want = (want + 4095) & ~size_t{4095};
    void* m = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    char* b = static_cast<char*>(m);
    if (want >= (size_t{4} << 20)) ::madvise(b, want, MADV_HUGEPAGE);
    if (held) std::memcpy(b + want - held, buf_ + start_, held);
    if (buf_) ::munmap(buf_, cap_);
    buf_ = b;
    cap_ = want;
    start_ = want - held;
  }

  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0;  // the bytes held are [start_, cap_)
};

}  // namespace

struct StreamedList::Parts {
  FrontBuffer hoisted;
  Sink code{0, size_t{64} << 10};
  Sink group{0, 4096};  // one hoisted group, before it is put in front
  // The error of the hoisted group that stands first (the one added last), and of the first
  // failing code record, which no later code record can outrank.
  std::exception_ptr hoistedError;
  std::exception_ptr codeError;
};

StreamedList::StreamedList(const EncodeOptions& opt) : opt_(opt), parts_(new Parts) {}

StreamedList::~StreamedList() { delete parts_; }

void StreamedList::AddHoisted(std::span<const Instruct> group) {
  records_ += group.size();
  Sink& g = parts_->group;
  g.Clear();
  try {
    Encoder(opt_, g).List(group);
  } catch (const EncodeError&) {
    parts_->hoistedError = std::current_exception();
    return;
  }
  parts_->hoisted.Prepend(g.view());
}

void StreamedList::AddCode(std::span<const Instruct> records) {
  records_ += records.size();
  if (parts_->codeError) return;
  try {
    Encoder(opt_, parts_->code).List(records);
  } catch (const EncodeError&) {
    parts_->codeError = std::current_exception();
  }
}

std::vector<EncodedList> StreamedList::Take() {
  if (parts_->hoistedError) std::rethrow_exception(parts_->hoistedError);
  if (parts_->codeError) std::rethrow_exception(parts_->codeError);
  std::vector<EncodedList> out;
  out.push_back(parts_->hoisted.Release());
  out.push_back(parts_->code.Release());
  return out;
}

EncodedList::~EncodedList() {
  if (buf_) ::munmap(buf_, cap_);
}

EncodedList::EncodedList(EncodedList&& o) noexcept
    : buf_(o.buf_), cap_(o.cap_), headroom_(o.headroom_), size_(o.size_) {
  o.buf_ = nullptr;
  o.cap_ = o.headroom_ = o.size_ = 0;
}

EncodedList& EncodedList::operator=(EncodedList&& o) noexcept {
  if (this != &o) {
    if (buf_) ::munmap(buf_, cap_);
    buf_ = o.buf_;
    cap_ = o.cap_;
    headroom_ = o.headroom_;
    size_ = o.size_;
    o.buf_ = nullptr;
    o.cap_ = o.headroom_ = o.size_ = 0;
  }
  return *this;
}

std::string_view EncodedList::WithHead(std::string_view head) {
  if (head.size() > headroom_) throw std::logic_error("head larger than the room kept for it");
  char* at = buf_ + headroom_ - head.size();
  if (!head.empty()) std::memcpy(at, head.data(), head.size());
  return {at, head.size() + size_};
}

std::string MarshalBinArray(const InstructList* list, const EncodeOptions& opt) {
  std::string out;
  MarshalBinArray(list ? list->span() : std::span<const Instruct>(), out, opt);
  return out;
}

void MarshalRecord(const Instruct& r, std::string& out, const EncodeOptions& opt) {
  Sink sink(out);
  Encoder(opt, sink).Record(r);
  sink.Done();
}

const InstructList* UnmarshalBinArray(std::string_view bytes) { return Decoder().List(ByteSource(bytes)); }

}  // namespace zarn
