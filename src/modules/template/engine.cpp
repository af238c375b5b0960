#include "modules/template/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace zarn::tpl {

// ---- values

TVal TVal::OfNode(const NativeValue& n) {
  if (n.IsBool()) return OfBool(n.AsBool());
  if (n.IsNumber()) return OfFloat(n.AsNumber());
  if (n.IsString()) return OfStr(n.AsString());
  TVal t;
  if (n.IsList()) t.kind = List;
  if (n.IsMap()) t.kind = Map;
  if (t.kind != Nil) t.node = &n;
  return t;
}

bool TVal::Truthy() const {
  switch (kind) {
    case Nil: return false;
    case Bool: return b;
    case Int: return i != 0;
    case Float: return f != 0;
    case Str: return !s.empty();
    case List: return !node->AsList().empty();
    case Map: return !node->AsMap().empty();
  }
  return false;
}

std::string TVal::Print() const {
  switch (kind) {
    case Nil: return "";
    case Bool: return b ? "True" : "False";
    case Int: return std::to_string(i);
    case Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%f", f);
      return buf;
    }
    case Str: return s;
    case List: {
      std::string out = "[";
      for (const NativeValue& e : node->AsList()) {
        if (out.size() > 1) out += ' ';
        out += OfNode(e).Print();
      }
      return out + "]";
    }
    case Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : node->AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + OfNode(v).Print();
      }
      return out + "]";
    }
  }
  return "";
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

const NativeValue& RenderState::Keep(NativeValue v) {
  kept.push_back(std::make_unique<NativeValue>(std::move(v)));
  return *kept.back();
}

// ---- the filter table

namespace {

struct FilterTable {
  std::shared_mutex lock;
  // Entries are never removed, so a pointer found once stays valid.
  std::map<std::string, std::unique_ptr<FilterFn>> map;
};
FilterTable& Filters();

const FilterFn* FindFilter(const std::string& name) {
  FilterTable& t = Filters();
  std::shared_lock<std::shared_mutex> g(t.lock);
  auto it = t.map.find(name);
  return it == t.map.end() ? nullptr : it->second.get();
}

double Num(const TVal& v) {
  switch (v.kind) {
    case TVal::Int: return static_cast<double>(v.i);
    case TVal::Float: return v.f;
    case TVal::Bool: return v.b ? 1 : 0;
    case TVal::Str: {
      char* end = nullptr;
      double d = std::strtod(v.s.c_str(), &end);
      return end && *end == '\0' && !v.s.empty() ? d : 0;
    }
    default: return 0;
  }
}

std::string Text(const TVal& v) { return v.Print(); }

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void AddBuiltins(FilterTable& t) {
  auto add = [&](const char* name, FilterFn fn) { t.map[name] = std::make_unique<FilterFn>(std::move(fn)); };
  add("safe", [](const TVal& in, const TVal&, bool, RenderState&) {
    TVal out = in.kind == TVal::Str ? in : TVal::OfStr(in.Print());
    out.safe = true;
    return out;
  });
  add("escape", [](const TVal& in, const TVal&, bool, RenderState&) {
    return in.safe ? in : TVal::OfStr(HtmlEscape(in.Print()), true);
  });
  add("upper", [](const TVal& in, const TVal&, bool, RenderState&) {
    std::string s = in.Print();
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return TVal::OfStr(s, in.safe);
  });
  add("lower", [](const TVal& in, const TVal&, bool, RenderState&) {
    std::string s = in.Print();
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return TVal::OfStr(s, in.safe);
  });
  add("title", [](const TVal& in, const TVal&, bool, RenderState&) {
    std::string s = in.Print();
    bool start = true;
    for (char& c : s) {
      unsigned char u = static_cast<unsigned char>(c);
      c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = std::isspace(u) != 0;
    }
    return TVal::OfStr(s, in.safe);
  });
  add("length", [](const TVal& in, const TVal&, bool, RenderState&) {
    if (in.kind == TVal::List) return TVal::OfInt(static_cast<int64_t>(in.node->AsList().size()));
    if (in.kind == TVal::Map) return TVal::OfInt(static_cast<int64_t>(in.node->AsMap().size()));
    if (in.kind == TVal::Str) return TVal::OfInt(static_cast<int64_t>(Utf8Length(in.s)));
    return TVal::OfInt(0);
  });
  add("default", [](const TVal& in, const TVal& p, bool, RenderState&) { return in.Truthy() ? in : p; });
  add("join", [](const TVal& in, const TVal& p, bool has, RenderState&) {
    if (in.kind != TVal::List) return in;
    std::string sep = has ? Text(p) : "", out;
    bool first = true;
    for (const NativeValue& e : in.node->AsList()) {
      if (!first) out += sep;
      first = false;
      out += TVal::OfNode(e).Print();
    }
    return TVal::OfStr(out);
  });
  add("floatformat", [](const TVal& in, const TVal& p, bool has, RenderState&) {
    double d = Num(in);
    int digits = has ? static_cast<int>(Num(p)) : 1;
    if (!has && d == std::trunc(d)) digits = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", std::clamp(digits, 0, 20), d);
    return TVal::OfStr(buf);
  });
  add("integer", [](const TVal& in, const TVal&, bool, RenderState&) {
    double d = Num(in);
    return TVal::OfInt(std::isfinite(d) ? static_cast<int64_t>(d) : 0);
  });
  add("add", [](const TVal& in, const TVal& p, bool, RenderState&) {
    if (in.kind == TVal::Str && p.kind == TVal::Str) return TVal::OfStr(in.s + p.s);
    if (in.kind == TVal::Int && p.kind == TVal::Int) return TVal::OfInt(in.i + p.i);
    return TVal::OfFloat(Num(in) + Num(p));
  });
  add("first", [](const TVal& in, const TVal&, bool, RenderState&) {
    if (in.kind == TVal::List && !in.node->AsList().empty()) return TVal::OfNode(in.node->AsList().front());
    if (in.kind == TVal::Str && !in.s.empty()) return TVal::OfStr(in.s.substr(0, 1));
    return TVal();
  });
  add("last", [](const TVal& in, const TVal&, bool, RenderState&) {
    if (in.kind == TVal::List && !in.node->AsList().empty()) return TVal::OfNode(in.node->AsList().back());
    if (in.kind == TVal::Str && !in.s.empty()) return TVal::OfStr(in.s.substr(in.s.size() - 1));
    return TVal();
  });
  add("truncatechars", [](const TVal& in, const TVal& p, bool, RenderState&) {
    std::string s = in.Print();
    size_t n = static_cast<size_t>(std::max(0.0, Num(p)));
    if (Utf8Length(s) <= n) return TVal::OfStr(s, in.safe);
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
      i++;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
      count++;
    }
    return TVal::OfStr(s.substr(0, i) + "...", in.safe);
  });
}

FilterTable& Filters() {
  static FilterTable* t = [] {
    auto* f = new FilterTable();
    AddBuiltins(*f);
    return f;
  }();
  return *t;
}

}  // namespace

bool RegisterFilter(const std::string& name, FilterFn fn) {
  FilterTable& t = Filters();
  std::unique_lock<std::shared_mutex> g(t.lock);
  if (t.map.count(name)) return false;
  t.map[name] = std::make_unique<FilterFn>(std::move(fn));
  return true;
}

// ---- the compiled form

struct Expr {
  enum Op { Lit, Var, Filter, Not, And, Or, Cmp };
  Op op = Lit;
  TVal lit;
  std::vector<std::string> path;  // Var
  std::string cmp;                // Cmp
  const FilterFn* filter = nullptr;
  bool hasArg = false;
  std::unique_ptr<Expr> a, b;
};

struct Node {
  enum Kind { Text, Print, If, For, Include };
  Kind kind = Text;
  std::string text;  // Text; Include: the path
  std::unique_ptr<Expr> expr;
  // If: one branch per if/elif with its condition, then an else branch without one.
  std::vector<std::pair<std::unique_ptr<Expr>, std::vector<Node*>>> branches;
  std::vector<Node*> elseBody;
  // For
  std::string key, value;
  bool reversed = false;
  std::vector<Node*> body, empty;
  std::shared_ptr<const Compiled> included;
  ~Node() {
    for (Node* n : body) delete n;
    for (Node* n : empty) delete n;
    for (Node* n : elseBody) delete n;
    for (auto& br : branches) {
      for (Node* n : br.second) delete n;
    }
  }
};

Compiled::~Compiled() {
  for (Node* n : nodes) delete n;
}

namespace {

// ---- tag and expression parsing

struct Tok {
  enum Kind { End, Name, Str, Num, Sym };
  Kind kind = End;
  std::string text;
};

std::vector<Tok> Lex(std::string_view s, int line) {
  std::vector<Tok> out;
  size_t i = 0;
  auto fail = [&](const std::string& m) { throw TemplateError("template: line " + std::to_string(line) + ": " + m); };
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      i++;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.')) j++;
      out.push_back({Tok::Name, std::string(s.substr(i, j - i))});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i + 1;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) j++;
      out.push_back({Tok::Num, std::string(s.substr(i, j - i))});
      i = j;
    } else if (c == '"' || c == '\'') {
      std::string v;
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) {
        if (s[j] == '\\' && j + 1 < s.size()) j++;
        v += s[j++];
      }
      if (j >= s.size()) fail("unterminated string");
      out.push_back({Tok::Str, v});
      i = j + 1;
    } else {
      static const char* two[] = {"==", "!=", "<=", ">=", "&&", "||"};
      std::string sym(1, c);
      for (const char* t : two) {
        if (s.substr(i, 2) == t) sym = t;
      }
      if (std::string_view("|:()<>!,").find(c) == std::string_view::npos && sym.size() == 1) {
        fail(std::string("unexpected character '") + c + "'");
      }
      out.push_back({Tok::Sym, sym});
      i += sym.size();
    }
  }
  out.push_back({Tok::End, ""});
  return out;
}

class ExprParser {
 public:
  ExprParser(std::vector<Tok> toks, int line) : t_(std::move(toks)), line_(line) {}

  std::unique_ptr<Expr> Parse() {
    auto e = Or();
    if (t_[p_].kind != Tok::End) Fail("unexpected '" + t_[p_].text + "'");
    return e;
  }
  std::unique_ptr<Expr> Filtered() {
    auto e = Primary();
    while (IsSym("|")) {
      p_++;
      if (t_[p_].kind != Tok::Name) Fail("filter name expected");
      std::string name = t_[p_++].text;
      auto f = std::make_unique<Expr>();
      f->op = Expr::Filter;
      f->filter = FindFilter(name);
      if (!f->filter) Fail("filter '" + name + "' does not exist");
      f->a = std::move(e);
      if (IsSym(":")) {
        p_++;
        f->b = Primary();
        f->hasArg = true;
      }
      e = std::move(f);
    }
    return e;
  }
  const Tok& Peek() const { return t_[p_]; }
  void Next() { p_++; }
  bool AtEnd() const { return t_[p_].kind == Tok::End; }
  [[noreturn]] void Fail(const std::string& m) {
    throw TemplateError("template: line " + std::to_string(line_) + ": " + m);
  }

 private:
  bool IsSym(const char* s) const { return t_[p_].kind == Tok::Sym && t_[p_].text == s; }
  bool IsName(const char* s) const { return t_[p_].kind == Tok::Name && t_[p_].text == s; }

  std::unique_ptr<Expr> Bin(Expr::Op op, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->a = std::move(a);
    e->b = std::move(b);
    return e;
  }
  std::unique_ptr<Expr> Or() {
    auto e = And();
    while (IsName("or") || IsSym("||")) {
      p_++;
      e = Bin(Expr::Or, std::move(e), And());
    }
    return e;
  }
  std::unique_ptr<Expr> And() {
    auto e = NotE();
    while (IsName("and") || IsSym("&&")) {
      p_++;
      e = Bin(Expr::And, std::move(e), NotE());
    }
    return e;
  }
  std::unique_ptr<Expr> NotE() {
    if (IsName("not") || IsSym("!")) {
      p_++;
      return Bin(Expr::Not, NotE(), nullptr);
    }
    return Cmp();
  }
  std::unique_ptr<Expr> Cmp() {
    auto e = Filtered();
    static const char* ops[] = {"==", "!=", "<", ">", "<=", ">="};
    for (const char* op : ops) {
      if (IsSym(op)) {
        p_++;
        auto c = Bin(Expr::Cmp, std::move(e), Filtered());
        c->cmp = op;
        return c;
      }
    }
    if (IsName("in")) {
      p_++;
      auto c = Bin(Expr::Cmp, std::move(e), Filtered());
      c->cmp = "in";
      return c;
    }
    if (IsName("not") && t_[p_ + 1].kind == Tok::Name && t_[p_ + 1].text == "in") {
      p_ += 2;
      auto c = Bin(Expr::Cmp, std::move(e), Filtered());
      c->cmp = "in";
      return Bin(Expr::Not, std::move(c), nullptr);
    }
    return e;
  }
  std::unique_ptr<Expr> Primary() {
    const Tok& t = t_[p_];
    auto e = std::make_unique<Expr>();
    if (t.kind == Tok::Str) {
      e->lit = TVal::OfStr(t.text);
    } else if (t.kind == Tok::Num) {
      if (t.text.find('.') != std::string::npos) {
        e->lit = TVal::OfFloat(std::strtod(t.text.c_str(), nullptr));
      } else {
        e->lit = TVal::OfInt(std::strtoll(t.text.c_str(), nullptr, 10));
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
          if (j == i) Fail("bad variable '" + t.text + "'");
          e->path.emplace_back(s.substr(i, j - i));
          i = j + 1;
        }
      }
    } else if (t.kind == Tok::Sym && t.text == "(") {
      p_++;
      auto inner = Or();
      if (!IsSym(")")) Fail("')' expected");
      p_++;
      return inner;
    } else {
      Fail(t.kind == Tok::End ? "expression expected" : "unexpected '" + t.text + "'");
    }
    p_++;
    return e;
  }

  std::vector<Tok> t_;
  size_t p_ = 0;
  int line_;
};

class Parser {
 public:
  Parser(std::string_view src, std::string baseDir) : s_(src), baseDir_(std::move(baseDir)) {}

  std::vector<Node*> ParseBody(const std::vector<std::string>& stops, std::string& stoppedAt, std::string& rest) {
    std::vector<Node*> out;
    struct Guard {
      std::vector<Node*>* v;
      bool done = false;
      ~Guard() {
        if (!done) for (Node* n : *v) delete n;
      }
    } guard{&out};
    while (pos_ < s_.size()) {
      size_t open = s_.find('{', pos_);
      while (open != std::string_view::npos && open + 1 < s_.size() && std::string_view("{%#").find(s_[open + 1]) == std::string_view::npos) {
        open = s_.find('{', open + 1);
      }
      if (open == std::string_view::npos || open + 1 >= s_.size()) {
        AddText(out, s_.substr(pos_));
        pos_ = s_.size();
        break;
      }
      AddText(out, s_.substr(pos_, open - pos_));
      Advance(open);
      char kind = s_[open + 1];
      const char* close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
      size_t end = s_.find(close, open + 2);
      if (end == std::string_view::npos) Fail(std::string("'") + close + "' expected");
      std::string_view inner = s_.substr(open + 2, end - open - 2);
      int line = line_;
      Advance(end + 2);
      if (kind == '#') continue;
      if (kind == '{') {
        Node* n = new Node();
        n->kind = Node::Print;
        out.push_back(n);
        ExprParser ep(Lex(inner, line), line);
        n->expr = ep.Parse();
        continue;
      }
      std::string_view tag = Trim(inner);
      size_t sp = tag.find_first_of(" \t\r\n");
      std::string name(tag.substr(0, sp));
      std::string_view args = sp == std::string_view::npos ? std::string_view() : Trim(tag.substr(sp));
      if (std::find(stops.begin(), stops.end(), name) != stops.end()) {
        stoppedAt = name;
        rest = std::string(args);
        guard.done = true;
        return out;
      }
      if (name == "if") {
        out.push_back(ParseIf(args, line));
      } else if (name == "for") {
        out.push_back(ParseFor(args, line));
      } else if (name == "include") {
        out.push_back(ParseInclude(args, line));
      } else {
        Fail("unknown tag '" + name + "'");
      }
    }
    if (!stops.empty()) Fail("'" + stops.back() + "' expected before the end");
    guard.done = true;
    return out;
  }

  [[noreturn]] void Fail(const std::string& m) {
    throw TemplateError("template: line " + std::to_string(line_) + ": " + m);
  }

 private:
  static std::string_view Trim(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
  }
  void AddText(std::vector<Node*>& out, std::string_view t) {
    if (t.empty()) return;
    Node* n = new Node();
    n->text = std::string(t);
    out.push_back(n);
  }
  void Advance(size_t to) {
    line_ += static_cast<int>(std::count(s_.begin() + static_cast<ptrdiff_t>(pos_), s_.begin() + static_cast<ptrdiff_t>(to), '\n'));
    pos_ = to;
  }
  std::unique_ptr<Expr> ExprOf(std::string_view text, int line) {
    if (Trim(text).empty()) Fail("expression expected");
    ExprParser ep(Lex(text, line), line);
    return ep.Parse();
  }
  Node* ParseIf(std::string_view cond, int line) {
    auto n = std::make_unique<Node>();
    n->kind = Node::If;
    std::string stop, rest;
    std::unique_ptr<Expr> c = ExprOf(cond, line);
    while (true) {
      std::vector<Node*> body = ParseBody({"elif", "else", "endif"}, stop, rest);
      n->branches.emplace_back(std::move(c), std::move(body));
      if (stop == "elif") {
        c = ExprOf(rest, line_);
        continue;
      }
      if (stop == "else") n->elseBody = ParseBody({"endif"}, stop, rest);
      break;
    }
    return n.release();
  }
  Node* ParseFor(std::string_view args, int line) {
    auto n = std::make_unique<Node>();
    n->kind = Node::For;
    std::vector<Tok> toks = Lex(args, line);
    ExprParser ep(toks, line);
    size_t i = 0;
    auto need = [&](bool ok) {
      if (!ok) ep.Fail("for: 'x in list' expected");
    };
    need(toks[i].kind == Tok::Name);
    n->value = toks[i++].text;
    if (toks[i].kind == Tok::Sym && toks[i].text == ",") {
      i++;
      need(toks[i].kind == Tok::Name);
      n->key = n->value;
      n->value = toks[i++].text;
    }
    need(toks[i].kind == Tok::Name && toks[i].text == "in");
    i++;
    if (toks.size() >= 2 && toks[toks.size() - 2].kind == Tok::Name && toks[toks.size() - 2].text == "reversed") {
      n->reversed = true;
      toks.erase(toks.end() - 2);
    }
    ExprParser listParser(std::vector<Tok>(toks.begin() + static_cast<ptrdiff_t>(i), toks.end()), line);
    n->expr = listParser.Parse();
    std::string stop, rest;
    n->body = ParseBody({"empty", "endfor"}, stop, rest);
    if (stop == "empty") n->empty = ParseBody({"endfor"}, stop, rest);
    return n.release();
  }
  Node* ParseInclude(std::string_view args, int line) {
    std::vector<Tok> toks = Lex(args, line);
    if (toks.size() != 2 || toks[0].kind != Tok::Str) Fail("include: a quoted file name expected");
    auto n = std::make_unique<Node>();
    n->kind = Node::Include;
    n->text = toks[0].text;
    std::string path = n->text;
    if (!path.empty() && path[0] != '/' && !baseDir_.empty()) {
      std::string candidate = baseDir_ + "/" + path;
      if (std::ifstream(candidate).good()) path = candidate;
    }
    if (++includeDepth() > 32) {
      includeDepth() = 0;
      Fail("include: nested too deeply");
    }
    try {
      n->included = CompileFile(path);
    } catch (...) {
      --includeDepth();
      throw;
    }
    --includeDepth();
    return n.release();
  }
  static int& includeDepth() {
    thread_local int depth = 0;
    return depth;
  }

  std::string_view s_;
  std::string baseDir_;
  size_t pos_ = 0;
  int line_ = 1;
};

// ---- rendering

struct Scope {
  const Scope* parent;
  std::string name;
  TVal value;
  // The "forloop" scope: position and count of the running loop.
  size_t index = 0, count = 0;
  bool loop = false;
};

// forloop.counter and friends, as integers and booleans.
TVal LoopMember(const Scope& s, const std::string& m) {
  if (m == "counter") return TVal::OfInt(static_cast<int64_t>(s.index + 1));
  if (m == "counter0") return TVal::OfInt(static_cast<int64_t>(s.index));
  if (m == "revcounter") return TVal::OfInt(static_cast<int64_t>(s.count - s.index));
  if (m == "revcounter0") return TVal::OfInt(static_cast<int64_t>(s.count - s.index - 1));
  if (m == "first") return TVal::OfBool(s.index == 0);
  if (m == "last") return TVal::OfBool(s.index + 1 == s.count);
  return TVal();
}

class Renderer {
 public:
  Renderer(const NativeValue& data, RenderState& rs) : data_(data), rs_(rs) {}

  void Run(const std::vector<Node*>& nodes, const Scope* scope, std::string& out) {
    for (const Node* n : nodes) {
      switch (n->kind) {
        case Node::Text: out += n->text; break;
        case Node::Print: {
          TVal v = Eval(*n->expr, scope);
          out += v.safe ? v.Print() : HtmlEscape(v.Print());
          break;
        }
        case Node::If: {
          bool done = false;
          for (const auto& br : n->branches) {
            if (Eval(*br.first, scope).Truthy()) {
              Run(br.second, scope, out);
              done = true;
              break;
            }
          }
          if (!done) Run(n->elseBody, scope, out);
          break;
        }
        case Node::For: RunFor(*n, scope, out); break;
        case Node::Include: Run(n->included->nodes, scope, out); break;
      }
    }
  }

 private:
  void RunFor(const Node& n, const Scope* scope, std::string& out) {
    TVal list = Eval(*n.expr, scope);
    std::vector<std::pair<TVal, TVal>> items;
    if (list.kind == TVal::List) {
      int64_t i = 0;
      for (const NativeValue& e : list.node->AsList()) items.emplace_back(TVal::OfInt(i++), TVal::OfNode(e));
    } else if (list.kind == TVal::Map) {
      for (const auto& [k, v] : list.node->AsMap()) items.emplace_back(TVal::OfStr(k), TVal::OfNode(v));
    } else if (list.kind == TVal::Str) {
      int64_t i = 0;
      for (size_t p = 0; p < list.s.size();) {
        size_t q = p + 1;
        while (q < list.s.size() && (static_cast<unsigned char>(list.s[q]) & 0xC0) == 0x80) q++;
        items.emplace_back(TVal::OfInt(i++), TVal::OfStr(list.s.substr(p, q - p)));
        p = q;
      }
    }
    if (n.reversed) std::reverse(items.begin(), items.end());
    if (items.empty()) {
      Run(n.empty, scope, out);
      return;
    }
    for (size_t i = 0; i < items.size(); i++) {
      Scope loopScope{scope, "forloop", TVal(), i, items.size(), true};
      Scope valueScope{&loopScope, n.value, items[i].second};
      Scope keyScope{&valueScope, n.key, items[i].first};
      Run(n.body, n.key.empty() ? &valueScope : &keyScope, out);
    }
  }

  TVal Lookup(const std::vector<std::string>& path, const Scope* scope) {
    TVal cur;
    bool found = false;
    for (const Scope* s = scope; s; s = s->parent) {
      if (s->name == path[0]) {
        if (s->loop) return path.size() == 2 ? LoopMember(*s, path[1]) : TVal();
        cur = s->value;
        found = true;
        break;
      }
    }
    if (!found) {
      const NativeValue* v = data_.Find(path[0]);
      if (!v) return TVal();
      cur = TVal::OfNode(*v);
    }
    for (size_t i = 1; i < path.size(); i++) {
      const std::string& part = path[i];
      if (cur.kind == TVal::Map) {
        const NativeValue* v = cur.node->Find(part);
        if (!v) return TVal();
        cur = TVal::OfNode(*v);
      } else if (cur.kind == TVal::List && !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit)) {
        size_t idx = std::strtoull(part.c_str(), nullptr, 10);
        if (idx >= cur.node->AsList().size()) return TVal();
        cur = TVal::OfNode(cur.node->AsList()[idx]);
      } else {
        return TVal();
      }
    }
    return cur;
  }

  static int Compare(const TVal& a, const TVal& b, bool& comparable) {
    comparable = true;
    bool an = a.kind == TVal::Int || a.kind == TVal::Float, bn = b.kind == TVal::Int || b.kind == TVal::Float;
    if (an && bn) {
      double x = a.kind == TVal::Int ? static_cast<double>(a.i) : a.f;
      double y = b.kind == TVal::Int ? static_cast<double>(b.i) : b.f;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.kind == TVal::Str && b.kind == TVal::Str) return a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
    if (a.kind == TVal::Bool && b.kind == TVal::Bool) return a.b == b.b ? 0 : a.b ? 1 : -1;
    if (a.kind == TVal::Nil && b.kind == TVal::Nil) return 0;
    comparable = false;
    return 1;
  }

  static bool Contains(const TVal& hay, const TVal& needle) {
    if (hay.kind == TVal::Str) return hay.s.find(needle.Print()) != std::string::npos;
    if (hay.kind == TVal::Map) return hay.node->Find(needle.Print()) != nullptr;
    if (hay.kind == TVal::List) {
      for (const NativeValue& e : hay.node->AsList()) {
        bool ok;
        if (Compare(TVal::OfNode(e), needle, ok) == 0 && ok) return true;
      }
    }
    return false;
  }

  TVal Eval(const Expr& e, const Scope* scope) {
    switch (e.op) {
      case Expr::Lit: return e.lit;
      case Expr::Var: return Lookup(e.path, scope);
      case Expr::Not: return TVal::OfBool(!Eval(*e.a, scope).Truthy());
      case Expr::And: {
        TVal a = Eval(*e.a, scope);
        return a.Truthy() ? TVal::OfBool(Eval(*e.b, scope).Truthy()) : TVal::OfBool(false);
      }
      case Expr::Or: {
        TVal a = Eval(*e.a, scope);
        return a.Truthy() ? TVal::OfBool(true) : TVal::OfBool(Eval(*e.b, scope).Truthy());
      }
      case Expr::Cmp: {
        TVal a = Eval(*e.a, scope), b = Eval(*e.b, scope);
        if (e.cmp == "in") return TVal::OfBool(Contains(b, a));
        bool ok;
        int c = Compare(a, b, ok);
        if (e.cmp == "==") return TVal::OfBool(ok && c == 0);
        if (e.cmp == "!=") return TVal::OfBool(!ok || c != 0);
        if (!ok) return TVal::OfBool(false);
        if (e.cmp == "<") return TVal::OfBool(c < 0);
        if (e.cmp == ">") return TVal::OfBool(c > 0);
        if (e.cmp == "<=") return TVal::OfBool(c <= 0);
        return TVal::OfBool(c >= 0);
      }
      case Expr::Filter: {
        TVal in = Eval(*e.a, scope);
        TVal param = e.hasArg ? Eval(*e.b, scope) : TVal();
        return (*e.filter)(in, param, e.hasArg, rs_);
      }
    }
    return TVal();
  }

  const NativeValue& data_;
  RenderState& rs_;
};

}  // namespace

std::shared_ptr<const Compiled> Compile(std::string_view text, const std::string& baseDir) {
  auto c = std::make_shared<Compiled>();
  c->baseDir = baseDir;
  Parser p(text, baseDir);
  std::string stop, rest;
  c->nodes = p.ParseBody({}, stop, rest);
  return c;
}

std::shared_ptr<const Compiled> CompileFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TemplateError("template: cannot read '" + path + "'");
  std::stringstream ss;
  ss << in.rdbuf();
  size_t slash = path.rfind('/');
  return Compile(ss.str(), slash == std::string::npos ? "" : path.substr(0, slash));
}

std::string Render(const Compiled& t, const NativeValue& data) {
  RenderState rs;
  Renderer r(data, rs);
  std::string out;
  r.Run(t.nodes, nullptr, out);
  return out;
}

}  // namespace zarn::tpl
