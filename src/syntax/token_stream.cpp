#include "syntax/token_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace zarn::syntax {

TokenStream::TokenStream(std::unique_ptr<Lexer> lexer, size_t aheadWindow) : lexer_(std::move(lexer)) {
  // Every default token but the end token takes at least one byte of the text.
  chunks_.resize(((lexer_->Source().size() + 1) >> kShift) + 2);
  if (aheadWindow > 0) {
    window_ = aheadWindow;
    try {
      reader_ = std::thread([this] { ReadAhead(); });
    } catch (const std::system_error&) {
      window_ = 0;  // no thread to be had: the parser reads for itself
    }
  }
  cur_ = Fetch(0);
}

TokenStream::~TokenStream() {
  if (reader_.joinable()) {
    stop_.store(true, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
    reader_.join();
  }
}

void TokenStream::LexTo(size_t p) const {
  if (window_ > 0) return WaitFor(p);
  ReadOn(p);
  lexed_ = read_;
  endRead_ = readEnd_;
}

void TokenStream::WaitFor(size_t p) const {
  for (;;) {
    size_t a = avail_.load(std::memory_order_acquire);
    if (a & kFailBit) std::rethrow_exception(failed_);
    lexed_ = a & ~kEndBit;
    endRead_ = (a & kEndBit) != 0;
    if (lexed_ > p || endRead_) return;
    // The reader hands p over once it has read the token after it.
    size_t want = p < SIZE_MAX - 2 ? p + 2 : SIZE_MAX;
    if (need_.load(std::memory_order_relaxed) < want) {
      need_.store(want, std::memory_order_release);
      wake_.fetch_add(1, std::memory_order_release);
      wake_.notify_one();
    }
    avail_.wait(a, std::memory_order_acquire);
  }
}

void TokenStream::ReadAhead() {
  try {
    while (!readEnd_) {
      uint32_t seen = wake_.load(std::memory_order_acquire);
      for (;;) {
        if (stop_.load(std::memory_order_acquire)) return;
        FreeBlocksBelow(release_.load(std::memory_order_acquire));
        if ((read_ >> kShift) < freedTo_ + window_ || read_ < need_.load(std::memory_order_acquire)) break;
        wake_.wait(seen, std::memory_order_acquire);
        seen = wake_.load(std::memory_order_acquire);
      }
      ReadOn(read_);
      // The last token read waits for the ones after it, which set its flags.
      avail_.store(readEnd_ ? read_ | kEndBit : read_ - 1, std::memory_order_release);
      avail_.notify_one();
    }
  } catch (...) {
    failed_ = std::current_exception();
    avail_.store(kEndBit | kFailBit, std::memory_order_release);
    avail_.notify_one();
  }
}

void TokenStream::FreeBlocksBelow(size_t b) const {
  for (; freedTo_ < b && freedTo_ < chunks_.size(); ++freedTo_) chunks_[freedTo_].reset();
}

void TokenStream::ReadOn(size_t p) const {
  // The state in locals while reading (the token writes could otherwise alias it).
  ReadState s = rs_;
  size_t lexed = read_;
  while (lexed <= p && !readEnd_) {
    size_t block = lexed >> kShift;
    if (block >= chunks_.size()) throw std::length_error("more tokens than the text holds");
    if (!chunks_[block]) chunks_[block].reset(static_cast<Chunk*>(::operator new(sizeof(Chunk))));
    Chunk& c = *chunks_[block];
    size_t end = (block + 1) << kShift;
    // One block at a time, to its end or the end token.
    while (lexed < end) {
      if (int blank = lexer_->SkipBlank()) {
        // As the hidden token would be below, without making it.
        if (blank == tok::LineTerminator) {
          if (s.count == 0) firstIsTerminator_ = true;
          else if (s.lastWasDefault) s.lastDefault->flags |= kTerminatorAfter;
        }
        ++s.count;
        s.lastWasDefault = false;
        s.prevType = s.lastType;
        s.prevBlockBreak = s.lastBlockBreak;
        s.lastType = blank;
        s.lastChannel = channel::HIDDEN;
        s.lastBlockBreak = false;
        continue;
      }
      // Made in the slot the next default token takes (a token of another channel there is
      // written over by the next one), without a copy.
      size_t i = lexed & kMask;
      Token& t = *new (&c.tok[i]) Token(lexer_->NextToken());
      t.tokenIndex = s.count++;
      t.flags = 0;
      bool isDefault = t.channel == channel::DEFAULT_TOKEN_CHANNEL;
      if (isDefault) {
        // The statement-end test for this token as the next one, from the two stream
        // tokens before it.
        bool brk;
        if (s.lastType == 0) {
          brk = false;
        } else if (s.lastChannel != channel::HIDDEN || s.lastType == tok::LineTerminator) {
          brk = true;
        } else if (s.lastType == tok::WhiteSpaces) {
          brk = s.prevType == tok::LineTerminator || (s.prevType == tok::MultiLineComment && s.prevBlockBreak);
        } else {
          brk = s.lastType == tok::MultiLineComment && s.lastBlockBreak;
        }
        if (brk) t.flags = kBreakBefore;
        c.joined[i] = static_cast<int32_t>(s.joined);
        s.joined += t.len;
        c.match[i] = -1;
        // A closer pairs with the nearest opener of its kind; the openers it skips over
        // stay unmatched.
        int o = 0;
        switch (t.type) {
          case tok::OpenParen: case tok::OpenBracket: case tok::OpenBrace: case tok::TemplateStringStartExpression:
            c.match[i] = kOpen;
            open_.push_back({static_cast<int32_t>(lexed), t.type});
            break;
          case tok::CloseParen: o = tok::OpenParen; break;
          case tok::CloseBracket: o = tok::OpenBracket; break;
          case tok::CloseBrace: o = tok::OpenBrace; break;
          case tok::TemplateCloseBrace: o = tok::TemplateStringStartExpression; break;
          default: break;
        }
        if (o) {
          for (size_t k = open_.size(); k-- > 0;) {
            if (open_[k].type == o) {
              SetMatch(static_cast<size_t>(open_[k].at), static_cast<int32_t>(lexed));
              for (size_t m = k + 1; m < open_.size(); ++m) SetMatch(static_cast<size_t>(open_[m].at), -1);
              open_.resize(k);
              break;
            }
          }
        }
        s.lastDefault = &t;
        ++lexed;
        if (t.type == tok::EOF_) {
          readEnd_ = true;
          for (const Open& u : open_) SetMatch(static_cast<size_t>(u.at), -1);
          open_.clear();
          open_.shrink_to_fit();
          break;
        }
      } else {
        if (t.channel == channel::HIDDEN && t.type == tok::LineTerminator) {
          if (t.tokenIndex == 0) firstIsTerminator_ = true;
          else if (s.lastWasDefault) s.lastDefault->flags |= kTerminatorAfter;
        }
        if (t.type == tok::UnexpectedCharacter && !hasUnexpected_) {
          hasUnexpected_ = true;
          unexpected_ = t;
        }
      }
      s.lastWasDefault = isDefault;
      s.prevType = s.lastType;
      s.prevBlockBreak = s.lastBlockBreak;
      s.lastType = t.type;
      s.lastChannel = t.channel;
      s.lastBlockBreak =
          t.type == tok::MultiLineComment && t.text().find_first_of("\r\n") != std::string_view::npos;
    }
  }
  rs_ = s;
  read_ = lexed;
}

size_t TokenStream::DefaultSize() const {
  if (!endRead_) LexTo(SIZE_MAX - 1);
  return lexed_;
}

long TokenStream::Matching(size_t p) const {
  if (Clamp(p) != p) return -1;
  while (MatchAt(p) == kOpen) LexTo(lexed_);
  return MatchAt(p);
}

const Token* TokenStream::FirstUnexpected() const {
  if (!endRead_) LexTo(SIZE_MAX - 1);
  return hasUnexpected_ ? &unexpected_ : nullptr;
}

const Token* TokenStream::LTSlow(int k) const {
  if (k > 0) {
    size_t i = pos_ + static_cast<size_t>(k - 1);
    return Fetch(Clamp(i));
  }
  if (k == 0) return nullptr;
  size_t back = static_cast<size_t>(-k);
  return back <= pos_ ? Fetch(pos_ - back) : nullptr;
}

long TokenStream::IndexOf(const Token& t) const {
  // The token is nearly always in the newest block or the one before.
  if (lexed_ == 0) return -1;
  for (size_t b = ((lexed_ - 1) >> kShift) + 1; b-- > 0;) {
    if (b != 0 && b < kept_) b = 0;
    const Chunk* c = chunks_[b].get();
    if (c && &t >= c->tok && &t < c->tok + kChunk) {
      size_t p = (b << kShift) + static_cast<size_t>(&t - c->tok);
      return p < lexed_ ? static_cast<long>(p) : -1;
    }
  }
  return -1;
}

size_t TokenStream::JoinedAt(size_t p) const {
  if (p >= lexed_) {
    // The token after those handed over is read (its offset is set) until the end is.
    if (endRead_) return rs_.joined;
    return window_ > 0 ? static_cast<size_t>(chunks_[lexed_ >> kShift]->joined[lexed_ & kMask]) : rs_.joined;
  }
  return static_cast<size_t>(chunks_[p >> kShift]->joined[p & kMask]);
}

void TokenStream::CopyJoined(size_t from, size_t to, char* out) const {
  if (to > lexed_) to = lexed_;
  if (from >= to) return;
  size_t base = JoinedAt(from);
  // Tokens written against each other in the source are copied as one run; a run may go
  // on across blocks.
  const char* runStart = nullptr;
  const char* runEnd = nullptr;
  size_t runAt = 0;
  for (size_t p = from; p < to;) {
    const Chunk& c = *chunks_[p >> kShift];
    size_t i = p & kMask, n = std::min(kChunk, i + (to - p));
    for (; i < n; ++i) {
      const Token& t = c.tok[i];
      if (t.ptr == runEnd && t.type != tok::EOF_) {
        runEnd += t.len;
        continue;
      }
      if (runEnd != runStart) std::memcpy(out + runAt, runStart, static_cast<size_t>(runEnd - runStart));
      runStart = t.ptr;
      runEnd = t.ptr + t.len;
      runAt = static_cast<size_t>(c.joined[i]) - base;
    }
    p = ((p >> kShift) << kShift) + n;
  }
  if (runEnd != runStart) std::memcpy(out + runAt, runStart, static_cast<size_t>(runEnd - runStart));
}

void TokenStream::ReleaseBefore(size_t p) {
  if (p < 1) return;
  size_t keepFrom = (p - 1) >> kShift;  // the block holding the token before the cursor
  if (keepFrom <= kept_) return;
  kept_ = keepFrom;
  if (window_ == 0) return FreeBlocksBelow(kept_);
  // The reader frees them: it may still pair an opener in one.
  release_.store(kept_, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
}

}  // namespace zarn::syntax
