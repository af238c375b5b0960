// Operators, conditionals, delete, increment and decrement, assignment.
#include "compiler/compile_internal.h"
#include "value/number.h"
#include "value/convert.h"
#include "value/protocol.h"

namespace zarn::compile {

namespace {

// Compiles operators, conditionals, delete, updates and assignments into stack code: operands
// first, then the record that consumes them. Forward jumps are appended as To(0) and patched once
// the code they pass over is known. A store or delete has no compile path of its own for members:
// the target is compiled as a read and its last record is then rewritten, by leftHand or
// DeleteExpression. For identifiers, ident_ set to 1 asks for the store form, so it must be back
// at 0 before anything is read.
Node* Operand(RuleNode* node, size_t i) { return node->RuleChild(SingleExpressionContext::kRule, i); }

// The operator code of a two-operand node, from its operator token.
uint8_t BinaryCode(RuleNode* node) {
  for (uint32_t i = 0; i < node->childCount; ++i) {
    Node* c = node->children[i];
    // Operands are rule nodes and are passed over, so an operator inside one of them can't be
    // picked up.
    if (!c->IsTerminal()) continue;
    switch (static_cast<TerminalNode*>(c)->token->type) {
      case tok::Multiply: return OpMultiply;
      case tok::Modulus: return OpModules;
      case tok::Divide: return OpDivide;
      case tok::Plus: return OpPlus;
      case tok::Minus: return OpMinus;
      case tok::RightShiftArithmetic: return OpRightShift;
      case tok::LeftShiftArithmetic: return OpLeftShift;
      case tok::RightShiftLogical: return OpRightShiftLogical;
      case tok::LessThan: return OpLessThan;
      case tok::MoreThan: return OpMoreThan;
      case tok::LessThanEquals: return OpLessThanEquals;
      case tok::GreaterThanEquals: return OpGreaterThanEquals;
      case tok::Equals_: return OpEquals;
      case tok::NotEquals: return OpNotEquals;
      case tok::IdentityEquals: return OpIdentityEquals;
      case tok::IdentityNotEquals: return OpIdentityNotEquals;
      case tok::BitAnd: return OpBitAnd;
      case tok::BitOr: return OpBitOr;
      case tok::BitXOr: return OpBitXOr;
      default: break;
    }
  }
  return 0;
}

int CompoundCode(std::string_view op) {
  static constexpr struct {
    std::string_view text;
    uint8_t code;
  } kCodes[] = {{"+=", OpPlus},         {"-=", OpMinus},      {"*=", OpMultiply},      {"/=", OpDivide},
                {"%=", OpModules},      {"**=", OpPower},     {"&=", OpBitAnd},        {"|=", OpBitOr},
                {"^=", OpBitXOr},       {"<<=", OpLeftShift}, {">>=", OpRightShift}, {">>>=", OpRightShiftLogical},
                {"?\?=", OpNullish}};
  for (const auto& c : kCodes) {
    if (c.text == op) return c.code;
  }
  // An int result leaves -1 free to mean no match, apart from the uint8_t codes.
  return -1;
}

bool IsMember(const Node* n) {
  return n && (n->kind == NodeKind::MemberDotExpression || n->kind == NodeKind::MemberIndexExpression);
}

// An identifier, bare or in parentheses holding nothing else.
bool IsIdentifierTarget(Node* n) {
  while (n && n->kind == NodeKind::ParenthesizedExpression) {
    auto* seq = static_cast<ParenthesizedExpressionContext*>(n)->ExpressionSequence();
    // `((a))` unwraps to a, but `(a, b)` has more than one child and is no target.
    if (!seq || seq->childCount != 1) return false;
    n = seq->children[0];
  }
  return n && n->kind == NodeKind::IdentifierExpression;
}

}  // namespace

void Compiler::Unary(RuleNode* node, uint8_t code) {
  ident_ = 0;
  SingleExpression(Operand(node, 0));
  Append(Instruct::Operate(code));
  if (code == OpUnaryPlus || code == OpUnaryMinus) ident_ = 0;
}

void Compiler::Binary(RuleNode* node, uint8_t code) {
  if (node->kind == NodeKind::RelationalExpression || node->kind == NodeKind::EqualityExpression) ident_ = 0;
  SingleExpression(Operand(node, 0));
  SingleExpression(Operand(node, 1));
  if (code == 0) code = BinaryCode(node);
  if (code != 0) Append(Instruct::Operate(code));
}

void Compiler::ShortCircuit(RuleNode* node, uint8_t code) {
  SingleExpression(Operand(node, 0));
  Append(Instruct::Operate(code));
  // A To counts from its own index. With one record per operand, the left is at 0, the operator at
  // 1, To at p = 2 and the right at 3; size() is then 4, and To(2) lands on 4, just past the right
  // operand.
  size_t p = size();
  Append(Instruct::To(0));
  SingleExpression(Operand(node, 1));
  Set(p, Instruct::To(static_cast<int32_t>(size() - p)));
}

void Compiler::TernaryExpression(TernaryExpressionContext* node) {
  SingleExpression(Operand(node, 0));
  Append(Instruct::Command(CmdIf));
  size_t p1 = size();
  Append(Instruct::To(0));
  SingleExpression(Operand(node, 1));
  size_t p2 = size();
  // The extra 1 passes over the second To, which ends the first branch. With p1 = 2 and p2 = 4 the
  // jump is 3 and lands on 5, where the other branch starts.
  Set(p1, Instruct::To(static_cast<int32_t>(p2 - p1 + 1)));
  Append(Instruct::To(0));
  SingleExpression(Operand(node, 2));
  Set(p2, Instruct::To(static_cast<int32_t>(size() - p2)));
}

void Compiler::DeleteExpression(DeleteExpressionContext* node) {
  SingleExpression(Operand(node, 0));
  if (code_.empty()) return;
  Instruct r = code_.back();
  code_.pop_back();
  if (r.tag() == Tag::Skip && !code_.empty() && code_.back().tag() == Tag::Property) {
    // An optional chain closed by its skip: delete through its last member.
    Instruct p = code_.back();
    // Replaced in place, so the record count stays the same and skips already set across the chain
    // keep their distances.
    code_.back() = Instruct::Property(p.name()->view(), true, p.isOptional(), Pos(node));
    Append(r);
    return;
  }
  if (r.tag() == Tag::Property) {
    AppendAt(Instruct::Property(r.name()->view(), true, r.isOptional()), node);
  } else {
    AppendAt(r, node);
  }
}

void Compiler::Update(RuleNode* node, bool prefix, uint8_t code) {
  Node* target = Operand(node, 0);
  bool member = IsMember(target);
  // Only a variable or a member can be stored to: anything else is refused here rather than
  // compiled into a store of nothing (or into a variable read inside the operand).
  if (!member && !IsIdentifierTarget(target)) {
    ErrorLine("SyntaxError: Invalid left-hand side in assignment");
    LocationLine(node->start->line, node->start->column, Text(node));
    throw CompileError{""};
  }
  auto store = [&] {
    if (member) {
      ident_ = 0;
      SingleExpression(target);
      leftHand(node, true);
    } else {
      // No leftHand call follows for a variable: the identifier handler has to emit the store
      // itself.
      ident_ = 1;
      SingleExpression(target);
    }
  };
  ident_ = 0;
  SingleExpression(target);
  // The extra read is the result of the postfix form. For `i++` with i at 5 the stack goes 5, 5,
  // 1, then 5, 6; the store takes the 6 and leaves 5. The prefix form reads the target again after
  // the store instead.
  if (!prefix) SingleExpression(target);
  AppendAt(Instruct::LoadVal(NativeToNumber(1)), node);
  Append(Instruct::Operate(code));
  store();
  ident_ = 0;
  if (prefix) SingleExpression(target);
}

void Compiler::AssignmentExpression(AssignmentExpressionContext* node, bool used) {
  ident_ = 0;
  Node* target = Operand(node, 0);
  SingleExpression(Operand(node, 1));
  ident_ = 0;
  // The store takes one copy and the other stays as the value of the assignment. It must come
  // before the target is compiled, while the value is still on top.
  if (used) Append(Instruct::Command(CmdDup));
  if (target && target->kind == NodeKind::IdentifierExpression) ident_ = 1;
  SingleExpression(target);
  leftHand(node);
}

void Compiler::AssignmentOperatorExpression(AssignmentOperatorExpressionContext* node, bool used) {
  std::string op = Text(node->AssignmentOperator());
  Node* target = Operand(node, 0);
  int code = CompoundCode(op);
  if (code == OpNullish) {
    SingleExpression(target);
    Append(Instruct::Operate(OpNullish));
    size_t p = size();
    Append(Instruct::To(0));
    SingleExpression(Operand(node, 1));
    // The jump passes over the right side only and lands on the code below, so the store runs on
    // both paths.
    Set(p, Instruct::To(static_cast<int32_t>(size() - p)));
  } else {
    SingleExpression(target);
    SingleExpression(Operand(node, 1));
    if (code >= 0) Append(Instruct::Operate(static_cast<uint8_t>(code)));
  }
  if (used) Append(Instruct::Command(CmdDup));
  if (target && target->kind == NodeKind::IdentifierExpression) {
    std::string scratch;
    AppendAt(Instruct::ModifyVar(TextView(target, scratch)), node);
  } else {
    ident_ = 0;
    SingleExpression(target);
    leftHand(node, true);
  }
  ident_ = 0;
}

// Works on the last record, so call it straight after compiling the target, with nothing appended
// in between.
void Compiler::leftHand(RuleNode* node, bool throughSkip) {
  if (code_.empty()) {
    ErrorLine("SyntaxError: Invalid left-hand side in assignment");
    LocationLine(node->start->line, node->start->column, Text(node));
    throw CompileError{""};
  }
  Instruct r = code_.back();
  code_.pop_back();
  if (throughSkip && r.tag() == Tag::Skip && !code_.empty() && code_.back().tag() == Tag::Property) {
    // The target's chain is closed by this skip: store through its last member and keep the
    // skip, so a failed link before it still lands after the store.
    Instruct p = code_.back();
    code_.back() = Instruct::ModifyProperty(p.name()->view(), Pos(node));
    Append(r);
    return;
  }
  if (r.tag() == Tag::Property) {
    if (!r.name()->empty()) {
      AppendAt(Instruct::ModifyProperty(r.name()->view()), node);
      return;
    }
    // A constant key (the index compiled to one loadVal right before the property) becomes
    // the name; the empty key stays on the stack, as an empty name means a computed key.
    if (keyEnd_ == size() && keyEnd_ == keyStart_ + 1 && code_.back().tag() == Tag::LoadVal) {
      String* key = jsToString(code_.back().value());
      if (!key->empty()) {
        code_.pop_back();
        AppendAt(Instruct::ModifyProperty(key->view()), node);
        return;
      }
    }
    AppendAt(Instruct::ModifyProperty(""), node);
    return;
  }
  // Not a property, such as the record of an identifier: it goes back unchanged except for the
  // position of the whole assignment.
  AppendAt(r, node);
}

}  // namespace zarn::compile
