// The cipher objects aes and des: block ciphers in five modes with four paddings, chosen
// by an options object. A cipher failure (key or IV of the wrong size, data that is no
// whole number of blocks, bad padding on decryption) raises an Error saying which: an
// empty buffer would pass for a successful result.
//
// DES is only reachable through OpenSSL's legacy provider in its high-level interface, so
// DES uses the single-block primitive with the modes written out here; AES goes through
// the high-level interface, which has every mode (and uses the processor's instructions).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "modules/core/crypto/bytes_arg.h"
#include "modules/core/crypto/crypto.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"
#include "value/stream.h"

namespace zarn {
namespace crypto {

namespace {

constexpr std::string_view kNoData = "参数错误,缺少data属性";
constexpr std::string_view kNoKey = "参数错误,缺少key属性";
constexpr std::string_view kDataKind = "数据类型不支持";

// Pads to a whole number of blocks; empty data stays empty. Data that already fits gets a full
// extra block, because size % block is then 0: with PKCS7 and AES, 13 bytes gain three bytes of
// value 3, and 16 bytes gain sixteen of value 16. Unpad needs that block to find a count. False
// means that no random bytes could be had.
bool Pad(Padding padding, size_t block, std::string& data) {
  if (data.empty() || padding == Padding::None) return true;
  switch (padding) {
    case Padding::Zero: data.append(block - data.size() % block, '\0'); break;
    case Padding::Pkcs5: {
      // Counts to 8 whatever the cipher's block is. With AES, 10 bytes become 16 and go through,
      // while 5 become 8, which RunCipher then rejects.
      size_t n = 8 - data.size() % 8;
      data.append(n, static_cast<char>(n));
      break;
    }
    case Padding::Pkcs7: {
      size_t n = block - data.size() % block;
      data.append(n, static_cast<char>(n));
      break;
    }
    case Padding::Iso10126: {
      size_t n = block - data.size() % block;
      unsigned char r[32];
      // Random filler with the count in the last byte. For n = 1 there is only the count, so no
      // random bytes are asked for.
      if (n > 1 && RAND_bytes(r, static_cast<int>(n - 1)) != 1) return false;
      data.append(reinterpret_cast<const char*>(r), n - 1);
      data += static_cast<char>(n);
      break;
    }
    case Padding::None: break;
  }
  return true;
}

// A count outside 1..block, or PKCS bytes that differ from it, is bad padding (a wrong
// key gives that far more often than not).
bool Unpad(Padding padding, size_t block, std::string& data) {
  if (data.empty() || padding == Padding::None) return true;
  if (padding == Padding::Zero) {
    // Zero padding stores no count, so zero bytes that ended the original data are removed as
    // well. Data of nothing but zeros becomes empty.
    size_t end = data.find_last_not_of('\0');
    data.resize(end == std::string::npos ? 0 : end + 1);
    return true;
  }
  size_t n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > block || n > data.size()) return false;
  // The filler of ISO 10126 is random, so only its count can be checked; for the PKCS paddings
  // each of the n bytes must equal n.
  if (padding != Padding::Iso10126) {
    for (size_t i = data.size() - n; i < data.size(); i++) {
      if (static_cast<unsigned char>(data[i]) != n) return false;
    }
  }
  data.resize(data.size() - n);
  return true;
}

// A length other than 16 or 24 selects the 256-bit cipher, so the caller must already have limited
// the key to 16, 24 or 32 bytes, as RunCipher does.
const EVP_CIPHER* AesCipher(Mode mode, size_t keyLen) {
  const bool k128 = keyLen == 16, k192 = keyLen == 24;
  switch (mode) {
    case Mode::Ecb: return k128 ? EVP_aes_128_ecb() : k192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case Mode::Cbc: return k128 ? EVP_aes_128_cbc() : k192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case Mode::Cfb: return k128 ? EVP_aes_128_cfb128() : k192 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
    case Mode::Ofb: return k128 ? EVP_aes_128_ofb() : k192 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
    case Mode::Ctr: return k128 ? EVP_aes_128_ctr() : k192 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  }
  return nullptr;
}

bool RunAes(bool encrypt, Mode mode, std::string_view key, std::string_view iv, std::string_view in,
            std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = mode == Mode::Ecb ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), AesCipher(mode, key.size()), nullptr, k, v, encrypt ? 1 : 0) != 1) return false;
  // Padding is done by Pad and Unpad. OpenSSL's own is on by default and would add a second one
  // when encrypting and strip bytes when decrypting.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Leaves one spare block for the cipher's output; the size is cut to the bytes really written at
  // the end.
  out.resize(in.size() + 16);
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return false;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return true;
}

// DES over 8-byte blocks with the modes written out.
class Des {
 public:
  // The key must hold at least 8 bytes, which RunCipher checks. The unchecked call accepts any 8
  // bytes, whatever their parity bits.
  explicit Des(std::string_view key) {
    DES_cblock k;
    std::memcpy(k, key.data(), 8);
    DES_set_key_unchecked(&k, &ks_);
  }
  // Works through local copies, so in and out may be the same memory; the OFB branch of Run
  // depends on that.
  void Block(const unsigned char* in, unsigned char* out, bool encrypt) {
    DES_cblock i, o;
    std::memcpy(i, in, 8);
    DES_ecb_encrypt(&i, &o, &ks_, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(out, o, 8);
  }

  void Run(bool encrypt, Mode mode, std::string_view iv, std::string_view in, std::string& out) {
    out.resize(in.size());
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    unsigned char reg[8], ks[8], tmp[8];
    // The register starts as the IV and carries the chaining from block to block. ECB has no
    // chaining and never reads it.
    if (mode != Mode::Ecb) std::memcpy(reg, iv.data(), 8);
    for (size_t pos = 0; pos < in.size(); pos += 8) {
      // Less than 8 only for the last piece in CFB, OFB or CTR; RunCipher lets ECB and CBC through
      // only with whole blocks, since their branches always handle 8 bytes.
      size_t n = std::min<size_t>(8, in.size() - pos);
      const unsigned char* s = src + pos;
      unsigned char* d = dst + pos;
      switch (mode) {
        case Mode::Ecb: Block(s, d, encrypt); break;
        case Mode::Cbc:
          if (encrypt) {
            for (int i = 0; i < 8; i++) tmp[i] = s[i] ^ reg[i];
            Block(tmp, d, true);
            std::memcpy(reg, d, 8);
          } else {
            // Decrypts into tmp, then combines it with the previous cipher block; the register
            // next takes the cipher text s, not the plain text in d.
            Block(s, tmp, false);
            for (int i = 0; i < 8; i++) d[i] = tmp[i] ^ reg[i];
            std::memcpy(reg, s, 8);
          }
          break;
        case Mode::Cfb:
          // The block cipher always encrypts here, as in OFB and CTR, even when decrypting: it
          // only produces the key stream that is XORed with the data.
          Block(reg, ks, true);
          for (size_t i = 0; i < n; i++) d[i] = s[i] ^ ks[i];
          // The feedback is the cipher text (complete only for a full block; the last one
          // may be short and is never fed back).
          if (n == 8) std::memcpy(reg, encrypt ? d : s, 8);
          break;
        case Mode::Ofb:
          // The register is encrypted in place and is itself the key stream, so the feedback does
          // not depend on the data.
          Block(reg, reg, true);
          for (size_t i = 0; i < n; i++) d[i] = s[i] ^ reg[i];
          break;
        case Mode::Ctr:
          Block(reg, ks, true);
          for (size_t i = 0; i < n; i++) d[i] = s[i] ^ ks[i];
          // Adds one to the register as a big-endian number; the loop moves left only while a byte
          // wraps to 0, so an ending of 00 FF becomes 01 00.
          for (int i = 7; i >= 0 && ++reg[i] == 0; i--) {
          }
          break;
      }
    }
  }

 private:
  DES_key_schedule ks_;
};

}  // namespace

// Expects upper case, which CipherCall provides through Upper. Any other name gives Ecb, the mode
// also used when none is set.
Mode ModeByName(std::string_view upper) {
  if (upper == "CBC") return Mode::Cbc;
  if (upper == "CFB") return Mode::Cfb;
  if (upper == "OFB") return Mode::Ofb;
  if (upper == "CTR") return Mode::Ctr;
  return Mode::Ecb;
}

Padding PaddingByName(std::string_view upper) {
  if (upper == "ZERO") return Padding::Zero;
  if (upper == "PKCS5") return Padding::Pkcs5;
  if (upper == "PKCS7") return Padding::Pkcs7;
  if (upper == "ISO10126") return Padding::Iso10126;
  return Padding::None;
}

// Checks sizes, pads, runs the cipher and unpads, in that order. On failure it returns false,
// leaves out empty and puts the reason in why if that is not null. Empty data passes in every mode
// and gives an empty result.
bool RunCipher(Cipher cipher, bool encrypt, Mode mode, Padding padding, std::string_view key,
               std::string_view iv, std::string_view data, std::string& out, std::string* why) {
  out.clear();
  auto fail = [why](std::string_view text) {
    if (why != nullptr) *why = text;
    return false;
  };
  const bool aes = cipher == Cipher::Aes;
  const size_t block = aes ? 16 : 8;
  bool keyOk = aes ? (key.size() == 16 || key.size() == 24 || key.size() == 32) : key.size() == 8;
  if (!keyOk) return fail(aes ? "aes密钥长度必须是16、24或32字节" : "des密钥长度必须是8字节");
  if (mode != Mode::Ecb && iv.size() != block) return fail(aes ? "iv长度必须是16字节" : "iv长度必须是8字节");
  std::string in(data);
  if (encrypt && !Pad(padding, block, in)) return fail("随机数生成失败");
  // Once a padding is chosen, whole blocks are required even in CFB, OFB and CTR. Without one
  // those modes take any length, and the next check covers ECB and CBC.
  if (padding != Padding::None && in.size() % block != 0) {
    return fail(encrypt ? "填充后的数据长度不是块大小的整数倍" : "数据长度不是块大小的整数倍");
  }
  if ((mode == Mode::Ecb || mode == Mode::Cbc) && in.size() % block != 0) {
    return fail("数据长度不是块大小的整数倍");
  }
  std::string result;
  if (aes) {
    if (!RunAes(encrypt, mode, key, iv, in, result)) return fail(encrypt ? "加密失败" : "解密失败");
  } else {
    Des(key).Run(encrypt, mode, iv, in, result);
  }
  if (!encrypt && !Unpad(padding, block, result)) return fail("解密失败,填充错误(密钥错误或数据损坏)");
  out = std::move(result);
  return true;
}

}  // namespace crypto

namespace {

// Attached to each native function as its data, so that CipherCall can serve both ciphers in both
// directions.
struct CipherOp {
  crypto::Cipher cipher;
  bool encrypt;
};

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// The input bytes: a buffer's unread bytes (kept), a byte source read to its end, or the
// bytes of a text form.
std::string CipherData(Value v, Context* ctx) {
  if (IsKind(v, Kind::Buffer)) return std::string(v.As<Buffer>()->Bytes());
  if (ByteReader* r = AsByteReader(v)) return ReadAll(r, ctx);
  std::string out;
  if (!crypto::BytesOf(v, out, ctx)) ThrowError("Error", crypto::kDataKind, ctx);
  return out;
}

// Reads the options in a fixed order, data before key, so a byte source given as data is read to
// its end before a missing key is reported.
Value CipherCall(DefaultFunction* self, Args args, Context* ctx) {
  static String* const kData = Intern("data");
  static String* const kKey = Intern("key");
  static String* const kIv = Intern("iv");
  static String* const kMode = Intern("mode");
  static String* const kPadding = Intern("padding");
  const auto* op = static_cast<const CipherOp*>(self->Data());
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Object* o = ToObject(args[0], ctx);
  Value data = o->Find(kData);
  if (data.IsEmpty()) ThrowError("Error", crypto::kNoData, ctx);
  std::string bytes = CipherData(data, ctx);
  Value key = o->Find(kKey);
  if (key.IsEmpty()) ThrowError("Error", crypto::kNoKey, ctx);
  String* keyText = ToString(key, ctx);
  std::string_view iv;
  if (Value v = o->Find(kIv); !v.IsEmpty()) iv = ToString(v, ctx)->view();
  // Without mode and padding options the call runs ECB unpadded, so 5 bytes of data raise an error
  // instead of being filled up.
  crypto::Mode mode = crypto::Mode::Ecb;
  if (Value v = o->Find(kMode); !v.IsEmpty()) mode = crypto::ModeByName(Upper(ToString(v, ctx)->view()));
  crypto::Padding padding = crypto::Padding::None;
  if (Value v = o->Find(kPadding); !v.IsEmpty()) padding = crypto::PaddingByName(Upper(ToString(v, ctx)->view()));
  std::string out, why;
  if (!crypto::RunCipher(op->cipher, op->encrypt, mode, padding, keyText->view(), iv, bytes, out, &why)) {
    ThrowError("Error", why, ctx);
  }
  return NativeToBuffer(out);
}

}  // namespace

DefaultObject* NewAesOrDes(std::string_view cipher) {
  // Any name but "aes" selects DES, while the object and its functions still carry the name as
  // given.
  crypto::Cipher c = cipher == "aes" ? crypto::Cipher::Aes : crypto::Cipher::Des;
  DefaultObject* o = NewDefaultObject(cipher);
  for (bool encrypt : {true, false}) {
    std::string name(cipher);
    name += encrypt ? ".encrypt" : ".decrypt";
    auto* op = GcNewAtomic<CipherOp>(CipherOp{c, encrypt});
    // The property is plain "encrypt" or "decrypt"; the function's own name has the cipher in
    // front, as in "aes.encrypt".
    o->AddProperty(encrypt ? "encrypt" : "decrypt", GcNew<DefaultFunction>(Intern(name), CipherCall, Value(), op));
  }
  return o;
}

}  // namespace zarn
