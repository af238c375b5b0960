// crypto: digests, identifiers, the snowflake generator and the aes/des cipher job with
// known-answer vectors in every mode and padding.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "helpers.h"
#include "modules/core/crypto/crypto.h"
#include "value/stream.h"

namespace zarn {
namespace {

using namespace testing_helpers;
using crypto::Cipher;
using crypto::Mode;
using crypto::Padding;

// The crypto object is built on the first call and shared by the later ones, so tests that look up
// the same member work on the same object.
Value CryptoMember(std::string_view name) {
  static Root<Value> obj(NewUtilCrypto());
  return Member(obj.get(), name);
}

TEST(CryptoDigest, KnownAnswers) {
  struct Case {
    const char* fn;
    // A case may hold a value that is not a string: the number 1 is hashed as its one-character
    // text, not as a binary number.
    Value data;
    const char* hex;
  } cases[] = {
      {"md5", S("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", S("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", S("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512", S("abc"),
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
       "e80e2a9ac94fa54ca49f"},
      {"sha256", N(1), "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b"},  // the text "1"
      {"md5", S(""), "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(BytesOf(Call(CryptoMember(c.fn), {c.data}))), c.hex) << c.fn;
  }
}

// A buffer is hashed in place and still holds its bytes afterwards. A reader has to be drained to
// be hashed, which shows in the buffer behind it ending with size 0.
TEST(CryptoDigest, BufferKeptReaderConsumed) {
  Buffer* b = NewBuffer("abc");
  EXPECT_EQ(Hex(BytesOf(Call(CryptoMember("md5"), {b}))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(b->Bytes(), "abc");
  Buffer* inner = NewBuffer("abc");
  Reader* r = NativeToReader(inner, inner);
  EXPECT_EQ(Hex(BytesOf(Call(CryptoMember("md5"), {r}))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(inner->Size(), 0u);
}

// The digests raise SyntaxError for a missing or unsupported argument, whereas snowflake and the
// ciphers raise a plain Error for theirs.
TEST(CryptoDigest, ArgumentFaults) {
  EXPECT_EQ(Raised([] { Call(CryptoMember("md5"), {}); }), "SyntaxError: 参数错误");
  EXPECT_EQ(Raised([] { Call(CryptoMember("sha1"), {NewObject()}); }), "SyntaxError: 参数类型错误");
}

// Each round puts three identifiers into one set, so the 200 rounds must give 600 different texts.
TEST(CryptoIds, Forms) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string u = crypto::NewUuid();
    ASSERT_EQ(u.size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits, so index 14 starts the third group, where the
    // version 4 stands, and index 19 starts the fourth. The top two bits there are the variant 10,
    // which leaves only 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (int p : {8, 13, 18, 23}) EXPECT_EQ(u[p], '-');
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
    std::string l = crypto::NewUlid();
    ASSERT_EQ(l.size(), 26u);
    // The alphabet leaves out I, L, O and U, so a plain check for letters and digits would accept
    // too much.
    EXPECT_EQ(l.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << l;
    EXPECT_LE(l[0], '7');  // 130 digits' bits for 128 bits of data
    std::string n = crypto::NewNanoId();
    ASSERT_EQ(n.size(), 21u);
    // These are 64 different characters, so each of the 21 positions can carry 6 bits.
    EXPECT_EQ(n.find_first_not_of("-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_TRUE(seen.insert(u).second && seen.insert(l).second && seen.insert(n).second);
  }
}

// The first ten characters hold the time in milliseconds, so decoding them must give a value no
// earlier than the clock read just before. The five seconds above that leave room for a slow
// machine.
TEST(CryptoIds, UlidTimePart) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string l = crypto::NewUlid();
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  int64_t t = 0;
  // Reads base 32 with the most significant digit first: the digits 1 and 0 give 1 * 32 + 0 = 32.
  for (int i = 0; i < 10; i++) t = t * 32 + static_cast<int64_t>(alphabet.find(l[i]));
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 5000);
}

// A clock the tests drive: `fixed` until `reads` runs out, then one millisecond later.
std::atomic<int64_t> fakeNow{0};
// The start value is large enough that the clock stands still unless a test lowers it.
std::atomic<int> fakeReadsLeft{1 << 30};
// fetch_sub returns the count before the subtraction. With 3 reads left, the calls see 3, 2 and 1
// and return the fixed time; the fourth sees 0 and returns one millisecond more. The count then
// goes negative, so later calls keep returning the later time until the count is set again.
int64_t FakeClock() {
  if (fakeReadsLeft.fetch_sub(1) <= 0) return fakeNow.load() + 1;
  return fakeNow.load();
}

// Installs the fake clock for each test and withdraws it afterwards, because SnowflakeThreads runs
// outside this fixture. Only the clock and the read count are set up here, not the nodes'
// sequences: a test sets fakeNow itself before it asks for identifiers, and the expected sequence
// numbers depend on which nodes were used before.
class Snowflake : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeReadsLeft = 1 << 30;
    crypto::SetSnowflakeClock(FakeClock);
  }
  void TearDown() override { crypto::SetSnowflakeClock(nullptr); }
};

TEST_F(Snowflake, LayoutSequenceAndNodes) {
  fakeNow = 1704067200001;  // 2024-01-01 00:00:00.001 UTC (node 1's first use)
  uint64_t first = crypto::NextSnowflakeId(1, nullptr);
  // The time counts from 1704067200000, so it is 1 here and is shifted left by 22 bits: 4194304.
  // Node 1 shifted by 12 bits adds 4096, and the sequence starts at 0, which gives 4198400.
  EXPECT_EQ(first, 4198400u);
  EXPECT_EQ(crypto::NextSnowflakeId(1, nullptr), first + 1);
  // Each node keeps its own sequence, so alternating nodes never repeats an identifier.
  EXPECT_EQ(crypto::NextSnowflakeId(0, nullptr), uint64_t{1} << 22);
  EXPECT_EQ(crypto::NextSnowflakeId(1, nullptr), first + 2);
  // Through the script function: the decimal text, node 0 by default.
  Value s = Call(CryptoMember("snowflake"), {});
  // The direct call for node 0 above took sequence 0 in this same millisecond, so the script
  // function gets sequence 1.
  EXPECT_EQ(s.AsString()->view(), std::to_string((uint64_t{1} << 22) + 1));
}

// The sequence has 12 bits, so one node can give 4096 identifiers in a millisecond, numbered 0 to
// 4095. The first call and the 4095 in the loop use them all up while the clock stands still.
TEST_F(Snowflake, SequenceOverflowWaitsForTheNextMillisecond) {
  fakeNow = 1704067300000;
  uint64_t id = crypto::NextSnowflakeId(5, nullptr);
  for (int i = 1; i < 4096; i++) id = crypto::NextSnowflakeId(5, nullptr);
  EXPECT_EQ(id & 4095, 4095u);
  fakeReadsLeft = 3;  // the 4097th call spins on the clock until it moves on
  uint64_t next = crypto::NextSnowflakeId(5, nullptr);
  // In the new millisecond the sequence starts again at 0. Shifting by 22 bits drops the 10 node
  // bits and the 12 sequence bits, which leaves the time alone: 100001 milliseconds since the
  // start of the count.
  EXPECT_EQ(next & 4095, 0u);
  EXPECT_EQ(next >> 22, static_cast<uint64_t>(1704067300001 - 1704067200000));
}

TEST_F(Snowflake, Faults) {
  fakeNow = 1704067400000;
  // The node must fit in 10 bits: 1023 is the largest, so 1024 is the first value refused at the
  // upper end.
  EXPECT_EQ(Raised([] { crypto::NextSnowflakeId(1024, nullptr); }), "Error: nodeID 超出范围");
  EXPECT_EQ(Raised([] { crypto::NextSnowflakeId(-1, nullptr); }), "Error: nodeID 超出范围");
  // A numeric string is not converted to a node number.
  EXPECT_EQ(Raised([] { Call(CryptoMember("snowflake"), {S("1")}); }), "Error: 参数类型错误");
  // Gives node 3 a last used time, without which the step back of 1000 milliseconds below would
  // have nothing to be compared with.
  crypto::NextSnowflakeId(3, nullptr);
  fakeNow = 1704067399000;
  EXPECT_EQ(Raised([] { crypto::NextSnowflakeId(3, nullptr); }), "Error: ID生成错误:时间倒退了，请等待");
  fakeNow = 1704067400000;
  // Raised gives an empty text when nothing is thrown. Returning to the last used millisecond is
  // allowed, and the refused call has not spoiled the node.
  EXPECT_EQ(Raised([] { crypto::NextSnowflakeId(3, nullptr); }), "");
}

// All threads share node 7, so they compete for one sequence. The 16000 identifiers exceed three
// full milliseconds of 4096, so the run also has to pass through sequence overflow on the real
// clock.
TEST(SnowflakeThreads, IdsAreUnique) {
  constexpr int kThreads = 8, kEach = 2000;
  // Sized before the threads start, so the outer vector does not move while they run. Each thread
  // appends only to its own element and needs no lock, and the results are read only after the
  // joins.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) got[t].push_back(crypto::NextSnowflakeId(7, nullptr));
    });
  }
  for (auto& t : ts) t.join();
  std::set<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------------------------------
// aes and des

std::string Crypt(Cipher c, bool enc, Mode m, Padding p, std::string_view key, std::string_view iv, std::string_view data) {
  std::string out;
  bool ok = crypto::RunCipher(c, enc, m, p, key, iv, data, out);
  // Success must come with output, except for empty data, and failure must leave the output empty.
  // A refused run on non-empty data passes this check and returns an empty text, so it is the
  // caller's comparison that catches it.
  EXPECT_EQ(ok, !out.empty() || data.empty());
  return out;
}

TEST(Cipher, NistAesVectors) {
  std::string key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172a");
  std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  std::string ctr = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(Hex(Crypt(Cipher::Aes, true, Mode::Ecb, Padding::None, key, "", plain)), "3ad77bb40d7a3660a89ecaf32466ef97");
  EXPECT_EQ(Hex(Crypt(Cipher::Aes, true, Mode::Cbc, Padding::None, key, iv, plain)), "7649abac8119b246cee98e9b12e9197d");
  // CFB and OFB agree here because both encrypt the iv and combine it with the first block by XOR.
  // They part from the second block on, so this one-block vector cannot tell them apart; the
  // longer cases in EveryModeBothCiphers can.
  EXPECT_EQ(Hex(Crypt(Cipher::Aes, true, Mode::Cfb, Padding::None, key, iv, plain)), "3b3fd92eb72dad20333449f8e83cfb4a");
  EXPECT_EQ(Hex(Crypt(Cipher::Aes, true, Mode::Ofb, Padding::None, key, iv, plain)), "3b3fd92eb72dad20333449f8e83cfb4a");
  EXPECT_EQ(Hex(Crypt(Cipher::Aes, true, Mode::Ctr, Padding::None, key, ctr, plain)), "874d6191b620e3261bef6864990db6ce");
}

// No padding is used, so ECB and CBC need whole blocks: 40 bytes are five DES blocks and 48 are
// three AES blocks. The 43-byte text is no multiple of 8 and shows that CFB, OFB and CTR keep the
// length of their input. The AES keys cover all three sizes: 16, 24 and 32 bytes.
TEST(Cipher, EveryModeBothCiphers) {
  const std::string fox40 = "The quick brown fox jumps over the lazy d";  // 41: trimmed below
  const std::string fox43 = "The quick brown fox jumps over the lazy dog";
  const std::string fox48 = fox43 + "!!!!!";
  const std::string k16 = "0123456789abcdef", k24 = "0123456789abcdef01234567", k32 = k16 + k16;
  const std::string aesIv = "abcdefghabcdefgh";
  struct Case {
    Cipher c;
    Mode m;
    std::string key, iv, plain;
    const char* hex;
  } cases[] = {
      {Cipher::Des, Mode::Ecb, "01234567", "", fox40.substr(0, 40),
       "8064961efeb1880decdacaf8699cf203e8387d21af9c9f0d7f15223ba1cc21accefb024dcba75b75"},
      {Cipher::Des, Mode::Cbc, "01234567", "abcdefgh", fox40.substr(0, 40),
       "88434b0fcd5391b18395d5b1d7893a200cbc092a6fd3ea240ca8879d2daa7e4abeb638e1a4c36771"},
      {Cipher::Des, Mode::Cfb, "01234567", "abcdefgh", fox43,
       "b8aafbf92c5508b312b84a01e39ddd4ee10ae14890e7eea7c9fdd723563d8b88badf4d6d54ab03e357fef1"},
      {Cipher::Des, Mode::Ofb, "01234567", "abcdefgh", fox43,
       "b8aafbf92c5508b3b699caaf7035d90ecbca65a270361d6d12a02331b4ef8ed7910f4c8525448961434054"},
      {Cipher::Des, Mode::Ctr, "01234567", "abcdefgh", fox43,
       "b8aafbf92c5508b31f8377f5ccde874bd541ff7d117ba5b00f3ff6ba48be7ae8b1029229747600390a9ebf"},
      {Cipher::Aes, Mode::Ecb, k16, "", fox48,
       "08eaec72a2775e8a412e92731f4a4a2e4d8b9161a0f6411f4f7d0970100abbb0c43c3089e0b7e75e574a50675636eb33"},
      {Cipher::Aes, Mode::Cbc, k24, aesIv, fox48,
       "73badc067fe47541a6a2476899f082be7fb0479bafaf0a39ea7f03dc27690a0ddd6cedd62def1e7bf5d0b9992d8463e7"},
      {Cipher::Aes, Mode::Cfb, k32, aesIv, fox48,
       "a6936e5f81990813d4dc7bad551b05446664f21c730ddda089551df3772ae3a832a26371b2fee2c9d858a32260d64cb9"},
      {Cipher::Aes, Mode::Ofb, k16, aesIv, fox48,
       "ff9fb611d34d19f2c338aee171992981ee176e9c5b90539f8245b8fbd316f0dd0eadb6a00bf495fee1d3c147a6feee51"},
      {Cipher::Aes, Mode::Ctr, k32, aesIv, fox48,
       "a6936e5f81990813d4dc7bad551b0544fe94bf20cbcec4eb98938abcf0ebda1095732dad1274a04ad0c2bc11e37279af"},
  };
  // The index names the failing case, as the same cipher comes up with several modes and keys.
  int i = 0;
  for (const Case& c : cases) {
    std::string enc = Crypt(c.c, true, c.m, Padding::None, c.key, c.iv, c.plain);
    EXPECT_EQ(Hex(enc), c.hex) << "case " << i;
    EXPECT_EQ(Crypt(c.c, false, c.m, Padding::None, c.key, c.iv, enc), c.plain) << "case " << i;
    i++;
  }
}

TEST(Cipher, PaddingsRoundTripAndBytes) {
  const std::string key = "0123456789abcdef", iv = "abcdefghabcdefgh";
  struct Case {
    Cipher c;
    Padding p;
    // Data that already fills its blocks gets a whole block more, with ZERO padding too: 16
    // becomes 32. PKCS#5 pads to a multiple of 8 even for AES, so 10 + 6 = 16 works here, while 5
    // + 3 = 8 is refused in FailuresSayWhy.
    size_t in, padded;
  } cases[] = {
      {Cipher::Aes, Padding::Pkcs7, 5, 16},  {Cipher::Aes, Padding::Pkcs7, 16, 32}, {Cipher::Aes, Padding::Zero, 5, 16},
      {Cipher::Aes, Padding::Zero, 16, 32},  {Cipher::Aes, Padding::Pkcs5, 10, 16}, {Cipher::Aes, Padding::Iso10126, 17, 32},
      {Cipher::Des, Padding::Pkcs5, 8, 16},  {Cipher::Des, Padding::Pkcs7, 3, 8},   {Cipher::Des, Padding::Iso10126, 8, 16},
      {Cipher::Des, Padding::Zero, 9, 16},
  };
  for (const Case& c : cases) {
    // DES takes keys and ivs of exactly 8 bytes, so it uses the front of the AES ones.
    std::string k = c.c == Cipher::Aes ? key : key.substr(0, 8);
    std::string v = c.c == Cipher::Aes ? iv : iv.substr(0, 8);
    std::string plain(c.in, 'x');
    // Padding is applied in all five modes, even those that could take data of any length, and ECB
    // accepts the iv without using it.
    for (Mode m : {Mode::Ecb, Mode::Cbc, Mode::Cfb, Mode::Ofb, Mode::Ctr}) {
      std::string enc = Crypt(c.c, true, m, c.p, k, v, plain);
      ASSERT_EQ(enc.size(), c.padded) << static_cast<int>(c.p) << " in " << c.in;
      EXPECT_EQ(Crypt(c.c, false, m, c.p, k, v, enc), plain);
      // Decrypting without removal shows the padding bytes themselves.
      std::string raw = Crypt(c.c, false, m, Padding::None, k, v, enc);
      size_t n = c.padded - c.in;
      // Starts as the bytes really found, so that a padding replaces only what it fixes. For ISO
      // 10126 that is the last byte alone: 17 bytes padded to 32 end in the count 15, after 14
      // bytes that are not checked.
      std::string expected = raw.substr(c.in);
      if (c.p == Padding::Zero) expected = std::string(n, '\0');
      if (c.p == Padding::Pkcs5 || c.p == Padding::Pkcs7) expected = std::string(n, static_cast<char>(n));
      if (c.p == Padding::Iso10126) expected.back() = static_cast<char>(n);  // the rest is random
      EXPECT_EQ(raw.substr(c.in), expected);
    }
  }
}

TEST(Cipher, FailuresSayWhy) {
  const std::string k16 = "0123456789abcdef", iv = "abcdefghabcdefgh";
  // Starts non-empty so that the first refused call has to clear it.
  std::string out = "x";
  struct Case {
    Cipher c;
    bool enc;
    Mode m;
    Padding p;
    std::string key, iv, data;
    // The expected text also pins down which check speaks. In the PKCS#5 case the 5 bytes grow to
    // 8, which is no whole AES block, so the message is about the length after padding. In the
    // last case OFB could take 20 bytes, but removing a padding requires whole blocks.
    const char* why;
  } cases[] = {
      {Cipher::Aes, true, Mode::Ecb, Padding::None, k16, "", std::string(31, 'a'), "数据长度不是块大小的整数倍"},
      {Cipher::Aes, true, Mode::Cbc, Padding::Pkcs7, k16, "", "hello", "iv长度必须是16字节"},
      {Cipher::Aes, true, Mode::Ctr, Padding::None, k16, "short", "hello", "iv长度必须是16字节"},
      {Cipher::Aes, true, Mode::Ecb, Padding::Pkcs5, k16, "", "hello", "填充后的数据长度不是块大小的整数倍"},
      {Cipher::Aes, true, Mode::Ecb, Padding::None, "0123456789", "", std::string(32, 'a'), "aes密钥长度必须是16、24或32字节"},
      {Cipher::Aes, false, Mode::Ecb, Padding::None, "0123456789", "", std::string(32, 'a'), "aes密钥长度必须是16、24或32字节"},
      {Cipher::Des, true, Mode::Ecb, Padding::Pkcs7, "0123456789abcdef", "", "hello", "des密钥长度必须是8字节"},
      {Cipher::Aes, false, Mode::Ecb, Padding::Pkcs7, k16, "", std::string(15, 'a'), "数据长度不是块大小的整数倍"},
      {Cipher::Aes, false, Mode::Ofb, Padding::Pkcs7, k16, iv, std::string(20, 'a'), "数据长度不是块大小的整数倍"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(crypto::RunCipher(c.c, c.enc, c.m, c.p, c.key, c.iv, c.data, out, &why)) << c.why;
    EXPECT_TRUE(out.empty()) << c.why;
    EXPECT_EQ(why, c.why);
  }
  // A wrong key fails the PKCS#7 check (the byte 0x01 would pass by chance: use a
  // known case).
  std::string enc = Crypt(Cipher::Aes, true, Mode::Ecb, Padding::Pkcs7, k16, "", "secret text");
  std::string wrong = "fedcba9876543210";
  std::string dec, why;
  EXPECT_FALSE(crypto::RunCipher(Cipher::Aes, false, Mode::Ecb, Padding::Pkcs7, wrong, "", enc, dec, &why));
  EXPECT_EQ(why, "解密失败,填充错误(密钥错误或数据损坏)");
  // Empty input is never padded.
  for (Padding p : {Padding::Zero, Padding::Pkcs5, Padding::Pkcs7, Padding::Iso10126}) {
    // Success with empty output is the one case where the output alone does not tell success from
    // failure, which is why Crypt allows for empty data.
    EXPECT_TRUE(crypto::RunCipher(Cipher::Aes, true, Mode::Ecb, p, k16, "", "", out));
    EXPECT_TRUE(out.empty());
  }
  // ZERO padding loses the data's own trailing zeros.
  enc = Crypt(Cipher::Aes, true, Mode::Ecb, Padding::Zero, k16, "", std::string("ab\0\0", 4));
  // The 4 bytes are padded with 12 zeros, and decryption strips all 14 zeros at the end because
  // nothing records how many were added.
  EXPECT_EQ(Crypt(Cipher::Aes, false, Mode::Ecb, Padding::Zero, k16, "", enc), "ab");
}

TEST(Cipher, BadPaddingIsRefused) {
  const std::string k16 = "0123456789abcdef";
  // Encrypt raw blocks whose last bytes are not a valid tail: PKCS#7 checks every byte,
  // ISO 10126 only the count, which must lie within the block.
  struct Case {
    Padding p;
    std::string tail;
    // Tells whether decryption accepts the tail. A count of 0x11 is 17, more than the 16-byte
    // block, and 0 is too small. The tail 01 02 claims two padding bytes of value 2, but the first
    // is 1. ISO 10126 accepts 0x10, a block that is all padding, and 0x05 after four ordinary
    // letters.
    bool ok;
  } cases[] = {
      {Padding::Pkcs7, std::string("\x00", 1), false}, {Padding::Pkcs7, "\x11", false},
      {Padding::Pkcs7, std::string("\x01\x02", 2), false}, {Padding::Pkcs5, "\x11", false},
      {Padding::Iso10126, "\x11", false}, {Padding::Iso10126, std::string("\x00", 1), false},
      {Padding::Iso10126, "\x10", true}, {Padding::Iso10126, "\x05", true},
  };
  for (const Case& c : cases) {
    // Filled to exactly one block and encrypted without padding, so the chosen tail reaches the
    // padding check unchanged.
    std::string block = std::string(16 - c.tail.size(), 'a') + c.tail;
    std::string enc = Crypt(Cipher::Aes, true, Mode::Ecb, Padding::None, k16, "", block);
    std::string out;
    EXPECT_EQ(crypto::RunCipher(Cipher::Aes, false, Mode::Ecb, c.p, k16, "", enc, out), c.ok) << Hex(c.tail);
  }
  // Over DES a count of 9 already lies beyond the block.
  std::string enc = Crypt(Cipher::Des, true, Mode::Ecb, Padding::None, "01234567", "", std::string(16, '\x09'));
  std::string out;
  EXPECT_FALSE(crypto::RunCipher(Cipher::Des, false, Mode::Ecb, Padding::Iso10126, "01234567", "", enc, out));
}

TEST(Cipher, NamesMapAsTheTablesSay) {
  EXPECT_EQ(crypto::ModeByName("CBC"), Mode::Cbc);
  // A mode name outside the table gives Ecb instead of an error, and the whole name must match:
  // CBC1 is not taken for CBC.
  EXPECT_EQ(crypto::ModeByName("GCM"), Mode::Ecb);
  EXPECT_EQ(crypto::ModeByName("CBC1"), Mode::Ecb);
  EXPECT_EQ(crypto::PaddingByName("NONE"), Padding::None);
  EXPECT_EQ(crypto::PaddingByName("ISO10126"), Padding::Iso10126);
}

TEST(CipherObject, OptionsAndFaults) {
  Value aes = CryptoMember("aes");
  Value des = CryptoMember("des");
  Value enc = Member(aes, "encrypt");
  EXPECT_EQ(enc.As<DefaultFunction>()->GetName(), "aes.encrypt");
  EXPECT_EQ(Member(des, "decrypt").As<DefaultFunction>()->GetName(), "des.decrypt");
  // Looking up the member again gives the same function object, not a new one.
  EXPECT_TRUE(enc.Same(Member(aes, "encrypt")));

  // Lower-case names, a buffer as data (kept), decryption back to the text.
  Buffer* data = NewBuffer("some text to hide");
  Value out = Call(enc, {Options({{"data", data}, {"key", S("0123456789abcdef")}, {"iv", S("abcdefghabcdefgh")},
                                  {"mode", S("cbc")}, {"padding", S("pkcs7")}})});
  // The 17 bytes are padded to two AES blocks. The source buffer still holds all 17 afterwards, so
  // encryption does not consume it.
  EXPECT_EQ(BytesOf(out).size(), 32u);
  EXPECT_EQ(data->Size(), 17u);
  // The encrypted result goes straight back in as data, with the names in upper case this time, so
  // both spellings must select the same mode and padding.
  Value back = CallMember(aes, "decrypt", {Options({{"data", out}, {"key", S("0123456789abcdef")},
                                                    {"iv", S("abcdefghabcdefgh")}, {"mode", S("CBC")},
                                                    {"padding", S("PKCS7")}})});
  EXPECT_EQ(BytesOf(back), "some text to hide");
  // DES with "pkcs5" in lower case.
  Value d = CallMember(des, "encrypt", {Options({{"data", S("hello")}, {"key", S("01234567")}, {"padding", S("pkcs5")}})});
  // Mode and iv may be left out, and 5 bytes with 3 of padding make one DES block.
  EXPECT_EQ(BytesOf(d).size(), 8u);
  // A cipher fault raises with its text.
  EXPECT_EQ(Raised([&] { return Call(enc, {Options({{"data", S("hello")}, {"key", S("short")}})}); }),
            "Error: aes密钥长度必须是16、24或32字节");

  // Each call is stored as a function so that it runs inside Raised, which turns the exception
  // into text. The options are checked before the cipher sees them: the key "k" has no valid AES
  // length, yet the faults reported are the missing data, the unsupported data type and the wrong
  // iv type.
  struct Fault {
    std::function<Value()> call;
    const char* raised;
  } faults[] = {
      {[&] { return Call(enc, {}); }, "Error: 参数错误"},
      {[&] { return Call(enc, {S("x")}); }, "Error: 参数类型错误"},
      {[&] { return Call(enc, {Options({{"key", S("k")}})}); }, "Error: 参数错误,缺少data属性"},
      {[&] { return Call(enc, {Options({{"data", NewObject()}, {"key", S("k")}})}); }, "Error: 数据类型不支持"},
      {[&] { return Call(enc, {Options({{"data", S("d")}})}); }, "Error: 参数错误,缺少key属性"},
      {[&] { return Call(enc, {Options({{"data", S("d")}, {"key", NewObject()}})}); }, "Error: 参数类型错误"},
      {[&] { return Call(enc, {Options({{"data", S("d")}, {"key", S("k")}, {"iv", NewObject()}})}); },
       "Error: 参数类型错误"},
  };
  for (const Fault& f : faults) EXPECT_EQ(Raised(f.call), f.raised);
}

}  // namespace
}  // namespace zarn
