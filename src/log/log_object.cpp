// The script object `log`: five level functions and `config`.
#include <nlohmann/json.hpp>

#include <string>

#include "log/log.h"
#include "util/startup.h"
#include "value/error.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

namespace {

// The arguments' texts joined without separator: the text form of values that have one,
// the console form of the others.
std::string joinArgs(Args args) {
  std::string msg;
  for (Value v : args) {
    if (Answers(v, CapString)) {
      msg += jsToString(v, nullptr)->view();
    } else {
      msg += JsToPrint(v, "", nullptr);
    }
  }
  return msg;
}

// The helper is picked once, when the function is made, and captured by value. A name without a
// branch below, here "info", gets JsInfo.
DefaultFunction* levelFunction(std::string_view level) {
  using Op = void (*)(std::string_view, Context*);
  Op op = &JsInfo;
  if (level == "warn") op = &JsWarn;
  else if (level == "debug") op = &JsDebug;
  else if (level == "error") op = &JsError;
  else if (level == "fatal") op = &JsFatal;
  return NewNativeFunction(level, [op](Args args, Context* ctx) -> Value {
    // The arguments become text before op checks the level, so their conversion runs even for a
    // suppressed line. For "fatal" op doesn't return, because JsFatal ends the process.
    op(joinArgs(args), ctx);
    return Value::Undefined();
  });
}

// The options of log.config. `hasLevel` tells an absent level from an empty one.
struct LogConfig {
  int64_t Out = 0;
  std::string Level;
  bool hasLevel = false;
  std::string Filename;
  int64_t MaxSize = 0;
  int64_t MaxBackups = 0;
  int64_t MaxAge = 0;
  bool Compress = false;
};

// Folds ASCII letters only; other bytes must be equal.
bool foldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Numbers carry their own text, so 1.5 reads "number 1.5". Null doesn't get here, as the decoders
// skip it first.
std::string jsonKind(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::number_float: return "number " + v.dump();
    default: return "number " + v.dump();
  }
}

// Reports the key as spelled in the keys table, not as the script wrote it: {"LEVEL":5} gives
// "json: cannot unmarshal number 5 into field logConfig.level of type string".
[[noreturn]] void decodeFailure(const nlohmann::ordered_json& v, std::string_view key, std::string_view type) {
  std::string msg = "json: cannot unmarshal " + jsonKind(v) + " into field logConfig." + std::string(key) +
                    " of type " + std::string(type);
  Throw(NewError("TypeError", msg));
}

void decodeInt(const nlohmann::ordered_json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return;
  // is_number_integer also holds for unsigned values, so these are excluded here and range-checked
  // below; reading one above INT64_MAX as int64_t would change its value. Floats match neither
  // test and fail, even 3.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  decodeFailure(v, key, "int");
}

LogConfig decodeConfig(const std::string& text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::exception& e) {
    Throw(NewError("TypeError", e.what()));
  }
  LogConfig c;
  // Valid JSON that is not an object gives the defaults instead of an error.
  if (!j.is_object()) return c;
  // The position of a name here is its case number in the switch below, so both must change
  // together, as must the loop bound 7.
  static constexpr std::string_view keys[] = {"out", "level", "filename", "maxSize", "maxBackups", "maxAge",
                                              "compress"};
  // Members come in text order, so if both level and Level are present, the later one that isn't
  // null wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    int field = -1;
    for (int i = 0; i < 7 && field < 0; i++) {
      if (k == keys[i]) field = i;
    }
    // Runs only when no exact name matched, since field is still negative then. Keys that match
    // neither way are ignored.
    for (int i = 0; i < 7 && field < 0; i++) {
      if (foldEq(k, keys[i])) field = i;
    }
    const nlohmann::ordered_json& v = it.value();
    switch (field) {
      case 0: decodeInt(v, keys[0], c.Out); break;
      case 1:
        if (v.is_null()) break;
        if (!v.is_string()) decodeFailure(v, keys[1], "string");
        c.Level = v.get<std::string>();
        c.hasLevel = true;
        break;
      case 2:
        if (v.is_null()) break;
        if (!v.is_string()) decodeFailure(v, keys[2], "string");
        c.Filename = v.get<std::string>();
        break;
      case 3: decodeInt(v, keys[3], c.MaxSize); break;
      case 4: decodeInt(v, keys[4], c.MaxBackups); break;
      case 5: decodeInt(v, keys[5], c.MaxAge); break;
      case 6:
        if (v.is_null()) break;
        if (!v.is_boolean()) decodeFailure(v, keys[6], "bool");
        c.Compress = v.get<bool>();
        break;
      default: break;
    }
  }
  return c;
}

Value logConfig(Args args, Context*) {
  Value arg = Arg(args, 0);
  // An argument of another kind ends the call with the logging settings unchanged.
  if (!IsKind(arg, Kind::Object)) return Value::Undefined();
  LogConfig c = decodeConfig(JsToJson(arg));
  if (c.Out != 0 && c.Out != 1) c.Out = 0;
  // Checked before anything is changed, so this error leaves both the level and the writer as they
  // were.
  if (c.Out == 1 && c.Filename.empty()) Throw(NewError("Error", "日志文件名不能为空"));
  // Without a level the level stays as it is (an absent level is not the empty level).
  if (c.hasLevel) SetLevel(c.Level);
  // Must come before SetOutPut, which would otherwise pick the previously configured file logger,
  // or the console if there was none.
  if (c.Out == 1) ConfigFileLog(c.Filename, c.MaxSize, c.MaxBackups, c.MaxAge, c.Compress);
  SetOutPut(c.Out);
  return Value::Undefined();
}

}  // namespace

ZARN_STARTUP(Logger, 0) {
  DefaultObject* log = NewDefaultObject("log");
  // Each name serves twice: as the property scripts call and as the key by which levelFunction
  // picks its helper.
  for (std::string_view level : {"info", "debug", "warn", "error", "fatal"}) {
    log->AddProperty(level, levelFunction(level));
  }
  log->AddProperty("config", NewNativeFunction("config", logConfig));
  RegisterGlobal("log", log);
}

}  // namespace zarn
