// Process-wide logger state: the level, the console and file loggers, the current one.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/context.h"
#include "log/exit.h"
#include "log/file_writer.h"
#include "log/log.h"
#include "util/startup.h"
#include "value/hooks.h"

namespace zarn {

namespace {

// Holds the state behind the process's logging: a minimum level, the current writer and the newest
// file logger, each swapped atomically so that settings can change while other threads log. The
// helpers check the level, build an event on the caller's stack and hand it to whichever writer is
// current at that moment. ConfigFileLog only creates a file logger, and SetOutPut has to follow to
// make it current. Start-up selects Debug and the console and registers the flush for process
// exit.
std::atomic<int8_t> g_level{static_cast<int8_t>(LogLevel::Debug)};
// Null until start-up or a first SetOutPut; CurrentLogWriter and SwapLogWriter give the console
// writer in that case.
std::atomic<LogWriter*> g_current{nullptr};
std::atomic<FileWriter*> g_file{nullptr};

// Every file logger ever made stays alive: a thread may still be writing through one that
// was replaced. Guarded by g_filesMu.
std::mutex g_filesMu;
// Kept on the heap so that no static destructor takes the list away while something still logs at
// exit.
std::vector<FileWriter*>* g_files = new std::vector<FileWriter*>;

bool noColorSet() {
  const char* v = std::getenv("NO_COLOR");
  return v && *v;
}

ConsoleWriter* consoleWriter() {
  // Made on first use, so it also works before the start-up step. NO_COLOR is read at that moment
  // only, and an empty value doesn't count as set.
  static ConsoleWriter* w = new ConsoleWriter(stdout, !noColorSet());
  return w;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own tm; plain localtime shares one buffer between threads.
  localtime_r(&now, &tm);
  return tm;
}

std::string callerOf(Context* ctx) {
  if (!ctx) return {};
  SrcMap m = GetSrcMap(ctx);
  if (!m.src) return {};
  // A position without a file name gives only the line part, such as ":12".
  std::string s = m.file ? std::string(m.file->view()) : std::string();
  s += ':';
  s += std::to_string(m.src->StartLine);
  return s;
}

void logAt(LogLevel level, std::string_view msg, Context* ctx) {
  // LogLine repeats this check; testing first saves the source lookup in callerOf for a suppressed
  // line.
  if (static_cast<int8_t>(level) < g_level.load(std::memory_order_relaxed)) return;
  std::string caller = callerOf(ctx);
  LogLine(level, msg, caller);
}

void flushAll() {
  // The current writer may be the console, which isn't in g_files, so it is flushed on its own.
  if (LogWriter* w = g_current.load()) w->Flush();
  std::lock_guard l(g_filesMu);
  for (FileWriter* f : *g_files) f->Close();
}

}  // namespace

void ConsoleWriter::Write(const LogEvent& e) {
  // One buffer per thread needs no lock and keeps its capacity from line to line.
  thread_local std::string line;
  line.clear();
  char cwd[4096];
  // The directory is only needed to shorten a caller. If getcwd fails, the empty cwd makes
  // AppendConsoleLine show the caller whole.
  const char* dir = e.caller.empty() ? nullptr : ::getcwd(cwd, sizeof cwd);
  AppendConsoleLine(line, e, color_, dir ? std::string_view(dir) : std::string_view());
  // One locked write keeps lines whole among other stdio output of the process.
  flockfile(out_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  funlockfile(out_);
}

void ConsoleWriter::Flush() { std::fflush(out_); }

bool ParseLogLevel(std::string_view text, LogLevel& out, std::string& err) {
  static constexpr LogLevel named[] = {LogLevel::Trace, LogLevel::Debug,   LogLevel::Info,
                                       LogLevel::Warn,  LogLevel::Error,   LogLevel::Fatal,
                                       LogLevel::Panic, LogLevel::Disabled, LogLevel::NoLevel};
  for (LogLevel l : named) {
    // NoLevel has an empty name, so an empty text matches here and doesn't reach the number
    // parsing.
    if (equalFold(text, LogLevelName(l))) {
      out = l;
      return true;
    }
  }
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  int64_t v = 0;
  if (numeric) {
    // from_chars accepts a leading minus but not a plus, so "+3" is read from the 3.
    const char* b = text.data() + (text[0] == '+' ? 1 : 0);
    auto r = std::from_chars(b, text.data() + text.size(), v);
    // A number too large for int64_t fails here and is reported as an unknown string, not as out
    // of bounds.
    numeric = r.ec == std::errc() && r.ptr == text.data() + text.size();
  }
  if (!numeric) {
    err = "Unknown Level String: '" + std::string(text) + "', defaulting to NoLevel";
    return false;
  }
  // Must precede the narrowing cast, which would turn 300 into 44. A number in range needs no
  // named level: 42 is accepted.
  if (v > 127 || v < -128) {
    err = "Out-Of-Bounds Level: '" + std::to_string(v) + "', defaulting to NoLevel";
    return false;
  }
  out = static_cast<LogLevel>(static_cast<int8_t>(v));
  return true;
}

LogLevel GetLogLevel() { return static_cast<LogLevel>(g_level.load()); }
void SetLogLevel(LogLevel l) { g_level.store(static_cast<int8_t>(l)); }

void SetLevel(std::string_view text) {
  LogLevel l;
  std::string err;
  if (!ParseLogLevel(text, l, err)) {
    LogLine(LogLevel::Error, "解析日志级别失败", {}, err);
    return;
  }
  SetLogLevel(l);
}

void SetOutPut(int64_t out) {
  FileWriter* f = g_file.load();
  if (out == 1 && f) {
    g_current.store(f);
  } else {
    g_current.store(consoleWriter());
  }
}

void ConfigFileLog(std::string_view filename, int64_t maxSize, int64_t maxBackups, int64_t maxAge, bool compress) {
  FileLogOptions o;
  o.filename = std::string(filename);
  // A size of 0 means 100 MB; a negative one would refuse every line, so it counts as 0.
  if (maxSize <= 0) maxSize = 100;
  // The shift turns megabytes into bytes, 100 into 104857600. Counts above INT64_MAX >> 20 would
  // overflow it and are capped instead.
  o.maxBytes = maxSize > (INT64_MAX >> 20) ? INT64_MAX : (maxSize << 20);
  o.maxBackups = maxBackups;
  o.maxAgeDays = maxAge;
  o.compress = compress;
  auto* w = new FileWriter(std::move(o));
  {
    // Listed before it is published through g_file, so flushAll finds every logger that can be in
    // use.
    std::lock_guard l(g_filesMu);
    g_files->push_back(w);
  }
  // exchange hands the old writer to exactly one caller, so two simultaneous calls don't both
  // close the same one.
  FileWriter* old = g_file.exchange(w);
  // The replaced writer is completed; a late write through it opens the file again.
  if (old) old->Close();
}

LogWriter* ConsoleLogWriter() { return consoleWriter(); }

LogWriter* CurrentLogWriter() {
  LogWriter* w = g_current.load();
  return w ? w : consoleWriter();
}

LogWriter* SwapLogWriter(LogWriter* w) {
  LogWriter* old = g_current.exchange(w);
  // Never null, so the result can be passed back to restore the former writer.
  return old ? old : consoleWriter();
}

void LogLine(LogLevel level, std::string_view message, std::string_view caller, std::string_view error) {
  // A line passes at or above the threshold: with Warn (2), Info (1) is dropped and Error (3) is
  // written.
  if (static_cast<int8_t>(level) < g_level.load(std::memory_order_relaxed)) return;
  LogEvent e;
  e.level = level;
  // The event holds views only, so the caller's texts must stay alive until Write returns.
  e.caller = caller;
  e.error = error;
  e.time = localNow();
  e.message = message;
  CurrentLogWriter()->Write(e);
}

void JsDebug(std::string_view msg, Context* ctx) { logAt(LogLevel::Debug, msg, ctx); }
void JsInfo(std::string_view msg, Context* ctx) { logAt(LogLevel::Info, msg, ctx); }
void JsWarn(std::string_view msg, Context* ctx) { logAt(LogLevel::Warn, msg, ctx); }
void JsError(std::string_view msg, Context* ctx) { logAt(LogLevel::Error, msg, ctx); }

void JsFatal(std::string_view msg, Context* ctx) {
  logAt(LogLevel::Fatal, msg, ctx);
  ExitProcess(1);
}

void FlushLogs() { flushAll(); }

// After the values (the uncaught-error line goes through the logger from here on).
ZARN_STARTUP(Logger, 0) {
  g_level.store(static_cast<int8_t>(LogLevel::Debug));
  g_current.store(consoleWriter());
  Engine().logError = [](std::string_view caller, std::string_view message) {
    // The hook passes the caller first, LogLine takes the message first, hence the swapped order.
    LogLine(LogLevel::Error, message, caller);
  };
  OnProcessExit(&FlushLogs);
}

}  // namespace zarn
