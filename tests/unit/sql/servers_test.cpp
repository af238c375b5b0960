// The PostgreSQL and MariaDB scripts of tests/scripts/sql/servers, run by the real binary
// against the servers of scripts/start-services.sh, whose addresses it writes to the file
// named by ZARN_SQL_ENV. Without that file's line for a server its test is skipped, unless
// CI is set: there a server that did not start fails its test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string EnvFile() {
  const char* e = std::getenv("ZARN_SQL_ENV");
  return e ? e : "/tmp/zarn-test-services/sql.env";
}

// The value of key in the services file, or "".
std::string ServiceUrl(const std::string& key) {
  std::ifstream in(EnvFile());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The zarn binary beside the tests folder of the build.
fs::path ZarnBinary() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zarn"; }

fs::path ScriptDir() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts/sql/servers"; }

// Runs zarn on the script with key=url in the environment; gives its standard output
// without the compile lines.
std::string RunScript(const fs::path& script, const std::string& key, const std::string& url) {
  std::string cmd = "cd '" + script.parent_path().string() + "' && env " + key + "='" + url + "' TZ=UTC '" +
                    ZarnBinary().string() + "' '" + script.filename().string() + "' 2>/dev/null < /dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  std::string kept;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("正在编译", 0) == 0 || line.rfind("编译完成", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

void RunServerScript(const std::string& name, const std::string& key) {
  std::string url = ServiceUrl(key);
  if (url.empty()) {
    const char* ci = std::getenv("CI");
    if (ci && *ci) FAIL() << "no " << key << " in " << EnvFile() << ": scripts/start-services.sh did not start the server";
    GTEST_SKIP() << "skipped: no " << key << " in " << EnvFile() << " (scripts/start-services.sh did not start the server)";
  }
  ASSERT_TRUE(fs::exists(ZarnBinary())) << ZarnBinary();
  fs::path script = ScriptDir() / (name + ".zjs");
  std::string want = ReadFile(ScriptDir() / (name + ".want"));
  std::string kept;
  std::istringstream lines(want);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("正在编译", 0) == 0 || line.rfind("编译完成", 0) == 0) continue;
    kept += line + "\n";
  }
  EXPECT_EQ(RunScript(script, key, url), kept);
}

TEST(SqlServers, Postgres) { RunServerScript("postgres", "ZARN_PG_URL"); }
TEST(SqlServers, Mysql) { RunServerScript("mysql", "ZARN_MYSQL_URL"); }

}  // namespace
