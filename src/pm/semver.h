#pragma once
// Semantic versions of tag texts: an optional leading "v", dot-separated numbers (missing
// minor and patch count 0), an optional pre-release after "-" and build after "+".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::pm {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, "" for a release
  std::string build;  // ignored by ordering
  std::string text;   // the text parsed
};

std::optional<SemVer> ParseSemVer(std::string_view text);
// Precedence: <0, 0, >0. A pre-release sorts before its release.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace zarn::pm
