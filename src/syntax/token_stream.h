// The parser's token stream: the default-channel tokens in source order, with a cursor
// over them. The other channels are read once, as the stream is built: what the
// statement-end predicates ask of them is kept with the default tokens beside them.
//
// Tokens are read in runs as the parser reaches them and kept in fixed blocks, so a
// token's address never moves; brackets are paired as they are read (a question about an
// opener whose closer is not read yet reads on). A parse that hands its top-level
// statements out one by one lets go of the blocks behind the statement it is on
// (ReleaseBefore), which keeps a large file's tokens from all being alive at once.
//
// A stream may read ahead on a thread of its own (the lexer depends on nothing the parser
// does): it stays at most a window of blocks past the blocks let go of, and goes past it
// only when the parser waits for a token beyond (a statement longer than the window).
// Blocks are handed over whole; the last default token read is held back until the
// tokens after it are read, since they set its flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "syntax/lexer.h"

namespace zarn::syntax {

class TokenStream {
 public:
  // Takes the lexer over (it must be at the start of its text). With `aheadWindow` above 0
  // the tokens are read on a thread of their own, at most that many blocks past the ones
  // let go of.
  explicit TokenStream(std::unique_ptr<Lexer> lexer, size_t aheadWindow = 0);
  // The window of a stream that reads ahead, in blocks of tokens.
  static constexpr size_t kAheadWindow = 4;
  ~TokenStream();
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  // k = 1: the next default-channel token (the EOF_ token at the end);
  // k = -1: the last default-channel token before the cursor, or nullptr.
  const Token* LT(int k) const {
    if (k == 1) return cur_;
    if (k == -1 && (pos_ & kMask) != 0) return cur_ - 1;
    return LTSlow(k);
  }
  int LA(int k) const { return LT(k)->type; }
  void Consume() {
    // The end token is the last one.
    if (cur_->type != tok::EOF_) {
      ++pos_;
      cur_ = (pos_ & kMask) != 0 && pos_ < lexed_ ? cur_ + 1 : Fetch(pos_);
    }
  }

  // Cursor as a default-channel position, for mark and reset.
  size_t Index() const { return pos_; }
  void Seek(size_t p) {
    pos_ = Clamp(p);
    cur_ = Fetch(pos_);
  }

  // Token of the default channel at position p (clamped to EOF_).
  const Token& AtDefault(size_t p) const { return *Fetch(Clamp(p)); }
  // Whether the end token has been read, and how many default tokens there are (the end
  // token included); the count reads the rest of the text.
  bool EndRead() const { return endRead_; }
  size_t DefaultSize() const;

  // Position of the bracket that closes the one at default position p, or -1. A closer
  // pairs with the nearest opener of its kind; openers skipped over stay unmatched.
  long Matching(size_t p) const;

  // The stream token right after the last default token before the cursor (the first
  // stream token when there is none) is a line terminator on the hidden channel.
  bool LineTerminatorNext() const {
    return pos_ > 0 ? (Fetch(pos_ - 1)->flags & kTerminatorAfter) != 0 : firstIsTerminator_;
  }
  // What lies between the next default token and the stream token before it ends a line:
  // no hidden token at all just before it, a line terminator, or white space after a line
  // terminator or after a block comment holding a line break.
  bool LineBreakBeforeNext() const { return (cur_->flags & kBreakBefore) != 0; }

  // The first token, of any channel, that no lexer rule took; nullptr when there is none
  // (reads the rest of the text).
  const Token* FirstUnexpected() const;

  // The joined text: the texts of the default-channel tokens in order, nothing between
  // (the end token's "<EOF>" included), so that a node's text is one slice of it.
  // Position of a token that is still held (-1 for any other address).
  long IndexOf(const Token& t) const;
  // Offset in the joined text of the token at position p (p <= Lexed(); Lexed() gives
  // the end of what has been read).
  size_t JoinedAt(size_t p) const;
  // Default tokens read so far; all of them once the parser has met the end token.
  size_t Lexed() const { return lexed_; }
  // Writes the joined text of the tokens at [from, to) (JoinedAt(to) - JoinedAt(from)
  // bytes) to `out`.
  void CopyJoined(size_t from, size_t to, char* out) const;

  // Lets go of the tokens before position p - 1 (the token before the cursor stays, for
  // LT(-1)); the first block is kept for nodes that start at the top of the file. Only
  // for a parse that holds no node and no mark before p.
  void ReleaseBefore(size_t p);

  // Keeps the token texts alive (null when the lexer reads its text in place).
  const std::shared_ptr<const std::string>& Buffer() const { return lexer_->SourceBuffer(); }
  // The text the tokens point into.
  std::string_view Source() const { return lexer_->Source(); }

 private:
  static constexpr uint8_t kTerminatorAfter = 1;
  static constexpr uint8_t kBreakBefore = 2;
  static constexpr size_t kShift = 11;
  static constexpr size_t kChunk = size_t{1} << kShift;  // tokens per block
  static constexpr size_t kMask = kChunk - 1;

  static constexpr int32_t kOpen = -2;  // an opener whose closer is not read yet

  struct Chunk {
    Token tok[kChunk];
    int32_t joined[kChunk];  // JoinedAt of each
    int32_t match[kChunk];   // Matching of each
  };

  const Token* LTSlow(int k) const;
  // Reads the block that holds p to its end (or to the end token), as the reading thread
  // or, for a stream that does not read ahead, the parser's own.
  void ReadOn(size_t p) const;
  void ReadAhead();                 // the reading thread
  void WaitFor(size_t p) const;     // until p is handed over or the end token is
  void FreeBlocksBelow(size_t b) const;
  // p, or the end token's position when p lies beyond it.
  size_t Clamp(size_t p) const {
    if (p >= lexed_) LexTo(p);
    return p < lexed_ ? p : lexed_ - 1;
  }
  const Token* Fetch(size_t p) const {
    if (p >= lexed_) LexTo(p);
    return &chunks_[p >> kShift]->tok[p & kMask];
  }
  // Relaxed: the reading thread pairs an opener the parser may already look at.
  int32_t MatchAt(size_t p) const {
    return std::atomic_ref<int32_t>(chunks_[p >> kShift]->match[p & kMask]).load(std::memory_order_relaxed);
  }
  // For an opener that may lie in a block let go of (a parse that failed reads on).
  void SetMatch(size_t p, int32_t v) const {
    if (Chunk* c = chunks_[p >> kShift].get())
      std::atomic_ref<int32_t>(c->match[p & kMask]).store(v, std::memory_order_relaxed);
  }
  void LexTo(size_t p) const;  // reads on to the end of the block that holds p (or the end)

  std::unique_ptr<Lexer> lexer_;
  // Blocks are raw memory: their records are written before they are read.
  struct FreeChunk {
    void operator()(Chunk* c) const { ::operator delete(c); }
  };
  // By position >> kShift, sized for the most tokens the text can hold (a reading thread
  // fills it while the parser reads it); released ones empty.
  mutable std::vector<std::unique_ptr<Chunk, FreeChunk>> chunks_;
  size_t kept_ = 1;       // blocks from 1 below this are released
  // What the parser sees: the default tokens handed over, and whether the end token is.
  mutable size_t lexed_ = 0;
  mutable bool endRead_ = false;
  // What has been read (the reader's own while a thread reads ahead).
  mutable size_t read_ = 0;
  mutable bool readEnd_ = false;
  mutable size_t freedTo_ = 1;  // blocks [1, freedTo_) are freed

  // Reading ahead: the count handed over (with the end and failure bits), the blocks let go
  // of and the count the parser waits for (both set by the parser, which then bumps
  // `wake_`), and the stop request.
  static constexpr size_t kEndBit = size_t{1} << 62;
  static constexpr size_t kFailBit = size_t{1} << 63;
  size_t window_ = 0;
  std::atomic<size_t> avail_{0};
  std::atomic<size_t> release_{1};
  mutable std::atomic<size_t> need_{0};
  mutable std::atomic<uint32_t> wake_{0};
  std::atomic<bool> stop_{false};
  std::exception_ptr failed_;
  std::thread reader_;
  const Token* cur_ = nullptr;  // the token at pos_
  size_t pos_ = 0;
  struct Open {
    int32_t at;
    int16_t type;
  };
  mutable std::vector<Open> open_;  // openers read and not yet closed or skipped over
  mutable bool firstIsTerminator_ = false;
  mutable bool hasUnexpected_ = false;
  mutable Token unexpected_;

  // The reading state: what the predicates need of the last two stream tokens (channel
  // and type, and for a block comment whether it holds a line break; type 0 stands for no
  // token), the last default token, the count of stream tokens and the joined length.
  struct ReadState {
    int lastType = 0, lastChannel = 0, prevType = 0;
    bool lastBlockBreak = false, prevBlockBreak = false, lastWasDefault = false;
    int count = 0;
    size_t joined = 0;
    Token* lastDefault = nullptr;
  };
  mutable ReadState rs_;
};

}  // namespace zarn::syntax
