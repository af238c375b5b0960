#include "modules/template/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>

namespace zarn::tpl {

// ---- values

const Data* Data::Find(std::string_view key) const {
  if (kind != Map) return nullptr;
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

TVal TVal::OfNode(const Data& n) {
  TVal t;
  switch (n.kind) {
    case Data::Nil: break;
    case Data::Bool: t.kind = Bool; t.b = n.b; break;
    case Data::Num: t.kind = Float; t.f = n.n; break;
    case Data::Str: t.kind = Str; t.sref = &n.s; break;
    case Data::Time: t.kind = Time; t.node = &n; break;
    case Data::List: t.kind = List; t.node = &n; break;
    case Data::Map: t.kind = Map; t.node = &n; break;
  }
  return t;
}

double TVal::Number() const {
  switch (kind) {
    case Int: return static_cast<double>(i);
    case Float: return f;
    case Bool: return b ? 1 : 0;
    case Str: {
      std::string text(Text());
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      return !text.empty() && end && *end == '\0' ? d : 0;
    }
    default: return 0;
  }
}

bool TVal::Truthy() const {
  switch (kind) {
    case Nil: return false;
    case Bool: return b;
    case Int: return i != 0;
    case Float: return f != 0;
    case Str: return !Text().empty();
    case Time: return true;
    case List: return !node->list.empty();
    case Map: return !node->map.empty();
  }
  return false;
}

void TVal::AppendTo(std::string& out) const {
  switch (kind) {
    case Nil: return;
    case Bool: out += b ? "True" : "False"; return;
    case Int: {
      char buf[32];
      int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i));
      out.append(buf, static_cast<size_t>(n));
      return;
    }
    case Float: {
      char buf[400];
      int n = std::snprintf(buf, sizeof buf, "%f", f);
      out.append(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
      return;
    }
    case Str: out += Text(); return;
    case Time: out += FormatTime(When(), "Y-m-d H:i:s"); return;
    case List: {
      out += '[';
      bool first = true;
      for (const Data& e : node->list) {
        if (!first) out += ' ';
        first = false;
        OfNode(e).AppendTo(out);
      }
      out += ']';
      return;
    }
    case Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : node->map) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        OfNode(v).AppendTo(out);
      }
      out += ']';
      return;
    }
  }
}

std::string TVal::Print() const {
  if (kind == Str) return std::string(Text());
  std::string out;
  AppendTo(out);
  return out;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char* rep;
    switch (s[i]) {
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '"': rep = "&#34;"; break;
      case '\0': rep = "\xEF\xBF\xBD"; break;
      default: continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHtmlEscaped(out, s);
  return out;
}

const Data& RenderState::Keep(Data v) {
  kept.push_back(std::make_unique<Data>(std::move(v)));
  return *kept.back();
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

size_t Utf8Offset(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    i++;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
    n--;
  }
  return i;
}

// ---- the filter table

namespace {

struct FilterEntry {
  FilterFn fn;
  ParamUse use;
};

struct FilterTable {
  std::shared_mutex lock;
  // Entries are never removed, so a pointer found once stays valid.
  std::map<std::string, std::unique_ptr<FilterEntry>, std::less<>> map;
};

FilterTable& Filters() {
  static FilterTable* t = [] {
    auto* f = new FilterTable();
    AddBuiltinFilters([f](const char* name, ParamUse use, FilterFn fn) {
      f->map[name] = std::make_unique<FilterEntry>(FilterEntry{std::move(fn), use});
    });
    return f;
  }();
  return *t;
}

const FilterEntry* FindFilter(std::string_view name) {
  FilterTable& t = Filters();
  std::shared_lock<std::shared_mutex> g(t.lock);
  auto it = t.map.find(name);
  return it == t.map.end() ? nullptr : it->second.get();
}

}  // namespace

bool RegisterFilter(const std::string& name, FilterFn fn, ParamUse use) {
  FilterTable& t = Filters();
  std::unique_lock<std::shared_mutex> g(t.lock);
  if (t.map.count(name)) return false;
  t.map[name] = std::make_unique<FilterEntry>(FilterEntry{std::move(fn), use});
  return true;
}

// ---- the compiled form

struct Expr;
using ExprP = std::unique_ptr<Expr>;
using Body = std::vector<std::unique_ptr<Node>>;

enum class CmpOp : uint8_t { Eq, Ne, Lt, Gt, Le, Ge, In, NotIn };

struct Expr {
  enum Op : uint8_t { Lit, Var, Filter, Not, And, Or, Cmp, Slot };
  Op op = Lit;
  CmpOp cmp = CmpOp::Eq;
  bool hasArg = false;
  TVal lit;
  std::vector<std::string> path;  // Var: the name, then members or list positions
  const FilterEntry* filter = nullptr;
  std::string where;  // Filter: "template: line N: filter 'name': ", for render failures
  ExprP a, b;
};

struct Node {
  enum Kind : uint8_t {
    Text, Print, If, For, Include, Block, With, Set, Autoescape, Firstof, Cycle, Ifchanged,
    Spaceless, Now, FilterBlock, Lorem
  };
  Kind kind = Text;
  bool flag = false;  // Autoescape: on; Include: only; Cycle: silent
  bool reversed = false, sorted = false;
  int count = 1;      // Lorem
  char method = 'b';  // Lorem: w(ords), p(aragraphs), b(locks of plain text)
  std::string text;   // Text; Block name; the variable of Set, Cycle/Now "as"; Now format
  std::string key, value;  // For
  ExprP expr;
  std::vector<ExprP> exprs;  // If conditions; Firstof, Cycle, Ifchanged values
  std::vector<Body> bodies;  // If branches (then else); For body, empty; others body[, else]
  std::vector<std::pair<std::string, ExprP>> assigns;  // With, Include
  std::shared_ptr<const Compiled> included;
};

Compiled::~Compiled() {
  for (Node* n : nodes) delete n;
}

namespace {

[[noreturn]] void Fail(const std::string& where, int line, const std::string& m) {
  throw TemplateError(where + "line " + std::to_string(line) + ": " + m);
}

// ---- expressions inside tags

struct Tok {
  enum Kind { End, Name, Str, Num, Sym };
  Kind kind = End;
  std::string text;
};

class ExprParser {
 public:
  ExprParser(std::string_view src, const std::string& where, int line) : where_(where), line_(line) { Lex(src); }

  ExprP Full() {
    auto e = Or();
    return e;
  }
  ExprP Filtered() { return Chain(Primary()); }
  // The filters applied to `base`: "|name:arg|name".
  ExprP Chain(ExprP e, bool leadingBar = true) {
    bool first = !leadingBar;
    while (first || IsSym("|")) {
      if (!first) p_++;
      first = false;
      if (t_[p_].kind != Tok::Name) Fail(where_, line_, "filter name expected");
      std::string name = t_[p_++].text;
      Count();
      auto f = std::make_unique<Expr>();
      f->op = Expr::Filter;
      f->filter = FindFilter(name);
      if (!f->filter) Fail(where_, line_, "filter '" + name + "' does not exist");
      f->where = where_ + "line " + std::to_string(line_) + ": filter '" + name + "': ";
      f->a = std::move(e);
      if (IsSym(":")) {
        p_++;
        f->b = Primary();
        f->hasArg = true;
      }
      if (f->filter->use == ParamUse::Required && !f->hasArg) Fail(where_, line_, "filter '" + name + "' needs an argument");
      if (f->filter->use == ParamUse::None && f->hasArg) Fail(where_, line_, "filter '" + name + "' takes no argument");
      e = std::move(f);
    }
    return e;
  }
  void ExpectEnd() {
    if (!AtEnd()) Fail(where_, line_, "unexpected '" + t_[p_].text + "'");
  }
  const Tok& Peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
  void Next() { p_++; }
  bool AtEnd() const { return t_[p_].kind == Tok::End; }
  bool IsSym(const char* s) const { return t_[p_].kind == Tok::Sym && t_[p_].text == s; }
  bool IsName(const char* s) const { return t_[p_].kind == Tok::Name && t_[p_].text == s; }
  // A plain variable name (for assignments and loop variables).
  std::string Ident(const char* what) {
    if (t_[p_].kind != Tok::Name || t_[p_].text.find('.') != std::string::npos) Fail(where_, line_, what);
    return t_[p_++].text;
  }

 private:
  void Lex(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (std::isspace(c)) {
        i++;
      } else if (std::isalpha(c) || c == '_' || c >= 0x80) {
        size_t j = i;
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.' ||
                                static_cast<unsigned char>(s[j]) >= 0x80)) {
          j++;
        }
        t_.push_back({Tok::Name, std::string(s.substr(i, j - i))});
        i = j;
      } else if (std::isdigit(c) || (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
        size_t j = i + 1;
        while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) j++;
        t_.push_back({Tok::Num, std::string(s.substr(i, j - i))});
        i = j;
      } else if (c == '"' || c == '\'') {
        std::string v;
        size_t j = i + 1;
        while (j < s.size() && s[j] != s[i]) {
          // Only the quote and the backslash itself are escaped: date formats keep "\o\f".
          if (s[j] == '\\' && j + 1 < s.size() && (s[j + 1] == s[i] || s[j + 1] == '\\')) {
            v += s[j + 1];
            j += 2;
            continue;
          }
          v += s[j++];
        }
        if (j >= s.size()) Fail(where_, line_, "unterminated string");
        t_.push_back({Tok::Str, v});
        i = j + 1;
      } else {
        static const char* two[] = {"==", "!=", "<=", ">=", "&&", "||", "<>"};
        std::string sym(1, static_cast<char>(c));
        for (const char* t : two) {
          if (s.substr(i, 2) == t) sym = t;
        }
        if (sym.size() == 1 && std::string_view("|:()<>!,=").find(static_cast<char>(c)) == std::string_view::npos) {
          Fail(where_, line_, std::string("unexpected character '") + static_cast<char>(c) + "'");
        }
        t_.push_back({Tok::Sym, sym});
        i += sym.size();
      }
    }
    t_.push_back({Tok::End, ""});
  }

  // Rendering and freeing walk the tree recursively: a bounded size keeps the stack bounded.
  void Count() {
    if (++made_ > kMaxParts) Fail(where_, line_, "expression too long (more than " + std::to_string(kMaxParts) + " operators)");
  }
  ExprP Bin(Expr::Op op, ExprP a, ExprP b) {
    Count();
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->a = std::move(a);
    e->b = std::move(b);
    return e;
  }
  ExprP Or() {
    auto e = And();
    while (IsName("or") || IsSym("||")) {
      p_++;
      e = Bin(Expr::Or, std::move(e), And());
    }
    return e;
  }
  ExprP And() {
    auto e = NotE();
    while (IsName("and") || IsSym("&&")) {
      p_++;
      e = Bin(Expr::And, std::move(e), NotE());
    }
    return e;
  }
  ExprP NotE() {
    if (IsName("not") || IsSym("!")) {
      p_++;
      return Bin(Expr::Not, NotE(), nullptr);
    }
    return Cmp();
  }
  ExprP Cmp() {
    auto e = Filtered();
    static const std::pair<const char*, CmpOp> ops[] = {{"==", CmpOp::Eq}, {"!=", CmpOp::Ne}, {"<>", CmpOp::Ne},
                                                        {"<", CmpOp::Lt},  {">", CmpOp::Gt},  {"<=", CmpOp::Le},
                                                        {">=", CmpOp::Ge}};
    for (const auto& [sym, op] : ops) {
      if (IsSym(sym)) {
        p_++;
        auto c = Bin(Expr::Cmp, std::move(e), Filtered());
        c->cmp = op;
        return c;
      }
    }
    if (IsName("in")) {
      p_++;
      auto c = Bin(Expr::Cmp, std::move(e), Filtered());
      c->cmp = CmpOp::In;
      return c;
    }
    if (IsName("not") && Peek(1).kind == Tok::Name && Peek(1).text == "in") {
      p_ += 2;
      auto c = Bin(Expr::Cmp, std::move(e), Filtered());
      c->cmp = CmpOp::NotIn;
      return c;
    }
    return e;
  }
  ExprP Primary() {
    const Tok& t = t_[p_];
    auto e = std::make_unique<Expr>();
    if (t.kind == Tok::Str) {
      e->lit = TVal::OfStr(t.text);
    } else if (t.kind == Tok::Num) {
      if (t.text.find('.') != std::string::npos) {
        e->lit = TVal::OfFloat(std::strtod(t.text.c_str(), nullptr));
      } else {
        errno = 0;
        long long v = std::strtoll(t.text.c_str(), nullptr, 10);
        if (errno == ERANGE) Fail(where_, line_, "number '" + t.text + "' out of range");
        e->lit = TVal::OfInt(v);
      }
    } else if (t.kind == Tok::Name) {
      if (t.text == "true" || t.text == "True") {
        e->lit = TVal::OfBool(true);
      } else if (t.text == "false" || t.text == "False") {
        e->lit = TVal::OfBool(false);
      } else if (t.text == "nil" || t.text == "None") {
      } else {
        e->op = Expr::Var;
        std::string_view s = t.text;
        size_t i = 0;
        while (i <= s.size()) {
          size_t j = s.find('.', i);
          if (j == std::string_view::npos) j = s.size();
          if (j == i) Fail(where_, line_, "bad variable '" + t.text + "'");
          e->path.emplace_back(s.substr(i, j - i));
          i = j + 1;
        }
      }
    } else if (t.kind == Tok::Sym && t.text == "(") {
      p_++;
      Count();
      auto inner = Or();
      if (!IsSym(")")) Fail(where_, line_, "')' expected");
      p_++;
      return inner;
    } else {
      Fail(where_, line_, t.kind == Tok::End ? "expression expected" : "unexpected '" + t.text + "'");
    }
    p_++;
    return e;
  }

  static constexpr int kMaxParts = 200;
  std::vector<Tok> t_;
  size_t p_ = 0;
  int made_ = 0;
  const std::string& where_;
  int line_;
};

// ---- the template text as tokens: text, {{ prints }} and {% tags %}

struct Piece {
  enum Kind { Text, Print, Tag };
  Kind kind;
  std::string_view text;  // the text, or the inside of the braces
  int line;
};

std::string_view Trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string_view FirstWord(std::string_view s, std::string_view* rest) {
  s = Trim(s);
  size_t sp = s.find_first_of(" \t\r\n");
  if (rest) *rest = sp == std::string_view::npos ? std::string_view() : Trim(s.substr(sp));
  return s.substr(0, sp);
}

class Scanner {
 public:
  Scanner(std::string_view src, const std::string& where) : s_(src), where_(where) {}

  std::vector<Piece> Run() {
    std::vector<Piece> out;
    bool trimNext = false;
    while (pos_ < s_.size()) {
      size_t open = s_.find('{', pos_);
      while (open != std::string_view::npos && open + 1 < s_.size() && std::string_view("{%#").find(s_[open + 1]) == std::string_view::npos) {
        open = s_.find('{', open + 1);
      }
      if (open == std::string_view::npos || open + 1 >= s_.size()) open = s_.size();
      std::string_view text = s_.substr(pos_, open - pos_);
      int textLine = line_;
      if (trimNext) {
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
      if (kind != '#' && innerEnd > innerStart && s_[innerEnd - 1] == '-') {
        trimNext = true;
        innerEnd--;
      }
      std::string_view inner = s_.substr(innerStart, innerEnd - innerStart);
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
          if (FirstWord(in, &endRest) == endName && (name == "comment" || endRest == rest)) {
            if (name == "verbatim" && tag > pos_) out.push_back({Piece::Text, s_.substr(pos_, tag - pos_), line_});
            Advance(tagEnd + 2);
            trimNext = trimAfter;
            break;
          }
          from = tag + 2;
        }
        continue;
      }
      out.push_back({Piece::Tag, inner, line});
    }
    return out;
  }

 private:
  void Advance(size_t to) {
    line_ += static_cast<int>(std::count(s_.begin() + static_cast<ptrdiff_t>(pos_), s_.begin() + static_cast<ptrdiff_t>(to), '\n'));
    pos_ = to;
  }

  std::string_view s_;
  const std::string& where_;
  size_t pos_ = 0;
  int line_ = 1;
};

// ---- the node tree

int& NestingDepth() {
  thread_local int depth = 0;
  return depth;
}

// Compiles a file named by a template: relative names are looked up in the template's own
// folder first, then from the working directory.
std::shared_ptr<const Compiled> CompileNamed(const std::string& file, const std::string& baseDir,
                                             const std::string& where, int line, const char* tag) {
  std::string path = file;
  if (!path.empty() && path[0] != '/' && !baseDir.empty()) {
    std::string candidate = baseDir + "/" + path;
    if (std::ifstream(candidate).good()) path = candidate;
  }
  if (++NestingDepth() > 32) {
    NestingDepth() = 0;
    Fail(where, line, std::string(tag) + ": more than 32 levels deep (does a template include or extend itself?)");
  }
  struct Leave {
    ~Leave() {
      if (NestingDepth() > 0) --NestingDepth();
    }
  } leave;
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(where, line, std::string(tag) + ": cannot read '" + file + "'");
  return CompileFile(path);
}

class Parser {
 public:
  Parser(std::vector<Piece> pieces, Compiled& out, const std::string& where)
      : p_(std::move(pieces)), c_(out), where_(where) {}

  void Top() {
    std::string stop;
    std::string_view rest;
    Body body = ParseBody({}, stop, rest);
    for (auto& n : body) c_.nodes.push_back(n.release());
    if (c_.parent) c_.blocks = c_.parent->blocks;
    for (const Node* b : own_) {
      auto& chain = c_.blocks[b->text];
      chain.insert(chain.begin(), b);
    }
  }

 private:
  [[noreturn]] void Err(const std::string& m) { Fail(where_, line_, m); }

  Body ParseBody(std::initializer_list<const char*> stops, std::string& stoppedAt, std::string_view& rest) {
    Body out;
    // Rendering recurses through nested tags: bound the depth so the stack is bounded.
    if (++depth_ > 64) Err("tags nested more than 64 deep");
    while (i_ < p_.size()) {
      const Piece& pc = p_[i_++];
      line_ = pc.line;
      if (pc.kind == Piece::Text) {
        auto n = NewNode(Node::Text);
        n->text = std::string(pc.text);
        out.push_back(std::move(n));
        continue;
      }
      bool first = !seenTag_;
      seenTag_ = true;
      if (pc.kind == Piece::Print) {
        auto n = NewNode(Node::Print);
        if (Trim(pc.text).empty()) Err("expression expected");
        ExprParser ep(pc.text, where_, line_);
        n->expr = ep.Full();
        ep.ExpectEnd();
        out.push_back(std::move(n));
        continue;
      }
      std::string_view args;
      std::string name(FirstWord(pc.text, &args));
      if (name.empty()) Err("tag name expected");
      for (const char* s : stops) {
        if (name == s) {
          stoppedAt = name;
          rest = args;
          depth_--;
          return out;
        }
      }
      if (name == "extends") {
        if (!first || depth_ != 1) Err("'extends' must be the first tag of the template");
        ExprParser ep(args, where_, line_);
        if (ep.Peek().kind != Tok::Str) Err("extends: a quoted file name expected");
        std::string file = ep.Peek().text;
        ep.Next();
        ep.ExpectEnd();
        c_.parent = CompileNamed(file, c_.baseDir, where_, line_, "extends");
        continue;
      }
      out.push_back(ParseTag(name, args));
    }
    if (stops.size() != 0) Err("'" + std::string(*(stops.end() - 1)) + "' expected before the end");
    depth_--;
    return out;
  }

  std::unique_ptr<Node> NewNode(Node::Kind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    return n;
  }

  std::unique_ptr<Node> ParseTag(const std::string& name, std::string_view args) {
    int line = line_;
    ExprParser ep(args, where_, line);
    std::string stop;
    std::string_view rest;
    auto body = [&](std::initializer_list<const char*> stops) { return ParseBody(stops, stop, rest); };
    // A body, then a second one after `middle` (empty when the tag ends without it).
    auto twoBodies = [&](Node& n, const char* middle, const char* end) {
      n.bodies.push_back(body({middle, end}));
      n.bodies.emplace_back();
      if (stop == middle) n.bodies[1] = body({end});
    };
    auto noArgs = [&] {
      if (!ep.AtEnd()) Err(name + ": unexpected '" + ep.Peek().text + "'");
    };
    if (name == "if") {
      auto n = NewNode(Node::If);
      if (Trim(args).empty()) Err("expression expected");
      n->exprs.push_back(ep.Full());
      ep.ExpectEnd();
      while (true) {
        n->bodies.push_back(body({"elif", "else", "endif"}));
        if (stop == "elif") {
          if (Trim(rest).empty()) Err("expression expected");
          ExprParser cond(rest, where_, line_);
          n->exprs.push_back(cond.Full());
          cond.ExpectEnd();
          continue;
        }
        if (stop == "else") n->bodies.push_back(body({"endif"}));
        break;
      }
      return n;
    }
    if (name == "for") {
      auto n = NewNode(Node::For);
      const char* shape = "for: 'x in list' expected";
      n->value = ep.Ident(shape);
      if (ep.IsSym(",")) {
        ep.Next();
        n->key = n->value;
        n->value = ep.Ident(shape);
      }
      if (!ep.IsName("in")) Err(shape);
      ep.Next();
      n->expr = ep.Filtered();
      while (!ep.AtEnd()) {
        if (ep.IsName("reversed")) {
          n->reversed = true;
        } else if (ep.IsName("sorted")) {
          n->sorted = true;
        } else {
          Err("for: unexpected '" + ep.Peek().text + "'");
        }
        ep.Next();
      }
      twoBodies(*n, "empty", "endfor");
      return n;
    }
    if (name == "block") {
      auto n = NewNode(Node::Block);
      n->text = ep.Ident("block: a name expected");
      noArgs();
      for (const Node* b : own_) {
        if (b->text == n->text) Err("block '" + n->text + "' defined twice");
      }
      own_.push_back(n.get());
      n->bodies.push_back(body({"endblock"}));
      std::string_view endName = Trim(rest);
      if (!endName.empty() && endName != n->text) {
        Err("endblock: '" + n->text + "' expected, found '" + std::string(endName) + "'");
      }
      return n;
    }
    if (name == "include") {
      auto n = NewNode(Node::Include);
      if (ep.Peek().kind != Tok::Str) Err("include: a quoted file name expected");
      std::string file = ep.Peek().text;
      ep.Next();
      if (ep.IsName("with")) {
        ep.Next();
        Assignments(ep, n->assigns, "include");
        if (n->assigns.empty()) Err("include: 'name=value' expected after 'with'");
      }
      if (ep.IsName("only")) {
        ep.Next();
        n->flag = true;
      }
      noArgs();
      n->included = CompileNamed(file, c_.baseDir, where_, line, "include");
      return n;
    }
    if (name == "with") {
      auto n = NewNode(Node::With);
      if (ep.Peek(1).kind == Tok::Sym && ep.Peek(1).text == "=") {
        Assignments(ep, n->assigns, "with");
      } else {
        ExprP value = ep.Filtered();
        if (!ep.IsName("as")) Err("with: 'name=value' or 'value as name' expected");
        ep.Next();
        n->assigns.emplace_back(ep.Ident("with: a name expected after 'as'"), std::move(value));
      }
      if (n->assigns.empty()) Err("with: 'name=value' or 'value as name' expected");
      noArgs();
      n->bodies.push_back(body({"endwith"}));
      return n;
    }
    if (name == "set") {
      auto n = NewNode(Node::Set);
      n->text = ep.Ident("set: 'name = value' expected");
      if (!ep.IsSym("=")) Err("set: 'name = value' expected");
      ep.Next();
      n->expr = ep.Full();
      noArgs();
      return n;
    }
    if (name == "autoescape") {
      auto n = NewNode(Node::Autoescape);
      if (ep.IsName("on") || ep.IsName("off")) {
        n->flag = ep.Peek().text == "on";
        ep.Next();
      } else {
        Err("autoescape: 'on' or 'off' expected");
      }
      noArgs();
      n->bodies.push_back(body({"endautoescape"}));
      return n;
    }
    if (name == "firstof" || name == "cycle" || name == "ifchanged") {
      auto n = NewNode(name == "firstof" ? Node::Firstof : name == "cycle" ? Node::Cycle : Node::Ifchanged);
      while (!ep.AtEnd() && !(n->kind == Node::Cycle && ep.IsName("as"))) n->exprs.push_back(ep.Filtered());
      if (ep.IsName("as")) {
        ep.Next();
        n->text = ep.Ident("cycle: a name expected after 'as'");
        if (ep.IsName("silent")) {
          ep.Next();
          n->flag = true;
        }
      }
      noArgs();
      if (n->kind != Node::Ifchanged && n->exprs.empty()) Err(name + ": at least one value expected");
      if (n->kind == Node::Ifchanged) twoBodies(*n, "else", "endifchanged");
      return n;
    }
    if (name == "spaceless") {
      auto n = NewNode(Node::Spaceless);
      noArgs();
      n->bodies.push_back(body({"endspaceless"}));
      return n;
    }
    if (name == "filter") {
      auto n = NewNode(Node::FilterBlock);
      auto slot = std::make_unique<Expr>();
      slot->op = Expr::Slot;
      if (ep.AtEnd()) Err("filter: a filter name expected");
      n->expr = ep.Chain(std::move(slot), false);
      noArgs();
      n->bodies.push_back(body({"endfilter"}));
      return n;
    }
    if (name == "now") {
      auto n = NewNode(Node::Now);
      if (ep.Peek().kind != Tok::Str) Err("now: a quoted format expected");
      n->text = ep.Peek().text;
      ep.Next();
      if (ep.IsName("as")) {
        ep.Next();
        n->value = ep.Ident("now: a name expected after 'as'");
      }
      noArgs();
      return n;
    }
    if (name == "templatetag") {
      static const std::pair<const char*, const char*> marks[] = {
          {"openblock", "{%"},   {"closeblock", "%}"}, {"openvariable", "{{"}, {"closevariable", "}}"},
          {"openbrace", "{"},    {"closebrace", "}"},  {"opencomment", "{#"},  {"closecomment", "#}"}};
      std::string_view which = Trim(args);
      for (const auto& [k, v] : marks) {
        if (which == k) {
          auto n = NewNode(Node::Text);
          n->text = v;
          return n;
        }
      }
      Err("templatetag: unknown mark '" + std::string(which) + "'");
    }
    if (name == "lorem") {
      auto n = NewNode(Node::Lorem);
      if (ep.Peek().kind == Tok::Num) {
        n->count = std::clamp(std::atoi(ep.Peek().text.c_str()), 0, 10000);
        ep.Next();
      }
      if (ep.IsName("w") || ep.IsName("p") || ep.IsName("b")) {
        n->method = ep.Peek().text[0];
        ep.Next();
      }
      if (ep.IsName("random")) {
        n->flag = true;
        ep.Next();
      }
      noArgs();
      return n;
    }
    if (name.rfind("end", 0) == 0 || name == "else" || name == "elif" || name == "empty") Err("unexpected '" + name + "'");
    Err("unknown tag '" + name + "'");
  }

  void Assignments(ExprParser& ep, std::vector<std::pair<std::string, ExprP>>& out, const std::string& tag) {
    while (ep.Peek().kind == Tok::Name && ep.Peek(1).kind == Tok::Sym && ep.Peek(1).text == "=") {
      std::string name = ep.Ident((tag + ": a plain name expected before '='").c_str());
      ep.Next();
      out.emplace_back(std::move(name), ep.Filtered());
    }
  }

  std::vector<Piece> p_;
  size_t i_ = 0;
  Compiled& c_;
  const std::string& where_;
  int line_ = 1;
  int depth_ = 0;
  bool seenTag_ = false;
  std::vector<const Node*> own_;  // this template's blocks
};

// ---- rendering

const char* const kLoremCommon =
    "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor incididunt ut labore et "
    "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex "
    "ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
    "nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit "
    "anim id est laborum.";

std::vector<std::string> LoremWords() {
  std::vector<std::string> words;
  std::string_view s = kLoremCommon;
  while (!s.empty()) {
    size_t sp = s.find(' ');
    std::string_view w = s.substr(0, sp);
    while (!w.empty() && (w.back() == ',' || w.back() == '.')) w.remove_suffix(1);
    std::string word(w);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    words.push_back(std::move(word));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return words;
}

std::mt19937_64& EngineRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

struct Var {
  std::string_view name;
  TVal value;
};

struct Loop {
  size_t index = 0, count = 0;
  // The last output or values of each ifchanged inside this loop.
  std::vector<std::pair<const Node*, std::string>> changed;
};

int CompareVals(const TVal& a, const TVal& b, bool& comparable) {
  comparable = true;
  if (a.IsNumber() && b.IsNumber()) {
    if (a.kind == TVal::Int && b.kind == TVal::Int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    double x = a.Number(), y = b.Number();
    if (std::isnan(x) || std::isnan(y)) {
      comparable = false;
      return 1;
    }
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind == TVal::Str && b.kind == TVal::Str) {
    int c = a.Text().compare(b.Text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.kind == TVal::Bool && b.kind == TVal::Bool) return a.b == b.b ? 0 : a.b ? 1 : -1;
  if (a.kind == TVal::Nil && b.kind == TVal::Nil) return 0;
  if (a.kind == TVal::Time && b.kind == TVal::Time) return a.When().Before(b.When()) ? -1 : b.When().Before(a.When()) ? 1 : 0;
  comparable = false;
  return 1;
}

bool Contains(const TVal& hay, const TVal& needle) {
  if (hay.kind == TVal::Str) return hay.Text().find(needle.Print()) != std::string_view::npos;
  if (hay.kind == TVal::Map) return hay.node->Find(needle.Print()) != nullptr;
  if (hay.kind == TVal::List) {
    for (const Data& e : hay.node->list) {
      bool ok;
      if (CompareVals(TVal::OfNode(e), needle, ok) == 0 && ok) return true;
    }
  }
  return false;
}

class Renderer {
 public:
  Renderer(const Data& data, RenderState& rs) : data_(data), rs_(rs) {}

  void Template(const Compiled& t, std::string& out) {
    const Compiled* root = &t;
    while (root->parent) root = root->parent.get();
    auto* savedBlocks = blocks_;
    blocks_ = &t.blocks;
    Run(root->nodes, out);
    blocks_ = savedBlocks;
  }

 private:
  template <class Nodes>
  void Run(const Nodes& nodes, std::string& out) {
    for (const auto& n : nodes) One(*n, out);
  }

  void Print(const TVal& v, std::string& out) {
    bool escape = rs_.autoescape && !v.safe;
    if (v.kind == TVal::Str) {
      if (escape) {
        AppendHtmlEscaped(out, v.Text());
      } else {
        out += v.Text();
      }
    } else if (escape && (v.kind == TVal::List || v.kind == TVal::Map)) {
      AppendHtmlEscaped(out, v.Print());
    } else {
      v.AppendTo(out);
    }
  }

  // Variables set inside a body end with it.
  struct VarMark {
    std::vector<Var>& vars;
    size_t size;
    explicit VarMark(std::vector<Var>& v) : vars(v), size(v.size()) {}
    ~VarMark() { vars.erase(vars.begin() + static_cast<ptrdiff_t>(size), vars.end()); }
  };

  void One(const Node& n, std::string& out) {
    switch (n.kind) {
      case Node::Text: out += n.text; return;
      case Node::Print: Print(Eval(*n.expr), out); return;
      case Node::If: {
        for (size_t i = 0; i < n.exprs.size(); i++) {
          if (Eval(*n.exprs[i]).Truthy()) {
            Run(n.bodies[i], out);
            return;
          }
        }
        if (n.bodies.size() > n.exprs.size()) Run(n.bodies.back(), out);
        return;
      }
      case Node::For: RunFor(n, out); return;
      case Node::Include: {
        VarMark mark(vars_);
        size_t savedFloor = floor_, savedLoopFloor = loopFloor_;
        bool savedData = dataVisible_;
        std::vector<Var> assigned;
        for (const auto& [name, e] : n.assigns) assigned.push_back({name, Eval(*e)});
        if (n.flag) {
          floor_ = vars_.size();
          loopFloor_ = loops_.size();
          dataVisible_ = false;
        }
        for (auto& v : assigned) vars_.push_back(std::move(v));
        // block.Super inside the included file is about its own blocks only.
        auto savedSupers = std::move(supers_);
        supers_.clear();
        Template(*n.included, out);
        supers_ = std::move(savedSupers);
        floor_ = savedFloor;
        loopFloor_ = savedLoopFloor;
        dataVisible_ = savedData;
        return;
      }
      case Node::Block: {
        auto it = blocks_->find(n.text);
        if (it == blocks_->end()) {
          Run(n.bodies[0], out);
          return;
        }
        RunBlock(it->second, 0, out);
        return;
      }
      case Node::With: {
        VarMark mark(vars_);
        std::vector<Var> assigned;
        for (const auto& [name, e] : n.assigns) assigned.push_back({name, Eval(*e)});
        for (auto& v : assigned) vars_.push_back(std::move(v));
        Run(n.bodies[0], out);
        return;
      }
      case Node::Set: {
        TVal v = Eval(*n.expr);
        vars_.push_back({n.text, std::move(v)});
        return;
      }
      case Node::Autoescape: {
        bool saved = rs_.autoescape;
        rs_.autoescape = n.flag;
        Run(n.bodies[0], out);
        rs_.autoescape = saved;
        return;
      }
      case Node::Firstof: {
        for (const auto& e : n.exprs) {
          TVal v = Eval(*e);
          if (v.Truthy()) {
            Print(v, out);
            return;
          }
        }
        return;
      }
      case Node::Cycle: {
        size_t* counter = nullptr;
        for (auto& [node, c] : cycles_) {
          if (node == &n) counter = &c;
        }
        if (!counter) counter = &cycles_.emplace_back(&n, 0).second;
        TVal v = Eval(*n.exprs[*counter % n.exprs.size()]);
        ++*counter;
        if (!n.text.empty()) vars_.push_back({n.text, v});
        if (!n.flag) Print(v, out);
        return;
      }
      case Node::Ifchanged: RunIfchanged(n, out); return;
      case Node::Spaceless: {
        std::string inner;
        Run(n.bodies[0], inner);
        out += Spaceless(inner);
        return;
      }
      case Node::Now: {
        TVal v = TVal::OfStr(FormatTime(ZonedTime::Now(TimeZone::Local()), n.text));
        if (!n.value.empty()) {
          vars_.push_back({n.value, std::move(v)});
        } else {
          Print(v, out);
        }
        return;
      }
      case Node::FilterBlock: {
        std::string inner;
        Run(n.bodies[0], inner);
        TVal savedSlot = std::move(slot_);
        slot_ = TVal::OfStr(std::move(inner), true);
        TVal v = Eval(*n.expr);
        slot_ = std::move(savedSlot);
        Print(v, out);
        return;
      }
      case Node::Lorem: Lorem(n, out); return;
    }
  }

  void RunBlock(const std::vector<const Node*>& chain, size_t at, std::string& out) {
    supers_.push_back({&chain, at});
    VarMark mark(vars_);
    Run(chain[at]->bodies[0], out);
    supers_.pop_back();
  }

  // The parent's version of the block being rendered, as safe text.
  TVal Super() {
    if (supers_.empty()) return TVal();
    auto [chain, at] = supers_.back();
    if (at + 1 >= chain->size()) return TVal();
    std::string inner;
    RunBlock(*chain, at + 1, inner);
    return TVal::OfStr(std::move(inner), true);
  }

  void RunFor(const Node& n, std::string& out) {
    TVal list = Eval(*n.expr);
    size_t count = 0;
    if (list.kind == TVal::List) {
      count = list.node->list.size();
    } else if (list.kind == TVal::Map) {
      count = list.node->map.size();
    } else if (list.kind == TVal::Str) {
      count = Utf8Length(list.Text());
    }
    if (count == 0) {
      VarMark mark(vars_);
      Run(n.bodies[1], out);
      return;
    }
    // Characters of a text are loop items of their own.
    std::vector<std::string> chars;
    if (list.kind == TVal::Str) {
      std::string_view s = list.Text();
      for (size_t p = 0; p < s.size();) {
        size_t q = p + Utf8Offset(s.substr(p), 1);
        chars.emplace_back(s.substr(p, q - p));
        p = q;
      }
    }
    auto item = [&](size_t i, TVal& key, TVal& value) {
      if (list.kind == TVal::List) {
        key = TVal::OfInt(static_cast<int64_t>(i));
        value = TVal::OfNode(list.node->list[i]);
      } else if (list.kind == TVal::Map) {
        key = TVal();
        key.kind = TVal::Str;
        key.sref = &list.node->map[i].first;
        value = TVal::OfNode(list.node->map[i].second);
      } else {
        key = TVal::OfInt(static_cast<int64_t>(i));
        value = TVal();
        value.kind = TVal::Str;
        value.sref = &chars[i];
      }
    };
    std::vector<size_t> order;
    if (n.sorted) {
      order.resize(count);
      for (size_t i = 0; i < count; i++) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        TVal kx, vx, ky, vy;
        item(x, kx, vx);
        item(y, ky, vy);
        bool ok;
        int c = list.kind == TVal::Map ? CompareVals(kx, ky, ok) : CompareVals(vx, vy, ok);
        return ok && c < 0;
      });
    }
    VarMark mark(vars_);
    // A map walked with one variable gives its keys.
    bool oneVarMap = n.key.empty() && list.kind == TVal::Map;
    if (!n.key.empty()) vars_.push_back({n.key, TVal()});
    vars_.push_back({n.value, TVal()});
    size_t base = vars_.size();
    loops_.push_back(Loop{0, count, {}});
    size_t loopAt = loops_.size() - 1;
    struct PopLoop {
      std::vector<Loop>& loops;
      ~PopLoop() { loops.pop_back(); }
    } popLoop{loops_};
    for (size_t step = 0; step < count; step++) {
      size_t pos = n.reversed ? count - 1 - step : step;
      if (n.sorted) pos = order[pos];
      vars_.erase(vars_.begin() + static_cast<ptrdiff_t>(base), vars_.end());
      TVal key, value;
      item(pos, key, value);
      if (oneVarMap) value = std::move(key);
      if (!n.key.empty()) vars_[base - 2].value = std::move(key);
      vars_[base - 1].value = std::move(value);
      loops_[loopAt].index = step;
      Run(n.bodies[0], out);
    }
  }

  void RunIfchanged(const Node& n, std::string& out) {
    std::string inner, seen;
    if (n.exprs.empty()) {
      Run(n.bodies[0], inner);
      seen = inner;
    } else {
      for (const auto& e : n.exprs) {
        TVal v = Eval(*e);
        seen += static_cast<char>(v.kind);
        v.AppendTo(seen);
        seen += '\0';
      }
    }
    bool changed = true;
    if (loops_.size() > loopFloor_) {
      auto& memo = loops_.back().changed;
      auto it = std::find_if(memo.begin(), memo.end(), [&](const auto& m) { return m.first == &n; });
      if (it == memo.end()) {
        memo.emplace_back(&n, seen);
      } else {
        changed = it->second != seen;
        it->second = seen;
      }
    }
    if (!changed) {
      Run(n.bodies[1], out);
    } else if (n.exprs.empty()) {
      out += inner;
    } else {
      Run(n.bodies[0], out);
    }
  }

  static std::string Spaceless(std::string_view s) {
    std::string out;
    s = Trim(s);
    for (size_t i = 0; i < s.size(); i++) {
      out += s[i];
      if (s[i] == '>') {
        size_t j = i + 1;
        while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) j++;
        if (j < s.size() && s[j] == '<') i = j - 1;
      }
    }
    return out;
  }

  void Lorem(const Node& n, std::string& out) {
    static const std::vector<std::string> words = LoremWords();
    auto pick = [&](size_t i) -> const std::string& {
      return n.flag ? words[EngineRandom()() % words.size()] : words[i % words.size()];
    };
    if (n.method == 'w') {
      for (int i = 0; i < n.count; i++) {
        if (i) out += ' ';
        out += pick(static_cast<size_t>(i));
      }
      return;
    }
    for (int i = 0; i < n.count; i++) {
      std::string para;
      if (i == 0 && !n.flag) {
        para = kLoremCommon;
      } else {
        size_t len = 20 + EngineRandom()() % 30;
        for (size_t w = 0; w < len; w++) {
          const std::string& word = words[EngineRandom()() % words.size()];
          if (w) para += ' ';
          para += word;
        }
        para[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(para[0])));
        para += '.';
      }
      if (n.method == 'p') {
        out += "<p>" + para + "</p>";
        if (i + 1 < n.count) out += "\n\n";
      } else {
        if (i) out += "\n\n";
        out += para;
      }
    }
  }

  TVal LoopMember(size_t at, const std::vector<std::string>& path, size_t i) {
    // forloop.parentloop.parentloop.counter
    while (i < path.size() && (path[i] == "parentloop" || path[i] == "Parentloop")) {
      if (at <= loopFloor_) return TVal();
      at--;
      i++;
    }
    if (i + 1 != path.size()) return TVal();
    const Loop& l = loops_[at - 1];
    std::string m = path[i];
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    if (m == "counter") return TVal::OfInt(static_cast<int64_t>(l.index + 1));
    if (m == "counter0") return TVal::OfInt(static_cast<int64_t>(l.index));
    if (m == "revcounter") return TVal::OfInt(static_cast<int64_t>(l.count - l.index));
    if (m == "revcounter0") return TVal::OfInt(static_cast<int64_t>(l.count - l.index - 1));
    if (m == "first") return TVal::OfBool(l.index == 0);
    if (m == "last") return TVal::OfBool(l.index + 1 == l.count);
    return TVal();
  }

  TVal Lookup(const std::vector<std::string>& path) {
    const std::string& head = path[0];
    TVal cur;
    bool found = false;
    for (size_t k = vars_.size(); k > floor_; k--) {
      if (vars_[k - 1].name == head) {
        cur = vars_[k - 1].value;
        found = true;
        break;
      }
    }
    if (!found) {
      if (head == "forloop") return loops_.size() > loopFloor_ ? LoopMember(loops_.size(), path, 1) : TVal();
      if (head == "block" && path.size() == 2 && (path[1] == "Super" || path[1] == "super")) return Super();
      const Data* v = dataVisible_ ? data_.Find(head) : nullptr;
      if (!v) return TVal();
      cur = TVal::OfNode(*v);
    }
    for (size_t i = 1; i < path.size(); i++) {
      const std::string& part = path[i];
      if (cur.kind == TVal::Map) {
        const Data* v = cur.node->Find(part);
        if (!v) return TVal();
        cur = TVal::OfNode(*v);
      } else if (cur.kind == TVal::List && !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit)) {
        size_t idx = std::strtoull(part.c_str(), nullptr, 10);
        if (idx >= cur.node->list.size()) return TVal();
        cur = TVal::OfNode(cur.node->list[idx]);
      } else {
        return TVal();
      }
    }
    return cur;
  }

  TVal Eval(const Expr& e) {
    switch (e.op) {
      case Expr::Lit: {
        if (e.lit.kind != TVal::Str) return e.lit;
        // A text literal is lent, not copied.
        TVal t;
        t.kind = TVal::Str;
        t.sref = &e.lit.s;
        return t;
      }
      case Expr::Var: return Lookup(e.path);
      case Expr::Slot: return slot_;
      case Expr::Not: return TVal::OfBool(!Eval(*e.a).Truthy());
      case Expr::And: return TVal::OfBool(Eval(*e.a).Truthy() && Eval(*e.b).Truthy());
      case Expr::Or: return TVal::OfBool(Eval(*e.a).Truthy() || Eval(*e.b).Truthy());
      case Expr::Cmp: {
        TVal a = Eval(*e.a), b = Eval(*e.b);
        if (e.cmp == CmpOp::In) return TVal::OfBool(Contains(b, a));
        if (e.cmp == CmpOp::NotIn) return TVal::OfBool(!Contains(b, a));
        bool ok;
        int c = CompareVals(a, b, ok);
        switch (e.cmp) {
          case CmpOp::Eq: return TVal::OfBool(ok && c == 0);
          case CmpOp::Ne: return TVal::OfBool(!ok || c != 0);
          case CmpOp::Lt: return TVal::OfBool(ok && c < 0);
          case CmpOp::Gt: return TVal::OfBool(ok && c > 0);
          case CmpOp::Le: return TVal::OfBool(ok && c <= 0);
          default: return TVal::OfBool(ok && c >= 0);
        }
      }
      case Expr::Filter: {
        TVal in = Eval(*e.a);
        TVal param = e.hasArg ? Eval(*e.b) : TVal();
        try {
          return e.filter->fn(in, param, e.hasArg, rs_);
        } catch (const FilterError& err) {
          throw TemplateError(e.where + err.what());
        }
      }
    }
    return TVal();
  }

  const Data& data_;
  RenderState& rs_;
  std::vector<Var> vars_;
  std::vector<Loop> loops_;
  size_t floor_ = 0, loopFloor_ = 0;  // include ... only hides what is below
  bool dataVisible_ = true;
  const std::unordered_map<std::string, std::vector<const Node*>>* blocks_ = nullptr;
  std::vector<std::pair<const std::vector<const Node*>*, size_t>> supers_;
  std::vector<std::pair<const Node*, size_t>> cycles_;
  TVal slot_;
};

std::shared_ptr<const Compiled> CompileAs(std::string_view text, const std::string& baseDir, const std::string& name) {
  auto c = std::make_shared<Compiled>();
  c->baseDir = baseDir;
  c->name = name;
  std::string where = name.empty() ? "template: " : "template: " + name + ": ";
  Scanner sc(text, where);
  Parser p(sc.Run(), *c, where);
  p.Top();
  return c;
}

}  // namespace

std::shared_ptr<const Compiled> Compile(std::string_view text, const std::string& baseDir) {
  return CompileAs(text, baseDir, "");
}

std::shared_ptr<const Compiled> CompileFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TemplateError("template: cannot read '" + path + "'");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw TemplateError("template: cannot read '" + path + "'");
  size_t slash = path.rfind('/');
  return CompileAs(ss.str(), slash == std::string::npos ? "" : path.substr(0, slash), path);
}

void Render(const Compiled& t, const Data& data, std::string& out) {
  RenderState rs;
  Renderer r(data, rs);
  // The last rendering's size: the text is usually as long again, so it grows only once.
  out.reserve(out.size() + t.sizeHint.load(std::memory_order_relaxed));
  size_t start = out.size();
  r.Template(t, out);
  t.sizeHint.store(out.size() - start, std::memory_order_relaxed);
}

std::string Render(const Compiled& t, const Data& data) {
  std::string out;
  Render(t, data, out);
  return out;
}

}  // namespace zarn::tpl
