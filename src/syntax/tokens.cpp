/*
 * Turns token, channel and mode numbers into display names. Both token tables are generated from
 * the ZARN_TOKENS list with an empty entry in front, so a token number is its own index.
 * Compile-time checks tie table size and numbering to kMaxTokenType, which leaves the lookups only
 * a range check to do; an unknown number gives an empty view.
 */
#include "syntax/tokens.h"

namespace zarn::syntax {

namespace {
constexpr std::string_view kSymbolic[] = {
    "",
#define ZARN_TOKEN_SYM(name, number, literal) #name,
    ZARN_TOKENS(ZARN_TOKEN_SYM)
#undef ZARN_TOKEN_SYM
};
constexpr std::string_view kLiteral[] = {
    "",
#define ZARN_TOKEN_LIT(name, number, literal) literal,
    ZARN_TOKENS(ZARN_TOKEN_LIT)
#undef ZARN_TOKEN_LIT
};
static_assert(sizeof(kSymbolic) / sizeof(kSymbolic[0]) == tok::kMaxTokenType + 1);

// The table must list the types in number order, 1..133 without gaps.
constexpr bool NumbersInOrder() {
  int expect = 1;
#define ZARN_TOKEN_CHECK(name, number, literal) \
  if (number != expect++) return false;
  ZARN_TOKENS(ZARN_TOKEN_CHECK)
#undef ZARN_TOKEN_CHECK
  return expect == tok::kMaxTokenType + 1;
}
static_assert(NumbersInOrder());
}  // namespace

std::string_view TokenSymbolicName(int type) {
  // EOF_ is -1, so it must be answered before the range check below turns it away.
  if (type == tok::EOF_) return "EOF";
  if (type < 1 || type > tok::kMaxTokenType) return {};
  return kSymbolic[type];
}

std::string_view TokenLiteralName(int type) {
  if (type < 1 || type > tok::kMaxTokenType) return {};
  return kLiteral[type];
}

std::string_view ChannelName(int ch) {
  switch (ch) {
    case channel::DEFAULT_TOKEN_CHANNEL: return "DEFAULT_TOKEN_CHANNEL";
    case channel::HIDDEN: return "HIDDEN";
    case channel::ERROR: return "ERROR";
    default: return {};
  }
}

std::string_view ModeName(int m) {
  switch (m) {
    case mode::DEFAULT_MODE: return "DEFAULT_MODE";
    case mode::TEMPLATE: return "TEMPLATE";
    default: return {};
  }
}

}  // namespace zarn::syntax
