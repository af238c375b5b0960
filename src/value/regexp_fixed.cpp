// The fixed internal patterns, on RE2: linear time, no backtracking.
#include <re2/re2.h>

#include "util/startup.h"
#include "value/error.h"
#include "value/regexp.h"

namespace zarn {

const re2::RE2& DocBlockCommentPattern() {
  static const re2::RE2* re = new re2::RE2(R"((?s)/\*\*\s*(.*?)\s*\*/)");
  return *re;
}

const re2::RE2& DocLineCommentPattern() {
  static const re2::RE2* re = new re2::RE2(R"(/{2,}\s*(.+))");
  return *re;
}

ZARN_STARTUP(Values, 6) {
  if (!DocBlockCommentPattern().ok()) throw StartupFailure{DocBlockCommentPattern().error()};
  if (!DocLineCommentPattern().ok()) throw StartupFailure{DocLineCommentPattern().error()};
}

}  // namespace zarn
