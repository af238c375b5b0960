// Literal and name rules.
#include "syntax/parser_impl.h"

namespace zarn::syntax::detail {

// Turns literal and name tokens into tree nodes. A rule notes the height of stack_ and the token
// position, lets its sub-rules push their nodes, and Finish folds whatever lies above that height
// into one parent. Single-token rules skip this and use Leaf or Leaf2, which build parent and
// terminal together. A token that fits no rule throws ParseFailure through Fail or Match.
void Parser::Literal() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (t == tok::NullLiteral || t == tok::BooleanLiteral || t == tok::StringLiteral || t == tok::UndefinedLiteral ||
      t == tok::NaNLiteral || t == tok::InfinityLiteral || t == tok::RegularExpressionLiteral) {
    Leaf<LiteralContext>();
    return;
  }
  if (t == tok::BackTick) TemplateStringLiteral();
  else if (IsBigintToken(t)) BigintLiteral();
  else if (IsNumericToken(t)) NumericLiteral();
  else Fail("no viable alternative");
  Finish<LiteralContext>(base, start);
}

// The guard hides the enclosing prefix scope, because calls inside the template's expressions are
// not the call a prefix is waiting for.
void Parser::TemplateStringLiteral() {
  ContextGuard ctx(this);
  size_t base = stack_.size(), start = Pos();
  Match(tok::BackTick);
  while (LA(1) == tok::TemplateStringAtom || LA(1) == tok::TemplateStringStartExpression) TemplateStringAtom();
  Match(tok::BackTick);
  Finish<TemplateStringLiteralContext>(base, start);
}

void Parser::TemplateStringAtom() {
  size_t base = stack_.size(), start = Pos();
  if (LA(1) == tok::TemplateStringAtom) {
    MatchAny();
  } else {
    Match(tok::TemplateStringStartExpression);
    SingleExpression(0);
    // The closing brace of an embedded expression has its own token type, so an ordinary
    // CloseBrace does not match here.
    Match(tok::TemplateCloseBrace);
  }
  Finish<TemplateStringAtomContext>(base, start);
}

void Parser::NumericLiteral() {
  // Leaf takes the current token whatever its type, so the check has to come first.
  if (!IsNumericToken(LA(1))) Fail("mismatched input");
  Leaf<NumericLiteralContext>();
}

void Parser::BigintLiteral() {
  if (!IsBigintToken(LA(1))) Fail("mismatched input");
  Leaf<BigintLiteralContext>();
}

// A name after "." or in a property or module position: an identifier first,
// so the five words that are both stay identifiers.
void Parser::IdentifierName() {
  int t = LA(1);
  if (IsIdentifierToken(t)) {
    Leaf2<IdentifierNameContext, IdentifierContext>();
    return;
  }
  size_t base = stack_.size(), start = Pos();
  // Nesting depends on the token: a keyword becomes IdentifierName over ReservedWord over Keyword,
  // null skips Keyword, and NaN hangs directly under IdentifierName.
  if (IsKeywordToken(t) || t == tok::NullLiteral || t == tok::BooleanLiteral) ReservedWord();
  else if (t == tok::NaNLiteral) MatchAny();
  else Fail("no viable alternative");
  Finish<IdentifierNameContext>(base, start);
}

void Parser::Identifier() {
  if (!IsIdentifierToken(LA(1))) Fail("mismatched input");
  Leaf<IdentifierContext>();
}

void Parser::ReservedWord() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (IsKeywordToken(t)) Keyword();
  else if (t == tok::NullLiteral || t == tok::BooleanLiteral) MatchAny();
  else Fail("no viable alternative");
  Finish<ReservedWordContext>(base, start);
}

void Parser::Keyword() {
  if (!IsKeywordToken(LA(1))) Fail("mismatched input");
  Leaf<KeywordContext>();
}

}  // namespace zarn::syntax::detail
