#pragma once
// The driver side of the SQL connector: plain C++ values only (no script values), so that a
// connection can be worked from any thread and nothing here needs the collector.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::sql {

// A point in time with the offset of its zone (seconds east of UTC).
struct TimeParam {
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t offset = 0;
};

// A PostgreSQL array literal ("{1,2,NULL}"), already written.
struct PgArrayParam {
  std::string text;
};

// One statement parameter.
using Param = std::variant<std::monostate, double, std::string, bool, TimeParam, PgArrayParam>;
using Params = std::vector<Param>;

// A column value as the driver delivers it; text and bytes point into the driver's buffers
// and are valid only during the row callback.
struct DriverValue {
  enum Kind : uint8_t { Null, Int, Float, Bool, Text, Bytes, Time } kind = Null;
  int64_t i = 0;
  double f = 0;
  std::string_view s;  // Text, Bytes; Time: the wall-clock text "YYYY-MM-DD HH:MM:SS[.f]" or "HH:MM:SS"
};

struct Column {
  std::string name;
  std::string typeName;  // upper case, as the driver names the database type
};

// Receives a result: the columns once, then every row.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Columns(const std::vector<Column>& cols) = 0;
  virtual void Row(std::span<const DriverValue> values) = 0;
};

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// Opens unixODBC ahead of its first call: the loader's message when it cannot, else "".
std::string OpenOdbcLibrary();
// The same for libmariadb.
std::string OpenMariadbLibrary();

// A failure reported by a driver or by the pool: its text goes to the script as is.
struct SqlFailure {
  std::string text;
};

// One open connection. Used by one thread at a time (the pool guarantees it).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Ping() = 0;
  // Checks that the text prepares (a prepared statement object's first step).
  virtual void Prepare(const std::string& sql) = 0;
  virtual void Query(const std::string& sql, const Params& params, RowSink& sink) = 0;
  virtual ExecResult Exec(const std::string& sql, const Params& params) = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // False once the connection is known to be unusable (it is then not reused).
  virtual bool Healthy() const { return true; }
};

// A driver's view of one data-source text.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::unique_ptr<Conn> Connect() = 0;
};

// Each driver checks its data-source text (throwing SqlFailure when it rejects it) and gives
// a connector for it.
std::unique_ptr<Connector> OpenSqlite3(const std::string& dsn);
std::unique_ptr<Connector> OpenPostgres(const std::string& dsn);
std::unique_ptr<Connector> OpenMysql(const std::string& dsn);
std::unique_ptr<Connector> OpenSqlserver(const std::string& dsn);

// The data-source text with any password replaced by "***".
std::string MaskDsn(std::string_view dsn);

// A decimal integer (optional sign, digits only) within the signed 64-bit range.
bool ParseInt64Text(std::string_view s, int64_t& out);
// A decimal number, the whole text.
bool ParseFloatText(std::string_view s, double& out);
// Shortest text that reads back to the same double.
std::string FloatText(double d);

}  // namespace zarn::sql

namespace zarn::sql {
// "YYYY-MM-DD HH:MM:SS[.fraction]" of the wall clock at the time's offset, then "+HH:MM"
// when withOffset is set.
std::string TimeParamText(const TimeParam& t, bool withOffset);
// The failure of a statement given another number of parameters than it has placeholders.
std::string ParamCountText(size_t want, size_t got);
}  // namespace zarn::sql
