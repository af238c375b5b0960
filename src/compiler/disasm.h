#pragma once
// A readable text form of instruction lists, one record per line:
//
//   <index> <kind> <fields> [@line:column]
//
// Nested lists follow their record, indented two spaces per level; a `try` labels its three
// lists "try:", "finally:" and "catch NAME:" ("catch:" without a catch clause). Examples:
//   3 loadVar x @3:4          5 to -3 -> 2             0 operate +
//   1 createVar let a @1:4    2 property [] optional   4 call 2 sync new @7:0
//   0 loadVal "hi"            6 skip 0 -> 7            9 importModule "./m" file "/p/m" default d
// An empty name (key or name taken from the value stack) prints as []; other names print
// as written unless they hold blanks, quotes or controls, which are quoted.
#include <span>
#include <string>

#include "compiler/instruct.h"

namespace zarn {

// One line for the record at `index`, without its nested lists and without a line feed.
std::string DisassembleRecord(const Instruct& r, size_t index);
// Appends the lines of a list (and of its nested lists) at the given indent level.
void Disassemble(std::span<const Instruct> list, std::string& out, int indent = 0);
std::string Disassemble(const InstructList* list);
// The text form of a constant ("hi" quoted, 3, NaN, 12n, true, ...).
std::string DisassembleConstant(Value v);

}  // namespace zarn
