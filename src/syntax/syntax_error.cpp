/*
 * Appends the report piece by piece to one string, copying both texts unescaped.
 */
#include "syntax/syntax_error.h"

namespace zarn::syntax {

std::string FormatSyntaxError(std::string_view filePath, std::string_view tokenText, int line, int column) {
  std::string s;
  // The token text goes in twice; 64 covers the fixed pieces and both numbers.
  s.reserve(64 + filePath.size() + 2 * tokenText.size());
  s += "\n\x1b[31m";
  s += "语法错误: ";
  s += tokenText;
  s += "\x1b[0m\n\t";
  s += filePath;
  s += ':';
  s += std::to_string(line);
  s += ':';
  s += std::to_string(column);
  s += ' ';
  s += tokenText;
  s += " \r\n";
  return s;
}

}  // namespace zarn::syntax
