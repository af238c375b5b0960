// The logger: line forms, level parsing, the rotated log file and concurrent switching.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/file_writer.h"
#include "log/log.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

// Checks the logger in three layers: the line formatters and level parser called directly,
// FileWriter on real files in scratch folders, and the process-wide writer and level. The format
// tests build each LogEvent with one constant time, so whole lines can be compared byte for byte.
// The file tests write, call Close and then inspect the folder at once, so rotation, removal and
// compression must be finished by then. The LogProcess tests replace the shared writer and put the
// previous one back before their local writers are destroyed.
std::tm fixedTime() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  // Months count from zero in std::tm, so 2 is March, and the line prints as 2024-03-09.
  t.tm_mon = 2;
  t.tm_mday = 9;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 7;
  return t;
}

// Caller and error default to empty, which the formatters take as absent: they leave out the whole
// part, including its separator or JSON key.
LogEvent event(LogLevel l, std::string_view msg, std::string_view caller = {}, std::string_view error = {}) {
  LogEvent e;
  e.level = l;
  e.message = msg;
  e.caller = caller;
  e.error = error;
  e.time = fixedTime();
  return e;
}

std::string console(const LogEvent& e, bool color, std::string_view cwd = {}) {
  std::string s;
  AppendConsoleLine(s, e, color, cwd);
  return s;
}

std::string json(const LogEvent& e) {
  std::string s;
  AppendJsonLine(s, e);
  return s;
}

TEST(LogFormat, ConsoleLines) {
  struct Case {
    LogEvent e;
    bool color;
    std::string cwd;
    std::string want;
  };
  // Each row holds the whole expected line. The caller is made relative to cwd: "/w/app/a.zjs:3"
  // under "/w/app" prints as "a.zjs:3".
  const Case cases[] = {
      {event(LogLevel::Info, "hi", "/w/app/a.zjs:3"), true, "/w/app",
       "\x1b[90m2024-03-09 14:05:07\x1b[0m \x1b[32mINFO \x1b[0m \x1b[1ma.zjs:3\x1b[0m\x1b[36m >\x1b[0m "
       "\x1b[1mhi\x1b[0m\n"},
      // Without colour only the label keeps its sequence.
      {event(LogLevel::Info, "hi", "/w/app/a.zjs:3"), false, "/w/app",
       "2024-03-09 14:05:07 \x1b[32mINFO \x1b[0m a.zjs:3 > hi\n"},
      // Debug messages are not bold; a caller outside the working folder goes up.
      {event(LogLevel::Debug, "d", "/w/lib/b.zjs:10"), true, "/w/app",
       "\x1b[90m2024-03-09 14:05:07\x1b[0m \x1b[36mDEBUG\x1b[0m \x1b[1m../lib/b.zjs:10\x1b[0m\x1b[36m >\x1b[0m d\n"},
      // No caller and no message: time and label only.
      {event(LogLevel::Warn, ""), false, "", "2024-03-09 14:05:07 \x1b[33mWARN \x1b[0m\n"},
      {event(LogLevel::Fatal, "x"), false, "", "2024-03-09 14:05:07 \x1b[31mFATAL\x1b[0m x\n"},
      // A relative caller stays as it is.
      {event(LogLevel::Error, "e", "rel/c.zjs:1"), false, "/w", "2024-03-09 14:05:07 \x1b[31mERROR\x1b[0m rel/c.zjs:1 > e\n"},
      // The error member: quoted when it holds a blank, red and bold.
      {event(LogLevel::Error, "解析日志级别失败", {}, "Unknown Level String: 'x', defaulting to NoLevel"), true, "",
       "\x1b[90m2024-03-09 14:05:07\x1b[0m \x1b[31mERROR\x1b[0m \x1b[1m解析日志级别失败\x1b[0m \x1b[36merror=\x1b[0m"
       "\x1b[31m\x1b[1m\"Unknown Level String: 'x', defaulting to NoLevel\"\x1b[0m\x1b[0m\n"},
      {event(LogLevel::Error, "m", {}, "plain"), false, "", "2024-03-09 14:05:07 \x1b[31mERROR\x1b[0m m error=plain\n"},
      {event(LogLevel::Error, "m", {}, "tab\there"), false, "",
       "2024-03-09 14:05:07 \x1b[31mERROR\x1b[0m m error=\"tab\\there\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(console(c.e, c.color, c.cwd), c.want);
}

// Known names are upper-cased and padded to five columns inside the colour sequence, so "info"
// gives "INFO " in green. A name without a label of its own, here "trace", is kept in lower case
// as given.
TEST(LogFormat, LevelLabels) {
  EXPECT_EQ(ConsoleLevelLabel("info"), "\x1b[32mINFO \x1b[0m");
  EXPECT_EQ(ConsoleLevelLabel("warn"), "\x1b[33mWARN \x1b[0m");
  EXPECT_EQ(ConsoleLevelLabel("error"), "\x1b[31mERROR\x1b[0m");
  EXPECT_EQ(ConsoleLevelLabel("debug"), "\x1b[36mDEBUG\x1b[0m");
  EXPECT_EQ(ConsoleLevelLabel("fatal"), "\x1b[31mFATAL\x1b[0m");
  EXPECT_EQ(ConsoleLevelLabel("panic"), "\x1b[31mPANIC\x1b[0m");
  EXPECT_EQ(ConsoleLevelLabel("trace"), "\x1b[37mtrace\x1b[0m");
}

// Whole-string comparison fixes the member order: level first, then caller or error, then time,
// with message last.
TEST(LogFormat, JsonMemberOrderAndEscapes) {
  EXPECT_EQ(json(event(LogLevel::Info, "hi", "/a.zjs:3")),
            "{\"level\":\"info\",\"caller\":\"/a.zjs:3\",\"time\":\"2024-03-09 14:05:07\",\"message\":\"hi\"}\n");
  EXPECT_EQ(json(event(LogLevel::Error, "m", {}, "bad")),
            "{\"level\":\"error\",\"error\":\"bad\",\"time\":\"2024-03-09 14:05:07\",\"message\":\"m\"}\n");
  // No level member for NoLevel, no message member for an empty message.
  EXPECT_EQ(json(event(LogLevel::NoLevel, "")), "{\"time\":\"2024-03-09 14:05:07\"}\n");
  // Quotes, backslashes and control characters are escaped, while Chinese text and the characters
  // <&> pass through unchanged.
  EXPECT_EQ(json(event(LogLevel::Warn, "q\" \\ \n\x01 中文 <&>")),
            "{\"level\":\"warn\",\"time\":\"2024-03-09 14:05:07\",\"message\":\"q\\\" \\\\ \\n\\u0001 中文 <&>\"}\n");
  // Invalid UTF-8 becomes U+FFFD so the line stays valid JSON.
  EXPECT_EQ(json(event(LogLevel::Info, "a\xff")),
            "{\"level\":\"info\",\"time\":\"2024-03-09 14:05:07\",\"message\":\"a\\ufffd\"}\n");
}

TEST(LogLevelParse, NamesNumbersAndFailures) {
  struct Case {
    const char* text;
    bool ok;
    LogLevel level;
    const char* err;
  };
  // The numeric rows probe the edges of a signed 8-bit level: 127 is accepted, 300 and -129 are
  // out of bounds. The row of twenty nines is reported as an unknown string instead, just like
  // "1.5" and "verbose".
  const Case cases[] = {
      {"debug", true, LogLevel::Debug, ""},
      {"WARN", true, LogLevel::Warn, ""},
      {"Error", true, LogLevel::Error, ""},
      {"disabled", true, LogLevel::Disabled, ""},
      {"", true, LogLevel::NoLevel, ""},
      {"2", true, LogLevel::Warn, ""},
      {"+1", true, LogLevel::Info, ""},
      {"-1", true, LogLevel::Trace, ""},
      {"127", true, static_cast<LogLevel>(127), ""},
      {"verbose", false, LogLevel::NoLevel, "Unknown Level String: 'verbose', defaulting to NoLevel"},
      {"1.5", false, LogLevel::NoLevel, "Unknown Level String: '1.5', defaulting to NoLevel"},
      {"99999999999999999999", false, LogLevel::NoLevel,
       "Unknown Level String: '99999999999999999999', defaulting to NoLevel"},
      {"300", false, LogLevel::NoLevel, "Out-Of-Bounds Level: '300', defaulting to NoLevel"},
      {"-129", false, LogLevel::NoLevel, "Out-Of-Bounds Level: '-129', defaulting to NoLevel"},
  };
  for (const auto& c : cases) {
    // Panic is what no row expects, so a parser that returned true without setting the level would
    // be noticed.
    LogLevel l = LogLevel::Panic;
    std::string err;
    EXPECT_EQ(ParseLogLevel(c.text, l, err), c.ok) << c.text;
    // The level is compared for accepted texts only; the level column of the failing rows is not
    // checked.
    if (c.ok) {
      EXPECT_EQ(l, c.level) << c.text;
    }
    EXPECT_EQ(err, c.err) << c.text;
  }
}

// A scratch folder removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/zarn-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order. Once sorted, backups such as "app-2024..." come
  // before "app.log", because '-' is smaller than '.'.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads bytes unchanged through a binary stream. A file that cannot be opened gives an empty
// string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The UTC stamp goes in front of the last extension only, so "a.b.txt" becomes "a.b-<stamp>.txt",
// and a name without an extension gets it at the end. Milliseconds are padded to three digits: 42
// gives "042".
TEST(LogFile, BackupName) {
  auto t = std::chrono::system_clock::from_time_t(1710000000) + std::chrono::milliseconds(42);  // 2024-03-09 16:00:00 UTC
  EXPECT_EQ(FileWriter::BackupName("/x/logs/app.log", t), "/x/logs/app-2024-03-09T16-00-00.042.log");
  EXPECT_EQ(FileWriter::BackupName("app", t), "app-2024-03-09T16-00-00.042");
  EXPECT_EQ(FileWriter::BackupName("a.b.txt", t), "a.b-2024-03-09T16-00-00.042.txt");
}

TEST(LogFile, RotatesBySizeAndKeepsMaxBackups) {
  // Declared before the writer and therefore destroyed after it, so the folder is not removed
  // while the writer still exists.
  TempDir tmp;
  FileLogOptions o;
  // The folder "sub" does not exist yet; the writer has to create it, and its mode is checked at
  // the end.
  o.filename = (tmp.path / "sub" / "app.log").string();
  o.maxBytes = 100;
  o.maxBackups = 2;
  FileWriter w(o);
  std::string line(39, 'x');
  line += '\n';  // 40 bytes: two lines fit, the third rotates
  std::string err;
  for (int i = 0; i < 9; i++) {
    ASSERT_TRUE(w.WriteLine(line, &err)) << err;
    // Distinct backup times.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  w.Close();
  auto names = listDir(tmp.path / "sub");
  // The current file and two backups; 9 lines = 5 files, 2 of them removed.
  ASSERT_EQ(names.size(), 3u);
  // The current file sorts last, so the loops below stop one short of the end to visit just the
  // backups.
  EXPECT_EQ(names.back(), "app.log");
  std::regex backup(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)");
  for (size_t i = 0; i + 1 < names.size(); i++) EXPECT_TRUE(std::regex_match(names[i], backup)) << names[i];
  // Nine lines at two per file leave the ninth alone in the current file, while each kept backup
  // holds a full pair of 80 bytes.
  EXPECT_EQ(readFile(tmp.path / "sub" / "app.log"), line);
  for (size_t i = 0; i + 1 < names.size(); i++) EXPECT_EQ(readFile(tmp.path / "sub" / names[i]), line + line);
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path / "sub").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back straight away.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The folder is requested with mode 0744 and the process mask takes bits away; a mask of 077,
  // for example, leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0744u & ~mask);
}

TEST(LogFile, RefusesALineOverTheLimitAndAppendsToAnExistingFile) {
  TempDir tmp;
  FileLogOptions o;
  o.filename = (tmp.path / "a.log").string();
  o.maxBytes = 10;
  {
    std::ofstream(o.filename) << "old\n";
  }
  FileWriter w(o);
  std::string err;
  // Eleven bytes would not fit even into an empty file of ten, so the line is refused. The later
  // comparison with "old\nnew\n" shows that the refusal wrote nothing and rotated nothing.
  EXPECT_FALSE(w.WriteLine(std::string(11, 'y'), &err));
  EXPECT_EQ(err, "write length 11 exceeds maximum file size 10");
  // The four bytes already in the file count towards the limit: 4 + 4 = 8 stays within 10, so the
  // line is appended.
  ASSERT_TRUE(w.WriteLine("new\n", &err)) << err;
  w.Close();
  EXPECT_EQ(readFile(o.filename), "old\nnew\n");
  // Reopened after Close, and rotated when the next line would pass the limit.
  ASSERT_TRUE(w.WriteLine("third\n", &err)) << err;
  w.Close();
  // After reopening, 8 + 6 = 14 would pass the limit of 10, so the earlier text moves to a backup
  // and "third" starts a new file.
  EXPECT_EQ(readFile(o.filename), "third\n");
  EXPECT_EQ(listDir(tmp.path).size(), 2u);
}

std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  // The marker differs from any expected content, so a file that cannot be opened fails the
  // comparison instead of looking empty.
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

TEST(LogFile, CompressesBackupsAndRemovesOldOnes) {
  TempDir tmp;
  // A backup older than the age limit, and unrelated files that must stay.
  std::ofstream(tmp.path / "app-2001-01-01T00-00-00.000.log") << "ancient\n";
  // This name has the prefix and the extension of a backup, but its middle part is no time stamp,
  // so the clean-up must leave it alone.
  std::ofstream(tmp.path / "app-notastamp.log") << "keep\n";
  std::ofstream(tmp.path / "other.log") << "keep\n";
  FileLogOptions o;
  o.filename = (tmp.path / "app.log").string();
  // "first\n" is 6 bytes and "second\n" is 7; together they pass 8, so the second write rotates.
  o.maxBytes = 8;
  // The 2001 file was created a moment ago, so its age has to come from the stamp in its name, not
  // from its modification time.
  o.maxAgeDays = 1;
  o.compress = true;
  FileWriter w(o);
  std::string err;
  ASSERT_TRUE(w.WriteLine("first\n", &err)) << err;
  ASSERT_TRUE(w.WriteLine("second\n", &err)) << err;  // rotates: "first" becomes a backup
  w.Close();
  auto names = listDir(tmp.path);
  std::vector<std::string> gz;
  for (auto& n : names) {
    // The size check comes first because size() - 3 would wrap around for a shorter name.
    if (n.size() > 3 && n.substr(n.size() - 3) == ".gz") gz.push_back(n);
  }
  ASSERT_EQ(gz.size(), 1u);
  EXPECT_EQ(gunzip(tmp.path / gz[0]), "first\n");
  EXPECT_FALSE(fs::exists(tmp.path / "app-2001-01-01T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(tmp.path / "app-notastamp.log"));
  EXPECT_TRUE(fs::exists(tmp.path / "other.log"));
  EXPECT_EQ(readFile(tmp.path / "app.log"), "second\n");
  // The uncompressed backup is gone once its .gz is complete.
  EXPECT_EQ(names.size(), 4u);
}

// Collects whole lines written through a ConsoleWriter on a temporary FILE.
struct CapturedConsole {
  // Declared before the writer, since members are initialised in this order and the writer takes
  // this handle.
  std::FILE* f = std::tmpfile();
  ConsoleWriter w{f, false};
  // Closing a tmpfile also deletes it. The writer still refers to the handle, so it must no longer
  // be the current log writer by then.
  ~CapturedConsole() { std::fclose(f); }
  // Flushes before going back to the start, then reads to the end. Call it once logging to this
  // writer has stopped, because it moves the shared file position.
  std::string Text() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

// The newlines are dropped, and a last piece without one still counts as a line, so a torn tail
// reaches the pattern checks.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) lines.push_back(l);
  return lines;
}

// Several processes appending to one log file: every line lands whole in the current file
// or in a backup, and no file grows past the limit, however the rotations interleave.
TEST(LogFile, SeveralProcessesLoseNoLineAndKeepTheLimit) {
  TempDir tmp;
  FileLogOptions o;
  // The backup count and age options keep their defaults, which must not remove anything here,
  // since each line is counted afterwards.
  o.filename = (tmp.path / "shared.log").string();
  o.maxBytes = 64 << 10;
  constexpr int kProcs = 3, kLines = 40000;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own writer after the fork, so the processes share the path but no
      // open file.
      FileWriter w(o);
      std::string err;
      int failed = 0;
      for (int i = 0; i < kLines; i++) {
        std::string line = "{\"p\":" + std::to_string(p) + ",\"i\":" + std::to_string(i) + "}\n";
        if (!w.WriteLine(line, &err)) failed++;
      }
      // Closed by hand because _exit runs no destructors. That also keeps the child from running
      // the TempDir destructor, which would delete the folder its siblings still write to.
      w.Close();
      ::_exit(failed == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::set<std::string> seen;
  size_t lines = 0, files = 0;
  std::regex shape(R"(\{"p":\d,"i":\d+\})");
  for (auto& name : listDir(tmp.path)) {
    std::string text = readFile(tmp.path / name);
    files++;
    EXPECT_LE(text.size(), static_cast<size_t>(o.maxBytes)) << name;
    for (auto& l : splitLines(text)) {
      EXPECT_TRUE(std::regex_match(l, shape)) << name << ": " << l;
      seen.insert(l);
      lines++;
    }
  }
  // The lines add up to about 2.1 MB, which at 65536 bytes a file needs at least 33 files, so many
  // rotations did take place.
  EXPECT_GT(files, 10u);
  EXPECT_EQ(lines, static_cast<size_t>(kProcs * kLines));
  // Both counts must be 120000: the line total alone could hide a lost line behind a doubled one.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kLines));
}


TEST(LogProcess, LevelFiltersAndNoCaller) {
  CapturedConsole cap;
  // The previous writer is kept because the capture lives on this stack frame and must not stay
  // current after the test.
  LogWriter* old = SwapLogWriter(&cap.w);
  LogLevel oldLevel = GetLogLevel();
  SetLogLevel(LogLevel::Error);
  JsWarn("hidden", nullptr);
  JsError("shown", nullptr);
  // The failure is itself logged as an error, giving the second captured line. The warning after
  // it stays hidden, which shows the level is still Error.
  SetLevel("verbose");  // reported, level kept
  JsWarn("hidden too", nullptr);
  SetLevel("");  // the empty level silences everything
  JsError("silenced", nullptr);
  // Level and writer are restored before the assertions, so a failing ASSERT cannot leave them
  // changed for later tests.
  SetLogLevel(oldLevel);
  SwapLogWriter(old);
  auto lines = splitLines(cap.Text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\x1b[31mERROR\x1b[0m shown"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(" > "), std::string::npos);  // no caller without a context
  EXPECT_NE(lines[1].find("解析日志级别失败 error=\"Unknown Level String: 'verbose', defaulting to NoLevel\""),
            std::string::npos)
      << lines[1];
}

// Eight threads log while the current writer is switched between two files and a console
// capture: every line lands whole in exactly one of them.
TEST(LogProcess, SwitchingWritersFromEightThreads) {
  TempDir tmp;
  FileLogOptions a, b;
  a.filename = (tmp.path / "a.log").string();
  b.filename = (tmp.path / "b.log").string();
  FileWriter fa(a), fb(b);
  CapturedConsole cap;
  LogWriter* writers[] = {&fa, &fb, &cap.w};
  LogWriter* old = SwapLogWriter(&fa);
  constexpr int kThreads = 8, kLines = 400;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &writers] {
      for (int i = 0; i < kLines; i++) {
        // Each thread switches every 50 lines, starting at its own offset: thread 0 picks writers
        // 0, 1, 2, 0 and so on, thread 1 starts at 1. Lines of the other threads are in flight
        // meanwhile.
        if (i % 50 == 0) SwapLogWriter(writers[(t + i / 50) % 3]);
        // Thread and line number make each message unique, and the fixed run of 64 letters lets
        // the patterns notice a cut or mixed line.
        std::string msg = "t" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(64, 'p');
        LogLine(LogLevel::Info, msg);
      }
    });
  }
  // No writer may be closed or read before all threads have ended, since any of them can still
  // switch to it.
  for (auto& th : threads) th.join();
  stop = true;
  SwapLogWriter(old);
  fa.Close();
  fb.Close();
  std::set<std::string> seen;
  // The raw strings need the delimiter "re" because this pattern contains a closing parenthesis
  // followed by a quote.
  std::regex jsonLine(R"re(\{"level":"info","time":"[0-9: -]{19}","message":"(t\d-\d+-p{64})"\})re");
  std::regex consoleLine(R"re([0-9: -]{19} \x1b\[32mINFO \x1b\[0m (t\d-\d+-p{64}))re");
  auto take = [&](const std::string& text, const std::regex& re) {
    for (auto& l : splitLines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, re)) << "torn line: " << l;
      // The set is shared by the three calls, so a message found in two outputs fails here, and
      // one found in none makes the final count fall short of 3200.
      EXPECT_TRUE(seen.insert(m[1]).second) << "twice: " << l;
    }
  };
  take(readFile(a.filename), jsonLine);
  take(readFile(b.filename), jsonLine);
  take(cap.Text(), consoleLine);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zarn::testing
