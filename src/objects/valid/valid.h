#pragma once
// The global function `valid`: checks a data object against a schema (data key -> list of
// rule objects) and raises "ValidError" with the author's message at the first rule that
// fails.
#include <string_view>

#include "value/cell.h"

namespace zarn {

Value Valid(Args args, Context* ctx);

// The code points of a UTF-8 text.
size_t CodePointCount(std::string_view s);
// Whether notEmpty holds for a text: something left after trimming white space at both
// ends, and no control character (U+0000..U+001F, U+007F) in it.
bool TextNotEmpty(std::string_view s);

inline constexpr std::string_view kValidError = "ValidError";

}  // namespace zarn
