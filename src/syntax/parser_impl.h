// Internals of the recursive-descent parser (not part of the public interface).
//
// One method per grammar rule. Decisions that the grammar settles with more
// than one token of lookahead are made by cheap token scans that agree with
// the grammar on every input it accepts; when the chosen alternative then
// fails, `Decide` re-runs the other alternatives speculatively (mark/reset on
// the token stream, rollback of the arena) to reproduce which alternative the
// reference parser's prediction would have taken and where its first error
// lies. Only the first error matters: failures unwind as ParseFailure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "syntax/arena.h"
#include "syntax/parse_tree.h"
#include "syntax/parser.h"
#include "syntax/token_stream.h"

namespace zarn::syntax::detail {

// A syntax error in flight. Positions are default-channel positions.
struct ParseFailure {
  size_t cur;          // the parser's current token when the error is reported
  size_t off;          // the offending token (where the last alternative died)
  const char* detail;  // for developers
  bool final = false;  // not to be reconsidered (nesting limit)
};

inline constexpr size_t kAlive = SIZE_MAX;  // a speculation that did not fail

class Parser {
 public:
  Parser(TokenStream& ts, Arena& arena);
  ProgramContext* Program();
  // Hands the file's top-level statements to `visit` one by one (see ParseEach).
  void SetVisitor(const ElementVisitor* visit) { visit_ = visit; }

 private:
  friend struct DepthGuard;
  friend struct ContextGuard;

  struct Mark {
    size_t pos;
    size_t stack;
    Arena::Mark arena;
  };

  // Where a prefixed call (`async`/`sync`) stands: its operand must stop before
  // the argument list that the prefix takes, which is the last call at this level.
  struct PrefixScope {
    std::vector<size_t> calls;
    size_t stopAt = SIZE_MAX;
  };

  // ---- tokens and tree building ----
  const Token* LT(int k) const { return ts_.LT(k); }
  int LA(int k) const { return ts_.LA(k); }
  size_t Pos() const { return ts_.Index(); }
  void Consume() {
    ts_.Consume();
    if (spec_ && ++specWork_ > budget_) OverBudget();
  }
  static uint64_t BudgetFor(size_t tokens);
  void OverBudget();
  // Inline: they run once per token, and an out-of-line call spent more on saving
  // registers than on the match.
  TerminalNode* Match(int type) {
    if (LT(1)->type != type) [[unlikely]] Mismatch();
    return MatchAny();
  }
  // The current token, whatever its type.
  TerminalNode* MatchAny() {
    TerminalNode* n = arena_.New<TerminalNode>(LT(1));
    stack_.push_back(n);
    Consume();
    return n;
  }
  [[noreturn, gnu::cold]] void Mismatch() const;
  [[noreturn]] void Fail(const char* detail) const;
  [[noreturn]] static void FailAt(size_t cur, size_t off, const char* detail);
  template <class T>
  T* Finish(size_t base, size_t start);
  // A T holding the current token alone, consumed: what MatchAny then Finish make, in one
  // piece of the arena (rules that wrap one token are most of the nodes).
  template <class T>
  T* Leaf();
  // An O holding an I that holds the current token, consumed, in one piece of the arena.
  template <class O, class I>
  O* Leaf2();
  Mark Save() const { return {ts_.Index(), stack_.size(), arena_.GetMark()}; }
  void Restore(const Mark& m);

  template <class F>
  size_t Speculate(F&& f);
  template <class F>
  int Decide(int chosen, int nalts, size_t decisionStart, F&& alt);
  template <class F>
  bool TryContinue(F&& f);
  void StatementRun();  // statements as far as they go (for speculation)

  // Position of the bracket that closes the one at default position p, or -1.
  long Matching(size_t p) const { return ts_.Matching(p); }
  bool FollowedByArrow(size_t p) const;

  // ---- predicates ----
  bool NotOpenBraceAndNotFunction() const;
  bool CloseBrace() const;
  bool Here(int type) const;
  bool NotLineTerminator() const { return !Here(tok::LineTerminator); }
  bool LineTerminatorAhead() const;

  // ---- program and statements ----
  void SourceElements();
  void SourceElement();
  void Statement();
  void BlockStatement();
  void Block();
  void StatementList();
  void VariableStatement();
  void VariableDeclarationList();
  void VariableDeclaration();
  void EmptyStatement_();
  void ExpressionStatement();
  void IfStatement();
  void IfBlock();
  void ElseIfBlock();
  void ElseBlock();
  void IterationStatement();
  void DoStatement(size_t start);
  void WhileStatement(size_t start);
  void ForStatement(size_t start);
  void ForOfStatement(size_t start);
  void OfArrayLiteral();
  void IdentifierList();
  void ForStatement1();
  void ForStatement2();
  void ForStatement3();
  void VarModifier();
  void ContinueStatement();
  void BreakStatement();
  void ReturnStatement();
  void SwitchStatement();
  void CaseBlock();
  void CaseClauses();
  void CaseClause();
  void DefaultClause();
  void ThrowStatement();
  void TryStatement();
  void CatchProduction();
  void FinallyProduction();
  void FunctionDeclaration();
  void FormalParameterList();
  void FormalParameterArg();
  void LastFormalParameterArg();
  void FunctionBody();
  void Eos();

  // ---- modules ----
  void ImportStatement();
  void ImportFromBlock();
  void ImportModuleItems();
  void ImportAliasName();
  void ModuleExportName();
  void ImportedBinding();
  void ImportDefault();
  void ImportNamespace();
  void ImportFrom();
  void AliasName();
  void ExportStatement();
  void ExportNamespace();
  void ExportFromBlock();
  void ExportModuleItems();
  void ExportAliasName();
  void Declaration();

  // ---- expressions ----
  void ArrayLiteral();
  void ElementList();
  void ArrayElement();
  void PropertyAssignment();
  void PropertyName();
  void Arguments();
  void Argument();
  void ExpressionSequence();
  void SingleExpression(int level);
  void Primary(size_t start);
  void PrefixArguments(size_t start);
  void FunctionExpression(size_t start);
  void IdentifierExpression(size_t start);
  template <class T>
  void PrefixOperator(size_t start, int level);
  template <class T>
  void Binary(size_t base, size_t start, int rightLevel);
  void Assignable();
  void ObjectLiteral();
  void AnonymousFunction();
  void ArrowFunctionParameters();
  void AssignmentOperator();

  // ---- literals and names ----
  void Literal();
  void TemplateStringLiteral();
  void TemplateStringAtom();
  void NumericLiteral();
  void BigintLiteral();
  void IdentifierName();
  void Identifier();
  void ReservedWord();
  void Keyword();

  TokenStream& ts_;
  Arena& arena_;
  std::vector<Node*> stack_;  // children of the nodes under construction
  PrefixScope* prefixScope_ = nullptr;
  const ElementVisitor* visit_ = nullptr;
  bool visiting_ = true;  // the visitor has not asked to stop
  int depth_ = 0;
  int spec_ = 0;  // speculation nesting
  uint64_t specWork_ = 0;
  uint64_t budget_ = 0;
  bool budgetOut_ = false;
};

// Counts nesting; deeper than kMaxNestingDepth is a syntax error, not a crash.
struct DepthGuard {
  explicit DepthGuard(Parser* p) : p_(p) {
    if (++p_->depth_ > kMaxNestingDepth) {
      --p_->depth_;
      throw ParseFailure{p_->Pos(), p_->Pos(), "nesting too deep", true};
    }
  }
  ~DepthGuard() { --p_->depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  Parser* p_;
};

// Inside brackets a prefixed call's operand cannot end; the guard hides the
// enclosing prefix scope from the bracketed part.
struct ContextGuard {
  explicit ContextGuard(Parser* p) : p_(p), saved_(p->prefixScope_) { p->prefixScope_ = nullptr; }
  ~ContextGuard() { p_->prefixScope_ = saved_; }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  Parser* p_;
  Parser::PrefixScope* saved_;
};

// ---- token classes ----
inline bool IsIdentifierToken(int t) {
  return t == tok::Identifier || t == tok::As || t == tok::From || t == tok::Of || t == tok::Async ||
         t == tok::Yield;
}
inline bool IsKeywordToken(int t) { return t >= tok::kFirstKeyword && t <= tok::kLastKeyword; }
inline bool IsIdentifierNameStart(int t) {
  return t == tok::Identifier || IsKeywordToken(t) || t == tok::NullLiteral || t == tok::BooleanLiteral ||
         t == tok::NaNLiteral;
}
inline bool IsNumericToken(int t) { return t >= tok::DecimalLiteral && t <= tok::BinaryIntegerLiteral; }
inline bool IsBigintToken(int t) { return t >= tok::BigHexIntegerLiteral && t <= tok::BigDecimalIntegerLiteral; }
bool CanStartExpression(int t);
bool CanStartStatement(int t);
inline bool CanStartAssignable(int t) {
  return IsIdentifierToken(t) || t == tok::OpenBracket || t == tok::OpenBrace;
}
inline bool CanStartFormalParameters(int t) { return CanStartAssignable(t) || t == tok::Ellipsis; }
inline bool CanStartArgument(int t) { return CanStartExpression(t) || t == tok::Ellipsis; }
inline bool CanStartPropertyName(int t) {
  return IsIdentifierNameStart(t) || t == tok::StringLiteral || IsNumericToken(t) || t == tok::OpenBracket;
}
// The tokens that enter an object literal's member list.
inline bool CanStartPropertyAssignment(int t) {
  return t == tok::RegularExpressionLiteral || t == tok::OpenBracket || t == tok::OpenParen ||
         t == tok::OpenBrace || (t >= tok::Ellipsis && t <= tok::Multiply && t != tok::Dot) ||
         (t >= tok::NullLiteral && t <= tok::BackTick);
}

// ---- templates ----

template <class T>
T* Parser::Finish(size_t base, size_t start) {
  size_t cnt = stack_.size() - base;
  // The node and its child array in one piece of the arena.
  static_assert(sizeof(T) % alignof(Node*) == 0);
  char* mem = static_cast<char*>(arena_.Allocate(sizeof(T) + cnt * sizeof(Node*), alignof(T)));
  T* n = new (mem) T();
  n->childCount = static_cast<uint32_t>(cnt);
  if (cnt) {
    Node** kids = reinterpret_cast<Node**>(mem + sizeof(T));
    Node* const* from = stack_.data() + base;
    for (size_t i = 0; i < cnt; ++i) {
      from[i]->parent = n;
      kids[i] = from[i];
    }
    n->children = kids;
  }
  n->start = &ts_.AtDefault(start);
  n->stop = ts_.LT(-1);
  if (cnt) {
    stack_[base] = n;
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base + 1), stack_.end());
  } else {
    stack_.push_back(n);
  }
  return n;
}

template <class T>
T* Parser::Leaf() {
  static_assert(sizeof(T) % alignof(Node*) == 0 && sizeof(Node*) % alignof(TerminalNode) == 0);
  const Token* t = LT(1);
  char* mem = static_cast<char*>(arena_.Allocate(sizeof(T) + sizeof(Node*) + sizeof(TerminalNode), alignof(T)));
  T* n = new (mem) T();
  auto* leaf = new (mem + sizeof(T) + sizeof(Node*)) TerminalNode(t);
  Node** kids = reinterpret_cast<Node**>(mem + sizeof(T));
  kids[0] = leaf;
  leaf->parent = n;
  n->childCount = 1;
  n->children = kids;
  n->start = t;
  stack_.push_back(n);
  Consume();
  n->stop = ts_.LT(-1);
  return n;
}

template <class O, class I>
O* Parser::Leaf2() {
  constexpr size_t kOuter = sizeof(O) + sizeof(Node*), kInner = sizeof(I) + sizeof(Node*);
  static_assert(sizeof(O) % alignof(Node*) == 0 && sizeof(I) % alignof(Node*) == 0 && alignof(I) <= alignof(O) &&
                alignof(TerminalNode) <= alignof(O));
  const Token* t = LT(1);
  char* mem = static_cast<char*>(arena_.Allocate(kOuter + kInner + sizeof(TerminalNode), alignof(O)));
  O* o = new (mem) O();
  I* in = new (mem + kOuter) I();
  auto* leaf = new (mem + kOuter + kInner) TerminalNode(t);
  Node** outerKids = reinterpret_cast<Node**>(mem + sizeof(O));
  Node** innerKids = reinterpret_cast<Node**>(mem + kOuter + sizeof(I));
  outerKids[0] = in;
  innerKids[0] = leaf;
  in->parent = o;
  leaf->parent = in;
  o->childCount = in->childCount = 1;
  o->children = outerKids;
  in->children = innerKids;
  o->start = in->start = t;
  stack_.push_back(o);
  Consume();
  o->stop = in->stop = ts_.LT(-1);
  return o;
}

// Runs f on a copy of the position; returns where it failed (kAlive when it did not).
template <class F>
size_t Parser::Speculate(F&& f) {
  if (budgetOut_) return Pos();
  Mark m = Save();
  size_t result = kAlive;
  ++spec_;
  try {
    f();
  } catch (const ParseFailure& e) {
    if (e.final) {
      --spec_;
      throw;
    }
    result = e.off;
  }
  --spec_;
  Restore(m);
  return result;
}

// Parses alternative `chosen` (1-based); on failure, lets the alternative that
// survives longest win, and reports a tie at the furthest token as no viable
// alternative at `decisionStart`. Returns the alternative taken.
template <class F>
int Parser::Decide(int chosen, int nalts, size_t decisionStart, F&& alt) {
  Mark m = Save();
  try {
    alt(chosen);
    return chosen;
  } catch (const ParseFailure& e) {
    if (budgetOut_ || e.final) throw;
    ParseFailure err = e;
    Restore(m);
    size_t death[8];
    for (int a = 1; a <= nalts; ++a) death[a] = a == chosen ? err.off : Speculate([&] { alt(a); });
    int best = 0;
    size_t far = 0;
    int atFar = 0;
    for (int a = 1; a <= nalts; ++a) {
      if (best == 0 || death[a] > far) {
        best = a;
        far = death[a];
        atFar = 1;
      } else if (death[a] == far) {
        ++atFar;
      }
    }
    if (far == kAlive) {
      // Lowest alternative that parses wins.
      alt(best);
      return best;
    }
    if (atFar > 1) FailAt(decisionStart, far, "no viable alternative");
    if (best == chosen) throw err;
    alt(best);
    return best;
  }
}

// Continues an expression with an operator that could also begin a new
// statement. When the continuation fails no later than the reading that ends
// the expression before the operator, the expression ends there (as the
// reference parser's prediction does), and the caller reports what follows.
template <class F>
bool Parser::TryContinue(F&& f) {
  if (budgetOut_) {
    f();
    return true;
  }
  Mark m = Save();
  try {
    f();
    return true;
  } catch (const ParseFailure& e) {
    if (budgetOut_ || e.final) throw;
    ParseFailure err = e;
    Restore(m);
    size_t y = Speculate([&] { StatementRun(); });
    if (y >= err.off) return false;
    throw err;
  }
}

}  // namespace zarn::syntax::detail
