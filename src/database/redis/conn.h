#pragma once
// One RESP connection (TCP, TLS or a local socket) and the pool of them behind a client.
// Replies are parsed by hiredis's reader; the sockets, TLS and time limits are ours.
#include <hiredis/hiredis.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;

namespace zarn::redis {

// Texts of the client's own failures.
inline constexpr std::string_view kNil = "redis: nil";
inline constexpr std::string_view kClosed = "redis: client is closed";
inline constexpr std::string_view kTimeout = "redis: i/o timeout";

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Settings a Redis URL carries.
struct Options {
  std::string host = "localhost";
  int port = 6379;
  std::string unixPath;  // set for unix:// URLs
  bool tls = false;
  std::string user;
  std::string password;
  int db = 0;
  int dialTimeoutMs = 5000;
  int readTimeoutMs = 3000;  // <= 0: no limit
  int writeTimeoutMs = 3000;
  int poolSize = 0;  // idle connections kept; 0: the default
  bool skipVerify = false;
};

// redis://[user[:password]@]host[:port][/db][?key=value&...], rediss:// (TLS) and
// unix://[user[:password]@]/path[?db=N&...]. False with the parser's text on failure.
bool ParseUrl(std::string_view url, Options& out, std::string& err);
// The URL with any password replaced by a mask, for messages.
std::string ShownUrl(std::string_view url);

class Conn {
 public:
  // Connects, then AUTH and SELECT as the options say. Null with the failure text.
  static std::unique_ptr<Conn> Dial(const Options& o, std::string& err);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes one command whole. Safe beside a concurrent Read on another thread.
  bool Send(const std::vector<std::string>& argv, std::string& err);
  // The next reply; timeoutMs <= 0 waits without limit. One reader at a time.
  Reply Read(int timeoutMs, std::string& err);
  // Send, then Read under the connection's read limit.
  Reply Command(const std::vector<std::string>& argv, std::string& err);
  // Wakes any blocked Read or Send (from another thread); the connection is unusable after.
  void Shutdown();
  // A transport failure happened: the connection must not be reused.
  bool Broken() const { return broken_; }

 private:
  Conn() = default;
  bool WaitFor(short events, int timeoutMs, std::string& err);
  bool WriteAll(const char* p, size_t n, std::string& err);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  redisReader* reader_ = nullptr;
  int readTimeoutMs_ = 0;
  int writeTimeoutMs_ = 0;
  std::mutex io_;      // the TLS object: reads and writes may come from two threads
  std::mutex write_;   // one command's bytes stay together
  std::atomic<bool> broken_{false};
  std::atomic<bool> shut_{false};
};

// Connections made on demand, one per concurrent caller, idle ones kept for reuse.
class Pool {
 public:
  explicit Pool(Options o) : opts_(std::move(o)) {}
  ~Pool();
  const Options& options() const { return opts_; }
  // One command on a pooled connection. Null with the failure text on a transport failure;
  // a server error reply is returned as a reply.
  Reply Do(const std::vector<std::string>& argv, std::string& err);

 private:
  std::unique_ptr<Conn> Take(bool& reused, std::string& err);
  void Give(std::unique_ptr<Conn> c);

  Options opts_;
  std::mutex mu_;
  std::vector<Conn*> idle_;
};

}  // namespace zarn::redis
