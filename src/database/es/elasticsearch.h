#pragma once
// The native module "es": `open` makes a client object whose members index, delete, update
// and search send one REST request each to the one configured address and give the reply
// document as an Object.
#include <string>
#include <string_view>

#include "value/cell.h"

namespace zarn::es {

// The options record of `open`.
struct Config {
  std::string Url;
};

// Decodes the JSON text of the options object; false with the decoder's text on failure.
bool DecodeConfig(std::string_view json, Config& out, std::string& error);

// One HTTP exchange with the server: method, full URL, optional JSON body. Gives false with
// the transport's text when no reply arrived; the status is not looked at.
bool Exchange(const char* method, const std::string& url, const std::string* body, std::string& reply,
              std::string& error);

// "a b/c" -> "a%20b%2Fc": index names and ids are path segments, never path syntax.
std::string PathSegment(std::string_view s);

}  // namespace zarn::es
