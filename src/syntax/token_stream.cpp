#include "syntax/token_stream.h"

#include <cstring>

namespace zarn::syntax {

TokenStream::TokenStream(Lexer& lexer) : buffer_(lexer.SourceBuffer()) {
  // Everyday code has about 0.4 default-channel tokens per byte; reserving a little more
  // avoids a regrowth copy of the whole stream (untouched reserve costs no memory).
  tokens_.reserve(lexer.Source().size() / 2 + 16);
  joined_.reserve(tokens_.capacity());
  // What the predicates need of the last two stream tokens: channel and type, and for a
  // block comment whether it holds a line break. Type 0 stands for no token.
  int lastType = 0, lastChannel = 0, prevType = 0;
  bool lastBlockBreak = false, prevBlockBreak = false, lastWasDefault = false;
  int count = 0;
  size_t joined = 0;
  // Ends with the end token: the lexer gives it once the text is used up.
  for (;;) {
    Token t = lexer.NextToken();
    t.tokenIndex = count++;
    t.flags = 0;
    bool isDefault = t.channel == channel::DEFAULT_TOKEN_CHANNEL;
    if (isDefault) {
      // The statement-end test for this token as the next one, from the two stream tokens
      // before it.
      bool brk;
      if (lastType == 0) {
        brk = false;
      } else if (lastChannel != channel::HIDDEN || lastType == tok::LineTerminator) {
        brk = true;
      } else if (lastType == tok::WhiteSpaces) {
        brk = prevType == tok::LineTerminator || (prevType == tok::MultiLineComment && prevBlockBreak);
      } else {
        brk = lastType == tok::MultiLineComment && lastBlockBreak;
      }
      if (brk) t.flags = kBreakBefore;
      joined_.push_back(static_cast<int32_t>(joined));
      joined += t.len;
      tokens_.push_back(t);
    } else {
      if (t.channel == channel::HIDDEN && t.type == tok::LineTerminator) {
        if (t.tokenIndex == 0) firstIsTerminator_ = true;
        else if (lastWasDefault) tokens_.back().flags |= kTerminatorAfter;
      }
      if (t.type == tok::UnexpectedCharacter && !hasUnexpected_) {
        hasUnexpected_ = true;
        unexpected_ = t;
      }
    }
    lastWasDefault = isDefault;
    prevType = lastType;
    prevBlockBreak = lastBlockBreak;
    lastType = t.type;
    lastChannel = t.channel;
    lastBlockBreak = t.type == tok::MultiLineComment && t.text().find_first_of("\r\n") != std::string_view::npos;
    if (t.type == tok::EOF_) break;
  }
  joinedSize_ = joined;
}

void TokenStream::CopyJoined(char* out) const {
  // Tokens written against each other in the source are copied as one run.
  size_t i = 0, n = tokens_.size();
  while (i < n) {
    const Token& first = tokens_[i];
    const char* end = first.ptr + first.len;
    size_t j = i + 1;
    while (j < n && tokens_[j].ptr == end && tokens_[j].type != tok::EOF_) end += tokens_[j++].len;
    if (end != first.ptr) std::memcpy(out + joined_[i], first.ptr, static_cast<size_t>(end - first.ptr));
    i = j;
  }
}

}  // namespace zarn::syntax
