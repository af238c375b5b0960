// The expression rule by precedence climbing, and the list-shaped pieces of
// expressions (arrays, object members, arguments, sequences, functions).
//
// Binding levels: an alternative at position n of the expression rule has
// level 36 - n; a loop at level k admits the forms whose level is at least k.
#include "syntax/parser_impl.h"

namespace zarn::syntax::detail {

namespace {
// Higher numbers bind tighter. SingleExpression compares the infix and postfix levels with its
// own; kDelete down to kNot are instead passed by Primary as the level of a prefix operator's
// operand. Different operators may share a level and then group left to right: a || b && c is (a
// || b) && c.
enum Level : int {
  kMemberIndex = 34,
  kMemberDot = 33,
  kCall = 32,
  kPostInc = 29,
  kPostDec = 28,
  kDelete = 27,
  kPreInc = 26,
  kPreDec = 25,
  kUnaryPlus = 24,
  kUnaryMinus = 23,
  kBitNot = 22,
  kNot = 21,
  kPower = 20,
  kMultiplicative = 19,
  kAdditive = 18,
  kCoalesce = 17,
  kShift = 16,
  kRelational = 15,
  kIn = 14,
  kEquality = 13,
  kBit = 12,
  kLogical = 11,
  kTernary = 10,
  kAssign = 9,
  kAssignOp = 8,
  kTemplate = 7,
};
}  // namespace

// Wraps the expression at base, the operator and a right operand into one T. The caller sets the
// grouping through rightLevel: one above the operator's own level groups to the left, the same
// level to the right. In a - b - c the right side runs at 19 and the second minus has 18, so the
// operand ends at b and a - b becomes the next left side.
template <class T>
void Parser::Binary(size_t base, size_t start, int rightLevel) {
  MatchAny();
  SingleExpression(rightLevel);
  Finish<T>(base, start);
}

// The operand runs at the operator's own level, so tighter forms join it and looser ones are left
// to the calling loop: -a.b is -(a.b) because 33 is at least 23, while -a * b is (-a) * b because
// 19 is below it.
template <class T>
void Parser::PrefixOperator(size_t start, int level) {
  size_t base = stack_.size();
  MatchAny();
  SingleExpression(level);
  Finish<T>(base, start);
}

// Parses one operand with Primary, then keeps wrapping it in the infix or postfix form that
// follows, until a token's level is below `level` or it fits no form. Level 0 admits every form,
// but a comma always ends the expression and is left to the caller. In a + b * c the right side of
// + runs at 19, so * at 19 joins b first.
void Parser::SingleExpression(int level) {
  DepthGuard guard(this);
  size_t start = Pos();
  Primary(start);
  for (;;) {
    // Relies on Primary, and each turn of the loop, leaving exactly one node in place of the
    // parts.
    size_t base = stack_.size() - 1;  // the expression so far is the first child
    int t = LA(1);
    switch (t) {
      case tok::OpenBracket: {
        if (level > kMemberIndex) return;
        // An opening bracket can also begin a statement, as can a parenthesis, plus, minus or
        // backtick, so these forms go through TryContinue; a false result ends the expression
        // here.
        bool more = TryContinue([&] {
          Match(tok::OpenBracket);
          {
            ContextGuard ctx(this);
            ExpressionSequence();
          }
          Match(tok::CloseBracket);
          Finish<MemberIndexExpressionContext>(base, start);
        });
        if (!more) return;
        continue;
      }
      case tok::QuestionMarkDot: {
        // The token after ?. picks the form. The node types are those of the plain forms, so an
        // optional access is told apart by its QuestionMarkDot child.
        int t2 = LA(2);
        if (t2 == tok::OpenBracket) {
          if (level > kMemberIndex) return;
          Match(tok::QuestionMarkDot);
          Match(tok::OpenBracket);
          {
            ContextGuard ctx(this);
            ExpressionSequence();
          }
          Match(tok::CloseBracket);
          Finish<MemberIndexExpressionContext>(base, start);
        } else if (t2 == tok::OpenParen) {
          if (level > kCall) return;
          // Under PrefixArguments the first pass collects where each argument list begins, and the
          // second returns at stopAt. The test is on the position, so enclosing loops that see the
          // same token return as well. For an optional call the position is that of ?., not of the
          // parenthesis.
          if (prefixScope_) {
            if (prefixScope_->stopAt == Pos()) return;
            prefixScope_->calls.push_back(Pos());
          }
          Match(tok::QuestionMarkDot);
          Arguments();
          Finish<ArgumentsExpressionContext>(base, start);
        } else {
          if (level > kMemberDot) return;
          Match(tok::QuestionMarkDot);
          IdentifierName();
          Finish<MemberDotExpressionContext>(base, start);
        }
        continue;
      }
      case tok::Dot:
        if (level > kMemberDot) return;
        Match(tok::Dot);
        IdentifierName();
        Finish<MemberDotExpressionContext>(base, start);
        continue;
      case tok::OpenParen: {
        if (level > kCall) return;
        // "(…) =>" cannot be a call's arguments: the expression ends before it.
        if (FollowedByArrow(Pos())) return;
        if (prefixScope_) {
          if (prefixScope_->stopAt == Pos()) return;
          prefixScope_->calls.push_back(Pos());
        }
        bool more = TryContinue([&] {
          Arguments();
          Finish<ArgumentsExpressionContext>(base, start);
        });
        if (!more) return;
        continue;
      }
      case tok::PlusPlus:
        // A ++ that NotLineTerminator rejects is not taken as postfix but left for whatever is
        // parsed next.
        if (level > kPostInc || !NotLineTerminator()) return;
        MatchAny();
        Finish<PostIncrementExpressionContext>(base, start);
        continue;
      case tok::MinusMinus:
        if (level > kPostDec || !NotLineTerminator()) return;
        MatchAny();
        Finish<PostDecreaseExpressionContext>(base, start);
        continue;
      case tok::Power:
        if (level > kPower) return;
        Binary<PowerExpressionContext>(base, start, kPower);  // right-associative
        continue;
      case tok::Multiply:
      case tok::Divide:
      case tok::Modulus:
        if (level > kMultiplicative) return;
        Binary<MultiplicativeExpressionContext>(base, start, kMultiplicative + 1);
        continue;
      case tok::Plus:
      case tok::Minus: {
        if (level > kAdditive) return;
        bool more = TryContinue([&] { Binary<AdditiveExpressionContext>(base, start, kAdditive + 1); });
        if (!more) return;
        continue;
      }
      case tok::NullCoalesce:
        if (level > kCoalesce) return;
        Binary<CoalesceExpressionContext>(base, start, kCoalesce + 1);
        continue;
      case tok::LeftShiftArithmetic:
      case tok::RightShiftArithmetic:
      case tok::RightShiftLogical:
        if (level > kShift) return;
        Binary<BitShiftExpressionContext>(base, start, kShift + 1);
        continue;
      case tok::LessThan:
      case tok::MoreThan:
      case tok::LessThanEquals:
      case tok::GreaterThanEquals:
        if (level > kRelational) return;
        Binary<RelationalExpressionContext>(base, start, kRelational + 1);
        continue;
      case tok::In:
        if (level > kIn) return;
        Binary<InExpressionContext>(base, start, kIn + 1);
        continue;
      case tok::Equals_:
      case tok::NotEquals:
      case tok::IdentityEquals:
      case tok::IdentityNotEquals:
        if (level > kEquality) return;
        Binary<EqualityExpressionContext>(base, start, kEquality + 1);
        continue;
      case tok::BitAnd:
      case tok::BitXOr:
      case tok::BitOr:
        if (level > kBit) return;
        Binary<BitExpressionContext>(base, start, kBit + 1);
        continue;
      case tok::And:
      case tok::Or:
        if (level > kLogical) return;
        Binary<LogicalExpressionContext>(base, start, kLogical + 1);
        continue;
      case tok::QuestionMark:
        // The middle part is closed by the colon, so it may be any expression. The last part runs
        // at 11 and stops before another question mark: a ? b : c ? d : e groups as (a ? b : c) ?
        // d : e.
        if (level > kTernary) return;
        MatchAny();
        {
          ContextGuard ctx(this);
          SingleExpression(0);
        }
        Match(tok::Colon);
        SingleExpression(kTernary + 1);
        Finish<TernaryExpressionContext>(base, start);
        continue;
      case tok::Assign:
        if (level > kAssign) return;
        Binary<AssignmentExpressionContext>(base, start, kAssign);  // right-associative
        continue;
      case tok::BackTick: {
        // This is the lowest level in the loop, below that of any right operand, so in a + b
        // followed by a template the whole sum becomes the left part.
        if (level > kTemplate) return;
        bool more = TryContinue([&] {
          TemplateStringLiteral();
          Finish<TemplateStringExpressionContext>(base, start);
        });
        if (!more) return;
        continue;
      }
      default:
        // Relies on the compound assignment tokens being numbered in one unbroken run;
        // AssignmentOperator tests the same range. The right side runs at 8, so a += b = c groups
        // as a += (b = c).
        if (t >= tok::MultiplyAssign && t <= tok::NullishCoalescingAssign) {
          if (level > kAssignOp) return;
          AssignmentOperator();
          SingleExpression(kAssignOp);  // right-associative
          Finish<AssignmentOperatorExpressionContext>(base, start);
          continue;
        }
        return;
    }
  }
}

// Parses an operand or a prefix form, chosen by the next token, and leaves one node on the stack.
// It takes no level, so a prefix operator is accepted under a tighter one: -!a parses although
// kNot is below kUnaryMinus.
void Parser::Primary(size_t start) {
  int t = LA(1);
  switch (t) {
    case tok::Function_: FunctionExpression(start); return;
    case tok::OpenParen: {
      // An arrow after the matching parenthesis prefers the function: (a, b) => a asks for 1,
      // plain (a, b) for 2.
      Decide(FollowedByArrow(start) ? 1 : 2, 2, start, [&](int a) {
        if (a == 1) {
          FunctionExpression(start);
        } else {
          size_t base = stack_.size();
          Match(tok::OpenParen);
          {
            ContextGuard ctx(this);
            ExpressionSequence();
          }
          Match(tok::CloseParen);
          Finish<ParenthesizedExpressionContext>(base, start);
        }
      });
      return;
    }
    case tok::Async: {
      if (LA(2) == tok::ARROW) {
        FunctionExpression(start);
        return;
      }
      // `async` prefixes a call when an operand and an argument list follow;
      // otherwise it is a plain name (`async(x)` calls a function named async).
      size_t d = Speculate([&] { PrefixArguments(start); });
      // async f(x) fits as a prefix with operand f. In async (x) the operand would be (x) with no
      // argument list left, so the name is preferred and the loop in SingleExpression adds the
      // call.
      Decide(d == kAlive ? 1 : 2, 2, start, [&](int a) {
        if (a == 1) PrefixArguments(start);
        else IdentifierExpression(start);
      });
      return;
    }
    case tok::Sync: PrefixArguments(start); return;
    case tok::As:
    case tok::From:
    case tok::Of:
    case tok::Yield:
    case tok::Identifier:
      if (LA(2) == tok::ARROW) FunctionExpression(start);
      else IdentifierExpression(start);
      return;
    // Takes a single name and requires an argument list; what follows, such as .b in new A().b, is
    // added by the loop in SingleExpression.
    case tok::New: {
      size_t base = stack_.size();
      Match(tok::New);
      Identifier();
      Arguments();
      Finish<NewExpressionContext>(base, start);
      return;
    }
    case tok::Delete: PrefixOperator<DeleteExpressionContext>(start, kDelete); return;
    case tok::PlusPlus: PrefixOperator<PreIncrementExpressionContext>(start, kPreInc); return;
    case tok::MinusMinus: PrefixOperator<PreDecreaseExpressionContext>(start, kPreDec); return;
    case tok::Plus: PrefixOperator<UnaryPlusExpressionContext>(start, kUnaryPlus); return;
    case tok::Minus: PrefixOperator<UnaryMinusExpressionContext>(start, kUnaryMinus); return;
    case tok::BitNot: PrefixOperator<BitNotExpressionContext>(start, kBitNot); return;
    case tok::Not: PrefixOperator<NotExpressionContext>(start, kNot); return;
    case tok::This: {
      // Leaf takes no start position, so it serves only a node that begins at the current token.
      if (start == Pos()) {
        Leaf<ThisExpressionContext>();
        return;
      }
      size_t base = stack_.size();
      Match(tok::This);
      Finish<ThisExpressionContext>(base, start);
      return;
    }
    case tok::OpenBracket: {
      size_t base = stack_.size();
      ArrayLiteral();
      Finish<ArrayLiteralExpressionContext>(base, start);
      return;
    }
    case tok::OpenBrace: {
      size_t base = stack_.size();
      ObjectLiteral();
      Finish<ObjectLiteralExpressionContext>(base, start);
      return;
    }
    default:
      break;
  }
  if (t == tok::NullLiteral || t == tok::BooleanLiteral || t == tok::StringLiteral || t == tok::UndefinedLiteral ||
      t == tok::NaNLiteral || t == tok::InfinityLiteral || t == tok::BackTick || IsBigintToken(t) ||
      t == tok::RegularExpressionLiteral || IsNumericToken(t)) {
    // A literal of one token (not a template, bigint or number, which nest one more rule).
    if (start == Pos() && t != tok::BackTick && !IsBigintToken(t) && !IsNumericToken(t)) {
      Leaf2<LiteralExpressionContext, LiteralContext>();
      return;
    }
    size_t base = stack_.size();
    Literal();
    Finish<LiteralExpressionContext>(base, start);
    return;
  }
  Fail("no viable alternative");
}

void Parser::IdentifierExpression(size_t start) {
  if (start == Pos() && IsIdentifierToken(LA(1))) {
    Leaf2<IdentifierExpressionContext, IdentifierContext>();
    return;
  }
  size_t base = stack_.size();
  Identifier();
  Finish<IdentifierExpressionContext>(base, start);
}

void Parser::FunctionExpression(size_t start) {
  size_t base = stack_.size();
  AnonymousFunction();
  Finish<FunctionExpressionContext>(base, start);
}

// (async | sync) operand ?.? arguments. The operand is a whole expression that
// stops before the last argument list at its own level: a first pass finds
// the calls, a second stops at the last of them.
void Parser::PrefixArguments(size_t start) {
  size_t base = stack_.size();
  MatchAny();
  // For async a(1)(2) the first pass records both lists and finds none left over, so stopAt
  // becomes the position of (2). The second pass then parses a(1) as the operand and leaves (2)
  // for Arguments.
  PrefixScope scope;
  PrefixScope* saved = prefixScope_;
  prefixScope_ = &scope;
  try {
    // The trial pass is undone in full: Restore rewinds the token position, the node stack and the
    // arena. With budgetOut_ set it is skipped and no stop is chosen.
    if (!budgetOut_) {
      Mark m = Save();
      ++spec_;
      try {
        SingleExpression(0);
      } catch (...) {
        --spec_;
        Restore(m);
        throw;
      }
      --spec_;
      bool argsNext = LA(1) == tok::OpenParen || (LA(1) == tok::QuestionMarkDot && LA(2) == tok::OpenParen);
      Restore(m);
      if (!argsNext && !scope.calls.empty()) scope.stopAt = scope.calls.back();
      scope.calls.clear();
    }
    SingleExpression(0);
  } catch (...) {
    // scope lives in this call, so the old pointer must come back on failure too; a caller that
    // goes on to try another alternative would otherwise reach a dead object.
    prefixScope_ = saved;
    throw;
  }
  prefixScope_ = saved;
  if (LA(1) == tok::QuestionMarkDot) Match(tok::QuestionMarkDot);
  Arguments();
  Finish<PrefixArgumentsExpressionContext>(base, start);
}

// Handles function expressions and both arrow forms; FunctionExpression wraps the result. An
// expression body runs at level 0, so x => a + b takes the whole sum as its body.
void Parser::AnonymousFunction() {
  size_t base = stack_.size(), start = Pos();
  if (LA(1) == tok::Function_) {
    Match(tok::Function_);
    if (LA(1) == tok::Multiply) Match(tok::Multiply);
    Match(tok::OpenParen);
    if (CanStartFormalParameters(LA(1))) FormalParameterList();
    Match(tok::CloseParen);
    FunctionBody();
    Finish<AnonymousFunctionDeclContext>(base, start);
    return;
  }
  ArrowFunctionParameters();
  Match(tok::ARROW);
  if (LA(1) != tok::OpenBrace) {
    SingleExpression(0);
    Finish<ArrowSingleFunctionContext>(base, start);
    return;
  }
  // Braces after "=>" are a body whenever they can be one; only members that
  // no statement can begin make them an object literal.
  int t2 = LA(2), t3 = LA(3);
  // x => { a: 1 } shows a name and a colon and prefers the object; x => { a } and x => {} prefer a
  // body.
  bool object = t2 == tok::Ellipsis || t2 == tok::Multiply ||
                (t3 == tok::Colon && (IsIdentifierNameStart(t2) || t2 == tok::StringLiteral || IsNumericToken(t2)));
  int taken = Decide(object ? 2 : 1, 2, start, [&](int a) {
    if (a == 1) FunctionBody();
    else SingleExpression(0);
  });
  // The node type follows the alternative Decide returns, since `object` is only a preference.
  if (taken == 1) Finish<ArrowFunctionContext>(base, start);
  else Finish<ArrowSingleFunctionContext>(base, start);
}

void Parser::ArrowFunctionParameters() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (t == tok::OpenParen) {
    Match(tok::OpenParen);
    if (CanStartFormalParameters(LA(1))) FormalParameterList();
    Match(tok::CloseParen);
  } else if (IsIdentifierToken(t)) {
    Identifier();
  } else {
    Fail("no viable alternative");
  }
  Finish<ArrowFunctionParametersContext>(base, start);
}

void Parser::AssignmentOperator() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (t < tok::MultiplyAssign || t > tok::NullishCoalescingAssign) Fail("mismatched input");
  MatchAny();
  Finish<AssignmentOperatorContext>(base, start);
}

void Parser::Assignable() {
  int t = LA(1);
  if (IsIdentifierToken(t)) {
    Leaf2<AssignableContext, IdentifierContext>();
    return;
  }
  size_t base = stack_.size(), start = Pos();
  if (t == tok::OpenBracket) ArrayLiteral();
  else if (t == tok::OpenBrace) ObjectLiteral();
  else Fail("no viable alternative");
  Finish<AssignableContext>(base, start);
}

void Parser::ArrayLiteral() {
  ContextGuard ctx(this);
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenBracket);
  // Runs even for [], so an empty literal still has an ElementList child.
  ElementList();
  Match(tok::CloseBracket);
  Finish<ArrayLiteralContext>(base, start);
}

// Commas are kept as children and may lead, repeat or trail: [a,,b] gives element, comma, comma,
// element, so a gap shows only in the tokens. lastWasElement demands a comma between two elements:
// [a b] stops before b, where ArrayLiteral expects its closing bracket.
void Parser::ElementList() {
  size_t base = stack_.size(), start = Pos();
  bool lastWasElement = false;
  for (;;) {
    int t = LA(1);
    if (t == tok::Comma) {
      Match(tok::Comma);
      lastWasElement = false;
    } else if (CanStartArgument(t) && !lastWasElement) {
      ArrayElement();
      lastWasElement = true;
    } else {
      break;
    }
  }
  Finish<ElementListContext>(base, start);
}

void Parser::ArrayElement() {
  size_t base = stack_.size(), start = Pos();
  if (LA(1) == tok::Ellipsis) Match(tok::Ellipsis);
  SingleExpression(0);
  Finish<ArrayElementContext>(base, start);
}

void Parser::ObjectLiteral() {
  ContextGuard ctx(this);
  DepthGuard guard(this);
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenBrace);
  if (CanStartPropertyAssignment(LA(1))) {
    PropertyAssignment();
    // A comma right before the closing brace ends the loop and is matched below as the trailing
    // one.
    while (LA(1) == tok::Comma && LA(2) != tok::CloseBrace) {
      Match(tok::Comma);
      PropertyAssignment();
    }
    if (LA(1) == tok::Comma) Match(tok::Comma);
  }
  Match(tok::CloseBrace);
  Finish<ObjectLiteralContext>(base, start);
}

// Looks ahead to prefer an alternative, then hands it to Decide: 1 is a name with a value, 2 a
// computed key, 3 a method, 4 a spread or plain expression. The look-ahead never prefers 2,
// because PropertyName also accepts a bracketed key, so [k]: v asks for 1.
void Parser::PropertyAssignment() {
  size_t start = Pos();
  int t = LA(1), t2 = LA(2);
  int chosen = 4;
  if (t == tok::Multiply) {
    chosen = 3;
  } else if (t == tok::OpenBracket) {
    // The token after the closing bracket decides: [k]: v gives 1, [k]() {} gives 3, and [a, b] or
    // an unmatched bracket gives 4.
    long m = Matching(start);
    int after = m >= 0 ? ts_.AtDefault(static_cast<size_t>(m) + 1).type : 0;
    chosen = after == tok::Colon ? 1 : after == tok::OpenParen ? 3 : 4;
  } else if (t != tok::Ellipsis && CanStartPropertyName(t)) {
    if (t2 == tok::Colon) {
      chosen = 1;
    } else if (t2 == tok::OpenParen) {
      // start + 1 is the opening parenthesis. With a brace after the closing one, f(x) {} is a
      // method and gives 3; otherwise f(x) is a call and gives 4.
      long m = Matching(start + 1);
      chosen = m >= 0 && ts_.AtDefault(static_cast<size_t>(m) + 1).type == tok::OpenBrace ? 3 : 4;
    }
  }
  Decide(chosen, 4, start, [&](int a) {
    size_t base = stack_.size();
    switch (a) {
      case 1:
        PropertyName();
        Match(tok::Colon);
        SingleExpression(0);
        Finish<PropertyExpressionAssignmentContext>(base, start);
        break;
      case 2:
        Match(tok::OpenBracket);
        SingleExpression(0);
        Match(tok::CloseBracket);
        Match(tok::Colon);
        SingleExpression(0);
        Finish<ComputedPropertyExpressionAssignmentContext>(base, start);
        break;
      case 3:
        if (LA(1) == tok::Multiply) Match(tok::Multiply);
        PropertyName();
        Match(tok::OpenParen);
        if (CanStartFormalParameters(LA(1))) FormalParameterList();
        Match(tok::CloseParen);
        FunctionBody();
        Finish<FunctionPropertyContext>(base, start);
        break;
      default:
        if (LA(1) == tok::Ellipsis) Match(tok::Ellipsis);
        SingleExpression(0);
        Finish<PropertyShorthandContext>(base, start);
    }
  });
}

void Parser::PropertyName() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (t == tok::OpenBracket) {
    Match(tok::OpenBracket);
    SingleExpression(0);
    Match(tok::CloseBracket);
  } else if (t == tok::StringLiteral) {
    Match(tok::StringLiteral);
  } else if (IsNumericToken(t)) {
    NumericLiteral();
  } else if (IsIdentifierNameStart(t)) {
    IdentifierName();
  } else {
    Fail("no viable alternative");
  }
  Finish<PropertyNameContext>(base, start);
}

void Parser::Arguments() {
  ContextGuard ctx(this);
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenParen);
  if (CanStartArgument(LA(1))) {
    Argument();
    // A comma is taken here only when an argument can follow, so in f(a,) the loop ends and the
    // comma is matched below.
    while (LA(1) == tok::Comma && CanStartArgument(LA(2))) {
      Match(tok::Comma);
      Argument();
    }
    if (LA(1) == tok::Comma) Match(tok::Comma);
  }
  Match(tok::CloseParen);
  Finish<ArgumentsContext>(base, start);
}

void Parser::Argument() {
  size_t base = stack_.size(), start = Pos();
  if (LA(1) == tok::Ellipsis) Match(tok::Ellipsis);
  SingleExpression(0);
  Finish<ArgumentContext>(base, start);
}

// Needs at least one expression and takes no trailing comma. The node is built even for a single
// expression, so (a) holds a sequence with one child.
void Parser::ExpressionSequence() {
  size_t base = stack_.size(), start = Pos();
  SingleExpression(0);
  while (LA(1) == tok::Comma) {
    Match(tok::Comma);
    SingleExpression(0);
  }
  Finish<ExpressionSequenceContext>(base, start);
}

}  // namespace zarn::syntax::detail
