#pragma once
// The JSON text forms shared by every value: string escaping and number form.
#include <string>
#include <string_view>

#include "value/value.h"

namespace zarn {

// A JSON string: quotes, backslash escapes, \u00XX for other controls, \u003c \u003e \u0026
// for < > &, \u2028 \u2029, and \ufffd for each byte that is not valid UTF-8.
void AppendJsonString(std::string& out, std::string_view s);
// A member's key as AppendJsonString writes it, then the colon.
void AppendJsonKey(std::string& out, std::string_view key);
// A number with the fewest digits that read back the same (exponent form outside
// [1e-6, 1e21)); -0 is written -0.
void AppendJsonNumber(std::string& out, double d);
// The text form of a number as scripts see it.
std::string NumberToString(double d);

// Parses JSON text into a script value; raises "SyntaxError" (no context) when invalid.
Value JsonToJs(std::string_view text);

}  // namespace zarn
