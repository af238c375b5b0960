#pragma once
// Private to the RegExp files: the translation of the .NET-only parts of the dialect into
// PCRE2 syntax, and the .NET numbering of groups.
#include <string>
#include <string_view>
#include <vector>

namespace zarn::regex_dialect {

struct Translation {
  std::string pattern;  // PCRE2 syntax
  // .NET group n (index n, group 0 included) -> the PCRE2 groups it stands for (several for
  // a name used twice). Empty when both numberings agree.
  std::vector<std::vector<int>> groups;
};

// .NET numbers unnamed groups first and named groups after them (one number per distinct
// name); PCRE2 numbers every group by its opening parenthesis. This pass finds both
// numberings, rewrites numbered back-references to the PCRE2 group, and turns character
// class subtraction [base-[excluded]] into a lookahead and the base class.
Translation Translate(std::string_view pattern, bool extended);

}  // namespace zarn::regex_dialect
