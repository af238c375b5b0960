// The STOMP frame codec: escapes, bodies with and without content-length, heart-beats,
// frames split across reads, and malformed input.
#include <gtest/gtest.h>

#include "mq/activemq/stomp_client.h"

namespace zarn::stomp {
namespace {

using namespace std::string_literals;

// Both forms end in a NUL byte, and the `s` suffix keeps that NUL inside the expected string. In
// the escaped form colon becomes \c, newline \n, backslash a doubled backslash and carriage return
// \r.
TEST(StompFrames, EncodeEscapesHeadersExceptRaw) {
  Frame f{"SEND", {{"a:b", "x\ny\\z\r"}}, "body"};
  EXPECT_EQ(EncodeFrame(f), "SEND\na\\cb:x\\ny\\\\z\\r\n\nbody\0"s);
  EXPECT_EQ(EncodeFrame(f, true), "SEND\na:b:x\ny\\z\r\n\nbody\0"s);
}

TEST(StompFrames, RoundTripSplitAcrossFeeds) {
  // The body holds two NUL bytes, so only content-length 5 lets the decoder read past the first of
  // them.
  Frame f{"MESSAGE", {{"subscription", "sub-1"}, {"k:1", "v\n2"}, {"content-length", "5"}}, "a\0b\0c"s};
  std::string bytes = "\n\r\n" + EncodeFrame(f) + "\n";
  FrameDecoder d;
  Frame out;
  std::string err;
  // The last byte is the trailing heart-beat and the one before it the frame's NUL. Next must fail
  // up to that NUL; once the NUL is fed it is not called until the heart-beat is in too, since a
  // successful call would take the frame.
  for (size_t i = 0; i + 1 < bytes.size(); i++) {
    d.Feed(bytes.substr(i, 1));
    if (i + 2 < bytes.size()) {
      ASSERT_FALSE(d.Next(&out, &err)) << "at byte " << i;
    }
  }
  d.Feed(bytes.substr(bytes.size() - 1));
  ASSERT_TRUE(d.Next(&out, &err));
  EXPECT_EQ(out.command, "MESSAGE");
  EXPECT_EQ(out.headers, f.headers);
  EXPECT_EQ(out.body, f.body);
  EXPECT_FALSE(d.Next(&out, &err));  // the trailing heart-beat is no frame
}

TEST(StompFrames, DecodesFrameRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool unescape;
    std::string command, header, body, err;
  };
  // In the last case a length of 1 takes "a" as the body, and "b" then stands where the NUL must
  // be.
  const Case cases[] = {
      {"body to NUL, CR LF lines", "RECEIPT\r\nreceipt-id:r-1\r\n\r\nok\0"s, true, "RECEIPT", "r-1", "ok", ""},
      {"CONNECTED is never unescaped", "CONNECTED\nversion:1\\c2\n\n\0"s, true, "CONNECTED", "1\\c2", "", ""},
      {"1.0 leaves escapes", "MESSAGE\nh:a\\nb\n\n\0"s, false, "MESSAGE", "a\\nb", "", ""},
      {"bad escape", "MESSAGE\nh:a\\tb\n\n\0"s, true, "", "", "", "invalid escape sequence in a header"},
      {"no colon", "MESSAGE\nbroken\n\n\0"s, true, "", "", "", "malformed header line"},
      {"bad length", "MESSAGE\ncontent-length:x\n\n\0"s, true, "", "", "", "invalid content-length"},
      {"length past NUL", "MESSAGE\ncontent-length:1\n\nab\0"s, true, "", "", "", "frame body not ended by NUL"},
  };
  for (const Case& c : cases) {
    FrameDecoder d;
    d.SetUnescape(c.unescape);
    d.Feed(c.bytes);
    Frame out;
    std::string err;
    // Next returns true for a malformed frame as well; an empty command and a filled err tell it
    // apart.
    ASSERT_TRUE(d.Next(&out, &err)) << c.name;
    EXPECT_EQ(out.command, c.command) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    if (!c.command.empty()) {
      ASSERT_FALSE(out.headers.empty()) << c.name;
      EXPECT_EQ(out.headers[0].second, c.header) << c.name;
      EXPECT_EQ(out.body, c.body) << c.name;
    }
  }
}

TEST(StompFrames, RepeatedHeaderFirstValueWins) {
  Frame f{"MESSAGE", {{"a", "1"}, {"a", "2"}}, ""};
  ASSERT_NE(f.Header("a"), nullptr);
  EXPECT_EQ(*f.Header("a"), "1");
  EXPECT_EQ(f.Header("b"), nullptr);
}

}  // namespace
}  // namespace zarn::stomp
