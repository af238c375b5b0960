#pragma once
// The one logger of the process. Two writers exist side by side, the console writer
// (coloured lines on standard output) and a size-rotated file of JSON lines; exactly one is
// current. Every thread may log: the level and the current writer are swapped atomically,
// each line is formed in a buffer of its own and written with one write.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "value/value.h"

namespace zarn {

struct Context;

enum class LogLevel : int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,
  Disabled = 7,
};

// "debug", "info", ... ; the empty text for NoLevel.
std::string_view LogLevelName(LogLevel l);
// A level name (any case, the empty text is NoLevel) or a whole number from -128 to 127.
// On failure `err` gets "Unknown Level String: '%s', defaulting to NoLevel" or
// "Out-Of-Bounds Level: '%d', defaulting to NoLevel".
bool ParseLogLevel(std::string_view text, LogLevel& out, std::string& err);

// One log event. Empty texts are members left out.
struct LogEvent {
  LogLevel level = LogLevel::Info;
  std::string_view caller;
  std::string_view error;
  std::tm time{};  // local time of the call
  std::string_view message;
};

// {"level":..,"caller":..,"error":..,"time":..,"message":..} and a line feed.
void AppendJsonLine(std::string& out, const LogEvent& e);
// time, label, caller (relative to cwd when possible) + " >", message, error=..., line feed.
// Without colour only the level label keeps its colour sequence.
void AppendConsoleLine(std::string& out, const LogEvent& e, bool color, std::string_view cwd);
// The coloured five-character label of a level text.
std::string ConsoleLevelLabel(std::string_view levelText);

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Writes one event; a failure loses the line and is reported on standard error.
  virtual void Write(const LogEvent& e) = 0;
  virtual void Flush() {}
  // Completes the output (a later write opens it again).
  virtual void Close() { Flush(); }
};

// Console lines on a stdio stream.
class ConsoleWriter final : public LogWriter {
 public:
  ConsoleWriter(std::FILE* out, bool color) : out_(out), color_(color) {}
  void Write(const LogEvent& e) override;
  void Flush() override;
  void SetColor(bool on) { color_ = on; }

 private:
  std::FILE* out_;
  bool color_;
};

// ---- process-wide state

LogLevel GetLogLevel();
void SetLogLevel(LogLevel l);
// Parses and sets the level; a parse failure is logged as an error line "解析日志级别失败"
// with the member "error" and leaves the level unchanged.
void SetLevel(std::string_view text);
// 1 makes the file logger current (when one was configured), any other value the console.
void SetOutPut(int64_t out);
// A new file logger (made current only by SetOutPut(1)). maxSize in megabytes, 0 = 100.
void ConfigFileLog(std::string_view filename, int64_t maxSize, int64_t maxBackups, int64_t maxAge, bool compress);

// The console writer (standard output) and the current writer.
LogWriter* ConsoleLogWriter();
LogWriter* CurrentLogWriter();
// Makes w current and returns the previous one (tests; w must live for the process).
LogWriter* SwapLogWriter(LogWriter* w);

// Writes one line at `level` through the current writer when the level allows it.
void LogLine(LogLevel level, std::string_view message, std::string_view caller = {}, std::string_view error = {});

// The log helpers of native code: one line at that level, with "caller" = file:line when
// the context's current instruction has a source position. JsFatal then ends the process
// with status 1, also when the level suppresses the line.
void JsDebug(std::string_view msg, Context* ctx);
void JsInfo(std::string_view msg, Context* ctx);
void JsWarn(std::string_view msg, Context* ctx);
void JsError(std::string_view msg, Context* ctx);
[[noreturn]] void JsFatal(std::string_view msg, Context* ctx);

// Logs a value raised inside a callback that no script catches (consumer and writer
// threads): an Error with its script stack, any other value as an error line of its text.
void LogRaised(Value v);

// Flushes the current writer and every file logger made so far (ExitProcess calls it).
void FlushLogs();

}  // namespace zarn
