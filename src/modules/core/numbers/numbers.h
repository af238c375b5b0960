#pragma once
// The member `numbers` of "core": number formatting and tests.
#include <cstdint>
#include <string>

#include "value/native.h"

namespace zarn {

DefaultObject* NewUtilNumber();

// The text of d in fixed ('f'), exponent ('e') or general ('g') notation with `digits`
// digits after the point (significant digits for 'g'), correctly rounded; a negative count
// gives the fewest digits that read back to d. NaN is "NaN", the infinities "+Inf"/"-Inf".
std::string FormatNumber(double d, char format, int64_t digits);

// Largest digit count the formatters accept; the exact decimal form of any double needs
// far fewer, larger counts only add zeros.
inline constexpr int64_t kMaxFormatDigits = 1'000'000;

}  // namespace zarn
