// The scanner: template text to pieces (text, prints, tags), with line numbers, whitespace
// control and the raw bodies of verbatim and comment.
#include <algorithm>

#include "modules/template/nodes.h"

namespace zarn::tpl {

// The result is a view into the caller's text, so that text must outlive it. Input of nothing but
// whitespace gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Both results are views into s, and rest may be null. For " if  x > 1 " the return is "if" and
// rest is "x > 1"; a lone word leaves rest empty.
std::string_view FirstWord(std::string_view s, std::string_view* rest) {
  s = Trim(s);
  size_t sp = s.find_first_of(" \t\r\n");
  if (rest) *rest = sp == std::string_view::npos ? std::string_view() : Trim(s.substr(sp));
  return s.substr(0, sp);
}

namespace {

class Scanner {
 public:
  Scanner(std::string_view src, const std::string& where) : s_(src), where_(where) {}

  // Each pass takes the text up to the next opener, then the opener's whole tag, with pos_ on the
  // first unread character in between.
  std::vector<Piece> Run() {
    std::vector<Piece> out;
    bool trimNext = false;
    while (pos_ < s_.size()) {
      size_t open = s_.find('{', pos_);
      // A brace counts as an opener just before another brace, a percent sign or a hash, so in "a
      // { b {{ x }}" the first one stays text.
      while (open != std::string_view::npos && open + 1 < s_.size() && std::string_view("{%#").find(s_[open + 1]) == std::string_view::npos) {
        open = s_.find('{', open + 1);
      }
      if (open == std::string_view::npos || open + 1 >= s_.size()) open = s_.size();
      std::string_view text = s_.substr(pos_, open - pos_);
      int textLine = line_;
      if (trimNext) {
        // The stripped whitespace goes through Advance so that its newlines are counted and
        // textLine names the line where the kept text starts.
        size_t a = text.find_first_not_of(" \t\r\n");
        Advance(pos_ + (a == std::string_view::npos ? text.size() : a));
        textLine = line_;
        text = a == std::string_view::npos ? std::string_view() : text.substr(a);
      }
      trimNext = false;
      if (open == s_.size()) {
        if (!text.empty()) out.push_back({Piece::Text, text, textLine});
        Advance(open);
        break;
      }
      char kind = s_[open + 1];
      bool trimPrev = open + 2 < s_.size() && s_[open + 2] == '-' && kind != '#';
      if (trimPrev) {
        size_t b = text.find_last_not_of(" \t\r\n");
        text = b == std::string_view::npos ? std::string_view() : text.substr(0, b + 1);
      }
      if (!text.empty()) out.push_back({Piece::Text, text, textLine});
      Advance(open);
      const char* close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
      size_t end = s_.find(close, open + 2);
      if (end == std::string_view::npos) Fail(where_, line_, std::string("'") + close + "' expected");
      size_t innerStart = open + 2 + (trimPrev ? 1 : 0);
      size_t innerEnd = end;
      // The length test keeps one dash from counting twice: in "{{-}}" it has already moved
      // innerStart up to innerEnd, so it trims to the left alone.
      if (kind != '#' && innerEnd > innerStart && s_[innerEnd - 1] == '-') {
        trimNext = true;
        innerEnd--;
      }
      std::string_view inner = s_.substr(innerStart, innerEnd - innerStart);
      // Saved before Advance, because a tag spanning several lines is reported at the line where
      // it opens.
      int line = line_;
      Advance(end + 2);
      if (kind == '#') continue;
      if (kind == '{') {
        out.push_back({Piece::Print, inner, line});
        continue;
      }
      std::string_view rest;
      std::string_view name = FirstWord(inner, &rest);
      if (name == "verbatim" || name == "comment") {
        // Raw up to the matching end tag: nothing inside is a tag.
        std::string endName = "end" + std::string(name);
        size_t from = pos_;
        while (true) {
          size_t tag = s_.find("{%", from);
          if (tag == std::string_view::npos) Fail(where_, line, "'" + endName + "' expected before the end");
          size_t tagEnd = s_.find("%}", tag + 2);
          if (tagEnd == std::string_view::npos) Fail(where_, line, "'" + endName + "' expected before the end");
          std::string_view in = s_.substr(tag + 2, tagEnd - tag - 2);
          if (!in.empty() && in.front() == '-') in.remove_prefix(1);
          bool trimAfter = !in.empty() && in.back() == '-';
          if (trimAfter) in.remove_suffix(1);
          std::string_view endRest;
          // An endverbatim must repeat the words that followed verbatim, so a body opened with
          // "verbatim a" may contain a plain endverbatim. A comment ends at the first endcomment,
          // whatever follows the name.
          if (FirstWord(in, &endRest) == endName && (name == "comment" || endRest == rest)) {
            if (name == "verbatim" && tag > pos_) out.push_back({Piece::Text, s_.substr(pos_, tag - pos_), line_});
            Advance(tagEnd + 2);
            trimNext = trimAfter;
            break;
          }
          // Resume just inside the rejected tag, not after it: in "{% {% endverbatim %}" the real
          // end tag starts within the first match.
          from = tag + 2;
        }
        continue;
      }
      out.push_back({Piece::Tag, inner, line});
    }
    return out;
  }

 private:
  // Moves forward only, counting the newlines passed over, so line_ stays the line of pos_. A
  // target behind pos_ would break the count.
  void Advance(size_t to) {
    line_ += static_cast<int>(std::count(s_.begin() + static_cast<ptrdiff_t>(pos_), s_.begin() + static_cast<ptrdiff_t>(to), '\n'));
    pos_ = to;
  }

  std::string_view s_;
  const std::string& where_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

std::vector<Piece> ScanTemplate(std::string_view src, const std::string& where) {
  Scanner sc(src, where);
  return sc.Run();
}

}  // namespace zarn::tpl
