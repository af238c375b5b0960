#include "syntax/token_stream.h"

#include <cstring>

namespace zarn::syntax {

TokenStream::TokenStream(std::unique_ptr<Lexer> lexer) : lexer_(std::move(lexer)) {
  FirstPass();
  lexer_->Reset();
  cur_ = Fetch(0);
}

TokenStream::~TokenStream() = default;

// Counts the default tokens and pairs the brackets, which the parser needs before it
// reads far, and finds what stands before the first token and the first stray character.
void TokenStream::FirstPass() {
  struct Open {
    int32_t at;
    int16_t type;
  };
  std::vector<Open> open;
  // Everyday code has about 0.4 default-channel tokens per byte.
  match_.reserve(lexer_->Source().size() / 2 + 16);
  int count = 0;
  int32_t n = 0;
  for (;;) {
    Token t = lexer_->NextToken();
    if (t.channel == channel::DEFAULT_TOKEN_CHANNEL) {
      int32_t i = n++;
      match_.push_back(-1);
      int o = 0;
      switch (t.type) {
        case tok::OpenParen: case tok::OpenBracket: case tok::OpenBrace: case tok::TemplateStringStartExpression:
          open.push_back({i, t.type});
          break;
        case tok::CloseParen: o = tok::OpenParen; break;
        case tok::CloseBracket: o = tok::OpenBracket; break;
        case tok::CloseBrace: o = tok::OpenBrace; break;
        case tok::TemplateCloseBrace: o = tok::TemplateStringStartExpression; break;
        default: break;
      }
      if (o) {
        for (size_t k = open.size(); k-- > 0;) {
          if (open[k].type == o) {
            match_[static_cast<size_t>(open[k].at)] = i;
            open.resize(k);
            break;
          }
        }
      }
      if (t.type == tok::EOF_) break;
    } else {
      if (count == 0 && t.channel == channel::HIDDEN && t.type == tok::LineTerminator) firstIsTerminator_ = true;
      if (t.type == tok::UnexpectedCharacter && !hasUnexpected_) {
        hasUnexpected_ = true;
        unexpected_ = t;
        unexpected_.tokenIndex = count;
      }
    }
    ++count;
  }
  total_ = static_cast<size_t>(n);
  chunks_.resize((total_ + kChunk - 1) >> kShift);
}

void TokenStream::LexTo(size_t p) const {
  ReadState& s = rs_;
  while (lexed_ <= p && lexed_ < total_) {
    size_t block = lexed_ >> kShift;
    if (!chunks_[block]) chunks_[block] = std::make_unique<Chunk>();
    Chunk& c = *chunks_[block];
    size_t end = (block + 1) << kShift;
    if (end > total_) end = total_;
    // One block at a time, to its end (or the end token).
    while (lexed_ < end) {
      Token t = lexer_->NextToken();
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
        size_t i = lexed_ & kMask;
        c.joined[i] = static_cast<int32_t>(s.joined);
        s.joined += t.len;
        c.tok[i] = t;
        s.lastDefault = &c.tok[i];
        ++lexed_;
      } else if (t.channel == channel::HIDDEN && t.type == tok::LineTerminator && s.lastWasDefault) {
        s.lastDefault->flags |= kTerminatorAfter;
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
}

const Token* TokenStream::LTSlow(int k) const {
  if (k > 0) {
    size_t i = pos_ + static_cast<size_t>(k - 1);
    return Fetch(i < total_ ? i : total_ - 1);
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
  if (p >= lexed_) return rs_.joined;
  return static_cast<size_t>(chunks_[p >> kShift]->joined[p & kMask]);
}

void TokenStream::CopyJoined(size_t from, size_t to, char* out) const {
  if (to > lexed_) to = lexed_;
  size_t base = JoinedAt(from);
  // Tokens written against each other in the source are copied as one run.
  size_t i = from;
  while (i < to) {
    const Token& first = *Fetch(i);
    const char* end = first.ptr + first.len;
    size_t j = i + 1;
    while (j < to) {
      const Token& next = *Fetch(j);
      if (next.ptr != end || next.type == tok::EOF_) break;
      end += next.len;
      ++j;
    }
    if (end != first.ptr) std::memcpy(out + (JoinedAt(i) - base), first.ptr, static_cast<size_t>(end - first.ptr));
    i = j;
  }
}

void TokenStream::ReleaseBefore(size_t p) {
  if (p < 1) return;
  size_t keepFrom = (p - 1) >> kShift;  // the block holding the token before the cursor
  for (size_t b = kept_; b < keepFrom && b < chunks_.size(); ++b) chunks_[b].reset();
  if (keepFrom > kept_) kept_ = keepFrom;
}

}  // namespace zarn::syntax
