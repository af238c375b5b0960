// The workbook pieces a script cannot reach one by one: cell references, number formats,
// the zip container's limits and the XML reader's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/excel/workbook.h"
#include "modules/excel/xml.h"
#include "modules/excel/zip_io.h"

namespace zarn::excel {

TEST(ExcelRef, ParsesAndNames) {
  struct Case {
    const char* ref;
    bool ok;
    uint32_t col, row;
  } cases[] = {{"A1", true, 1, 1},       {"b3", true, 2, 3},        {"XFD1048576", true, 16384, 1048576},
               {"AA10", true, 27, 10},   {"XFE1", false, 0, 0},     {"A1048577", false, 0, 0},
               {"A0", false, 0, 0},      {"A01", false, 0, 0},      {"1A", false, 0, 0},
               {"A", false, 0, 0},       {"", false, 0, 0},         {"A1x", false, 0, 0},
               {"ZZZZZZZZ1", false, 0, 0}};
  // Letters count in base 26 without a zero digit: XFD is 24*676 + 6*26 + 4 = 16384, the last
  // column allowed, so XFE is refused. Eight letters would pass 32 bits if they were simply summed
  // up, and must fail rather than wrap into a valid column. Lower case is accepted, a row with a
  // leading zero is not.
  for (const Case& c : cases) {
    uint32_t col = 0, row = 0;
    EXPECT_EQ(ParseCellRef(c.ref, col, row), c.ok) << c.ref;
    if (c.ok) {
      EXPECT_EQ(col, c.col) << c.ref;
      EXPECT_EQ(row, c.row) << c.ref;
    }
  }
  EXPECT_EQ(CellRefName(1, 1), "A1");
  EXPECT_EQ(CellRefName(26, 2), "Z2");
  // Column 26 is still the single letter Z; 27 starts the two-letter names, as there is no zero
  // digit.
  EXPECT_EQ(CellRefName(27, 3), "AA3");
  EXPECT_EQ(CellRefName(16384, 9), "XFD9");
}

TEST(ExcelFormat, Codes) {
  struct Case {
    double v;
    const char* code;
    const char* want;
  } cases[] = {
      {42, "General", "42"},
      {0.1, "General", "0.1"},
      {1e20, "General", "1e+20"},
      {-3.5, "General", "-3.5"},
      {2.5, "0", "3"},
      {2.25, "0.0", "2.3"},
      {1.005, "0.00", "1.01"},
      {-2.5, "0", "-3"},
      {1234.567, "#,##0.00", "1,234.57"},
      {-1234567, "#,##0", "-1,234,567"},
      {0.1234, "0.00%", "12.34%"},
      {-5, "#,##0 ;(#,##0)", "(5)"},
      {2.25, "0.0\" kg\"", "2.3 kg"},
      {-0.001, "0.00", "0.00"},
      {45292, "mm-dd-yy", "01-01-24"},
      {45292.75, "yyyy-mm-dd hh:mm:ss", "2024-01-01 18:00:00"},
      {45292.75, "h:mm AM/PM", "6:00 PM"},
      {60, "yyyy-mm-dd", "1900-02-29"},
      {61, "yyyy-mm-dd", "1900-03-01"},
      {1, "d-mmm-yy", "1-Jan-00"},
      {1.5, "[h]:mm:ss", "36:00:00"},
      {45293, "dddd mmmm", "Tuesday January"},
  };
  // Halves round away from zero on the decimal text: 1.005 is stored slightly below that value and
  // still gives 1.01. A result that rounds to zero loses its minus sign. Dates count days, with
  // serial 60 as the 29 February 1900 of the Excel calendar, so 61 is 1 March; the fraction is the
  // time, and .75 is 18:00. With [h] the hours are not cut at a day: 1.5 gives 36.
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.code << " " << c.v;
}

TEST(ExcelZip, RoundTripAndLimits) {
  std::vector<std::pair<std::string, std::string>> parts = {{"a.xml", "<a/>"}, {"empty", ""},
                                                            {"big", std::string(100000, 'x')}};
  std::string zip = WriteZip(parts);
  std::vector<ZipEntry> got;
  std::string err;
  ASSERT_TRUE(ReadZip(zip, got, err)) << err;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].data, parts[2].second);
  EXPECT_EQ(got[1].data, "");

  got.clear();
  // The 100000 bytes of "big" are above both smaller limits and below the third, 1048576. The
  // message has to name the entry that was refused.
  EXPECT_FALSE(ReadZip(zip, got, err, ZipLimits{4096, 1000, 1 << 20}));
  EXPECT_EQ(err, "zip: entry big is too large");
  // Every truncation is refused without a crash.
  for (size_t n = 0; n < zip.size(); n += 7) {
    got.clear();
    EXPECT_FALSE(ReadZip(zip.substr(0, n), got, err));
  }
  // A flipped data byte is caught by the inflater or the checksum.
  std::string bad = zip;
  // A local zip header has 30 fixed bytes and the name a.xml takes 5 more, so index 40 lies behind
  // both.
  bad[40] ^= 0x55;
  got.clear();
  EXPECT_FALSE(ReadZip(bad, got, err));
}

TEST(ExcelXml, ParsesAndRefuses) {
  std::string err;
  auto doc = ParseXml("<?xml version=\"1.0\"?><!-- c --><x:a xmlns:x=\"u\" k='v&amp;&#x4E2D;'>t<b/>&lt;<![CDATA[<raw>]]></x:a>", err);
  ASSERT_TRUE(doc) << err;
  EXPECT_EQ(doc->name, "a");
  EXPECT_EQ(*doc->Attr("k"), "v&中");
  // The text joins all character pieces of the element in order: the plain "t", the decoded entity
  // and the raw CDATA content. The child b between them adds nothing.
  EXPECT_EQ(doc->text, "t<<raw>");
  EXPECT_TRUE(doc->Child("b"));
  for (const char* bad : {"", "<a>", "<a></b>", "<a/><b/>", "text", "<a k=v/>", "<a>&bogus;</a>", "<a>&#0;</a>",
                          "<a><!-- open</a>", "<a k=\"1\"", "<a>&#xD800;</a>"}) {
    EXPECT_FALSE(ParseXml(bad, err)) << bad;
  }
  EXPECT_FALSE(ParseXml(std::string(300, '<') , err));
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  EXPECT_FALSE(ParseXml(deep, err));
  // The 300 open tags also lack their end tags, so a plain refusal would prove little. The exact
  // message shows that the depth limit stopped the parse.
  EXPECT_EQ(err, "XML syntax error: elements nested too deeply");
}

TEST(ExcelWorkbook, SheetRules) {
  Workbook wb;
  EXPECT_EQ(wb.NewSheet("Two"), 1);
  // Sheet names compare without regard to case, and an existing name returns its index instead of
  // adding a second sheet.
  EXPECT_EQ(wb.NewSheet("two"), 1);
  for (const char* bad : {"", "a:b", "a\\b", "a?", "a*", "[a]", "'a", "a'", "0123456789012345678901234567890x"})
    EXPECT_EQ(wb.NewSheet(bad), -1) << bad;
  // The length limit counts characters, not bytes: each of these takes three bytes in UTF-8.
  EXPECT_EQ(wb.NewSheet("中文名字中文名字中文名字中文名字中文名字中文名字中文名字中文"), 2);  // 31 characters
  EXPECT_TRUE(wb.DeleteSheet("Sheet1"));
  EXPECT_TRUE(wb.DeleteSheet("TWO"));
  // By now only one sheet is left, and a workbook must keep at least one.
  EXPECT_FALSE(wb.DeleteSheet(wb.Sheets()[0].name));
  Workbook back;
  std::string err;
  ASSERT_TRUE(back.Load(wb.Save(), err)) << err;
  EXPECT_EQ(back.Sheets().size(), 1u);
}

}  // namespace zarn::excel
