// typeOf and its global.
#include "objects/typeof/typeof.h"

#include "util/startup.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {

Value TypeOfValue(Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  static String* const kType = Intern("type");
  static String* const kTypeString = Intern("typeString");
  static String* const kName = Intern("name");
  static String* const kNative = Intern("native");
  JavaScriptType t = JsToType(args[0]);
  Object* report = NewObject();
  report->Set(kType, Value::Number(static_cast<int>(t.Type)));
  // Type words and type names form small fixed sets: the interned text is shared.
  report->Set(kTypeString, Intern(t.TypeString));
  report->Set(kName, Intern(t.Name));
  report->Set(kNative, Value::Bool(t.Native));
  return report;
}

ZARN_STARTUP(Globals, 12) { RegisterGlobal("typeOf", NewNativeFunction("typeOf", TypeOfValue)); }

}  // namespace zarn
