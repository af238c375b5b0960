#pragma once
// Decoding of the quoted texts of string literals and quoted property names.
#include <string>
#include <string_view>

namespace zarn {

// Decodes a double-quoted text (quotes included): \a \b \f \n \r \t \v \\ \" , \xHH (one byte),
// \ooo (three octal digits, at most 255: one byte), \uHHHH and \UHHHHHHHH (a code point in
// UTF-8; surrogates and values above 10FFFF refused). A bare double quote or line feed inside,
// and any other escape, fail. Returns false on failure (out is then unspecified).
bool UnquoteDouble(std::string_view quoted, std::string* out);

// A string literal's token text as written (single or double quotes) in the double-quoted
// form that UnquoteDouble reads: a single-quoted text loses its quotes, \' becomes ' and every
// " becomes \", then it is enclosed in double quotes. A double-quoted text is returned as is.
std::string DoubleQuotedForm(std::string_view literal);

}  // namespace zarn
