// The module "sql": registration, `open` with its options, and the query, exec, begin,
// prepare, commit, rollback and close bodies shared by every driver.
#include "database/sql/sql.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "util/startup.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/date.h"
#include "value/error.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn::sql {

namespace {

// Name given to errors raised by Recover, Begin, Commit, Rollback and Open. RunQuery and Prepare
// raise theirs under the plain name "Error" instead, so a script that tells errors apart by name
// sees two kinds.
constexpr std::string_view kSqlError = "SqlError";
constexpr std::string_view kNoUrl = "缺少url参数";
constexpr std::string_view kUnsupported = "不支持的数据库:";
constexpr std::string_view kBadConfig = "配置参数错误:";
constexpr std::string_view kArg1Type = "参数1类型错误";
constexpr std::string_view kArg2Type = "参数2类型错误";
// Looked for as a substring of a driver's failure text. RunQuery turns a match into an empty
// result instead of an error, so changing this text changes what scripts get back.
constexpr std::string_view kNoCorrectResult = "no correct result";

// ---- options ----------------------------------------------------------------------------

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are settled first, so the loop can index both texts with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for negative values other than EOF, hence the cast: a byte of a UTF-8
    // key may be negative as a plain char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The position in this table is the case number in DecodeConfig: 0 to 3 are integers, 4 and 5 are
// texts. Reordering or adding a name means changing that switch and the two loop bounds of 6.
constexpr std::string_view kFields[] = {"MaxOpenConns",    "MaxIdleConns", "ConnMaxLifetime",
                                        "ConnMaxIdleTime", "BigintToType", "Url"};

void SetInt(int64_t& field, std::string_view name, const nlohmann::json& v) {
  // An explicit null counts as "not given" and leaves the field as it was.
  if (v.is_null()) return;
  // The parser stores non-negative integers as unsigned, so the upper bound needs its own test:
  // 9223372036854775807 passes, 9223372036854775808 is refused. A value written as 1.5 is no
  // integer and is refused as well.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    field = v.get<int64_t>();
    return;
  }
  throw SqlFailure{"字段" + std::string(name) + "需要64位整数, 实际为" + v.dump()};
}

void SetText(String*& field, std::string_view name, const nlohmann::json& v) {
  if (v.is_null()) return;
  if (!v.is_string()) throw SqlFailure{"字段" + std::string(name) + "需要字符串, 实际为" + v.dump()};
  field = String::New(v.get<std::string>());
}

// Goes through JSON text, so the fields are read from plain data and not from live script
// properties. A key that matches no field is ignored, while a wrong type in a known field raises a
// type error.
Config DecodeConfig(Object* options, Context* ctx) {
  std::string text = JsToJson(options);
  Config c;
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) throw SqlFailure{"需要对象"};
    // The parsed object iterates in sorted key order, so when two spellings of one field are
    // present the later one wins: "Url" sorts before "url", and the value of "url" stays unless it
    // is null.
    for (auto it = j.begin(); it != j.end(); ++it) {
      // -1 means no match yet; it also ends both searches as soon as one of them sets it, and
      // falls to the default case if neither does.
      int field = -1;
      for (int i = 0; i < 6 && field < 0; i++)
        if (it.key() == kFields[i]) field = i;
      for (int i = 0; i < 6 && field < 0; i++)
        if (EqualFold(it.key(), kFields[i])) field = i;
      switch (field) {
        case 0: SetInt(c.MaxOpenConns, kFields[0], it.value()); break;
        case 1: SetInt(c.MaxIdleConns, kFields[1], it.value()); break;
        case 2: SetInt(c.ConnMaxLifetime, kFields[2], it.value()); break;
        case 3: SetInt(c.ConnMaxIdleTime, kFields[3], it.value()); break;
        case 4: SetText(c.BigintToType, kFields[4], it.value()); break;
        case 5: SetText(c.Url, kFields[5], it.value()); break;
        default: break;
      }
    }
  } catch (const SqlFailure& f) {
    // The SqlFailure thrown by SetInt, SetText or the object check ends here, and parser errors in
    // the next handler, so both reach the script with the same prefix.
    ThrowTypeError(std::string(kBadConfig) + f.text, ctx);
  } catch (const std::exception& e) {
    ThrowTypeError(std::string(kBadConfig) + e.what(), ctx);
  }
  return c;
}

// ---- parameters -------------------------------------------------------------------------

void AppendPgElement(std::string& out, const NativeValue& v) {
  // Builds the text of a PostgreSQL array by recursion, one call per element: [1,[true,null]]
  // becomes {1,{t,NULL}}. NULL has to stay unquoted, since a quoted one is read as a four-letter
  // string.
  if (v.IsNull() || v.IsFunction()) {
    out += "NULL";
  } else if (v.IsBool()) {
    out += v.AsBool() ? "t" : "f";
  } else if (v.IsNumber()) {
    out += FloatText(v.AsNumber());
  } else if (v.IsList()) {
    out += '{';
    bool first = true;
    for (const NativeValue& e : v.AsList()) {
      if (!first) out += ',';
      first = false;
      AppendPgElement(out, e);
    }
    out += '}';
  } else {
    // Strings and whatever is left, such as objects in their JSON form, go out quoted. The quotes
    // keep commas, braces and the word NULL inside a value from being read as array syntax.
    std::string s = v.IsString() ? v.AsString() : NativeToJsonDoc(v).dump();
    out += '"';
    for (char ch : s) {
      // Inside the quotes a quote or backslash needs a backslash before it: a"b is written as
      // "a\"b".
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
}

// Gives one parameter per array element, in order, so the element's index matches its placeholder.
// The driver matters only for nested arrays.
Params ArgsParse(Array* a, DriverId d) {
  Params out;
  size_t n = a->Length();
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    Value v = a->At(i);
    if (v.IsBool()) {
      out.emplace_back(v.AsBool());
    } else if (v.IsNumber()) {
      out.emplace_back(v.AsNumber());
    } else if (v.IsString()) {
      out.emplace_back(std::string(v.AsString()->view()));
    } else if (IsKind(v, Kind::Date)) {
      const ZonedTime& t = v.As<Date>()->Data();
      // The time zone offset travels with the instant, leaving it to the driver how the time is
      // written.
      out.emplace_back(TimeParam{t.sec, t.nsec, t.offset});
    } else if (IsKind(v, Kind::Object)) {
      out.emplace_back(JsToJson(v));
    } else if (IsKind(v, Kind::Array)) {
      // PostgreSQL gets an array literal, marked by its own type so that it can be told from
      // ordinary text. For the other drivers an array is sent as JSON text, like an object.
      if (d == DriverId::Postgres) {
        std::string text;
        AppendPgElement(text, JsToNative(v));
        out.emplace_back(PgArrayParam{std::move(text)});
      } else {
        out.emplace_back(JsToJson(v));
      }
    } else {
      // A value of no kind handled above still takes up a place, or the parameters after it would
      // shift by one.
      out.emplace_back(std::monostate{});
    }
  }
  return out;
}

// ---- running ----------------------------------------------------------------------------

// Runs f(Conn*, sqlText) where the object runs: the pool, the transaction or the statement.
template <class F>
auto RunOn(SqlObject* o, const std::string& sql, F&& f) {
  if (auto* tx = dynamic_cast<Tx*>(o)) return tx->state->With([&](Conn* c) { return f(c, sql); });
  // A statement carries its own text and passes that to f; the `sql` argument is ignored here, and
  // QueryOrExec leaves it empty for statements.
  if (auto* st = dynamic_cast<Stmt*>(o)) return st->state->With([&](Conn* c, const std::string& s) { return f(c, s); });
  // The cast holds because transactions and statements have been dealt with above. The borrowed
  // connection lives until f returns, so f must not keep the pointer.
  PoolConn c(static_cast<Database*>(o)->pool);
  return f(c.operator->(), sql);
}

// Builds the row objects while the driver reads the rows.
class QuerySink final : public RowSink {
 public:
  QuerySink(DriverId d, BigintTo b) : driver_(d), bigint_(b), result_(NewArray()) {}

  // Has to run before the first Row, which indexes the vectors filled here. Names are interned
  // once per result set, not once per row.
  void Columns(const std::vector<Column>& cols) override {
    cols_ = cols;
    scans_ = CreateScans(driver_, cols, bigint_);
    names_.clear();
    alt_.clear();
    for (const Column& c : cols) {
      names_.push_back(Intern(c.name));
      // Spare name for a repeated column: a join returning id twice gives "id" and "id(1)". A
      // third id writes to "id(1)" again.
      alt_.push_back(Intern(c.name + "(1)"));
    }
  }

  void Row(std::span<const DriverValue> values) override {
    Object* row = NewObject();
    // Stops at the shorter of the two, so a row with more values than announced columns can't
    // index past the scans and names.
    for (size_t i = 0; i < values.size() && i < scans_.size(); i++) {
      Value v = Scan(driver_, scans_[i], values[i], cols_[i]);
      // Has looks at the row built so far, so the first column of a name keeps the plain one and
      // later ones take the spare.
      row->Set(row->Has(names_[i]) ? alt_[i] : names_[i], v);
    }
    result_->Push(row);
  }

  Array* Result() const { return result_; }

 private:
  DriverId driver_;
  BigintTo bigint_;
  Array* result_;  // on the stack with the sink, so the collector sees it
  std::vector<Column> cols_;
  std::vector<ScanTarget> scans_;
  GcVector<String*> names_, alt_;
};

// Reads the rows into a sink on this stack frame and returns its array. A ScanFailure from
// converting a value isn't caught here and goes on to Recover.
Value RunQuery(SqlObject* o, const std::string& sql, const Params& params, Context* ctx) {
  QuerySink sink(o->driver, o->config.Bigint());
  try {
    RunOn(o, sql, [&](Conn* c, const std::string& s) { c->Query(s, params, sink); });
  } catch (const SqlFailure& f) {
    // Returning normally also means that Recover doesn't run, so an open transaction stays open.
    if (f.text.find(kNoCorrectResult) != std::string::npos) return NewArray();
    // This throw still passes through the catch-all in QueryOrExec, so the rollback or close
    // happens, and Recover then lets the script error through with the name "Error".
    ThrowError("Error", f.text, ctx);
  }
  return sink.Result();
}

// Catches nothing itself: driver failures go to Recover, which names them SqlError.
Value RunExec(SqlObject* o, const std::string& sql, const Params& params) {
  static String* const kRows = Intern("rowsAffected");
  static String* const kLast = Intern("lastInsertId");
  ExecResult r = RunOn(o, sql, [&](Conn* c, const std::string& s) { return c->Exec(s, params); });
  Object* out = NewObject();
  out->Set(kRows, Value::Number(static_cast<double>(r.rowsAffected)));
  // For the other drivers the key is absent from the result, not zero.
  if (o->driver == DriverId::Mysql || o->driver == DriverId::Sqlite3)
    out->Set(kLast, Value::Number(static_cast<double>(r.lastInsertId)));
  return out;
}

// Any failure of a query or exec: roll the transaction back or close the statement, then
// raise it again as a script error. A rollback that fails too (the transaction already
// finished, the connection lost) must not hide the failure: the caller would take
// undefined for a result.
Value Recover(SqlObject* o, std::exception_ptr ep, Context* ctx) {
  if (auto* tx = dynamic_cast<Tx*>(o)) {
    // The inner try keeps a second failure away from `ep`, which is the one the script must see.
    try {
      tx->state->Rollback();
    } catch (...) {
    }
  }
  // A failed statement is closed even when it belongs to a transaction; that transaction is not
  // rolled back here. A database object needs neither step.
  if (auto* st = dynamic_cast<Stmt*>(o)) st->state->Close();
  try {
    // Rethrowing lets the handlers below sort the stored exception by type. Each of them throws,
    // so this function never returns a value despite its type.
    std::rethrow_exception(ep);
  } catch (const ScriptException&) {
    // Passed on unchanged, so syntax errors from the argument checks and errors raised by RunQuery
    // keep their own name.
    throw;
  } catch (const SqlFailure& f) {
    ThrowError(kSqlError, f.text, ctx);
  } catch (const ScanFailure& f) {
    ThrowError(kSqlError, f.text, ctx);
  } catch (const std::exception& e) {
    ThrowError(kSqlError, e.what(), ctx);
  } catch (...) {
    ThrowError(kSqlError, "unknown failure", ctx);
  }
}

// Shared body of query and exec. A statement takes the parameter array as its first argument; a
// database or transaction takes the SQL text first and the array second.
Value QueryOrExec(Value self, Args args, Context* ctx, bool query) {
  if (args.empty()) return Value::Undefined();
  SqlObject* o = self.As<SqlObject>();
  bool isStmt = dynamic_cast<Stmt*>(o) != nullptr;
  // Argument checks and the string conversion sit inside the try too, so a wrong argument also
  // rolls back the transaction or closes the statement.
  try {
    std::string sql;
    Params params;
    if (isStmt) {
      if (!IsKind(args[0], Kind::Array)) ThrowSyntaxError(kArg1Type, ctx);
      params = ArgsParse(args[0].As<Array>(), o->driver);
    } else {
      sql = ToString(args[0], ctx)->view();
      // Parameters are read when there are exactly two arguments; with any other count the text
      // runs without them.
      if (args.size() == 2) {
        if (!IsKind(args[1], Kind::Array)) ThrowSyntaxError(kArg2Type, ctx);
        params = ArgsParse(args[1].As<Array>(), o->driver);
      }
    }
    return query ? RunQuery(o, sql, params, ctx) : RunExec(o, sql, params);
  } catch (...) {
    return Recover(o, std::current_exception(), ctx);
  }
}

Value Query(Value self, Args args, Context* ctx) { return QueryOrExec(self, args, ctx, true); }
Value Exec(Value self, Args args, Context* ctx) { return QueryOrExec(self, args, ctx, false); }

Value Begin(Value self, Args, Context* ctx) {
  Database* db = self.As<Database>();
  TxState* st = nullptr;
  try {
    // The state is made before the script object, so when it fails no Tx exists that would point
    // to nothing.
    st = new TxState(db->pool);
  } catch (const SqlFailure& f) {
    ThrowError(kSqlError, f.text, ctx);
  }
  Tx* tx = GcNew<Tx>(db->driver, db->config, db->pool, st);
  // ~Tx deletes the state, so the object is registered to have its destructor run when it is
  // collected. Prepare does the same for Stmt.
  GcRegisterDestructor(tx);
  return tx;
}

Value Prepare(Value self, Args args, Context* ctx) {
  if (args.empty()) return Value::Undefined();
  // The text must already be a string, unlike in QueryOrExec, which converts its argument.
  if (!args[0].IsString()) ThrowError("Error", kArgTypeError, ctx);
  SqlObject* o = self.As<SqlObject>();
  std::string sql(args[0].AsString()->view());
  StmtState* st = nullptr;
  Value txRef;
  try {
    if (auto* tx = dynamic_cast<Tx*>(o)) {
      // Prepared on the transaction's own connection, the one its statements have to run on.
      tx->state->With([&](Conn* c) { c->Prepare(sql); });
      st = new StmtState(tx->pool, tx->state, sql);
      // The statement's state refers to tx->state, which ~Tx deletes. Holding the Tx object keeps
      // that state alive while the statement exists.
      txRef = tx;
    } else {
      // The cast relies on the property tables: "prepare" is offered by databases and
      // transactions, not by statements.
      Pool* pool = static_cast<Database*>(o)->pool;
      PoolConn c(pool);
      c->Prepare(sql);
      // The state gets the pool and the text, not the connection just used, which goes back at the
      // end of this block. The null stands for "no transaction".
      st = new StmtState(pool, nullptr, sql);
    }
  } catch (const SqlFailure& f) {
    ThrowError("Error", f.text, ctx);
  }
  Stmt* s = GcNew<Stmt>(o->driver, o->config, st, txRef);
  GcRegisterDestructor(s);
  return s;
}

Value Commit(Value self, Args, Context* ctx) {
  try {
    self.As<Tx>()->state->Commit();
  } catch (const SqlFailure& f) {
    ThrowError(kSqlError, f.text, ctx);
  }
  return Value::Undefined();
}

Value Rollback(Value self, Args, Context* ctx) {
  try {
    // A failure here reaches the script, whereas the rollback inside Recover swallows its own.
    self.As<Tx>()->state->Rollback();
  } catch (const SqlFailure& f) {
    ThrowError(kSqlError, f.text, ctx);
  }
  return Value::Undefined();
}

Value Close(Value self, Args, Context*) {
  self.As<Stmt>()->state->Close();
  return Value::Undefined();
}

const PropertyTable* DatabaseProperties() {
  // Built on first use and then shared by all database objects; the same pattern serves Tx and
  // Stmt below.
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    p->AddMethod("query", Query);
    p->AddMethod("exec", Exec);
    p->AddMethod("begin", Begin);
    p->AddMethod("prepare", Prepare);
    return p;
  }();
  return t;
}

// ---- open -------------------------------------------------------------------------------

struct DriverEntry {
  std::string_view name;
  DriverId id;
  // The leading "]" closes the bracket that Open puts before the masked data source, as in
  // "[root:***@tcp(h:3306)/db] Mysql连接失败:" followed by the cause.
  std::string_view failure;  // connection failure prefix after the shown data source
};

constexpr DriverEntry kDrivers[] = {
    {"mysql", DriverId::Mysql, "] Mysql连接失败:"},
    {"sqlite3", DriverId::Sqlite3, "] sqlite3连接失败:"},
    {"postgres", DriverId::Postgres, "] postgres连接失败:"},
    {"sqlserver", DriverId::Sqlserver, "] sqlserver连接失败:"},
};

Value Open(Args args, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kArgError, ctx);
  String* name = ToString(args[0], ctx);
  Object* options = ToObject(args[1], ctx);
  const DriverEntry* drv = nullptr;
  // Driver names are compared exactly, so "MySQL" is refused, while option names are accepted in
  // any case.
  for (const DriverEntry& d : kDrivers)
    if (d.name == name->view()) drv = &d;
  if (!drv) ThrowSyntaxError(std::string(kUnsupported) + std::string(name->view()), ctx);
  Config c = DecodeConfig(options, ctx);
  std::string url = c.Url ? std::string(c.Url->view()) : std::string();
  // Doesn't return, as ThrowError throws; the code after the catch blocks counts on that. The data
  // source goes through MaskDsn because the message is visible to the script.
  auto fail = [&](const std::string& text) {
    ThrowError(kSqlError, "[" + MaskDsn(url) + std::string(drv->failure) + text, ctx);
  };
  Pool* pool = nullptr;
  // SQLite may be opened without a url, gets no pool settings from the options and isn't pinged.
  if (drv->id == DriverId::Sqlite3) {
    try {
      pool = new Pool(OpenSqlite3(url));
    } catch (const SqlFailure& f) {
      fail(f.text);
    }
  } else {
    if (url.empty()) ThrowError(kSqlError, kNoUrl, ctx);
    // Owns the pool until the ping has succeeded, so a failed connection frees it while the error
    // unwinds.
    std::unique_ptr<Pool> p;
    try {
      p = std::make_unique<Pool>(drv->id == DriverId::Mysql       ? OpenMysql(url)
                                 : drv->id == DriverId::Sqlserver ? OpenSqlserver(url)
                                                                  : OpenPostgres(url));
      p->SetMaxIdleConns(c.MaxIdleConns);
      p->SetConnMaxLifetime(c.ConnMaxLifetime);
      p->SetConnMaxIdleTime(c.ConnMaxIdleTime);
      p->SetMaxOpenConns(c.MaxOpenConns);
      // Borrowed inside the try block so that it is given back before the pool is released or
      // destroyed. The ping makes a wrong address or password fail in `open` and not at the first
      // query.
      PoolConn conn(p.get());
      conn->Ping();
    } catch (const SqlFailure& f) {
      fail(f.text);
    }
    // From here on the Database object points to the pool but doesn't free it.
    pool = p.release();
  }
  return GcNew<Database>(drv->id, c, pool);
}

}  // namespace

BigintTo Config::Bigint() const {
  if (!BigintToType) return BigintTo::Default;
  // Compared exactly: "BigInt" or an unknown word gives the default, without an error.
  if (BigintToType->view() == "string") return BigintTo::String;
  if (BigintToType->view() == "bigint") return BigintTo::BigInt;
  return BigintTo::Default;
}

std::string_view Database::GetName() const {
  switch (driver) {
    case DriverId::Mysql:
      return "sql.mysql";
    case DriverId::Postgres:
      return "sql.postgres";
    case DriverId::Sqlserver:
      return "sql.sqlserver";
    default:
      return "sql.sqlite3";
  }
}

const PropertyTable* Database::GetLocalProperties() const { return DatabaseProperties(); }

const PropertyTable* Tx::GetLocalProperties() const {
  // There is no "begin" here, so a transaction can't be nested through this table.
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    p->AddMethod("query", Query);
    p->AddMethod("exec", Exec);
    p->AddMethod("prepare", Prepare);
    p->AddMethod("commit", Commit);
    p->AddMethod("rollback", Rollback);
    return p;
  }();
  return t;
}

const PropertyTable* Stmt::GetLocalProperties() const {
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    p->AddMethod("query", Query);
    p->AddMethod("exec", Exec);
    p->AddMethod("close", Close);
    return p;
  }();
  return t;
}

// Passwords in the data-source forms: "user:pass@..." (MySQL, URLs after "//"),
// "password=..." key-value pairs (PostgreSQL) and "Password=...;" or "Pwd=...;" pairs
// (SQL Server), whose keys are read in any case and may have spaces before the "=".
std::string MaskDsn(std::string_view dsn) {
  std::string out(dsn);
  size_t start = 0;
  size_t scheme = out.find("://");
  // Credentials are searched from after "://", or the colon of the scheme would be taken for the
  // one before the password.
  if (scheme != std::string::npos) start = scheme + 3;
  // The credentials end at the last "@" before the path: the first "/" of a URL, the slash
  // before the database name in the MySQL form (a password may hold "@" itself).
  size_t end = out.size();
  if (scheme != std::string::npos) {
    end = out.find('/', start);
  } else {
    // The search for the last slash starts at the "?", so one in a parameter such as
    // loc=Asia/Shanghai isn't mistaken for the one before the database name.
    size_t q = out.find('?');
    end = out.rfind('/', q == std::string::npos ? std::string::npos : q);
  }
  if (end == std::string::npos) end = out.size();
  // The test keeps end - 1 from wrapping around when there is nothing before the path.
  size_t at = end > start ? out.rfind('@', end - 1) : std::string::npos;
  if (at != std::string::npos && at >= start) {
    // The first colon ends the user name: "root:p@ss@tcp(h:3306)/db" has its last "@" before "tcp"
    // and becomes "root:***@tcp(h:3306)/db". With no colon before the "@" there is no password to
    // mask.
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // In the ";"-separated form a value runs to the next ";", spaces included.
  const bool semicolons = scheme == std::string::npos && out.find(';') != std::string::npos;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // "_auth_pass" is listed by itself because "pass" inside it follows an underscore and fails the
  // boundary test. "pass" found in "password" is skipped, as the next character isn't "=".
  for (std::string_view key : {"password", "pass", "_auth_pass", "pwd"}) {
    // Keys are found in a lowercase copy of the same length, so its positions hold for `out`. It
    // has to be made anew after each replacement.
    std::string low = lower(out);
    size_t p = 0;
    while ((p = low.find(key, p)) != std::string::npos) {
      // The key must begin the text or follow a separator, so a longer name that merely ends in
      // "password" is left alone.
      bool boundary = p == 0 || out[p - 1] == ' ' || out[p - 1] == '?' || out[p - 1] == '&' || out[p - 1] == ';';
      size_t v = p + key.size();
      while (v < out.size() && out[v] == ' ') v++;
      if (!boundary || v >= out.size() || out[v] != '=') {
        p += key.size();
        continue;
      }
      v++;
      size_t e = v;
      if (e < out.size() && out[e] == '\'') {
        // A quoted value may hold spaces, so it runs to the next quote; if there is none, the rest
        // of the text is masked.
        e = out.find('\'', e + 1);
        e = e == std::string::npos ? out.size() : e + 1;
      } else if (semicolons) {
        // find gives npos for the last pair, and min turns that into the end of the text.
        e = std::min(out.find(';', e), out.size());
      } else {
        while (e < out.size() && out[e] != ' ' && out[e] != '&' && out[e] != ';') e++;
      }
      out.replace(v, e - v, "***");
      low = lower(out);
      // Continues after the three stars. In "host=h password=abc dbname=d" the key is at 7, the
      // value spans 16 to 18, and the search resumes at 19.
      p = v + 3;
    }
  }
  return out;
}

DefaultObject* NewSqlObject() {
  DefaultObject* o = NewDefaultObject("sql");
  o->AddProperty("open", NewNativeFunction("open", [](Args args, Context* ctx) { return Open(args, ctx); }));
  return o;
}

ZARN_STARTUP(Modules, 0) {
  // Registers a function that builds the module, not a finished module object.
  RegisterModule("sql", [] {
    return NewDefaultModule(NewSqlObject());
  });
}

}  // namespace zarn::sql
