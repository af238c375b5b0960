/*
 * Cuts the text into tokens and gathers them into a list of entries in file order, which
 * FindMachine then searches. The lexer only moves forward, and ParseNetrc keeps a pointer to the
 * entry that the next login or password belongs to.
 */
#include "pm/netrc.h"

namespace zarn::pm {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Lexer {
  std::string_view s;
  size_t i = 0;

  // Next token; "#" outside a token skips to the line end. Quoted tokens may hold blanks.
  bool next(std::string& tok) {
    for (;;) {
      while (i < s.size() && isSpace(s[i])) i++;
      if (i >= s.size()) return false;
      if (s[i] != '#') break;
      while (i < s.size() && s[i] != '\n') i++;
    }
    tok.clear();
    if (s[i] == '"') {
      i++;
      while (i < s.size() && s[i] != '"') {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // token.
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        tok += s[i++];
      }
      if (i < s.size()) i++;
      return true;
    }
    while (i < s.size() && !isSpace(s[i])) tok += s[i++];
    return true;
  }

  // A macro body runs up to the first empty line.
  void skipMacro() {
    while (i < s.size() && s[i] != '\n') i++;
    while (i < s.size()) {
      size_t eol = s.find('\n', i + 1);
      if (eol == std::string_view::npos) {
        i = s.size();
        return;
      }
      // i rests on a newline here, so the line examined is the one after it.
      std::string_view line = s.substr(i + 1, eol - i - 1);
      i = eol;
      if (line.empty() || line == "\r") return;
    }
  }
};

}  // namespace

std::vector<NetrcEntry> ParseNetrc(std::string_view text) {
  std::vector<NetrcEntry> out;
  Lexer lx{text};
  std::string tok, val;
  NetrcEntry* cur = nullptr;
  while (lx.next(tok)) {
    if (tok == "machine") {
      if (!lx.next(val)) break;
      out.push_back(NetrcEntry{val, false, "", ""});
      // Set anew after every push_back, because growing the vector may move the entries.
      cur = &out.back();
    } else if (tok == "default") {
      out.push_back(NetrcEntry{"", true, "", ""});
      cur = &out.back();
    } else if (tok == "login" || tok == "password" || tok == "account") {
      // A keyword without a value ends the parse; entries read so far are kept.
      if (!lx.next(val)) break;
      if (cur && tok == "login") cur->login = val;
      if (cur && tok == "password") cur->password = val;
    } else if (tok == "macdef") {
      lx.next(val);
      lx.skipMacro();
      // Login or password tokens after a macro are dropped until the next "machine" or "default".
      cur = nullptr;
    }
  }
  return out;
}

const NetrcEntry* FindMachine(const std::vector<NetrcEntry>& entries, std::string_view host) {
  for (const NetrcEntry& e : entries) {
    if (!e.isDefault && e.machine == host) return &e;
  }
  return nullptr;
}

}  // namespace zarn::pm
