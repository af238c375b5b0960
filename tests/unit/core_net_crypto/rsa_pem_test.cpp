// crypto rsa, pem and x509: key pairs, encryption and signature round trips, DER forms,
// PEM text, and a certificate made here with OpenSSL read back through pem and x509.
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>

#include "helpers.h"
#include "modules/core/crypto/crypto.h"
#include "modules/core/crypto/key.h"
#include "value/protocol.h"

namespace zarn {
namespace {

using namespace testing_helpers;

// Members come from one crypto object that is built on first use and stays rooted for the rest of
// the run.
Value Obj(std::string_view name) {
  static Root<Value> crypto(NewUtilCrypto());
  return Member(crypto.get(), name);
}

// One 2048-bit pair for the whole file (generation takes a while).
Value Pair() {
  // Every later call returns this same pair, so signatures and DER bytes made in different places
  // can be compared with each other.
  static Root<Value> pair(CallMember(Obj("rsa"), "generateKey", {N(2048)}));
  return pair.get();
}
Value Priv() { return Member(Pair(), "privateKey"); }
Value Pub() { return Member(Pair(), "publicKey"); }

TEST(Rsa, PairAndRoundTrips) {
  EXPECT_EQ(GetName(Pair()), "rsa");
  EXPECT_EQ(GetName(Priv()), "rsa.privateKey");
  EXPECT_EQ(GetName(Pub()), "rsa.publicKey");
  Value rsa = Obj("rsa");
  Value c1 = CallMember(rsa, "encrypt", {Pub(), S("hello")});
  Value c2 = CallMember(rsa, "encrypt", {Pub(), S("hello")});
  // An RSA result is as long as the modulus: 2048 / 8 = 256 bytes, however short the message. The
  // signatures below have the same length.
  EXPECT_EQ(BytesOf(c1).size(), 256u);
  EXPECT_NE(BytesOf(c1), BytesOf(c2));  // fresh random padding each time
  EXPECT_EQ(BytesOf(CallMember(rsa, "decrypt", {Priv(), c1})), "hello");

  for (const char* hash : {"sha1", "sha256", "sha384", "sha512"}) {
    Value sig = CallMember(rsa, "sign", {Priv(), S("message"), S(hash)});
    EXPECT_EQ(BytesOf(sig).size(), 256u);
    EXPECT_TRUE(CallMember(rsa, "verify", {Pub(), S("message"), sig, S(hash)}).AsBool()) << hash;
    // One changed letter must make verify return false. A mismatch is an answer, not an error that
    // raises.
    EXPECT_FALSE(CallMember(rsa, "verify", {Pub(), S("messagf"), sig, S(hash)}).AsBool()) << hash;
  }
  // Signing is deterministic in PKCS#1 v1.5: the same bytes from a buffer and a text.
  Value a = CallMember(rsa, "sign", {Priv(), NewBuffer("m"), S("sha256")});
  Value b = CallMember(rsa, "sign", {Priv(), S("m"), S("sha256")});
  EXPECT_EQ(BytesOf(a), BytesOf(b));
}

// The digit in a message is the position of the bad argument, counted from 1. Using a key of the
// wrong half counts as a format error in argument 1, and hash names are matched by case, so
// "SHA256" is refused.
TEST(Rsa, ArgumentFaults) {
  Value rsa = Obj("rsa");
  // A real signature, so that each verify case fails on the argument it is about and not on this
  // one.
  Value sig = CallMember(rsa, "sign", {Priv(), S("m"), S("sha256")});
  struct Case {
    std::function<Value()> call;
    const char* raised;
  } cases[] = {
      {[&] { return CallMember(rsa, "generateKey", {}); }, "Error: 参数错误"},
      {[&] { return CallMember(rsa, "generateKey", {S("2048")}); }, "Error: 参数类型错误"},
      {[&] { return CallMember(rsa, "encrypt", {Pub()}); }, "Error: 参数错误"},
      {[&] { return CallMember(rsa, "encrypt", {Priv(), S("x")}); }, "Error: 参数1格式错误"},
      {[&] { return CallMember(rsa, "encrypt", {Pub(), NewObject()}); }, "Error: 参数2格式错误"},
      {[&] { return CallMember(rsa, "decrypt", {Pub(), S("x")}); }, "Error: 参数1格式错误"},
      {[&] { return CallMember(rsa, "decrypt", {Priv(), S("not a cipher block")}); }, "Error: decryption error"},
      {[&] { return CallMember(rsa, "sign", {Priv(), S("m")}); }, "Error: 参数错误"},
      {[&] { return CallMember(rsa, "sign", {Priv(), S("m"), S("SHA256")}); }, "Error: 参数3格式错误"},
      {[&] { return CallMember(rsa, "sign", {Priv(), S("m"), NewObject()}); }, "Error: 参数类型错误"},
      {[&] { return CallMember(rsa, "verify", {Pub(), S("m"), sig}); }, "Error: 参数错误"},
      {[&] { return CallMember(rsa, "verify", {Priv(), S("m"), sig, S("sha256")}); }, "Error: 参数1格式错误"},
      {[&] { return CallMember(rsa, "verify", {Pub(), S("m"), NewObject(), S("sha256")}); }, "Error: 参数3格式错误"},
      {[&] { return CallMember(rsa, "verify", {Pub(), S("m"), sig, S("md5")}); }, "Error: 参数4格式错误"},
  };
  // The whole text is compared here, so a change in wording fails the test.
  for (const Case& c : cases) EXPECT_EQ(Raised(c.call), c.raised);
  // Too long for the modulus less 11 bytes, a refused size: OpenSSL's own texts.
  std::string msg = Raised([&] { CallMember(rsa, "encrypt", {Pub(), S(std::string(246, 'a'))}); });
  // The wording after the prefix belongs to OpenSSL and is not pinned. "Error: " has 7 characters,
  // so a longer text means that the message is not empty.
  EXPECT_EQ(msg.rfind("Error: ", 0), 0u);
  EXPECT_GT(msg.size(), 7u);
  EXPECT_NE(Raised([&] { CallMember(rsa, "generateKey", {N(16)}); }), "");
  // The exact limit: PKCS#1 v1.5 padding takes at least 11 of the 256 bytes, so 245 bytes still
  // fit while the 246 above do not.
  EXPECT_EQ(Raised([&] { CallMember(rsa, "encrypt", {Pub(), S(std::string(245, 'a'))}); }), "");
}

TEST(X509, Pkcs1RoundTrips) {
  Value x = Obj("x509");
  Value pubDer = CallMember(x, "marshalPKCS1PublicKey", {Pub()});
  Value privDer = CallMember(x, "marshalPKCS1PrivateKey", {Priv()});
  EXPECT_EQ(static_cast<unsigned char>(BytesOf(pubDer)[0]), 0x30u);  // a DER SEQUENCE
  Value pub2 = CallMember(x, "parsePKCS1PublicKey", {pubDer});
  Value priv2 = CallMember(x, "parsePKCS1PrivateKey", {privDer});
  EXPECT_EQ(GetName(pub2), "rsa.publicKey");
  EXPECT_EQ(GetName(priv2), "rsa.privateKey");
  Value rsa = Obj("rsa");
  Value sig = CallMember(rsa, "sign", {Priv(), S("m"), S("sha256")});
  // The original private key signs and the reparsed public key verifies, which shows that the
  // marshalled form kept the key intact.
  EXPECT_TRUE(CallMember(rsa, "verify", {pub2, S("m"), sig, S("sha256")}).AsBool());
  Value sig2 = CallMember(rsa, "sign", {priv2, S("m"), S("sha256")});
  // PKCS#1 v1.5 signatures have no random part, so equal bytes show that the reparsed private key
  // is the same key.
  EXPECT_EQ(BytesOf(sig), BytesOf(sig2));
  // DER has one encoding for a given value, so parsing and marshalling again must give identical
  // bytes.
  EXPECT_EQ(BytesOf(CallMember(x, "marshalPKCS1PublicKey", {pub2})), BytesOf(pubDer));

  EXPECT_EQ(Raised([&] { CallMember(x, "marshalPKCS1PrivateKey", {Pub()}); }), "Error: 参数类型错误");
  EXPECT_EQ(Raised([&] { CallMember(x, "marshalPKCS1PublicKey", {}); }), "Error: 参数错误");
  EXPECT_EQ(Raised([&] { CallMember(x, "parsePKCS1PublicKey", {NewObject()}); }), "Error: 参数类型错误");
  // A private key's bytes are no public key, junk is no key, trailing bytes are refused.
  EXPECT_NE(Raised([&] { CallMember(x, "parsePKCS1PublicKey", {privDer}); }), "");
  EXPECT_NE(Raised([&] { CallMember(x, "parsePKCS1PrivateKey", {S("junk")}); }), "");
  // A valid key with one byte added, so only the check for leftover input can refuse it.
  std::string extra = BytesOf(pubDer) + "x";
  EXPECT_NE(Raised([&] { CallMember(x, "parsePKCS1PublicKey", {NewBuffer(extra)}); }), "");
}

TEST(Pem, EncodeForms) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Zeta", "1"}, {"Alpha", "2"}, {"Proc-Type", "4,ENCRYPTED"}};
  std::string out;
  // 49 bytes are one more than a full line: 48 bytes become 64 Base64 characters, and the last one
  // becomes "YQ==" on a line of its own. Proc-Type goes first and the other headers are sorted,
  // whatever order they were given in.
  ASSERT_TRUE(crypto::EncodePem("TEST", headers, std::string(49, 'a'), out));
  EXPECT_EQ(out,
            "-----BEGIN TEST-----\n"
            "Proc-Type: 4,ENCRYPTED\n"
            "Alpha: 2\n"
            "Zeta: 1\n"
            "\n"
            "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\n"
            "YQ==\n"
            "-----END TEST-----\n");
  // With no headers and no body there is neither a blank line nor a Base64 line. The same string
  // is passed again and must be replaced, not appended to.
  ASSERT_TRUE(crypto::EncodePem("E", {}, "", out));
  EXPECT_EQ(out, "-----BEGIN E-----\n-----END E-----\n");
  // A colon separates a header's key from its value, so a key that contains one cannot be written
  // and the call returns false.
  EXPECT_FALSE(crypto::EncodePem("E", {{"a:b", "x"}}, "", out));

  Value pem = Obj("pem");
  // Only a type: the body is the word undefined.
  Value b = CallMember(pem, "encode", {Options({{"type", S("T")}})});
  EXPECT_EQ(BytesOf(b), "-----BEGIN T-----\ndW5kZWZpbmVk\n-----END T-----\n");
  // B is set before A, yet the output has A first. The number given for A is not turned into text:
  // its header is written with an empty value.
  Object* h = Options({{"B", S("v")}, {"A", N(1)}});
  b = CallMember(pem, "encode", {Options({{"type", S("T")}, {"body", NewBuffer("hi")}, {"headers", h}})});
  EXPECT_EQ(BytesOf(b), "-----BEGIN T-----\nA: \nB: v\n\naGk=\n-----END T-----\n");
  b = CallMember(pem, "encode", {Options({{"type", S("T")}, {"headers", Options({{"a:b", S("v")}})}})});
  // A refused header key reaches the script as an empty buffer and not as an error.
  EXPECT_EQ(BytesOf(b), "");
  EXPECT_EQ(Raised([&] { CallMember(pem, "encode", {}); }), "Error: 参数错误");
  EXPECT_EQ(Raised([&] { CallMember(pem, "encode", {S("x")}); }), "Error: 参数类型错误");
  EXPECT_EQ(Raised([&] { CallMember(pem, "encode", {Options({{"type", NewObject()}})}); }), "Error: 参数类型错误");
}

TEST(Pem, Decode) {
  // The rows cover what the decoder tolerates and what it rejects. CRLF line ends, spaces inside
  // the Base64 and spaces after the end line are accepted, but missing padding is not. A damaged
  // block is skipped and the search goes on, so the row with "bad!" yields block B, while two good
  // blocks yield the first.
  struct Case {
    const char* text;
    bool found;
    const char* type;
    const char* body;
    size_t headers;
  } cases[] = {
      {"junk\n-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\neA==\n-----END B-----\n", true, "A", "hi", 0},
      {"-----BEGIN A-----\r\nK: v\r\n\r\naG\r\n k=\r\n-----END A-----  \r\n", true, "A", "hi", 1},
      {"-----BEGIN E-----\n-----END E-----\n", true, "E", "", 0},
      {"-----BEGIN A-----\naGk=\n-----END B-----\n", false, "", "", 0},        // end does not match
      {"-----BEGIN A-----\na$Gk=\n-----END A-----\n", false, "", "", 0},        // not Base64
      {"-----BEGIN A-----\naGk\n-----END A-----\n", false, "", "", 0},          // unpadded
      {"-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\neA==\n-----END B-----\n", true, "A", "hi", 0},
      {"-----BEGIN A-----\nbad!\n-----END A-----\n-----BEGIN B-----\neA==\n-----END B-----\n", true, "B", "x", 0},
      {"no block at all", false, "", "", 0},
      {"-----BEGIN A-----", false, "", "", 0},
  };
  for (const Case& c : cases) {
    crypto::PemBlock b;
    ASSERT_EQ(crypto::DecodePem(c.text, b), c.found) << c.text;
    // The other columns hold only placeholders when no block is expected.
    if (!c.found) continue;
    EXPECT_EQ(b.type, c.type);
    EXPECT_EQ(b.body, c.body);
    EXPECT_EQ(b.headers.size(), c.headers);
  }
  Value pem = Obj("pem");
  Value o = CallMember(pem, "decode", {S("-----BEGIN A-----\nK: v\n\naGk=\n-----END A-----\n")});
  ASSERT_TRUE(IsKind(o, Kind::Object));
  EXPECT_EQ(o.As<Object>()->Get(Intern("type")).AsString()->view(), "A");
  EXPECT_EQ(BytesOf(o.As<Object>()->Get(Intern("body"))), "hi");
  EXPECT_EQ(o.As<Object>()->Get(Intern("headers")).As<Object>()->Get(Intern("K")).AsString()->view(), "v");
  // DecodePem reports a missing block by returning false, whereas the script function raises.
  EXPECT_EQ(Raised([&] { CallMember(pem, "decode", {S("nothing")}); }), "Error: 解码失败");
  EXPECT_EQ(Raised([&] { CallMember(pem, "decode", {NewObject()}); }), "Error: 参数类型错误");
  EXPECT_EQ(Raised([&] { CallMember(pem, "decode", {}); }), "Error: 参数错误");
}

// A self-signed certificate made with OpenSSL: its PEM text decodes to the DER bytes of the
// certificate, and the key inside, in PKCS#1 form, verifies what the private key signs.
TEST(Pem, CertificateFromOpenSsl) {
  // The certificate uses the shared pair, so that a signature made with the script's private key
  // can be checked at the end against the key read out of the certificate.
  auto* key = AsRsaKey(Priv(), true);
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASSERT_NE(cert, nullptr);
  // X.509 numbers versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 42);
  // The offsets are seconds from now, which makes the certificate valid for one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key->Key());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zarn test"), -1, -1, 0);
  // The issuer is the subject's own name, as a self-signed certificate requires.
  X509_set_issuer_name(cert, name);
  // Signing comes after every field is set, because the signature covers them. The call returns
  // the signature's size, hence the check for more than 0.
  ASSERT_GT(X509_sign(cert, key->Key(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // A null der makes OpenSSL allocate the output. It is copied into derBytes and then released
  // with OPENSSL_free.
  int derLen = i2d_X509(cert, &der);
  ASSERT_GT(derLen, 0);
  std::string derBytes(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* text = nullptr;
  // The pointer leads into memory owned by the BIO, so the text must be copied before BIO_free.
  long textLen = BIO_get_mem_data(bio, &text);
  std::string pemText(text, static_cast<size_t>(textLen));
  BIO_free(bio);

  // The line in front shows that text before the BEGIN line is passed over.
  Value block = CallMember(Obj("pem"), "decode", {S("leading text\n" + pemText)});
  Object* o = block.As<Object>();
  EXPECT_EQ(o->Get(Intern("type")).AsString()->view(), "CERTIFICATE");
  EXPECT_EQ(BytesOf(o->Get(Intern("body"))), derBytes);

  // Our encoder writes the same text OpenSSL wrote.
  Value again = CallMember(Obj("pem"), "encode", {Options({{"type", S("CERTIFICATE")}, {"body", o->Get(Intern("body"))}})});
  EXPECT_EQ(BytesOf(again), pemText);

  // The certificate's public key in PKCS#1 DER, parsed by x509.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(derBytes.data());
  // d2i_X509 moves the pointer it is given past the bytes it reads, which is why p is separate
  // from derBytes.
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(derBytes.size()));
  ASSERT_NE(parsed, nullptr);
  // This key is borrowed from parsed and must not be freed here. The encoder has to finish with it
  // before X509_free.
  EVP_PKEY* certKey = X509_get0_pubkey(parsed);
  unsigned char* pk = nullptr;
  size_t pkLen = 0;
  // For an RSA public key "type-specific" selects the PKCS#1 form, the one parsePKCS1PublicKey
  // reads, and not the wrapped form stored in a certificate.
  OSSL_ENCODER_CTX* ec = OSSL_ENCODER_CTX_new_for_pkey(certKey, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr);
  // With pk null, OpenSSL allocates the output and sets its length. The buffer is released after
  // the key has been parsed.
  ASSERT_EQ(OSSL_ENCODER_to_data(ec, &pk, &pkLen), 1);
  OSSL_ENCODER_CTX_free(ec);
  Value pub = CallMember(Obj("x509"), "parsePKCS1PublicKey", {NewBuffer(std::string_view(reinterpret_cast<char*>(pk), pkLen))});
  OPENSSL_free(pk);
  X509_free(parsed);
  X509_free(cert);
  Value sig = CallMember(Obj("rsa"), "sign", {Priv(), S("signed"), S("sha512")});
  // Succeeds only if the key that went through the certificate and both encodings still matches
  // the private key.
  EXPECT_TRUE(CallMember(Obj("rsa"), "verify", {pub, S("signed"), sig, S("sha512")}).AsBool());
}

}  // namespace
}  // namespace zarn
