#include "syntax/token_stream.h"

#include <cstring>

namespace zarn::syntax {

TokenStream::TokenStream(Lexer& lexer) : buffer_(lexer.SourceBuffer()) {
  // Everyday code has about 0.6 tokens per byte, white space included; reserving a little
  // more avoids a regrowth copy of the whole stream (untouched reserve costs no memory).
  all_.reserve(lexer.Source().size() * 3 / 4 + 16);
  def_.reserve(all_.capacity() * 2 / 3);
  joined_.reserve(all_.capacity());
  // One pass: each token is numbered and placed in the joined text as it arrives, while it
  // is still in cache.
  size_t joined = 0;
  for (;;) {
    Token t = lexer.NextToken();
    t.tokenIndex = static_cast<int>(all_.size());
    if (t.channel == channel::DEFAULT_TOKEN_CHANNEL) {
      def_.push_back(t.tokenIndex);
      joined_.push_back(static_cast<int32_t>(joined));
      joined += t.len;
    } else {
      joined_.push_back(-1);
    }
    all_.push_back(t);
    if (t.type == tok::EOF_) break;
  }
  if (def_.empty() || all_[def_.back()].type != tok::EOF_) {
    // The lexer always ends with EOF_; keep the invariant even if it did not.
    Token eof(tok::EOF_, channel::DEFAULT_TOKEN_CHANNEL, all_.empty() ? 1 : all_.back().line,
              all_.empty() ? 0 : all_.back().column, 0, static_cast<int>(all_.size()), "<EOF>");
    all_.push_back(eof);
    def_.push_back(eof.tokenIndex);
    joined_.push_back(static_cast<int32_t>(joined));
    joined += eof.len;
  }
  joinedSize_ = joined;
}

void TokenStream::CopyJoined(char* out) const {
  for (int i : def_) {
    const Token& t = all_[static_cast<size_t>(i)];
    if (t.len) std::memcpy(out + joined_[static_cast<size_t>(i)], t.ptr, t.len);
  }
}

}  // namespace zarn::syntax
