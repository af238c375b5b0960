#pragma once
// Immutable UTF-8 text. The bytes follow the cell header in one collected, unscanned block;
// the hash and an "all ASCII" flag are cached so code-point operations on ASCII text cost
// what byte operations cost and interned names compare by address.
#include <cstddef>
#include <string>
#include <string_view>

#include "value/cell.h"

namespace zarn {

class String final : public Cell {
 public:
  static String* New(std::string_view s);
  // A string of n bytes to be filled through MutableData() before it is shared.
  static String* NewUninitialized(size_t n);
  static String* Empty();
  // The bytes [offset, offset + n) of `owner`, shared instead of copied; the new cell keeps
  // `owner` alive. For many texts that are parts of one large text (source positions).
  static String* Slice(String* owner, size_t offset, size_t n);

  std::string_view view() const { return {ptr_, size_}; }
  // The bytes; not followed by a NUL for texts built by Concat (use size()).
  const char* data() const { return ptr_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string str() const { return std::string(view()); }

  bool IsAscii() const;
  size_t Hash() const;
  bool IsInterned() const { return (flags_ & kInterned) != 0; }
  bool Equals(const String* o) const {
    return this == o || (size_ == o->size_ && std::memcmp(ptr_, o->ptr_, size_) == 0);
  }

  // Only for a string fresh from NewUninitialized, before it is shared.
  char* MutableData() { return data_; }
  // Only for a fresh string whose bytes are known to be ASCII, before it is shared.
  void MarkAscii();

  // a + b. Long texts built by repeated appending share one growable buffer: when a ends
  // where its buffer's used part ends, b is written after it in place (claimed with one
  // compare-and-swap, so racing appenders never overwrite each other), which makes
  // `s = s + x` in a loop linear instead of quadratic.
  static String* Concat(String* a, std::string_view b);
  static String* Concat(std::string_view a, String* b);
  // a + parts[0] + ... + parts[n - 1], grown once as Concat grows a.
  static String* Concat(String* a, const std::string_view* parts, size_t n);

  std::string_view GetName() const override { return "string"; }
  String* ToString(Context*) override { return this; }
  // Number, truth, print, JSON and the method table are defined with the string methods.
  double ToNumber() override;
  bool ToBool() override { return size_ != 0; }
  std::string Print(Context* ctx) override;
  void MarshalJSON(std::string& out) override;
  std::string Binary() override { return str(); }
  const PropertyTable* GetLocalProperties() const override;
  Iterator* GetIterator() override;
  // The compiled-constant payload: the code 7 and the bytes.
  void MarshalBin(std::string& out) const override;

  static constexpr uint32_t kCaps = CapBasic | CapBinary | CapBool | CapGetIterator |
                                    CapLocalProps | CapNumber | CapPrint | CapString |
                                    CapConstant | CapJSON | CapBSON;

 private:
  friend String* Intern(std::string_view);
  // kAppended: the bytes start a growable buffer (see Concat); the flag is set before the
  // cell is shared and never changes.
  enum : uint8_t { kInterned = 1, kAsciiKnown = 2, kAscii = 4, kHashKnown = 8, kAppended = 16 };
  struct AppendBuffer;
  explicit String(size_t n) : Cell(Kind::String, kCaps), size_(n), ptr_(data_) {}
  String(const char* bytes, size_t n) : Cell(Kind::String, kCaps), size_(n), ptr_(bytes) {}
  static String* newShared(AppendBuffer* buf, size_t n);
  // The buffer this text was appended into, or nullptr.
  AppendBuffer* appendBuffer() const;
  // Concat into new storage (no room, or not the end of its buffer).
  [[gnu::noinline]] static String* concatCopy(String* a, const std::string_view* parts, size_t n, size_t added);

  mutable size_t hash_ = 0;
  size_t size_;
  // The bytes: data_, a part of another text's (a slice), or the start of a growable
  // buffer's bytes (kAppended; the pointer also keeps the buffer alive).
  const char* ptr_;
  char data_[];
};

inline bool Value::IsString() const { return IsCell() && AsCell()->kind() == Kind::String; }
inline String* Value::AsString() const { return static_cast<String*>(AsCell()); }

// The one String for these bytes; names (variables, properties, method keys) are interned
// once so tables compare them by address. Interned strings are never freed.
String* Intern(std::string_view s);
String* Intern(String* s);

// The method table of texts, in its fixed key order (55 entries, length first).
const PropertyTable* StringProperties();

// Hash and equality for tables keyed by String*: by content, with the address as fast path.
struct StringHash {
  size_t operator()(const String* s) const { return s->Hash(); }
};
struct StringEq {
  bool operator()(const String* a, const String* b) const { return a->Equals(b); }
};

}  // namespace zarn
