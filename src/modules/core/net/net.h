#pragma once
// The member `net` of "core": network interfaces, and stream and datagram sockets whose
// connections are byte streams (so they work with the shared read/write/close methods and
// anywhere a reader or writer is taken).
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "value/cell.h"
#include "value/native.h"
#include "value/stream.h"

namespace zarn {

class Object;

DefaultObject* NewNet();

namespace net {

enum class Family { Tcp, Udp, Unix, UnixDatagram };

// One socket address as the platform gives it.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The platform's text of an address ("127.0.0.1:80", "[::1]:80", a socket path).
std::string AddrText(const SockAddr& a);
// The network name of addresses of a family ("tcp", "udp", "unix", "unixgram").
std::string_view FamilyNetwork(Family f);
// The address object scripts see: stream addresses carry loopBack, type and ip before
// string and network; other addresses only string and network.
Object* AddrToObject(const SockAddr& a, Family f);

}  // namespace net

// One open connection (stream or datagram). Reads and writes wait in slices so that a
// deadline set meanwhile, or a close from another thread, takes effect.
class Connect final : public Cell, public ByteReader, public ByteWriter, public ByteCloser {
 public:
  Connect(int fd, net::Family family, const net::SockAddr& local, const net::SockAddr& remote)
      : Cell(Kind::Native, kCaps), fd_(fd), family_(family), local_(local), remote_(remote) {}
  ~Connect() override;

  std::string_view GetName() const override { return "connect"; }
  const PropertyTable* GetLocalProperties() const override;

  IoStatus Read(char* buf, size_t n) override;
  IoStatus Write(const char* data, size_t n) override;
  std::string Close() override;

  enum Which { kRead = 1, kWrite = 2 };
  // Sets the deadline of reads and/or writes to now + seconds; false once closed.
  bool SetDeadline(int which, int64_t seconds);

  net::Family family() const { return family_; }
  const net::SockAddr& LocalAddr() const { return local_; }
  const net::SockAddr& RemoteAddr() const { return remote_; }
  // "read tcp 127.0.0.1:5000->127.0.0.1:40000": the prefix of this connection's failures.
  std::string OpText(std::string_view op) const;
  std::string OpFailure(std::string_view op, std::string_view why) const;

  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  // Marks one operation in progress; false once closed. The descriptor stays open until
  // the last operation in progress has ended, so its number is never reused under one.
  bool Acquire();
  void Release();
  // Waits until the descriptor is ready for `events`; an empty text when it is, else the
  // failure ("i/o timeout", closed).
  std::string Wait(short events, const std::atomic<int64_t>& deadline);

  std::mutex mu_;
  int fd_;
  int users_ = 0;
  bool closed_ = false;
  net::Family family_;
  net::SockAddr local_, remote_;
  // Nanoseconds since 1970 of the deadline, 0 for none.
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
};

// A listening stream socket. No script call closes it; the collector does once it is
// unreachable.
class Listener final : public Cell {
 public:
  Listener(int fd, net::Family family, const net::SockAddr& local)
      : Cell(Kind::Native, kCaps), fd_(fd), family_(family), local_(local) {}
  ~Listener() override;

  std::string_view GetName() const override { return "listener"; }
  const PropertyTable* GetLocalProperties() const override;

  // Waits for the next peer; raises "Error" with the platform's text on a failure.
  Connect* Accept(Context* ctx);
  const net::SockAddr& LocalAddr() const { return local_; }

  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  int fd_;
  net::Family family_;
  net::SockAddr local_;
};

// Wraps open sockets (the value owns the descriptor from now on).
Connect* NativeToConnect(int fd, net::Family family);
Listener* NativeToListener(int fd, net::Family family);

// The platform side of dial and listen: raise "Error" with the platform's text.
Connect* NetDial(std::string_view network, std::string_view address, Context* ctx);
Listener* NetListen(std::string_view network, std::string_view address, Context* ctx);

}  // namespace zarn
