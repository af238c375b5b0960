// The value protocol over every value, immediates included: names, capabilities, text,
// number and truth forms, property access, type reports and console forms.
#include "value/protocol.h"

#include <cmath>
#include <vector>

#include "value/array.h"
#include "value/error.h"
#include "value/json.h"
#include "value/native.h"
#include "value/number.h"
#include "value/object.h"
#include "value/primitives.h"

namespace zarn {

// Splits each operation on a value into two routes: a cell is tested for the matching capability
// bit and then asked itself, while an immediate is answered here from its tag. Property reads meet
// in jsGetPropertyOrMethod, which jsGetUserProperty wraps to turn a bare method into a bound
// function. Console printing recurses from JsToPrint through the container printers and back, with
// a per-thread path of open cells that PrintPathGuard extends and shortens to stop cycles and
// runaway depth.
const std::string_view Types[11] = {"string", "number", "boolean", "null", "undefined", "bigint",
                                    "object", "array", "function", "buffer", "class"};

namespace {

constexpr uint32_t kUndefinedCaps = CapBasic | CapBool | CapPrint | CapString | CapConstant | CapJSON | CapBSON;
// CapNumber is what separates null from undefined, in step with jsToNumber: null gives 0,
// undefined gives NaN.
constexpr uint32_t kNullCaps = kUndefinedCaps | CapNumber;
constexpr uint32_t kBooleanCaps = kNullCaps;
constexpr uint32_t kNumberCaps = kNullCaps | CapBinary | CapLocalProps;

uint32_t immediateCaps(Value v) {
  if (v.IsNumber()) return kNumberCaps;
  if (v.IsBool()) return kBooleanCaps;
  if (v.IsNull()) return kNullCaps;
  if (v.IsUndefined()) return kUndefinedCaps;
  return 0;  // the empty reference answers nothing
}

String* toStringName() {
  static String* s = Intern("toString");
  return s;
}

Value toStringBody(Value self, Args, Context*) { return jsToString(self); }

// Cells on the current thread's console-form path, outermost first. Plain memory is
// enough: every cell on it is also held by the frame printing it.
thread_local std::vector<const Cell*> tPrintPath;

}  // namespace

std::string_view GetName(Value v) {
  if (v.IsCell()) return v.AsCell()->GetName();
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "boolean";
  if (v.IsNull()) return "null";
  return "undefined";
}

bool Answers(Value v, Cap c) {
  if (v.IsCell()) return v.AsCell()->Has(c);
  return (immediateCaps(v) & c) != 0;
}

String* jsToString(Value v, Context*) {
  if (v.IsCell()) {
    Cell* c = v.AsCell();
    // The capability is tested before the call; a cell without a text form falls through to its
    // name, so one named Reader gives "[object Reader]".
    if (c->Has(CapString)) return c->ToString(nullptr);
    std::string s = "[object ";
    s += c->GetName();
    s += ']';
    return String::New(s);
  }
  if (v.IsNumber()) {
    std::string s;
    AppendNumberText(s, v.AsNumber());
    return String::New(s);
  }
  return ImmediateText(v);
}

double jsToNumber(Value v) {
  if (v.IsNumber()) return v.AsNumber();
  if (v.IsCell()) {
    Cell* c = v.AsCell();
    return c->Has(CapNumber) ? c->ToNumber() : std::nan("");
  }
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsNull()) return 0;
  // Reached by undefined and by the empty reference.
  return std::nan("");
}

bool jsToBool(Value v) {
  if (v.IsCell()) {
    Cell* c = v.AsCell();
    return c->Has(CapBool) ? c->ToBool() : true;
  }
  if (v.IsNumber()) {
    double d = v.AsNumber();
    // NaN is the one number unequal to itself, so d == d rejects it; 0 and -0 both fail the second
    // test.
    return d == d && d != 0;
  }
  if (v.IsBool()) return v.AsBool();
  return false;  // undefined, null (and the empty reference)
}

const PropertyTable* jsGetLocalProperties(Value v) {
  if (v.IsCell()) {
    Cell* c = v.AsCell();
    return c->Has(CapLocalProps) ? c->GetLocalProperties() : nullptr;
  }
  if (v.IsNumber()) return NumberProperties();
  return nullptr;
}

Value jsGetPropertyOrMethod(Value v, String* name, Context* ctx, NativeMethod& method) {
  // Cleared before any return, because callers such as jsGetUserProperty pass an uninitialised
  // pointer and test it afterwards.
  method = nullptr;
  const PropertyTable* table = nullptr;
  bool tableOnly = false;
  if (v.IsCell()) {
    Cell* c = v.AsCell();
    // Returns even when the name is missing, so a plain object never reaches the toString fallback
    // below.
    if (c->kind() == Kind::Object) return static_cast<Object*>(c)->Get(name);
    if (c->kind() == Kind::Array) {
      // What Array::GetUserProperty answers, with one search of the method table: an
      // index, else the table's entry, else undefined.
      int64_t idx;
      if (ParseArrayIndex(name->view(), idx)) {
        auto* a = static_cast<Array*>(c);
        // A negative index must not reach the cast: -1 would become 18446744073709551615. It takes
        // the empty Value instead, which the next line turns into undefined.
        Value r = idx < 0 ? Value() : a->At(static_cast<uint64_t>(idx));
        return r.IsEmpty() ? Value::Undefined() : r;  // as is an empty slot
      }
      table = ArrayProperties();
      // Makes a miss in the array table end as undefined instead of going on to the toString
      // fallback.
      tableOnly = true;
    } else {
      if (c->Has(CapGetProp)) {
        Value r = c->GetUserProperty(name, ctx);
        // Only the empty Value means the hook did not answer. An undefined from the hook is an
        // answer and ends the search, so the method table is not consulted.
        if (!r.IsEmpty()) return r;
      }
      if (c->Has(CapLocalProps)) table = c->GetLocalProperties();
    }
  } else if (v.IsNumber()) {
    table = NumberProperties();
  }
  if (table) {
    if (const Property* p = table->Find(name)) {
      if (p->method) {
        // The method goes out unbound, letting the caller invoke it with v directly and skip the
        // allocation of a bound function.
        method = p->method;
        return Value();
      }
      // A getter runs against v on every read; an entry without one gives its stored value.
      if (p->get) return p->get(v, ctx);
      return p->value.IsEmpty() ? Value::Undefined() : p->value;
    }
  }
  if (tableOnly) return Value::Undefined();
  // Booleans, null and undefined have no table and land here too, so reading toString from
  // undefined yields a function, not an error.
  if (name->Equals(toStringName())) return NewBoundMethod(toStringName(), toStringBody, v);
  return Value::Undefined();
}

Value jsGetUserProperty(Value v, String* name, Context* ctx) {
  NativeMethod m;
  Value r = jsGetPropertyOrMethod(v, name, ctx, m);
  if (m) return NewBoundMethod(name, m, v);
  return r;
}

bool jsGetMethod(Value self, String* name, NativeMethod& out) {
  out = nullptr;
  const PropertyTable* table = nullptr;
  if (self.IsCell()) {
    Cell* c = self.AsCell();
    // A property hook could answer the name before the table does, so a table hit would prove
    // nothing for such a cell; false sends the caller to the full read.
    if (c->kind() == Kind::Object || c->Has(CapGetProp) || !c->Has(CapLocalProps)) return false;
    table = c->GetLocalProperties();
  } else if (self.IsNumber()) {
    table = NumberProperties();
  }
  // Immediates other than numbers leave the table null.
  if (!table) return false;
  const Property* p = table->Find(name);
  if (!p || !p->method) return false;
  out = p->method;
  return true;
}

Value jsDeleteUserProperty(Value v, String* name, Context* ctx) {
  if (v.IsCell() && v.AsCell()->Has(CapDeleteProp)) return v.AsCell()->DeleteUserProperty(name, ctx);
  return Value::Undefined();
}

void jsSetUserProperty(Value v, String* name, Value val, Context* ctx) {
  if (v.IsCell() && v.AsCell()->Has(CapSetProp)) {
    v.AsCell()->SetUserProperty(name, val, ctx);
    return;
  }
  if (v.IsUndefined() || v.IsEmpty()) {
    ThrowTypeError("不能给 undefined 设置属性 '" + name->str() + "'", ctx);
  }
  DataType t = JsToType(v).Type;
  // Tested by reported type, not by kind, so a RegExp or any other native cell reported as Object
  // also ignores the store when it has no hook.
  if (t == DataType::Object || t == DataType::Array || t == DataType::Buffer) return;
  // The message carries the numeric type code: storing x on the number 5 reports code 2.
  ThrowTypeError("不能给 " + std::to_string(static_cast<int>(t)) + " 设置属性 '" + name->str() + "'", ctx);
}

Iterator* jsGetIterator(Value v) {
  if (!v.IsCell()) return nullptr;
  Cell* c = v.AsCell();
  // An iterator is its own iterator, so iterating over it continues from where it stands.
  if (c->kind() == Kind::Iterator) return static_cast<Iterator*>(c);
  return c->Has(CapGetIterator) ? c->GetIterator() : nullptr;
}

JavaScriptType JsToType(Value v) {
  DataType t = DataType::Object;
  bool native = true;
  if (v.IsNumber()) {
    t = DataType::Number;
  } else if (v.IsBool()) {
    t = DataType::Boolean;
  } else if (v.IsNull()) {
    t = DataType::Null;
  } else if (!v.IsCell()) {
    t = DataType::Undefined;
  } else {
    Cell* c = v.AsCell();
    switch (c->kind()) {
      case Kind::String: t = DataType::String; break;
      case Kind::BigInt: t = DataType::BigInt; break;
      case Kind::Object: t = DataType::Object; native = false; break;
      case Kind::Array: t = DataType::Array; break;
      case Kind::Function: t = DataType::Function; native = false; break;
      case Kind::Buffer: t = DataType::Buffer; break;
      case Kind::RegExp: t = DataType::Object; break;
      default:
        // Class is tested before function, so a cell with both capabilities reports as a class;
        // one with neither keeps the initial Object.
        if (c->Has(CapClass)) {
          t = DataType::Class;
        } else if (c->Has(CapFunction)) {
          t = DataType::Function;
        }
    }
  }
  // Codes start at 1 and the array at 0: Array is 8 and reads Types[7], "array". A new DataType
  // needs its name at the matching place.
  return {GetName(v), t, native, Types[static_cast<int>(t) - 1]};
}

// ---------------------------------------------------------------------------------------
// Console forms.

PrintPathGuard::PrintPathGuard(const Cell* c) {
  // Tested before the scan, so the path holds at most 2000 cells and a cycle met when it is full
  // prints as too deep, not circular.
  if (tPrintPath.size() >= static_cast<size_t>(kMaxPrintDepth)) {
    tooDeep_ = true;
    return;
  }
  for (const Cell* open : tPrintPath) {
    if (open == c) {
      circular_ = true;
      return;
    }
  }
  tPrintPath.push_back(c);
  pushed_ = true;
}

PrintPathGuard::~PrintPathGuard() {
  // Only a guard that pushed may pop; a refused one would remove the entry of an outer cell still
  // being printed. Guards nest as scopes, so the last entry is this guard's own.
  if (pushed_) tPrintPath.pop_back();
}

namespace {

constexpr std::string_view kCircular = "[Circular]";
constexpr std::string_view kTooDeep = "[...]";
constexpr std::string_view kCrLf = "\r\n";

// The result has at least two characters, which the closing-brace code relies on when it calls
// step.substr(2).
std::string_view stepIndent(std::string_view indent) { return indent.size() >= 2 ? indent : "  "; }

void appendMember(std::string& out, std::string_view step, std::string_view key, Value v, Context* ctx) {
  out += step;
  out += key;
  out += ": ";
  // Nested members sit two spaces deeper. From the top, step is 2 spaces and inner 4; a nested
  // object uses those 4 for its members and closes its brace at 2, level with its key.
  std::string inner(step);
  inner += "  ";
  out += JsToPrint(v, inner, ctx);
  out += ',';
  out += kCrLf;
}

// The method-table form of a native value: its title and each entry's current value.
std::string printTable(Value v, const PropertyTable* t, std::string_view indent, Context* ctx) {
  // The guard must live until the function returns, since the members printed below may lead back
  // to this cell. Needs v to be a cell.
  PrintPathGuard guard(v.AsCell());
  if (guard.circular()) return std::string(kCircular);
  if (guard.tooDeep()) return std::string(kTooDeep);
  std::string out = printTitle(v);
  if (!t || t->Size() == 0) {
    out += "{}";
    return out;
  }
  std::string_view step = stepIndent(indent);
  out += '{';
  out += kCrLf;
  for (const auto& [name, prop] : t->map.Entries()) {
    // Reads each entry as printing reaches it, so what is shown is the value at that moment.
    appendMember(out, step, name->view(), ReadProperty(name, prop, v, ctx), ctx);
  }
  out += step.substr(2);
  out += '}';
  return out;
}

}  // namespace

std::string printTitle(Value v) {
  JavaScriptType t = JsToType(v);
  std::string out = "\x1b[35m[";
  // Raises the first letter by ASCII offset, "object" becoming "Object"; this relies on each entry
  // of Types starting with a lowercase letter.
  out += static_cast<char>(t.TypeString[0] - 'a' + 'A');
  out += t.TypeString.substr(1);
  out += ": ";
  out += t.Name;
  out += "]\x1b[0m";
  return out;
}

std::string printObject(Object* o, std::string_view indent, std::string_view title, Context* ctx) {
  PrintPathGuard guard(o);
  if (guard.circular()) return std::string(kCircular);
  if (guard.tooDeep()) return std::string(kTooDeep);
  // The title is added only after the guard checks, so a circular or too deep object prints the
  // bare marker without it.
  std::string out(title);
  auto entries = o->Snapshot();
  if (entries.empty()) {
    out += "{}";
    return out;
  }
  std::string_view step = stepIndent(indent);
  out += '{';
  out += kCrLf;
  for (const auto& [key, v] : entries) appendMember(out, step, key->view(), v, ctx);
  out += step.substr(2);
  out += '}';
  return out;
}

std::string printArray(Array* a, Context* ctx) {
  PrintPathGuard guard(a);
  if (guard.circular()) return std::string(kCircular);
  if (guard.tooDeep()) return std::string(kTooDeep);
  std::string out = "[ ";
  size_t n = a->Length();
  for (size_t i = 0; i < n; i++) {
    if (i) out += ", ";
    Value v = a->At(i);
    if (v.IsEmpty()) {
      out += "undefined";
    } else {
      // Arrays print on one line and pass no indent on, so an object inside one starts again at
      // two spaces however deep the array lies.
      out += JsToPrint(v, "", ctx);
    }
  }
  out += " ]";
  return out;
}

std::string printFunction(Value v) {
  std::string out = "\x1b[34m[Function: ";
  out += GetName(v);
  out += "]\x1b[0m";
  return out;
}

std::string printClass(Value v) {
  std::string out = "\x1b[34m[Class: ";
  out += GetName(v);
  out += "]\x1b[0m";
  return out;
}

std::string JsToPrint(Value v, std::string_view indent, Context* ctx) {
  if (v.IsCell()) {
    Cell* c = v.AsCell();
    switch (c->kind()) {
      case Kind::Object: return printObject(static_cast<Object*>(c), indent, "", ctx);
      case Kind::Array: return printArray(static_cast<Array*>(c), ctx);
      case Kind::Function: return printFunction(v);
      default: break;
    }
    // Order matters: the kinds above never consult their Print, and a cell with both Print and a
    // method table uses Print. Print receives no indent.
    if (c->Has(CapPrint)) return c->Print(ctx);
    if (c->Has(CapLocalProps)) return printTable(v, c->GetLocalProperties(), indent, ctx);
    return jsToString(v)->str();
  }
  if (v.IsNumber()) return NumberPrint(v.AsNumber());
  if (v.IsBool()) return std::string(BooleanPrint(v.AsBool()));
  if (v.IsNull()) return std::string(NullPrint());
  // Covers undefined and the empty reference.
  return std::string(UndefinedPrint());
}

}  // namespace zarn
