// The Qorlan lexer: turns one UTF-8 source text into tokens on four channels,
// with the default and TEMPLATE modes, strict-mode scopes, the template depth
// and the regular-expression-or-division decision kept inside the lexer.
//
// The lexer never fails: a code point that no rule takes, and the opening
// quote of an unterminated or badly escaped string, become one-code-point
// UnexpectedCharacter tokens on channel ERROR, and lexing goes on; the parse then
// fails at the first of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/tokens.h"

namespace zarn::syntax {

// 32 bytes: a large file holds about two tokens per three bytes, all alive while it compiles.
struct Token {
  // The token's bytes inside the lexer's source buffer (see Lexer::SourceBuffer),
  // valid as long as that buffer lives; "<EOF>" (static) for the end token.
  const char* ptr = nullptr;
  uint32_t len = 0;
  int16_t type = 0;     // tok::* number, tok::EOF_ at the end
  uint8_t channel = 0;  // channel::*
  uint8_t flags = 0;    // what the token stream knows of the hidden tokens around it
  int line = 0;         // from 1; only '\n' starts a new line ('\r', U+2028, U+2029 do not)
  int column = 0;       // from 0, in code points since the last '\n'
  int start = 0;        // byte offset into the lexer's source buffer
  int tokenIndex = 0;   // position in the all-channel stream, from 0

  Token() = default;
  Token(int type_, int channel_, int line_, int column_, int start_, int tokenIndex_, std::string_view text_)
      : ptr(text_.data()),
        len(static_cast<uint32_t>(text_.size())),
        type(static_cast<int16_t>(type_)),
        channel(static_cast<uint8_t>(channel_)),
        line(line_),
        column(column_),
        start(start_),
        tokenIndex(tokenIndex_) {}

  std::string_view text() const { return {ptr, len}; }
  // End byte offset, half-open [start, stop); the end token's bytes are none.
  int stop() const { return type == tok::EOF_ ? start : start + static_cast<int>(len); }
};
static_assert(sizeof(Token) == 32);

class Lexer {
 public:
  // `source` is UTF-8; each byte that is not part of a well-formed UTF-8
  // sequence is read as U+FFFD (the buffer holds the replaced text).
  // `fileName` only names the input; it defaults to the unnamed stream's name.
  explicit Lexer(std::string source, std::string fileName = "<empty>");
  // Reads `source` where it lies, without a copy: it must outlive the lexer and every
  // token text taken from it, and SourceBuffer() is null. A text that is not well-formed
  // UTF-8 is still copied, to hold the replaced bytes.
  struct InPlace {};
  Lexer(InPlace, std::string_view source);

  // The next token of any channel. At the end it returns the EOF_ token
  // (text "<EOF>", at the end position) every time it is called again, always
  // with the same tokenIndex.
  Token NextToken() {
    Token t = mode_ == mode::TEMPLATE ? LexTemplate() : LexDefault();
    if (t.channel == channel::DEFAULT_TOKEN_CHANNEL) lastType_ = t.type;
    return t;
  }

  // Takes a run of ASCII blanks or a line feed in the start mode without making its token
  // (for a reader that keeps hidden tokens' types only): the hidden token's type
  // (WhiteSpaces, LineTerminator), or 0 with nothing taken when the next token is another.
  int SkipBlank() {
    int n = static_cast<int>(src_.size()), p = pos_;
    if (mode_ != mode::DEFAULT_MODE || p >= n) return 0;
    char c = src_[p];
    if (c == '\n') {
      ++line_;
      column_ = 0;
      pos_ = p + 1;
      ++tokenCount_;
      return tok::LineTerminator;
    }
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f') return 0;
    int i = p + 1;
    while (i < n && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\v' || src_[i] == '\f')) ++i;
    if (i < n && static_cast<unsigned char>(src_[i]) == 0xC2) return 0;  // a no-break space may go on with it
    column_ += i - p;
    pos_ = i;
    ++tokenCount_;
    return tok::WhiteSpaces;
  }

  // Every remaining token of every channel, the EOF_ token last.
  std::vector<Token> Tokenize();

  // The text the tokens point into. Share it to keep token texts alive after
  // the lexer is gone (a token stream or parse tree may hold it); null for a lexer that
  // reads its text in place.
  const std::shared_ptr<const std::string>& SourceBuffer() const { return buffer_; }
  std::string_view Source() const { return src_; }
  const std::string& FileName() const { return fileName_; }

  // Lexer-base state, as the grammar's predicates see it.
  bool IsStartOfFile() const { return lastType_ == 0; }  // no channel-0 token yet
  bool IsStrictMode() const { return useStrictCurrent_; }
  bool IsInTemplateString() const { return templateDepth_ > 0; }
  int TemplateDepth() const { return templateDepth_; }
  bool IsRegexPossible() const;
  int Mode() const { return mode_; }

  // Back to the start of the same text with a fresh base state.
  void Reset();

 private:
  void ProcessOpenBrace();
  void ProcessCloseBrace();
  void ProcessStringLiteral(std::string_view text);
  void PushStrict(bool strict);
  void PushMode(int m);
  void PopMode();

  Token LexDefault();
  Token LexTemplate();
  Token Make(int type, int channel, int begin, int end);
  Token MakeCounted(int type, int channel, int begin, int end);
  Token MakeOne(int type, int channel, int begin, int end);
  Token MakeMultiLine(int type, int channel, int begin, int end);

  int ScanRegex(int p) const;       // end of a well-formed regex literal at p, or -1
  int ScanString(int p) const;      // end of a string literal at p, or -1
  int ScanIdentifier(int p, bool* plain) const;  // end of an identifier at p, or -1
  int ScanUnicodeEscape(int p) const;  // "\u…" of an identifier at p: its end, or -1
  int ScanNumber(int p, int* type) const;
  size_t FindCloser(int from, std::string_view closer, int* noneFrom) const;

  std::shared_ptr<const std::string> buffer_;
  std::string_view src_;
  std::string fileName_;

  int pos_ = 0;
  int line_ = 1;
  int column_ = 0;
  int tokenCount_ = 0;

  int mode_ = mode::DEFAULT_MODE;
  std::vector<int> modeStack_;

  // Strict-mode scope stack: entries at or above stackIx_ are false.
  std::vector<bool> scopeStrictModes_;
  int stackIx_ = 0;
  bool useStrictDefault_ = false;
  bool useStrictCurrent_ = false;

  int lastType_ = 0;  // type of the last channel-0 token, 0 before the first
  int templateDepth_ = 0;

  // Offsets from which no "*/", "-->" or "]]>" follows (end of text until known).
  mutable int noBlockCloseFrom_ = 1 << 30;
  mutable int noHtmlCloseFrom_ = 1 << 30;
  mutable int noCDataCloseFrom_ = 1 << 30;
  // Last failed regex-literal segments [from, to), body and class state.
  struct Span {
    int from = 1 << 30, to = 0;
  };
  mutable Span bodyFail_, classFail_;
};

}  // namespace zarn::syntax
