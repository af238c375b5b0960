// The renderer: walks a compiled tree with the data. Variables of with, set, for and
// include live on one stack that each body trims back on leaving; loops, cycles, ifchanged
// and block.Super keep their state here, never in the shared tree.
#include <algorithm>
#include <cmath>
#include <random>

#include "modules/template/nodes.h"

namespace zarn::tpl {

namespace {

// ---- rendering

const char* const kLoremCommon =
    "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor incididunt ut labore et "
    "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex "
    "ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
    "nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit "
    "anim id est laborum.";

// Splits at spaces, strips commas and full stops from the end and lowers the case: "amet," becomes
// "amet". The last word has no space after it and ends the loop.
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

// One generator per thread, seeded at first use, so threads rendering at once need no lock.
std::mt19937_64& EngineRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// The name is a view of a string in the node tree, so the tree must outlive the rendering.
struct Var {
  std::string_view name;
  TVal value;
};

// index counts steps from 0, whatever the order of the walk; count is fixed when the loop starts.
struct Loop {
  size_t index = 0, count = 0;
  // The last output or values of each ifchanged inside this loop.
  std::vector<std::pair<const Node*, std::string>> changed;
};

// Gives -1, 0 or 1. Values of different kinds, lists, maps and NaN set comparable to false and
// return 1, so callers must look at the flag before trusting an order. An integer and a float do
// compare, as numbers.
int CompareVals(const TVal& a, const TVal& b, bool& comparable) {
  comparable = true;
  if (a.IsNumber() && b.IsNumber()) {
    // Two integers are compared as integers, since large ones would lose digits as doubles.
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

// Text is searched for the printed needle, so 1 is in "a1b". A map is asked for a key, not a
// value. A list needs an equal element of a comparable kind, so 1 is not in a list holding only
// "1".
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

// Holds the state of one rendering. Template picks the nodes and the block table, One handles a
// node and comes back through Run for its bodies, and Eval computes values. Tags that change the
// scope, the slot or the escaping put the old state back when they finish.
class Renderer {
 public:
  Renderer(const Data& data, RenderState& rs) : data_(data), rs_(rs) {}

  void Template(const Compiled& t, std::string& out) {
    // The nodes come from the outermost parent, the blocks from t itself, whose chains begin with
    // the most derived version. The old table is put back because includes come through here in
    // the middle of another template.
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
    // Escapes unless autoescape is off or the value is marked safe. Lists and maps are escaped
    // after printing, as they can hold text; the remaining kinds are written directly.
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
    // Remembers the stack's height and cuts back to it when destroyed. Marks must nest, so that
    // the stack is never below an outer mark's height.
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
        // One body more than conditions means that the last one is the else.
        if (n.bodies.size() > n.exprs.size()) Run(n.bodies.back(), out);
        return;
      }
      case Node::For: RunFor(n, out); return;
      case Node::Include: {
        VarMark mark(vars_);
        size_t savedFloor = floor_, savedLoopFloor = loopFloor_;
        bool savedData = dataVisible_;
        std::vector<Var> assigned;
        // Evaluated before the floors move, so the values given after "with" can still use the
        // includer's variables even when "only" hides them from the file.
        for (const auto& [name, e] : n.assigns) assigned.push_back({name, Eval(*e)});
        if (n.flag) {
          // Lookup stops at floor_, so the variables pushed below stay visible and everything
          // older is hidden, the data and the outer loops included.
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
        // All values are computed before any name is pushed, so "with a=b b=a" swaps the two.
        std::vector<Var> assigned;
        for (const auto& [name, e] : n.assigns) assigned.push_back({name, Eval(*e)});
        for (auto& v : assigned) vars_.push_back(std::move(v));
        Run(n.bodies[0], out);
        return;
      }
      case Node::Set: {
        TVal v = Eval(*n.expr);
        // Pushed, not overwritten: Lookup finds the newest first. The variable lasts until the
        // enclosing mark ends, and an if body has none, so a set inside it is still seen after
        // endif.
        vars_.push_back({n.text, std::move(v)});
        return;
      }
      case Node::Autoescape: {
        bool saved = rs_.autoescape;
        // Filters see this setting too, as rs_ is passed to them.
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
        // The position belongs to the node and lasts for the whole rendering, so an inner loop
        // that starts again goes on where it stopped. With two values the counter 0, 1, 2 gives
        // first, second, first.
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
        // Marked safe because the prints in the body have already escaped their output; escaping
        // it again would show the entities.
        slot_ = TVal::OfStr(std::move(inner), true);
        TVal v = Eval(*n.expr);
        slot_ = std::move(savedSlot);
        Print(v, out);
        return;
      }
      case Node::Lorem: Lorem(n, out); return;
    }
  }

  // Renders version `at` of a block, where 0 is the most derived. The entry in supers_ tells
  // block.Super where to go on; nested blocks push their own above it.
  void RunBlock(const std::vector<const Node*>& chain, size_t at, std::string& out) {
    supers_.push_back({&chain, at});
    VarMark mark(vars_);
    Run(chain[at]->bodies[0], out);
    supers_.pop_back();
  }

  // The parent's version of the block being rendered, as safe text.
  TVal Super() {
    if (supers_.empty()) return TVal();
    // Copied, not referenced: RunBlock pushes to supers_ and may move its elements. With no
    // further version the result is nil, which is not an error.
    auto [chain, at] = supers_.back();
    if (at + 1 >= chain->size()) return TVal();
    std::string inner;
    RunBlock(*chain, at + 1, inner);
    return TVal::OfStr(std::move(inner), true);
  }

  void RunFor(const Node& n, std::string& out) {
    // Evaluated before the loop is pushed, so a forloop in this expression means the outer loop. A
    // value that is no list, map or text leaves count at 0 and runs the empty body.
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
        // Cuts one UTF-8 character at a time: "né" gives two items, though it has three bytes.
        size_t q = p + Utf8Offset(s.substr(p), 1);
        chars.emplace_back(s.substr(p, q - p));
        p = q;
      }
    }
    // Fills key and value for the original position i, so sorted and reversed lists keep their own
    // indexes. Map keys and characters are lent from `list` and `chars`; both are declared before
    // the VarMark, so the variables are dropped first.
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
        // Maps are sorted by key, lists and texts by value.
        int c = list.kind == TVal::Map ? CompareVals(kx, ky, ok) : CompareVals(vx, vy, ok);
        return ok && c < 0;
      });
    }
    VarMark mark(vars_);
    // A map walked with one variable gives its keys.
    bool oneVarMap = n.key.empty() && list.kind == TVal::Map;
    if (!n.key.empty()) vars_.push_back({n.key, TVal()});
    vars_.push_back({n.value, TVal()});
    // The loop's own variables lie just below base: the value at base - 1 and the key, if named,
    // at base - 2. Each step overwrites them in place.
    size_t base = vars_.size();
    loops_.push_back(Loop{0, count, {}});
    // An index, not a reference, because inner loops push to loops_ and may move its elements.
    size_t loopAt = loops_.size() - 1;
    struct PopLoop {
      std::vector<Loop>& loops;
      ~PopLoop() { loops.pop_back(); }
    } popLoop{loops_};
    for (size_t step = 0; step < count; step++) {
      // Sorts first and reverses after: of three items, reversed step 0 takes position 2, the last
      // in sorted order.
      size_t pos = n.reversed ? count - 1 - step : step;
      if (n.sorted) pos = order[pos];
      // Drops what the previous step's body set, so each step starts with only the loop's own
      // variables.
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

  // Without values the body is rendered first and its text compared; with values only they are
  // compared, and the body runs if they changed. If nothing changed, the else body runs, which may
  // be empty.
  void RunIfchanged(const Node& n, std::string& out) {
    std::string inner, seen;
    if (n.exprs.empty()) {
      Run(n.bodies[0], inner);
      seen = inner;
    } else {
      for (const auto& e : n.exprs) {
        TVal v = Eval(*e);
        // The kind keeps the number 1 apart from the text "1", and the zero byte keeps "ab", "c"
        // apart from "a", "bc".
        seen += static_cast<char>(v.kind);
        v.AppendTo(seen);
        seen += '\0';
      }
    }
    bool changed = true;
    // The memory lies in the innermost visible loop and goes with it, so a restarted inner loop
    // begins anew. With no such loop the tag counts as changed each time.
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
        // Jumps to the last blank, and i++ then lands on "<": "<b> <i> x" becomes "<b><i> x".
        // Blanks before text stay.
        if (j < s.size() && s[j] == '<') i = j - 1;
      }
    }
    return out;
  }

  void Lorem(const Node& n, std::string& out) {
    static const std::vector<std::string> words = LoremWords();
    // In order, the index wraps around when more words are asked for than the list has.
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
      // Only the first paragraph is the fixed text, and not with "random"; the others are 20 to 49
      // random words.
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
    // For the first of three steps, index is 0 and count 3: counter 1, revcounter 3, revcounter0
    // 2. index stays below count, so the unsigned subtractions cannot wrap.
    if (m == "counter") return TVal::OfInt(static_cast<int64_t>(l.index + 1));
    if (m == "counter0") return TVal::OfInt(static_cast<int64_t>(l.index));
    if (m == "revcounter") return TVal::OfInt(static_cast<int64_t>(l.count - l.index));
    if (m == "revcounter0") return TVal::OfInt(static_cast<int64_t>(l.count - l.index - 1));
    if (m == "first") return TVal::OfBool(l.index == 0);
    if (m == "last") return TVal::OfBool(l.index + 1 == l.count);
    return TVal();
  }

  // Variables come first, newest to oldest, so they can hide forloop, block and the data. Whatever
  // is missing gives nil, not an error. The parser puts at least one part in each path.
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
      // The member names start at path[1]; a bare "forloop" has none and gives nil.
      if (head == "forloop") return loops_.size() > loopFloor_ ? LoopMember(loops_.size(), path, 1) : TVal();
      if (head == "block" && path.size() == 2 && (path[1] == "Super" || path[1] == "super")) return Super();
      const Data* v = dataVisible_ ? data_.Find(head) : nullptr;
      if (!v) return TVal();
      cur = TVal::OfNode(*v);
    }
    for (size_t i = 1; i < path.size(); i++) {
      const std::string& part = path[i];
      // Maps are asked by key even for digits, so "m.0" looks up the key "0"; on a list ".0" is
      // the first element.
      if (cur.kind == TVal::Map) {
        const Data* v = cur.node->Find(part);
        if (!v) return TVal();
        cur = TVal::OfNode(*v);
      } else if (cur.kind == TVal::List && !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit)) {
        // On overflow strtoull gives its largest value, which the range test then turns into nil.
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
      // The right side is evaluated only when needed. The result of and and or is a bool, not one
      // of the operands.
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
          // Values that cannot be compared are unequal, so 1 != "1" is true while all the ordered
          // comparisons between them are false.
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
          // hasArg tells a nil argument from none at all; the parser has already checked it
          // against the filter's needs.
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
  // Searched from the start for each cycle tag run; one entry per node.
  std::vector<std::pair<const Node*, size_t>> cycles_;
  TVal slot_;
};

}  // namespace

// Appends to out and keeps what it held. If a filter fails, out keeps the part written so far and
// the size hint stays as it was.
void Render(const Compiled& t, const Data& data, std::string& out) {
  RenderState rs;
  Renderer r(data, rs);
  // The last rendering's size: the text is usually as long again, so it grows only once.
  out.reserve(out.size() + t.sizeHint.load(std::memory_order_relaxed));
  size_t start = out.size();
  r.Template(t, out);
  // Relaxed order is enough: threads sharing the tree may overwrite each other's number, which
  // affects only how much is reserved, not the text.
  t.sizeHint.store(out.size() - start, std::memory_order_relaxed);
}

std::string Render(const Compiled& t, const Data& data) {
  std::string out;
  Render(t, data, out);
  return out;
}

}  // namespace zarn::tpl
