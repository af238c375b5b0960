// The profiling page beside a running script: an HTML index of profile kinds and, under
// /prof/, one plain-text page per kind with what this platform can tell (threads from
// /proc/self/task, memory from /proc/self/status and the collector's own counters).
// Kinds this build does not record say so.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "debugger/net.h"
#include "debugger/prof_server.h"
#include "engine/settings.h"
#include "log/log.h"
#include "util/gc.h"

namespace zarn {

namespace {

struct ProfKind {
  const char* name;
  int count;  // the fixed count of the index table
  const char* description;
};

// A name is both the last part of the page's address and the text that page() branches on, so
// renaming a kind means changing both. block, mutex and trace have no branch and end in
// notRecorded.
constexpr ProfKind kKinds[] = {
    {"allocs", 44, "所有历史内存分配的采样信息"},
    {"block", 0, "阻塞操作的堆栈跟踪信息"},
    {"cmdline", 0, "程序启动命令及参数"},
    {"tasks", 8, "当前所有协程的堆栈信息。"},
    {"heap", 44, "堆上内存使用情况的采用信息"},
    {"mutex", 0, "互斥锁竞争情况的堆栈跟踪"},
    {"cpu", 0, "CPU占用情况的采用信息"},
    {"threadcreate", 16, "创建系统线程的堆栈跟踪"},
    {"trace", 0, "程序运行的跟踪信息。"},
};

// Reads to the end of the stream instead of asking for a size, since files under /proc report size
// 0. A file that cannot be opened gives empty text, which the callers take as no data.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of /proc/self/status that start with one of the names.
std::string statusLines(std::initializer_list<const char*> names) {
  std::istringstream in(readText("/proc/self/status"));
  std::string line, out;
  while (std::getline(in, line)) {
    for (const char* n : names) {
      // The added colon forces a whole-name match. Lines come out in the file's order, not in that
      // of names.
      std::string key = std::string(n) + ":";
      if (line.rfind(key, 0) == 0) out += line + "\n";
    }
  }
  return out;
}

std::string collectorCounters() {
  GC_word heap = 0, free = 0, unmapped = 0, sinceGc = 0, total = 0;
  // One call fills the five values by position, so the arguments must keep this order. The
  // collection number is read separately and may already count a later cycle.
  GC_get_heap_usage_safe(&heap, &free, &unmapped, &sinceGc, &total);
  std::string out;
  out += "collector heap size:        " + std::to_string(heap) + " bytes\n";
  out += "collector free bytes:       " + std::to_string(free) + " bytes\n";
  out += "collector unmapped bytes:   " + std::to_string(unmapped) + " bytes\n";
  out += "allocated since last cycle: " + std::to_string(sinceGc) + " bytes\n";
  out += "allocated since start:      " + std::to_string(total) + " bytes\n";
  out += "collections so far:         " + std::to_string(GC_get_gc_no()) + "\n";
  return out;
}

struct ThreadInfo {
  std::string tid, name, state;
};

std::vector<ThreadInfo> threads() {
  std::vector<ThreadInfo> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    ThreadInfo t;
    t.tid = e->d_name;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    // A thread may end while the folder is being read. Its files then read as empty, and the entry
    // keeps its tid with a blank name and state.
    t.name = readText(base + "/comm");
    while (!t.name.empty() && (t.name.back() == '\n' || t.name.back() == '\r')) t.name.pop_back();
    std::string stat = readText(base + "/stat");
    // The command name may hold spaces and parentheses, so the last ')' marks its end: in "42 (a)
    // b) S 1" it is at index 8, and index 10 is the state "S".
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) t.state = stat.substr(close + 2, 1);
    out.push_back(std::move(t));
  }
  closedir(d);
  return out;
}

std::string threadList() {
  std::string out;
  for (const ThreadInfo& t : threads()) out += "thread " + t.tid + "  state " + t.state + "  " + t.name + "\n";
  return out;
}

std::string notRecorded(const ProfKind& k) {
  return std::string(k.name) + ": " + k.description +
         "\n\nNot recorded: this build keeps no samples of this kind.\n";
}

std::string page(const ProfKind& k) {
  std::string head = std::string(k.name) + ": " + k.description + "\n\n";
  std::string n = k.name;
  if (n == "allocs") {
    return head + "Individual allocations are not sampled; the collector's totals:\n" + collectorCounters();
  }
  if (n == "heap") {
    return head + collectorCounters() + "\nprocess memory (/proc/self/status):\n" +
           statusLines({"VmPeak", "VmSize", "VmHWM", "VmRSS", "RssAnon", "VmData", "VmStk"});
  }
  if (n == "cmdline") {
    std::string raw = readText("/proc/self/cmdline");
    std::string out = head;
    size_t start = 0;
    while (start < raw.size()) {
      // Arguments end in a zero byte: "run\0x.js\0" gives "run" from 0 to 3 and "x.js" from 4 to
      // 8, then start = 9 equals the size. An empty argument gives a blank line.
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      out += raw.substr(start, end - start) + "\n";
      start = end + 1;
    }
    return out;
  }
  if (n == "tasks") {
    return head + "Script stacks are not recorded; the threads of the process (/proc/self/task):\n" + threadList();
  }
  if (n == "threadcreate") {
    // The count and the list come from separate reads, so a thread starting or ending in between
    // can make them differ.
    return head + "Creation stacks are not recorded; the current thread count:\n" + statusLines({"Threads"}) +
           threadList();
  }
  if (n == "cpu") {
    std::string stat = readText("/proc/self/stat");
    size_t close = stat.rfind(')');
    std::istringstream in(close == std::string::npos ? std::string() : stat.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    // utime and stime are in clock ticks: 250 ticks at 100 per second print as 2.50 s. With too
    // few fields or no tick rate the times are left out.
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::string out = head + "No sampling profile is recorded; the CPU time used so far:\n";
    // Fields after the command: state is index 0, utime 11, stime 12.
    if (f.size() > 12 && tick > 0) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "user   %.2f s\nsystem %.2f s\n", std::stod(f[11]) / tick, std::stod(f[12]) / tick);
      out += buf;
    }
    return out;
  }
  return notRecorded(k);
}

std::string indexPage() {
  std::string rows;
  // Names and descriptions go into the HTML unescaped, which works only while kKinds holds no
  // markup characters. The debug parameter has no effect, since serveProf looks only at Path().
  for (const ProfKind& k : kKinds) {
    rows += "      <tr><td>" + std::to_string(k.count) + "</td><td><a href=\"/prof/" + k.name + "?debug=1\">" + k.name +
            ": " + k.description + "</a></td></tr>\n";
  }
  return "<!DOCTYPE html>\n"
         "<html lang=\"zh-CN\">\n"
         "<head>\n"
         "  <meta charset=\"UTF-8\">\n"
         "  <title>" +
         std::string(kProfilerName) +
         " 性能分析</title>\n"
         "  <style>\n"
         "    table { width: 100%; border-collapse: collapse; }\n"
         "    th, td { border: 1px solid #ddd; padding: 8px; text-align: left; }\n"
         "    th { background-color: #f2f2f2; }\n"
         "  </style>\n"
         "</head>\n"
         "<body>\n"
         "  <table>\n"
         "    <thead>\n"
         "      <tr><th>计数</th><th>分析类型</th></tr>\n"
         "    </thead>\n"
         "    <tbody>\n" +
         rows +
         "    </tbody>\n"
         "  </table>\n"
         "</body>\n"
         "</html>\n";
}

// Runs on the connection's own thread. An unreadable request gets no reply; returning lets go of
// conn, and the socket closes with its last reference.
void serveProf(std::shared_ptr<net::Connection> conn) {
  net::HttpRequest req;
  std::string err;
  while (conn->ReadRequest(req, err)) {
    std::string_view path = req.Path();
    constexpr std::string_view kPrefix = "/prof/";
    // substr stops at the path's end, so a path shorter than the prefix is fine. "/prof" without
    // the final slash does not match and gets the index.
    if (path.substr(0, kPrefix.size()) == kPrefix) {
      std::string_view name = path.substr(kPrefix.size());
      const ProfKind* kind = nullptr;
      for (const ProfKind& k : kKinds) {
        // The whole name must match: "heap/" or an empty name finds nothing and gets 404.
        if (name == k.name) kind = &k;
      }
      if (!kind) {
        conn->WriteResponse(req, 404, "text/plain; charset=utf-8", "Unknown profile\n");
      } else {
        conn->WriteResponse(req, 200, "text/plain; charset=utf-8", page(*kind));
      }
    } else {
      conn->WriteResponse(req, 200, "text/html; charset=utf-8", indexPage());
    }
    return;  // one request per connection (the reply asks the client to close)
  }
}

}  // namespace

std::string ProfIndexPage() { return indexPage(); }

std::string ProfPage(std::string_view kind) {
  for (const ProfKind& k : kKinds) {
    if (kind == k.name) return page(k);
  }
  return {};
}

int StartProfServer(const std::string& addr) {
  // addr is captured by copy, because the thread runs on after this call returns and the caller's
  // string may be gone by then.
  std::thread([addr] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An address starting with ':' has no host to put in a link, so PrintServerAddr supplies the
    // text instead.
    if (!addr.empty() && addr[0] == ':') {
      JsInfo("性能分析服务已启动,请访问:\n" + PrintServerAddr(addr), nullptr);
    } else {
      JsInfo("性能分析服务已启动,请访问 http://" + addr + " 查看", nullptr);
    }
    std::string host, err;
    uint16_t port = 0;
    if (!net::SplitListenAddress(addr, host, port, err)) return;
    auto* server = new net::Server();  // lives as long as the process
    if (!server->Listen(host, port, err)) return;  // the script runs on without the page
    // Blocks this thread until the acceptor fails. The server is not deleted even then, since
    // handler threads may still hold sockets tied to its io_context.
    server->Serve(serveProf);
  }).detach();
  return 0;
}

}  // namespace zarn
