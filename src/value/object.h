#pragma once
// The plain object: an insertion-ordered table from property names to values (reads take no
// lock, writers a small one: see PropertyMap), with optional set and delete hooks that
// native creators give it when they make it (NewHookedObject). Hooks run outside the
// table's lock.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "util/array_map.h"
#include "value/cell.h"
#include "value/property_map.h"
#include "value/string.h"

namespace zarn {

class Object;

// Rewrites every property write: returns the (name, value) pair that is stored.
using ObjectSetHook = std::pair<String*, Value> (*)(Object* self, String* name, Value v, Context* ctx);
// Called for each delete of a present name, before the table changes.
using ObjectDeleteHook = void (*)(Object* self, String* name, Context* ctx);


class Object final : public Cell {
 public:
  Object() : Cell(Kind::Object, kCaps) {}
  // A copy would carry the hooks flag without the hooks behind it.
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Names compare by content, so any String serves as a key; interned names are fastest
  // (the comparison stops at the address).
  Value Get(String* name) const {
    auto [v, found] = props_.Get(name);
    return found ? v : Value::Undefined();
  }
  // Empty Value when absent (tells "absent" from "holds undefined").
  Value Find(String* name) const { return props_.Get(name).first; }
  // Get with a read record's position hint (see PropertyMap::Get).
  Value Get(String* name, uint32_t& hint) const {
    auto [v, found] = props_.Get(name, hint);
    return found ? v : Value::Undefined();
  }
  // A store of script code with a write record's position hint: the set hook when one is
  // installed, else straight into the table.
  void SetUserProperty(String* name, Value v, Context* ctx, uint32_t& hint) {
    if (HasSetHook()) return SetUserProperty(name, v, ctx);
    props_.Set(name, v, hint);
  }
  // A flag beside the kind, which a store has just read: no load of the hooks record.
  bool HasSetHook() const { return (flags_ & kSetHookFlag) != 0; }
  bool Has(String* name) const { return props_.Has(name); }
  // Stores directly, without the set hook (native code building its own objects).
  void Set(String* name, Value v) { props_.Set(name, v); }
  void Set(std::string_view name, Value v) { props_.Set(Intern(name), v); }
  // Removes directly, without the delete hook; true when the name was present.
  bool Delete(String* name) { return props_.Delete(name); }
  size_t Size() const { return props_.Size(); }
  // The entries in order, copied under the read lock.
  GcVector<std::pair<String*, Value>> Snapshot() const { return props_.Snapshot(); }
  GcVector<String*> Keys() const { return props_.Keys(); }
  PropertyMap& Props() { return props_; }
  const PropertyMap& Props() const { return props_; }

  // The payload the hooks were made with (null for an object without hooks).
  void* HookData() const { return hooks() ? hooks()->data : nullptr; }

  std::string_view GetName() const override { return "object"; }
  // The stored value, or undefined (never the empty Value).
  Value GetUserProperty(String* name, Context* ctx) override { return Get(name); }
  // Through the set hook when one is installed.
  void SetUserProperty(String* name, Value v, Context* ctx) override;
  // Boolean: false for an absent name (the delete hook is not called), else the removal.
  Value DeleteUserProperty(String* name, Context* ctx) override;
  Iterator* GetIterator() override;
  // Compact JSON; undefined and function members are left out. A cycle raises SyntaxError.
  void MarshalJSON(std::string& out) override;
  std::string Binary() override;
  // Takes over the members of a JSON object text (JSON null empties the table); false with
  // the decoder's message in `error`, the object unchanged, for any other text.
  bool UnmarshalJSON(std::string_view bytes, std::string& error);

  static constexpr uint32_t kCaps = CapBinary | CapDeleteProp | CapGetIterator | CapGetProp |
                                    CapSetProp | CapJSON | CapBSON;

 private:
  friend Object* NewHookedObject(ObjectSetHook, ObjectDeleteHook, void*);
  // Few objects have hooks (native ones): theirs follow the object in its own allocation,
  // which keeps every plain object, and so every literal, a word smaller than a pointer to
  // them would.
  // The last word of the allocation, which the collector does not scan (GcMallocWhole),
  // holds a function's address, never the collected data.
  struct Hooks {
    void* data = nullptr;  // collected memory or static
    ObjectSetHook set = nullptr;
    ObjectDeleteHook del = nullptr;
  };
  static constexpr uint8_t kSetHookFlag = 1;
  static constexpr uint8_t kHooksFlag = 2;
  const Hooks* hooks() const { return (flags_ & kHooksFlag) ? reinterpret_cast<const Hooks*>(this + 1) : nullptr; }

  // The map's writers lock the header byte Cell keeps for that (PropertyMap::writeLock).
  friend class PropertyMap;
  static Object* ownerOf(PropertyMap* m) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    // A cell is not standard layout (it has a vtable), but GCC and Clang lay it out fixed.
    constexpr size_t kAt = offsetof(Object, props_);
#pragma GCC diagnostic pop
    return reinterpret_cast<Object*>(reinterpret_cast<char*>(m) - kAt);
  }

  PropertyMap props_;
};
// The header (vtable, kind, flags, lock byte, caps) and the block pointer: with its first
// block right after it, a literal of two members fills four 16-byte granules.
static_assert(sizeof(Object) == sizeof(Cell) + sizeof(void*), "an object is its header and one word");

inline uint8_t& PropertyMap::writeLock() { return Object::ownerOf(this)->lock_; }

Object* NewObject();
// An empty object whose property stores go through `set` (when not null) and whose deletes
// of present names call `del` (when not null) first, with `data` for them (HookData).
Object* NewHookedObject(ObjectSetHook set, ObjectDeleteHook del, void* data);
// An empty object with room for `expected` names (a literal or a JSON object knows its
// member count): up to PropertyMap::kLargestInitialBlock its first property block is part
// of the object's own allocation, beyond that a block of its own, sized once.
Object* NewObject(uint32_t expected);
// NewObject(n) for 1 <= n <= PropertyMap::kLargestInitialBlock, inline (a literal built at
// once): the block right after the object, aligned for its own fields only, since every
// granule saved is one less to clear for each object made. Every pointer to an object
// points at its start or inside it (its block, its hooks), and the block's header, which
// ends it, holds no pointer, so it takes whole granules without the collector's extra byte
// (GcMallocWhole): 24 + 16 n + 8 bytes, four granules for two members.
inline Object* NewSmallObject(uint32_t n) {
  constexpr size_t kAlign = PropertyMap::BlockAlign();
  constexpr size_t kHead = (sizeof(Object) + kAlign - 1) / kAlign * kAlign;
  void* p = GcMallocWhole(kHead + PropertyMap::BlockBytes(n));
  if (!p) throw std::bad_alloc();
  Object* o = new (p) Object();
  o->Props().AdoptInitialBlock(static_cast<char*>(p) + kHead, n);
  return o;
}

}  // namespace zarn
