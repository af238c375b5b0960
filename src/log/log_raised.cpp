#include "log/log.h"
#include "value/error.h"
#include "value/protocol.h"

namespace zarn {

void LogRaised(Value v) {
  if (IsKind(v, Kind::Error)) {
    PrintLog(v.As<Error>());
    return;
  }
  std::string text = "undefined";
  try {
    if (!v.IsEmpty()) text = jsToString(v)->str();
  } catch (...) {
    // A text form that itself raises: name the value instead.
    text = "[object " + std::string(GetName(v)) + "]";
  }
  JsError(text, nullptr);
}

}  // namespace zarn
