/*
 * Renders parse trees as one-line strings, so that a test can compare a whole tree with a literal.
 * Both printers walk depth first and take their labels from one helper. The entry points that
 * accept source text parse it first and turn a failed parse into text instead of stopping the
 * test.
 */
#include "tree_shape.h"

namespace zarn::syntax::testing {

namespace {

std::string ShortName(NodeKind k) {
  std::string s(NodeKindName(k));
  // The strict comparison leaves a name that is nothing but the ending whole, so a label is never
  // empty.
  if (s.size() > 7 && s.compare(s.size() - 7, 7, "Context") == 0) s.resize(s.size() - 7);
  return s;
}

bool IsExpression(const Node* n) { return n->ruleIndex == SingleExpressionContext::kRule; }

std::string ErrorText(const ParseResult& r) {
  // Dereferences the error unchecked, so callers must test ok() first.
  const SyntaxError& e = *r.error();
  return e.tokenText + "@" + std::to_string(e.line) + ":" + std::to_string(e.column);
}

}  // namespace

std::string Compact(const Node* n) {
  if (n->IsTerminal()) return std::string(static_cast<const TerminalNode*>(n)->token->text());
  std::string s = ShortName(n->kind);
  if (n->GetChildCount() == 0) return s;
  s += '[';
  for (size_t i = 0; i < n->GetChildCount(); ++i) {
    if (i) s += ' ';
    s += Compact(n->GetChild(i));
  }
  s += ']';
  return s;
}

std::string Shape(const Node* n) {
  if (n->IsTerminal()) return std::string(static_cast<const TerminalNode*>(n)->token->text());
  if (n->Is<IdentifierExpressionContext>() || n->Is<LiteralExpressionContext>() || n->Is<ThisExpressionContext>())
    return n->GetText();
  std::string s = ShortName(n->kind);
  // Only nodes of the expression rule lose this second ending: AdditiveExpression would print as
  // Additive, while other rules keep their full label.
  if (IsExpression(n) && s.size() > 10 && s.compare(s.size() - 10, 10, "Expression") == 0) s.resize(s.size() - 10);
  s += '(';
  for (size_t i = 0; i < n->GetChildCount(); ++i) {
    if (i) s += ' ';
    s += Shape(n->GetChild(i));
  }
  s += ')';
  return s;
}

std::string FirstExpressionShape(const std::string& src) {
  ParseResult r = Parse(src, "t.zjs");
  if (!r.ok()) return "ERROR " + ErrorText(r);
  // Null here means the source parsed but held no statement.
  auto* elems = r.program()->SourceElements();
  if (!elems) return "no statement";
  StatementContext* st = elems->SourceElement(0)->Statement();
  ExpressionStatementContext* es = st->ExpressionStatement();
  if (!es) return "not an expression statement: " + Compact(st);
  return Shape(es->ExpressionSequence()->SingleExpression(0));
}

std::string ErrorOf(const std::string& src) {
  ParseResult r = Parse(src, "t.zjs");
  return r.ok() ? "ok" : ErrorText(r);
}

}  // namespace zarn::syntax::testing
