// Column kinds by database type name and the conversion of driver values, per driver.
#include "database/sql/sql_scan.h"

#include <gtest/gtest.h>

#include "value/error.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn::sql {
namespace {

// Runs CreateScans on a single column and returns the kind chosen for it. The array flag is
// written only when the caller passes a pointer, so tests that care about the kind alone can leave
// it out.
ColKind KindOf(DriverId d, const std::string& type, BigintTo b = BigintTo::Default, bool* array = nullptr) {
  std::vector<Column> cols{{"c", type}};
  ScanTarget t = CreateScans(d, cols, b)[0];
  if (array) *array = t.array;
  return t.kind;
}

// Type names match exactly and by case: "int" falls back to String, as do names without a rule of
// their own, such as DECIMAL. The BigintTo choice acts on BIGINT alone; SMALLINT and UNSIGNED
// BIGINT stay Int whatever is asked for.
TEST(SqlScan, MysqlKinds) {
  struct Case {
    const char* type;
    BigintTo b;
    ColKind want;
  } cases[] = {
      {"TINYINT", BigintTo::Default, ColKind::Int},    {"SMALLINT", BigintTo::String, ColKind::Int},
      {"MEDIUMINT", BigintTo::Default, ColKind::Int},  {"INT", BigintTo::Default, ColKind::Int},
      {"YEAR", BigintTo::Default, ColKind::Int},       {"BIGINT", BigintTo::Default, ColKind::Int},
      {"BIGINT", BigintTo::String, ColKind::String},   {"BIGINT", BigintTo::BigInt, ColKind::BigInt},
      {"UNSIGNED BIGINT", BigintTo::BigInt, ColKind::Int}, {"FLOAT", BigintTo::Default, ColKind::Float},
      {"DOUBLE", BigintTo::Default, ColKind::Float},   {"BLOB", BigintTo::Default, ColKind::Blob},
      {"MEDIUMBLOB", BigintTo::Default, ColKind::String}, {"JSON", BigintTo::Default, ColKind::Json},
      {"DECIMAL", BigintTo::Default, ColKind::String}, {"DATETIME", BigintTo::Default, ColKind::String},
      {"int", BigintTo::Default, ColKind::String},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(DriverId::Mysql, c.type, c.b), c.want) << c.type;
}

// A leading underscore marks an array, and the kind is then that of its elements. Arrays don't
// always follow the scalar rule: INT8 obeys BigintTo but _INT8 stays Int, and JSONB is Json while
// _JSONB is String. TIMESTAMPTZ is String although TIMESTAMP is DateTime.
TEST(SqlScan, PostgresKinds) {
  struct Case {
    const char* type;
    BigintTo b;
    ColKind want;
    bool array;
  } cases[] = {
      {"INT2", BigintTo::Default, ColKind::Int, false},      {"INT8", BigintTo::Default, ColKind::Int, false},
      {"INT8", BigintTo::String, ColKind::String, false},    {"INT8", BigintTo::BigInt, ColKind::BigInt, false},
      {"INT4", BigintTo::BigInt, ColKind::Int, false},       {"INTERVAL", BigintTo::Default, ColKind::String, false},
      {"FLOAT4", BigintTo::Default, ColKind::Float, false},  {"BOOL", BigintTo::Default, ColKind::Bool, false},
      {"BYTEA", BigintTo::Default, ColKind::Blob, false},    {"JSONB", BigintTo::Default, ColKind::Json, false},
      {"TIMESTAMP", BigintTo::Default, ColKind::DateTime, false}, {"TIMESTAMPTZ", BigintTo::Default, ColKind::String, false},
      {"DATE", BigintTo::Default, ColKind::Date, false},     {"TIME", BigintTo::Default, ColKind::Time, false},
      {"_INT8", BigintTo::BigInt, ColKind::Int, true},       {"_INTERVAL", BigintTo::Default, ColKind::String, true},
      {"_FLOAT8", BigintTo::Default, ColKind::Float, true},  {"_BOOL", BigintTo::Default, ColKind::Bool, true},
      {"_BYTEA", BigintTo::Default, ColKind::Blob, true},    {"_TIMESTAMP", BigintTo::Default, ColKind::DateTime, true},
      {"_DATE", BigintTo::Default, ColKind::Date, true},     {"_TIME", BigintTo::Default, ColKind::Time, true},
      {"_JSONB", BigintTo::Default, ColKind::String, true},  {"NUMERIC", BigintTo::Default, ColKind::String, false},
  };
  for (const Case& c : cases) {
    // Starts false on each pass, so a flag from the row before can't satisfy the check below.
    bool array = false;
    EXPECT_EQ(KindOf(DriverId::Postgres, c.type, c.b, &array), c.want) << c.type;
    EXPECT_EQ(array, c.array) << c.type;
  }
}

// Only the exact names INTEGER, REAL and BLOB get their own kind. Other names, and a column with
// no type name, read as Text, and BigintTo doesn't change that.
TEST(SqlScan, SqliteKinds) {
  EXPECT_EQ(KindOf(DriverId::Sqlite3, "INTEGER"), ColKind::Integer);
  EXPECT_EQ(KindOf(DriverId::Sqlite3, "REAL"), ColKind::Real);
  EXPECT_EQ(KindOf(DriverId::Sqlite3, "BLOB"), ColKind::Blob);
  EXPECT_EQ(KindOf(DriverId::Sqlite3, "INT"), ColKind::Text);
  EXPECT_EQ(KindOf(DriverId::Sqlite3, ""), ColKind::Text);
  EXPECT_EQ(KindOf(DriverId::Sqlite3, "BIGINT", BigintTo::BigInt), ColKind::Text);
}

// These builders fill the DriverValue in the order tag, integer, float, text, and leave the slots
// that the tag doesn't use at zero or empty.
DriverValue Int(int64_t i) { return DriverValue{DriverValue::Int, i, 0, {}}; }
DriverValue Float(double f) { return DriverValue{DriverValue::Float, 0, f, {}}; }
DriverValue Bytes(std::string_view s) { return DriverValue{DriverValue::Bytes, 0, 0, s}; }
DriverValue Text(std::string_view s) { return DriverValue{DriverValue::Text, 0, 0, s}; }
DriverValue Time(std::string_view s) { return DriverValue{DriverValue::Time, 0, 0, s}; }

// Scans one value and serialises the result, so a test can compare plain text. Quotes in the
// expected text tell a string from a number: 42 is a number, "5" in quotes is a string.
std::string Json(DriverId d, ColKind k, const DriverValue& v, bool array = false) {
  return JsToJson(Scan(d, ScanTarget{k, array}, v, Column{"c", ""}));
}

// For these rows a value that doesn't fit its kind reads as null and doesn't throw. MySQL Int
// takes the float 2.0 but not the text "2.0", and 18446744073709551615 is null because it exceeds
// int64. 9007199254740993 is 2^53 + 1, which a double can't hold, so Int gives ...992 while String
// and BigInt keep each digit. PostgreSQL times lose their fraction: 03:04:05.5 becomes 03:04:05.
TEST(SqlScan, ReadingRules) {
  struct Case {
    DriverId d;
    ColKind k;
    DriverValue v;
    const char* want;
  } cases[] = {
      {DriverId::Mysql, ColKind::Int, Bytes("42"), "42"},
      {DriverId::Mysql, ColKind::Int, Bytes("2.0"), "null"},
      {DriverId::Mysql, ColKind::Int, Float(2.0), "2"},
      {DriverId::Mysql, ColKind::Int, Float(2.5), "null"},
      {DriverId::Mysql, ColKind::Int, Bytes("18446744073709551615"), "null"},
      {DriverId::Mysql, ColKind::Int, Bytes("9007199254740993"), "9007199254740992"},
      {DriverId::Mysql, ColKind::String, Bytes("9007199254740993"), "\"9007199254740993\""},
      {DriverId::Mysql, ColKind::BigInt, Bytes("9007199254740993"), "\"9007199254740993\""},
      {DriverId::Mysql, ColKind::Float, Bytes("1.25"), "1.25"},
      {DriverId::Mysql, ColKind::Float, Bytes("x"), "null"},
      {DriverId::Mysql, ColKind::Blob, Bytes("hi"), "\"aGk=\""},
      {DriverId::Mysql, ColKind::Json, Bytes("{\"a\":[1]}"), "{\"a\":[1]}"},
      {DriverId::Mysql, ColKind::String, Bytes("12.50"), "\"12.50\""},
      {DriverId::Sqlite3, ColKind::Text, Float(0.1), "\"0.1\""},
      {DriverId::Sqlite3, ColKind::Text, Int(-7), "\"-7\""},
      {DriverId::Sqlite3, ColKind::Integer, Text("abc"), "null"},
      {DriverId::Sqlite3, ColKind::Real, Int(3), "3"},
      {DriverId::Sqlite3, ColKind::Blob, DriverValue{}, "null"},
      {DriverId::Postgres, ColKind::Int, Int(5), "5"},
      {DriverId::Postgres, ColKind::String, Int(5), "\"5\""},
      {DriverId::Postgres, ColKind::String, Float(1.5), "null"},
      {DriverId::Postgres, ColKind::String, Time("2024-01-02 03:04:05+02"), "null"},
      {DriverId::Postgres, ColKind::DateTime, Time("2024-01-02 03:04:05.678"), "\"2024-01-02 03:04:05\""},
      {DriverId::Postgres, ColKind::Date, Time("2024-01-02"), "\"2024-01-02\""},
      {DriverId::Postgres, ColKind::Time, Time("03:04:05.5"), "\"03:04:05\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.d, c.k, c.v), c.want) << c.want;
}

// An array converts whole or not at all: one NULL, nested or unparsable element turns the entire
// result into null, not just that element.
TEST(SqlScan, PostgresArrays) {
  EXPECT_EQ(Json(DriverId::Postgres, ColKind::Int, Bytes("{1,2,3}"), true), "[1,2,3]");
  EXPECT_EQ(Json(DriverId::Postgres, ColKind::Int, Bytes("{1,NULL}"), true), "null");
  EXPECT_EQ(Json(DriverId::Postgres, ColKind::Int, Bytes("{{1},{2}}"), true), "null");
  EXPECT_EQ(Json(DriverId::Postgres, ColKind::Int, Bytes("{1.5}"), true), "null");
  // A comma inside quotes belongs to the element, and \" stands for a plain quote, so this gives
  // three elements: a,b then c"d then e.
  EXPECT_EQ(Json(DriverId::Postgres, ColKind::String, Bytes("{\"a,b\",\"c\\\"d\",e}"), true), "[\"a,b\",\"c\\\"d\",\"e\"]");
  EXPECT_EQ(Json(DriverId::Postgres, ColKind::Bool, Bytes("{t,f}"), true), "[true,false]");
  // Date arrays read as null even when the element is well formed, although CreateScans does give
  // _DATE the kind Date with the array flag.
  EXPECT_EQ(Json(DriverId::Postgres, ColKind::Date, Bytes("{2024-01-02}"), true), "null");
  EXPECT_EQ(Json(DriverId::Postgres, ColKind::Float, Bytes("{}"), true), "[]");
}

// Unlike the null results in ReadingRules, these pairs of kind and value throw. The driver
// matters: Bytes("42") is a valid Int for MySQL, while PostgreSQL refuses Bytes for a scalar Int.
TEST(SqlScan, RequiredKindsFail) {
  Column col{"c", ""};
  EXPECT_THROW(Scan(DriverId::Sqlite3, ScanTarget{ColKind::Blob}, Text("x"), col), ScanFailure);
  EXPECT_THROW(Scan(DriverId::Postgres, ScanTarget{ColKind::Int}, Bytes("1"), col), ScanFailure);
  EXPECT_THROW(Scan(DriverId::Postgres, ScanTarget{ColKind::Date}, Bytes("x"), col), ScanFailure);
  try {
    // Malformed JSON surfaces as a script exception holding a SyntaxError, not as a ScanFailure,
    // so it needs its own catch.
    Scan(DriverId::Mysql, ScanTarget{ColKind::Json}, Bytes("{bad"), col);
    // Reached only if Scan returns normally; without it the test would pass when nothing is
    // thrown.
    ADD_FAILURE() << "no failure";
  } catch (const ScriptException& e) {
    EXPECT_EQ(GetName(e.value()), "SyntaxError");
  }
}

TEST(SqlScan, NumberTexts) {
  int64_t n;
  // The lowest int64 value. Its magnitude, 9223372036854775808, is one more than the highest
  // int64, so the same digits without the sign must be refused on the next line.
  EXPECT_TRUE(ParseInt64Text("-9223372036854775808", n));
  EXPECT_FALSE(ParseInt64Text("9223372036854775808", n));
  // The whole text must be a number: a leading blank isn't skipped, and empty text is a failure,
  // not zero.
  EXPECT_FALSE(ParseInt64Text(" 1", n));
  EXPECT_FALSE(ParseInt64Text("", n));
  // Scripts write numbers with an exponent from 1e21 upwards. Below that the digits are written
  // out, so 1234567 must not shorten to 1.23457e+06, as a default six-digit format would have it.
  EXPECT_EQ(FloatText(1e21), "1e+21");
  EXPECT_EQ(FloatText(1234567), "1234567");
}

}  // namespace
}  // namespace zarn::sql
