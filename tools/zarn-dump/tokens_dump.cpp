// --tokens: one line per token of every channel:
//   index  SymbolicName  channel  line:column  "text"
#include <cstdio>
#include <string>

#include "dump.h"
#include "syntax/lexer.h"

namespace {
// Quotes a token text; control characters, quotes and backslashes are escaped,
// other UTF-8 passes through.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace

int DumpTokens(const char* path) {
  std::string text;
  if (!ReadDumpInput(path, &text)) return 1;
  zarn::syntax::Lexer lexer(std::move(text), path);
  std::string line;
  for (;;) {
    zarn::syntax::Token t = lexer.NextToken();
    std::string_view name = zarn::syntax::TokenSymbolicName(t.type);
    std::printf("%d %.*s %d %d:%d %s\n", t.tokenIndex, static_cast<int>(name.size()), name.data(),
                t.channel, t.line, t.column, Quote(t.text()).c_str());
    if (t.type == zarn::syntax::tok::EOF_) break;
  }
  return 0;
}
