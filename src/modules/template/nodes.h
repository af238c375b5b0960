#pragma once
// The template engine's compiled form and the pieces its scanner, parser and renderer share
// (not part of the module's interface). The parser builds a tree once; afterwards it is only
// read, by any number of threads at once.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/template/engine.h"

namespace zarn::tpl {

struct FilterEntry {
  FilterFn fn;
  ParamUse use;
};
// The filter of that name in the process-wide table, or nullptr. Entries are never removed,
// so the pointer stays valid.
const FilterEntry* FindFilter(std::string_view name);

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

// Throws the engine's compile failure: where ("template: " or "template: FILE: "), "line N: ", m.
[[noreturn]] void Fail(const std::string& where, int line, const std::string& m);

// The template text cut into text, {{ prints }} and {% tags %}; comments dropped, verbatim
// and comment bodies resolved, {%- and -%} applied. Texts point into `src`.
struct Piece {
  enum Kind { Text, Print, Tag };
  Kind kind;
  std::string_view text;  // the text, or the inside of the braces
  int line;
};

std::vector<Piece> ScanTemplate(std::string_view src, const std::string& where);

// The text without leading and trailing blanks; the first word and (in *rest) what follows.
std::string_view Trim(std::string_view s);
std::string_view FirstWord(std::string_view s, std::string_view* rest);

}  // namespace zarn::tpl
