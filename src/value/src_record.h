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
// (from 0), the text of the parse-tree node (its tokens joined without white space),
// stop line and column, and an error text.
struct Src {
  int32_t StartLine = 0;
  int32_t StartColumn = 0;
  String* token = nullptr;
  int32_t stopLine = 0;
  int32_t stopColumn = 0;
  String* err = nullptr;
};

// Declaration modifiers.
enum class Modifier : uint8_t { None = 0, Var = 1, Let = 2, Const = 3 };

struct Variable {
  Value value;
  Modifier modifier = Modifier::None;
};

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
