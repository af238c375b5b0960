#pragma once
// The workbook behind an ExcelFile: sheets of sparse cells, read from and written to
// XLSX bytes (a zip of SpreadsheetML parts). Plain C++ data; the script object owns one
// and guards it with a lock.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::excel {

struct CellData {
  enum Type : uint8_t { Text, Number, Bool, Err };
  Type type = Text;
  std::string value;    // the text, or the stored number / boolean / error text
  std::string formula;  // kept from an opened file and written back
  uint32_t style = 0;   // index into the cell formats of the styles part
};

struct Sheet {
  std::string name;
  std::map<uint32_t, std::map<uint32_t, CellData>> rows;  // row -> column -> cell, 1-based
};

class Workbook {
 public:
  // A new workbook with the one sheet "Sheet1".
  Workbook();

  // Reads XLSX bytes; false with the reason in `error`.
  bool Load(std::string_view bytes, std::string& error);
  // The workbook as XLSX bytes.
  std::string Save() const;

  // The index of the sheet after adding it (the existing one's when the name is taken), or
  // -1 for a name a workbook cannot hold.
  int NewSheet(std::string_view name);
  bool SetCellText(std::string_view sheet, std::string_view ref, std::string_view text);
  bool RenameSheet(std::string_view from, std::string_view to);
  bool DeleteSheet(std::string_view name);
  bool CellText(std::string_view sheet, std::string_view ref, std::string& out) const;
  bool Rows(std::string_view sheet, std::vector<std::vector<std::string>>& out) const;

  const std::vector<Sheet>& Sheets() const { return sheets_; }

 private:
  int Find(std::string_view name) const;
  std::string Display(const CellData& c) const;

  std::vector<Sheet> sheets_;
  size_t active_ = 0;
  std::string styles_;                    // the styles part as read; empty: the default one
  std::vector<uint32_t> xfNumFmt_;        // cell format index -> number format id
  std::map<uint32_t, std::string> fmts_;  // custom number formats by id
};

// "B3" -> column 2, row 3; false for anything outside A1:XFD1048576.
bool ParseCellRef(std::string_view ref, uint32_t& col, uint32_t& row);
std::string CellRefName(uint32_t col, uint32_t row);
// The number as the format code shows it (General, fixed, percent, thousands, dates).
std::string FormatNumber(double v, std::string_view code);

}  // namespace zarn::excel
