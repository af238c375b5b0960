// Expression dispatch and the forms without calls or operators: literals, templates,
// identifiers, this, array and object literals, parentheses, comma sequences.
#include <cmath>

#include "compiler/compile_internal.h"
#include "compiler/string_escape.h"
#include "value/bigint.h"
#include "value/error.h"
#include "value/number.h"
#include "value/primitives.h"
#include "value/regexp.h"

namespace zarn::compile {

// The central dispatch: the node's kind picks the method that appends its records to this list. A
// null node appends nothing, so callers may pass an optional child unchecked.
void Compiler::SingleExpression(Node* node) {
  if (!node) return;
  switch (node->kind) {
// The cast is sound only because kind K and the class K##Context name the same node type; the call
// then sees the node as n.
#define CASE(K, call)  \
  case NodeKind::K: { \
    auto* n = static_cast<K##Context*>(node); \
    call;             \
    return;           \
  }
    // Where the kind alone settles the operator, its code is passed, as with OpPower. Binary gets
    // 0 for kinds that cover several operators, such as the multiplicative ones.
    CASE(FunctionExpression, FunctionExpression(n))
    CASE(PrefixArgumentsExpression,
         CallExpression(n, n->SingleExpression(), n->Arguments(), n->QuestionMarkDot() != nullptr,
                        n->Sync() ? CallModeSync : CallModeAsync))
    CASE(NewExpression, NewExpression1(n))
    CASE(DeleteExpression, DeleteExpression(n))
    CASE(PreIncrementExpression, Update(n, true, OpPlus))
    CASE(PreDecreaseExpression, Update(n, true, OpMinus))
    CASE(UnaryPlusExpression, Unary(n, OpUnaryPlus))
    CASE(UnaryMinusExpression, Unary(n, OpUnaryMinus))
    CASE(BitNotExpression, Unary(n, OpBitNot))
    CASE(NotExpression, Unary(n, OpNot))
    CASE(ThisExpression, ThisExpression(n))
    CASE(IdentifierExpression, IdentifierExpression(n))
    CASE(LiteralExpression, LiteralExpression(n))
    CASE(ArrayLiteralExpression, ArrayLiteralExpression(n))
    CASE(ObjectLiteralExpression, ObjectLiteral(n->ObjectLiteral()))
    CASE(ParenthesizedExpression, ExpressionSequence(n->ExpressionSequence()))
    CASE(PowerExpression, Binary(n, OpPower))
    CASE(MultiplicativeExpression, Binary(n, 0))
    CASE(AdditiveExpression, Binary(n, 0))
    CASE(CoalesceExpression, ShortCircuit(n, OpNullish))
    CASE(BitShiftExpression, Binary(n, 0))
    CASE(RelationalExpression, Binary(n, 0))
    CASE(InExpression, Binary(n, OpIn))
    CASE(EqualityExpression, Binary(n, 0))
    CASE(BitExpression, Binary(n, 0))
    CASE(LogicalExpression, ShortCircuit(n, n->Or() ? OpOr : OpAnd))
    CASE(TernaryExpression, TernaryExpression(n))
    CASE(AssignmentExpression, AssignmentExpression(n))
    CASE(AssignmentOperatorExpression, AssignmentOperatorExpression(n))
    CASE(MemberIndexExpression, MemberIndexExpression(n))
    CASE(MemberDotExpression, MemberDotExpression(n))
    CASE(ArgumentsExpression,
         CallExpression(n, n->SingleExpression(), n->Arguments(), n->QuestionMarkDot() != nullptr, CallModePlain))
    CASE(PostIncrementExpression, Update(n, false, OpPlus))
    CASE(PostDecreaseExpression, Update(n, false, OpMinus))
    CASE(TemplateStringExpression, TemplateStringExpression(n))
#undef CASE
    default:
      // An unlisted kind adds no record and raises no error, so a new expression kind needs its
      // own case above.
      return;
  }
}

void Compiler::ExpressionSequence(ExpressionSequenceContext* node) {
  if (!node) return;
  Node* last = nullptr;
  // Scans backwards for the last child that is not a comma.
  for (uint32_t i = node->childCount; i-- > 0 && !last;) {
    if (!node->children[i]->IsTerminal()) last = node->children[i];
  }
  if (!last) return;
  // The elements run in order and the last one gives the value. Those before it run as a
  // block of statements, whose values its end of statement drops, so the sequence leaves
  // one value like any other expression.
  if (last != node->children[0]) {
    // The block matters when operands are already waiting: in x + (f(), 2) the value of x is on
    // the stack, and an end of statement in this same list would clear it. In a child context it
    // clears only that context's values.
    Compiler body = Body();
    for (uint32_t i = 0; i < node->childCount && node->children[i] != last; ++i) {
      Node* c = node->children[i];
      if (c->IsTerminal()) continue;
      if (c->kind == NodeKind::AssignmentExpression) {
        // false says that the assignment's value is not used, so no copy of it has to be kept.
        body.AssignmentExpression(static_cast<AssignmentExpressionContext*>(c), false);
      } else if (c->kind == NodeKind::AssignmentOperatorExpression) {
        body.AssignmentOperatorExpression(static_cast<AssignmentOperatorExpressionContext*>(c), false);
      } else {
        body.SingleExpression(c);
      }
      body.Append(Instruct::Command(CmdEos));
    }
    Append(Instruct::Block(body.Finish()));
  }
  SingleExpression(last);
}

// Meant for places that want no value, such as the first and third parts of a for loop. Unlike
// ExpressionSequence it adds straight to this list and treats the last element like the others, so
// the caller must append the end of statement.
void Compiler::EffectSequence(ExpressionSequenceContext* node) {
  if (!node) return;
  // Source order: `f(), g();` calls f first. The values left are dropped together by the
  // end of statement that follows.
  for (uint32_t i = 0; i < node->childCount; ++i) {
    Node* c = node->children[i];
    if (c->IsTerminal()) continue;
    if (c->kind == NodeKind::AssignmentExpression) {
      AssignmentExpression(static_cast<AssignmentExpressionContext*>(c), false);
    } else if (c->kind == NodeKind::AssignmentOperatorExpression) {
      AssignmentOperatorExpression(static_cast<AssignmentOperatorExpressionContext*>(c), false);
    } else {
      SingleExpression(c);
    }
  }
}

namespace {

// The value of a string literal; false (with the failure text) when its escapes cannot be
// read, so the caller can report the literal's place.
bool StringConstant(std::string_view literal, Value* v, std::string* failure) {
  // Escapes are read from the double-quoted form, and the failure text shows that form and not the
  // source spelling. *v is set only on success and *failure only on failure, so the result must be
  // tested first.
  std::string quoted = DoubleQuotedForm(literal);
  std::string out;
  if (!UnquoteDouble(quoted, &out)) {
    *failure = "字符串字面量：" + quoted + "解析错误";
    return false;
  }
  *v = String::New(out);
  return true;
}

std::string_view LessN(std::string_view s) {
  // 12n becomes 12, and text without the suffix is returned unchanged. The result is a view into
  // the same text and lives no longer than it.
  if (!s.empty() && (s.back() == 'n' || s.back() == 'N')) s.remove_suffix(1);
  return s;
}

Value NumberConstant(const TerminalNode* t) {
  std::string_view s = t->Text();
  switch (t->token->type) {
    case tok::HexIntegerLiteral: return hexStrToNumber(s);
    case tok::OctalIntegerLiteral: return octalStrToNumber(s);
    case tok::BinaryIntegerLiteral: return binaryStrToNumber(s);
    case tok::BigDecimalIntegerLiteral: return NativeToBigInt(LessN(s));
    case tok::BigHexIntegerLiteral: return hexStrToBigInt(LessN(s));
    case tok::BigOctalIntegerLiteral: return octalStrToBigInt(LessN(s));
    case tok::BigBinaryIntegerLiteral: return binaryStrToBigInt(LessN(s));
    default: {
      // Plain digits up to 15 of them (the lexer gives no leading zero but for "0") are
      // the whole number they spell, exactly.
      if (!s.empty() && s.size() <= 15) {
        int64_t n = 0;
        bool digits = true;
        for (char c : s) {
          // A point or an exponent, as in 3.5 or 1e3, ends the fast path and leaves the whole text
          // to DecimalStrToNumber.
          if (c < '0' || c > '9') {
            digits = false;
            break;
          }
          // For 407, n goes 4, 40, 407.
          n = n * 10 + (c - '0');
        }
        if (digits) return Value::Number(static_cast<double>(n));
      }
      return DecimalStrToNumber(s);
    }
  }
}

}  // namespace

// Three shapes arrive here: a single token, which becomes one constant; a template, which is
// handed on; and a numeric rule, whose first token goes to NumberConstant. Strings, numbers and
// patterns are converted now, so the compiled list holds finished values.
void Compiler::LiteralExpression(LiteralExpressionContext* node) {
  LiteralContext* lit = node->Literal();
  if (!lit || lit->childCount == 0) return;
  Node* c = lit->children[0];
  if (c->IsTerminal()) {
    auto* t = static_cast<TerminalNode*>(c);
    Value v;
    switch (t->token->type) {
      case tok::NullLiteral: v = Value::Null(); break;
      case tok::UndefinedLiteral: v = Value::Undefined(); break;
      case tok::BooleanLiteral: v = NativeToBoolean(t->Text()); break;
      case tok::NaNLiteral: v = NativeToNumber(std::nan("")); break;
      case tok::InfinityLiteral: v = NativeToNumber(HUGE_VAL); break;
      case tok::StringLiteral: {
        std::string failure;
        if (!StringConstant(t->Text(), &v, &failure)) Refuse(failure, node, Text(node));
        break;
      }
      case tok::RegularExpressionLiteral: {
        std::string error;
        // Compiling the pattern here makes a bad one stop the compilation, even if the expression
        // would never run.
        RegExp* re = RegExp::Compile(Text(node), &error);
        // Goes out as a type of its own, carrying only the error line, where a bad string literal
        // is reported through Refuse with its node and text.
        if (!re) throw PatternRefused{PatternErrorLine(error)};
        v = re;
        break;
      }
      default: return;
    }
    Append(Instruct::LoadVal(v));
    return;
  }
  if (auto* tpl = c->As<TemplateStringLiteralContext>()) return TemplateStringLiteral(tpl, node);
  auto* r = static_cast<RuleNode*>(c);
  // Checked before the cast below, which needs a terminal as the first child.
  if (r->childCount == 0 || !r->children[0]->IsTerminal()) return;
  Append(Instruct::LoadVal(NumberConstant(static_cast<TerminalNode*>(r->children[0]))));
}

// Builds the text from left to right with one OpPlus after each atom but the first. For a${x}b the
// records are load "a", load x, plus, load "b", plus, so at most two of the template's values wait
// on the stack between atoms.
void Compiler::TemplateStringLiteral(TemplateStringLiteralContext* tpl, RuleNode* posNode) {
  const Src* pos = nullptr;  // one position shared by the text atoms
  size_t i = 0;
  for (uint32_t k = 0; k < tpl->childCount; ++k) {
    auto* atom = tpl->children[k]->As<TemplateStringAtomContext>();
    if (!atom) continue;
    if (Node* e = atom->SingleExpression()) {
      SingleExpression(e);
    } else if (TerminalNode* t = atom->TemplateStringAtom()) {
      // Made on the first text atom, so a template of expressions alone creates no position here.
      if (!pos) pos = Pos(posNode);
      Append(Instruct::LoadVal(String::New(t->Text()), pos));
    }
    // i counts atoms, not children: other children are skipped above, so k could not tell which
    // atom is the first.
    if (i > 0) Append(Instruct::Operate(OpPlus));
    ++i;
  }
  // With no atoms nothing was pushed, yet the expression must still leave one value.
  if (i == 0) Append(Instruct::LoadVal(String::Empty()));
}

void Compiler::TemplateStringExpression(TemplateStringExpressionContext* node) {
  Refuse("语法暂不支持(TemplateStringExpression)", node, Text(node));
}

void Compiler::IdentifierExpression(IdentifierExpressionContext* node) {
  std::string scratch;
  std::string_view name = TextView(node, scratch);
  // A nonzero ident_ turns this name into the target of a store, which pops the value to assign,
  // instead of a read. It works once: the reset below makes the next identifier a read again.
  if (ident_) {
    AppendAt(Instruct::ModifyVar(name), node);
  } else {
    AppendAt(Instruct::LoadVar(name), node);
  }
  ident_ = 0;
}

void Compiler::ThisExpression(ThisExpressionContext* node) { AppendAt(Instruct::Cmd(CmdThis), node); }

// Elements are pushed in source order and the Array record collects them. A missing literal or
// element list gives Array(0).
void Compiler::ArrayLiteralExpression(ArrayLiteralExpressionContext* node) {
  uint32_t count = 0;
  ArrayLiteralContext* lit = node->ArrayLiteral();
  if (ElementListContext* list = lit ? lit->ElementList() : nullptr) {
    for (uint32_t i = 0; i < list->childCount; ++i) {
      auto* e = list->children[i]->As<ArrayElementContext>();
      if (!e) continue;
      SingleExpression(e->SingleExpression());
      if (e->Ellipsis()) Append(Instruct::Command(CmdSpread));
      // A spread element counts as one whatever its length: [1, ...xs] gives 2, and the spread
      // count kept at run time accounts for the rest.
      ++count;
    }
  }
  Append(Instruct::Array(count));
}

// The literal becomes a nested list in which each property is a variable declaration. The value is
// always pushed before its key is handled, because CreateVar pops the name first, if it has to,
// and then the value.
void Compiler::ObjectLiteral(ObjectLiteralContext* node) {
  Compiler body = Body();
  for (uint32_t i = 0; i < node->childCount; ++i) {
    Node* c = node->children[i];
    switch (c->kind) {
      case NodeKind::PropertyExpressionAssignment: {
        auto* p = static_cast<PropertyExpressionAssignmentContext*>(c);
        body.SingleExpression(p->SingleExpression());
        body.PropertyName(p->PropertyName());
        break;
      }
      case NodeKind::ComputedPropertyExpressionAssignment: {
        auto* p = static_cast<ComputedPropertyExpressionAssignmentContext*>(c);
        // Child 1 is the value and child 0 the key. The key must end on top of the stack, since
        // the empty name given to CreateVar makes it pop the name first.
        body.SingleExpression(p->SingleExpression(1));
        body.SingleExpression(p->SingleExpression(0));
        body.AppendAt(Instruct::CreateVar(modifier_, ""), node);
        body.modifier_ = Modifier::None;
        break;
      }
      case NodeKind::FunctionProperty: {
        auto* p = static_cast<FunctionPropertyContext*>(c);
        body.createFunc(p->FormalParameterList(), p->FunctionBody());
        body.PropertyName(p->PropertyName());
        break;
      }
      case NodeKind::PropertyShorthand: {
        auto* p = static_cast<PropertyShorthandContext*>(c);
        auto* id = p->SingleExpression() ? p->SingleExpression()->As<IdentifierExpressionContext>() : nullptr;
        // Only a plain identifier is accepted, with or without the dots. Refuse must not return
        // here, because id is used right after it.
        if (!id) Refuse("Unexpected identifier '" + Text(p) + "'", node, Text(node));
        std::string name = Text(id);
        body.AppendAt(Instruct::LoadVar(name), id);
        if (p->Ellipsis()) {
          // A spread declares no property by name, so there is no CreateVar on this path.
          body.Append(Instruct::Command(CmdSpread));
        } else {
          // {a} makes the property a.
          body.AppendAt(Instruct::CreateVar(body.modifier_, name), id);
        }
        break;
      }
      default:
        break;
    }
  }
  Append(Instruct::CreateObject(body.Finish()));
}

// Ends a property whose value is already on the stack. The key is a string literal, a bracketed
// expression or plain text; the first two can leave name empty, and the closing CreateVar then
// takes its name from the stack.
void Compiler::PropertyName(PropertyNameContext* node) {
  if (!node || node->childCount == 0) return;
  Node* c = node->children[0];
  std::string name;
  if (c->IsTerminal()) {
    auto* t = static_cast<TerminalNode*>(c);
    if (t->token->type == tok::StringLiteral) {
      std::string_view lit = t->Text();
      std::string quoted = "\"";
      // Takes off the literal's own quotes, single or double, so that UnquoteDouble can read the
      // rest: 'a' becomes "a".
      if (lit.size() >= 2) quoted += lit.substr(1, lit.size() - 2);
      quoted += '"';
      if (!UnquoteDouble(quoted, &name)) Refuse("字符串字面量：" + quoted + "解析错误", node, Text(node));
    } else {
      // A bracketed key: computed at run time, taken from the stack.
      SingleExpression(node->SingleExpression());
    }
  } else {
    name = Text(c);
  }
  // A record's empty name means "key from the stack", so the empty key itself goes there.
  if (name.empty() && c->IsTerminal() && static_cast<TerminalNode*>(c)->token->type == tok::StringLiteral) {
    // {"": 1} gives load 1, load "", CreateVar with an empty name. A bracketed key is left out of
    // this test because its expression has already pushed the key.
    AppendAt(Instruct::LoadVal(String::Empty()), node);
  }
  AppendAt(Instruct::CreateVar(modifier_, name), node);
}

}  // namespace zarn::compile
