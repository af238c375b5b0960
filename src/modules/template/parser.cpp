// The parser: pieces to the node tree. Expressions in prints and tags, every tag with its
// end tags, extends and blocks (each name once per template, chained to the parent's), and
// the files named by include and extends, compiled when the template is.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "modules/template/nodes.h"

namespace zarn::tpl {

namespace {

// ---- expressions inside tags

struct Tok {
  // End closes the token list. A Sym is a whole operator: "<=" written together is one token.
  enum Kind { End, Name, Str, Num, Sym };
  Kind kind = End;
  std::string text;
};

// Recursive descent over the tokens of one tag or print. From loosest to tightest: or, and, not,
// one comparison, filters, primary. So "not a|f > 1 and b" becomes And(Not(Cmp(a|f, 1)), b). The
// caller checks that no tokens are left.
class ExprParser {
 public:
  // Lexes everything at once, so a bad character fails before any keyword of the tag is read.
  // where_ is a reference: the string must outlive the parser.
  ExprParser(std::string_view src, const std::string& where, int line) : where_(where), line_(line) { Lex(src); }

  // Stops at the first token that cannot continue the expression; refusing the leftovers is up to
  // the caller, with ExpectEnd or AtEnd.
  ExprP Full() {
    auto e = Or();
    return e;
  }
  // For places where a keyword or another value may follow: in "for x in list sorted" it leaves
  // "sorted" unread.
  ExprP Filtered() { return Chain(Primary()); }
  // The filters applied to `base`: "|name:arg|name".
  ExprP Chain(ExprP e, bool leadingBar = true) {
    // Without a leading bar the first round takes a name at once, as the filter tag needs; later
    // filters still need their bar.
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
      // Built here, where the line is known; Eval puts it before the text of a FilterError.
      f->where = where_ + "line " + std::to_string(line_) + ": filter '" + name + "': ";
      // Each filter wraps what was read so far: "x|a|b" becomes b(a(x)).
      f->a = std::move(e);
      if (IsSym(":")) {
        p_++;
        // The argument is a single primary, so in "x|a:y|b" the filter b gets the result of a, not
        // y. "x|a:(y|b)" filters the argument.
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
  // Clamped to the End token, so looking past the last token gives End.
  const Tok& Peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
  // Not clamped, unlike Peek: call it only after seeing a token other than End, since the other
  // methods index t_[p_] directly.
  void Next() { p_++; }
  bool AtEnd() const { return t_[p_].kind == Tok::End; }
  bool IsSym(const char* s) const { return t_[p_].kind == Tok::Sym && t_[p_].text == s; }
  bool IsName(const char* s) const { return t_[p_].kind == Tok::Name && t_[p_].text == s; }
  // A plain variable name (for assignments and loop variables).
  std::string Ident(const char* what) {
    // Lex keeps "a.b" as one Name, so the dot has to be refused here.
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
        // Dots stay in the name, and Primary splits them into a path. Bytes from 0x80 up count as
        // letters, so UTF-8 names stay whole.
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.' ||
                                static_cast<unsigned char>(s[j]) >= 0x80)) {
          j++;
        }
        t_.push_back({Tok::Name, std::string(s.substr(i, j - i))});
        i = j;
      } else if (std::isdigit(c) || (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
        // Starts after the first character, which may be the minus. A minus is only a sign before
        // a digit: "-x" is an unexpected character.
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
          // A pair wins over its first character. On the last byte substr gives one character,
          // which matches no pair.
          if (s.substr(i, 2) == t) sym = t;
        }
        // A single "=" passes, for assignments; "&" is accepted only when doubled.
        if (sym.size() == 1 && std::string_view("|:()<>!,=").find(static_cast<char>(c)) == std::string_view::npos) {
          Fail(where_, line_, std::string("unexpected character '") + static_cast<char>(c) + "'");
        }
        t_.push_back({Tok::Sym, sym});
        i += sym.size();
      }
    }
    // The parsing methods read t_[p_] without a bounds check and rely on this last token.
    t_.push_back({Tok::End, ""});
  }

  // Rendering and freeing walk the tree recursively: a bounded size keeps the stack bounded.
  void Count() {
    // Counts filters, comparisons, and, or, not and parentheses over the parser's whole life, so
    // all values of one cycle tag share the 200.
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
  // The loop leans the tree to the left: "a or b or c" is Or(Or(a, b), c). And works the same way
  // one level tighter.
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
  // Sits above the comparison, so "not a in b" is Not(a in b), while "a not in b" is taken by Cmp.
  ExprP NotE() {
    if (IsName("not") || IsSym("!")) {
      p_++;
      Count();  // before the operand: a long run of "not" would recurse first
      auto e = std::make_unique<Expr>();
      e->op = Expr::Not;
      e->a = NotE();
      return e;
    }
    return Cmp();
  }
  ExprP Cmp() {
    auto e = Filtered();
    static const std::pair<const char*, CmpOp> ops[] = {{"==", CmpOp::Eq}, {"!=", CmpOp::Ne}, {"<>", CmpOp::Ne},
                                                        {"<", CmpOp::Lt},  {">", CmpOp::Gt},  {"<=", CmpOp::Le},
                                                        {">=", CmpOp::Ge}};
    // Comparisons do not chain: "a < b < c" leaves the second "<" for the caller to refuse.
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
    // Looks at both words before taking either, so a "not" without "in" stays unread.
    if (IsName("not") && Peek(1).kind == Tok::Name && Peek(1).text == "in") {
      p_ += 2;
      auto c = Bin(Expr::Cmp, std::move(e), Filtered());
      c->cmp = CmpOp::NotIn;
      return c;
    }
    return e;
  }
  // Reads one literal, variable or parenthesised expression and steps past it. Literals leave op
  // as a new Expr has it, and nil or None leaves lit untouched as well.
  ExprP Primary() {
    const Tok& t = t_[p_];
    auto e = std::make_unique<Expr>();
    if (t.kind == Tok::Str) {
      e->lit = TVal::OfStr(t.text);
    } else if (t.kind == Tok::Num) {
      if (t.text.find('.') != std::string::npos) {
        e->lit = TVal::OfFloat(std::strtod(t.text.c_str(), nullptr));
      } else {
        // strtoll sets errno on overflow but does not clear it, so an old ERANGE would refuse a
        // good number.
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
        // "<=" lets a trailing dot be caught: for "a." i reaches 2, the size, finds an empty part
        // and fails. For "a.b" i ends at 4 and the loop stops.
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
      // Counted before Or recurses, so a long run of "(" meets the limit first. The parentheses
      // themselves leave no node.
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

// ---- the node tree

int& NestingDepth() {
  // One counter per thread, since compiles on different threads do not nest in each other.
  thread_local int depth = 0;
  return depth;
}

// Compiles a file named by a template: relative names are looked up in the template's own
// folder first, then from the working directory.
std::shared_ptr<const Compiled> CompileNamed(const std::string& file, const std::string& baseDir,
                                             const std::string& where, int line, const char* tag) {
  std::string path = file;
  // With baseDir "views", "a.html" is tried as "views/a.html" and keeps its own name if that
  // cannot be opened. Absolute names skip this.
  if (!path.empty() && path[0] != '/' && !baseDir.empty()) {
    std::string candidate = baseDir + "/" + path;
    if (std::ifstream(candidate).good()) path = candidate;
  }
  // The 33rd level fails. `leave` does not exist yet at that point, so nothing would undo this
  // increment; the reset clears the count for the thread's next compile.
  if (++NestingDepth() > 32) {
    NestingDepth() = 0;
    Fail(where, line, std::string(tag) + ": more than 32 levels deep (does a template include or extend itself?)");
  }
  struct Leave {
    // After that reset the outer levels still unwind through here, and the test keeps the counter
    // from going below 0.
    ~Leave() {
      if (NestingDepth() > 0) --NestingDepth();
    }
  } leave;
  // Opened here so that a missing file is reported with the place of the tag; CompileFile opens it
  // again and knows only the path.
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(where, line, std::string(tag) + ": cannot read '" + file + "'");
  return CompileFile(path);
}

// ParseBody walks the pieces and hands tags to ParseTag, which calls ParseBody again for the
// bodies of the tag. All levels share i_, so each piece is taken once, and Top is run once per
// Parser.
class Parser {
 public:
  Parser(std::vector<Piece> pieces, Compiled& out, const std::string& where)
      : p_(std::move(pieces)), c_(out), where_(where) {}

  void Top() {
    std::string stop;
    std::string_view rest;
    Body body = ParseBody({}, stop, rest);
    for (auto& n : body) c_.nodes.push_back(n.release());
    // The parent's chains are copied and this template's blocks go in front: a block in both gives
    // {own, parent's}. The renderer starts at index 0 and block.Super moves to the next. c_.parent
    // keeps the parent's nodes alive.
    if (c_.parent) c_.blocks = c_.parent->blocks;
    for (const Node* b : own_) {
      auto& chain = c_.blocks[b->text];
      chain.insert(chain.begin(), b);
    }
  }

 private:
  // Reports the line of the piece read last, which after a body is that of its end tag.
  [[noreturn]] void Err(const std::string& m) { Fail(where_, line_, m); }

  // Reads up to a tag named in `stops` and consumes it; its name goes to stoppedAt and the text
  // after it to rest. With no stops it reads to the end of the pieces.
  Body ParseBody(std::initializer_list<const char*> stops, std::string& stoppedAt, std::string_view& rest) {
    Body out;
    // Rendering recurses through nested tags: bound the depth so the stack is bounded.
    if (++depth_ > 64) Err("tags nested more than 64 deep");
    while (i_ < p_.size()) {
      const Piece& pc = p_[i_++];
      line_ = pc.line;
      if (pc.kind == Piece::Text) {
        auto n = NewNode(Node::Text);
        // A copy, because the tree outlives the source text: CompileFile drops that once compiled.
        n->text = std::string(pc.text);
        out.push_back(std::move(n));
        continue;
      }
      // Prints count as tags here and text does not, so text may stand before extends but a print
      // may not.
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
        // Adds no node; parsing goes on to collect the blocks in own_. Rendering runs the root
        // parent's nodes, so whatever stands outside blocks here is not output.
        c_.parent = CompileNamed(file, c_.baseDir, where_, line_, "extends");
        continue;
      }
      out.push_back(ParseTag(name, args));
    }
    // The message names the last stop, so the end tag has to come last in each list: "endif", not
    // "elif".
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
    // Lexed for every tag, even those that do not read ep, so a stray character is reported before
    // an unknown tag name.
    ExprParser ep(args, where_, line);
    std::string stop;
    std::string_view rest;
    // Each call overwrites `stop` and `rest`: read them before parsing the next body.
    auto body = [&](std::initializer_list<const char*> stops) { return ParseBody(stops, stop, rest); };
    // A body, then a second one after `middle` (empty when the tag ends without it).
    auto twoBodies = [&](Node& n, const char* middle, const char* end) {
      n.bodies.push_back(body({middle, end}));
      // The second body exists even when empty, so the renderer can run bodies[1] without a test.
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
      // Body i belongs to condition i, and an else adds a body without one: if, elif, else gives 2
      // exprs and 3 bodies. The renderer knows the else by that difference.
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
        // The first name is taken as the value until a comma shows that it was the key.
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
      // Entered before the body is parsed, so a block nested in one of the same name is refused
      // too. The node stays where it is when its unique_ptr moves.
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
        // Stops by itself at "only", as no "=" follows it.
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
      // The second token decides the form: "=" means "name=value", anything else "value as name".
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
      // Only cycle arrives here with "as" unread; for the other two the loop above runs to the end
      // and takes "as" for a variable.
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
      // Stands for the rendered body, which Eval supplies from slot_: "filter a|b" becomes
      // b(a(slot)).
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
        // Bounds the output: "-5" gives 0 and "99999" gives 10000.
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
    // rfind from position 0 is a prefix test: a closing or middle tag that no open tag awaits is
    // called unexpected, not unknown.
    if (name.rfind("end", 0) == 0 || name == "else" || name == "elif" || name == "empty") Err("unexpected '" + name + "'");
    Err("unknown tag '" + name + "'");
  }

  // Reads "name=value" pairs and stops without an error at the first token that starts none; the
  // caller decides whether an empty result is wrong.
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

std::shared_ptr<const Compiled> CompileAs(std::string_view text, const std::string& baseDir, const std::string& name) {
  auto c = std::make_shared<Compiled>();
  // Set before parsing, because include and extends look up their files from it. `where` must
  // outlive the parser, which only refers to it.
  c->baseDir = baseDir;
  c->name = name;
  std::string where = name.empty() ? "template: " : "template: " + name + ": ";
  Parser p(ScanTemplate(text, where), *c, where);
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
  // For an empty file this sets failbit on ss, not on `in`, and the text is simply empty.
  ss << in.rdbuf();
  if (in.bad()) throw TemplateError("template: cannot read '" + path + "'");
  // "views/a.html" gives "views"; "a.html" gives "", so its includes are looked up from the
  // working directory only.
  size_t slash = path.rfind('/');
  return CompileAs(ss.str(), slash == std::string::npos ? "" : path.substr(0, slash), path);
}

}  // namespace zarn::tpl
