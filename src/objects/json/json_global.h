#pragma once
// The global `JSON` (stringify, parse) over the shared JSON conversions.
#include "value/cell.h"

namespace zarn {

// JSON.stringify(value): the value's JSON text as a String; undefined for no argument, for
// undefined and for any function; "{}" for a value without a JSON form (errors, native
// objects). Further arguments are ignored.
Value JsonStringify(Args args, Context* ctx);
// JSON.parse(text, target?): the value the text describes; with the target "Map" a parsed
// object becomes a Map of its members, with "Set" a parsed array becomes a Set of its
// elements. No argument raises SyntaxError "\"undefined\"不是有效的JSON数据".
Value JsonParse(Args args, Context* ctx);

}  // namespace zarn
