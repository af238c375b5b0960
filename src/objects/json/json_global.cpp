// JSON.stringify and JSON.parse, and the `JSON` global.
#include "objects/json/json_global.h"

#include <string_view>

#include "objects/map/map.h"
#include "objects/set/set.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

namespace {

// The quotation marks around undefined are part of the message.
constexpr std::string_view kNoJsonText = "\"undefined\"不是有效的JSON数据";

}  // namespace

Value JsonStringify(Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  Value v = args[0];
  // The type is examined before the JSON capability, so functions give undefined and do not fall
  // into the "{}" case below.
  DataType t = JsToType(v).Type;
  if (t == DataType::Undefined || t == DataType::Function) return Value::Undefined();
  if (!Answers(v, CapJSON)) return String::New("{}");
  return String::New(JsToJson(v));
}

Value JsonParse(Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kNoJsonText, ctx);
  std::string_view target;
  // The target is converted before the text is parsed, so an exception from this conversion comes
  // first.
  if (args.size() > 1) target = ToString(args[1], ctx)->view();
  Value parsed = JsonToJs(ToString(args[0], ctx)->view());
  // The target applies only if the parsed value has the matching shape. "Map" with the text "[1]"
  // passes both tests by and returns the plain array, as does an unknown target.
  if (target == "Map" && IsKind(parsed, Kind::Object)) {
    Map* m = NewMap();
    for (const auto& [name, v] : parsed.As<Object>()->Snapshot()) m->Set(name, v);
    return m;
  }
  if (target == "Set" && IsKind(parsed, Kind::Array)) {
    Set* s = NewSet();
    Array* a = parsed.As<Array>();
    for (size_t i = 0, n = a->Length(); i < n; i++) {
      Value e = a->At(i);
      // An empty array slot is stored as undefined, so the set holds no empty value.
      s->Add(e.IsEmpty() ? Value::Undefined() : e);
    }
    return s;
  }
  return parsed;
}

// Builds the object completely before registering it under its global name.
ZARN_STARTUP(Globals, 11) {
  DefaultObject* json = NewDefaultObject("JSON");
  json->AddProperty("stringify", NewNativeFunction("stringify", JsonStringify));
  json->AddProperty("parse", NewNativeFunction("parse", JsonParse));
  RegisterGlobal("JSON", json);
}

}  // namespace zarn
