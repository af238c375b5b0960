/*
 * Prints a parse tree depth first, each parent before its children, with the whole recursion
 * appending to one string.
 */
#include "syntax/tree_dump.h"

namespace zarn::syntax {

namespace {

void Dump(const Node* n, int depth, std::string* out) {
  out->append(static_cast<size_t>(depth) * 2, ' ');
  if (n->IsTerminal()) {
    const Token* t = static_cast<const TerminalNode*>(n)->token;
    out->append(TokenSymbolicName(t->type));
    out->append(" \"");
    // Escaping keeps a token that spans several lines on one output line; quotes and backslashes
    // pass through as they are.
    for (char c : t->text()) {
      if (c == '\n') out->append("\\n");
      else if (c == '\r') out->append("\\r");
      else if (c == '\t') out->append("\\t");
      else out->push_back(c);
    }
    out->append("\"\n");
    return;
  }
  out->append(NodeKindName(n->kind));
  out->push_back('\n');
  for (size_t i = 0; i < n->GetChildCount(); ++i) Dump(n->GetChild(i), depth + 1, out);
}

}  // namespace

std::string DumpParseTree(const Node* root) {
  std::string s;
  // A null root gives an empty string.
  if (root) Dump(root, 0, &s);
  return s;
}

}  // namespace zarn::syntax
