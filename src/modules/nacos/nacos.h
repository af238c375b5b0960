#pragma once
// The native module "nacos": a client of a Nacos server over its HTTP open API. One
// Session per `open` carries the settings, the login token and three lazily started
// threads: instance heart-beats, subscription polling and configuration long polling.
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "util/gc.h"
#include "value/cell.h"

namespace zarn::nacos {

using Json = nlohmann::json;
using Params = std::vector<std::pair<std::string, std::string>>;

// Kinds of the fields of the records decoded from script objects.
enum class FieldKind { Text, U64, I64, Int, Bool, F64, Record, RecordList, TextMap };

struct Field {
  const char* name;
  FieldKind kind;
  const Field* sub = nullptr;  // the fields of a Record / RecordList
  size_t subCount = 0;
  const char* subType = nullptr;
};

// Decodes a JSON object into `out` keyed by the fields' own names: a key matches a field
// exactly or, failing that, without regard to case; unknown keys are ignored, null leaves
// a field unset, a member of the wrong JSON kind fails with the decoder's text.
bool DecodeRecord(const Json& in, const Field* fields, size_t n, const char* type, Json& out, std::string& error);
bool DecodeText(std::string_view text, const Field* fields, size_t n, const char* type, Json& out,
                std::string& error);

extern const Field kConfigFields[];
extern const size_t kConfigFieldCount;
extern const Field kInstanceFields[];
extern const size_t kInstanceFieldCount;
extern const Field kDeregisterFields[];
extern const size_t kDeregisterFieldCount;

struct Server {
  std::string scheme, contextPath, ip;
  uint64_t port = 0;
};

struct Settings {
  std::vector<Server> servers;
  uint64_t timeoutMs = 0, listenIntervalMs = 0;
  int64_t beatIntervalMs = 0;
  std::string namespaceId, username, password, appName;
};

// Fills the library defaults and checks the server list; false with the failure text.
bool MakeSettings(const Json& config, Settings& out, std::string& error);

// A script callback and the context it runs in, both kept alive for the collector.
struct Callback {
  Root<Value> fn;
  Root<Context*> ctx;
};

struct Reply {
  long status = 0;
  std::string body;
};

struct Beat {
  std::string service, group, ip, cluster, metadata;  // metadata as JSON text
  uint64_t port = 0;
  double weight = 0;
  Params registration;  // the register request, sent again when the server lost the instance
};

struct Subscription {
  std::string service, group, last;  // last: JSON text of the hosts last delivered
  bool delivered = false;
  std::vector<Callback> callbacks;
  uint64_t intervalMs = 10000;
};

struct Listening {
  std::string dataId, group, md5;
  std::vector<Callback> callbacks;
};

class Session {
 public:
  explicit Session(Settings s, Json config) : settings_(std::move(s)), config_(std::move(config)) {}

  const Settings& settings() const { return settings_; }
  const Json& config() const { return config_; }

  // One request to the first server that answers (the token added when logging in is
  // configured). False with the transport's or the login's text when none answered.
  bool Call(const char* method, const std::string& path, const Params& params, bool form, uint64_t timeoutMs,
            Reply& out, std::string& error, const std::vector<std::string>& headers = {});
  // As Call and then a 200 status; another status fails with "[status] body".
  bool CallOk(const char* method, const std::string& path, const Params& params, bool form, Reply& out,
              std::string& error);

  void AddBeat(const std::string& key, Beat b);
  void RemoveBeat(const std::string& key);
  void Subscribe(Subscription sub, Callback cb);
  void Unsubscribe(const std::string& service, const std::string& group);
  void Listen(const std::string& dataId, const std::string& group, const std::string& md5, Callback cb);
  void CancelListen(const std::string& dataId, const std::string& group);

 private:
  bool Login(std::string& error);
  bool Send(const char* method, const std::string& path, const Params& params, bool form, uint64_t timeoutMs,
            Reply& out, std::string& error, const std::vector<std::string>& headers, bool withToken);
  void BeatLoop();
  void SubscribeLoop();
  void ListenLoop();

  Settings settings_;
  Json config_;  // the decoded options record, kept as the client's copy

  std::mutex tokenMu_;
  std::string token_;
  int64_t tokenExpiresMs_ = 0;

  std::mutex mu_;  // guards the three tables and the started flags
  std::condition_variable wake_;
  std::map<std::string, Beat> beats_;
  std::map<std::string, Subscription> subs_;
  std::map<std::string, Listening> listens_;
  bool beating_ = false, polling_ = false, listening_ = false;
};

// "group@@service", the naming side's grouped service name.
std::string GroupedName(const std::string& group, const std::string& service);
std::string Md5Hex(std::string_view s);
// The instance record the module gives scripts, from the server's host document.
Json InstanceDoc(const Json& host, const std::string& serviceName);
// The service record, from the server's instance-list reply.
Json ServiceDoc(const Json& reply);
// Runs a callback on a client thread; a raised value is logged, never passed on.
void Deliver(const Callback& cb, Args args);

}  // namespace zarn::nacos
