#pragma once
// Instruction records and instruction lists: the compiled form of a script.
//
// Representation (chosen for the engine's loop):
//   - An `Instruct` is a 32-byte trivially copyable record: the tag, three small fields
//     (a code, flags, the call mode), one 32-bit integer (distance, count, argument count)
//     and three words (two payload words and the position). Lists hold records by value,
//     so a walk over a list is a walk over contiguous memory with one switch on `tag()`.
//   - An `InstructList` is one collected block: a count followed by the records
//     (`struct InstructList { uint32_t size; Instruct items[size]; }`). It is immutable once
//     made; nested lists (blocks, loops, object literals, bodies) are pointers to other
//     lists, so compiled code is a tree of lists. The compiler builds with a `CodeBuilder`
//     (append, insert at the head, patch a jump in place) and freezes it with Finish().
//   - Names (variables, properties, parameters, import names) are interned Strings, so the
//     engine compares them by address; an empty name is the interned empty string, never
//     null. Constants are `Value`s. Positions are pointers to collected `Src` records, so
//     an Error's stack can point at the position of the failing record.
//   - Every record is a plain value except `importModule`, whose fields live in one shared
//     `ImportModule` (the compiler's list of imports points to the same one).
//   - Engine slot: the second payload word is free in every kind except `exportItem` and
//     `function`; the engine may keep an inline cache there (EngineSlot/SetEngineSlot,
//     one relaxed word). It is never encoded and starts as 0.
//
// All memory is collected: lists, name lists and positions come from GC_MALLOC.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/codes.h"
#include "util/gc.h"
#include "value/constant.h"
#include "value/src_record.h"
#include "value/string.h"
#include "value/value.h"

namespace zarn {

struct InstructList;

// An immutable list of interned names (function parameters, for-of variables).
struct NameList {
  uint32_t size;
  uint32_t reserved_;
  String* const* data() const { return reinterpret_cast<String* const*>(this + 1); }
  String* operator[](size_t i) const { return data()[i]; }
  String* const* begin() const { return data(); }
  String* const* end() const { return data() + size; }

  static const NameList* Make(std::span<String* const> names);
  static const NameList* Empty();
};

// The three lists and the catch binding of a `try` record. A `try` without a catch clause
// has the empty name and an empty catch body.
struct TryCode {
  const InstructList* tryBody;
  const InstructList* finallyBody;
  String* catchFormal;
  const InstructList* catchBody;
};

// One braced import item: exported name to local name (empty local: the same name).
struct ImportItem {
  String* name;
  String* local;
};

// The fields of an `importModule` record, shared by reference with the compiler's imports.
struct ImportModule {
  String* DefaultName;
  String* Namespace;
  // Braced items sorted by exported name (byte order); nullptr when the import has no
  // braced list.
  GcVector<ImportItem>* Items = nullptr;
  String* From;
  String* File;
  const Src* src = nullptr;

  ImportModule();
  // Adds or replaces an item (a repeated exported name replaces the earlier one).
  void SetItem(String* name, String* local);
};

struct NameCache;

// While alive, the names the makers below intern on this thread first go through a cache of
// its own: a compile interns the same few names thousands of times, and the shared table
// takes a lock for each.
class NameCacheScope {
 public:
  NameCacheScope();
  ~NameCacheScope();
  NameCacheScope(const NameCacheScope&) = delete;
  NameCacheScope& operator=(const NameCacheScope&) = delete;

 private:
  NameCache* prev_;
  NameCache* cache_;
};

// The interned String for a name, through this thread's NameCacheScope cache when there is one.
String* InternName(std::string_view name);

// A source position. Only StartLine and StartColumn survive in compiled form. The text, when
// given, must lie in collected memory (a String's bytes) or be static: the position keeps it
// alive by pointing into it.
const Src* NewSrc(int32_t startLine, int32_t startColumn, String* token = nullptr, int32_t stopLine = 0,
                  int32_t stopColumn = 0);

// Positions made in runs, for the many positions of one file that live and die together:
// one collected block holds a run, and each position keeps its block alive (the collector
// honours pointers into a block). A pool must live where the collector looks (the stack or
// collected memory), so that a block with no position handed out yet stays alive.
class SrcPool {
 public:
  // Forgets the run in hand (its memory was let go of with the ListArena it came from).
  void Drop() {
    next_ = nullptr;
    left_ = 0;
  }
  // `text` as for NewSrc; a null data pointer is no text.
  const Src* New(int32_t startLine, int32_t startColumn, std::string_view text = {}, int32_t stopLine = 0,
                 int32_t stopColumn = 0) {
    if (left_ == 0) Refill();
    Src* s = next_++;
    --left_;
    *s = Src{startLine, startColumn, text.data(), static_cast<uint32_t>(text.size()), stopLine, stopColumn};
    return s;
  }

 private:
  void Refill();
  Src* next_ = nullptr;
  size_t left_ = 0;
};

// While a ListArenaScope is alive on a thread, the lists, name lists, try parts and position
// runs the makers below make come from its arena instead of the collector, and Reset takes
// them all back at once: a build encodes each top-level statement as soon as it is compiled,
// so the memory of one statement serves the next. The arena's blocks are scanned and never
// collected, so what its records point to stays alive while they do. Nothing made while the
// scope is alive may be used after the next Reset.
class ListArena {
 public:
  ListArena() = default;
  ~ListArena();
  ListArena(const ListArena&) = delete;
  ListArena& operator=(const ListArena&) = delete;

  void* Allocate(size_t bytes) {
    bytes = (bytes + 15) & ~size_t{15};
    if (left_ < bytes) return AllocateSlow(bytes);
    void* p = next_;
    next_ += bytes;
    left_ -= bytes;
    return p;
  }
  // Takes back everything allocated; the blocks stay for what comes next.
  void Reset();
  // Blocks in use (a large allocation counts as one).
  size_t Blocks() const { return used_ + large_.size(); }

 private:
  void* AllocateSlow(size_t bytes);
  static constexpr size_t kBlock = size_t{256} << 10;
  std::vector<void*> blocks_;  // of kBlock bytes
  std::vector<void*> large_;   // one allocation each, freed at Reset
  size_t used_ = 0;            // blocks_ in use: [0, used_)
  char* next_ = nullptr;
  size_t left_ = 0;
};

class ListArenaScope {
 public:
  explicit ListArenaScope(ListArena* arena);
  ~ListArenaScope();
  // Makes another arena current on this thread, until the scope ends.
  static void Switch(ListArena* arena);
  ListArenaScope(const ListArenaScope&) = delete;
  ListArenaScope& operator=(const ListArenaScope&) = delete;

 private:
  ListArena* prev_;
};

class Instruct {
 public:
  // Flag bits.
  static constexpr uint8_t kDelete = 1;       // property
  static constexpr uint8_t kOptional = 2;     // property, call
  static constexpr uint8_t kConstructor = 4;  // call
  static constexpr uint8_t kList = 8;         // forOf: array-pattern head

  constexpr Instruct() = default;

  // ---- Makers (names are interned here) ----
  static Instruct Operate(uint8_t code) { return Small(Tag::Operate, code); }
  static Instruct Command(uint8_t code) { return Small(Tag::Command, code); }
  static Instruct Cmd(uint8_t code, const Src* src = nullptr);
  static Instruct Block(const InstructList* list) { return WithList(Tag::Block, list); }
  static Instruct Iteration(const InstructList* list) { return WithList(Tag::Iteration, list); }
  static Instruct CreateObject(const InstructList* list) { return WithList(Tag::CreateObject, list); }
  static Instruct To(int32_t distance);
  static Instruct Array(uint32_t count);
  static Instruct Skip(uint32_t distance);
  static Instruct LoadVal(Value v, const Src* src = nullptr);
  static Instruct LoadVar(std::string_view name, const Src* src = nullptr) { return Named(Tag::LoadVar, name, src); }
  static Instruct ModifyVar(std::string_view name, const Src* src = nullptr) { return Named(Tag::ModifyVar, name, src); }
  static Instruct CreateVar(Modifier mod, std::string_view name, const Src* src = nullptr);
  static Instruct ModifyProperty(std::string_view name, const Src* src = nullptr) {
    return Named(Tag::ModifyProperty, name, src);
  }
  static Instruct Property(std::string_view name, bool del, bool optional, const Src* src = nullptr);
  static Instruct Call(int argc, uint8_t state, bool constructor, bool optional, const Src* src = nullptr);
  static Instruct Import(ImportModule* m);
  static Instruct ExportItem(std::string_view name, std::string_view as, const Src* src = nullptr);
  static Instruct Function(const NameList* formal, const InstructList* body);
  // A try without a catch clause: empty catchFormal and an empty (or null) catch body.
  static Instruct Try(const InstructList* tryBody, const InstructList* finallyBody, std::string_view catchFormal,
                      const InstructList* catchBody);
  static Instruct ForOf(const NameList* vars, bool list);
  // A record of a kind beyond the tags (kTagLast), holding a list, that only the engine makes
  // in lists of its own and walks; never encoded.
  static Instruct EngineList(uint8_t tag, const InstructList* list) { return WithList(static_cast<Tag>(tag), list); }

  // ---- Fields (valid for the kinds named) ----
  Tag tag() const { return tag_; }
  uint8_t code() const { return code_; }                          // Operate Command Cmd
  Modifier mod() const { return static_cast<Modifier>(code_); }   // CreateVar
  int32_t distance() const { return n_; }                         // To
  uint32_t count() const { return static_cast<uint32_t>(n_); }    // Array, Skip (distance)
  int argc() const { return n_; }                                 // Call
  uint8_t state() const { return state_; }                        // Call
  bool isDelete() const { return flags_ & kDelete; }              // Property
  bool isOptional() const { return flags_ & kOptional; }          // Property Call
  bool isConstructor() const { return flags_ & kConstructor; }    // Call
  bool isList() const { return flags_ & kList; }                  // ForOf
  uint8_t flags() const { return flags_; }
  Value value() const { return Value::FromBits(a_); }             // LoadVal
  // LoadVar ModifyVar CreateVar ModifyProperty Property ExportItem
  String* name() const { return reinterpret_cast<String*>(a_); }
  String* as() const { return reinterpret_cast<String*>(b_); }    // ExportItem
  const InstructList* list() const { return reinterpret_cast<const InstructList*>(a_); }  // Block Iteration CreateObject
  const NameList* formal() const { return reinterpret_cast<const NameList*>(a_); }        // Function
  const InstructList* body() const { return reinterpret_cast<const InstructList*>(b_); }  // Function
  const NameList* vars() const { return reinterpret_cast<const NameList*>(a_); }          // ForOf
  const TryCode* tryCode() const { return reinterpret_cast<const TryCode*>(a_); }         // Try
  ImportModule* import() const { return reinterpret_cast<ImportModule*>(a_); }            // ImportModule

  // getSrc: the position, or nullptr (always nullptr for kinds without one).
  const Src* src() const { return src_; }
  // setSrc: for kinds with a position, a copy carrying `s` (an importModule also takes it
  // into its shared fields); other kinds come back unchanged.
  Instruct WithSrc(const Src* s) const {
    if (!TagHasSrc(tag_)) return *this;
    Instruct i = *this;
    i.src_ = s;
    if (tag_ == Tag::ImportModule) import()->src = s;
    return i;
  }

  // Engine slot (see the file comment); not for exportItem or function.
  uintptr_t EngineSlot() const {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(b_)).load(std::memory_order_relaxed);
  }
  void SetEngineSlot(uintptr_t v) const {
    std::atomic_ref<uint64_t>(const_cast<uint64_t&>(b_)).store(v, std::memory_order_relaxed);
  }

 private:
  static Instruct Small(Tag t, uint8_t code) {
    Instruct i;
    i.tag_ = t;
    i.code_ = code;
    return i;
  }
  static Instruct WithList(Tag t, const InstructList* list);
  static Instruct Named(Tag t, std::string_view name, const Src* src);

  Tag tag_ = Tag::Operate;
  uint8_t code_ = 0;
  uint8_t flags_ = 0;
  uint8_t state_ = 0;
  int32_t n_ = 0;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  const Src* src_ = nullptr;
};

static_assert(sizeof(Instruct) == 32);
static_assert(std::is_trivially_copyable_v<Instruct>);

struct InstructList {
  uint32_t size;
  // Facts about the list that the engine computes on first run and caches here (never
  // encoded); 0 until then.
  uint32_t reserved_;
  uintptr_t engine_;
  // Release/acquire: engine slots of the list's records written before the flags are seen
  // by every thread that sees the flags.
  uint32_t EngineFlags() const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(reserved_)).load(std::memory_order_acquire);
  }
  void SetEngineFlags(uint32_t f) const {
    std::atomic_ref<uint32_t>(const_cast<uint32_t&>(reserved_)).store(f, std::memory_order_release);
  }
  // A word the engine may keep a list it derived from this one in (never encoded); 0 until
  // then. Relaxed: the engine orders what it publishes here itself.
  uintptr_t EngineWord() const {
    return std::atomic_ref<uintptr_t>(const_cast<uintptr_t&>(engine_)).load(std::memory_order_relaxed);
  }
  void SetEngineWord(uintptr_t w) const {
    std::atomic_ref<uintptr_t>(const_cast<uintptr_t&>(engine_)).store(w, std::memory_order_relaxed);
  }
  const Instruct* data() const { return reinterpret_cast<const Instruct*>(this + 1); }
  const Instruct& operator[](size_t i) const { return data()[i]; }
  const Instruct* begin() const { return data(); }
  const Instruct* end() const { return data() + size; }
  std::span<const Instruct> span() const { return {data(), size}; }

  static const InstructList* Make(std::span<const Instruct> items);
  // The records of `parts` one after another, copied straight into the new list.
  static const InstructList* Join(std::span<const std::span<const Instruct>> parts);
  static const InstructList* Empty();
};

static_assert(sizeof(InstructList) % alignof(Instruct) == 0);

// The list a compiler is building.
class CodeBuilder {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void Append(const Instruct& i) { items_.push_back(i); }
  // Inserts before the first record (hoisted function declarations).
  void PushHead(const Instruct& i) { items_.insert(items_.begin(), i); }
  // Replaces the record at `index` (a jump placeholder once its target is known).
  void Set(size_t index, const Instruct& i) { items_.at(index) = i; }
  const Instruct& operator[](size_t index) const { return items_[index]; }
  const Instruct& back() const { return items_.back(); }
  Instruct PopBack() {
    Instruct i = items_.back();
    items_.pop_back();
    return i;
  }
  std::span<const Instruct> view() const { return {items_.data(), items_.size()}; }
  const InstructList* Finish() const { return InstructList::Make(view()); }

 private:
  GcVector<Instruct> items_;
};

// ---- Binary form ----

// Nesting of lists is bounded when reading and writing (a corrupted input cannot make the
// reader recurse without limit; the writer refuses what the reader would refuse).
inline constexpr int kMaxListNesting = 1000;

struct EncodeOptions {
  // When set, the "File" of every import record (nested lists included) is written as the
  // function's result; the record itself is not changed. Used for trimmed program files.
  const std::function<std::string(std::string_view)>* rewriteImportFile = nullptr;
};

// MarshalBinArray: appends the encoded list. Throws EncodeError for a record the format
// cannot hold (a text above 65535 bytes, more than 255 arguments, a constant that is not
// one: "未实现CodeCompiler接口", a record of no known kind: "类型错误").
void MarshalBinArray(std::span<const Instruct> list, std::string& out, const EncodeOptions& opt = {});
std::string MarshalBinArray(const InstructList* list, const EncodeOptions& opt = {});
// An encoded list in a mapping of its own (`cap` bytes), with room kept free before it: a
// caller writes the list's header there and hands both on as one run of bytes, with no copy.
class EncodedList {
 public:
  EncodedList() = default;
  EncodedList(char* buf, size_t cap, size_t headroom, size_t size)
      : buf_(buf), cap_(cap), headroom_(headroom), size_(size) {}
  ~EncodedList();
  EncodedList(EncodedList&& o) noexcept;
  EncodedList& operator=(EncodedList&& o) noexcept;
  EncodedList(const EncodedList&) = delete;

  std::string_view bytes() const { return {buf_ + headroom_, size_}; }
  // `head` (at most the room kept) written right before the encoding; the view covers both.
  std::string_view WithHead(std::string_view head);

 private:
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t headroom_ = 0;
  size_t size_ = 0;
};
// The bytes MarshalBinArray would append, encoded once into a buffer of their own with
// `headroom` free bytes before them.
EncodedList MarshalBinArrayOwned(std::span<const Instruct> list, size_t headroom, const EncodeOptions& opt = {});
// The same bytes in one or more buffers, to be written one after another (the first with
// `headroom` free bytes before it): a long list is cut into runs of records encoded side by
// side on threads of their own. The error thrown is the one the first failing record gives.
std::vector<EncodedList> MarshalBinArrayRuns(std::span<const Instruct> list, size_t headroom,
                                             const EncodeOptions& opt = {});
// A file's top-level list encoded as it is compiled, a statement at a time: hoisted groups
// go before every group hoisted earlier, the other records after the ones before them, as
// the list Finish makes would hold them. A record that cannot be encoded is remembered,
// not thrown: the compile goes on (a syntax error further on outranks it), and Take raises
// the error the first failing record of the whole list gives.
class StreamedList {
 public:
  explicit StreamedList(const EncodeOptions& opt = {});
  ~StreamedList();
  StreamedList(const StreamedList&) = delete;
  StreamedList& operator=(const StreamedList&) = delete;

  void AddHoisted(std::span<const Instruct> group);
  void AddCode(std::span<const Instruct> records);
  // Records taken so far.
  size_t size() const { return records_; }
  // The hoisted part and the rest, to be written one after the other (either may be
  // empty); throws the EncodeError of the first failing record instead.
  std::vector<EncodedList> Take();

 private:
  struct Parts;
  const EncodeOptions opt_;
  Parts* parts_;
  size_t records_ = 0;
};

// One record: tag, u64 length, payload.
void MarshalRecord(const Instruct& r, std::string& out, const EncodeOptions& opt = {});

// UnmarshalBinArray: decodes a whole input as one list. Throws DecodeError ("指令类型错误:N",
// "EOF", "unexpected EOF", "指令数据错误:N" for a malformed payload of tag N, "指令嵌套过深").
// Never reads outside the input.
const InstructList* UnmarshalBinArray(std::string_view bytes);

// Equal in compiled form (the parts of a position that are not stored are ignored).
bool EqualLists(const InstructList* a, const InstructList* b);

}  // namespace zarn
