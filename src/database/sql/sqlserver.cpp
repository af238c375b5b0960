// The SQL Server driver: connections through FreeTDS's ODBC driver (TDS 7.4), parameters
// always bound, column type names as the server reports them.
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "database/sql/driver.h"
#include "log/exit.h"
#include "modules/core/system/env_lock.h"

#ifndef ZARN_TDSODBC_PATH
#define ZARN_TDSODBC_PATH "libtdsodbc.so"
#endif

// SQL Server's own type codes, as FreeTDS reports them.
#ifndef SQL_SS_TIME2
#define SQL_SS_TIME2 (-154)
#endif
#ifndef SQL_SS_TIMESTAMPOFFSET
#define SQL_SS_TIMESTAMPOFFSET (-155)
#endif

namespace zarn::sql {

namespace {

SQLHENV Env() {
  static SQLHENV env = [] {
    // A missing unixODBC fails the connection before any call reaches it.
    if (std::string why = OpenOdbcLibrary(); !why.empty()) throw SqlFailure{"sqlserver: " + why};
    SQLHENV e = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// The driver's messages of a failed call, informational ones left out.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc, bool* linkLost = nullptr) {
  std::string out;
  for (SQLSMALLINT i = 1;; i++) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR msg[1024];
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (std::strncmp(reinterpret_cast<char*>(state), "01", 2) == 0) continue;
    if (linkLost && std::strncmp(reinterpret_cast<char*>(state), "08", 2) == 0) *linkLost = true;
    if (!out.empty()) out += "; ";
    out.append(reinterpret_cast<char*>(msg), std::min<size_t>(len, sizeof msg - 1));
  }
  return out.empty() ? "sqlserver: the driver failed with code " + std::to_string(rc) + " and no message" : out;
}

// Whether one of the handle's messages, informational ones included, has this native code.
bool Reported(SQLSMALLINT type, SQLHANDLE h, SQLINTEGER code) {
  for (SQLSMALLINT i = 1;; i++) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, nullptr, 0, &len))) return false;
    if (native == code) return true;
  }
}

// FreeTDS's message for a connection that broke off before the login, the TLS handshake
// included (it tells no more than that through ODBC).
constexpr SQLINTEGER kConnectionFailed = 20002;

// A value of an ODBC connection-string attribute, braced so that ";" or "=" inside a
// password cannot end it early or add attributes. The driver ends a braced value at the
// first "}" that is followed by ";" or ends the text, and takes what is inside as it is, so
// a value with such a "}" cannot be carried and is refused.
std::string Braced(std::string_view v, std::string_view what) {
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '\0' || (v[i] == '}' && (i + 1 == v.size() || v[i + 1] == ';'))) {
      throw SqlFailure{"sqlserver: the " + std::string(what) + " cannot hold a NUL byte, \"};\" or a final \"}\""};
    }
  }
  return "{" + std::string(v) + "}";
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimText(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

struct Target {
  std::string host = "localhost";
  std::string port = "1433";
  std::string instance;
  std::string user, password, database;
  std::string encrypt = "request";
  bool trustServerCertificate = false;
  std::string certificate;  // a CA file to check the server's certificate with; "" = the system's
  long loginTimeout = 15;

  // An encrypted connection checks the server's certificate and name unless told not to.
  bool Verified() const { return encrypt == "require" && !trustServerCertificate; }
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void SetOption(Target& t, const std::string& key, const std::string& value) {
  std::string k = Lower(key);
  if (k == "database" || k == "initial catalog") {
    t.database = value;
  } else if (k == "user id" || k == "uid" || k == "user") {
    t.user = value;
  } else if (k == "password" || k == "pwd") {
    t.password = value;
  } else if (k == "port") {
    if (!AllDigits(value)) throw SqlFailure{"sqlserver: invalid port \"" + value + "\""};
    t.port = value;
  } else if (k == "server" || k == "data source" || k == "address" || k == "addr") {
    std::string host = value;
    size_t comma = host.find(',');
    if (comma != std::string::npos) {
      t.port = TrimText(host.substr(comma + 1));
      if (!AllDigits(t.port)) throw SqlFailure{"sqlserver: invalid port \"" + t.port + "\""};
      host = TrimText(host.substr(0, comma));
    }
    size_t slash = host.find('\\');
    if (slash != std::string::npos) {
      t.instance = host.substr(slash + 1);
      host = host.substr(0, slash);
    }
    if (host == "." || host == "(local)") host = "localhost";
    t.host = host;
  } else if (k == "encrypt") {
    std::string v = Lower(value);
    if (v == "disable") {
      t.encrypt = "off";
    } else if (v == "true" || v == "yes" || v == "mandatory" || v == "strict") {
      t.encrypt = "require";
    } else if (v == "false" || v == "no" || v == "optional") {
      t.encrypt = "request";
    } else {
      throw SqlFailure{"sqlserver: invalid encrypt \"" + value + "\""};
    }
  } else if (k == "trustservercertificate" || k == "trust server certificate") {
    std::string v = Lower(value);
    if (v == "true" || v == "yes" || v == "1") {
      t.trustServerCertificate = true;
    } else if (v == "false" || v == "no" || v == "0") {
      t.trustServerCertificate = false;
    } else {
      throw SqlFailure{"sqlserver: invalid TrustServerCertificate \"" + value + "\""};
    }
  } else if (k == "certificate") {
    t.certificate = value;
  } else if (k == "connection timeout" || k == "dial timeout" || k == "connect timeout") {
    if (!AllDigits(value) || value.size() > 6) throw SqlFailure{"sqlserver: invalid " + k + " \"" + value + "\""};
    t.loginTimeout = std::stol(value);
  }
  // Other keys (app name, keepAlive, ...) have no counterpart here and are ignored.
}

// "sqlserver://user:password@host:port/instance?database=name&encrypt=disable" or the
// "server=host,port;user id=...;password=...;database=..." form.
Target ParseDsn(const std::string& dsn) {
  Target t;
  if (dsn.rfind("sqlserver://", 0) == 0) {
    std::string_view rest = std::string_view(dsn).substr(12);
    std::string_view query;
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view cred = rest.substr(0, at);
      size_t colon = cred.find(':');
      t.user = PercentDecode(cred.substr(0, colon));
      if (colon != std::string_view::npos) t.password = PercentDecode(cred.substr(colon + 1));
      rest = rest.substr(at + 1);
    }
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      t.instance = PercentDecode(rest.substr(slash + 1));
      rest = rest.substr(0, slash);
    }
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
      t.port = std::string(rest.substr(colon + 1));
      if (!AllDigits(t.port)) throw SqlFailure{"sqlserver: invalid port \"" + t.port + "\""};
      rest = rest.substr(0, colon);
    }
    if (!rest.empty()) t.host = PercentDecode(rest);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos) SetOption(t, PercentDecode(pair.substr(0, eq)), PercentDecode(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
    return t;
  }
  if (dsn.find("://") != std::string::npos) throw SqlFailure{"sqlserver: unknown scheme in \"" + dsn.substr(0, dsn.find("://")) + "://\""};
  std::string_view rest = dsn;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      SetOption(t, TrimText(pair.substr(0, eq)), TrimText(pair.substr(eq + 1)));
    } else if (!TrimText(pair).empty()) {
      throw SqlFailure{"sqlserver: invalid connection string part \"" + TrimText(pair) + "\""};
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return t;
}

// A value for a line of a FreeTDS conf file. The file's reader ends a value at ";", "#" or
// the line's end and folds runs of blanks into one space, so such values are refused
// rather than silently changed into another host or file.
const std::string& ConfValue(const std::string& v, std::string_view what) {
  bool ok = !v.empty() && v.front() != ' ' && v.back() != ' ';
  for (size_t i = 0; ok && i < v.size(); i++) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == ';' || c == '#' || c < 0x20 || c == 0x7f || (c == ' ' && v[i + 1] == ' ')) ok = false;
  }
  if (!ok) {
    throw SqlFailure{"sqlserver: the " + std::string(what) +
                     " of a verified connection cannot be empty or hold \";\", \"#\", control characters or extra spaces"};
  }
  return v;
}

// FreeTDS checks a server's certificate only when its conf file names a CA file for the
// server ("ca file"), and its ODBC connection string has no key for one. So each verified
// target gets a section of its own in a private conf file, and its connections name that
// section with Servername=. The file holds no secret (user, password and database stay in
// the connection string); it lives in a directory only this process's user can enter and
// is removed when the process ends.
class VerifiedTargets {
 public:
  static VerifiedTargets& Get() {
    static auto* targets = new VerifiedTargets;  // never destroyed: the exit hook uses it
    return *targets;
  }

  // The section name for the target, its section written to the file first if new.
  std::string Section(const Target& t) {
    std::string body = "\thost = " + ConfValue(t.host, "host") + "\n";
    body += t.instance.empty() ? "\tport = " + t.port + "\n" : "\tinstance = " + ConfValue(t.instance, "instance") + "\n";
    std::string ca = "system";  // the system's CA store
    if (!t.certificate.empty()) {
      std::error_code ec;
      std::filesystem::path abs = std::filesystem::absolute(t.certificate, ec);  // the pool connects later, maybe elsewhere
      ca = ConfValue(ec ? t.certificate : abs.string(), "certificate file name");
    }
    body += "\ttds version = 7.4\n\tencryption = require\n\tca file = " + ca + "\n\tcheck certificate hostname = yes\n";
    std::lock_guard<std::mutex> g(mu_);
    auto found = sections_.find(body);
    if (found != sections_.end()) return found->second;
    std::string name = "zarn-verified-" + std::to_string(sections_.size() + 1);
    sections_.emplace(body, name);
    order_.push_back("[" + name + "]\n" + body);
    try {
      Write();
    } catch (...) {
      sections_.erase(body);
      order_.pop_back();
      throw;
    }
    return name;
  }

 private:
  // Writes the whole file anew and renames it into place, so that a connection reading it
  // meanwhile sees either the old file or the new one.
  void Write() {
    if (dir_.empty()) Open();
    std::string text = inherited_;
    for (const std::string& section : order_) text += section;
    std::string next = dir_ + "/freetds.conf.next";
    {
      std::ofstream out(next, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) throw SqlFailure{"sqlserver: cannot write " + next + ": " + std::strerror(errno)};
    }
    if (std::rename(next.c_str(), file_.c_str()) != 0) {
      throw SqlFailure{"sqlserver: cannot write " + file_ + ": " + std::strerror(errno)};
    }
    if (!announced_) {
      // FREETDSCONF is set once, after the file exists and before the first connection that
      // needs it; FreeTDS reads it anew on every connect. setenv can race with a getenv in
      // another thread, so it is done under the lock the script's own setEnv and getEnv
      // take, and only once a verified target appears: a run that never asks for one keeps
      // its environment as it was and makes no directory.
      std::lock_guard<std::mutex> e(EnvLock());
      if (setenv("FREETDSCONF", file_.c_str(), 1) != 0) {
        throw SqlFailure{std::string("sqlserver: cannot set FREETDSCONF: ") + std::strerror(errno)};
      }
      announced_ = true;
    }
  }

  void Open() {
    std::string tmp;
    {
      std::lock_guard<std::mutex> e(EnvLock());
      if (const char* t = std::getenv("TMPDIR"); t && *t) tmp = t;
      // A conf file the user named stays in force for what reads FREETDSCONF after this
      // (child processes included): its text comes first and the sections made here
      // follow, so its [global] settings also apply to them, as FreeTDS does for any section.
      if (const char* own = std::getenv("FREETDSCONF"); own && *own) userFile_ = own;
    }
    std::string pattern = (tmp.empty() ? std::string("/tmp") : tmp) + "/zarn-tds-XXXXXX";
    if (!mkdtemp(pattern.data())) {  // made with mode 0700
      throw SqlFailure{"sqlserver: cannot make a directory for " + pattern + ": " + std::strerror(errno)};
    }
    // Absolute, since the script may change its working directory before a later connect.
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(pattern, ec);
    dir_ = ec ? pattern : abs.string();
    file_ = dir_ + "/freetds.conf";
    if (!userFile_.empty()) {
      std::ifstream in(userFile_, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      inherited_ = text.str();
      if (!inherited_.empty() && inherited_.back() != '\n') inherited_ += '\n';
    }
    OnProcessExit(&RemoveFiles);
  }

  static void RemoveFiles() {
    VerifiedTargets& t = Get();
    // The process may end while another thread is inside Write: waiting for it could hang
    // the exit, and the names were set before this hook was registered.
    std::unique_lock<std::mutex> g(t.mu_, std::try_to_lock);
    if (t.dir_.empty()) return;
    ::unlink(t.file_.c_str());
    ::unlink((t.dir_ + "/freetds.conf.next").c_str());
    ::rmdir(t.dir_.c_str());
  }

  std::mutex mu_;
  std::string dir_, file_, userFile_, inherited_;
  std::map<std::string, std::string> sections_;  // section body -> its name
  std::vector<std::string> order_;               // the sections as written
  bool announced_ = false;
};

std::string ConnectionString(const Target& t) {
  std::string s = "DRIVER=" + Braced(ZARN_TDSODBC_PATH, "driver path");
  if (t.Verified()) {
    // Host, port and the certificate check come from the section; FreeTDS refuses SERVER
    // next to Servername.
    s += ";Servername=" + Braced(VerifiedTargets::Get().Section(t), "server name");
  } else {
    s += ";SERVER=" + Braced(t.host, "host");
    if (!t.instance.empty()) {
      s += ";INSTANCE=" + Braced(t.instance, "instance");
    } else {
      s += ";PORT=" + t.port;
    }
  }
  s += ";UID=" + Braced(t.user, "user") + ";PWD=" + Braced(t.password, "password");
  if (!t.database.empty()) s += ";DATABASE=" + Braced(t.database, "database");
  s += ";TDS_Version=7.4;ClientCharset=UTF-8;Encryption=" + t.encrypt;
  return s;
}

bool IdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// SQL Server's own parameter names @p1, @p2, ... become the driver's "?" markers, with the
// values put in the order of the markers; "?" itself works too. Quoted texts, bracketed
// names and comments are left alone. Gives false when the text names no @pN.
bool NumberedParams(const std::string& sql, const Params& in, std::string& outSql, Params& out) {
  bool found = false;
  outSql.clear();
  size_t i = 0, n = sql.size();
  auto copyUntil = [&](size_t from, std::string_view end) {
    size_t e = sql.find(end, from);
    e = e == std::string::npos ? n : e + end.size();
    outSql.append(sql, i, e - i);
    i = e;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote inside is one quote: the scan simply meets it as a new literal.
      copyUntil(i + 1, std::string_view(&sql[i], 1));
    } else if (c == '[') {
      copyUntil(i + 1, "]");
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      copyUntil(i + 2, "\n");
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      copyUntil(i + 2, "*/");
    } else if (c == '@' && i + 2 < n && (sql[i + 1] == 'p' || sql[i + 1] == 'P') && std::isdigit(static_cast<unsigned char>(sql[i + 2])) &&
               (i == 0 || !IdentChar(sql[i - 1]))) {
      size_t e = i + 2;
      while (e < n && std::isdigit(static_cast<unsigned char>(sql[e]))) e++;
      if (e < n && IdentChar(sql[e])) {
        outSql.append(sql, i, e - i);
        i = e;
        continue;
      }
      std::string digits = sql.substr(i + 2, e - i - 2);
      size_t k = digits.size() > 6 ? 0 : std::stoul(digits);
      if (k == 0 || k > in.size()) throw SqlFailure{"sqlserver: no value for parameter @p" + digits};
      out.push_back(in[k - 1]);
      outSql += '?';
      found = true;
      i = e;
    } else {
      outSql += c;
      i++;
    }
  }
  return found;
}

// A statement handle for one call.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_); }
  ~Statement() {
    if (h_) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT get() const { return h_; }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

enum class Read : uint8_t { Int, Float, Bool, Bytes, Time, Text };

Read ReadAs(SQLSMALLINT type) {
  switch (type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
      return Read::Int;
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
      return Read::Float;
    case SQL_BIT:
      return Read::Bool;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
    case SQL_GUID:
      return Read::Bytes;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_DATETIME:
    case SQL_SS_TIME2:
    case SQL_SS_TIMESTAMPOFFSET:
      return Read::Time;
    default:
      return Read::Text;
  }
}

class SsConn final : public Conn {
 public:
  explicit SsConn(SQLHDBC dbc) : dbc_(dbc) {}
  ~SsConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  bool Healthy() const override { return !broken_ && !inTx_; }

  void Ping() override {
    Statement st(dbc_);
    Check(st, SQLExecDirect(st.get(), Sql("SELECT 1"), SQL_NTS));
  }

  void Prepare(const std::string& sql) override {
    Statement st(dbc_);
    Check(st, SQLPrepare(st.get(), Sql(sql.c_str()), static_cast<SQLINTEGER>(sql.size())));
  }

  void Query(const std::string& sql, const Params& params, RowSink& sink) override {
    Statement st(dbc_);
    Bound b;
    Run(st, sql, params, b);
    // The rows come from the first statement of the batch that gives any (counts of
    // statements before it come first).
    SQLSMALLINT n = 0;
    for (;;) {
      Check(st, SQLNumResultCols(st.get(), &n));
      if (n > 0) break;
      SQLRETURN rc = SQLMoreResults(st.get());
      if (rc == SQL_NO_DATA) return;
      Check(st, rc);
    }
    std::vector<Column> cols(n);
    std::vector<Read> reads(n);
    for (SQLUSMALLINT i = 0; i < static_cast<SQLUSMALLINT>(n); i++) {
      SQLCHAR name[512];
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      Check(st, SQLDescribeCol(st.get(), i + 1, name, sizeof name, &nameLen, &type, &size, &digits, &nullable));
      cols[i].name.assign(reinterpret_cast<char*>(name), std::min<size_t>(nameLen, sizeof name - 1));
      SQLCHAR typeName[128] = {0};
      SQLSMALLINT tl = 0;
      SQLColAttribute(st.get(), i + 1, SQL_DESC_TYPE_NAME, typeName, sizeof typeName, &tl, nullptr);
      std::string tn(reinterpret_cast<char*>(typeName), std::min<size_t>(tl, sizeof typeName - 1));
      for (char& c : tn) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      cols[i].typeName = tn;
      reads[i] = ReadAs(type);
    }
    sink.Columns(cols);
    std::vector<DriverValue> row(n);
    std::vector<std::string> bufs(n);
    for (;;) {
      SQLRETURN rc = SQLFetch(st.get());
      if (rc == SQL_NO_DATA) break;
      Check(st, rc);
      for (SQLUSMALLINT i = 0; i < static_cast<SQLUSMALLINT>(n); i++) ReadValue(st, i + 1, reads[i], row[i], bufs[i]);
      sink.Row(row);
    }
  }

  ExecResult Exec(const std::string& sql, const Params& params) override {
    Statement st(dbc_);
    Bound b;
    Run(st, sql, params, b);
    SQLLEN count = 0;
    Check(st, SQLRowCount(st.get(), &count));
    ExecResult out;
    out.rowsAffected = count < 0 ? 0 : static_cast<int64_t>(count);
    return out;
  }

  void Begin() override {
    Simple("BEGIN TRANSACTION");
    inTx_ = true;
  }
  void Commit() override {
    inTx_ = false;
    Simple("COMMIT TRANSACTION");
  }
  void Rollback() override {
    inTx_ = false;
    Simple("ROLLBACK TRANSACTION");
  }

 private:
  // Parameter buffers, alive until the statement has run.
  struct Bound {
    std::vector<double> numbers;
    std::vector<unsigned char> bits;
    std::vector<std::string> texts;
    std::vector<SQL_TIMESTAMP_STRUCT> times;
    std::vector<SQLLEN> lengths;
  };

  static SQLCHAR* Sql(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }

  void Simple(const char* sql) {
    Statement st(dbc_);
    Check(st, SQLExecDirect(st.get(), Sql(sql), SQL_NTS));
  }

  void Check(const Statement& st, SQLRETURN rc) {
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return;
    throw SqlFailure{Diagnostics(SQL_HANDLE_STMT, st.get(), rc, &broken_)};
  }

  void Run(const Statement& st, const std::string& text, const Params& given, Bound& b) {
    std::string rewritten;
    Params reordered;
    bool numbered = NumberedParams(text, given, rewritten, reordered);
    const std::string& sql = numbered ? rewritten : text;
    const Params& params = numbered ? reordered : given;
    size_t n = params.size();
    b.numbers.reserve(n);
    b.bits.reserve(n);
    b.texts.reserve(n);
    b.times.reserve(n);
    b.lengths.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
      SQLUSMALLINT no = static_cast<SQLUSMALLINT>(i + 1);
      SQLLEN* len = &b.lengths[i];
      const Param& p = params[i];
      SQLRETURN rc;
      if (auto* d = std::get_if<double>(&p)) {
        b.numbers.push_back(*d);
        rc = SQLBindParameter(st.get(), no, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.numbers.back(), 0, len);
      } else if (auto* s = std::get_if<std::string>(&p)) {
        b.texts.push_back(*s);
        std::string& t = b.texts.back();
        *len = static_cast<SQLLEN>(t.size());
        // Texts go as NVARCHAR (UTF-16 on the wire), long ones as NVARCHAR(MAX).
        SQLULEN chars = t.size() > 4000 ? 0 : std::max<SQLULEN>(t.size(), 1);
        rc = SQLBindParameter(st.get(), no, SQL_PARAM_INPUT, SQL_C_CHAR, t.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                              chars, 0, t.data(), static_cast<SQLLEN>(t.size()), len);
      } else if (auto* v = std::get_if<bool>(&p)) {
        b.bits.push_back(*v ? 1 : 0);
        rc = SQLBindParameter(st.get(), no, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &b.bits.back(), 0, len);
      } else if (auto* tp = std::get_if<TimeParam>(&p)) {
        // The wall clock in the date's own zone, to 100 ns.
        std::string text = TimeParamText(*tp, false);
        SQL_TIMESTAMP_STRUCT ts{};
        unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
        std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &se);
        ts.year = static_cast<SQLSMALLINT>(y);
        ts.month = static_cast<SQLUSMALLINT>(mo);
        ts.day = static_cast<SQLUSMALLINT>(d);
        ts.hour = static_cast<SQLUSMALLINT>(h);
        ts.minute = static_cast<SQLUSMALLINT>(mi);
        ts.second = static_cast<SQLUSMALLINT>(se);
        ts.fraction = static_cast<SQLUINTEGER>(tp->nsec / 100 * 100);
        b.times.push_back(ts);
        rc = SQLBindParameter(st.get(), no, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7,
                              &b.times.back(), 0, len);
      } else {
        *len = SQL_NULL_DATA;
        rc = SQLBindParameter(st.get(), no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 1, 0, nullptr, 0, len);
      }
      Check(st, rc);
    }
    Check(st, SQLExecDirect(st.get(), Sql(sql.c_str()), static_cast<SQLINTEGER>(sql.size())));
  }

  // Reads one column of the current row; long values come in several pieces.
  void ReadValue(const Statement& st, SQLUSMALLINT col, Read r, DriverValue& v, std::string& buf) {
    v = DriverValue{};
    SQLLEN ind = 0;
    switch (r) {
      case Read::Int: {
        SQLBIGINT n = 0;
        Check(st, SQLGetData(st.get(), col, SQL_C_SBIGINT, &n, sizeof n, &ind));
        if (ind == SQL_NULL_DATA) return;
        v.kind = DriverValue::Int;
        v.i = n;
        return;
      }
      case Read::Float: {
        double d = 0;
        Check(st, SQLGetData(st.get(), col, SQL_C_DOUBLE, &d, sizeof d, &ind));
        if (ind == SQL_NULL_DATA) return;
        v.kind = DriverValue::Float;
        v.f = d;
        return;
      }
      case Read::Bool: {
        unsigned char c = 0;
        Check(st, SQLGetData(st.get(), col, SQL_C_BIT, &c, sizeof c, &ind));
        if (ind == SQL_NULL_DATA) return;
        v.kind = DriverValue::Bool;
        v.i = c != 0;
        return;
      }
      default:
        break;
    }
    bool binary = r == Read::Bytes;
    SQLSMALLINT ctype = binary ? SQL_C_BINARY : SQL_C_CHAR;
    buf.clear();
    char chunk[8192];
    for (;;) {
      SQLRETURN rc = SQLGetData(st.get(), col, ctype, chunk, sizeof chunk, &ind);
      if (rc == SQL_NO_DATA) break;
      Check(st, rc);
      if (ind == SQL_NULL_DATA) return;
      size_t room = binary ? sizeof chunk : sizeof chunk - 1;  // text pieces end with a NUL
      size_t got = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room : static_cast<size_t>(ind);
      buf.append(chunk, got);
      if (rc == SQL_SUCCESS) break;
    }
    v.kind = r == Read::Bytes ? DriverValue::Bytes : r == Read::Time ? DriverValue::Time : DriverValue::Text;
    v.s = buf;
  }

  SQLHDBC dbc_;
  bool broken_ = false;
  bool inTx_ = false;
};

class SsConnector final : public Connector {
 public:
  explicit SsConnector(Target t) : target_(std::move(t)), text_(ConnectionString(target_)) {}

  std::unique_ptr<Conn> Connect() override {
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Env(), &dbc))) throw SqlFailure{"sqlserver: out of memory"};
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(target_.loginTimeout)), 0);
    SQLSMALLINT outLen = 0;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text_.data()), static_cast<SQLSMALLINT>(text_.size()),
                                    nullptr, 0, &outLen, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      std::string text = Diagnostics(SQL_HANDLE_DBC, dbc, rc);
      if (target_.Verified() && Reported(SQL_HANDLE_DBC, dbc, kConnectionFailed)) {
        text += "; the encrypted connection could not be set up: the server must offer encryption with a certificate signed by " +
                (target_.certificate.empty() ? std::string("a CA the system trusts") : "the CA in " + target_.certificate) +
                " for the name " + target_.host + " (TrustServerCertificate=true skips the check)";
      }
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      throw SqlFailure{text};
    }
    return std::make_unique<SsConn>(dbc);
  }

 private:
  Target target_;
  std::string text_;
};

}  // namespace

std::unique_ptr<Connector> OpenSqlserver(const std::string& dsn) {
  return std::make_unique<SsConnector>(ParseDsn(dsn));
}

}  // namespace zarn::sql
