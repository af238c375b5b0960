/*
 * Supplies the lookup tables and the out-of-line tree walks behind the parse-tree nodes. Two
 * tables expanded from node_types.def are indexed by NodeKind and a handwritten one by rule index;
 * the public lookups check the range before reading them. The walks only read kinds, rule indexes,
 * tokens and child arrays, and leave the tree unchanged.
 */
#include "syntax/parse_tree.h"

namespace zarn::syntax {

namespace {

// Indexed by NodeKind, so the entries must follow the enum's order: the terminal at 0, then the
// same expansion of node_types.def.
constexpr std::string_view kKindNames[] = {
    "TerminalNode",
#define NODE_RULE(N, idx) #N "Context",
#define NODE_BASE(N, idx) #N "Context",
#define NODE_LABEL(N, B) #N "Context",
#include "syntax/node_types.def"
};

// A labelled alternative brings no index of its own; it takes kRule from its base, so all labels
// of one rule map to the same number.
constexpr int kKindRule[] = {
    -1,
#define NODE_RULE(N, idx) idx,
#define NODE_BASE(N, idx) idx,
#define NODE_LABEL(N, B) B##Context::kRule,
#include "syntax/node_types.def"
};

constexpr std::string_view kRuleNames[] = {
    "program", "sourceElements", "sourceElement", "statement", "block", "statementList",
    "importStatement", "importFromBlock", "importModuleItems", "importAliasName", "moduleExportName",
    "importedBinding", "importDefault", "importNamespace", "importFrom", "aliasName", "exportStatement",
    "exportNamespace", "exportFromBlock", "exportModuleItems", "exportAliasName", "declaration",
    "variableStatement", "variableDeclarationList", "variableDeclaration", "emptyStatement_",
    "expressionStatement", "ifStatement", "ifBlock", "elseIfBlock", "elseBlock", "iterationStatement",
    "ofArrayLiteral", "identifierList", "forStatement1", "forStatement2", "forStatement3", "varModifier",
    "continueStatement", "breakStatement", "returnStatement", "switchStatement", "caseBlock", "caseClauses",
    "caseClause", "defaultClause", "throwStatement", "tryStatement", "catchProduction", "finallyProduction",
    "functionDeclaration", "formalParameterList", "formalParameterArg", "lastFormalParameterArg",
    "functionBody", "arrayLiteral", "elementList", "arrayElement", "propertyAssignment", "propertyName",
    "arguments", "argument", "expressionSequence", "singleExpression", "assignable", "objectLiteral",
    "anonymousFunction", "arrowFunctionParameters", "assignmentOperator", "literal",
    "templateStringLiteral", "templateStringAtom", "numericLiteral", "bigintLiteral", "identifierName",
    "identifier", "reservedWord", "keyword", "eos",
};
// Only the number of names is checked: a swapped pair would still compile, and RuleName would
// return the wrong word.
static_assert(sizeof(kRuleNames) / sizeof(kRuleNames[0]) == kRuleCount);

// Walks depth first, left to right, into one shared string, so the tokens come out in source
// order.
void AppendText(const Node* n, std::string* out) {
  if (n->IsTerminal()) {
    out->append(static_cast<const TerminalNode*>(n)->token->text());
    return;
  }
  for (uint32_t i = 0; i < n->childCount; ++i) AppendText(n->children[i], out);
}

}  // namespace

std::string_view NodeKindName(NodeKind k) {
  auto i = static_cast<size_t>(k);
  // NodeKind::kCount lies one past the last entry and yields an empty name.
  return i < sizeof(kKindNames) / sizeof(kKindNames[0]) ? kKindNames[i] : std::string_view();
}

std::string_view RuleName(int ruleIndex) {
  return ruleIndex >= 0 && ruleIndex < kRuleCount ? kRuleNames[ruleIndex] : std::string_view();
}

int RuleIndexOf(NodeKind k) {
  auto i = static_cast<size_t>(k);
  return i < sizeof(kKindRule) / sizeof(kKindRule[0]) ? kKindRule[i] : -1;
}

std::string Node::GetText() const {
  std::string s;
  AppendText(this, &s);
  return s;
}

std::vector<TerminalNode*> RuleNode::TokenChildren(int type) const {
  std::vector<TerminalNode*> out;
  for (uint32_t c = 0; c < childCount; ++c) {
    Node* n = children[c];
    if (n->IsTerminal() && static_cast<TerminalNode*>(n)->token->type == type)
      out.push_back(static_cast<TerminalNode*>(n));
  }
  return out;
}

std::vector<RuleNode*> RuleNode::RuleChildren(int rule) const {
  std::vector<RuleNode*> out;
  for (uint32_t c = 0; c < childCount; ++c) {
    Node* n = children[c];
    // Terminals carry ruleIndex -1, so the cast is valid only while rule is 0 or more.
    if (n->ruleIndex == rule) out.push_back(static_cast<RuleNode*>(n));
  }
  return out;
}

}  // namespace zarn::syntax
