#pragma once
// Documentation comments for the API-document generator: the comment tokens of a script
// (and of every file it imports) as plain texts without their markers. Only the lexer
// runs: line comments and stray characters come from channel 2, block comments from
// channel 3.
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

struct Context;

// Which comments to keep; any other value keeps none.
enum CommentType : int {
  kAllComments = 1,
  kLineComments = 2,
  kBlockComments = 3,
};

// The comments of one source text, in token order. A line comment loses its slashes and
// the white space after them; a block comment opening with "/**" loses its markers, the
// white space next to them and one leading "*" or " *" per line; other comments stay whole.
std::vector<std::string> GetComment(std::string_view source, int type);
std::string RemoveMultiLineChar(std::string_view text);

// The comments of a script and of every file it imports (one list per discovery record,
// the entry file's first; a missing file gives nothing). Records the start time and the
// main path first, as a compilation does. An unreadable entry file gives an empty list.
std::vector<std::string> GetCommentsFromFile(std::string_view path, int type);
// The comments of one file; a file that cannot be read raises an Error named "Error" with
// the text "no such file '" + path + "'".
std::vector<std::string> GetCommentsFromOneFile(std::string_view path, int type, Context* ctx = nullptr);

}  // namespace zarn
