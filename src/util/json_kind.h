// The kind of a JSON value as the options decoders name it in their failure texts
// ("json: cannot unmarshal number 1.5 into field …").
#pragma once

#include <string>

namespace zarn {

template <typename Json>
std::string JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number " + v.dump();
    default: return v.type_name();
  }
}

}  // namespace zarn
