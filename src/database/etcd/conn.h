#pragma once
// The transport of the etcd client: unary and streaming POSTs to the cluster's v3 JSON
// gateway through the shared request helper, endpoint failover, retries of refused
// connections, and the authentication token. Shared by the client cell and its watch and
// keep-alive threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_json/http_json.h"

namespace zarn::etcd {

struct Settings {
  std::vector<std::string> endpoints;  // base URLs with their scheme
  long dialTimeoutMs = 0;              // 0: libcurl's default
  long keepAliveTimeS = 0;             // TCP keep-alive probes; 0: none
  long keepAliveTimeoutS = 0;
  std::string username;
  std::string password;  // never logged
  bool tls = false;      // any TLS file given (the certificate pair may be absent)
  std::string certFile, keyFile, caFile;
  uint64_t maxUnaryRetries = 100;
  long backoffWaitMs = 25;
  double backoffJitter = 0.10;
};

// The outcome of one call: the decoded answer, or why there is none.
struct Reply {
  bool ok = false;
  nlohmann::json body;
  std::string error;  // the server's message or the transport's text
};

class Conn {
 public:
  explicit Conn(Settings s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // POST /v3/<path> with a JSON body under a time limit (0: none).
  Reply Call(std::string_view path, const std::string& body, long timeoutMs);
  // A streaming POST: each message of the stream (the "result" member of each line) goes
  // to onMessage in order; false from it ends the stream. Returns why the stream ended
  // (empty when onMessage ended it or the server closed it cleanly).
  std::string Stream(std::string_view path, const std::string& body,
                     const std::function<bool(const nlohmann::json&)>& onMessage);

 private:
  httpjson::Request request(const std::string& url, const std::string& body);
  bool authenticate(std::string& error, std::chrono::steady_clock::time_point deadline, bool hasDeadline);
  Reply once(std::string_view path, const std::string& body, std::chrono::steady_clock::time_point deadline,
             bool hasDeadline, bool& transportFailure);

  Settings s_;
  std::mutex mu_;  // token, next endpoint
  httpjson::HandlePool pool_;
  std::string token_;
  size_t current_ = 0;  // endpoint that answered last
};

// Standard base64, as the gateway carries keys and values.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace zarn::etcd
