#include "syntax/token_stream.h"

namespace zarn::syntax {

TokenStream::TokenStream(Lexer& lexer) : buffer_(lexer.SourceBuffer()) {
  // About one token per two bytes of everyday code; reserving avoids regrowth copies.
  all_.reserve(lexer.Source().size() / 2 + 16);
  for (;;) {
    all_.push_back(lexer.NextToken());
    if (all_.back().type == tok::EOF_) break;
  }
  def_.reserve(all_.size() / 2 + 16);
  for (size_t i = 0; i < all_.size(); ++i) {
    all_[i].tokenIndex = static_cast<int>(i);
    if (all_[i].channel == channel::DEFAULT_TOKEN_CHANNEL) def_.push_back(static_cast<int>(i));
  }
  if (def_.empty() || all_[def_.back()].type != tok::EOF_) {
    // The lexer always ends with EOF_; keep the invariant even if it did not.
    Token eof{};
    eof.type = tok::EOF_;
    eof.channel = channel::DEFAULT_TOKEN_CHANNEL;
    eof.line = all_.empty() ? 1 : all_.back().line;
    eof.column = all_.empty() ? 0 : all_.back().column;
    eof.tokenIndex = static_cast<int>(all_.size());
    eof.text = "<EOF>";
    all_.push_back(eof);
    def_.push_back(eof.tokenIndex);
  }
}

}  // namespace zarn::syntax
