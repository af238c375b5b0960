#pragma once
// RSA keys as script values. Each wraps one OpenSSL key that it owns; the key material
// never leaves through a text or console form.
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "value/cell.h"

namespace zarn {

class RsaKey : public Cell {
 public:
  RsaKey(EVP_PKEY* key, bool isPrivate) : Cell(Kind::Native, 0), key_(key), private_(isPrivate) {}
  ~RsaKey() override { EVP_PKEY_free(key_); }
  std::string_view GetName() const override { return private_ ? "rsa.privateKey" : "rsa.publicKey"; }
  EVP_PKEY* Key() const { return key_; }
  bool IsPrivate() const { return private_; }

 private:
  EVP_PKEY* key_;
  bool private_;
};

// Takes ownership of key; the cell frees it when collected.
RsaKey* NewRsaKey(EVP_PKEY* key, bool isPrivate);
// The key as an RSA key of that side, or nullptr.
RsaKey* AsRsaKey(Value v, bool isPrivate);
// A public key holding the public part of key (nullptr when OpenSSL cannot copy it).
RsaKey* PublicPart(const RsaKey* key);

// The text of OpenSSL's latest failure (the queue is emptied), or `fallback`.
std::string OpenSslError(std::string_view fallback);

}  // namespace zarn
