// A readable listing of a parse tree: one node per line, two spaces per level;
// rule nodes by type name, terminals by symbolic token name and quoted text
// (line breaks and tabs escaped). Used by zarn-dump and the tree tests.
#pragma once

#include <string>

#include "syntax/parse_tree.h"

namespace zarn::syntax {

std::string DumpParseTree(const Node* root);

}  // namespace zarn::syntax
