// Route look-ups, heart-beats, the producer and the push consumer.
#include "mq/rocketmq/client.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "mq/rocketmq/connection.h"

namespace zarn::rocketmq {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Heart-beats and rebalancing run on separate timers. The pull suspend time is both the hold asked
// of the broker and a part of the pull's own time-out.
constexpr int kHeartbeatMs = 30000;
constexpr int kRebalanceMs = 20000;
constexpr int kPullSuspendMs = 1000;
constexpr int kRouteKeepMs = 30000;
// Goes out with each send. A broker that creates topics automatically uses this topic as the
// template for a new one.
constexpr const char* kDefaultTopic = "TBW102";

// Wall-clock time, because it is sent to the broker as a timestamp. Waits and expiry times use the
// steady Clock instead, which does not jump when the system time is changed.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string responseError(const Command& r) {
  return "CODE: " + std::to_string(r.code) + "  DESC: " + r.remark;
}

// An empty, non-numeric or out-of-range string gives the fallback. Parsing stops at the first
// character that is not a digit, so "12ab" gives 12.
int64_t toInt(const std::string& s, int64_t fallback = 0) {
  try {
    return s.empty() ? fallback : std::stoll(s);
  } catch (...) {
    return fallback;
  }
}

std::string hostOf(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

// The VIP channel of a broker listens two ports below its main one.
std::string vipAddr(const std::string& addr) {
  // The last colon is the one before the port, so a host that contains colons stays whole.
  // "broker-a:10911" becomes "broker-a:10909", and an address without a colon is returned as it
  // is.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return addr;
  int port = int(toInt(addr.substr(colon + 1)));
  return addr.substr(0, colon + 1) + std::to_string(port - 2);
}

}  // namespace

std::string ConnectFailure(const std::string& addr, const std::string& why) {
  return "connect to " + addr + " failed: " + why;
}

// ---- Client

Client::Client(ClientOptions o) : opts_(std::move(o)) {
  // Each client object is its own member of its group unless the script names the instance.
  static std::atomic<int> serial{0};
  std::string instance = opts_.instanceName.empty() ? std::to_string(getpid()) + "#" + std::to_string(++serial)
                                                    : opts_.instanceName;
  clientId_ = "127.0.0.1@" + instance;
}

Client::~Client() {
  // Done before lock_ is taken: the heart-beat thread needs that lock for its broker list and
  // connections, so joining it with the lock held could wait for ever.
  StopHeartbeats();
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [a, c] : conns_) c->Close();
}

// With the namespace "ns1", "orders" becomes "ns1%orders" and "%RETRY%g" becomes "%RETRY%ns1%g". A
// name that already starts with the namespace comes back unchanged.
std::string Client::WithNamespace(const std::string& name) const {
  if (opts_.nameSpace.empty() || name.rfind(opts_.nameSpace + "%", 0) == 0) return name;
  // Retry and dead-letter topics keep their prefix in front.
  for (const char* prefix : {"%RETRY%", "%DLQ%"}) {
    std::string p = prefix;
    if (name.rfind(p, 0) == 0) return p + opts_.nameSpace + "%" + name.substr(p.size());
  }
  return opts_.nameSpace + "%" + name;
}

std::string Client::WithoutNamespace(const std::string& name) const {
  std::string p = opts_.nameSpace + "%";
  // The test for an empty namespace matters: p would then be a bare "%", and "%RETRY%g" would lose
  // its first character.
  if (opts_.nameSpace.empty() || name.rfind(p, 0) != 0) return name;
  return name.substr(p.size());
}

// Call and Oneway sign just before sending, so the ext fields and the body have to be complete
// when a command is handed to them.
void Client::Prepare(Command& c) {
  if (opts_.credentials) Sign(c, opts_.credentials->accessKey, opts_.credentials->secretKey);
}

// Gives the live connection to an address, or opens one. The lock is not held while connecting, so
// a slow address does not block the users of other connections. The price is that two threads may
// open the same address at once, which the second look under the lock settles.
std::shared_ptr<Connection> Client::Connect(const std::string& addr, std::string& err) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = conns_.find(addr);
    if (it != conns_.end() && it->second->Alive()) return it->second;
  }
  auto c = Connection::Open(
      addr, opts_.sendTimeoutMs,
      [this](const std::shared_ptr<Connection>& conn, const Command& req) { OnBrokerRequest(conn, req); }, err);
  if (!c) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  auto& slot = conns_[addr];
  // Another thread connected first: this connection is closed and the stored one used, so both
  // share it.
  if (slot && slot->Alive()) {
    c->Close();
    return slot;
  }
  // Only a dead connection can be left in the slot here. It is closed before the new one takes its
  // place.
  if (slot) slot->Close();
  slot = c;
  return c;
}

// True means that a reply arrived, not that the request was accepted; callers check resp.code as
// well. When no connection can be made, err comes from Connect.
bool Client::Call(const std::string& addr, Command& req, Command& resp, int timeoutMs, std::string& err) {
  Prepare(req);
  auto c = Connect(addr, err);
  return c && c->Call(req, resp, timeoutMs, err);
}

// There is no response to look at, so true says nothing about what the broker did with the
// command.
bool Client::Oneway(const std::string& addr, Command& req, std::string& err) {
  Prepare(req);
  auto c = Connect(addr, err);
  return c && c->Oneway(req, err);
}

bool Client::fetchRoute(const std::string& topic, std::string& body, std::string& err) {
  if (opts_.nameServers.empty()) {
    err = "no name server address";
    return false;
  }
  for (const std::string& ns : opts_.nameServers) {
    Command req;
    req.code = kGetRouteInfoByTopic;
    req.ext["topic"] = topic;
    Command resp;
    // Only a failed call moves on to the next name server. One that answers, even with an error
    // code, settles the look-up. If none can be reached, err keeps the last failure.
    if (!Call(ns, req, resp, opts_.sendTimeoutMs, err)) continue;
    if (resp.code == kSuccess) {
      body = resp.body;
      return true;
    }
    err = resp.code == kTopicNotExist ? "the topic route info of " + topic + " does not exist: " + responseError(resp)
                                      : responseError(resp);
    return false;
  }
  return false;
}

// Builds the sorted list of a topic's queues from the name server's route, and records the broker
// addresses that heart-beats go to. Only write look-ups are cached; a read look-up asks a name
// server each time, so rebalancing works on a fresh route.
bool Client::Queues(const std::string& topic, bool write, std::vector<MessageQueue>& out, std::string& err) {
  // Sends reuse a topic's write queues for a while instead of asking a name server each time.
  if (write) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = writeRoutes_.find(topic);
    if (it != writeRoutes_.end() && Clock::now() < it->second.first) {
      out = it->second.second;
      return true;
    }
  }
  std::string body;
  if (!fetchRoute(topic, body, err)) return false;
  Json route;
  try {
    route = Json::parse(body);
  } catch (const Json::exception& e) {
    err = std::string("bad route of ") + topic + ": " + e.what();
    return false;
  }
  // Broker name to master address. Id "0" marks the master; a broker without one gets no entry,
  // and its queues are skipped below.
  std::map<std::string, std::string> masters;
  for (const Json& b : route.value("brokerDatas", Json::array())) {
    const Json& addrs = b.value("brokerAddrs", Json::object());
    auto it = addrs.find("0");
    if (it != addrs.end() && it->is_string()) masters[b.value("brokerName", "")] = it->get<std::string>();
  }
  out.clear();
  for (const Json& q : route.value("queueDatas", Json::array())) {
    std::string name = q.value("brokerName", "");
    auto m = masters.find(name);
    if (m == masters.end()) continue;
    int perm = q.value("perm", 6);
    // Bit 2 allows writing and bit 4 reading, and a missing perm counts as 6, both. With perm 4, a
    // write look-up gives 4 & 2 = 0 and skips the queue data, while a read look-up keeps it.
    if (!(perm & (write ? 2 : 4))) continue;
    int n = q.value(write ? "writeQueueNums" : "readQueueNums", 0);
    // Queue ids run from 0, so a count of 4 gives the ids 0 to 3, all with the address of the same
    // master.
    for (int i = 0; i < n; i++) out.push_back({topic, name, opts_.vipChannel ? vipAddr(m->second) : m->second, i});
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    // Adds or updates entries and removes none, so the brokers of several topics gather here.
    for (auto& [n, a] : masters) brokers_[n] = opts_.vipChannel ? vipAddr(a) : a;
  }
  // A fixed order is needed because rebalance splits the list by position, and each group member
  // must see the same positions.
  std::sort(out.begin(), out.end());
  // An empty list counts as failure. Callers depend on this: send takes a remainder by the list's
  // size, and rebalance reads its first element.
  if (out.empty()) {
    err = "no queue of topic " + topic + " to " + (write ? "write" : "read");
    return false;
  }
  if (write) {
    std::lock_guard<std::mutex> g(lock_);
    writeRoutes_[topic] = {Clock::now() + std::chrono::milliseconds(kRouteKeepMs), out};
  }
  return true;
}

// Makes the next write look-up ask a name server again. A send already under way goes on with the
// list it has copied.
void Client::ForgetRoute(const std::string& topic) {
  std::lock_guard<std::mutex> g(lock_);
  writeRoutes_.erase(topic);
}

// Returns a copy so that callers can make network calls without lock_. Connect takes that lock
// too, and the mutex is not recursive.
std::vector<std::string> Client::BrokerAddrs() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> v;
  for (auto& [n, a] : brokers_) v.push_back(a);
  return v;
}

// The field name tells the broker whether a producer or a consumer group is meant. Failures are
// ignored, so one unreachable broker does not keep the others from being told.
void Client::Unregister(const char* groupField) {
  for (const std::string& addr : BrokerAddrs()) {
    Command req;
    req.code = kUnregisterClient;
    req.ext["clientID"] = clientId_;
    req.ext[groupField] = WithNamespace(opts_.groupName);
    Command resp;
    std::string e;
    Call(addr, req, resp, opts_.sendTimeoutMs, e);
  }
}

// Goes to the brokers seen in routes so far, so nothing is sent before the first successful Queues
// call. A failed beat is dropped and the next round tries again.
void Client::SendHeartbeats() {
  std::string body = HeartbeatBody();
  for (const std::string& addr : BrokerAddrs()) {
    Command req;
    req.code = kHeartBeat;
    req.body = body;
    Command resp;
    std::string err;
    Call(addr, req, resp, opts_.sendTimeoutMs, err);
  }
}

void Client::StartHeartbeats() {
  {
    std::lock_guard<std::mutex> g(beatLock_);
    // Cleared here so that a client can be started again after a stop.
    beatStop_ = false;
  }
  heartbeat_ = std::thread([this] {
    std::unique_lock<std::mutex> g(beatLock_);
    // The wait returns true only once a stop was asked for; a time-out returns false and leads to
    // a beat. The first one therefore comes after the full interval, which is why send and
    // rebalance also send heart-beats directly.
    while (!beatWake_.wait_for(g, std::chrono::milliseconds(kHeartbeatMs), [this] { return beatStop_; })) {
      // Unlocked during the network calls, so StopHeartbeats can set the flag without waiting for
      // slow brokers.
      g.unlock();
      SendHeartbeats();
      g.lock();
    }
  });
}

void Client::StopHeartbeats() {
  {
    std::lock_guard<std::mutex> g(beatLock_);
    // Set under the lock so that the change cannot slip in between the thread's check and its
    // wait. The join may still last until a round of beats in progress ends. With no thread
    // running, the call has nothing to join.
    beatStop_ = true;
  }
  beatWake_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
}

// ---- Producer

Producer::Producer(ClientOptions o) : Client(std::move(o)) {
  if (opts_.groupName.empty()) opts_.groupName = "DEFAULT_PRODUCER";
}

Producer::~Producer() { running_ = false; }

std::string Producer::HeartbeatBody() {
  Json b;
  b["clientID"] = clientId_;
  b["producerDataSet"] = Json::array({Json{{"groupName", WithNamespace(opts_.groupName)}}});
  b["consumerDataSet"] = Json::array();
  return b.dump();
}

// Makes no network call: brokers are first contacted when a message is sent.
bool Producer::Start(std::string& err) {
  if (running_) return true;
  if (opts_.nameServers.empty()) {
    err = "no name server address";
    return false;
  }
  running_ = true;
  // A shutdown unregisters the producer, so the first send after a restart has to introduce it
  // again.
  introduced_ = false;
  StartHeartbeats();
  return true;
}

bool Producer::Shutdown(std::string& err) {
  // The exchange lets only one of several callers do the work; the others return true at once.
  if (!running_.exchange(false)) return true;
  // Beats stop before the producer is unregistered, as a later one would register it again. The
  // connections are closed last because Unregister still uses them.
  StopHeartbeats();
  Unregister("producerGroup");
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [a, c] : conns_) c->Close();
  conns_.clear();
  return true;
}

bool Producer::send(const Message& m, const std::vector<std::pair<std::string, std::string>>& extra, bool oneway,
                    SendResult& r, std::string& err) {
  if (!running_) {
    err = "the producer is not running";
    return false;
  }
  std::string topic = WithNamespace(m.topic);
  std::vector<MessageQueue> queues;
  if (!Queues(topic, true, queues, err)) return false;
  // The brokers learn of this producer at its first send; the heart-beat thread keeps it up.
  if (!introduced_.exchange(true)) SendHeartbeats();
  // A unique key of the client's address, process and a counter.
  char key[40];
  // The shift leaves the low 20 bits free for the counter. At millisecond 5 with counter 3, the
  // number is 5242880 ^ 3 = 5242883. The whole key is 32 characters, so it fits the buffer.
  uint64_t n = counter_.fetch_add(1);
  std::snprintf(key, sizeof key, "7F000001%08X%016llX", unsigned(getpid()),
                static_cast<unsigned long long>((uint64_t(nowMs()) << 20) ^ n));
  // Built once, before the attempts, so a message stored twice because of a retry carries the same
  // key both times.
  std::vector<std::pair<std::string, std::string>> props = {{"UNIQ_KEY", key}, {"WAIT", "true"}};
  if (!m.transactionId.empty()) props.emplace_back("__transactionId__", m.transactionId);
  for (const auto& p : extra) props.push_back(p);
  // Successive sends start one queue further on, and each retry moves on by one. With 4 queues,
  // start 6 and 2 retries, the queues at positions 2, 3 and 0 are tried.
  uint64_t start = queuePick_.fetch_add(1);
  // The first try does not count as a retry, and a negative setting means no retries.
  int attempts = 1 + std::max(0, opts_.retry);
  for (int i = 0; i < attempts; i++) {
    const MessageQueue& q = queues[(start + i) % queues.size()];
    Command req;
    req.code = kSendMessage;
    req.ext = {{"producerGroup", WithNamespace(opts_.groupName)},
               {"topic", topic},
               {"defaultTopic", kDefaultTopic},
               {"defaultTopicQueueNums", "4"},
               {"queueId", std::to_string(q.queueId)},
               {"sysFlag", "0"},
               {"bornTimestamp", std::to_string(nowMs())},
               {"flag", std::to_string(m.flag)},
               {"properties", EncodeProperties(props)},
               {"reconsumeTimes", "0"},
               {"unitMode", "false"},
               {"batch", "false"}};
    req.body = m.body;
    // A one-way send gets a single attempt and leaves r unfilled, since no reply will come.
    if (oneway) return Oneway(q.brokerAddr, req, err);
    Command resp;
    if (!Call(q.brokerAddr, req, resp, opts_.sendTimeoutMs, err)) {
      ForgetRoute(topic);  // the broker may have moved
      continue;
    }
    // The first four codes mean that the broker took the message, though flushing or copying it
    // may have lagged. They are reported through the status and not retried.
    switch (resp.code) {
      case kSuccess: r.status = 0; break;
      case kFlushDiskTimeout: r.status = 1; break;
      case kFlushSlaveTimeout: r.status = 2; break;
      case kSlaveNotAvailable: r.status = 3; break;
      default:
        err = responseError(resp);
        // Continues the for loop, not the switch, so a refusal leads to the next queue until the
        // attempts are used up.
        continue;
    }
    // Two ids are kept: the key made here and the one the broker assigned.
    r.msgId = key;
    r.offsetMsgId = resp.Ext("msgId");
    r.queueOffset = toInt(resp.Ext("queueOffset"));
    r.regionId = resp.Ext("MSG_REGION").empty() ? "DefaultRegion" : resp.Ext("MSG_REGION");
    // Tracing counts as on only when the broker sent the field with a value other than "false".
    r.traceOn = resp.Ext("TRACE_ON") != "false" && !resp.Ext("TRACE_ON").empty();
    r.transactionId = resp.Ext("transactionId").empty() ? m.transactionId : resp.Ext("transactionId");
    return true;
  }
  return false;
}

bool Producer::SendSync(const Message& m, SendResult& r, std::string& err) { return send(m, {}, false, r, err); }

bool Producer::SendOneway(const Message& m, std::string& err) {
  SendResult r;
  return send(m, {}, true, r, err);
}

// Sends a message and waits for the answer to it. That answer does not come back with the send:
// the broker pushes it as a request of its own, and OnBrokerRequest finds the waiter by its
// correlation id.
bool Producer::Request(const Message& m, int64_t timeoutMs, Message& reply, std::string& err) {
  // No time at all for the reply: the request has expired before it is sent.
  if (timeoutMs <= 0) {
    err = "request timeout";
    return false;
  }
  char id[48];
  std::snprintf(id, sizeof id, "%s-%llu", clientId_.c_str(), static_cast<unsigned long long>(counter_.fetch_add(1)));
  // Shared, so that a reply handler that has already looked it up can still use it after this call
  // has timed out.
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> g(replyLock_);
    // Registered before the send, because the reply may arrive before send returns.
    replies_[id] = w;
  }
  // Called on each way out after registration; otherwise entries for failed or expired requests
  // would pile up in replies_.
  auto done = [&] {
    std::lock_guard<std::mutex> g(replyLock_);
    replies_.erase(id);
  };
  SendResult r;
  if (!send(m, {{"CORRELATION_ID", id}, {"REPLY_TO_CLIENT", clientId_}, {"TTL", std::to_string(timeoutMs)}}, false,
            r, err)) {
    done();
    return false;
  }
  std::unique_lock<std::mutex> g(w->m);
  // The done flag makes a reply that came before the wait count at once. The time-out starts here,
  // so the time spent on sending comes on top of it.
  bool ok = w->cv.wait_for(g, std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)), [&] { return w->done; });
  g.unlock();
  done();
  if (!ok) {
    err = "request timeout";
    return false;
  }
  reply = w->reply;
  return true;
}

// Handles what the broker sends on its own account. A pushed reply is answered with success even
// when its waiter has gone, so a late reply is simply dropped.
void Producer::OnBrokerRequest(const std::shared_ptr<Connection>& c, const Command& req) {
  Command resp;
  resp.code = kSuccess;
  // The opaque number is copied so that the broker can match this answer to its request.
  resp.opaque = req.opaque;
  if (req.code == kPushReplyMessageToClient) {
    auto props = DecodeProperties(req.Ext("properties"));
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard<std::mutex> g(replyLock_);
      // A missing property reads as an empty string, which matches no entry because the ids begin
      // with the client id.
      auto it = replies_.find(props["CORRELATION_ID"]);
      if (it != replies_.end()) w = it->second;
    }
    if (w) {
      Message m;
      m.topic = WithoutNamespace(req.Ext("topic"));
      int sysFlag = int(toInt(req.Ext("sysFlag")));
      m.compress = sysFlag & kCompressedFlag;
      m.batch = req.Ext("batch") == "true";
      m.flag = int32_t(toInt(req.Ext("flag")));
      m.transactionId = props["__transactionId__"];
      // When the body cannot be inflated it is passed on as it came, with the compress flag still
      // set.
      if (!m.compress || !Inflate(req.body, m.body)) m.body = req.body;
      std::lock_guard<std::mutex> g(w->m);
      w->reply = std::move(m);
      w->done = true;
      w->cv.notify_all();
    }
  } else {
    resp.code = 3;  // REQUEST_CODE_NOT_SUPPORTED
    resp.remark = "request code " + std::to_string(req.code) + " not supported";
  }
  std::string err;
  c->Reply(resp, err);
}

// ---- PushConsumer

struct PushConsumer::Puller {
  MessageQueue q;
  // Where the thread begins. It advances a copy of its own, so this field does not show how far it
  // has got.
  int64_t offset = 0;
  // Set when the queue is dropped; the pull thread checks it between its steps.
  std::atomic<bool> stop{false};
  std::thread th;
  // The last owner may be the thread itself, when it ends after its queue was dropped.
  ~Puller() {
    if (th.joinable()) th.detach();
  }
};

PushConsumer::PushConsumer(ClientOptions o) : Client(std::move(o)) {
  if (opts_.groupName.empty()) opts_.groupName = "DEFAULT_CONSUMER";
  // A batch size of 0 would keep the loop over the pulled messages from advancing.
  if (opts_.consumeBatchMaxSize < 1) opts_.consumeBatchMaxSize = 1;
  if (opts_.pullBatchSize < 1) opts_.pullBatchSize = 32;
}

PushConsumer::~PushConsumer() {
  std::string err;
  Shutdown(err);
}

// There is one retry topic for each group. With the namespace "ns1" and the group "g" it is
// "%RETRY%ns1%g", a full name that needs no further prefix.
std::string PushConsumer::retryTopic() const { return "%RETRY%" + WithNamespace(opts_.groupName); }

// Describes the group and its subscriptions to the broker. It takes subLock_, so heart-beats must
// not be sent while that lock is held.
std::string PushConsumer::HeartbeatBody() {
  Json subs = Json::array();
  {
    std::lock_guard<std::mutex> g(subLock_);
    for (auto& [t, h] : subs_) subs.push_back(Json{{"topic", t}, {"subString", "*"}, {"classFilterMode", false},
                                                   {"tagsSet", Json::array()}, {"codeSet", Json::array()},
                                                   {"subVersion", 0}, {"expressionType", "TAG"}});
  }
  // Only clustering sends messages back to the broker, so only then is the retry topic subscribed
  // to. Message model 1 is clustering and 0 broadcasting.
  if (opts_.messageModel == 1)
    subs.push_back(Json{{"topic", retryTopic()}, {"subString", "*"}, {"subVersion", 0}, {"expressionType", "TAG"}});
  Json b;
  b["clientID"] = clientId_;
  b["producerDataSet"] = Json::array();
  b["consumerDataSet"] = Json::array({Json{{"groupName", WithNamespace(opts_.groupName)},
                                           {"consumeType", "CONSUME_PASSIVELY"},
                                           {"messageModel", opts_.messageModel == 0 ? "BROADCASTING" : "CLUSTERING"},
                                           {"consumeFromWhere", "CONSUME_FROM_LAST_OFFSET"},
                                           {"subscriptionDataSet", subs},
                                           {"unitMode", false}}});
  return b.dump();
}

// Only records the handler; queues of a new topic are picked up by the next rebalance. Subscribing
// again replaces the handler. The key carries the namespace, matching the topic that pull looks
// up.
bool PushConsumer::Subscribe(const std::string& topic, Handler h, std::string& err) {
  std::lock_guard<std::mutex> g(subLock_);
  subs_[WithNamespace(topic)] = std::move(h);
  return true;
}

bool PushConsumer::Unsubscribe(const std::string& topic, std::string& err) {
  std::string t = WithNamespace(topic);
  std::vector<std::shared_ptr<Puller>> stopped;
  {
    std::lock_guard<std::mutex> g(subLock_);
    subs_.erase(t);
    for (auto it = pullers_.begin(); it != pullers_.end();) {
      if (it->first.topic == t) {
        it->second->stop = true;
        stopped.push_back(it->second);
        it = pullers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Detached and not joined, so a handler that unsubscribes on its own pull thread does not end up
  // waiting for itself.
  for (auto& p : stopped)
    if (p->th.joinable()) p->th.detach();
  return true;
}

// Copies the handler out so that it runs without subLock_; a handler can then subscribe or
// unsubscribe itself.
bool PushConsumer::handlerFor(const std::string& topic, Handler& h) {
  std::lock_guard<std::mutex> g(subLock_);
  auto it = subs_.find(topic);
  if (it == subs_.end()) return false;
  h = it->second;
  return true;
}

bool PushConsumer::Start(std::string& err) {
  if (running_) return true;
  if (opts_.nameServers.empty()) {
    err = "no name server address";
    return false;
  }
  // Set before the first rebalance, because the pull threads it starts leave their loop as soon as
  // they see running_ false.
  running_ = true;
  // The first assignment is made before start returns, so every message sent afterwards
  // is consumed.
  if (!rebalance(err)) {
    // Rebalance reports failure before it starts a thread, so clearing the flag is all there is to
    // undo.
    running_ = false;
    return false;
  }
  StartHeartbeats();
  {
    std::lock_guard<std::mutex> g(rbLock_);
    rbStop_ = false;
  }
  rebalancer_ = std::thread([this] { rebalanceLoop(); });
  return true;
}

// Only sets a flag and wakes the rebalancer, leaving the network calls to that thread.
void PushConsumer::OnBrokerRequest(const std::shared_ptr<Connection>& c, const Command& req) {
  if (req.code == kNotifyConsumerIdsChanged) {
    // Another member joined or left the group: share the queues out again now.
    {
      std::lock_guard<std::mutex> g(rbLock_);
      rbNow_ = true;
    }
    rbWake_.notify_all();
    return;  // a one-way notice
  }
  Command resp;
  resp.opaque = req.opaque;
  resp.code = 3;
  resp.remark = "request code " + std::to_string(req.code) + " not supported";
  std::string err;
  c->Reply(resp, err);
}

void PushConsumer::rebalanceLoop() {
  std::unique_lock<std::mutex> g(rbLock_);
  for (;;) {
    rbWake_.wait_for(g, std::chrono::milliseconds(kRebalanceMs), [this] { return rbStop_ || rbNow_; });
    if (rbStop_) break;
    // Cleared before the work begins, so a notice that arrives during a rebalance causes another
    // round.
    rbNow_ = false;
    g.unlock();
    std::string err;
    // An error is dropped here: the current assignment stays in force and the next round tries
    // again.
    rebalance(err);
    g.lock();
  }
}

// Works out which queues this member should read, then stops and starts pull threads to match.
// Pullers that are still wanted are left alone and keep their position. A failed route look-up
// ends the round before anything is changed.
bool PushConsumer::rebalance(std::string& err) {
  std::vector<std::string> topics;
  {
    std::lock_guard<std::mutex> g(subLock_);
    for (auto& [t, h] : subs_) topics.push_back(t);
  }
  if (opts_.messageModel == 1) topics.push_back(retryTopic());
  std::set<MessageQueue> wanted;
  bool beat = false;
  for (const std::string& t : topics) {
    std::vector<MessageQueue> qs;
    std::string e;
    if (!Queues(t, false, qs, e)) {
      // The retry topic appears only once something was sent back.
      if (t != retryTopic()) {
        err = e;
        return false;
      }
      continue;
    }
    if (!beat) {
      // The broker lists only members it has heard from, so the beat must come before the member
      // list is asked for. It comes after the first route look-up, which supplies the broker
      // addresses.
      SendHeartbeats();
      beat = true;
    }
    if (opts_.messageModel == 1) {
      // Clustering: the queues are shared out among the group's consumers, in order.
      Command req;
      req.code = kGetConsumerListByGroup;
      req.ext["consumerGroup"] = WithNamespace(opts_.groupName);
      Command resp;
      std::vector<std::string> ids;
      if (Call(qs[0].brokerAddr, req, resp, opts_.sendTimeoutMs, e) && resp.code == kSuccess) {
        try {
          for (const Json& id : Json::parse(resp.body).value("consumerIdList", Json::array()))
            if (id.is_string()) ids.push_back(id.get<std::string>());
        } catch (const Json::exception&) {
        }
      }
      // Each member sorts the same ids and the same queues, so they all reach the same split
      // without talking to each other.
      std::sort(ids.begin(), ids.end());
      auto me = std::find(ids.begin(), ids.end(), clientId_);
      // This member is not in the list, or the list could not be had. It then takes all the
      // queues, so none goes unread, though others may read them too.
      if (me == ids.end()) {
        for (auto& q : qs) wanted.insert(q);
        continue;
      }
      size_t index = size_t(me - ids.begin()), n = ids.size(), count = qs.size();
      size_t mod = count % n;
      // With 8 queues and 3 members, mod is 2: members 0 and 1 get 3 queues each, from positions 0
      // and 3, and member 2 gets 2, from 2 * 2 + 2 = 6.
      size_t size = count <= n ? 1 : (index < mod ? count / n + 1 : count / n);
      size_t startAt = (index < mod) ? index * size : index * size + mod;
      // The bounds matter when members outnumber queues. With 2 queues and 3 members, member 2
      // would start at 2 * 1 + 2 = 4, past the end, and gets nothing.
      for (size_t i = 0; i < size && startAt + i < count && index < count; i++) wanted.insert(qs[(startAt + i) % count]);
    } else {
      for (auto& q : qs) wanted.insert(q);
    }
  }
  std::vector<std::shared_ptr<Puller>> started, stopped;
  {
    std::lock_guard<std::mutex> g(subLock_);
    for (auto it = pullers_.begin(); it != pullers_.end();) {
      if (!wanted.count(it->first)) {
        it->second->stop = true;
        stopped.push_back(it->second);
        it = pullers_.erase(it);
      } else {
        ++it;
      }
    }
    for (const MessageQueue& q : wanted) {
      // A puller that is already running must not get a twin, which would deliver the queue's
      // messages twice.
      if (pullers_.count(q)) continue;
      auto p = std::make_shared<Puller>();
      p->q = q;
      pullers_[q] = p;
      started.push_back(p);
    }
  }
  for (auto& p : stopped)
    if (p->th.joinable()) p->th.detach();
  for (auto& p : started) {
    // The start offset is known before the thread runs.
    std::string e;
    // Asks the broker, so it is done after subLock_ has been released.
    p->offset = startOffset(p->q, e);
    // The lambda holds a reference of its own, so the Puller outlives its removal from the map.
    p->th = std::thread([this, p] { pull(p); });
  }
  return true;
}

// In clustering, the group's committed offset comes first. Without one, the retry topic starts at
// 0, so that messages sent back earlier are not missed, and other topics start at the current end.
// Broadcasting asks for the end straight away.
int64_t PushConsumer::startOffset(const MessageQueue& q, std::string& err) {
  if (opts_.messageModel == 1) {
    Command req;
    req.code = kQueryConsumerOffset;
    req.ext = {{"consumerGroup", WithNamespace(opts_.groupName)}, {"topic", q.topic},
               {"queueId", std::to_string(q.queueId)}};
    Command resp;
    if (Call(q.brokerAddr, req, resp, opts_.sendTimeoutMs, err) && resp.code == kSuccess)
      return toInt(resp.Ext("offset"));
    if (q.topic == retryTopic()) return 0;
  }
  Command req;
  req.code = kGetMaxOffset;
  req.ext = {{"topic", q.topic}, {"queueId", std::to_string(q.queueId)}};
  Command resp;
  if (Call(q.brokerAddr, req, resp, opts_.sendTimeoutMs, err) && resp.code == kSuccess)
    return toInt(resp.Ext("offset"));
  return 0;
}

namespace {

// Sleeps up to ms, waking early when stop is set.
void pause(const std::atomic<bool>& stop, int ms) {
  // A pause of 1000 is 20 naps of 50 ms, so a stop is noticed within about one nap.
  for (int i = 0; i < ms / 50 && !stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

// The offset is the next message to read, not the last one handled, as startOffset uses it
// unchanged. No answer is awaited; a lost commit is made good by the next one.
void PushConsumer::commit(const MessageQueue& q, int64_t offset) {
  if (opts_.messageModel != 1) return;  // broadcasting keeps its offsets in memory
  Command req;
  req.code = kUpdateConsumerOffset;
  req.ext = {{"consumerGroup", WithNamespace(opts_.groupName)}, {"topic", q.topic},
             {"queueId", std::to_string(q.queueId)}, {"commitOffset", std::to_string(offset)}};
  std::string err;
  Oneway(q.brokerAddr, req, err);
}

// The body of a pull thread: fetch, decode, hand over in chunks, then move on. The handler runs on
// this thread, so the queue's next pull waits until the chunks are dealt with.
void PushConsumer::pull(std::shared_ptr<Puller> p) {
  int64_t offset = p->offset;
  const MessageQueue& q = p->q;
  while (!p->stop && running_) {
    Command req;
    req.code = kPullMessage;
    req.ext = {{"consumerGroup", WithNamespace(opts_.groupName)},
               {"topic", q.topic},
               {"queueId", std::to_string(q.queueId)},
               {"queueOffset", std::to_string(offset)},
               {"maxMsgNums", std::to_string(opts_.pullBatchSize)},
               {"sysFlag", "2"},  // the broker may hold the pull until messages arrive
               {"commitOffset", "0"},
               {"suspendTimeoutMillis", std::to_string(kPullSuspendMs)},
               {"subscription", "*"},
               {"subVersion", "0"},
               {"expressionType", "TAG"}};
    Command resp;
    std::string err;
    // The time-out adds the hold time to the usual one, because the broker may keep an empty pull
    // waiting that long before it answers.
    if (!Call(q.brokerAddr, req, resp, kPullSuspendMs + opts_.sendTimeoutMs, err)) {
      pause(p->stop, 1000);
      continue;
    }
    // A queue given to another member meanwhile: its owner delivers what this pull found.
    if (p->stop) break;
    // Without a next offset in the reply, the position stays where it is.
    int64_t next = toInt(resp.Ext("nextBeginOffset"), offset);
    // Nothing to deliver, only a new position. There is no pause here because the broker itself
    // holds a pull that finds nothing.
    if (resp.code == kPullNotFound || resp.code == kPullRetryImmediately || resp.code == kPullOffsetMoved) {
      offset = next;
      continue;
    }
    if (resp.code != kSuccess) {
      pause(p->stop, 1000);
      continue;
    }
    std::vector<StoredMessage> stored;
    if (!DecodeStoredMessages(resp.body, stored, err)) {
      std::fprintf(stderr, "rocketmq consumer: %s\n", err.c_str());
      // Moves past a body that cannot be decoded; otherwise the same data would be fetched again
      // and again.
      offset = next;
      continue;
    }
    std::vector<Received> all;
    for (StoredMessage& m : stored) {
      // Messages before the requested position are dropped, as they are not part of what this pull
      // asked for.
      if (m.queueOffset < offset) continue;
      Received r;
      auto props = DecodeProperties(m.properties);
      std::string topic = m.topic;
      // A message that was sent back is stored under the group's retry topic. This property names
      // its original topic, under which the handler is registered.
      if (auto it = props.find("RETRY_TOPIC"); it != props.end()) topic = it->second;
      r.msg.topic = WithoutNamespace(topic);
      r.msg.flag = m.flag;
      r.msg.compress = m.sysFlag & kCompressedFlag;
      r.msg.batch = m.sysFlag & kBatchFlag;
      r.msg.transactionId = props["__transactionId__"];
      if (!r.msg.compress || !Inflate(m.body, r.msg.body)) r.msg.body = m.body;
      r.reconsumeTimes = m.reconsumeTimes;
      // Prefers the key set by the sender; without one, the id is built from where the message is
      // stored.
      r.msgId = props.count("UNIQ_KEY") ? props["UNIQ_KEY"] : OffsetMessageId(m.storeHost, m.commitLogOffset);
      // Moved last, as the lines above still read m. The topic is then replaced by the namespaced
      // original, which handlerFor and the send-back use.
      r.stored = std::move(m);
      r.stored.topic = WithNamespace(topic);
      all.push_back(std::move(r));
    }
    size_t batch = size_t(opts_.consumeBatchMaxSize);
    for (size_t i = 0; i < all.size() && running_; i += batch) {
      // With 70 messages and a batch size of 32, the chunks hold 32, 32 and 6.
      std::vector<Received> chunk(all.begin() + i, all.begin() + std::min(all.size(), i + batch));
      Handler h;
      if (!handlerFor(chunk[0].stored.topic, h)) continue;  // unsubscribed meanwhile
      for (int attempt = 0;; attempt++) {
        auto began = Clock::now();
        ConsumeResult res = h(chunk);
        // A batch that took longer than the consume time-out counts as expired: delivered again.
        if (opts_.consumeTimeoutSec > 0 && Clock::now() - began > std::chrono::seconds(opts_.consumeTimeoutSec))
          res = kConsumeLater;
        if (res == kConsumeSuccess || res == kCommit) break;
        // Stays true only if the broker takes back each message of the chunk. Broadcasting starts
        // at false, so it skips the loop and goes on to the local redelivery.
        bool sentBack = opts_.messageModel == 1;
        for (size_t k = 0; sentBack && k < chunk.size(); k++) {
          const Received& r = chunk[k];
          Command back;
          back.code = kConsumerSendMsgBack;
          back.ext = {{"offset", std::to_string(r.stored.commitLogOffset)},
                      {"group", WithNamespace(opts_.groupName)},
                      {"delayLevel", "0"},
                      {"originMsgId", r.msgId},
                      {"originTopic", r.stored.topic},
                      {"unitMode", "false"},
                      {"maxReconsumeTimes", std::to_string(opts_.maxReconsumeTimes)}};
          Command ack;
          sentBack = Call(q.brokerAddr, back, ack, opts_.sendTimeoutMs, err) && ack.code == kSuccess;
        }
        if (sentBack) break;
        // Broadcasting (or a broker that did not take the messages back): delivered again
        // here, up to the most reconsumptions.
        if (attempt >= opts_.maxReconsumeTimes || p->stop || !running_) break;
        // Raised here because the broker, which counts messages sent back, does not see a local
        // redelivery.
        for (auto& r : chunk) r.reconsumeTimes++;
        pause(p->stop, res == kSuspend ? 1000 : 100);
      }
    }
    offset = next;
    // Commits once for the whole pull. In clustering, a process that dies between chunks therefore
    // gets the earlier ones again.
    commit(q, offset);
  }
}

// Ends the rebalancer, then the heart-beats, then the pullers, and tells the brokers last. The
// connections stay open until the client is destroyed; pull threads may still be finishing a call
// on them.
bool PushConsumer::Shutdown(std::string& err) {
  if (!running_.exchange(false)) return true;
  {
    std::lock_guard<std::mutex> g(rbLock_);
    rbStop_ = true;
  }
  rbWake_.notify_all();
  if (rebalancer_.joinable()) {
    // A thread cannot join itself, so a shutdown that runs on the rebalancer detaches it instead.
    if (rebalancer_.get_id() == std::this_thread::get_id()) {
      rebalancer_.detach();
    } else {
      rebalancer_.join();
    }
  }
  StopHeartbeats();
  std::map<MessageQueue, std::shared_ptr<Puller>> pullers;
  {
    std::lock_guard<std::mutex> g(subLock_);
    // Swapping empties the map under the lock, so a later Start begins with no pullers and the
    // loop below needs no lock.
    pullers.swap(pullers_);
  }
  // A pull thread ends after its current pull; a shutdown from inside a callback cannot
  // wait for its own thread.
  for (auto& [q, p] : pullers) {
    p->stop = true;
    if (p->th.joinable()) p->th.detach();
  }
  Unregister("consumerGroup");
  return true;
}

}  // namespace zarn::rocketmq
