#pragma once
// Argument checkers shared by all native code, and conversions between native and script
// values. A checker returns the argument in the native form its caller needs or raises
// "Error" "参数类型错误" with the calling context.
#include <cstdint>
#include <string>
#include <string_view>

#include "value/cell.h"
#include "value/string.h"

namespace zarn {

class Object;
class Array;
class Function;  // the engine's script function

String* ToString(Value v, Context* ctx);
bool ToBool(Value v, Context* ctx);
int64_t ToInt(Value v, Context* ctx);
int64_t ToInt64(Value v, Context* ctx);
int32_t ToInt32(Value v, Context* ctx);
double ToFloat64(Value v, Context* ctx);
Function* ToFunction(Value v, Context* ctx);
Object* ToObject(Value v, Context* ctx);
Array* ToArray(Value v, Context* ctx);
uint8_t ToByte(Value v, Context* ctx);
std::string ToBytes(Value v, Context* ctx);
GcVector<String*> ToSpliceString(Value v, Context* ctx);

// Truncation toward zero; NaN, infinities and out-of-range values give the lowest value.
int64_t TruncInt64(double d);
int32_t TruncInt32(double d);

// The red console line of compile-time failures: ESC[31m message ESC[0m LF.
void PrintError(std::string_view message);

}  // namespace zarn
