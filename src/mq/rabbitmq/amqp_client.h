#pragma once
// A thread-safe AMQP 0-9-1 connection over librabbitmq. The library's connection state is
// not thread-safe, so one mutex serialises every use of it; deliveries are read by one
// reader thread per connection (while it has consumers) and handed to each consumer's
// queue. Nothing here touches script values.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <amqp.h>

namespace zarn::amqp {

// Opens librabbitmq ahead of its first call: the loader's message when it cannot, else "".
std::string OpenClientLibrary();

// Broker arguments of one method, in the order given.
using ArgValue = std::variant<int32_t, std::string, bool>;
using ArgTable = std::vector<std::pair<std::string, ArgValue>>;

// The deliveries of one consumer. Pop blocks until a body arrives or the stream closes.
class Consumer {
 public:
  // False once the stream is closed and nothing is left.
  bool Pop(std::string& body);
  void Push(std::string body);
  void Close();
  // Deliveries that no thread will take (the script gave no callback) are dropped.
  void Discard();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool discard_ = false;
};

struct QueueInfo {
  std::string name;
  uint32_t consumers = 0;
  uint32_t messages = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects and logs in; nullptr and the client's text in err on failure. The text never
  // holds the URL (it may carry a password).
  static std::shared_ptr<Connection> Open(std::string_view url, std::string& err);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new channel's number, or 0 with err.
  uint16_t OpenChannel(std::string& err);
  // Closes the connection and ends every consumer; failures are ignored.
  void Close();

  bool QueueDeclare(uint16_t ch, const std::string& name, bool durable, bool autoDelete, bool exclusive,
                    bool noWait, const ArgTable& args, QueueInfo& out, std::string& err);
  bool Publish(uint16_t ch, const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
               const std::string& contentType, const std::string& body, std::string& err);
  // Starts a consumer; its deliveries go to the returned queue (nullptr with err).
  std::shared_ptr<Consumer> Consume(uint16_t ch, const std::string& queue, std::string tag, bool autoAck,
                                    bool exclusive, bool noLocal, bool noWait, const ArgTable& args,
                                    std::string& err);
  bool ExchangeDeclare(uint16_t ch, const std::string& name, const std::string& kind, bool durable,
                       bool autoDelete, bool internal, bool noWait, const ArgTable& args, std::string& err);
  bool QueueBind(uint16_t ch, const std::string& name, const std::string& key, const std::string& exchange,
                 bool noWait, const ArgTable& args, std::string& err);

 private:
  Connection() = default;
  using ConsumerKey = std::pair<uint16_t, std::string>;

  // Under mu_: an error text when the channel cannot be used.
  bool usable(uint16_t ch, std::string& err) const;
  // Under mu_: sends a method and, unless noWait, waits for its reply; the reply (or
  // nullptr) in *reply. False with err on failure.
  bool rpc(uint16_t ch, amqp_method_number_t method, void* decoded, amqp_method_number_t replyId, bool noWait,
           void** reply, std::string& err);
  // Under mu_: the text of a failed reply, handling a broker's close of the channel or the
  // connection as the protocol asks.
  std::string failure(uint16_t ch, const amqp_rpc_reply_t& r);
  // Under mu_: reacts to a method frame that no one waited for.
  void handleFrame(const amqp_frame_t& f);
  void closeChannel(uint16_t ch);
  void closeAll();  // the connection is gone
  void readerLoop();

  std::mutex mu_;
  amqp_connection_state_t state_ = nullptr;
  bool closed_ = false;
  bool readerRunning_ = false;
  uint16_t nextChannel_ = 1;
  uint16_t channelMax_ = 0;
  std::set<uint16_t> channels_;
  std::map<ConsumerKey, std::shared_ptr<Consumer>> consumers_;
  uint64_t tagCounter_ = 0;
};

// The text of a client status code.
std::string StatusText(int status);

}  // namespace zarn::amqp
