// The parser's token stream: the default-channel tokens in source order, with a cursor
// over them. The other channels are read once, as the stream is built: what the
// statement-end predicates ask of them is kept with the default tokens beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "syntax/lexer.h"

namespace zarn::syntax {

class TokenStream {
 public:
  // Reads the lexer to its end.
  explicit TokenStream(Lexer& lexer);

  // k = 1: the next default-channel token (the EOF_ token at the end);
  // k = -1: the last default-channel token before the cursor, or nullptr.
  const Token* LT(int k) const {
    if (k > 0) {
      size_t i = pos_ + static_cast<size_t>(k - 1);
      return &tokens_[i < tokens_.size() ? i : tokens_.size() - 1];
    }
    if (k == 0) return nullptr;
    size_t back = static_cast<size_t>(-k);
    return back <= pos_ ? &tokens_[pos_ - back] : nullptr;
  }
  int LA(int k) const { return LT(k)->type; }
  void Consume() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }

  // Cursor as a default-channel position, for mark and reset.
  size_t Index() const { return pos_; }
  void Seek(size_t p) { pos_ = p < tokens_.size() ? p : tokens_.size() - 1; }

  // Token of the default channel at position p (clamped to EOF_).
  const Token& AtDefault(size_t p) const { return tokens_[p < tokens_.size() ? p : tokens_.size() - 1]; }
  size_t DefaultSize() const { return tokens_.size(); }

  // The stream token right after the last default token before the cursor (the first
  // stream token when there is none) is a line terminator on the hidden channel.
  bool LineTerminatorNext() const {
    return pos_ > 0 ? (tokens_[pos_ - 1].flags & kTerminatorAfter) != 0 : firstIsTerminator_;
  }
  // What lies between the next default token and the stream token before it ends a line:
  // no hidden token at all just before it, a line terminator, or white space after a line
  // terminator or after a block comment holding a line break.
  bool LineBreakBeforeNext() const { return (LT(1)->flags & kBreakBefore) != 0; }

  // The first token, of any channel, that no lexer rule took; nullptr when there is none.
  const Token* FirstUnexpected() const { return hasUnexpected_ ? &unexpected_ : nullptr; }

  // The joined text: the texts of the default-channel tokens in order, nothing between, so
  // that a node's text is one slice of it. CopyJoined writes its JoinedSize() bytes to `out`.
  size_t JoinedSize() const { return joinedSize_; }
  // Offset of a token's text in the joined text (a token of this stream).
  int Joined(const Token& t) const { return joined_[static_cast<size_t>(&t - tokens_.data())]; }
  void CopyJoined(char* out) const;

  // Keeps the token texts alive.
  const std::shared_ptr<const std::string>& Buffer() const { return buffer_; }

 private:
  static constexpr uint8_t kTerminatorAfter = 1;
  static constexpr uint8_t kBreakBefore = 2;

  std::shared_ptr<const std::string> buffer_;
  std::vector<Token> tokens_;     // default channel, EOF_ last
  std::vector<int32_t> joined_;   // Joined() of each
  bool firstIsTerminator_ = false;
  bool hasUnexpected_ = false;
  Token unexpected_;
  size_t pos_ = 0;
  size_t joinedSize_ = 0;
};

}  // namespace zarn::syntax
