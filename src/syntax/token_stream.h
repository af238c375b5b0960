// The parser's token stream: every token of every channel, in source order,
// with a cursor that moves over the default channel only (as a common token
// stream does). The statement-end predicates read the other channels by index.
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
      return &all_[def_[i < def_.size() ? i : def_.size() - 1]];
    }
    if (k == 0) return nullptr;
    size_t back = static_cast<size_t>(-k);
    return back <= pos_ ? &all_[def_[pos_ - back]] : nullptr;
  }
  int LA(int k) const { return LT(k)->type; }
  void Consume() {
    if (pos_ + 1 < def_.size()) ++pos_;
  }

  // Cursor as a default-channel position, for mark and reset.
  size_t Index() const { return pos_; }
  void Seek(size_t p) { pos_ = p < def_.size() ? p : def_.size() - 1; }

  // Token of the default channel at position p (clamped to EOF_).
  const Token& AtDefault(size_t p) const { return all_[def_[p < def_.size() ? p : def_.size() - 1]]; }
  size_t DefaultSize() const { return def_.size(); }

  // Token with stream index i, any channel; nullptr out of range.
  const Token* Get(long i) const {
    return i >= 0 && static_cast<size_t>(i) < all_.size() ? &all_[static_cast<size_t>(i)] : nullptr;
  }
  size_t Size() const { return all_.size(); }
  const std::vector<Token>& All() const { return all_; }

  // The joined text: the texts of the default-channel tokens in order, nothing between, so
  // that a node's text is one slice of it. CopyJoined writes its JoinedSize() bytes to `out`.
  size_t JoinedSize() const { return joinedSize_; }
  // Offset of a token's text in the joined text; -1 off the default channel.
  int Joined(const Token& t) const { return joined_[static_cast<size_t>(t.tokenIndex)]; }
  void CopyJoined(char* out) const;

  // Keeps the token texts alive.
  const std::shared_ptr<const std::string>& Buffer() const { return buffer_; }

 private:
  std::shared_ptr<const std::string> buffer_;
  std::vector<Token> all_;
  std::vector<int> def_;  // stream indices of the default-channel tokens, EOF_ last
  std::vector<int32_t> joined_;  // Joined() of each token, by stream index
  size_t pos_ = 0;
  size_t joinedSize_ = 0;
};

}  // namespace zarn::syntax
