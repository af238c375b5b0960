#pragma once
// The member `crypto` of "core": digests, identifiers, the snowflake generator and the
// cipher objects aes, des, rsa, pem and x509.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/cell.h"
#include "value/native.h"

namespace zarn {

DefaultObject* NewUtilCrypto();

// The cipher objects hanging off the member (each built once by NewUtilCrypto).
DefaultObject* NewAesOrDes(std::string_view cipher);  // "aes" or "des"
DefaultObject* NewRsa();
DefaultObject* NewPem();
DefaultObject* NewX509();

namespace crypto {

// Identifiers, as the script functions give them.
std::string NewUuid();
std::string NewUlid();
std::string NewNanoId();  // raises "Error" when the random source fails

// The next snowflake identifier of a node; raises "Error" "nodeID 超出范围" or
// "ID生成错误:时间倒退了，请等待".
uint64_t NextSnowflakeId(int64_t node, Context* ctx);
// Milliseconds since 1970 as the generator reads them; tests replace the clock (nullptr
// restores the system clock).
using SnowflakeClock = int64_t (*)();
void SetSnowflakeClock(SnowflakeClock clock);

// Block-cipher job of aes/des.
enum class Cipher { Aes, Des };
enum class Mode { Ecb, Cbc, Cfb, Ofb, Ctr };
enum class Padding { None, Zero, Pkcs5, Pkcs7, Iso10126 };
Mode ModeByName(std::string_view upper);
Padding PaddingByName(std::string_view upper);
// The encrypted or decrypted bytes; false (`out` empty, `why` the failure text) when the
// job fails.
bool RunCipher(Cipher cipher, bool encrypt, Mode mode, Padding padding, std::string_view key,
               std::string_view iv, std::string_view data, std::string& out, std::string* why = nullptr);

// The PEM text of one block (headers: name and value pairs in any order); false when a
// header name holds a colon.
bool EncodePem(std::string_view type, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body, std::string& out);
struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order of the text
  std::string body;
};
// The first well-formed block of the text; false when there is none.
bool DecodePem(std::string_view text, PemBlock& out);

}  // namespace crypto
}  // namespace zarn
