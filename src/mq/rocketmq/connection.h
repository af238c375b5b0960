#pragma once
// One TCP connection speaking remoting frames: responses are matched to requests by their
// opaque number; requests the peer sends go to a handler on the reader thread.
#include <utility>

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mq/rocketmq/remoting.h"

namespace zarn::rocketmq {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using RequestHandler = std::function<void(const std::shared_ptr<Connection>&, const Command&)>;
  // Connects within timeoutMs; nullptr with the failure text.
  static std::shared_ptr<Connection> Open(const std::string& addr, int timeoutMs, RequestHandler onRequest,
                                          std::string& err);
  ~Connection();
  // Sends req (its opaque is set here) and waits for the response.
  bool Call(Command& req, Command& resp, int timeoutMs, std::string& err);
  bool Oneway(Command& req, std::string& err);
  bool Reply(const Command& resp, std::string& err);
  bool Alive() const { return !closed_; }
  // Ends the connection; it is freed once its reader has stopped.
  void Close();
  const std::string& Addr() const { return addr_; }

 private:
  struct Pending {
    bool done = false;
    Command resp;
  };
  Connection(std::string addr, RequestHandler h) : addr_(std::move(addr)), onRequest_(std::move(h)), sock_(io_) {}
  void readLoop();
  bool write(const std::string& frame, std::string& err);
  void fail();

  std::string addr_;
  RequestHandler onRequest_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::thread reader_;
  std::mutex writeLock_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<int32_t, std::shared_ptr<Pending>> pending_;
  std::atomic<bool> closed_{false};
};

int32_t NextOpaque();

}  // namespace zarn::rocketmq
