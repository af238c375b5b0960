// Column kinds per driver and the conversion of column values.
#include "database/sql/sql_scan.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "value/array.h"
#include "value/bigint.h"
#include "value/charset.h"
#include "value/json.h"
#include "value/string.h"

namespace zarn::sql {

namespace {

bool EndsWith(const std::string& s, std::string_view suf) {
  // The size test comes first, since the subtraction would wrap around for a text shorter than the
  // suffix.
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}
// With position 0, rfind can match at the very start and nowhere else, so it doesn't search the
// whole text.
bool StartsWith(const std::string& s, std::string_view pre) { return s.rfind(pre, 0) == 0; }

// Applies the BigintToType option to 64-bit columns. A script number is a double and holds
// integers exactly up to 2^53; String and BigInt keep all digits beyond that.
ColKind BigintKind(BigintTo b) {
  switch (b) {
    case BigintTo::String:
      return ColKind::String;
    case BigintTo::BigInt:
      return ColKind::BigInt;
    default:
      return ColKind::Int;
  }
}

const char* KindName(DriverValue::Kind k) {
  switch (k) {
    case DriverValue::Int:
      return "int64";
    case DriverValue::Float:
      return "float64";
    case DriverValue::Bool:
      return "bool";
    case DriverValue::Text:
      return "string";
    case DriverValue::Bytes:
      return "bytes";
    case DriverValue::Time:
      return "time";
    default:
      return "null";
  }
}

// Raises the error for a value whose kind doesn't fit its column, for example "sql:
// 列id需要int64类型的值, 实际为string". Recover turns it into a script error.
[[noreturn]] void Mismatch(const Column& col, const char* want, const DriverValue& v) {
  throw ScanFailure{"sql: 列" + col.name + "需要" + want + "类型的值, 实际为" + KindName(v.kind)};
}

// Returns false when the value can't be read as an integer, and the callers answer that with null.
// `out` is meaningful after true alone.
bool ReadInt(const DriverValue& v, int64_t& out) {
  switch (v.kind) {
    case DriverValue::Int:
      out = v.i;
      return true;
    case DriverValue::Float:
      // Goes through the text form, which must parse whole: 3.0 is written "3" and accepted, 3.5
      // keeps its point and is refused.
      return ParseInt64Text(FloatText(v.f), out);
    case DriverValue::Text:
    case DriverValue::Bytes:
      return ParseInt64Text(v.s, out);
    case DriverValue::Bool:
      return false;
    default:
      return false;
  }
}

bool ReadFloat(const DriverValue& v, double& out) {
  switch (v.kind) {
    case DriverValue::Int:
      out = static_cast<double>(v.i);
      return true;
    case DriverValue::Float:
      out = v.f;
      return true;
    case DriverValue::Text:
    case DriverValue::Bytes:
      // Text must be a number from end to end; booleans and times fall to the default and are
      // refused.
      return ParseFloatText(v.s, out);
    default:
      return false;
  }
}

// Gives a string for each kind but null, so it serves as the fallback for columns without a rule
// of their own.
Value ReadText(const DriverValue& v) {
  switch (v.kind) {
    case DriverValue::Text:
    case DriverValue::Bytes:
      return String::New(v.s);
    case DriverValue::Int:
      return String::New(std::to_string(v.i));
    case DriverValue::Float:
      return String::New(FloatText(v.f));
    case DriverValue::Bool:
      // The driver value keeps a boolean in its integer field, as 0 or non-zero.
      return String::New(v.i ? "true" : "false");
    case DriverValue::Time:
      return String::New(v.s);
    default:
      return Value::Null();
  }
}

Value Blob(const DriverValue& v, const Column& col) {
  // A blob must arrive as bytes; text is refused with an error and not encoded. Scan has already
  // taken out nulls, so a null column doesn't end here.
  if (v.kind != DriverValue::Bytes) Mismatch(col, "bytes", v);
  return String::New(codec::Base64Encode(v.s));
}

Value Json(const DriverValue& v, const Column& col) {
  if (v.kind != DriverValue::Bytes) Mismatch(col, "bytes", v);
  // The script gets the parsed value, not the JSON text.
  return JsonToJs(v.s);
}

// Wall-clock texts as PostgreSQL writes them in the ISO style: "YYYY-MM-DD",
// "HH:MM:SS[.f]" or "YYYY-MM-DD HH:MM:SS[.f]" (a zone after the time is dropped).
Value TimeText(ColKind k, std::string_view s) {
  std::string_view date = "0000-01-01", time = "00:00:00";
  if (s.size() >= 10 && s[4] == '-') {
    date = s.substr(0, 10);
    // Eight characters from position 11 cover HH:MM:SS and leave out fraction and zone:
    // "2024-05-06 07:08:09.123+08" yields "07:08:09". The length of 19 makes sure they are all
    // there.
    if (s.size() >= 19) time = s.substr(11, 8);
  } else if (s.size() >= 8 && s[2] == ':') {
    time = s.substr(0, 8);
  }
  std::string out;
  if (k == ColKind::Date) {
    out = date;
  } else if (k == ColKind::Time) {
    out = time;
  } else {
    out.append(date).append(" ").append(time);
  }
  return String::New(out);
}

// A one-dimensional PostgreSQL array text; false for NULL elements, nesting or bad syntax.
bool SplitPgArray(std::string_view s, std::vector<std::string>& out) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
  // `end` is the index of the closing brace, so s[i] is still a valid read when i reaches it.
  size_t i = 1, end = s.size() - 1;
  // "{}" is a valid empty array, which differs from the failure that callers turn into null.
  if (i == end) return true;
  for (;;) {
    std::string e;
    // In {1,"a,b"} the quoted element is read up to its closing quote, so its comma doesn't split
    // it and the items are 1 and a,b.
    if (s[i] == '"') {
      i++;
      for (; i < end && s[i] != '"'; i++) {
        // A backslash is dropped and the character after it taken as it is, so an escaped quote
        // doesn't end the element.
        if (s[i] == '\\' && i + 1 < end) i++;
        e += s[i];
      }
      if (i >= end) return false;
      i++;
    } else {
      if (s[i] == '{') return false;
      size_t st = i;
      while (i < end && s[i] != ',') i++;
      e.assign(s.substr(st, i - st));
      // Tested in the unquoted branch alone: a quoted "NULL" is an ordinary string of four
      // letters.
      if (e == "NULL") return false;
    }
    out.push_back(std::move(e));
    if (i == end) return true;
    if (s[i] != ',') return false;
    i++;
  }
}

Value PgArray(const ScanTarget& t, const DriverValue& v) {
  if (v.kind != DriverValue::Bytes && v.kind != DriverValue::Text) return Value::Null();
  std::vector<std::string> items;
  // `items` may hold the elements read before a failure, so it isn't used once false comes back.
  if (!SplitPgArray(v.s, items)) return Value::Null();
  Array* a = NewArray(items.size());
  for (const std::string& e : items) {
    switch (t.kind) {
      case ColKind::Int: {
        int64_t n;
        // One element that doesn't parse makes the whole column null; a partly filled array is
        // never returned.
        if (!ParseInt64Text(e, n)) return Value::Null();
        a->Push(Value::Number(static_cast<double>(n)));
        break;
      }
      case ColKind::Float: {
        double d;
        if (!ParseFloatText(e, d)) return Value::Null();
        a->Push(Value::Number(d));
        break;
      }
      case ColKind::Bool:
        // Accepts the short form PostgreSQL writes in array text as well as the full word.
        if (e == "t" || e == "true") {
          a->Push(Value::Bool(true));
        } else if (e == "f" || e == "false") {
          a->Push(Value::Bool(false));
        } else {
          return Value::Null();
        }
        break;
      case ColKind::String:
        a->Push(String::New(e));
        break;
      default:
        return Value::Null();
    }
  }
  return a;
}

// Lenient on numbers: integers and floats may arrive as text and are parsed, and what can't be
// read becomes null. Blob and JSON columns still raise an error for a wrong kind.
Value ScanMysql(const ScanTarget& t, const DriverValue& v, const Column& col) {
  int64_t n;
  double d;
  switch (t.kind) {
    case ColKind::Int:
      return ReadInt(v, n) ? Value::Number(static_cast<double>(n)) : Value::Null();
    case ColKind::BigInt:
      // Same reading as for Int, but the result keeps all 64 bits.
      return ReadInt(v, n) ? NativeToBigInt(n) : Value::Null();
    case ColKind::Float:
      return ReadFloat(v, d) ? Value::Number(d) : Value::Null();
    case ColKind::Blob:
      return Blob(v, col);
    case ColKind::Json:
      return Json(v, col);
    default:
      return ReadText(v);
  }
}

// SQLite types values one by one, not by column, so a value that doesn't fit its declared type
// becomes null instead of failing the query.
Value ScanSqlite3(const ScanTarget& t, const DriverValue& v, const Column& col) {
  int64_t n;
  double d;
  switch (t.kind) {
    case ColKind::Integer:
      return ReadInt(v, n) ? Value::Number(static_cast<double>(n)) : Value::Null();
    case ColKind::Real:
      return ReadFloat(v, d) ? Value::Number(d) : Value::Null();
    case ColKind::Blob:
      return Blob(v, col);
    default:
      return ReadText(v);
  }
}

// Strict, unlike the MySQL and SQLite versions: a scalar of another kind than the column announces
// raises an error, and nothing is converted from text.
Value ScanPostgres(const ScanTarget& t, const DriverValue& v, const Column& col) {
  // Checked first because `kind` then describes the elements. Arrays of bytes, dates and times
  // have a kind but no conversion, and give null.
  if (t.array) {
    if (t.kind == ColKind::Int || t.kind == ColKind::Float || t.kind == ColKind::Bool ||
        t.kind == ColKind::String)
      return PgArray(t, v);
    return Value::Null();
  }
  switch (t.kind) {
    case ColKind::Int:
      if (v.kind != DriverValue::Int) Mismatch(col, "int64", v);
      return Value::Number(static_cast<double>(v.i));
    case ColKind::BigInt:
      if (v.kind != DriverValue::Int) Mismatch(col, "int64", v);
      return NativeToBigInt(v.i);
    case ColKind::Float:
      if (v.kind != DriverValue::Float) Mismatch(col, "float64", v);
      return Value::Number(v.f);
    case ColKind::Bool:
      if (v.kind != DriverValue::Bool) Mismatch(col, "bool", v);
      return Value::Bool(v.i != 0);
    case ColKind::Blob:
      return Blob(v, col);
    case ColKind::Json:
      return Json(v, col);
    case ColKind::Date:
    case ColKind::Time:
    case ColKind::DateTime:
      if (v.kind != DriverValue::Time) Mismatch(col, "time", v);
      return TimeText(t.kind, v.s);
    default:
      // Types without a rule of their own come through as the driver's text. Integers are written
      // out in digits, and other kinds give null.
      if (v.kind == DriverValue::Text || v.kind == DriverValue::Bytes) return String::New(v.s);
      if (v.kind == DriverValue::Int) return String::New(std::to_string(v.i));
      return Value::Null();
  }
}

// 16 bytes in the order the driver gives them, grouped 4-2-2-2-6.
Value UuidText(const DriverValue& v, const Column& col) {
  if (v.kind != DriverValue::Bytes) Mismatch(col, "bytes", v);
  // A value of the wrong length can't be formatted and gives null, whereas a wrong kind is an
  // error.
  if (v.s.size() != 16) return Value::Null();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; i++) {
    // The dashes go before bytes 4, 6, 8 and 10, which makes 32 digits and 4 dashes, the 36
    // characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    unsigned char c = static_cast<unsigned char>(v.s[i]);
    // High half first: the byte 0xAF is written "af".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return String::New(out);
}

// SQL Server values follow the PostgreSQL rules (SQL Server has no array types), with
// uniqueidentifier columns added.
Value ScanSqlserver(const ScanTarget& t, const DriverValue& v, const Column& col) {
  // Has to come before the shared rules, which don't know this kind and would treat the bytes as
  // text.
  if (t.kind == ColKind::Uuid) return UuidText(v, col);
  return ScanPostgres(t, v, col);
}

}  // namespace

std::vector<ScanTarget> SqlserverCreateScans(const std::vector<Column>& cols, BigintTo b) {
  std::vector<ScanTarget> out(cols.size());
  for (size_t i = 0; i < cols.size(); i++) {
    const std::string& n = cols[i].typeName;
    ColKind& k = out[i].kind;
    // The suffix covers INT, TINYINT, SMALLINT and BIGINT at once; only the last one follows the
    // BigintToType option.
    if (EndsWith(n, "INT")) {
      k = n == "BIGINT" ? BigintKind(b) : ColKind::Int;
    } else if (n == "DATETIME" || n == "DATETIME2" || n == "SMALLDATETIME") {
      k = ColKind::DateTime;
    } else if (n == "DATE") {
      k = ColKind::Date;
    } else if (n == "TIME") {
      k = ColKind::Time;
    } else if (n == "FLOAT" || n == "REAL") {
      k = ColKind::Float;
    } else if (n == "BINARY" || n == "VARBINARY" || n == "IMAGE") {
      k = ColKind::Blob;
    } else if (n == "BIT") {
      k = ColKind::Bool;
    } else if (n == "UNIQUEIDENTIFIER") {
      k = ColKind::Uuid;
    } else if (n == "JSON") {
      k = ColKind::Json;
    } else {
      // Types such as DECIMAL and MONEY end up here and stay text, which avoids rounding them to a
      // double.
      k = ColKind::String;
    }
  }
  return out;
}

std::vector<ScanTarget> MysqlCreateScans(const std::vector<Column>& cols, BigintTo b) {
  std::vector<ScanTarget> out(cols.size());
  for (size_t i = 0; i < cols.size(); i++) {
    const std::string& n = cols[i].typeName;
    ColKind& k = out[i].kind;
    // YEAR is named separately because it holds an integer without ending in INT.
    if (EndsWith(n, "INT") || n == "YEAR") {
      k = n == "BIGINT" ? BigintKind(b) : ColKind::Int;
    } else if (n == "FLOAT" || n == "DOUBLE") {
      k = ColKind::Float;
    } else if (n == "BLOB") {
      k = ColKind::Blob;
    } else if (n == "JSON") {
      k = ColKind::Json;
    } else {
      // DECIMAL falls here and keeps its exact digits, and so do the date and time types, which
      // stay strings.
      k = ColKind::String;
    }
  }
  return out;
}

std::vector<ScanTarget> PostgresCreateScans(const std::vector<Column>& cols, BigintTo b) {
  std::vector<ScanTarget> out(cols.size());
  for (size_t i = 0; i < cols.size(); i++) {
    const std::string& n = cols[i].typeName;
    ScanTarget& t = out[i];
    // INTERVAL begins with the same three letters and has to be kept out, or its text would be
    // expected as an int64. The array branch excludes "_INTERVAL" for the same reason.
    if (StartsWith(n, "INT") && n != "INTERVAL") {
      // PostgreSQL counts bytes in these names, so INT8 is the 64-bit type.
      t.kind = n == "INT8" ? BigintKind(b) : ColKind::Int;
    } else if (StartsWith(n, "FLOAT")) {
      t.kind = ColKind::Float;
    } else if (n == "BOOL") {
      t.kind = ColKind::Bool;
    } else if (n == "BYTEA") {
      t.kind = ColKind::Blob;
    } else if (n == "JSON" || n == "JSONB") {
      t.kind = ColKind::Json;
    } else if (n == "TIMESTAMP") {
      t.kind = ColKind::DateTime;
    } else if (n == "DATE") {
      t.kind = ColKind::Date;
    } else if (n == "TIME") {
      t.kind = ColKind::Time;
    } else if (StartsWith(n, "_")) {
      t.array = true;
      if (StartsWith(n, "_INT") && n != "_INTERVAL") {
        // Includes "_INT8": BigintToType has no effect inside arrays, whose integers become plain
        // numbers.
        t.kind = ColKind::Int;
      } else if (StartsWith(n, "_FLOAT")) {
        t.kind = ColKind::Float;
      } else if (n == "_BOOL") {
        t.kind = ColKind::Bool;
      } else if (n == "_BYTEA") {
        t.kind = ColKind::Blob;
      } else if (n == "_TIMESTAMP") {
        t.kind = ColKind::DateTime;
      } else if (n == "_DATE") {
        t.kind = ColKind::Date;
      } else if (n == "_TIME") {
        t.kind = ColKind::Time;
      } else {
        t.kind = ColKind::String;
      }
    } else {
      t.kind = ColKind::String;
    }
  }
  return out;
}

std::vector<ScanTarget> Sqlite3CreateScans(const std::vector<Column>& cols) {
  std::vector<ScanTarget> out(cols.size());
  for (size_t i = 0; i < cols.size(); i++) {
    const std::string& n = cols[i].typeName;
    // Compares the whole type name, so a column reported as "VARCHAR" is treated as text. The
    // BigintToType option isn't passed in and has no effect for SQLite.
    out[i].kind = n == "INTEGER" ? ColKind::Integer
                  : n == "REAL"  ? ColKind::Real
                  : n == "BLOB"  ? ColKind::Blob
                                 : ColKind::Text;
  }
  return out;
}

// Returns one target per column in the same order, which lets the caller use one index for
// targets, columns and values.
std::vector<ScanTarget> CreateScans(DriverId d, const std::vector<Column>& cols, BigintTo b) {
  switch (d) {
    case DriverId::Mysql:
      return MysqlCreateScans(cols, b);
    case DriverId::Postgres:
      return PostgresCreateScans(cols, b);
    case DriverId::Sqlserver:
      return SqlserverCreateScans(cols, b);
    default:
      return Sqlite3CreateScans(cols);
  }
}

Value Scan(DriverId d, const ScanTarget& t, const DriverValue& v, const Column& col) {
  // Nulls are settled here for all drivers, so the strict converters don't report a null as a
  // wrong kind.
  if (v.kind == DriverValue::Null) return Value::Null();
  switch (d) {
    case DriverId::Mysql:
      return ScanMysql(t, v, col);
    case DriverId::Postgres:
      return ScanPostgres(t, v, col);
    case DriverId::Sqlserver:
      return ScanSqlserver(t, v, col);
    default:
      return ScanSqlite3(t, v, col);
  }
}

bool ParseInt64Text(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars doesn't accept a leading plus sign, so it is skipped by hand; a "+" alone is
  // refused by the next test.
  if (*b == '+') b++;
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, out);
  // The whole text must be used up, so "12a" is refused. A number beyond 64 bits sets an error
  // code and is refused too.
  return ec == std::errc() && p == e;
}

bool ParseFloatText(std::string_view s, double& out) {
  // strtod would skip leading spaces, so they are refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return false;
  // strtod needs a terminating zero, which a string_view doesn't promise; the copy provides one.
  std::string t(s);
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  // Anything left over means failure, so "1.5x" is refused, as is a text with a zero byte inside.
  return end == t.c_str() + t.size();
}

std::string FloatText(double d) {
  // Infinity and NaN are spelled out here, which leaves finite values for to_chars below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Writes the shortest text that reads back as the same double, so 0.1 gives "0.1". It adds no
  // terminating zero, so the string is built from the end pointer.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, p);
}

}  // namespace zarn::sql
