#pragma once
// One HTTP exchange over libcurl for the connectors that talk JSON to a server (search
// engine, time-series database, etcd gateway, service registry): headers, a body sent as
// is, time limits, TLS files and TCP keep-alive, and the transport's failure text. Each
// connector keeps its own paths, headers, texts and retry rules.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::httpjson {

// libcurl's global set-up, once, before any request (it is not safe to race with one).
void GlobalInit();

struct Request {
  const char* method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  const std::string* body = nullptr;
  long timeoutMs = 0;         // the whole exchange; 0 for none
  long connectTimeoutMs = 0;  // 0 for libcurl's default
  const char* userAgent = nullptr;
  // TLS: trusted roots (empty for the system's) and a client certificate pair.
  std::string caFile, certFile, keyFile;
  long keepAliveIdleS = 0, keepAliveIntervalS = 0;  // TCP keep-alive probes when non-zero
  // When set, the reply body goes here in pieces instead of into Response::body; false
  // ends the exchange (Response::stopped).
  std::function<bool(std::string_view)> onData;
};

struct Response {
  bool ok = false;  // a reply arrived, whatever its status
  long status = 0;
  std::string body;
  std::string error;       // the transport's text when !ok (line ends trimmed)
  bool timedOut = false;   // the time limit ended it
  bool unreached = false;  // no server took the request (refused, unresolved, nothing sent)
  bool stopped = false;    // onData ended it
};

// One exchange on a fresh handle.
Response Perform(const Request& r);

// Handles kept between exchanges, so that their connections are reused.
class HandlePool {
 public:
  HandlePool() = default;
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  Response Perform(const Request& r);

 private:
  std::mutex mu_;
  std::vector<void*> idle_;
};

// The scheme of a URL as libcurl parses it; false with libcurl's text when it does not.
bool UrlScheme(const std::string& url, std::string& scheme, std::string& error);

// Percent-encoding of form and query values, and its reverse.
std::string Escape(std::string_view s);
std::string Unescape(std::string_view s);

}  // namespace zarn::httpjson
