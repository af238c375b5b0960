/*
 * Builds the compiler's instruction records: immutable lists of instructions or names, laid out as
 * a header followed directly by the elements, and the factory functions that pack operands into an
 * Instruct's generic fields. Lists, name lists, try records and Src runs take their memory from
 * this thread's current arena if one is set, otherwise from the collector. Names pass through a
 * per-thread cache before reaching the interner. Both the arena and the cache are thread-local
 * pointers that scope objects install and restore, so scopes on a thread must end in reverse order
 * of creation.
 */
#include "compiler/instruct.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace zarn {

// The names interned on this thread while a NameCacheScope is alive: an open-addressing set
// of interned strings (never freed, so plain memory may hold them).
struct NameCache {
  // The size must stay a power of two, because probing uses size - 1 as a bit mask; growth only
  // ever doubles it.
  std::vector<String*> slots = std::vector<String*>(256, nullptr);
  size_t used = 0;

  static size_t Hash(std::string_view s) {
    size_t h = 1469598103934665603ull;
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // hash. The multiplication wraps, which is well defined for size_t.
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
  }

  String* Get(std::string_view s) {
    size_t mask = slots.size() - 1;
    // Linear probing, wrapping at the end of the table. The loop ends because the table is never
    // more than half full, so an empty slot is always reached, and reaching one proves the name is
    // absent.
    for (size_t i = Hash(s) & mask;; i = (i + 1) & mask) {
      String* e = slots[i];
      if (!e) break;
      if (e->view() == s) return e;
    }
    String* n = Intern(s);
    // Keeps the load at one half or less: with 256 slots the 128th name still fits (256 > 256 is
    // false), while the 129th doubles the table to 512.
    if (++used * 2 > slots.size()) {
      std::vector<String*> old(slots.size() * 2, nullptr);
      // After the swap, slots is the larger, empty table and old holds the previous entries, which
      // must be placed again because their positions depend on the mask.
      old.swap(slots);
      mask = slots.size() - 1;
      for (String* e : old) {
        if (e) Put(e, mask);
      }
    }
    Put(n, slots.size() - 1);
    return n;
  }

  // Neither checks for an equal entry nor grows the table: the caller must know that the name is
  // absent and that a slot is free.
  void Put(String* e, size_t mask) {
    size_t i = Hash(e->view()) & mask;
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = e;
  }
};

namespace {

thread_local ListArena* t_arena = nullptr;

// Scanned memory for the makers: the thread's ListArena when it has one, else collected.
void* AllocRecords(size_t bytes) {
  // Memory from an arena lives only until that arena is reset or destroyed, so anything built here
  // must not be used after that.
  if (ListArena* a = t_arena) return a->Allocate(bytes);
  void* p = GC_MALLOC(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

// A header followed by n elements in one scanned block.
template <class Head, class Elem>
Head* AllocFlat(size_t n) {
  // Returns raw memory with no constructors run; the caller fills in the header and all n
  // elements, which start right after the header.
  return static_cast<Head*>(AllocRecords(sizeof(Head) + n * sizeof(Elem)));
}

// Shared by all zero-length lists, so these need no allocation and remain valid across arena
// resets.
const InstructList kEmptyList{0, 0, 0};
const NameList kEmptyNames{0, 0};

thread_local NameCache* t_names = nullptr;

String* Name(std::string_view s) { return t_names ? t_names->Get(s) : Intern(s); }

}  // namespace

String* InternName(std::string_view name) { return Name(name); }

// A nested scope starts with an empty cache of its own rather than sharing the outer one.
NameCacheScope::NameCacheScope() : prev_(t_names), cache_(new NameCache) { t_names = cache_; }

NameCacheScope::~NameCacheScope() {
  t_names = prev_;
  // Frees just the lookup table; the strings it pointed to stay valid.
  delete cache_;
}

const NameList* NameList::Empty() { return &kEmptyNames; }

const NameList* NameList::Make(std::span<String* const> names) {
  if (names.empty()) return Empty();
  NameList* l = AllocFlat<NameList, String*>(names.size());
  l->size = static_cast<uint32_t>(names.size());
  l->reserved_ = 0;
  String** d = reinterpret_cast<String**>(l + 1);
  for (size_t i = 0; i < names.size(); ++i) d[i] = names[i];
  return l;
}

const InstructList* InstructList::Empty() { return &kEmptyList; }

const InstructList* InstructList::Make(std::span<const Instruct> items) {
  std::span<const Instruct> parts[] = {items};
  return Join(parts);
}

// Concatenates in two passes, first summing sizes and then copying, so the result takes a single
// allocation. Parts of 2, 0 and 3 instructions give one list of size 5. The copy is bitwise, so
// nested lists and names are shared with the source rather than duplicated.
const InstructList* InstructList::Join(std::span<const std::span<const Instruct>> parts) {
  size_t n = 0;
  for (std::span<const Instruct> p : parts) n += p.size();
  if (n == 0) return Empty();
  InstructList* l = AllocFlat<InstructList, Instruct>(n);
  l->size = static_cast<uint32_t>(n);
  l->reserved_ = 0;
  l->engine_ = 0;
  char* at = reinterpret_cast<char*>(l + 1);
  for (std::span<const Instruct> p : parts) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (p.empty()) continue;
    std::memcpy(static_cast<void*>(at), p.data(), p.size() * sizeof(Instruct));
    at += p.size() * sizeof(Instruct);
  }
  return l;
}

ListArena::~ListArena() {
  // The collector never reclaims uncollectable blocks by itself, so they have to be freed
  // explicitly.
  for (void* b : blocks_) GC_FREE(b);
  for (void* b : large_) GC_FREE(b);
}

void* ListArena::AllocateSlow(size_t bytes) {
  // A request above a quarter of a block gets its own allocation and leaves next_ and left_ alone,
  // so the current block can go on serving small requests.
  if (bytes > kBlock / 4) {
    void* p = GC_MALLOC_UNCOLLECTABLE(bytes);
    if (!p) throw std::bad_alloc();
    large_.push_back(p);
    return p;
  }
  // used_ counts the blocks taken since the last reset. Blocks beyond it are kept from earlier
  // rounds and are reused before a new one is allocated.
  if (used_ == blocks_.size()) {
    void* b = GC_MALLOC_UNCOLLECTABLE(kBlock);
    if (!b) throw std::bad_alloc();
    blocks_.push_back(b);
  }
  // Moving on abandons whatever was left of the previous block.
  next_ = static_cast<char*>(blocks_[used_++]);
  left_ = kBlock;
  void* p = next_;
  next_ += bytes;
  left_ -= bytes;
  return p;
}

// Invalidates everything handed out so far. Large allocations are freed, but regular blocks are
// kept for reuse and are not cleared.
void ListArena::Reset() {
  for (void* b : large_) GC_FREE(b);
  large_.clear();
  used_ = 0;
  next_ = nullptr;
  left_ = 0;
}

ListArenaScope::ListArenaScope(ListArena* arena) : prev_(t_arena) { t_arena = arena; }

ListArenaScope::~ListArenaScope() { t_arena = prev_; }

// Leaves prev_ untouched, so the destructor still restores the arena from before the scope.
// Passing null sends later allocations to the collector.
void ListArenaScope::Switch(ListArena* arena) { t_arena = arena; }

ImportModule::ImportModule() {
  String* e = String::Empty();
  DefaultName = Namespace = From = File = e;
}

// Keeps Items sorted by name with one entry per name, and creates it on first use. Setting b, then
// a, then b again yields a, b, with b holding the latest local.
void ImportModule::SetItem(String* name, String* local) {
  if (!Items) Items = GcNew<GcVector<ImportItem>>();
  auto less = [](const ImportItem& a, std::string_view b) { return a.name->view() < b; };
  auto it = std::lower_bound(Items->begin(), Items->end(), name->view(), less);
  if (it != Items->end() && it->name->view() == name->view()) {
    it->local = local;
  } else {
    Items->insert(it, ImportItem{name, local});
  }
}

void SrcPool::Refill() {
  // Just under the collector's largest small-object size (2 KB), so a run is one small
  // object rather than a whole heap block.
  constexpr size_t kRun = 2016 / sizeof(Src);
  // The run belongs to whichever arena is current at the time of the refill, even if later records
  // are taken from it after a switch.
  next_ = new (AllocRecords(kRun * sizeof(Src))) Src[kRun];
  left_ = kRun;
}

const Src* NewSrc(int32_t startLine, int32_t startColumn, String* token, int32_t stopLine, int32_t stopColumn) {
  Src s{startLine, startColumn, nullptr, 0, stopLine, stopColumn};
  if (token) {
    // Points into the token's own characters instead of copying them. A null token leaves a null
    // pointer and size 0.
    s.tokenData = token->data();
    s.tokenSize = static_cast<uint32_t>(token->size());
  }
  return GcNew<Src>(s);
}

Instruct Instruct::Cmd(uint8_t code, const Src* src) {
  Instruct i = Small(Tag::Cmd, code);
  i.src_ = src;
  return i;
}

Instruct Instruct::WithList(Tag t, const InstructList* list) {
  Instruct i = Small(t, 0);
  // Pointers are stored as plain integers in a_ and b_, so the collector finds their targets only
  // because the memory holding instructions is scanned. A null list is replaced by the shared
  // empty one.
  i.a_ = reinterpret_cast<uint64_t>(list ? list : InstructList::Empty());
  return i;
}

Instruct Instruct::To(int32_t distance) {
  Instruct i = Small(Tag::To, 0);
  i.n_ = distance;
  return i;
}

Instruct Instruct::Array(uint32_t count) {
  Instruct i = Small(Tag::Array, 0);
  i.n_ = static_cast<int32_t>(count);
  return i;
}

Instruct Instruct::Skip(uint32_t distance) {
  Instruct i = Small(Tag::Skip, 0);
  i.n_ = static_cast<int32_t>(distance);
  return i;
}

Instruct Instruct::LoadVal(Value v, const Src* src) {
  Instruct i = Small(Tag::LoadVal, 0);
  i.a_ = v.bits();
  i.src_ = src;
  return i;
}

Instruct Instruct::Named(Tag t, std::string_view name, const Src* src) {
  Instruct i = Small(t, 0);
  i.a_ = reinterpret_cast<uint64_t>(Name(name));
  i.src_ = src;
  return i;
}

Instruct Instruct::CreateVar(Modifier mod, std::string_view name, const Src* src) {
  Instruct i = Named(Tag::CreateVar, name, src);
  i.code_ = static_cast<uint8_t>(mod);
  return i;
}

Instruct Instruct::Property(std::string_view name, bool del, bool optional, const Src* src) {
  Instruct i = Named(Tag::Property, name, src);
  i.flags_ = static_cast<uint8_t>((del ? kDelete : 0) | (optional ? kOptional : 0));
  return i;
}

Instruct Instruct::Call(int argc, uint8_t state, bool constructor, bool optional, const Src* src) {
  Instruct i = Small(Tag::Call, 0);
  i.n_ = argc;
  i.state_ = state;
  i.flags_ = static_cast<uint8_t>((constructor ? kConstructor : 0) | (optional ? kOptional : 0));
  i.src_ = src;
  return i;
}

Instruct Instruct::Import(ImportModule* m) {
  Instruct i = Small(Tag::ImportModule, 0);
  i.a_ = reinterpret_cast<uint64_t>(m);
  // Copies the module's src at this moment, so m must not be null and its src should already be
  // set.
  i.src_ = m->src;
  return i;
}

Instruct Instruct::ExportItem(std::string_view name, std::string_view as, const Src* src) {
  Instruct i = Named(Tag::ExportItem, name, src);
  i.b_ = reinterpret_cast<uint64_t>(Name(as));
  return i;
}

Instruct Instruct::Function(const NameList* formal, const InstructList* body) {
  Instruct i = Small(Tag::Function, 0);
  i.a_ = reinterpret_cast<uint64_t>(formal ? formal : NameList::Empty());
  i.b_ = reinterpret_cast<uint64_t>(body ? body : InstructList::Empty());
  return i;
}

Instruct Instruct::Try(const InstructList* tryBody, const InstructList* finallyBody, std::string_view catchFormal,
                       const InstructList* catchBody) {
  // Four pointers do not fit in a_ and b_, so they go in a separate record with the same lifetime
  // as the lists built alongside it.
  TryCode* t = new (AllocRecords(sizeof(TryCode))) TryCode{};
  t->tryBody = tryBody ? tryBody : InstructList::Empty();
  t->finallyBody = finallyBody ? finallyBody : InstructList::Empty();
  t->catchFormal = Name(catchFormal);
  t->catchBody = catchBody ? catchBody : InstructList::Empty();
  Instruct i = Small(Tag::Try, 0);
  i.a_ = reinterpret_cast<uint64_t>(t);
  return i;
}

Instruct Instruct::ForOf(const NameList* vars, bool list) {
  Instruct i = Small(Tag::ForOf, 0);
  i.a_ = reinterpret_cast<uint64_t>(vars ? vars : NameList::Empty());
  i.flags_ = list ? kList : 0;
  return i;
}

bool EqualLists(const InstructList* a, const InstructList* b) {
  // Two lists are equal when their serialized forms match, so separately built lists can compare
  // equal. Both are serialized in full, even if they differ at the first instruction.
  return MarshalBinArray(a) == MarshalBinArray(b);
}

}  // namespace zarn
