#pragma once
// A small STOMP 1.2 client over one TCP connection: CONNECT, SEND (optionally waiting for
// a RECEIPT), SUBSCRIBE/UNSUBSCRIBE and DISCONNECT. One reader thread per connection hands
// MESSAGE frames to the queue of their subscription. Nothing here touches script values.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::stomp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Frame {
  std::string command;
  Headers headers;  // in frame order
  std::string body;
  // The first value of a header, or nullptr.
  const std::string* Header(std::string_view name) const;
};

// Encodes a frame; header names and values are escaped unless `raw` (CONNECT frames).
std::string EncodeFrame(const Frame& f, bool raw = false);

// Incremental decoder: Feed bytes, then take whole frames with Next. Heart-beat line ends
// between frames are skipped.
class FrameDecoder {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // True with a frame in *out; false when more bytes are needed. A malformed frame gives
  // true with an empty command and the reason in *err.
  bool Next(Frame* out, std::string* err);
  // Escapes in headers are decoded (every frame but CONNECTED, after STOMP 1.0).
  void SetUnescape(bool on) { unescape_ = on; }

 private:
  std::string buf_;
  bool unescape_ = true;
};

// What a subscription's stream yields: a message, or the failure report that ends it.
struct Message {
  std::string body;
  std::string contentType;
  bool shouldAck = false;
  Headers headers;
  bool failure = false;
  std::string error;  // the failure's text
};

class Subscription {
 public:
  explicit Subscription(std::string id, bool clientAck) : id_(std::move(id)), clientAck_(clientAck) {}
  // False once the stream is closed and drained.
  bool Pop(Message& m);
  void Push(Message m);
  // Ends the stream after one failure report (only the first end hands one over).
  void End(std::string error, Headers headers = {});
  const std::string& id() const { return id_; }
  bool clientAck() const { return clientAck_; }

 private:
  std::string id_;
  bool clientAck_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool closed_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials network ("tcp", "tcp4", "tcp6") addr ("host:port") and logs in (login and
  // passcode only when hasLogin). nullptr with the failure's text in err.
  static std::shared_ptr<Connection> Dial(std::string_view network, std::string_view addr, bool hasLogin,
                                          std::string_view login, std::string_view passcode, std::string& err);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Extra headers follow destination, content-type and the receipt request.
  bool Send(const std::string& destination, const std::string& contentType, const std::string& body,
            bool receipt, const Headers& extra, std::string& err);
  // ack: 0 auto, 1 client, 2 client-individual.
  std::shared_ptr<Subscription> Subscribe(const std::string& destination, int ack, std::string& err);
  void Unsubscribe(const std::string& id);
  // DISCONNECT (waiting briefly for its receipt), then the socket closes; every
  // subscription ends with one failure report. Failures are ignored.
  void Disconnect();

  // How long Send waits for a receipt.
  static constexpr int kReceiptSeconds = 30;

 private:
  Connection() = default;
  bool write(const Frame& f, std::string& err);
  void readerLoop();
  // Under mu_: marks the connection closed, ends subscriptions and wakes receipt waiters.
  void fail(const std::string& error, const Headers& headers);

  int fd_ = -1;
  bool v10_ = false;  // the broker speaks STOMP 1.0 (no header escapes)
  std::mutex writeMu_;
  std::mutex mu_;  // everything below
  std::condition_variable cv_;
  bool closed_ = false;
  bool closing_ = false;  // our DISCONNECT is on its way: the broker's close is expected
  std::string closeError_;
  uint64_t counter_ = 0;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;
  std::map<std::string, int> receipts_;  // id -> 0 waiting, 1 received
  FrameDecoder decoder_;
};

}  // namespace zarn::stomp
