// The object x509: RSA keys to and from their PKCS#1 DER bytes.
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>

#include "modules/core/crypto/bytes_arg.h"
#include "modules/core/crypto/crypto.h"
#include "modules/core/crypto/key.h"
#include "value/convert.h"
#include "value/error.h"

namespace zarn {

namespace {

// Converts between PKCS#1 DER bytes and RSA key values, with one shared function per direction and
// thin script functions that choose the private or public side. Parsing reads the bytes into an
// OpenSSL key, which must be freed by hand on each failure until NewRsaKey takes it over.
// Marshalling accepts only a key of the requested side and returns its encoding as a buffer.
Value ParseKey(Args args, bool isPrivate, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  std::string der;
  if (!crypto::BytesOf(args[0], der, ctx)) ThrowError("Error", kArgTypeError, ctx);
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  // A PKCS#1 private key also carries the modulus and public exponent, so the private side selects
  // the whole pair.
  int selection = isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  OSSL_DECODER_CTX* dc =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", selection, nullptr, nullptr);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The decoder lowers this count as it reads: 0 means the whole input was one key, while 3 means
  // three bytes follow it.
  size_t left = der.size();
  bool ok = dc && OSSL_DECODER_from_data(dc, &p, &left) == 1 && key;
  OSSL_DECODER_CTX_free(dc);
  std::string what = isPrivate ? "PKCS#1 private key" : "PKCS#1 public key";
  if (!ok) {
    // ThrowError does not return, so the key is released first; EVP_PKEY_free accepts null.
    EVP_PKEY_free(key);
    ThrowError("Error", "x509: failed to parse " + what + ": " + OpenSslError("malformed DER"), ctx);
  }
  if (left != 0) {
    EVP_PKEY_free(key);
    ThrowError("Error", "x509: trailing data after " + what, ctx);
  }
  return NewRsaKey(key, isPrivate);
}

Value MarshalKey(Args args, bool isPrivate, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  RsaKey* key = AsRsaKey(args[0], isPrivate);
  if (!key) ThrowError("Error", kArgTypeError, ctx);
  ERR_clear_error();
  // A null pointer makes the encoder allocate the output itself, so it has to be freed below.
  unsigned char* der = nullptr;
  size_t len = 0;
  OSSL_ENCODER_CTX* ec = OSSL_ENCODER_CTX_new_for_pkey(
      key->Key(), isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr);
  bool ok = ec && OSSL_ENCODER_to_data(ec, &der, &len) == 1;
  OSSL_ENCODER_CTX_free(ec);
  if (!ok) ThrowError("Error", OpenSslError("x509: encoding failed"), ctx);
  Value out = NativeToBuffer(std::string_view(reinterpret_cast<const char*>(der), len));
  // For a private key these bytes are the secret itself, so they are wiped before the memory is
  // released.
  OPENSSL_clear_free(der, len);
  return out;
}

Value ParsePublic(DefaultFunction*, Args a, Context* c) { return ParseKey(a, false, c); }
Value ParsePrivate(DefaultFunction*, Args a, Context* c) { return ParseKey(a, true, c); }
Value MarshalPrivate(DefaultFunction*, Args a, Context* c) { return MarshalKey(a, true, c); }
Value MarshalPublic(DefaultFunction*, Args a, Context* c) { return MarshalKey(a, false, c); }

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

DefaultObject* NewX509() {
  DefaultObject* o = NewDefaultObject("x509");
  o->AddProperty("parsePKCS1PublicKey", Fn("parsePKCS1PublicKey", ParsePublic));
  o->AddProperty("parsePKCS1PrivateKey", Fn("parsePKCS1PrivateKey", ParsePrivate));
  o->AddProperty("marshalPKCS1PrivateKey", Fn("marshalPKCS1PrivateKey", MarshalPrivate));
  o->AddProperty("marshalPKCS1PublicKey", Fn("marshalPKCS1PublicKey", MarshalPublic));
  return o;
}

}  // namespace zarn
