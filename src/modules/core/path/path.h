#pragma once
// The member `path` of "core": lexical path handling with this platform's rules (the
// separator "/", the list separator ":"); only `resolve` looks at the machine.
#include <initializer_list>
#include <string>
#include <string_view>

#include "value/native.h"

namespace zarn {

DefaultObject* NewUtilPath();

// The lexical helpers, shared with `fs`.
namespace corepath {

inline constexpr char kSeparator = '/';
inline constexpr char kListSeparator = ':';

// Lexical clean-up: one separator between elements, "." dropped, ".." removes the element
// before it (kept at the start of a relative path, dropped at the root), no trailing
// separator but at the root; the empty result is ".".
std::string Clean(std::string_view p);
// The non-empty parts joined by the separator and cleaned; "" when every part is empty.
std::string JoinParts(std::initializer_list<std::string_view> parts);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p);
// The last element ("." for the empty path, "/" for separators only).
std::string Base(std::string_view p);
// The suffix of the last element from its last dot, or "".
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace corepath

}  // namespace zarn
