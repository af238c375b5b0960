// The PostgreSQL driver through libpq: text-format parameters ($1, $2, ...) sent apart from
// the statement text, results read in the text format and typed by their column OIDs.
#include <libpq-fe.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "database/sql/driver.h"

namespace zarn::sql {

namespace {

// Runs statements through libpq and turns the text results into typed values. OpenPostgres only
// checks the connection string; each Connect opens a session and fixes its output formats, on
// which Convert relies. Query sends the text through Run, checks the result, names the columns
// from the table below or through LookUp, then converts row by row for the sink. Results are fully
// held in memory, so the connection is free for further queries while rows are delivered.
struct TypeInfo {
  unsigned oid;
  const char* name;
  DriverValue::Kind kind;
};

// Built-in types; any other OID is looked up in pg_type once per connection.
constexpr TypeInfo kTypes[] = {
    {16, "BOOL", DriverValue::Bool},         {17, "BYTEA", DriverValue::Bytes},
    {18, "CHAR", DriverValue::Text},         {19, "NAME", DriverValue::Text},
    {20, "INT8", DriverValue::Int},          {21, "INT2", DriverValue::Int},
    {23, "INT4", DriverValue::Int},          {25, "TEXT", DriverValue::Text},
    {26, "OID", DriverValue::Int},           {114, "JSON", DriverValue::Bytes},
    {700, "FLOAT4", DriverValue::Float},     {701, "FLOAT8", DriverValue::Float},
    {1042, "BPCHAR", DriverValue::Text},     {1043, "VARCHAR", DriverValue::Text},
    {1082, "DATE", DriverValue::Time},       {1083, "TIME", DriverValue::Time},
    {1114, "TIMESTAMP", DriverValue::Time},  {1184, "TIMESTAMPTZ", DriverValue::Time},
    {1186, "INTERVAL", DriverValue::Bytes},  {1266, "TIMETZ", DriverValue::Time},
    {1700, "NUMERIC", DriverValue::Bytes},   {2950, "UUID", DriverValue::Bytes},
    {3802, "JSONB", DriverValue::Bytes},     {1000, "_BOOL", DriverValue::Bytes},
    {1001, "_BYTEA", DriverValue::Bytes},    {1005, "_INT2", DriverValue::Bytes},
    {1007, "_INT4", DriverValue::Bytes},     {1016, "_INT8", DriverValue::Bytes},
    {1009, "_TEXT", DriverValue::Bytes},     {1015, "_VARCHAR", DriverValue::Bytes},
    {1014, "_BPCHAR", DriverValue::Bytes},   {1021, "_FLOAT4", DriverValue::Bytes},
    {1022, "_FLOAT8", DriverValue::Bytes},   {1115, "_TIMESTAMP", DriverValue::Bytes},
    {1182, "_DATE", DriverValue::Bytes},     {1183, "_TIME", DriverValue::Bytes},
    {1185, "_TIMESTAMPTZ", DriverValue::Bytes}, {1187, "_INTERVAL", DriverValue::Bytes},
    {1231, "_NUMERIC", DriverValue::Bytes},  {2951, "_UUID", DriverValue::Bytes},
    {199, "_JSON", DriverValue::Bytes},      {3807, "_JSONB", DriverValue::Bytes},
};

// libpq ends its messages with a line break, which would otherwise end up in the thrown text.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Prefers the server's severity and primary message, giving for example "ERROR: division by zero".
// With a null result the field lookups return null too, and the connection's own message is used.
std::string ResultError(PGresult* r, PGconn* c) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (msg) return std::string(sev ? sev : "ERROR") + ": " + msg;
  return Trim(r ? PQresultErrorMessage(r) : PQerrorMessage(c));
}

// PQclear accepts null, so a failed call needs no special case.
struct Result {
  PGresult* r;
  ~Result() { PQclear(r); }
};

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  // Both calls read local state without asking the server. An open or failed transaction is not
  // idle, so such a connection is closed by the pool instead of being reused.
  bool Healthy() const override {
    return PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
  }

  void Ping() override { Simple("SELECT 1"); }

  // Uses the unnamed statement merely to have the server check the text. Nothing is kept from it:
  // Query and Exec send the full text again.
  void Prepare(const std::string& sql) override {
    Result r{PQprepare(c_, "", sql.c_str(), 0, nullptr)};
    Check(r.r);
  }

  void Query(const std::string& sql, const Params& params, RowSink& sink) override {
    Result r{Run(sql, params)};
    Check(r.r);
    // A command that returns no rows ends here, and the sink hears nothing, not even an empty
    // column list.
    if (PQresultStatus(r.r) != PGRES_TUPLES_OK) return;
    int n = PQnfields(r.r);
    std::vector<Column> cols(n);
    std::vector<DriverValue::Kind> kinds(n);
    for (int i = 0; i < n; i++) {
      cols[i].name = PQfname(r.r, i);
      const TypeInfo* t = Known(PQftype(r.r, i));
      if (t) {
        cols[i].typeName = t->name;
        kinds[i] = t->kind;
      } else {
        cols[i].typeName = LookUp(PQftype(r.r, i));
        kinds[i] = DriverValue::Bytes;
      }
    }
    sink.Columns(cols);
    std::vector<DriverValue> row(n);
    // Holds the decoded bytes of the current row, one string per column, because the values are
    // only views. They are overwritten by the next row, so the sink must copy what it keeps.
    std::vector<std::string> bytea(n);
    int rows = PQntuples(r.r);
    for (int y = 0; y < rows; y++) {
      for (int i = 0; i < n; i++) {
        DriverValue& v = row[i];
        v = DriverValue{};
        if (PQgetisnull(r.r, y, i)) continue;
        std::string_view text(PQgetvalue(r.r, y, i), PQgetlength(r.r, y, i));
        Convert(kinds[i], text, v);
        // Type 17 is BYTEA in the table. If the text is not in the hex form, the value keeps the
        // raw text that Convert has set.
        if (PQftype(r.r, i) == 17 && Unhex(text, bytea[i])) v.s = bytea[i];
      }
      sink.Row(row);
    }
  }

  ExecResult Exec(const std::string& sql, const Params& params) override {
    Result r{Run(sql, params)};
    Check(r.r);
    ExecResult out;
    const char* n = PQcmdTuples(r.r);
    // The count is an empty string for commands that have none, such as CREATE TABLE, and
    // rowsAffected then keeps its initial value.
    if (n && *n) out.rowsAffected = std::strtoll(n, nullptr, 10);
    return out;
  }

  void Begin() override { Simple("BEGIN"); }
  void Commit() override {
    Result r{PQexec(c_, "COMMIT")};
    Check(r.r);
    // A transaction that had failed answers COMMIT with ROLLBACK.
    if (std::strcmp(PQcmdStatus(r.r), "ROLLBACK") == 0) throw SqlFailure{"sql: 事务已失败, 提交时已回滚"};
  }
  void Rollback() override { Simple("ROLLBACK"); }

 private:
  // A null result counts as fatal. An empty statement is accepted, while other states, such as the
  // start of a COPY, are thrown as failures.
  void Check(PGresult* r) {
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return;
    throw SqlFailure{ResultError(r, c_)};
  }

  void Simple(const char* sql) {
    Result r{PQexec(c_, sql)};
    Check(r.r);
  }

  PGresult* Run(const std::string& sql, const Params& params) {
    // The simple protocol accepts several commands in one text and returns the last result. With
    // parameters, libpq allows a single command only.
    if (params.empty()) return PQexec(c_, sql.c_str());
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); i++) {
      const Param& p = params[i];
      if (auto* d = std::get_if<double>(&p)) {
        texts[i] = FloatText(*d);
      } else if (auto* s = std::get_if<std::string>(&p)) {
        // Text parameters travel as C strings, so a zero byte would silently cut the value short.
        if (s->find('\0') != std::string::npos)
          throw SqlFailure{"sql: 参数" + std::to_string(i + 1) + "含有NUL字符"};
        texts[i] = *s;
      } else if (auto* b = std::get_if<bool>(&p)) {
        texts[i] = *b ? "true" : "false";
      } else if (auto* t = std::get_if<TimeParam>(&p)) {
        texts[i] = TimeParamText(*t, true);
      } else if (auto* a = std::get_if<PgArrayParam>(&p)) {
        texts[i] = a->text;
      } else {
        // The pointer stays null, which libpq sends as SQL NULL.
        continue;
      }
      // texts has its final size from the start, so these pointers stay valid until the call below
      // returns.
      values[i] = texts[i].c_str();
    }
    return PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                        nullptr, 0);
  }

  static const TypeInfo* Known(Oid oid) {
    for (const TypeInfo& t : kTypes)
      if (t.oid == oid) return &t;
    return nullptr;
  }

  // Asks the server for the upper-cased name of a type outside the table, so citext becomes
  // "CITEXT". The answer is remembered even when it is empty, so each OID is asked for once per
  // connection.
  std::string LookUp(Oid oid) {
    auto it = names_.find(oid);
    if (it != names_.end()) return it->second;
    std::string id = std::to_string(oid);
    const char* v[] = {id.c_str()};
    Result r{PQexecParams(c_, "SELECT typname FROM pg_type WHERE oid = $1::oid", 1, nullptr, v, nullptr, nullptr, 0)};
    std::string name;
    if (PQresultStatus(r.r) == PGRES_TUPLES_OK && PQntuples(r.r) == 1) {
      for (const char* s = PQgetvalue(r.r, 0, 0); *s; s++) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
    }
    names_.emplace(oid, name);
    return name;
  }

  // Values that don't fit their kind fall out of the switch and are passed on as raw bytes instead
  // of failing the query. v.s stays a view into the result, which must outlive it.
  static void Convert(DriverValue::Kind k, std::string_view text, DriverValue& v) {
    switch (k) {
      case DriverValue::Int:
        if (ParseInt64Text(text, v.i)) {
          v.kind = DriverValue::Int;
          return;
        }
        break;
      case DriverValue::Float:
        if (text == "Infinity") {
          v.f = HUGE_VAL;
        } else if (text == "-Infinity") {
          v.f = -HUGE_VAL;
        } else if (!ParseFloatText(text, v.f)) {
          break;
        }
        v.kind = DriverValue::Float;
        return;
      case DriverValue::Bool:
        v.kind = DriverValue::Bool;
        v.i = text == "t";
        return;
      case DriverValue::Bytes:
        break;
      case DriverValue::Time:
        // Dates may also be "infinity" or "-infinity"; these don't start with a digit and are
        // handed over as bytes.
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
          v.kind = DriverValue::Time;
          v.s = text;
          return;
        }
        break;
      default:
        v.kind = DriverValue::Text;
        v.s = text;
        return;
    }
    v.kind = DriverValue::Bytes;
    v.s = text;
  }

  // bytea in the hex output form "\x0a1b..."
  static bool Unhex(std::string_view text, std::string& out) {
    // For "\x0a1b" the size is 6 and the loop starts after the prefix: 0 and a give 10, 1 and b
    // give 1 * 16 + 11 = 27. A text without the prefix or with an odd length returns false and
    // leaves out untouched.
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2) return false;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    out.clear();
    for (size_t i = 2; i < text.size(); i += 2) out += static_cast<char>(nib(text[i]) << 4 | nib(text[i + 1]));
    return true;
  }

  PGconn* c_;
  std::unordered_map<Oid, std::string> names_;
};

class PgConnector final : public Connector {
 public:
  explicit PgConnector(std::string dsn) : dsn_(std::move(dsn)) {}
  std::unique_ptr<Conn> Connect() override {
    PGconn* c = PQconnectdb(dsn_.c_str());
    if (!c) throw SqlFailure{"out of memory"};
    // libpq returns a handle even when connecting failed. It carries the message and still has to
    // be finished, after the text is copied.
    if (PQstatus(c) != CONNECTION_OK) {
      std::string text = Trim(PQerrorMessage(c));
      PQfinish(c);
      throw SqlFailure{text};
    }
    // From here the PgConn owns the handle, so a throw from Ping or the settings below closes it.
    auto conn = std::make_unique<PgConn>(c);
    // Server notices are not the script's output.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    // Values are read in the ISO forms whatever the server's defaults.
    PQsetClientEncoding(c, "UTF8");
    conn->Ping();
    // Convert expects dates that begin with a digit, which the ISO style gives. The value 3 makes
    // the server print floats with enough digits to read back the same number.
    PGresult* r = PQexec(c, "SET DateStyle = 'ISO, YMD'; SET IntervalStyle = 'postgres'; SET extra_float_digits = 3");
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    // The text is taken before PQclear, since the message belongs to the result.
    std::string err = ok ? "" : ResultError(r, c);
    PQclear(r);
    if (!ok) throw SqlFailure{err};
    return conn;
  }

 private:
  std::string dsn_;
};

}  // namespace

// The parsed options are thrown away: parsing serves to report a malformed string at once, and
// Connect later passes the original text to libpq, which parses it again.
std::unique_ptr<Connector> OpenPostgres(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string text = err ? Trim(err) : "invalid connection string";
    PQfreemem(err);
    throw SqlFailure{text};
  }
  PQconninfoFree(opts);
  return std::make_unique<PgConnector>(dsn);
}

}  // namespace zarn::sql
