// The object rsa: key pairs, PKCS#1 v1.5 encryption and signatures.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "modules/core/crypto/bytes_arg.h"
#include "modules/core/crypto/crypto.h"
#include "modules/core/crypto/key.h"
#include "value/convert.h"
#include "value/error.h"

namespace zarn {

namespace {

// Gives scripts RSA key generation, encryption, decryption, signing and verification on top of
// OpenSSL's EVP interface. Each operation checks its arguments first, with a message naming the
// position of a bad key, data or hash argument, and then runs OpenSSL. AsRsaKey ties encryption
// and verification to public keys, decryption and signing to private ones. Operations that produce
// bytes call OpenSSL twice, once for the size and once for the data. Generation, encryption and
// signing clear the error queue first, so that a reported reason belongs to their own call.
constexpr std::string_view kArg1 = "参数1格式错误";
constexpr std::string_view kArg2 = "参数2格式错误";
constexpr std::string_view kArg3 = "参数3格式错误";
constexpr std::string_view kArg4 = "参数4格式错误";
// Generation time grows with the cube of the size: larger requests would hold the thread
// for hours.
constexpr int64_t kMaxKeyBits = 16384;

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Names match exactly and in lower case: "sha256" is found, "SHA256" gives nullptr, which the
// callers report as a bad argument.
const EVP_MD* HashByName(std::string_view name) {
  if (name == "sha1") return EVP_sha1();
  if (name == "sha256") return EVP_sha256();
  if (name == "sha384") return EVP_sha384();
  if (name == "sha512") return EVP_sha512();
  return nullptr;
}

// The message tells the script which argument was wrong, so callers pass the text for its
// position.
std::string DataArg(Value v, std::string_view message, Context* ctx) {
  std::string out;
  if (!crypto::BytesOf(v, out, ctx)) ThrowError("Error", message, ctx);
  return out;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Value RsaGenerateKey(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  int64_t bits = ToInt(args[0], ctx);
  if (bits > kMaxKeyBits) ThrowError("Error", "key size too large", ctx);
  // A negative count cast to size_t would become enormous: -1 turns into 18446744073709551615 and
  // slips past the upper limit tested above.
  if (bits < 0) bits = 0;
  ERR_clear_error();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!key) ThrowError("Error", OpenSslError("key generation failed"), ctx);
  // From here the cell owns the key. The public half is a separate OpenSSL key with its own cell,
  // so neither cell frees the other's.
  RsaKey* priv = NewRsaKey(key, true);
  RsaKey* pub = PublicPart(priv);
  if (!pub) ThrowError("Error", OpenSslError("key generation failed"), ctx);
  DefaultObject* pair = NewDefaultObject("rsa");
  pair->AddProperty("privateKey", priv);
  pair->AddProperty("publicKey", pub);
  return pair;
}

// PKCS#1 v1.5 padding takes at least 11 bytes of the block, so a 2048-bit key (256 bytes) encrypts
// at most 245 bytes of data; longer input ends in an error.
Value RsaEncrypt(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  RsaKey* key = AsRsaKey(args[0], false);
  if (!key) ThrowError("Error", kArg1, ctx);
  std::string data = DataArg(args[1], kArg2, ctx);
  ERR_clear_error();
  PkeyCtx pc(EVP_PKEY_CTX_new(key->Key(), nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  // The context must be initialised before the padding is set, and the padding set before the size
  // is asked for. The chain stops at the first step that fails.
  if (!pc || EVP_PKEY_encrypt_init(pc.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(pc.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(pc.get(), nullptr, &n, U(data), data.size()) != 1) {
    ThrowError("Error", OpenSslError("encryption failed"), ctx);
  }
  std::string out(n, '\0');
  // On entry n tells OpenSSL the room in the buffer; on return it is the number of bytes written.
  if (EVP_PKEY_encrypt(pc.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(data), data.size()) != 1) {
    ThrowError("Error", OpenSslError("encryption failed"), ctx);
  }
  out.resize(n);
  return NativeToBuffer(out);
}

Value RsaDecrypt(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  RsaKey* key = AsRsaKey(args[0], true);
  if (!key) ThrowError("Error", kArg1, ctx);
  std::string data = DataArg(args[1], kArg2, ctx);
  PkeyCtx pc(EVP_PKEY_CTX_new(key->Key(), nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  bool ok = pc && EVP_PKEY_decrypt_init(pc.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pc.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(pc.get(), nullptr, &n, U(data), data.size()) == 1;
  // If the setup failed, the buffer stays empty and the next line skips the decryption.
  std::string out(ok ? n : 0, '\0');
  ok = ok && EVP_PKEY_decrypt(pc.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(data), data.size()) == 1;
  // One text for every way a block fails: telling a bad padding from other faults would
  // help an attacker who can submit chosen cipher texts.
  ERR_clear_error();
  if (!ok) ThrowError("Error", "decryption error", ctx);
  // The size query gives only an upper bound: a 2048-bit key asks for up to 256 bytes, and a
  // 5-byte message then shrinks the result to 5.
  out.resize(n);
  return NativeToBuffer(out);
}

// The data is hashed and signed in one call, so scripts pass the message itself and not its
// digest. The signature is as long as the key's modulus, 256 bytes for 2048 bits.
Value RsaSign(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 3) ThrowError("Error", kArgError, ctx);
  RsaKey* key = AsRsaKey(args[0], true);
  if (!key) ThrowError("Error", kArg1, ctx);
  std::string data = DataArg(args[1], kArg2, ctx);
  const EVP_MD* md = HashByName(ToString(args[2], ctx)->view());
  if (!md) ThrowError("Error", kArg3, ctx);
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mc(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pc = nullptr;  // owned by mc
  size_t n = 0;
  // EVP_DigestSignInit fills in pc, so the padding can be set only after it succeeds.
  if (!mc || EVP_DigestSignInit(mc.get(), &pc, md, nullptr, key->Key()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(mc.get(), nullptr, &n, U(data), data.size()) != 1) {
    ThrowError("Error", OpenSslError("signing failed"), ctx);
  }
  std::string out(n, '\0');
  if (EVP_DigestSign(mc.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(data), data.size()) != 1) {
    ThrowError("Error", OpenSslError("signing failed"), ctx);
  }
  out.resize(n);
  return NativeToBuffer(out);
}

// Only bad arguments raise an error. A signature that does not match, has the wrong length or
// cannot be processed gives false.
Value RsaVerify(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 4) ThrowError("Error", kArgError, ctx);
  RsaKey* key = AsRsaKey(args[0], false);
  if (!key) ThrowError("Error", kArg1, ctx);
  std::string data = DataArg(args[1], kArg2, ctx);
  std::string sig = DataArg(args[2], kArg3, ctx);
  const EVP_MD* md = HashByName(ToString(args[3], ctx)->view());
  if (!md) ThrowError("Error", kArg4, ctx);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mc(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pc = nullptr;
  // Success is exactly 1: OpenSSL returns 0 for a mismatch and may return other values, even
  // negative ones, for other failures, which a plain truth test would accept.
  bool ok = mc && EVP_DigestVerifyInit(mc.get(), &pc, md, nullptr, key->Key()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(mc.get(), U(sig), sig.size(), U(data), data.size()) == 1;
  // A failed check leaves entries in OpenSSL's error queue; they are dropped so that a later
  // operation does not report them.
  ERR_clear_error();
  return Value::Bool(ok);
}

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

DefaultObject* NewRsa() {
  DefaultObject* o = NewDefaultObject("rsa");
  o->AddProperty("generateKey", Fn("generateKey", RsaGenerateKey));
  o->AddProperty("encrypt", Fn("encrypt", RsaEncrypt));
  o->AddProperty("decrypt", Fn("decrypt", RsaDecrypt));
  o->AddProperty("sign", Fn("sign", RsaSign));
  o->AddProperty("verify", Fn("verify", RsaVerify));
  return o;
}

}  // namespace zarn
