#pragma once
// The plain object: an insertion-ordered table from property names to values (reads take no
// lock, writers a small one: see PropertyMap), with optional set and delete hooks that
// native creators install. Hooks run outside the table's lock.
#include <cstddef>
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

  // Hooks are installed before the object is shared; each replaces an earlier one.
  void SetUserPropertyHandler(ObjectSetHook h) {
    hooks()->set = h;
    flags_ = h ? flags_ | kSetHookFlag : flags_ & ~kSetHookFlag;
  }
  void DeleteUserPropertyHandler(ObjectDeleteHook h) { hooks()->del = h; }
  // A payload for the hooks (collected memory or static).
  void SetHookData(void* d) { hooks()->data = d; }
  void* HookData() const { return hooks_ ? hooks_->data : nullptr; }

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
  // Few objects have hooks (native ones): theirs live in a record of their own, which keeps
  // every plain object, and so every literal, two words smaller.
  struct Hooks {
    ObjectSetHook set = nullptr;
    ObjectDeleteHook del = nullptr;
    void* data = nullptr;
  };
  static constexpr uint8_t kSetHookFlag = 1;
  Hooks* hooks() {
    if (!hooks_) hooks_ = GcNew<Hooks>();
    return hooks_;
  }

  PropertyMap props_;
  Hooks* hooks_ = nullptr;
};

Object* NewObject();
// An empty object whose first property block, with room for `expected` names, is part of
// the object's own allocation (a literal knows its member count).
Object* NewObject(uint32_t expected);

}  // namespace zarn
