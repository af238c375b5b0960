#include "syntax/token_stream.h"

#include <cstring>

namespace zarn::syntax {

TokenStream::TokenStream(Lexer& lexer) : buffer_(lexer.SourceBuffer()) {
  // Everyday code has about 0.4 default-channel tokens per byte; reserving a little more
  // avoids a regrowth copy of the whole stream (untouched reserve costs no memory).
  tokens_.reserve(lexer.Source().size() / 2 + 16);
  joined_.reserve(tokens_.capacity());
  for (;;) {
    Token t = lexer.NextToken();
    bool end = t.type == tok::EOF_;
    Add(t);
    if (end) break;
  }
  if (tokens_.empty() || tokens_.back().type != tok::EOF_) {
    // The lexer always ends with EOF_; keep the invariant even if it did not.
    Token eof(tok::EOF_, channel::DEFAULT_TOKEN_CHANNEL, count_ ? lastLine_ : 1, count_ ? lastColumn_ : 0, 0, count_,
              "<EOF>");
    Add(eof);
  }
}

void TokenStream::Add(const Token& in) {
  Token t = in;
  t.tokenIndex = count_++;
  t.flags = 0;
  bool hiddenTerminator = t.channel == channel::HIDDEN && t.type == tok::LineTerminator;
  if (t.tokenIndex == 0) {
    firstIsTerminator_ = hiddenTerminator;
  } else if (lastWasDefault_ && hiddenTerminator) {
    tokens_.back().flags |= kTerminatorAfter;
  }
  if (t.type == tok::UnexpectedCharacter && !hasUnexpected_) {
    hasUnexpected_ = true;
    unexpected_ = t;
  }
  lastWasDefault_ = t.channel == channel::DEFAULT_TOKEN_CHANNEL;
  if (lastWasDefault_) {
    // The statement-end test for this token as the next one, from the two stream tokens
    // before it.
    bool brk = false;
    if (last_.present) {
      const Seen* b = &last_;
      if (last_.channel != channel::HIDDEN || last_.type == tok::LineTerminator) {
        brk = true;
      } else if (last_.type == tok::WhiteSpaces) {
        b = beforeLast_.present ? &beforeLast_ : nullptr;
      }
      if (!brk && b) brk = b->type == tok::LineTerminator || (b->type == tok::MultiLineComment && b->blockWithBreak);
    }
    if (brk) t.flags |= kBreakBefore;
    joined_.push_back(static_cast<int32_t>(joinedSize_));
    joinedSize_ += t.len;
    tokens_.push_back(t);
  }
  lastLine_ = t.line;
  lastColumn_ = t.column;
  beforeLast_ = last_;
  last_.present = true;
  last_.channel = t.channel;
  last_.type = t.type;
  last_.blockWithBreak = t.type == tok::MultiLineComment && t.text().find_first_of("\r\n") != std::string_view::npos;
}

void TokenStream::CopyJoined(char* out) const {
  for (size_t i = 0; i < tokens_.size(); ++i) {
    const Token& t = tokens_[i];
    if (t.len) std::memcpy(out + joined_[i], t.ptr, t.len);
  }
}

}  // namespace zarn::syntax
