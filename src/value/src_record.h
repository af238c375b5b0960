#pragma once
// Plain records shared by the values, the compiler and the engine.
#include <cstdint>
#include <string_view>

#include "util/array_map.h"
#include "value/var_table.h"
#include "value/cell.h"
#include "value/string.h"

namespace zarn {

// A source position recorded with a compiled instruction: start line (from 1) and column
// (from 0), the text of the parse-tree node (its tokens joined without white space) and
// stop line and column. The text is a view into a collected text (usually the file's
// joined tokens), which the pointer keeps alive: a position costs no cell of its own.
struct Src {
  int32_t StartLine = 0;
  int32_t StartColumn = 0;
  const char* tokenData = nullptr;  // nullptr: no text
  uint32_t tokenSize = 0;
  int32_t stopLine = 0;
  int32_t stopColumn = 0;

  bool HasToken() const { return tokenData != nullptr; }
  std::string_view Token() const { return tokenData ? std::string_view(tokenData, tokenSize) : std::string_view(); }
};
static_assert(sizeof(Src) == 32);

// Declaration modifiers.
enum class Modifier : uint8_t { None = 0, Var = 1, Let = 2, Const = 3 };

struct Variable {
  Value value;
  Modifier modifier = Modifier::None;
};

// Defined here, where records are complete, so call set-up inlines it.
inline void VarTable::DeclareFreshUnshared(String* const* names, uint32_t count, std::span<const Value> values,
                                    uint8_t modifier) {
  Block* b = block_.load(std::memory_order_relaxed);
  uint32_t n = b->size.load(std::memory_order_relaxed);
  // The empty block (no room) and indexed blocks take the general path.
  if (__builtin_expect(b->index || count > b->capacity - n || b == &emptyBlock_, 0)) {
    for (uint32_t i = 0; i < count; i++) {
      DeclareUnshared(names[i], i < values.size() ? values[i] : Value::Undefined(), modifier);
    }
    return;
  }
  Modifier m = static_cast<Modifier>(modifier);
  for (uint32_t i = 0; i < count; i++) {
    Variable* v = &b->slots[n + i];
    v->value = i < values.size() ? values[i] : Value::Undefined();
    v->modifier = m;
    b->entries[n + i].var = v;
    setName(b->entries[n + i], names[i]);
  }
  b->size.store(n + count, std::memory_order_release);
}

// The common declaration (a small block with room) inline in the dispatch loop's caller,
// under the same lock (unless the table is private) and publishing order as the general path.
template <bool kLock>
[[gnu::always_inline]] inline Variable* VarTable::declareNewInline(String* name, Value value, uint8_t modifier) {
  if constexpr (kLock) lockWrite();
  Block* b = block_.load(std::memory_order_relaxed);
  if (__builtin_expect(!b->index, 1)) {
    uint32_t n = b->size.load(std::memory_order_relaxed);
    if (__builtin_expect(n < b->capacity, 1)) {
      for (uint32_t i = 0; i < n; i++) {
        if (b->entries[i].name == name) {
          if constexpr (kLock) unlockWrite();
          return nullptr;
        }
      }
      Variable* v = &b->slots[n];
      v->value = value;
      v->modifier = static_cast<Modifier>(modifier);
      b->entries[n].var = v;
      setName(b->entries[n], name);
      b->size.store(n + 1, std::memory_order_release);
      if constexpr (kLock) unlockWrite();
      return v;
    }
  }
  if constexpr (kLock) unlockWrite();
  return declareNewSlow(name, value, modifier);
}

inline Variable* VarTable::DeclareNew(String* name, Value value, uint8_t modifier) {
  return declareNewInline<true>(name, value, modifier);
}

inline Variable* VarTable::DeclareNewPrivate(String* name, Value value, uint8_t modifier) {
  return declareNewInline<false>(name, value, modifier);
}

// The first block at storage with count fresh names written, not yet published.
inline VarTable::Block* VarTable::fillInitialBlock(void* storage, uint32_t capacity, String* const* names,
                                                   uint32_t count, std::span<const Value> values, uint8_t modifier) {
  Block* b = static_cast<Block*>(storage);
  b->capacity = capacity;
  b->index = nullptr;
  b->slots = reinterpret_cast<Variable*>(static_cast<char*>(storage) + entriesBytes(capacity));
  Modifier m = static_cast<Modifier>(modifier);
  b->entries[0].name = nullptr;  // for count 0 (see firstName)
  for (uint32_t i = 0; i < count; i++) {
    Variable* v = &b->slots[i];
    v->value = i < values.size() ? values[i] : Value::Undefined();
    v->modifier = m;
    b->entries[i].name = names[i];
    b->entries[i].var = v;
  }
  return b;
}

inline void VarTable::AdoptInitialBlockWith(void* storage, uint32_t capacity, String* const* names, uint32_t count,
                                            std::span<const Value> values, uint8_t modifier) {
  Block* b = fillInitialBlock(storage, capacity, names, count, values, modifier);
  new (&b->size) std::atomic<uint32_t>(count);
  block_.store(b, std::memory_order_release);
}

inline void VarTable::AdoptInitialBlockWithOneMore(void* storage, uint32_t capacity, String* const* names,
                                                   uint32_t count, std::span<const Value> values, uint8_t modifier,
                                                   String* extraName, Value extra, uint8_t extraModifier) {
  Block* b = fillInitialBlock(storage, capacity, names, count, values, modifier);
  Variable* v = &b->slots[count];
  v->value = extra;
  v->modifier = static_cast<Modifier>(extraModifier);
  b->entries[count].name = extraName;
  b->entries[count].var = v;
  new (&b->size) std::atomic<uint32_t>(count + 1);
  block_.store(b, std::memory_order_release);
}


// Contexts and modules share these tables by reference (live bindings).
using VariableTable = VarTable;

// A module: its exported variables and all its variables. Native modules export constant
// variables.
class Module : public Cell {
 public:
  Module() : Cell(Kind::Module, 0) {}
  std::string_view GetName() const override { return "module"; }
  // Shared with the top-level context that ran the module (not copies).
  VariableTable* exports = GcNew<VariableTable>();
  VariableTable* vars = GcNew<VariableTable>();
  // Adds a constant export (native modules).
  void Export(std::string_view name, Value v);
};

}  // namespace zarn
