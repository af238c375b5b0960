#pragma once
// Argument helpers shared by every Redis command, and the written forms of values.
#include <string>
#include <vector>

#include "value/cell.h"

namespace zarn::redis {

enum CountRule { kExactly = 0, kAtLeast = 1 };

// Raises "SyntaxError" "参数错误,需要N个参数" (exactly) or "参数错误,最少需要N个参数" (at least).
void argsCheck(Args args, size_t count, CountRule mode, Context* ctx);
// The Number at index (any Number; callers truncate): "SyntaxError" "参数错误" past the
// end, "SyntaxError" "参数类型错误,需要整数类型" for another kind.
double getFloat(Args args, size_t index, Context* ctx);
// The text form of each argument from `from` on, in order.
std::vector<std::string> getStrSplice(Args args, Context* ctx, size_t from = 0);
std::vector<std::string> getAnySplice(Args args, Context* ctx, size_t from = 0);
// The text form of one argument.
std::string Text(Value v, Context* ctx);

// A number in the shortest plain decimal form without exponent (1e21 as 1 and 21 zeros);
// NaN and infinities as NaN, +Inf, -Inf.
std::string PlainDecimal(double d);
// The plain form of a value as a command argument: text unchanged, numbers in plain
// decimal, true/false as 1/0, nothing as the empty text. False (with err set) for lists,
// maps and functions, which have no written form.
bool PlainArg(Value v, std::string& out, std::string& err);
// JSON of the value's plain host form with object members sorted by key; false when a
// number in it is not finite.
bool PlainJson(Value v, std::string& out);

}  // namespace zarn::redis
