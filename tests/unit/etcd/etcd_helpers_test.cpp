// Helpers of the etcd client that scripts reach only partly: base64 of arbitrary bytes,
// range ends of prefixes with 0xff bytes, lease id texts, decoding of the options record.
#include <gtest/gtest.h>

#include "database/etcd/config.h"
#include "database/etcd/conn.h"
#include "database/etcd/option.h"

namespace zarn::etcd {
namespace {

// The string grows by one byte per pass, from 0 to 259 bytes, so each remainder of the length
// modulo 3 is met and with it each form of padding. The appended values run from 255 down to 0, so
// zero bytes and bytes above 127 are covered too.
TEST(EtcdBase64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 260; i++) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), back));
    EXPECT_EQ(back, bytes);
    bytes += static_cast<char>(255 - i);
  }
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  std::string out;
  // One character outside the alphabet refuses the whole text, even after a valid group of four.
  EXPECT_FALSE(Base64Decode("Zm9v!", out));
}

TEST(EtcdRange, PrefixAndFromKeyEnds) {
  Options prefix;
  prefix.prefix = true;
  Options from;
  from.fromKey = true;
  struct Case {
    std::string key;
    // A reference, so prefix and from must outlive the table. The Options{} in the last row lives
    // as long as the array because the braces bind it directly to this member.
    const Options& o;
    std::string end;
  } cases[] = {
      {"a/", prefix, "a0"},
      {std::string("a\xff", 2), prefix, "b"},
      {std::string("\xff\xff", 2), prefix, std::string(1, '\0')},
      {"", prefix, std::string(1, '\0')},
      {"k", from, std::string(1, '\0')},
      {"k", Options{}, ""},
  };
  // A prefix ends at its successor: the last byte of "a/" goes up by one, giving "a0". A trailing
  // 0xff cannot go up, so it is dropped and "a\xff" ends at "b". With nothing left to raise, the
  // end is a single zero byte, which etcd reads as no upper bound.
  for (const Case& c : cases) EXPECT_EQ(RangeEnd(c.key, c.o), c.end) << c.key;
}

TEST(EtcdLeaseId, DecimalTextOnly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t id;
  } cases[] = {{"42", true, 42},   {"-7", true, -7}, {"+9", true, 9},  {"", false, 0},
               {"4x", false, 0},   {"+-1", false, 0}, {" 1", false, 0},
               {"9223372036854775807", true, INT64_MAX}, {"9223372036854775808", false, 0}};
  for (const Case& c : cases) {
    int64_t id = 0;
    std::string error;
    EXPECT_EQ(ParseLeaseId(c.text, id, error), c.ok) << c.text;
    // The id is compared only on success; a refusal must leave a message instead.
    if (c.ok) EXPECT_EQ(id, c.id);
    else EXPECT_FALSE(error.empty());
  }
}

TEST(EtcdConfig, LaterKeyWinsAndNullKeepsTheDefault) {
  Config c;
  std::string error;
  // Both spellings of the timeout reach the same field, so keys match without regard to case and
  // the second value, 4, stays.
  ASSERT_TRUE(DecodeConfig(R"({"dialtimeout":3,"DialTimeout":4,"username":null,"maxUnaryRetries":2})", c, error));
  EXPECT_EQ(c.DialTimeout, 4);
  EXPECT_EQ(c.MaxUnaryRetries, 2u);
  EXPECT_TRUE(c.Username.empty());
  EXPECT_FALSE(DecodeConfig(R"({"rejectOldCluster":1})", c, error));
  EXPECT_FALSE(DecodeConfig(R"({"endpoints":[1]})", c, error));
}

}  // namespace
}  // namespace zarn::etcd
