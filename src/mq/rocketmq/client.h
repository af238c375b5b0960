#pragma once
// The client side of the remoting protocol: connections with request/response matching,
// name-server route look-ups, heart-beats, a producer (sync, one-way, request-reply) and a
// push consumer that pulls its queues and commits offsets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mq/rocketmq/remoting.h"

namespace zarn::rocketmq {

class Connection;

struct Credentials {
  std::string accessKey, secretKey;
  bool Empty() const { return accessKey.empty() && secretKey.empty(); }
};

struct ClientOptions {
  std::vector<std::string> nameServers;
  std::optional<Credentials> credentials;
  std::string nameSpace;
  std::string groupName;
  std::string instanceName;
  int retry = 2;
  int sendTimeoutMs = 3000;
  bool vipChannel = false;
  // consumer
  int messageModel = 1;  // 0 broadcasting, 1 clustering
  int maxReconsumeTimes = 16;
  int consumeBatchMaxSize = 1;
  int pullBatchSize = 32;
  int consumeTimeoutSec = 15 * 60;
};

struct MessageQueue {
  std::string topic, brokerName, brokerAddr;
  int queueId = 0;
  bool operator<(const MessageQueue& o) const {
    return std::tie(topic, brokerName, queueId) < std::tie(o.topic, o.brokerName, o.queueId);
  }
};

// A message to send and the reply or received message.
struct Message {
  std::string topic;
  std::string body;
  int32_t flag = 0;
  std::string transactionId;
  bool batch = false;
  bool compress = false;
};

struct SendResult {
  int status = 0;
  std::string msgId, offsetMsgId, regionId, transactionId;
  int64_t queueOffset = 0;
  bool traceOn = false;
};

// What a script callback decided for a batch.
enum ConsumeResult { kConsumeSuccess = 0, kConsumeLater = 1, kCommit = 2, kRollback = 3, kSuspend = 4 };

// One received message, its body inflated.
struct Received {
  Message msg;
  int reconsumeTimes = 0;
  std::string msgId;
  StoredMessage stored;
};

// Shared by producers and consumers: name servers, brokers, credentials, heart-beats.
class Client {
 public:
  explicit Client(ClientOptions o);
  virtual ~Client();
  const ClientOptions& Options() const { return opts_; }
  const std::string& ClientId() const { return clientId_; }
  std::string WithNamespace(const std::string& name) const;
  std::string WithoutNamespace(const std::string& name) const;

  // The queues that may be written (write) or read; false with the failure text.
  bool Queues(const std::string& topic, bool write, std::vector<MessageQueue>& out, std::string& err);
  void ForgetRoute(const std::string& topic);
  bool Call(const std::string& addr, Command& req, Command& resp, int timeoutMs, std::string& err);
  bool Oneway(const std::string& addr, Command& req, std::string& err);
  std::vector<std::string> BrokerAddrs();

 protected:
  void StartHeartbeats();
  void StopHeartbeats();
  virtual std::string HeartbeatBody() = 0;
  virtual void OnBrokerRequest(const std::shared_ptr<Connection>&, const Command&) {}
  void SendHeartbeats();
  // Tells every known broker that this client leaves its group (groupField names the
  // group's kind: "producerGroup" or "consumerGroup").
  void Unregister(const char* groupField);
  std::shared_ptr<Connection> Connect(const std::string& addr, std::string& err);
  void Prepare(Command& c);

  ClientOptions opts_;
  std::string clientId_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Connection>> conns_;
  std::map<std::string, std::string> brokers_;  // broker name -> master address
  // topic -> (until when, write queues)
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::vector<MessageQueue>>> writeRoutes_;
  std::atomic<bool> running_{false};

 private:
  bool fetchRoute(const std::string& topic, std::string& body, std::string& err);
  std::thread heartbeat_;
  std::mutex beatLock_;
  std::condition_variable beatWake_;
  bool beatStop_ = false;
};

class Producer : public Client {
 public:
  explicit Producer(ClientOptions o);
  ~Producer() override;
  bool Start(std::string& err);
  bool Shutdown(std::string& err);
  bool SendSync(const Message& m, SendResult& r, std::string& err);
  bool SendOneway(const Message& m, std::string& err);
  // Sends m as a request and waits up to timeoutMs for the reply.
  bool Request(const Message& m, int64_t timeoutMs, Message& reply, std::string& err);

 protected:
  std::string HeartbeatBody() override;
  void OnBrokerRequest(const std::shared_ptr<Connection>& c, const Command& req) override;

 private:
  bool send(const Message& m, const std::vector<std::pair<std::string, std::string>>& extra, bool oneway,
            SendResult& r, std::string& err);
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Message reply;
  };
  std::mutex replyLock_;
  std::map<std::string, std::shared_ptr<Waiter>> replies_;
  std::atomic<uint64_t> counter_{0};
  std::atomic<uint64_t> queuePick_{0};
  std::atomic<bool> introduced_{false};
};

class PushConsumer : public Client {
 public:
  // Handles one batch; runs on a pull thread.
  using Handler = std::function<ConsumeResult(std::vector<Received>&)>;
  explicit PushConsumer(ClientOptions o);
  ~PushConsumer() override;
  bool Start(std::string& err);
  bool Shutdown(std::string& err);
  bool Subscribe(const std::string& topic, Handler h, std::string& err);
  bool Unsubscribe(const std::string& topic, std::string& err);

 protected:
  std::string HeartbeatBody() override;
  void OnBrokerRequest(const std::shared_ptr<Connection>& c, const Command& req) override;

 private:
  struct Puller;
  bool rebalance(std::string& err);
  void rebalanceLoop();
  void pull(std::shared_ptr<Puller> p);
  bool handlerFor(const std::string& topic, Handler& h);
  int64_t startOffset(const MessageQueue& q, std::string& err);
  void commit(const MessageQueue& q, int64_t offset);
  std::string retryTopic() const;

  std::mutex subLock_;
  std::map<std::string, Handler> subs_;  // namespaced topic -> handler
  std::map<MessageQueue, std::shared_ptr<Puller>> pullers_;
  std::thread rebalancer_;
  std::mutex rbLock_;
  std::condition_variable rbWake_;
  bool rbStop_ = false;
  bool rbNow_ = false;
};

// Connection failures, as the client reports them.
std::string ConnectFailure(const std::string& addr, const std::string& why);

}  // namespace zarn::rocketmq
