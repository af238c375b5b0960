#pragma once
// The native module "influxdb": client, write, query, buckets and organisations APIs.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "value/cell.h"
#include "value/native.h"

namespace zarn::influx {

inline constexpr std::string_view kNoUrl = "url未配置";
inline constexpr std::string_view kNoToken = "token未配置";

// One HTTP reply; ok is false when no reply arrived (error holds the transport's text).
struct Reply {
  bool ok = false;
  long status = 0;
  std::string body;
  std::string error;
};

// Address and token of one server; every request carries "Authorization: Token ...".
struct Server {
  std::string url;  // without a trailing slash
  std::string token;
  Reply Send(const char* method, const std::string& pathAndQuery, const std::string* body,
             const char* contentType) const;
  // The reply as the server's JSON document; false with the client's text for a failed
  // request or a status outside 2xx.
  bool Json(const char* method, const std::string& pathAndQuery, const nlohmann::json* body,
            nlohmann::json& out, std::string& error) const;
};

std::string QueryEscape(std::string_view s);
// The client's text of a reply outside 2xx: "code: message" from the error document.
std::string StatusError(const Reply& r);

// The failure stream of one write API: one pending failure, read by the `error` tasks.
class FailureStream {
 public:
  // Never blocks: a failure that finds the slot full is dropped with a warning.
  void Put(std::string text, bool batchFailure);
  // Waits for the next failure; false once the stream has ended.
  bool Take(std::string& text);
  void MarkRead();
  void End();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  bool read_ = false;
  bool ended_ = false;
};

// The buffer and batch task of one organisation and bucket.
class WriteState {
 public:
  WriteState(std::shared_ptr<const Server> server, std::string org, std::string bucket);
  ~WriteState();
  void Add(std::string line);  // one line, with its line feed
  void Flush();                // returns once the buffer and pending batches are sent
  void Close();                // flush, stop the task, end the failure stream
  FailureStream& failures() { return failures_; }

 private:
  void Run();
  void SendBatch(const std::string& batch);
  std::shared_ptr<const Server> server_;
  std::string org_, bucket_;
  FailureStream failures_;
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::string buffer_;
  size_t lines_ = 0;
  bool flushWanted_ = false, sending_ = false, closed_ = false;
  std::thread task_;
};

// The native side of a client: the server and the table of write APIs.
struct ClientState {
  std::shared_ptr<const Server> server;
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<WriteState>> writers;
};

// A cell that owns a shared native object and frees its reference when collected.
template <class T>
class Holder : public Cell {
 public:
  Holder(std::shared_ptr<T> s, uint32_t caps) : Cell(Kind::Native, caps), state(new std::shared_ptr<T>(std::move(s))) {}
  ~Holder() override { delete state; }
  T& get() const { return **state; }
  std::shared_ptr<T>* state;
};

Value NewClient(std::shared_ptr<ClientState> s);
Value NewWriteApi(std::shared_ptr<WriteState> s);
Value NewQueryApi(std::shared_ptr<const Server> s, std::string org);
Value NewBucketsApi(std::shared_ptr<const Server> s);
Value NewOrganizationsApi(std::shared_ptr<const Server> s);
Value JsonToValue(const nlohmann::json& j);

// One decoded cell of a query reply.
using Column = std::variant<std::monostate, std::string, double, int64_t, uint64_t, bool, std::pair<int64_t, int32_t>>;
Value ColumnToJs(const Column& c);

}  // namespace zarn::influx
