// The parse-tree node family: one node type per grammar rule and one per
// labelled alternative, all generated from node_types.def. Nodes are plain
// views over a common base (no virtual functions); a compiler tells them apart
// by `kind` (or `Is<T>()` / `As<T>()`) and reads them through the typed
// accessors named after the grammar's tokens and sub-rules.
//
// Trees are immutable once built and may be read from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/tokens.h"

namespace zarn::syntax {

enum class NodeKind : uint16_t {
  Terminal = 0,
#define NODE_RULE(N, idx) N,
#define NODE_BASE(N, idx) N,
#define NODE_LABEL(N, B) N,
#include "syntax/node_types.def"
  kCount
};

inline constexpr int kRuleCount = 79;

// "IfStatementContext", "AdditiveExpressionContext", "TerminalNode".
std::string_view NodeKindName(NodeKind k);
// Grammar rule name by index: "program" .. "eos"; "" out of range.
std::string_view RuleName(int ruleIndex);
// The rule index of a node kind (-1 for Terminal).
int RuleIndexOf(NodeKind k);

struct RuleNode;
struct TerminalNode;

struct Node {
  NodeKind kind;
  int16_t ruleIndex;  // -1 for terminals
  uint32_t childCount = 0;
  Node* parent = nullptr;
  Node** children = nullptr;

  bool IsTerminal() const { return kind == NodeKind::Terminal; }
  Node* GetParent() const { return parent; }
  size_t GetChildCount() const { return childCount; }
  Node* GetChild(size_t i) const { return i < childCount ? children[i] : nullptr; }
  // The texts of all tokens below, joined without separators ("<EOF>" for the end token).
  std::string GetText() const;
  int GetRuleIndex() const { return ruleIndex; }

  template <class T>
  bool Is() const {
    if constexpr (T::kIsBase) return ruleIndex == T::kRule;
    else return kind == T::kKind;
  }
  template <class T>
  T* As() {
    return Is<T>() ? static_cast<T*>(this) : nullptr;
  }
  template <class T>
  const T* As() const {
    return Is<T>() ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  Node(NodeKind k, int16_t r) : kind(k), ruleIndex(r) {}
};

struct TerminalNode : Node {
  static constexpr NodeKind kKind = NodeKind::Terminal;
  static constexpr int kRule = -1;
  static constexpr bool kIsBase = false;
  explicit TerminalNode(const Token* t) : Node(NodeKind::Terminal, -1), token(t) {}
  const Token* token;
  const Token* GetSymbol() const { return token; }
  std::string_view Text() const { return token->text(); }
};

struct RuleNode : Node {
  const Token* start = nullptr;  // first token of the node (for an empty node, the next token)
  const Token* stop = nullptr;   // last token consumed before the node ended (may precede start)
  const Token* GetStart() const { return start; }
  const Token* GetStop() const { return stop; }

  TerminalNode* TokenChild(int type, size_t i = 0) const;
  std::vector<TerminalNode*> TokenChildren(int type) const;
  RuleNode* RuleChild(int rule, size_t i = 0) const;
  std::vector<RuleNode*> RuleChildren(int rule) const;

 protected:
  RuleNode(NodeKind k, int16_t r) : Node(k, r) {}
};

// Inline: the compiler asks for a node's children this way for nearly every node.
inline TerminalNode* RuleNode::TokenChild(int type, size_t i) const {
  for (uint32_t c = 0; c < childCount; ++c) {
    Node* n = children[c];
    if (n->IsTerminal() && static_cast<TerminalNode*>(n)->token->type == type && i-- == 0)
      return static_cast<TerminalNode*>(n);
  }
  return nullptr;
}

inline RuleNode* RuleNode::RuleChild(int rule, size_t i) const {
  for (uint32_t c = 0; c < childCount; ++c) {
    Node* n = children[c];
    if (n->ruleIndex == rule && i-- == 0) return static_cast<RuleNode*>(n);
  }
  return nullptr;
}

inline const Token* GetStart(const Node* n) {
  return n->IsTerminal() ? static_cast<const TerminalNode*>(n)->token : static_cast<const RuleNode*>(n)->start;
}

// Forward declarations of every node type.
#define NODE_RULE(N, idx) struct N##Context;
#define NODE_BASE(N, idx) struct N##Context;
#define NODE_LABEL(N, B) struct N##Context;
#include "syntax/node_types.def"

// Class bodies with accessor declarations.
#define NODE_RULE(N, idx)                                              \
  struct N##Context : RuleNode {                                       \
    static constexpr NodeKind kKind = NodeKind::N;                     \
    static constexpr int kRule = idx;                                  \
    static constexpr bool kIsBase = false;                             \
    N##Context() : RuleNode(NodeKind::N, idx) {}
#define NODE_BASE(N, idx)                                              \
  struct N##Context : RuleNode {                                       \
    static constexpr NodeKind kKind = NodeKind::N;                     \
    static constexpr int kRule = idx;                                  \
    static constexpr bool kIsBase = true;                              \
    N##Context() : RuleNode(NodeKind::N, idx) {}                       \
   protected:                                                          \
    N##Context(NodeKind k) : RuleNode(k, idx) {}                       \
   public:
#define NODE_LABEL(N, B)                                               \
  struct N##Context : B##Context {                                     \
    static constexpr NodeKind kKind = NodeKind::N;                     \
    static constexpr bool kIsBase = false;                             \
    N##Context() : B##Context(NodeKind::N) {}
#define NODE_END(N) };
#define ACC_TOK(Nd, T) TerminalNode* T() const;
#define ACC_TOKS(Nd, T)                        \
  std::vector<TerminalNode*> All##T() const;   \
  TerminalNode* T(size_t i) const;
#define ACC_SUB(Nd, R) R##Context* R() const;
#define ACC_SUBS(Nd, R)                        \
  std::vector<R##Context*> All##R() const;     \
  R##Context* R(size_t i) const;
#include "syntax/node_types.def"

// Accessor bodies, once every type is complete.
#define ACC_TOK(Nd, T) \
  inline TerminalNode* Nd##Context::T() const { return TokenChild(tok::T); }
#define ACC_TOKS(Nd, T)                                                                           \
  inline std::vector<TerminalNode*> Nd##Context::All##T() const { return TokenChildren(tok::T); } \
  inline TerminalNode* Nd##Context::T(size_t i) const { return TokenChild(tok::T, i); }
#define ACC_SUB(Nd, R) \
  inline R##Context* Nd##Context::R() const { return static_cast<R##Context*>(RuleChild(R##Context::kRule)); }
#define ACC_SUBS(Nd, R)                                                          \
  inline std::vector<R##Context*> Nd##Context::All##R() const {                  \
    std::vector<R##Context*> out;                                                \
    for (RuleNode* n : RuleChildren(R##Context::kRule)) out.push_back(static_cast<R##Context*>(n)); \
    return out;                                                                  \
  }                                                                              \
  inline R##Context* Nd##Context::R(size_t i) const {                            \
    return static_cast<R##Context*>(RuleChild(R##Context::kRule, i));            \
  }
#include "syntax/node_types.def"

}  // namespace zarn::syntax
