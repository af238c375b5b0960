/*
 * Draws tables in two passes: RenderTextTable first measures header and cells to fix the column
 * widths, then writes borders and rows padded to them. The header sets the number of columns.
 * Measuring and padding both use DisplayWidth, and they must agree or the borders no longer line
 * up.
 */
#include "modules/assert/text_table.h"

#include <algorithm>
#include <cstdint>

namespace zarn {

namespace {

bool IsWide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

void AppendBorder(std::string& out, const std::vector<size_t>& widths) {
  out += '+';
  for (size_t w : widths) {
    out.append(w + 2, '-');
    out += '+';
  }
  out += '\n';
}

void AppendRow(std::string& out, const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  out += '|';
  for (size_t i = 0; i < widths.size(); i++) {
    // A row shorter than the header gets blank cells; cells beyond the header's columns are
    // dropped.
    std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
    out += ' ';
    out += cell;
    // The width must be at least that of the cell, as the subtraction is unsigned. Width 8 and a
    // cell of 4 columns give 5 spaces, the last being the margin.
    out.append(widths[i] - DisplayWidth(cell) + 1, ' ');
    out += '|';
  }
  out += '\n';
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c = b;
    size_t len = 1;
    if (b >= 0xF0 && i + 3 < s.size()) {
      c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (b >= 0xE0 && i + 2 < s.size()) {
      // The bytes E7 94 A8 give 0x7528, which IsWide counts as two columns.
      c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (b >= 0xC0 && i + 1 < s.size()) {
      c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    // Control characters (tabs, line feeds in a message) take no room of their own.
    if (c >= 0x20) w += IsWide(c) ? 2 : 1;
    i += len;
  }
  return w;
}

std::string RenderTextTable(const std::vector<std::string>& header,
                            const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size());
  for (size_t i = 0; i < header.size(); i++) widths[i] = DisplayWidth(header[i]);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size() && i < widths.size(); i++) widths[i] = std::max(widths[i], DisplayWidth(r[i]));
  }
  std::string out;
  AppendBorder(out, widths);
  AppendRow(out, header, widths);
  AppendBorder(out, widths);
  for (const auto& r : rows) AppendRow(out, r, widths);
  AppendBorder(out, widths);
  return out;
}

}  // namespace zarn
