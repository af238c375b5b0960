#include "syntax/token_stream.h"

#include <cstring>

namespace zarn::syntax {

TokenStream::TokenStream(Lexer& lexer) : buffer_(lexer.SourceBuffer()) {
  // Everyday code has about 0.6 tokens per byte, white space included; reserving a little
  // more avoids a regrowth copy of the whole stream (untouched reserve costs no memory).
  all_.reserve(lexer.Source().size() * 3 / 4 + 16);
  def_.reserve(all_.capacity() * 2 / 3);
  // One pass: each token is numbered and placed in the joined text as it arrives, while it
  // is still in cache.
  size_t joined = 0;
  for (;;) {
    Token t = lexer.NextToken();
    t.tokenIndex = static_cast<int>(all_.size());
    t.joined = -1;
    if (t.channel == channel::DEFAULT_TOKEN_CHANNEL) {
      def_.push_back(t.tokenIndex);
      t.joined = static_cast<int>(joined);
      joined += t.text.size();
    }
    all_.push_back(t);
    if (t.type == tok::EOF_) break;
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
