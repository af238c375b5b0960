#pragma once
// Column kinds: chosen once per result from each column's database type name, then used to
// turn every value of that column into a script value.
#include <cstdint>
#include <string>
#include <vector>

#include "database/sql/driver.h"
#include "value/value.h"

namespace zarn::sql {

enum class DriverId : uint8_t { Mysql, Postgres, Sqlite3, Sqlserver };

enum class ColKind : uint8_t { Int, BigInt, Float, String, Blob, Json, Bool, Date, Time, DateTime, Integer, Real, Text, Uuid };

// What the option BigintToType asks of 64-bit integer columns.
enum class BigintTo : uint8_t { Default, String, BigInt };

struct ScanTarget {
  ColKind kind = ColKind::String;
  bool array = false;  // a PostgreSQL array type
};

// A column value of another kind than its column kind requires.
struct ScanFailure {
  std::string text;
};

std::vector<ScanTarget> MysqlCreateScans(const std::vector<Column>& cols, BigintTo b);
std::vector<ScanTarget> PostgresCreateScans(const std::vector<Column>& cols, BigintTo b);
std::vector<ScanTarget> SqlserverCreateScans(const std::vector<Column>& cols, BigintTo b);
std::vector<ScanTarget> Sqlite3CreateScans(const std::vector<Column>& cols);
std::vector<ScanTarget> CreateScans(DriverId d, const std::vector<Column>& cols, BigintTo b);

// The script value of one column value; throws ScanFailure, or the SyntaxError of a JSON
// column whose text does not parse.
Value Scan(DriverId d, const ScanTarget& t, const DriverValue& v, const Column& col);

}  // namespace zarn::sql
