// Lexer behaviour, table-driven: each case is a source text and the tokens it
// must give, written as "Type:text" joined by blanks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/token_stream.h"
#include "syntax/tokens.h"

namespace zarn::syntax {
namespace {

// Default-channel tokens only, EOF left out.
std::string Visible(const std::string& src) {
  Lexer lx(src);
  std::string out;
  for (const Token& t : lx.Tokenize()) {
    if (t.channel != channel::DEFAULT_TOKEN_CHANNEL || t.type == tok::EOF_) continue;
    if (!out.empty()) out += ' ';
    out += TokenSymbolicName(t.type);
    out += ':';
    out += t.text();
  }
  return out;
}

// Every token with its channel, EOF left out.
std::string All(const std::string& src) {
  Lexer lx(src);
  std::string out;
  for (const Token& t : lx.Tokenize()) {
    if (t.type == tok::EOF_) continue;
    if (!out.empty()) out += ' ';
    out += TokenSymbolicName(t.type);
    out += '@' + std::to_string(t.channel) + ':';
    out += t.text();
  }
  return out;
}

struct Case {
  const char* src;
  const char* want;
};

void RunVisible(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Visible(c.src), c.want) << "source: " << c.src;
}

TEST(TokenTable, NamesAndChannels) {
  EXPECT_EQ(TokenSymbolicName(1), "HashBangLine");
  EXPECT_EQ(TokenSymbolicName(94), "Function_");
  EXPECT_EQ(TokenSymbolicName(133), "TemplateStringAtom");
  EXPECT_EQ(TokenSymbolicName(tok::EOF_), "EOF");
  EXPECT_EQ(TokenSymbolicName(0), "");
  EXPECT_EQ(TokenSymbolicName(134), "");
  EXPECT_EQ(TokenLiteralName(tok::Assign), "'='");
  EXPECT_EQ(TokenLiteralName(tok::NullishCoalescingAssign), "'?\?='");
  EXPECT_EQ(TokenLiteralName(tok::Package), "'pm'");
  EXPECT_EQ(TokenLiteralName(tok::TemplateCloseBrace), "");
  EXPECT_EQ(TokenLiteralName(tok::BackTick), "");
  EXPECT_EQ(TokenLiteralName(tok::BooleanLiteral), "");
  EXPECT_EQ(TokenLiteralName(tok::TemplateStringStartExpression), "'${'");
  EXPECT_EQ(tok::MultiplyAssign, 48);
  EXPECT_EQ(tok::Static, 123);
  EXPECT_EQ(ChannelName(2), "ERROR");
  EXPECT_EQ(ChannelName(3), "");
  EXPECT_EQ(ModeName(1), "TEMPLATE");
}

TEST(Lexer, KeywordsLiteralsAndIdentifiers) {
  RunVisible({
      {"class classes nullx null NaN undefined true false Infinity sync",
       "Class:class Identifier:classes Identifier:nullx NullLiteral:null NaNLiteral:NaN "
       "UndefinedLiteral:undefined BooleanLiteral:true BooleanLiteral:false "
       "InfinityLiteral:Infinity Sync:sync"},
      {"function instanceof typeof as from of async await yield",
       "Function_:function Instanceof:instanceof Typeof:typeof As:as From:from Of:of "
       "Async:async Await:await Yield:yield"},
      {"package implements private public interface protected static",
       "Identifier:package Identifier:implements Identifier:private Identifier:public "
       "Identifier:interface Identifier:protected Identifier:static"},
      // An escaped letter never makes a keyword; braced escapes need two digits in names.
      {"cl\\u0061ss \\u{041}b $x _y", "Identifier:cl\\u0061ss Identifier:\\u{041}b Identifier:$x Identifier:_y"},
      {"\\u{A}", "Identifier:u OpenBrace:{ Identifier:A CloseBrace:}"},
      // Letters, combining marks, digits, connectors and joiners of other scripts.
      {"ĉu_ĉi 変数 x\u0301\u0663\u203F\u200D Ωmega", "Identifier:ĉu_ĉi Identifier:変数 Identifier:x\u0301\u0663\u203F\u200D Identifier:Ωmega"},
  });
}

TEST(Lexer, StrictModeScopes) {
  RunVisible({
      {"'use strict'; package", "StringLiteral:'use strict' SemiColon:; Package:package"},
      {"\"use strict\"\n{ static }", "StringLiteral:\"use strict\" OpenBrace:{ Static:static CloseBrace:}"},
      // Directive inside a block: strict there and, after its "}", until the next brace.
      {"{ 'use strict'; public } public { public }",
       "OpenBrace:{ StringLiteral:'use strict' SemiColon:; Public:public CloseBrace:} "
       "Public:public OpenBrace:{ Identifier:public CloseBrace:}"},
      {"{ { 'use strict' } { static } }",
       "OpenBrace:{ OpenBrace:{ StringLiteral:'use strict' CloseBrace:} OpenBrace:{ "
       "Identifier:static CloseBrace:} CloseBrace:}"},
      {"{ 'use strict'; { static } }",
       "OpenBrace:{ StringLiteral:'use strict' SemiColon:; OpenBrace:{ Static:static CloseBrace:} CloseBrace:}"},
      // Not a directive: after another token, after a hash-bang line, other spacing.
      {"a; 'use strict'; package", "Identifier:a SemiColon:; StringLiteral:'use strict' SemiColon:; Identifier:package"},
      {"#!x\n'use strict'; package", "HashBangLine:#!x StringLiteral:'use strict' SemiColon:; Identifier:package"},
      {"'use  strict'; package", "StringLiteral:'use  strict' SemiColon:; Identifier:package"},
      {"'use strict;' package", "StringLiteral:'use strict;' Identifier:package"},
      // A leading "}" pops the top-level entry and keeps it; a second one finds the stack empty.
      {"'use strict' } package", "StringLiteral:'use strict' CloseBrace:} Package:package"},
      {"'use strict' } } package", "StringLiteral:'use strict' CloseBrace:} CloseBrace:} Identifier:package"},
      // A "{" inside a substitution opens a scope that its "}" (a TemplateCloseBrace) never closes.
      {"'use strict'; `${{}` } } package",
       "StringLiteral:'use strict' SemiColon:; BackTick:` TemplateStringStartExpression:${ OpenBrace:{ "
       "TemplateCloseBrace:} BackTick:` CloseBrace:} CloseBrace:} Package:package"},
  });
}

TEST(Lexer, RegexOrDivision) {
  RunVisible({
      {"/ab+c/gi", "RegularExpressionLiteral:/ab+c/gi"},
      {"a / b / c", "Identifier:a Divide:/ Identifier:b Divide:/ Identifier:c"},
      {"x = /ab+c/gi.test(s)",
       "Identifier:x Assign:= RegularExpressionLiteral:/ab+c/gi Dot:. Identifier:test OpenParen:( Identifier:s CloseParen:)"},
      {"f(a) / 2 / 3", "Identifier:f OpenParen:( Identifier:a CloseParen:) Divide:/ DecimalLiteral:2 Divide:/ DecimalLiteral:3"},
      {"a[0] /2/ 1", "Identifier:a OpenBracket:[ DecimalLiteral:0 CloseBracket:] Divide:/ DecimalLiteral:2 Divide:/ DecimalLiteral:1"},
      {"i++ /2/ 1", "Identifier:i PlusPlus:++ Divide:/ DecimalLiteral:2 Divide:/ DecimalLiteral:1"},
      {"'s' /2/ 1", "StringLiteral:'s' Divide:/ DecimalLiteral:2 Divide:/ DecimalLiteral:1"},
      {"this /2/ 1", "This:this Divide:/ DecimalLiteral:2 Divide:/ DecimalLiteral:1"},
      {"10n /2/ 1", "BigDecimalIntegerLiteral:10n Divide:/ DecimalLiteral:2 Divide:/ DecimalLiteral:1"},
      {"NaN /2/ 1", "NaNLiteral:NaN RegularExpressionLiteral:/2/ DecimalLiteral:1"},
      {"} /2/ 1", "CloseBrace:} RegularExpressionLiteral:/2/ DecimalLiteral:1"},
      {"return /x/", "Return:return RegularExpressionLiteral:/x/"},
      {"`t` / 2 / 3", "BackTick:` TemplateStringAtom:t BackTick:` RegularExpressionLiteral:/ 2 / DecimalLiteral:3"},
      {"a /= 2", "Identifier:a DivideAssign:/= DecimalLiteral:2"},
      {"x = /=/", "Identifier:x Assign:= RegularExpressionLiteral:/=/"},
      {"x = /[/\\]]+\\//", "Identifier:x Assign:= RegularExpressionLiteral:/[/\\]]+\\//"},
      // No literal can be formed: a line break, an open class, the end of input.
      {"x = / a\n/", "Identifier:x Assign:= Divide:/ Identifier:a Divide:/"},
      {"x = /[a/", "Identifier:x Assign:= Divide:/ OpenBracket:[ Identifier:a Divide:/"},
      {"x = /=", "Identifier:x Assign:= DivideAssign:/="},
      {"x = /a/\\u0067i", "Identifier:x Assign:= RegularExpressionLiteral:/a/\\u0067i"},
  });
}

TEST(Lexer, Comments) {
  EXPECT_EQ(All("/* a\n*/x//c\n<!-- h -->y<![CDATA[z]]>"),
            "MultiLineComment@3:/* a\n*/ Identifier@0:x SingleLineComment@2://c LineTerminator@1:\n "
            "HtmlComment@1:<!-- h --> Identifier@0:y CDataComment@1:<![CDATA[z]]>");
  // Unterminated comments are none: the slash and star lex on.
  EXPECT_EQ(Visible("a /* b"), "Identifier:a Divide:/ Multiply:* Identifier:b");
  EXPECT_EQ(Visible("a /** b"), "Identifier:a Divide:/ Power:** Identifier:b");
  EXPECT_EQ(Visible("a <!-- b"), "Identifier:a LessThan:< Not:! MinusMinus:-- Identifier:b");
  EXPECT_EQ(All("/**/"), "MultiLineComment@3:/**/");
}

TEST(Lexer, HashBangLine) {
  EXPECT_EQ(All("#!/bin/zarn -x\nx"), "HashBangLine@0:#!/bin/zarn -x LineTerminator@1:\n Identifier@0:x");
  EXPECT_EQ(Visible("  \n/* c */ #! a"), "HashBangLine:#! a");
  EXPECT_EQ(Visible("a #!b"), "Identifier:a Hashtag:# Not:! Identifier:b");
  // A byte-order mark is white space and keeps the start of file.
  EXPECT_EQ(All("\xEF\xBB\xBF#!x"), "WhiteSpaces@1:\xEF\xBB\xBF HashBangLine@0:#!x");
}

TEST(Lexer, Numbers) {
  RunVisible({
      {"1.5 .5 1. 0 7", "DecimalLiteral:1.5 DecimalLiteral:.5 DecimalLiteral:1 Dot:. DecimalLiteral:0 DecimalLiteral:7"},
      {"1e5 1.5E-3 .5e+2 1e_ 1_e5", "ExponentLiteral:1e5 ExponentLiteral:1.5E-3 ExponentLiteral:.5e+2 ExponentLiteral:1e_ ExponentLiteral:1_e5"},
      {"1e 1e+", "DecimalLiteral:1 Identifier:e DecimalLiteral:1 Identifier:e Plus:+"},
      {"1_000 1__ 1.2_3", "DecimalLiteral:1_000 DecimalLiteral:1__ DecimalLiteral:1.2_3"},
      {"012 0_1 1._5", "DecimalLiteral:0 DecimalLiteral:12 DecimalLiteral:0 Identifier:_1 DecimalLiteral:1 Dot:. Identifier:_5"},
      {"0x1F 0XF_F 0o17 0O7_7 0b101 0B1_0", "HexIntegerLiteral:0x1F HexIntegerLiteral:0XF_F OctalIntegerLiteral:0o17 OctalIntegerLiteral:0O7_7 BinaryIntegerLiteral:0b101 BinaryIntegerLiteral:0B1_0"},
      {"0x_1 0o8 0b2", "DecimalLiteral:0 Identifier:x_1 DecimalLiteral:0 Identifier:o8 DecimalLiteral:0 Identifier:b2"},
      {"0xFFn 0o7n 0b1n 10n 0n 1_0n", "BigHexIntegerLiteral:0xFFn BigOctalIntegerLiteral:0o7n BigBinaryIntegerLiteral:0b1n BigDecimalIntegerLiteral:10n BigDecimalIntegerLiteral:0n BigDecimalIntegerLiteral:1_0n"},
      {"1.5n 1e5n", "DecimalLiteral:1.5 Identifier:n ExponentLiteral:1e5 Identifier:n"},
      {"a?.5:1", "Identifier:a QuestionMarkDot:?. DecimalLiteral:5 Colon:: DecimalLiteral:1"},
      {"a ? .5 : 1", "Identifier:a QuestionMark:? DecimalLiteral:.5 Colon:: DecimalLiteral:1"},
      {"...5 ..5", "Ellipsis:... DecimalLiteral:5 Dot:. DecimalLiteral:.5"},
  });
}

TEST(Lexer, Operators) {
  RunVisible({
      {">>>= >>> >>= >> >= > <<= << <= <", "RightShiftLogicalAssign:>>>= RightShiftLogical:>>> RightShiftArithmeticAssign:>>= "
       "RightShiftArithmetic:>> GreaterThanEquals:>= MoreThan:> LeftShiftArithmeticAssign:<<= LeftShiftArithmetic:<< "
       "LessThanEquals:<= LessThan:<"},
      {"=== == => = !== != ! ?\?= ?\? ?. ?", "IdentityEquals:=== Equals_:== ARROW:=> Assign:= IdentityNotEquals:!== "
       "NotEquals:!= Not:! NullishCoalescingAssign:?\?= NullCoalesce:?\? QuestionMarkDot:?. QuestionMark:?"},
      {"**= ** *= * %= % ++ += + -- -= - && &= & || |= | ^= ^ ~ #", "PowerAssign:**= Power:** MultiplyAssign:*= Multiply:* "
       "ModulusAssign:%= Modulus:% PlusPlus:++ PlusAssign:+= Plus:+ MinusMinus:-- MinusAssign:-= Minus:- And:&& "
       "BitAndAssign:&= BitAnd:& Or:|| BitOrAssign:|= BitOr:| BitXorAssign:^= BitXOr:^ BitNot:~ Hashtag:#"},
      {"&&= ==>", "And:&& Assign:= Equals_:== MoreThan:>"},
  });
}

TEST(Lexer, Strings) {
  RunVisible({
      {R"('a\'b' "c\"d" '\\' "\b\f\n\r\t\v\0" '\q\$')",
       R"(StringLiteral:'a\'b' StringLiteral:"c\"d" StringLiteral:'\\' StringLiteral:"\b\f\n\r\t\v\0" StringLiteral:'\q\$')"},
      {R"('\x4_' '\u00e9' '\u{1F600}' '\u{1}' '\01')",
       R"(StringLiteral:'\x4_' StringLiteral:'\u00e9' StringLiteral:'\u{1F600}' StringLiteral:'\u{1}' StringLiteral:'\01')"},
      // Raw U+2028 may stand in a string; a backslash and line breaks continue it.
      {"'a\u2028b' 'c\\\r\nd' 'e\\\n\n\nf'", "StringLiteral:'a\u2028b' StringLiteral:'c\\\r\nd' StringLiteral:'e\\\n\n\nf'"},
  });
  // Bad escapes and unterminated strings: the quote is a stray character, the rest lexes on.
  EXPECT_EQ(All("'\\1'"), "UnexpectedCharacter@2:' UnexpectedCharacter@2:\\ DecimalLiteral@0:1 UnexpectedCharacter@2:'");
  EXPECT_EQ(Visible("'\\xZ1' x"), "Identifier:xZ1 Identifier:x");
  EXPECT_EQ(Visible("'\\u12' x"), "Identifier:u12 Identifier:x");
  EXPECT_EQ(All("\"ab\ncd\""), "UnexpectedCharacter@2:\" Identifier@0:ab LineTerminator@1:\n Identifier@0:cd UnexpectedCharacter@2:\"");
  EXPECT_EQ(All("'abc"), "UnexpectedCharacter@2:' Identifier@0:abc");
  // Line continuations advance the line count of later tokens.
  Lexer lx("'a\\\nb' x");
  std::vector<Token> ts = lx.Tokenize();
  ASSERT_EQ(ts.size(), 4u);
  EXPECT_EQ(ts[2].type, tok::Identifier);
  EXPECT_EQ(ts[2].line, 2);
  EXPECT_EQ(ts[2].column, 3);
}

TEST(Lexer, TemplateStrings) {
  RunVisible({
      {"`a${b}c`", "BackTick:` TemplateStringAtom:a TemplateStringStartExpression:${ Identifier:b "
                   "TemplateCloseBrace:} TemplateStringAtom:c BackTick:`"},
      {"`$ \\`", "BackTick:` TemplateStringAtom:$ TemplateStringAtom:  TemplateStringAtom:\\ BackTick:`"},
      {"`${`${x}`}`", "BackTick:` TemplateStringStartExpression:${ BackTick:` TemplateStringStartExpression:${ "
                      "Identifier:x TemplateCloseBrace:} BackTick:` TemplateCloseBrace:} BackTick:`"},
      // Inside a substitution the first "}" ends it, even one that closes an object literal.
      {"`${ {a:1} }` {}", "BackTick:` TemplateStringStartExpression:${ OpenBrace:{ Identifier:a Colon:: "
                          "DecimalLiteral:1 TemplateCloseBrace:} TemplateStringAtom:  TemplateStringAtom:} BackTick:` "
                          "OpenBrace:{ CloseBrace:}"},
      {"`é\n`", "BackTick:` TemplateStringAtom:é TemplateStringAtom:\n BackTick:`"},
  });
  Lexer lx("`a${");
  std::vector<int> depth;
  for (Token t = lx.NextToken(); t.type != tok::EOF_; t = lx.NextToken()) depth.push_back(lx.TemplateDepth());
  EXPECT_EQ(depth, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(lx.Mode(), mode::DEFAULT_MODE);
  // An unclosed template takes the rest of the input as atoms, then ends.
  EXPECT_EQ(Visible("`a\n"), "BackTick:` TemplateStringAtom:a TemplateStringAtom:\n");
}

TEST(Lexer, LineTerminatorsAndWhiteSpace) {
  EXPECT_EQ(All("a\r\nb\rc\u2028d\u2029e"),
            "Identifier@0:a LineTerminator@1:\r LineTerminator@1:\n Identifier@0:b LineTerminator@1:\r "
            "Identifier@0:c LineTerminator@1:\u2028 Identifier@0:d LineTerminator@1:\u2029 Identifier@0:e");
  EXPECT_EQ(All("a \t\v\f\u00A0 b\u3000"), "Identifier@0:a WhiteSpaces@1: \t\v\f\u00A0  Identifier@0:b WhiteSpaces@1:\u3000");
  EXPECT_EQ(All("\x01@"), "UnexpectedCharacter@2:\x01 UnexpectedCharacter@2:@");
  // Only '\n' starts a new line for positions.
  Lexer lx("a\rb\u2028c\r\nd");
  std::vector<std::pair<int, int>> pos;
  for (const Token& t : lx.Tokenize())
    if (t.type == tok::Identifier) pos.emplace_back(t.line, t.column);
  EXPECT_EQ(pos, (std::vector<std::pair<int, int>>{{1, 0}, {1, 2}, {1, 4}, {2, 0}}));
}

TEST(Lexer, PositionsCountCodePoints) {
  // "é" is 2 bytes, "変" 3, "𝒳" 4; columns count each as one.
  Lexer lx("é = '変'\n  𝒳 /*ü\nüü*/ z");
  std::vector<Token> ts = lx.Tokenize();
  auto find = [&](std::string_view text) {
    for (const Token& t : ts)
      if (t.text() == text) return t;
    ADD_FAILURE() << "no token " << text;
    return Token{};
  };
  Token s = find("'変'");
  EXPECT_EQ(s.line, 1);
  EXPECT_EQ(s.column, 4);
  EXPECT_EQ(s.start, 5);
  EXPECT_EQ(s.stop(), 10);
  Token x = find("𝒳");
  EXPECT_EQ(x.type, tok::Identifier);
  EXPECT_EQ(x.line, 2);
  EXPECT_EQ(x.column, 2);
  Token z = find("z");
  EXPECT_EQ(z.line, 3);
  EXPECT_EQ(z.column, 5);
  EXPECT_EQ(lx.Source().substr(z.start, z.stop() - z.start), "z");
  for (size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ts[i].tokenIndex, static_cast<int>(i));
}

TEST(Lexer, EndOfInputAndBadBytes) {
  Lexer lx("a");
  lx.NextToken();
  Token e1 = lx.NextToken(), e2 = lx.NextToken();
  EXPECT_EQ(e1.type, tok::EOF_);
  EXPECT_EQ(e1.text(), "<EOF>");
  EXPECT_EQ(e1.channel, channel::DEFAULT_TOKEN_CHANNEL);
  EXPECT_EQ(e1.column, 1);
  EXPECT_EQ(e2.type, tok::EOF_);
  EXPECT_EQ(e2.tokenIndex, e1.tokenIndex);
  EXPECT_EQ(Lexer("").Tokenize().size(), 1u);
  // Ill-formed UTF-8 reads as U+FFFD, one per bad byte, each one column wide.
  Lexer bad("\xFF\xE2\x80x 'a\xC0'");
  std::vector<Token> ts = bad.Tokenize();
  EXPECT_EQ(All("\xFF\xE2\x80x 'a\xC0'"),
            "UnexpectedCharacter@2:\uFFFD UnexpectedCharacter@2:\uFFFD UnexpectedCharacter@2:\uFFFD "
            "Identifier@0:x WhiteSpaces@1:  StringLiteral@0:'a\uFFFD'");
  EXPECT_EQ(ts[3].column, 3);
}

TEST(Lexer, TextOutlivesLexer) {
  std::shared_ptr<const std::string> buf;
  std::vector<Token> ts;
  {
    Lexer lx(std::string("let answer = 42"));
    ts = lx.Tokenize();
    buf = lx.SourceBuffer();
  }
  EXPECT_EQ(ts[2].text(), "answer");
}

// Whatever the input, the tokens tile the text without gap or overlap and
// every position agrees with a recount from the start.
TEST(Lexer, TokensTileAnyInput) {
  static const char* kPieces[] = {"/", "*", "`", "${", "}", "{", "'", "\"", "\\", "\n", "\r", "[", "]",
                                  "a", "0", "x", "1e", ".", "u", "n", "<!--", "-->", " ", "#!", "é",
                                  "\u2028", "\xFF", "\xE2\x80", "use strict", "=", "?", "<", "!"};
  constexpr int kCount = sizeof(kPieces) / sizeof(kPieces[0]);
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    std::string src;
    int len = static_cast<int>(next() >> 27);
    for (int i = 0; i < len; ++i) src += kPieces[(next() >> 8) % kCount];
    Lexer lx(src);
    std::string_view text = lx.Source();
    int at = 0, line = 1, col = 0;
    for (const Token& t : lx.Tokenize()) {
      ASSERT_EQ(t.start, at) << src;
      ASSERT_EQ(t.line, line) << src;
      ASSERT_EQ(t.column, col) << src;
      if (t.type == tok::EOF_) {
        EXPECT_EQ(at, static_cast<int>(text.size()));
        break;
      }
      ASSERT_GT(t.stop(), t.start) << src;
      ASSERT_EQ(t.text(), text.substr(t.start, t.stop() - t.start));
      for (unsigned char c : t.text()) {
        if (c == '\n') ++line, col = 0;
        else if ((c & 0xC0) != 0x80) ++col;
      }
      at = t.stop();
    }
  }
}

// The parser's token stream, which takes blanks without making their tokens and reads in
// runs, holds the lexer's default-channel tokens at the same places, numbered in the
// stream of all channels.
TEST(Lexer, TokenStreamHoldsTheDefaultTokens) {
  static const char* kPieces[] = {" ", "  ", "\t", "\v\f", "\xC2\xA0", " \xC2\xA0", "\n", "\r\n", "\r",
                                  "\u2028", "\u3000", "a", "1", "`", "${", "}", "{", "(", ")", "/* c\n */",
                                  "// c", "'s'", "\"", "é", "=", "/", "x\n"};
  constexpr int kCount = sizeof(kPieces) / sizeof(kPieces[0]);
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 2000; ++round) {
    std::string src;
    int len = static_cast<int>(next() >> 26);
    for (int i = 0; i < len; ++i) src += kPieces[(next() >> 8) % kCount];
    std::vector<Token> want;
    for (const Token& t : Lexer(src).Tokenize()) {
      if (t.channel == channel::DEFAULT_TOKEN_CHANNEL) want.push_back(t);
    }
    TokenStream ts(std::make_unique<Lexer>(src));
    ASSERT_EQ(ts.DefaultSize(), want.size()) << src;
    for (size_t i = 0; i < want.size(); ++i) {
      const Token& t = ts.AtDefault(i);
      ASSERT_EQ(t.type, want[i].type) << src;
      ASSERT_EQ(t.start, want[i].start) << src;
      ASSERT_EQ(t.line, want[i].line) << src;
      ASSERT_EQ(t.column, want[i].column) << src;
      ASSERT_EQ(t.tokenIndex, want[i].tokenIndex) << src;
    }
  }
}

// A stream that reads ahead on a thread of its own hands the parser the same tokens, flags,
// bracket pairs and joined offsets as one read on the parser's thread: with a window of
// one block, with the blocks behind the cursor let go of or all kept (the reader then goes
// past its window only as far as the parser asks), and for brackets closed many blocks on.
TEST(Lexer, ReadingAheadHandsOverTheSameStream) {
  static const char* kPieces[] = {" ", "\n", "\r\n", "/* c\n */", "/* c */", "// c\n", "a", "1", "'s'",
                                  "`t${", "}`", "(", ")", "[", "]", "{", "}", "=", "/", "/x/g", ";", "\"", "é"};
  constexpr int kCount = sizeof(kPieces) / sizeof(kPieces[0]);
  uint32_t seed = 4242;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::string random;
  for (int i = 0; i < 60000; ++i) random += kPieces[(next() >> 8) % kCount];
  std::string nested = "f(";
  for (int i = 0; i < 9000; ++i) nested += "[a, {b: (c)}], ";
  nested += "x)\n";
  nested = nested + nested + "g(\n";  // the last opener is never closed
  for (const std::string& src : {random, nested}) {
    for (bool release : {true, false}) {
      TokenStream inline_(std::make_unique<Lexer>(src));
      TokenStream ahead(std::make_unique<Lexer>(src), 1);
      size_t n = inline_.DefaultSize();
      for (size_t i = 0;; ++i) {
        const Token& want = *inline_.LT(1);
        const Token& got = *ahead.LT(1);
        ASSERT_EQ(ahead.Index(), i);
        ASSERT_EQ(got.type, want.type) << i;
        ASSERT_EQ(got.start, want.start) << i;
        ASSERT_EQ(got.len, want.len) << i;
        ASSERT_EQ(got.line, want.line) << i;
        ASSERT_EQ(got.column, want.column) << i;
        ASSERT_EQ(got.tokenIndex, want.tokenIndex) << i;
        ASSERT_EQ(got.flags, want.flags) << i;
        ASSERT_EQ(ahead.LineTerminatorNext(), inline_.LineTerminatorNext()) << i;
        ASSERT_EQ(ahead.Matching(i), inline_.Matching(i)) << i;
        ASSERT_EQ(ahead.JoinedAt(i), inline_.JoinedAt(i)) << i;
        if (got.type == tok::EOF_) break;
        inline_.Consume();
        ahead.Consume();
        if (release && i % 500 == 0) ahead.ReleaseBefore(ahead.Index());
      }
      EXPECT_EQ(ahead.DefaultSize(), n);
      EXPECT_TRUE(ahead.EndRead());
      EXPECT_EQ(ahead.JoinedAt(ahead.Lexed()), inline_.JoinedAt(inline_.Lexed()));
      EXPECT_EQ(ahead.FirstUnexpected() != nullptr, inline_.FirstUnexpected() != nullptr);
    }
  }
  // A stream let go of while its reader waits, or while it still reads, ends cleanly.
  for (int k = 0; k < 20; ++k) {
    TokenStream ahead(std::make_unique<Lexer>(random), 1);
    if (k % 2) ahead.Consume();
  }
}

}  // namespace
}  // namespace zarn::syntax
