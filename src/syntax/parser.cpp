// Parser set-up, tree building, speculation and the statement-end predicates.
#include "syntax/parser.h"

#include "syntax/parser_impl.h"

namespace zarn::syntax {

namespace detail {

namespace {

struct TokenSets {
  bool expr[tok::kMaxTokenType + 1] = {};
  bool stmt[tok::kMaxTokenType + 1] = {};
  constexpr TokenSets() {
    const int exprStarts[] = {
        tok::RegularExpressionLiteral, tok::OpenBracket, tok::OpenParen, tok::OpenBrace, tok::PlusPlus,
        tok::MinusMinus, tok::Plus, tok::Minus, tok::BitNot, tok::Not, tok::NullLiteral, tok::NaNLiteral,
        tok::UndefinedLiteral, tok::BooleanLiteral, tok::InfinityLiteral, tok::DecimalLiteral,
        tok::ExponentLiteral, tok::HexIntegerLiteral, tok::OctalIntegerLiteral, tok::BinaryIntegerLiteral,
        tok::BigHexIntegerLiteral, tok::BigOctalIntegerLiteral, tok::BigBinaryIntegerLiteral,
        tok::BigDecimalIntegerLiteral, tok::New, tok::Function_, tok::This, tok::Delete, tok::As, tok::From,
        tok::Of, tok::Async, tok::Sync, tok::Yield, tok::Identifier, tok::StringLiteral, tok::BackTick,
    };
    const int stmtOnly[] = {tok::Let,   tok::Const,    tok::Import, tok::Export, tok::SemiColon,
                            tok::If,    tok::Do,       tok::While,  tok::For,    tok::Continue,
                            tok::Break, tok::Return,   tok::Switch, tok::Throw,  tok::Try};
    for (int t : exprStarts) expr[t] = stmt[t] = true;
    for (int t : stmtOnly) stmt[t] = true;
  }
};
constexpr TokenSets kSets;

}  // namespace

bool CanStartExpression(int t) { return t >= 0 && t <= tok::kMaxTokenType && kSets.expr[t]; }
bool CanStartStatement(int t) { return t >= 0 && t <= tok::kMaxTokenType && kSets.stmt[t]; }

Parser::Parser(TokenStream& ts, Arena& arena) : ts_(ts), arena_(arena) {
  stack_.reserve(256);
  budget_ = BudgetFor(ts.Lexed());
}

// Speculation may consume 64 tokens per token of the file, and 20000 more.
uint64_t Parser::BudgetFor(size_t tokens) { return 64 * static_cast<uint64_t>(tokens) + 20000; }

// The budget is first taken from the tokens read so far, which the file has at least;
// the whole file is counted only when speculation has used that up.
void Parser::OverBudget() {
  budget_ = BudgetFor(ts_.Lexed());
  if (specWork_ > budget_) budget_ = BudgetFor(ts_.DefaultSize());
  if (specWork_ > budget_) budgetOut_ = true;
}

bool Parser::FollowedByArrow(size_t p) const {
  long m = Matching(p);
  return m >= 0 && ts_.AtDefault(static_cast<size_t>(m) + 1).type == tok::ARROW;
}

void Parser::Mismatch() const { Fail("mismatched input"); }

void Parser::Fail(const char* detail) const { throw ParseFailure{Pos(), Pos(), detail}; }

void Parser::FailAt(size_t cur, size_t off, const char* detail) { throw ParseFailure{cur, off, detail}; }

void Parser::Restore(const Mark& m) {
  ts_.Seek(m.pos);
  stack_.resize(m.stack);
  arena_.Rollback(m.arena);
}

void Parser::StatementRun() {
  while (CanStartStatement(LA(1))) Statement();
  int t = LA(1);
  if (t != tok::CloseBrace && t != tok::EOF_) Fail("statement run ends");
}

// ---- predicates ----

bool Parser::NotOpenBraceAndNotFunction() const {
  int t = LA(1);
  return t != tok::OpenBrace && t != tok::Function_;
}

bool Parser::CloseBrace() const { return LA(1) == tok::CloseBrace; }

bool Parser::Here(int type) const {
  // The grammar asks only about line terminators.
  return type == tok::LineTerminator && ts_.LineTerminatorNext();
}

bool Parser::LineTerminatorAhead() const { return ts_.LineBreakBeforeNext(); }

// ---- program ----

ProgramContext* Parser::Program() {
  size_t base = stack_.size();
  if (LA(1) == tok::HashBangLine) Match(tok::HashBangLine);
  if (CanStartStatement(LA(1))) SourceElements();
  Match(tok::EOF_);
  return Finish<ProgramContext>(base, 0);
}

}  // namespace detail

namespace {

// A character the lexer could not place (an unterminated string's quote, a stray
// backslash) fails the parse at its own position, so nothing is silently dropped; it
// outranks any other syntax error.
SyntaxError UnexpectedCharacter(const TokenStream& tokens, const Token& t, std::string_view filePath) {
  std::string_view text = t.text();
  if (text == "\"" || text == "'") {
    // Show the string as written up to the end of its line.
    std::string_view rest = tokens.Source().substr(static_cast<size_t>(t.start));
    text = rest.substr(0, rest.find_first_of("\r\n"));
  }
  SyntaxError e;
  e.tokenText = std::string(text);
  e.line = t.line;
  e.column = t.column;
  e.detail = "unexpected character";
  e.report = FormatSyntaxError(filePath, e.tokenText, e.line, e.column);
  return e;
}

}  // namespace

ParseResult ParseWith(std::string_view source, std::string_view filePath, const ElementVisitor* visit,
                      bool readAhead) {
  ParseResult r;
  r.arena_ = std::make_unique<Arena>();
  // A statement-by-statement parse reads the caller's text in place (see ParseEach); only
  // it lets go of the tokens behind it, which a reading thread needs to stay in its window.
  size_t window = visit && readAhead && source.size() >= kReadAheadFrom ? TokenStream::kAheadWindow : 0;
  r.tokens_ = std::make_unique<TokenStream>(visit ? std::make_unique<Lexer>(Lexer::InPlace{}, source)
                                                  : std::make_unique<Lexer>(std::string(source)),
                                            window);
  detail::Parser parser(*r.tokens_, *r.arena_);
  parser.SetVisitor(visit);
  try {
    r.program_ = parser.Program();
  } catch (const detail::ParseFailure& f) {
    const Token& cur = r.tokens_->AtDefault(f.cur);
    const Token& off = r.tokens_->AtDefault(f.off);
    SyntaxError e;
    e.tokenText = std::string(cur.text());
    e.line = off.line;
    e.column = off.column;
    e.detail = f.detail;
    e.report = FormatSyntaxError(filePath, e.tokenText, e.line, e.column);
    r.error_ = std::move(e);
  }
  if (const Token* u = r.tokens_->FirstUnexpected()) {
    r.program_ = nullptr;
    r.error_ = UnexpectedCharacter(*r.tokens_, *u, filePath);
  }
  return r;
}

ParseResult Parse(std::string_view source, std::string_view filePath) {
  return ParseWith(source, filePath, nullptr, false);
}

ParseResult ParseEach(std::string_view source, std::string_view filePath, const ElementVisitor& visit,
                      bool readAhead) {
  return ParseWith(source, filePath, &visit, readAhead);
}

}  // namespace zarn::syntax
