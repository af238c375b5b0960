// The member `crypto` of "core": the object itself, its digests and identifiers.
#include "modules/core/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include "modules/core/core_member.h"
#include "modules/core/crypto/bytes_arg.h"
#include "modules/core/crypto/key.h"
#include "value/buffer.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/stream.h"

namespace zarn {
namespace crypto {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr char kNanoAlphabet[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

void RandomOrThrow(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) ThrowError("Error", OpenSslError("random source failure"));
}

}  // namespace

std::string NewUuid() {
  unsigned char b[16];
  RandomOrThrow(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

std::string NewUlid() {
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  // 48 bits of time then 80 bits of entropy, written as 26 base-32 digits (130 bits, the
  // top two zero). The entropy comes from the secure source: a clock-seeded generator
  // gives equal identifiers to calls made in the same nanosecond.
  unsigned char e[10];
  RandomOrThrow(e, sizeof e);
  unsigned char id[16];
  for (int i = 0; i < 6; i++) id[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  for (int i = 0; i < 10; i++) id[6 + i] = e[i];
  std::string s(26, '0');
  // Digit k (from the right) holds bits 5k..5k+4 of the 128-bit number.
  for (int k = 0; k < 26; k++) {
    int bit = 5 * k;
    unsigned v = 0;
    for (int j = 0; j < 5; j++) {
      int b = bit + j;
      if (b >= 128) break;
      int byte = 15 - b / 8;
      v |= ((id[byte] >> (b % 8)) & 1u) << j;
    }
    s[25 - k] = kCrockford[v];
  }
  return s;
}

std::string NewNanoId() {
  unsigned char b[21];
  RandomOrThrow(b, sizeof b);
  std::string s(21, ' ');
  // 64 symbols divide 256 evenly, so masking keeps every symbol equally likely.
  for (int i = 0; i < 21; i++) s[i] = kNanoAlphabet[b[i] & 63];
  return s;
}

}  // namespace crypto

namespace {

// Digest input: a buffer's unread bytes (kept), a byte source read to its end, or the
// UTF-8 bytes of a text form.
std::string DigestInput(Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  Value v = args[0];
  if (IsKind(v, Kind::Buffer)) return std::string(v.As<Buffer>()->Bytes());
  if (ByteReader* r = AsByteReader(v)) return ReadAll(r, ctx);
  std::string out;
  if (!crypto::BytesOf(v, out, ctx)) ThrowSyntaxError(kArgTypeError, ctx);
  return out;
}

Value Digest(const EVP_MD* md, Args args, Context* ctx) {
  std::string data = DigestInput(args, ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) {
    ThrowError("Error", OpenSslError("digest failure"), ctx);
  }
  return NativeToBuffer(std::string_view(reinterpret_cast<const char*>(out), n));
}

Value Md5(DefaultFunction*, Args a, Context* c) { return Digest(EVP_md5(), a, c); }
Value Sha256(DefaultFunction*, Args a, Context* c) { return Digest(EVP_sha256(), a, c); }
Value Sha1(DefaultFunction*, Args a, Context* c) { return Digest(EVP_sha1(), a, c); }
Value Sha512(DefaultFunction*, Args a, Context* c) { return Digest(EVP_sha512(), a, c); }

Value Uuid(DefaultFunction*, Args, Context*) { return String::New(crypto::NewUuid()); }
Value Ulid(DefaultFunction*, Args, Context*) { return String::New(crypto::NewUlid()); }
Value NanoId(DefaultFunction*, Args, Context*) { return String::New(crypto::NewNanoId()); }

Value Snowflake(DefaultFunction*, Args args, Context* ctx) {
  int64_t node = args.empty() ? 0 : ToInt64(args[0], ctx);
  return String::New(std::to_string(crypto::NextSnowflakeId(node, ctx)));
}

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

DefaultObject* NewUtilCrypto() {
  DefaultObject* o = NewDefaultObject("crypto");
  o->AddProperty("md5", Fn("md5", Md5));
  o->AddProperty("sha256", Fn("sha256", Sha256));
  o->AddProperty("sha1", Fn("sha1", Sha1));
  o->AddProperty("sha512", Fn("sha512", Sha512));
  o->AddProperty("uuid", Fn("uuid", Uuid));
  o->AddProperty("ulid", Fn("ulid", Ulid));
  o->AddProperty("nanoid", Fn("nanoid", NanoId));
  o->AddProperty("snowflake", Fn("snowflake", Snowflake));
  o->AddProperty("aes", NewAesOrDes("aes"));
  o->AddProperty("des", NewAesOrDes("des"));
  o->AddProperty("rsa", NewRsa());
  o->AddProperty("pem", NewPem());
  o->AddProperty("x509", NewX509());
  return o;
}

ZARN_CORE_MEMBER("crypto", [] { return Value(NewUtilCrypto()); });

}  // namespace zarn
