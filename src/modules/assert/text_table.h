#pragma once
// A console text table: a header row and data rows between ASCII borders, columns as wide
// as their widest cell (East Asian wide characters count two columns).
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// The table's lines, each ending in a line feed.
std::string RenderTextTable(const std::vector<std::string>& header,
                            const std::vector<std::vector<std::string>>& rows);

// Display columns of UTF-8 text.
size_t DisplayWidth(std::string_view text);

}  // namespace zarn
