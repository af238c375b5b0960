#pragma once
// The free functions through which everything else reads a value without knowing its type.
// Immediates (undefined, null, booleans, numbers) have no cell: these functions answer for
// them as the cell types answer for themselves.
#include <string>
#include <string_view>

#include "value/cell.h"
#include "value/string.h"

namespace zarn {

struct Property;
class Object;
class Array;
using NativeMethod = Value (*)(Value self, Args args, Context* ctx);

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
// Capability test on any value, immediates included: undefined answers Basic, Bool, Print,
// String, Constant, JSON, BSON; null and booleans also Number; numbers also Binary and
// LocalProps (the number method table).
bool Answers(Value v, Cap c);

// The text form: ToString (called without a context) or "[object " + name + "]".
String* jsToString(Value v, Context* ctx = nullptr);
// The number form, NaN for a value without one.
double jsToNumber(Value v);
// Truthiness: a value without a truth form counts as true.
bool jsToBool(Value v);
// Every operator goes through here (defined with the operators).
Value jsToCalculate(Value left, Value right, int code, Context* ctx);

// A property read: a plain Object answers from its own properties alone; any other value
// asks its own hook, then its method table, then answers "toString" with a fresh function
// returning its text; anything else is undefined. Never returns the empty Value.
Value jsGetUserProperty(Value v, String* name, Context* ctx);
// Engine fast path for `v.name(args)`: true when the read would come from a method-table
// entry that is a method (neither a plain Object property nor an own hook answers it), so
// calling `out(v, args, ctx)` equals reading the bound function and calling it plainly, with
// no allocation. A `sync` call of that fresh function takes a lock nobody else holds, so
// it equals the plain call too; an `async` call still goes through the worker pool.
// False for every other case, including values with an own property hook (use
// jsGetPropertyOrMethod there, which asks the hook only once).
bool jsGetMethod(Value self, String* name, NativeMethod& out);
// Both in one step: the empty Value with `method` set when the answer is a method-table
// method, otherwise the value jsGetUserProperty would give (method left null).
Value jsGetPropertyOrMethod(Value self, String* name, Context* ctx, NativeMethod& method);
// `delete v.name`: the value's own delete, else undefined.
Value jsDeleteUserProperty(Value v, String* name, Context* ctx);
// Stores a property through the value's own hook. Objects, arrays and buffers without one
// ignore the store; undefined raises TypeError "不能给 undefined 设置属性 'name'", any other
// value TypeError "不能给 " + type code + " 设置属性 'name'".
void jsSetUserProperty(Value v, String* name, Value val, Context* ctx);
// The method table of any value (numbers included), or nullptr.
const PropertyTable* jsGetLocalProperties(Value v);
Iterator* jsGetIterator(Value v);

// The JSON text of a value: "null" for a value without a JSON form; otherwise its own text,
// checked to be exactly one JSON value, compacted, with < > & U+2028 U+2029 escaped.
// Raises "SyntaxError" (no stack) when the text is not valid JSON or writing it fails;
// a container met again inside itself fails through JsonCycleGuard (value/convert.h),
// which every container's MarshalJSON holds while it writes its members.
std::string JsToJson(Value v);
// The JSON text of v appended to out, as containers write their members (no final check).
// Members without a JSON form: an Error as {"Name":..,"Message":..}; DefaultObject,
// DefaultClass, Global and other native objects (readers, writers, modules, iterators) as
// {}; native functions as null (as script functions are).
void AppendJson(std::string& out, Value v);
// The checking step on its own: `text` must be one JSON value; the compact, escaped form is
// appended to out. False with a message on failure (out then holds a partial text).
bool CompactJson(std::string_view text, std::string& out, std::string& error);

// The console form (colours, CR LF line ends). Callers pass the empty indent at top level.
// A container or method-table object met again inside itself prints [Circular]; nesting
// beyond kMaxPrintDepth prints [...].
std::string JsToPrint(Value v, std::string_view indent, Context* ctx);
JavaScriptType JsToType(Value v);

std::string printTitle(Value v);
std::string printObject(Object* o, std::string_view indent, std::string_view title, Context* ctx);
std::string printArray(Array* a, Context* ctx);
std::string printFunction(Value v);
std::string printClass(Value v);

inline constexpr int kMaxPrintDepth = 2000;

// Marks a cell as being printed on this thread for its lifetime. A native Print that prints
// members through JsToPrint holds one so cycles through it end in [Circular]; test
// circular() before printing members.
class PrintPathGuard {
 public:
  explicit PrintPathGuard(const Cell* c);
  ~PrintPathGuard();
  PrintPathGuard(const PrintPathGuard&) = delete;
  PrintPathGuard& operator=(const PrintPathGuard&) = delete;
  // True when the cell was already on the path (the guard then adds nothing).
  bool circular() const { return circular_; }
  // True when the path is deeper than kMaxPrintDepth.
  bool tooDeep() const { return tooDeep_; }

 private:
  bool pushed_ = false;
  bool circular_ = false;
  bool tooDeep_ = false;
};

}  // namespace zarn
