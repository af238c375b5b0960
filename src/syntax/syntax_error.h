// The first syntax error of a parse and the report the compiler prints for it.
#pragma once

#include <string>
#include <string_view>

namespace zarn::syntax {

struct SyntaxError {
  std::string tokenText;  // text of the parser's current token ("<EOF>" at the end)
  int line = 0;           // from 1, of the offending token
  int column = 0;         // from 0, in code points, of the offending token
  std::string detail;     // why, for developers (not part of the report)
  std::string report;     // the exact console form, see FormatSyntaxError
};

// "\n" ESC[31m "语法错误: " text ESC[0m "\n" then "\t" file ":" line ":" column " " text " \r\n".
std::string FormatSyntaxError(std::string_view filePath, std::string_view tokenText, int line, int column);

}  // namespace zarn::syntax
