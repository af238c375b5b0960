#pragma once
// How the crypto functions read byte arguments.
#include <string>

#include "value/buffer.h"
#include "value/cell.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn::crypto {

// A buffer's unread bytes (the buffer keeps them) or the UTF-8 bytes of the value's text
// form; false for a value with neither.
inline bool BytesOf(Value v, std::string& out, Context* ctx) {
  if (IsKind(v, Kind::Buffer)) {
    out = v.As<Buffer>()->Bytes();
    return true;
  }
  if (v.IsEmpty() || !Answers(v, CapString)) return false;
  out = jsToString(v, ctx)->view();
  return true;
}

}  // namespace zarn::crypto
