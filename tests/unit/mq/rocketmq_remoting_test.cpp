// The remoting codec byte for byte: frames, properties, stored messages as pulls return
// them, offset message ids and request signatures, and malformed input.
#include <gtest/gtest.h>
#include <zlib.h>

#include "mq/rocketmq/remoting.h"

namespace zarn::rocketmq {
namespace {

using namespace std::string_literals;

// Pins the wire format by comparing encoded bytes with literals and by decoding hand-made input.
// Commands go through EncodeCommand and DecodeCommand, with a total length in front of the encoded
// frame that the decoder does not expect. Stored messages are encoded, joined and decoded as one
// run of bytes. The remaining tests cover the property text, message ids, signatures and inflating
// of bodies.
TEST(RocketmqRemoting, FrameBytes) {
  Command c;
  c.code = kGetRouteInfoByTopic;
  c.opaque = 7;
  c.ext["topic"] = "T";
  c.body = "xy";
  const std::string header =
      R"({"code":105,"language":"CPP","version":0,"opaque":7,"flag":0,"extFields":{"topic":"T"},)"
      R"("serializeTypeCurrentRPC":"JSON"})";
  // The expected frame below has this length written in by hand, so a changed header stops the
  // test here first.
  ASSERT_EQ(header.size(), 0x78u);
  // Length of what follows (4 + 120 + 2), then the header length with serialisation 0.
  EXPECT_EQ(EncodeCommand(c), "\x00\x00\x00\x7e"s + "\x00\x00\x00\x78"s + header + "xy");
}

TEST(RocketmqRemoting, DecodeResponseWithRemarkAndOddFields) {
  std::string header =
      R"({"code":17,"flag":1,"opaque":9,"remark":"no route","language":"JAVA",)"
      R"("extFields":{"queueOffset":12,"msgId":"AB"},"serializeTypeCurrentRPC":"JSON"})";
  // The header is shorter than 256 bytes, so its length fits the last of the four bytes, and the
  // leading zero selects JSON.
  std::string frame = "\x00\x00\x00"s + char(header.size()) + header + "body";
  Command c;
  std::string err;
  ASSERT_TRUE(DecodeCommand(frame, c, err)) << err;
  EXPECT_EQ(c.code, 17);
  EXPECT_TRUE(c.IsResponse());
  EXPECT_EQ(c.opaque, 9);
  EXPECT_EQ(c.remark, "no route");
  EXPECT_EQ(c.language, "JAVA");
  EXPECT_EQ(c.Ext("queueOffset"), "12");  // a number where a text is usual
  EXPECT_EQ(c.Ext("msgId"), "AB");
  EXPECT_EQ(c.body, "body");

  Command back;
  // The first four bytes are the total length, which DecodeCommand does not take, so they are cut
  // off before decoding.
  ASSERT_TRUE(DecodeCommand(EncodeCommand(c).substr(4), back, err)) << err;
  EXPECT_EQ(back.ext, c.ext);
  EXPECT_EQ(back.body, c.body);
}

// The first byte of the four-byte prefix is the serialisation and the other three are the header
// length. So a leading 1 is refused as an unsupported form, and a length of 9 with two bytes left
// runs past the frame.
TEST(RocketmqRemoting, MalformedFramesAreRefused) {
  struct Case {
    std::string frame;
    const char* why;
  } cases[] = {
      {"\x00\x00"s, "frame too short"},
      {"\x01\x00\x00\x02{}"s, "unsupported header serialisation 1"},
      {"\x00\x00\x00\x09{}"s, "header length beyond the frame"},
      {"\x00\x00\x00\x02[]"s, "bad header: not an object"},
  };
  for (const Case& c : cases) {
    Command out;
    std::string err;
    EXPECT_FALSE(DecodeCommand(c.frame, out, err));
    EXPECT_EQ(err, c.why);
  }
  Command out;
  std::string err;
  EXPECT_FALSE(DecodeCommand("\x00\x00\x00\x03{x}"s, out, err));
  // Only the prefix is compared, as the rest of the message describes the parse error in detail.
  EXPECT_EQ(err.rfind("bad header: ", 0), 0u);
}

TEST(RocketmqRemoting, Properties) {
  std::string text = EncodeProperties({{"UNIQ_KEY", "K1"}, {"WAIT", "true"}});
  EXPECT_EQ(text, "UNIQ_KEY\x01K1\x02WAIT\x01true\x02");
  // A piece without the \x01 separator is skipped, and the last pair is read although no \x02
  // closes it.
  auto m = DecodeProperties(text + "junk-without-separator\x02" + "LAST\x01v");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"UNIQ_KEY", "K1"}, {"WAIT", "true"}, {"LAST", "v"}}));
}

TEST(RocketmqRemoting, StoredMessagesRoundTripAndLayout) {
  StoredMessage a;
  a.queueId = 3;
  a.flag = -2;
  a.queueOffset = 41;
  // The value needs more than 32 bits, so a field read or written with four bytes would show.
  a.commitLogOffset = 0x1122334455;
  // The flag says compressed, but the body is plain text and comes back as it was: decoding does
  // not inflate.
  a.sysFlag = kCompressedFlag;
  a.bornTimestamp = 1700000000123;
  a.bornHost = "\x7f\x00\x00\x01\x00\x00\x9c\x40"s;
  a.storeTimestamp = 1700000000200;
  a.storeHost = "\x7f\x00\x00\x01\x00\x00\x74\xd7"s;
  a.reconsumeTimes = 2;
  a.body = "compressed?";
  a.topic = "orders";
  a.properties = EncodeProperties({{"UNIQ_KEY", "K"}});
  StoredMessage b = a;
  b.sysFlag = 0;
  // An empty body in the second record checks that a length of zero does not shift the fields
  // after it.
  b.body = "";
  b.topic = "%RETRY%g";
  std::string bytes = EncodeStoredMessage(a) + EncodeStoredMessage(b);
  // Total size, then the magic code.
  size_t first = 4 + 4 + 4 + 4 + 4 + 8 + 8 + 4 + 8 + 8 + 8 + 8 + 4 + 8 + 4 + a.body.size() + 1 + a.topic.size() + 2 +
                 a.properties.size();
  // The fixed fields and lengths take 91 bytes, and body, topic and properties add 11 + 6 + 11,
  // giving 119. That fits one byte, so the other three are zero.
  EXPECT_EQ(bytes.substr(0, 8), "\x00\x00\x00"s + char(first) + "\xda\xa3\x20\xa7"s);
  std::vector<StoredMessage> out;
  std::string err;
  ASSERT_TRUE(DecodeStoredMessages(bytes, out, err)) << err;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].queueId, 3);
  EXPECT_EQ(out[0].flag, -2);
  EXPECT_EQ(out[0].queueOffset, 41);
  EXPECT_EQ(out[0].commitLogOffset, 0x1122334455);
  EXPECT_EQ(out[0].bornTimestamp, 1700000000123);
  EXPECT_EQ(out[0].storeHost, a.storeHost);
  EXPECT_EQ(out[0].reconsumeTimes, 2);
  EXPECT_EQ(out[0].body, "compressed?");
  EXPECT_EQ(out[0].topic, "orders");
  EXPECT_EQ(out[0].properties, a.properties);
  EXPECT_EQ(out[1].topic, "%RETRY%g");
  EXPECT_EQ(out[1].body, "");

  // The cuts fall inside the size field, inside the first record and one byte before the end of
  // the second. A partial record is an error even after a complete one.
  for (size_t cut : {size_t(3), size_t(20), bytes.size() - 1}) {
    std::vector<StoredMessage> part;
    EXPECT_FALSE(DecodeStoredMessages(std::string_view(bytes).substr(0, cut), part, err)) << cut;
  }
  std::string bad = bytes;
  // Changes the first byte of the magic code and leaves the size intact, so the refusal comes from
  // the code alone.
  bad[4] = 0;
  std::vector<StoredMessage> none;
  EXPECT_FALSE(DecodeStoredMessages(bad, none, err));
  EXPECT_EQ(err, "not a stored message");
}

TEST(RocketmqRemoting, OffsetMessageId) {
  // Eight host bytes and the offset as eight big-endian bytes, in upper-case hex, make 32 digits
  // with the leading zeros kept.
  EXPECT_EQ(OffsetMessageId("\x7f\x00\x00\x01\x00\x00\x74\xd7"s, 0x1122334455), "7F000001000074D70000001122334455");
}

TEST(RocketmqRemoting, SignatureOfSortedValuesAndBody) {
  Command c;
  // The fields are given out of order, while the signature takes their values in order of their
  // names.
  c.ext = {{"topic", "T"}, {"queueId", "1"}};
  c.body = "body";
  Sign(c, "zarn-ak", "zarn-sk");
  EXPECT_EQ(c.ext["AccessKey"], "zarn-ak");
  // HMAC-SHA1 of "zarn-ak" + "1" + "T" + "body" (AccessKey < queueId < topic).
  EXPECT_EQ(c.ext["Signature"], "3BLkOwM9VCZI293b6Qo7im0P5sg=");
  // Signing again replaces the signature rather than signing it.
  Sign(c, "zarn-ak", "zarn-sk");
  EXPECT_EQ(c.ext["Signature"], "3BLkOwM9VCZI293b6Qo7im0P5sg=");
}

TEST(RocketmqRemoting, InflateBodies) {
  std::string plain(5000, 'z');
  // compressBound gives the largest size needed; compress then sets n to the real size and the
  // buffer is cut to it.
  uLongf n = compressBound(plain.size());
  std::string packed(n, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
                     plain.size()),
            Z_OK);
  packed.resize(n);
  std::string out;
  ASSERT_TRUE(Inflate(packed, out));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(Inflate("not zlib", out));
  // Half a stream has to fail even though its beginning inflates without error, since the end of
  // the stream is never reached.
  EXPECT_FALSE(Inflate(packed.substr(0, packed.size() / 2), out));
}

}  // namespace
}  // namespace zarn::rocketmq
