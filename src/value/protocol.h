#pragma once
// The free functions through which everything else reads a value without knowing its type.
#include <string>
#include <string_view>

#include "value/cell.h"
#include "value/string.h"

namespace zarn {

// Type codes of the type report; the name of code n is Types[n - 1].
enum class DataType : uint8_t {
  String = 1,
  Number = 2,
  Boolean = 3,
  Null = 4,
  Undefined = 5,
  BigInt = 6,
  Object = 7,
  Array = 8,
  Function = 9,
  Buffer = 10,
  Class = 11,
};
extern const std::string_view Types[11];

struct JavaScriptType {
  std::string_view Name;
  DataType Type;
  bool Native;
  std::string_view TypeString;
};

// The type name of any value, immediates included.
std::string_view GetName(Value v);
// Capability test on any value, immediates included (numbers answer CapNumber, ...).
bool Answers(Value v, Cap c);

String* jsToString(Value v, Context* ctx = nullptr);
double jsToNumber(Value v);
// Truthiness: a value without a truth form counts as true.
bool jsToBool(Value v);
Value jsToCalculate(Value left, Value right, int code, Context* ctx);
Value jsGetUserProperty(Value v, String* name, Context* ctx);
Value jsDeleteUserProperty(Value v, String* name, Context* ctx);
// Stores a property; raises a TypeError for values that take none.
void jsSetUserProperty(Value v, String* name, Value val, Context* ctx);
const PropertyTable* jsGetLocalProperties(Value v);
Iterator* jsGetIterator(Value v);

std::string JsToJson(Value v);
// The JSON text of v appended to out, as containers write their members (no final check).
void AppendJson(std::string& out, Value v);
std::string JsToPrint(Value v, std::string_view indent, Context* ctx);
JavaScriptType JsToType(Value v);

std::string printTitle(Value v);
std::string printFunction(Value v);
std::string printClass(Value v);

}  // namespace zarn
