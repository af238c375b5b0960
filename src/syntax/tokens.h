// The one token vocabulary of the Qorlan grammar: numbers, symbolic names and
// literal names, read alike by the lexer, the parser, the comment extractor and
// the dump tool. Numbers are compared across the system; never renumber.
#pragma once

#include <string_view>

// X(SymbolicName, number, "literal name or empty")
// The literal name is the display text in single quotes; a few types show
// none although they match one fixed text (TemplateCloseBrace, BackTick), and
// Package displays as 'pm' although it reads the word "package".
#define ZARN_TOKENS(X)                              \
  X(HashBangLine, 1, "")                            \
  X(MultiLineComment, 2, "")                        \
  X(SingleLineComment, 3, "")                       \
  X(RegularExpressionLiteral, 4, "")                \
  X(OpenBracket, 5, "'['")                          \
  X(CloseBracket, 6, "']'")                         \
  X(OpenParen, 7, "'('")                            \
  X(CloseParen, 8, "')'")                           \
  X(OpenBrace, 9, "'{'")                            \
  X(TemplateCloseBrace, 10, "")                     \
  X(CloseBrace, 11, "'}'")                          \
  X(SemiColon, 12, "';'")                           \
  X(Comma, 13, "','")                               \
  X(Assign, 14, "'='")                              \
  X(QuestionMark, 15, "'?'")                        \
  X(QuestionMarkDot, 16, "'?.'")                    \
  X(Colon, 17, "':'")                               \
  X(Ellipsis, 18, "'...'")                          \
  X(Dot, 19, "'.'")                                 \
  X(PlusPlus, 20, "'++'")                           \
  X(MinusMinus, 21, "'--'")                         \
  X(Plus, 22, "'+'")                                \
  X(Minus, 23, "'-'")                               \
  X(BitNot, 24, "'~'")                              \
  X(Not, 25, "'!'")                                 \
  X(Multiply, 26, "'*'")                            \
  X(Divide, 27, "'/'")                              \
  X(Modulus, 28, "'%'")                             \
  X(Power, 29, "'**'")                              \
  X(NullCoalesce, 30, "'?\?'")                      \
  X(Hashtag, 31, "'#'")                             \
  X(RightShiftArithmetic, 32, "'>>'")               \
  X(LeftShiftArithmetic, 33, "'<<'")                \
  X(RightShiftLogical, 34, "'>>>'")                 \
  X(LessThan, 35, "'<'")                            \
  X(MoreThan, 36, "'>'")                            \
  X(LessThanEquals, 37, "'<='")                     \
  X(GreaterThanEquals, 38, "'>='")                  \
  X(Equals_, 39, "'=='")                            \
  X(NotEquals, 40, "'!='")                          \
  X(IdentityEquals, 41, "'==='")                    \
  X(IdentityNotEquals, 42, "'!=='")                 \
  X(BitAnd, 43, "'&'")                              \
  X(BitXOr, 44, "'^'")                              \
  X(BitOr, 45, "'|'")                               \
  X(And, 46, "'&&'")                                \
  X(Or, 47, "'||'")                                 \
  X(MultiplyAssign, 48, "'*='")                     \
  X(DivideAssign, 49, "'/='")                       \
  X(ModulusAssign, 50, "'%='")                      \
  X(PlusAssign, 51, "'+='")                         \
  X(MinusAssign, 52, "'-='")                        \
  X(LeftShiftArithmeticAssign, 53, "'<<='")         \
  X(RightShiftArithmeticAssign, 54, "'>>='")        \
  X(RightShiftLogicalAssign, 55, "'>>>='")          \
  X(BitAndAssign, 56, "'&='")                       \
  X(BitXorAssign, 57, "'^='")                       \
  X(BitOrAssign, 58, "'|='")                        \
  X(PowerAssign, 59, "'**='")                       \
  X(NullishCoalescingAssign, 60, "'?\?='")          \
  X(ARROW, 61, "'=>'")                              \
  X(NullLiteral, 62, "'null'")                      \
  X(NaNLiteral, 63, "'NaN'")                        \
  X(UndefinedLiteral, 64, "'undefined'")            \
  X(BooleanLiteral, 65, "")                         \
  X(InfinityLiteral, 66, "'Infinity'")              \
  X(DecimalLiteral, 67, "")                         \
  X(ExponentLiteral, 68, "")                        \
  X(HexIntegerLiteral, 69, "")                      \
  X(OctalIntegerLiteral, 70, "")                    \
  X(BinaryIntegerLiteral, 71, "")                   \
  X(BigHexIntegerLiteral, 72, "")                   \
  X(BigOctalIntegerLiteral, 73, "")                 \
  X(BigBinaryIntegerLiteral, 74, "")                \
  X(BigDecimalIntegerLiteral, 75, "")               \
  X(Break, 76, "'break'")                           \
  X(Do, 77, "'do'")                                 \
  X(Instanceof, 78, "'instanceof'")                 \
  X(Typeof, 79, "'typeof'")                         \
  X(Case, 80, "'case'")                             \
  X(Else, 81, "'else'")                             \
  X(New, 82, "'new'")                               \
  X(Var, 83, "'var'")                               \
  X(Let, 84, "'let'")                               \
  X(Catch, 85, "'catch'")                           \
  X(Finally, 86, "'finally'")                       \
  X(Return, 87, "'return'")                         \
  X(Void, 88, "'void'")                             \
  X(Continue, 89, "'continue'")                     \
  X(For, 90, "'for'")                               \
  X(Switch, 91, "'switch'")                         \
  X(While, 92, "'while'")                           \
  X(Debugger, 93, "'debugger'")                     \
  X(Function_, 94, "'function'")                    \
  X(This, 95, "'this'")                             \
  X(With, 96, "'with'")                             \
  X(Default, 97, "'default'")                       \
  X(If, 98, "'if'")                                 \
  X(Throw, 99, "'throw'")                           \
  X(Delete, 100, "'delete'")                        \
  X(In, 101, "'in'")                                \
  X(Try, 102, "'try'")                              \
  X(As, 103, "'as'")                                \
  X(From, 104, "'from'")                            \
  X(Of, 105, "'of'")                                \
  X(Class, 106, "'class'")                          \
  X(Enum, 107, "'enum'")                            \
  X(Extends, 108, "'extends'")                      \
  X(Super, 109, "'super'")                          \
  X(Const, 110, "'const'")                          \
  X(Export, 111, "'export'")                        \
  X(Import, 112, "'import'")                        \
  X(Async, 113, "'async'")                          \
  X(Sync, 114, "'sync'")                            \
  X(Await, 115, "'await'")                          \
  X(Yield, 116, "'yield'")                          \
  X(Implements, 117, "'implements'")                \
  X(Private, 118, "'private'")                      \
  X(Public, 119, "'public'")                        \
  X(Interface, 120, "'interface'")                  \
  X(Package, 121, "'pm'")                           \
  X(Protected, 122, "'protected'")                  \
  X(Static, 123, "'static'")                        \
  X(Identifier, 124, "")                            \
  X(StringLiteral, 125, "")                         \
  X(BackTick, 126, "")                              \
  X(WhiteSpaces, 127, "")                           \
  X(LineTerminator, 128, "")                        \
  X(HtmlComment, 129, "")                           \
  X(CDataComment, 130, "")                          \
  X(UnexpectedCharacter, 131, "")                   \
  X(TemplateStringStartExpression, 132, "'${'")     \
  X(TemplateStringAtom, 133, "")

namespace zarn::syntax {

namespace tok {
enum : int {
  EOF_ = -1,  // end of input; the lexer returns it repeatedly once the text is used up
#define ZARN_TOKEN_ENUM(name, number, literal) name = number,
  ZARN_TOKENS(ZARN_TOKEN_ENUM)
#undef ZARN_TOKEN_ENUM
};
inline constexpr int kMaxTokenType = 133;
// Keyword tokens run contiguously; the grammar's `keyword` rule accepts exactly this range.
inline constexpr int kFirstKeyword = Break;
inline constexpr int kLastKeyword = Static;
}  // namespace tok

// Token channels. The parser reads DEFAULT_TOKEN_CHANNEL only; its statement-end
// predicates look at HIDDEN; comment extraction reads ERROR (single-line comments
// and stray characters) and channel 3 (block comments), which has no name of its own.
namespace channel {
enum : int {
  DEFAULT_TOKEN_CHANNEL = 0,
  HIDDEN = 1,
  ERROR = 2,
  MULTI_LINE_COMMENT = 3,
};
}  // namespace channel

// Lexer modes: the start mode and the inside of a template string.
namespace mode {
enum : int {
  DEFAULT_MODE = 0,
  TEMPLATE = 1,
};
}  // namespace mode

// "HashBangLine" for 1, "EOF" for -1, "" for a number outside the vocabulary.
std::string_view TokenSymbolicName(int type);
// "'{'" for OpenBrace, "" for types without a literal name (and out of range).
std::string_view TokenLiteralName(int type);
// "DEFAULT_TOKEN_CHANNEL", "HIDDEN", "ERROR"; "" for channel 3 and others.
std::string_view ChannelName(int channel);
// "DEFAULT_MODE", "TEMPLATE"; "" otherwise.
std::string_view ModeName(int mode);

}  // namespace zarn::syntax
