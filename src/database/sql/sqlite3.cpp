// The SQLite driver: embedded databases through libsqlite3, with a cache of prepared
// statements per connection.
#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <unordered_map>

#include "database/sql/driver.h"

namespace zarn::sql {

namespace {

constexpr size_t kStmtCacheSize = 64;

struct Options {
  std::string path;  // what sqlite3_open_v2 receives
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int busyTimeoutMs = 5000;
  std::vector<std::string> pragmas;
};

bool ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "true" || v == "yes" || v == "on") return out = true, true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return out = false, true;
  return false;
}

// A plain path may carry driver options after "?" (_busy_timeout, _foreign_keys,
// _journal_mode); a "file:" URI goes to SQLite whole, with its own parameters.
Options ParseDsn(const std::string& dsn) {
  Options o;
  if (dsn.rfind("file:", 0) == 0) {
    o.flags |= SQLITE_OPEN_URI;
    o.path = dsn;
    return o;
  }
  size_t q = dsn.find('?');
  o.path = dsn.substr(0, q);
  if (q == std::string::npos) return o;
  std::string_view rest(dsn);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = kv.find('=');
    std::string_view k = kv.substr(0, eq), v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
    if (k == "_busy_timeout" || k == "_timeout") {
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size() || n < 0)
        throw SqlFailure{"invalid _busy_timeout: " + std::string(v)};
      o.busyTimeoutMs = n;
    } else if (k == "_foreign_keys" || k == "_fk") {
      bool b;
      if (!ParseBool(v, b)) throw SqlFailure{"invalid _foreign_keys: " + std::string(v)};
      o.pragmas.push_back(std::string("PRAGMA foreign_keys = ") + (b ? "ON" : "OFF"));
    } else if (k == "_journal_mode" || k == "_journal") {
      std::string mode;
      for (char c : v) mode += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (mode != "DELETE" && mode != "TRUNCATE" && mode != "PERSIST" && mode != "MEMORY" && mode != "WAL" &&
          mode != "OFF")
        throw SqlFailure{"invalid _journal_mode: " + std::string(v)};
      o.pragmas.push_back("PRAGMA journal_mode = " + mode);
    } else if (k == "mode" && v == "ro") {
      o.flags = (o.flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    // other options are ignored
  }
  return o;
}

std::string Upper(const char* s) {
  std::string out;
  if (!s) return out;
  for (; *s; s++) out += static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
  return out;
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    for (auto& [k, s] : cache_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }

  // A connection left inside a transaction (a script's own BEGIN) is not handed to the
  // next caller.
  bool Healthy() const override { return sqlite3_get_autocommit(db_) != 0; }

  void Ping() override {}

  void Prepare(const std::string& sql) override {
    const char* tail = nullptr;
    sqlite3_stmt* s = Compile(sql.data(), sql.size(), &tail);
    if (tail == sql.data() + sql.size()) {
      Cache(sql, s);
    } else {
      sqlite3_finalize(s);
    }
  }

  void Query(const std::string& sql, const Params& params, RowSink& sink) override {
    size_t used = 0;
    Run(sql, params, [&](sqlite3_stmt* s, bool last) { Step(s, last ? &sink : nullptr); }, used);
  }

  ExecResult Exec(const std::string& sql, const Params& params) override {
    size_t used = 0;
    sqlite3_int64 before = sqlite3_total_changes64(db_);
    Run(sql, params, [&](sqlite3_stmt* s, bool) { Step(s, nullptr); }, used);
    ExecResult r;
    r.rowsAffected = sqlite3_total_changes64(db_) - before;
    r.lastInsertId = sqlite3_last_insert_rowid(db_);
    return r;
  }

  void Begin() override { Simple("BEGIN"); }
  void Commit() override { Simple("COMMIT"); }
  void Rollback() override { Simple("ROLLBACK"); }

 private:
  [[noreturn]] void Fail() { throw SqlFailure{sqlite3_errmsg(db_)}; }

  sqlite3_stmt* Compile(const char* sql, size_t n, const char** tail) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, static_cast<int>(n), &s, tail) != SQLITE_OK) Fail();
    return s;
  }

  void Cache(const std::string& sql, sqlite3_stmt* s) {
    if (cache_.size() >= kStmtCacheSize) {
      for (auto& [k, old] : cache_) sqlite3_finalize(old);
      cache_.clear();
    }
    cache_.emplace(sql, s);
  }

  void Simple(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw SqlFailure{text};
    }
  }

  void Bind(sqlite3_stmt* s, const Params& params, size_t& used) {
    int n = sqlite3_bind_parameter_count(s);
    if (used + static_cast<size_t>(n) > params.size())
      throw SqlFailure{ParamCountText(used + n, params.size())};
    for (int i = 1; i <= n; i++) {
      const Param& p = params[used++];
      int rc = SQLITE_OK;
      if (auto* d = std::get_if<double>(&p)) {
        rc = sqlite3_bind_double(s, i, *d);
      } else if (auto* t = std::get_if<std::string>(&p)) {
        rc = sqlite3_bind_text64(s, i, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (auto* b = std::get_if<bool>(&p)) {
        rc = sqlite3_bind_int(s, i, *b ? 1 : 0);
      } else if (auto* tm = std::get_if<TimeParam>(&p)) {
        std::string text = TimeParamText(*tm, true);
        rc = sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (auto* a = std::get_if<PgArrayParam>(&p)) {
        rc = sqlite3_bind_text64(s, i, a->text.data(), a->text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(s, i);
      }
      if (rc != SQLITE_OK) Fail();
    }
  }

  // Runs every statement of the text; f(stmt, isLast) steps each one after binding.
  template <class F>
  void Run(const std::string& sql, const Params& params, F&& f, size_t& used) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      sqlite3_stmt* s = it->second;
      Reset guard{s};
      Bind(s, params, used);
      CheckAllUsed(params, used);
      f(s, true);
      return;
    }
    const char* p = sql.data();
    const char* end = p + sql.size();
    bool first = true;
    while (p < end) {
      const char* tail = nullptr;
      sqlite3_stmt* s = Compile(p, end - p, &tail);
      if (!s) {  // white space or a comment
        p = tail;
        continue;
      }
      bool whole = first && SkipSpace(tail, end) == end;
      first = false;
      if (whole) {
        Cache(sql, s);
        Reset guard{s};
        Bind(s, params, used);
        CheckAllUsed(params, used);
        f(s, true);
        return;
      }
      Finalize guard{s};
      Bind(s, params, used);
      bool last = SkipSpace(tail, end) == end;
      if (last) CheckAllUsed(params, used);
      f(s, last);
      p = tail;
    }
  }

  static const char* SkipSpace(const char* p, const char* end) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) p++;
    return p;
  }

  static void CheckAllUsed(const Params& params, size_t used) {
    if (used != params.size())
      throw SqlFailure{ParamCountText(used, params.size())};
  }

  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  };
  struct Finalize {
    sqlite3_stmt* s;
    ~Finalize() { sqlite3_finalize(s); }
  };

  void Step(sqlite3_stmt* s, RowSink* sink) {
    int n = sqlite3_column_count(s);
    std::vector<DriverValue> row;
    if (sink) {
      std::vector<Column> cols(n);
      for (int i = 0; i < n; i++) {
        const char* name = sqlite3_column_name(s, i);
        cols[i].name = name ? name : "";
        cols[i].typeName = Upper(sqlite3_column_decltype(s, i));
      }
      sink->Columns(cols);
      row.resize(n);
    }
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) Fail();
      if (!sink) continue;
      for (int i = 0; i < n; i++) {
        DriverValue& v = row[i];
        v = DriverValue{};
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER:
            v.kind = DriverValue::Int;
            v.i = sqlite3_column_int64(s, i);
            break;
          case SQLITE_FLOAT:
            v.kind = DriverValue::Float;
            v.f = sqlite3_column_double(s, i);
            break;
          case SQLITE_TEXT: {
            const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            v.kind = DriverValue::Text;
            v.s = std::string_view(t ? t : "", sqlite3_column_bytes(s, i));
            break;
          }
          case SQLITE_BLOB: {
            const void* b = sqlite3_column_blob(s, i);
            v.kind = DriverValue::Bytes;
            v.s = std::string_view(b ? static_cast<const char*>(b) : "", sqlite3_column_bytes(s, i));
            break;
          }
          default:
            break;
        }
      }
      sink->Row(row);
    }
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class SqliteConnector final : public Connector {
 public:
  explicit SqliteConnector(Options o) : o_(std::move(o)) {}
  std::unique_ptr<Conn> Connect() override {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(o_.path.c_str(), &db, o_.flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      throw SqlFailure{text};
    }
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, o_.busyTimeoutMs);
    auto conn = std::make_unique<SqliteConn>(db);
    for (const std::string& p : o_.pragmas) {
      char* err = nullptr;
      if (sqlite3_exec(db, p.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw SqlFailure{text};
      }
    }
    return conn;
  }

 private:
  Options o_;
};

}  // namespace

std::unique_ptr<Connector> OpenSqlite3(const std::string& dsn) {
  return std::make_unique<SqliteConnector>(ParseDsn(dsn));
}

}  // namespace zarn::sql
