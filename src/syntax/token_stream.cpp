#include "syntax/token_stream.h"

#include <cstring>

namespace zarn::syntax {

TokenStream::TokenStream(Lexer& lexer) : buffer_(lexer.SourceBuffer()) {
  // Everyday code has about 0.6 tokens per byte, white space included; reserving a little
  // more avoids a regrowth copy of the whole stream (untouched reserve costs no memory).
  all_.reserve(lexer.Source().size() * 3 / 4 + 16);
  for (;;) {
    all_.push_back(lexer.NextToken());
    if (all_.back().type == tok::EOF_) break;
  }
  def_.reserve(all_.size());
  size_t joined = 0;
  for (size_t i = 0; i < all_.size(); ++i) {
    all_[i].tokenIndex = static_cast<int>(i);
    all_[i].joined = -1;
    if (all_[i].channel == channel::DEFAULT_TOKEN_CHANNEL) {
      def_.push_back(static_cast<int>(i));
      all_[i].joined = static_cast<int>(joined);
      joined += all_[i].text.size();
    }
  }
  if (def_.empty() || all_[def_.back()].type != tok::EOF_) {
    // The lexer always ends with EOF_; keep the invariant even if it did not.
    Token eof{};
    eof.type = tok::EOF_;
    eof.channel = channel::DEFAULT_TOKEN_CHANNEL;
    eof.line = all_.empty() ? 1 : all_.back().line;
    eof.column = all_.empty() ? 0 : all_.back().column;
    eof.tokenIndex = static_cast<int>(all_.size());
    eof.joined = static_cast<int>(joined);
    eof.text = "<EOF>";
    all_.push_back(eof);
    def_.push_back(eof.tokenIndex);
    joined += eof.text.size();
  }
  joinedSize_ = joined;
}

void TokenStream::CopyJoined(char* out) const {
  for (int i : def_) {
    const Token& t = all_[static_cast<size_t>(i)];
    if (!t.text.empty()) std::memcpy(out + t.joined, t.text.data(), t.text.size());
  }
}

}  // namespace zarn::syntax
