#pragma once
// The server side of an accepted websocket over any blocking byte stream, framed by
// Boost.Beast: text messages are checked as UTF-8, control frames are held to the
// protocol's size and fragmentation rules, and a close from the client is answered with
// its code. Shared by the HTTP server and the debugger endpoint.
//
// One thread reads; any thread may send. Every call into the stream holds the socket's
// lock, except while the reader waits on the link for bytes, so a send never waits on a
// silent client and a message is never interleaved with another.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::ws {

// The connection a websocket runs over (its request already read).
class Link {
 public:
  virtual ~Link() = default;
  // Up to n bytes; 0 with err set at the end or on failure.
  virtual size_t ReadSome(char* buf, size_t n, std::string& err) = 0;
  virtual bool WriteAll(const char* data, size_t n, std::string& err) = 0;
  // Shuts the connection down at once; a blocked read on another thread returns.
  virtual void Shutdown() = 0;
};

class Socket {
 public:
  enum Kind { Text = 1, Binary = 2 };
  // leftover: bytes read past the upgrade request; messages above maxMessage bytes fail
  // the connection.
  Socket(Link& link, std::string leftover, size_t maxMessage);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Answers an upgrade request that the caller has checked with the 101 reply.
  bool Accept(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers,
              std::string& err);
  // The next data message (fragments joined, pings answered). False when the connection
  // closed or failed.
  bool Read(int& kind, std::string& msg, std::string& err);
  // One message; safe from any thread.
  bool Send(int kind, std::string_view msg, std::string& err);
  // Shuts the connection down at once, without a closing handshake.
  void Abort();
  bool Closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::ws
