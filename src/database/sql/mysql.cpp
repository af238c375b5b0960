// The MySQL/MariaDB driver through libmariadb. Data-source text:
//   [user[:password]@][tcp(host:port)|unix(/socket)]/dbname[?timeout=5s&charset=utf8mb4]
// Statements without parameters use the text protocol; with parameters ("?") a prepared
// statement, cached per connection. Every value is read as text or bytes.
#include <mysql.h>
#include <errmsg.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "database/sql/driver.h"

namespace zarn::sql {

namespace {

// Parses a MySQL data-source text once into a Dsn, then opens connections from it on demand and
// runs statements on them. OpenMysql builds the connector, whose Connect hands an open handle to a
// MysqlConn. There, Query and Exec send a call without parameters as plain text; with parameters
// they take a prepared statement from Statement, bind copies of the values and reset the statement
// afterwards. Query gives the sink the columns first, then one row at a time. Failures are thrown
// as SqlFailure, and the client errors listed in Note also set broken_, which makes Healthy refuse
// the connection for reuse.
constexpr size_t kStmtCacheSize = 64;
constexpr unsigned kBinaryCharset = 63;

struct Dsn {
  std::string user, password, host = "127.0.0.1", socket, db, charset = "utf8mb4";
  unsigned port = 3306;
  unsigned timeout = 0;  // seconds
};

// Cuts the text from the outside in: parameters after the first "?", the database name after the
// last "/", then user part and address. Since the last slash counts, "unix(/run/my.sock)/shop"
// gives the database shop and keeps the socket path whole.
Dsn ParseDsn(const std::string& s) {
  Dsn d;
  size_t q = s.find('?');
  std::string main = s.substr(0, q);
  size_t slash = main.rfind('/');
  if (slash == std::string::npos) throw SqlFailure{"invalid DSN: missing the slash before the database name"};
  d.db = main.substr(slash + 1);
  std::string head = main.substr(0, slash);
  // The address may hold "/" (a socket path): find the user part by the last "@" before it.
  size_t at = head.rfind('@');
  std::string addr = head;
  if (at != std::string::npos) {
    // With "root:a@b@tcp(db:3307)" the last "@" ends the credentials, so cred is "root:a@b". Its
    // first colon then gives the user root and the password "a@b"; a password may hold further
    // colons too.
    std::string cred = head.substr(0, at);
    addr = head.substr(at + 1);
    size_t colon = cred.find(':');
    d.user = cred.substr(0, colon);
    if (colon != std::string::npos) d.password = cred.substr(colon + 1);
  }
  if (!addr.empty()) {
    size_t open = addr.find('(');
    std::string proto = addr.substr(0, open), inner;
    if (open != std::string::npos) {
      // A socket address without a database part also ends here: "unix(/run/my.sock)" is cut at
      // its last slash, which leaves "unix(/run" with no closing bracket.
      if (addr.back() != ')') throw SqlFailure{"invalid DSN: unclosed address"};
      // The 2 takes off both brackets: "tcp(db:3307)" has 12 characters and open is 3, so 7 are
      // kept, "db:3307".
      inner = addr.substr(open + 1, addr.size() - open - 2);
    }
    if (proto == "tcp") {
      if (!inner.empty()) {
        size_t c = inner.rfind(':');
        d.host = inner.substr(0, c);
        if (c != std::string::npos) {
          std::string p = inner.substr(c + 1);
          char* end = nullptr;
          unsigned long n = std::strtoul(p.c_str(), &end, 10);
          // A non-zero *end means characters were left after the digits, as in "33x6". The empty
          // text needs its own test because strtoul accepts it as 0.
          if (p.empty() || *end || n > 65535) throw SqlFailure{"invalid DSN: bad port " + p};
          d.port = static_cast<unsigned>(n);
        }
      }
    } else if (proto == "unix") {
      d.socket = inner;
      d.host = "localhost";
    } else {
      throw SqlFailure{"invalid DSN: unknown network " + proto};
    }
  }
  if (q != std::string::npos) {
    std::string_view rest(s);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      size_t eq = kv.find('=');
      std::string k(kv.substr(0, eq)), v(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
      if (k == "timeout") {
        char* end = nullptr;
        double n = std::strtod(v.c_str(), &end);
        std::string unit = end;
        if (v.empty() || n < 0 || (unit != "s" && unit != "ms" && unit != "m" && unit != ""))
          throw SqlFailure{"invalid DSN: bad timeout " + v};
        if (unit == "ms") n /= 1000;
        if (unit == "m") n *= 60;
        // The library takes whole seconds and 0 means no timeout is set, so a fraction below one
        // second is raised to 1: "500ms" becomes 0.5, then 1. Larger values are cut down, "1500ms"
        // to 1, and "2m" gives 120.
        d.timeout = static_cast<unsigned>(n < 1 && n > 0 ? 1 : n);
      } else if (k == "charset") {
        // Of a list such as "utf8mb4,utf8" only the first name is used.
        d.charset = v.substr(0, v.find(','));
      }
      // other parameters are ignored
    }
  }
  return d;
}

// Builds the type name from the wire type together with flags, character set and length, since the
// wire type alone does not tell text from binary or one blob size from another. An unknown type
// gives an empty name.
std::string TypeName(const MYSQL_FIELD& f) {
  bool uns = (f.flags & UNSIGNED_FLAG) != 0;
  bool bin = f.charsetnr == kBinaryCharset;
  // Only the integer types go through num; an unsigned DECIMAL or DOUBLE is named without the
  // prefix.
  auto num = [&](const char* n) { return uns ? std::string("UNSIGNED ") + n : std::string(n); };
  switch (f.type) {
    case MYSQL_TYPE_TINY: return num("TINYINT");
    case MYSQL_TYPE_SHORT: return num("SMALLINT");
    case MYSQL_TYPE_INT24: return num("MEDIUMINT");
    case MYSQL_TYPE_LONG: return num("INT");
    case MYSQL_TYPE_LONGLONG: return num("BIGINT");
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return bin ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      // The server reports ENUM and SET columns as plain strings and marks them by flag, so the
      // flags are tested before the character set.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB: {
      // MariaDB marks its JSON columns (long texts) in the extended metadata.
      MARIADB_CONST_STRING fmt{};
      if (mariadb_field_attr(&fmt, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && fmt.length == 4 &&
          std::strncmp(fmt.str, "json", 4) == 0)
        return "JSON";
      // The server names every size BLOB; the column length tells them apart.
      unsigned long len = f.length;
      // TEXT columns share the blob wire types and differ by character set. Only binary ones are
      // split by length: 65535 is still "BLOB", 65536 is "MEDIUMBLOB".
      if (!bin) return "TEXT";
      return len <= 255 ? "TINYBLOB" : len <= 65535 ? "BLOB" : len <= 16777215 ? "MEDIUMBLOB" : "LONGBLOB";
    }
    default:
      return "";
  }
}

// Frees a result set on every way out, exceptions included. Code that frees the result earlier
// must set r to null, or it would be freed twice.
struct Res {
  MYSQL_RES* r;
  ~Res() {
    if (r) mysql_free_result(r);
  }
};

class MysqlConn final : public Conn {
 public:
  explicit MysqlConn(MYSQL* m) : m_(m) {}
  ~MysqlConn() override {
    // Statements are closed while their connection is still open, so that the server can be told
    // to drop them.
    for (auto& [k, s] : cache_) mysql_stmt_close(s);
    mysql_close(m_);
  }

  // A connection left inside a transaction (a script's own START TRANSACTION) is not
  // handed to the next caller.
  bool Healthy() const override {
    // The status flags are those the client kept from the last server answer, so no round trip is
    // made. That matters because the pool calls Healthy while holding its lock.
    if (broken_) return false;
    unsigned int status = 0;
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
    return (status & SERVER_STATUS_IN_TRANS) == 0;
  }

  void Ping() override {
    if (mysql_ping(m_)) Fail();
  }

  // Leaves the statement in the cache, where a later call with the same text and parameters finds
  // it. A call without parameters does not use it and sends the text again.
  void Prepare(const std::string& sql) override { Statement(sql); }

  void Query(const std::string& sql, const Params& params, RowSink& sink) override {
    if (params.empty()) {
      TextQuery(sql);
      // Rows are streamed, not stored, so memory stays small for large results, but no other
      // command may run on this connection until the last row has been read.
      Res r{mysql_use_result(m_)};
      if (!r.r) {
        // A null result has two meanings: a field count of zero marks a statement that returns no
        // rows, anything else a failure.
        if (mysql_field_count(m_) != 0) Fail();
        Drain();
        return;
      }
      unsigned n = mysql_num_fields(r.r);
      MYSQL_FIELD* fields = mysql_fetch_fields(r.r);
      std::vector<Column> cols(n);
      for (unsigned i = 0; i < n; i++) {
        cols[i].name.assign(fields[i].name, fields[i].name_length);
        cols[i].typeName = TypeName(fields[i]);
      }
      // A row callback that throws leaves results unread: the connection is not reused.
      struct Guard {
        // Refers to broken_ itself, so leaving the block by any exception marks the connection;
        // done is set only after the last result has been drained.
        bool& broken;
        bool done = false;
        ~Guard() {
          if (!done) broken = true;
        }
      } guard{broken_};
      sink.Columns(cols);
      std::vector<DriverValue> row(n);
      while (MYSQL_ROW data = mysql_fetch_row(r.r)) {
        unsigned long* lens = mysql_fetch_lengths(r.r);
        for (unsigned i = 0; i < n; i++) {
          row[i] = DriverValue{};
          if (data[i]) {
            row[i].kind = DriverValue::Bytes;
            // The view points into the library's row memory, which the next fetch replaces, so a
            // sink must copy what it keeps. The length comes from the library because a value may
            // contain zero bytes.
            row[i].s = std::string_view(data[i], lens[i]);
          }
        }
        sink.Row(row);
      }
      // A null row means either the end or an error in mid-stream; only the error number tells
      // them apart.
      if (mysql_errno(m_)) Fail();
      // The first result has to be released before Drain may ask for the next one.
      mysql_free_result(r.r);
      r.r = nullptr;
      Drain();
      guard.done = true;
      return;
    }
    MYSQL_STMT* s = Statement(sql);
    // Declared before anything that can throw, so the cached statement is left ready for its next
    // use even when binding, fetching or the sink fails.
    StmtReset reset{s};
    Bound b;
    BindParams(s, params, b);
    if (mysql_stmt_execute(s)) FailStmt(s);
    Res meta{mysql_stmt_result_metadata(s)};
    if (!meta.r) return;
    unsigned n = mysql_num_fields(meta.r);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.r);
    std::vector<Column> cols(n);
    for (unsigned i = 0; i < n; i++) {
      cols[i].name.assign(fields[i].name, fields[i].name_length);
      cols[i].typeName = TypeName(fields[i]);
    }
    sink.Columns(cols);
    std::vector<MYSQL_BIND> out(n);
    std::vector<std::string> bufs(n, std::string(256, '\0'));
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n), errs(n);
    for (unsigned i = 0; i < n; i++) {
      std::memset(&out[i], 0, sizeof(MYSQL_BIND));
      // Asking for strings makes the library convert numbers and dates to text, so both protocols
      // hand the sink the same kind of value.
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = bufs[i].size();
      out[i].length = &lens[i];
      out[i].is_null = &nulls[i];
      out[i].error = &errs[i];
    }
    if (mysql_stmt_bind_result(s, out.data())) FailStmt(s);
    std::vector<DriverValue> row(n);
    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. The code for truncated data goes on to the loop below, where lens
      // holds the full length of each value.
      if (rc == 1) FailStmt(s);
      for (unsigned i = 0; i < n; i++) {
        row[i] = DriverValue{};
        if (nulls[i]) continue;
        if (lens[i] > bufs[i].size()) {
          // Longer than the buffer: fetch this column again into one of its size.
          std::string big(lens[i], '\0');
          MYSQL_BIND one = out[i];
          one.buffer = big.data();
          one.buffer_length = big.size();
          if (mysql_stmt_fetch_column(s, &one, i, 0)) FailStmt(s);
          bufs[i] = std::move(big);
          out[i].buffer = bufs[i].data();
          out[i].buffer_length = bufs[i].size();
          if (mysql_stmt_bind_result(s, out.data())) FailStmt(s);
        }
        row[i].kind = DriverValue::Bytes;
        row[i].s = std::string_view(bufs[i].data(), lens[i]);
      }
      sink.Row(row);
    }
  }

  ExecResult Exec(const std::string& sql, const Params& params) override {
    ExecResult out;
    if (params.empty()) {
      TextQuery(sql);
      Res r{mysql_store_result(m_)};
      if (!r.r && mysql_field_count(m_) != 0) Fail();
      my_ulonglong n = mysql_affected_rows(m_);
      // The library reports "no count" as the largest unsigned value, which becomes 0 here. Count
      // and insert id are read before Drain, since each further result overwrites them.
      out.rowsAffected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(n);
      out.lastInsertId = static_cast<int64_t>(mysql_insert_id(m_));
      if (r.r) {
        mysql_free_result(r.r);
        r.r = nullptr;
      }
      Drain();
      return out;
    }
    MYSQL_STMT* s = Statement(sql);
    StmtReset reset{s};
    Bound b;
    BindParams(s, params, b);
    if (mysql_stmt_execute(s)) FailStmt(s);
    if (mysql_stmt_field_count(s) > 0) mysql_stmt_store_result(s);
    my_ulonglong n = mysql_stmt_affected_rows(s);
    out.rowsAffected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(n);
    out.lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(s));
    return out;
  }

  void Begin() override { TextQuery("START TRANSACTION"); }
  void Commit() override {
    if (mysql_commit(m_)) Fail();
  }
  void Rollback() override {
    if (mysql_rollback(m_)) Fail();
  }

 private:
  // Only errors that leave the link dead or out of step condemn the connection. A server error
  // such as a duplicate key leaves it usable. Once set, broken_ is not cleared.
  void Note(unsigned err) {
    if (err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_COMMANDS_OUT_OF_SYNC) broken_ = true;
  }
  [[noreturn]] void Fail() {
    Note(mysql_errno(m_));
    throw SqlFailure{mysql_error(m_)};
  }
  [[noreturn]] void FailStmt(MYSQL_STMT* s) {
    Note(mysql_stmt_errno(s));
    throw SqlFailure{mysql_stmt_error(s)};
  }

  void TextQuery(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size())) Fail();
  }

  // Further results of a multi-result call are read and dropped.
  void Drain() {
    // Results left pending would make the next command on this connection fail as out of sync. A
    // positive return is an error, while -1 only means there are no more.
    while (mysql_more_results(m_)) {
      if (mysql_next_result(m_) > 0) Fail();
      MYSQL_RES* r = mysql_store_result(m_);
      if (r) mysql_free_result(r);
    }
  }

  // Returns a statement owned by the cache, keyed by the exact SQL text. The pointer holds until a
  // later call fills the cache and empties it, so callers use it at once and don't store it.
  MYSQL_STMT* Statement(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (!s) Fail();
    if (mysql_stmt_prepare(s, sql.data(), sql.size())) {
      Note(mysql_stmt_errno(s));
      // The message lives inside the statement, so it is copied before the close.
      std::string text = mysql_stmt_error(s);
      mysql_stmt_close(s);
      throw SqlFailure{text};
    }
    // The whole cache is dropped at once: the 65th different text closes the 64 old statements and
    // is then stored alone. Preparing comes first, so a text that fails to prepare evicts nothing.
    if (cache_.size() >= kStmtCacheSize) {
      for (auto& [k, old] : cache_) mysql_stmt_close(old);
      cache_.clear();
    }
    cache_.emplace(sql, s);
    return s;
  }

  struct StmtReset {
    MYSQL_STMT* s;
    ~StmtReset() {
      mysql_stmt_free_result(s);
      mysql_stmt_reset(s);
    }
  };

  // Parameter buffers, alive until the statement has run.
  struct Bound {
    // The binds hold raw pointers into the other three vectors, so a Bound belongs to the caller
    // and must outlive mysql_stmt_execute.
    std::vector<MYSQL_BIND> binds;
    std::vector<std::string> texts;
    std::vector<double> doubles;
    std::vector<signed char> tinies;
  };

  void BindParams(MYSQL_STMT* s, const Params& params, Bound& b) {
    unsigned long want = mysql_stmt_param_count(s);
    if (want != params.size())
      throw SqlFailure{ParamCountText(want, params.size())};
    if (params.empty()) return;
    size_t n = params.size();
    b.binds.assign(n, MYSQL_BIND{});
    // All vectors get their final size before any address is taken; growing one later would move
    // its elements and leave the binds pointing at freed memory.
    b.texts.resize(n);
    b.doubles.resize(n);
    b.tinies.resize(n);
    for (size_t i = 0; i < n; i++) {
      MYSQL_BIND& m = b.binds[i];
      std::memset(&m, 0, sizeof m);
      const Param& p = params[i];
      if (auto* d = std::get_if<double>(&p)) {
        b.doubles[i] = *d;
        m.buffer_type = MYSQL_TYPE_DOUBLE;
        m.buffer = &b.doubles[i];
      } else if (auto* bo = std::get_if<bool>(&p)) {
        b.tinies[i] = *bo ? 1 : 0;
        m.buffer_type = MYSQL_TYPE_TINY;
        m.buffer = &b.tinies[i];
      } else if (std::holds_alternative<std::monostate>(p)) {
        m.buffer_type = MYSQL_TYPE_NULL;
      } else {
        if (auto* t = std::get_if<std::string>(&p)) {
          b.texts[i] = *t;
        } else if (auto* tm = std::get_if<TimeParam>(&p)) {
          // Times are sent as UTC wall-clock text.
          TimeParam utc = *tm;
          utc.offset = 0;
          b.texts[i] = TimeParamText(utc, false);
        } else if (auto* a = std::get_if<PgArrayParam>(&p)) {
          b.texts[i] = a->text;
        }
        m.buffer_type = MYSQL_TYPE_STRING;
        m.buffer = b.texts[i].data();
        // The explicit byte count lets a string with zero bytes inside arrive whole.
        m.buffer_length = b.texts[i].size();
      }
    }
    if (mysql_stmt_bind_param(s, b.binds.data())) FailStmt(s);
  }

  MYSQL* m_;
  bool broken_ = false;
  std::unordered_map<std::string, MYSQL_STMT*> cache_;
};

class MysqlConnector final : public Connector {
 public:
  explicit MysqlConnector(Dsn d) : d_(std::move(d)) {}
  std::unique_ptr<Conn> Connect() override {
    static std::once_flag once;
    // Library setup must run once before other calls and is not thread-safe. If the lambda throws,
    // call_once does not count it as done, and the next Connect tries again.
    std::call_once(once, [] {
      // A missing client library fails the connection before any call reaches it.
      if (std::string why = OpenMariadbLibrary(); !why.empty()) throw SqlFailure{why};
      mysql_library_init(0, nullptr, nullptr);
    });
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw SqlFailure{"out of memory"};
    if (d_.timeout) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &d_.timeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, d_.charset.c_str());
    // Options take effect only when set between mysql_init and this call. CLIENT_MULTI_RESULTS
    // lets stored procedures return result sets, which is why Drain exists.
    if (!mysql_real_connect(m, d_.host.c_str(), d_.user.c_str(), d_.password.c_str(), d_.db.c_str(), d_.port,
                            d_.socket.empty() ? nullptr : d_.socket.c_str(), CLIENT_MULTI_RESULTS)) {
      std::string text = mysql_error(m);
      mysql_close(m);
      throw SqlFailure{text};
    }
    return std::make_unique<MysqlConn>(m);
  }

 private:
  Dsn d_;
};

}  // namespace

// The text is parsed here, so a malformed one fails at open, while the server is first contacted
// in Connect.
std::unique_ptr<Connector> OpenMysql(const std::string& dsn) { return std::make_unique<MysqlConnector>(ParseDsn(dsn)); }

}  // namespace zarn::sql
