// The fixed internal patterns, on RE2: linear time, no backtracking. Compiled on first use.
#include <re2/re2.h>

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

}  // namespace zarn
