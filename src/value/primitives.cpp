// Undefined, null and truth values: their console and text forms.
#include "value/primitives.h"

#include "value/string.h"

namespace zarn {

std::string_view UndefinedPrint() { return "\x1b[90mundefined\x1b[0m"; }
std::string_view NullPrint() { return "\x1b[1mnull\x1b[0m"; }
std::string_view BooleanPrint(bool b) { return b ? "\x1b[33mtrue\x1b[0m" : "\x1b[33mfalse\x1b[0m"; }

String* ImmediateText(Value v) {
  // Interned once: the texts of immediates are asked for on every concatenation.
  static String* const kUndefined = Intern("undefined");
  static String* const kNull = Intern("null");
  static String* const kTrue = Intern("true");
  static String* const kFalse = Intern("false");
  if (v.IsBool()) return v.AsBool() ? kTrue : kFalse;
  if (v.IsNull()) return kNull;
  return kUndefined;
}

}  // namespace zarn
