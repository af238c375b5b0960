// .NET-only pattern syntax as PCRE2 reads it: group numbering and class subtraction.
#include "value/regexp_dialect.h"

#include <cctype>
#include <map>

namespace zarn::regex_dialect {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Scanner {
  explicit Scanner(std::string_view p) : in(p) {}
  std::string_view in;
  const std::vector<std::vector<int>>* map = nullptr;  // set on the emitting pass
  std::string out;
  // Collected on the first pass.
  std::vector<int> unnamed;                       // PCRE2 numbers of unnamed groups
  std::vector<std::pair<std::string, int>> named;  // name and PCRE2 number, in order
  int captures = 0;
  bool bail = false;  // a construct whose numbering this pass does not follow

  // Copies a character class starting at in[i] == '['; returns the index after it.
  size_t Class(size_t i, std::string& dst) {
    size_t j = i + 1;
    std::string body;
    if (j < in.size() && in[j] == '^') body += in[j++];
    if (j < in.size() && in[j] == ']') body += in[j++];
    while (j < in.size()) {
      char c = in[j];
      if (c == '\\' && j + 1 < in.size()) {
        body += in.substr(j, 2);
        j += 2;
        continue;
      }
      if (c == '-' && j + 1 < in.size() && in[j + 1] == '[' && !body.empty() && body != "^") {
        std::string excluded;
        size_t k = Class(j + 1, excluded);
        if (k < in.size() && in[k] == ']') {
          dst += "(?:(?!" + excluded + ")[" + body + "])";
          return k + 1;
        }
        body += c;
        j++;
        continue;
      }
      if (c == ']') {
        dst += "[" + body + "]";
        return j + 1;
      }
      body += c;
      j++;
    }
    // Unclosed: hand it over unchanged so the engine reports the fault.
    dst += in.substr(i);
    return in.size();
  }

  void Run() {
    size_t i = 0;
    while (i < in.size()) {
      char c = in[i];
      if (c == '\\' && i + 1 < in.size()) {
        char n = in[i + 1];
        if (n == 'Q') {
          size_t e = in.find("\\E", i + 2);
          size_t stop = e == std::string_view::npos ? in.size() : e + 2;
          out += in.substr(i, stop - i);
          i = stop;
          continue;
        }
        if (IsDigit(n) && n != '0') {
          size_t j = i + 1;
          while (j < in.size() && IsDigit(in[j])) j++;
          std::string digits(in.substr(i + 1, j - i - 1));
          if (map && digits.size() < 6) {
            size_t num = std::stoul(digits);
            if (num < map->size()) {
              const std::vector<int>& g = (*map)[num];
              out += "\\g{" + std::to_string(g.front()) + "}";
              // A name used by several groups: PCRE2 refers to whichever of them is set.
              if (g.size() > 1) {
                for (const auto& [name, pc] : named) {
                  if (pc == g.front()) {
                    out.resize(out.size() - (std::to_string(g.front()).size() + 4));
                    out += "\\k<" + name + ">";
                    break;
                  }
                }
              }
              i = j;
              continue;
            }
          }
          out += in.substr(i, j - i);
          i = j;
          continue;
        }
        out += in.substr(i, 2);
        i += 2;
        continue;
      }
      if (c == '[') {
        i = Class(i, out);
        continue;
      }
      if (c == '(') {
        if (i + 1 < in.size() && in[i + 1] == '*') {
          out += c;
          i++;
          continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '?') {
          std::string_view rest = in.substr(i + 2);
          std::string name;
          size_t nameEnd = std::string_view::npos;
          if ((rest.starts_with("<") && !rest.starts_with("<=") && !rest.starts_with("<!")) ||
              rest.starts_with("'") || rest.starts_with("P<")) {
            size_t b = rest.starts_with("P<") ? 2 : 1;
            char close = rest[0] == '\'' ? '\'' : '>';
            nameEnd = rest.find(close, b);
            if (nameEnd != std::string_view::npos) name = std::string(rest.substr(b, nameEnd - b));
          }
          if (!name.empty()) {
            captures++;
            if (name.find('-') != std::string::npos || IsDigit(name[0])) bail = true;  // balancing or numbered
            named.emplace_back(name, captures);
          } else if (rest.starts_with("|")) {
            bail = true;  // branch reset renumbers
          } else if (rest.starts_with("#")) {
            size_t e = in.find(')', i);
            size_t stop = e == std::string_view::npos ? in.size() : e + 1;
            out += in.substr(i, stop - i);
            i = stop;
            continue;
          } else {
            // Inline options: explicit capture and free spacing change what is a group.
            size_t k = 0;
            while (k < rest.size() && rest[k] != ')' && rest[k] != ':') {
              if (rest[k] == 'n' || rest[k] == 'x') bail = true;
              if (!std::isalpha(static_cast<unsigned char>(rest[k])) && rest[k] != '-' && rest[k] != '^') break;
              k++;
            }
          }
          out += c;
          i++;
          continue;
        }
        captures++;
        unnamed.push_back(captures);
        out += c;
        i++;
        continue;
      }
      out += c;
      i++;
    }
  }
};

}  // namespace

Translation Translate(std::string_view pattern, bool extended) {
  Translation t;
  Scanner first(pattern);
  first.Run();
  if (extended || first.bail) {
    // Keep the engine's own numbering; class subtraction is still translated.
    t.pattern = std::move(first.out);
    return t;
  }
  // .NET numbering: unnamed groups, then each distinct name in order of first use.
  std::vector<std::vector<int>> groups{{0}};
  for (int g : first.unnamed) groups.push_back({g});
  std::map<std::string, int> dotnet;
  for (const auto& [name, g] : first.named) {
    auto it = dotnet.find(name);
    if (it == dotnet.end()) {
      dotnet.emplace(name, static_cast<int>(groups.size()));
      groups.push_back({g});
    } else {
      groups[it->second].push_back(g);
    }
  }
  bool identity = true;
  for (size_t n = 0; n < groups.size(); n++) identity = identity && groups[n].size() == 1 && groups[n][0] == static_cast<int>(n);
  if (identity) {
    t.pattern = std::move(first.out);
    return t;
  }
  Scanner second(pattern);
  second.map = &groups;
  second.named = first.named;
  second.Run();
  second.named.resize(first.named.size());
  t.pattern = std::move(second.out);
  t.groups = std::move(groups);
  return t;
}

}  // namespace zarn::regex_dialect
