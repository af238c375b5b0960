// RSA key values and OpenSSL failure texts.
#include "modules/core/crypto/key.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>

#include "util/gc.h"

namespace zarn {

// Wraps OpenSSL keys in garbage-collected cells, checks which side of a pair a script value holds,
// and turns OpenSSL's error queue into one message. A new key and the copy made by PublicPart both
// go through NewRsaKey, which registers the destructor that frees the key.
RsaKey* NewRsaKey(EVP_PKEY* key, bool isPrivate) {
  RsaKey* k = GcNew<RsaKey>(key, isPrivate);
  GcRegisterDestructor(k);
  return k;
}

// The side must match too: a private key offered where a public one is expected gives nullptr.
RsaKey* AsRsaKey(Value v, bool isPrivate) {
  if (!v.IsCell() || v.AsCell()->kind() != Kind::Native) return nullptr;
  auto* k = dynamic_cast<RsaKey*>(v.AsCell());
  return k && k->IsPrivate() == isPrivate ? k : nullptr;
}

RsaKey* PublicPart(const RsaKey* key) {
  // Round trip through the public DER form: the copy holds no private material.
  unsigned char* der = nullptr;
  size_t len = 0;
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key->Key(), EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr);
  bool ok = ectx && OSSL_ENCODER_to_data(ectx, &der, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return nullptr;
  EVP_PKEY* pub = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pub, "DER", "type-specific", "RSA",
                                                         EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  const unsigned char* p = der;
  size_t left = len;
  ok = dctx && OSSL_DECODER_from_data(dctx, &p, &left) == 1 && pub;
  OSSL_DECODER_CTX_free(dctx);
  // The DER bytes are released before the result is tested, so both outcomes free them.
  OPENSSL_free(der);
  if (!ok) {
    EVP_PKEY_free(pub);
    return nullptr;
  }
  return NewRsaKey(pub, false);
}

std::string OpenSslError(std::string_view fallback) {
  unsigned long last = 0;
  // Reading to the end empties the queue; of three queued errors the third gives the text.
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  if (last != 0) {
    const char* reason = ERR_reason_error_string(last);
    if (reason && *reason) return reason;
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
  }
  return std::string(fallback);
}

}  // namespace zarn
