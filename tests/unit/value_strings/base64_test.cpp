// The one Base64 codec: both alphabets, with and without fill, and the faults a strict
// decoder must refuse with the offset its callers report.
#include <gtest/gtest.h>

#include <string>

#include "util/base64.h"

namespace zarn::base64 {
namespace {

const Options kUrlRaw{.alphabet = Alphabet::Url, .padded = false};
const Options kUrl{.alphabet = Alphabet::Url};
const Options kLines{.skipLineBreaks = true};

TEST(Base64, EncodesEveryTailLengthInBothAlphabets) {
  struct Case {
    std::string in, standard, url, urlRaw;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\0\xff", 3), "AAD/", "AAD_", "AAD_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.standard) << c.in;
    EXPECT_EQ(Encode(c.in, kUrl), c.url) << c.in;
    EXPECT_EQ(Encode(c.in, kUrlRaw), c.urlRaw) << c.in;
    std::string back;
    EXPECT_TRUE(DecodeTo(back, c.standard)) << c.standard;
    EXPECT_EQ(back, c.in);
    back.clear();
    EXPECT_TRUE(DecodeTo(back, c.urlRaw, kUrlRaw)) << c.urlRaw;
    EXPECT_EQ(back, c.in);
  }
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (const Options& o : {Options{}, kUrl, kUrlRaw}) {
    std::string back;
    ASSERT_TRUE(DecodeTo(back, Encode(all, o), o));
    EXPECT_EQ(back, all);
  }
}

TEST(Base64, StrictDecodingRefusesWrongAlphabetAndBadFill) {
  struct Case {
    const char* in;
    Options opt;
    Error::Kind kind;
    size_t at;
  } cases[] = {
      {"-_-_", {}, Error::BadByte, 0},       // URL digits in standard text
      {"+/+/", kUrl, Error::BadByte, 0},     // standard digits in URL text
      {"Zg", {}, Error::Truncated, 0},       // fill left out where it is required
      {"Zm9vZg", {}, Error::Truncated, 4},   // ... after a full group
      {"Zg=", {}, Error::Truncated, 0},      // half the fill
      {"Z===", {}, Error::BadByte, 1},       // fill after one digit
      {"====", {}, Error::BadByte, 0},
      {"Zg=A", {}, Error::BadByte, 3},       // a digit inside the fill
      {"Zg==Zg==", {}, Error::BadByte, 4},   // data after the fill
      {"Zm8==", {}, Error::BadByte, 4},      // surplus fill
      {"Zg==", kUrlRaw, Error::BadByte, 2},  // fill where none is allowed
      {"Z", kUrlRaw, Error::Truncated, 0},   // one digit makes no byte
      {"Zm 9v", {}, Error::BadByte, 2},
      {"Zm\n9v", {}, Error::BadByte, 2},     // line breaks only where allowed
  };
  for (const auto& c : cases) {
    std::string out;
    Error e;
    EXPECT_FALSE(DecodeTo(out, c.in, c.opt, &e)) << c.in;
    EXPECT_EQ(e.kind, c.kind) << c.in;
    EXPECT_EQ(e.at, c.at) << c.in;
  }
}

TEST(Base64, SkipsLineBreaksWhenAskedEvenInsideTheFill) {
  std::string out;
  Error e;
  EXPECT_TRUE(DecodeTo(out, "Zm9v\r\nYmFy\nZg=\n=\r\n", kLines, &e));
  EXPECT_EQ(out, "foobarf");
  out.clear();
  EXPECT_FALSE(DecodeTo(out, "Zm9v\nZg=\n", kLines, &e));
  EXPECT_EQ(e.kind, Error::Truncated);
  EXPECT_EQ(e.at, 5u);
  out.clear();
  EXPECT_FALSE(DecodeTo(out, "Zg==\nx", kLines, &e));
  EXPECT_EQ(e.at, 5u);
}

}  // namespace
}  // namespace zarn::base64
