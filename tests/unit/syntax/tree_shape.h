// Compact one-line forms of parse trees for table-driven tests.
#pragma once

#include <string>

#include "syntax/parse_tree.h"
#include "syntax/parser.h"

namespace zarn::syntax::testing {

// Rule nodes as Name[children] ("Context" dropped), terminals as their text.
std::string Compact(const Node* n);

// Expression nodes as Label(children) with the "Expression" ending dropped;
// names, literals and `this` as their text; other rule nodes as in Compact.
std::string Shape(const Node* n);

// Shape of the first expression of the first statement of `src`, or
// "ERROR <token>@line:col" when it does not parse.
std::string FirstExpressionShape(const std::string& src);

// "ok" or "<token>@line:col" for the first syntax error.
std::string ErrorOf(const std::string& src);

}  // namespace zarn::syntax::testing
