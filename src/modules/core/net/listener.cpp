// Listener: a listening stream socket that hands out one Connect per accepted peer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modules/core/net/net.h"
#include "util/gc.h"
#include "value/error.h"

namespace zarn {

namespace {

// Waits for peers on a listening socket and wraps each accepted one in its own Connect. The socket
// is non-blocking, so Accept tries first and polls only when no peer is waiting. Passing
// interruptions are retried, and other failures are raised with the local address.
Value ListenerAccept(Value self, Args, Context* ctx) { return self.As<Listener>()->Accept(ctx); }

const PropertyTable* ListenerProperties() {
  static const PropertyTable* table = [] {
    auto* t = GcNew<PropertyTable>();
    t->AddMethod("accept", ListenerAccept);
    return t;
  }();
  return table;
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

const PropertyTable* Listener::GetLocalProperties() const { return ListenerProperties(); }

Connect* Listener::Accept(Context* ctx) {
  for (;;) {
    // The new socket must be non-blocking too, because Connect relies on EAGAIN to keep its
    // deadlines.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return NativeToConnect(fd, family_);
    int err = errno;
    // ECONNABORTED means one peer gave up before it was accepted; the listener itself still works.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      // A failed poll replaces err, so the text below names its cause and not the earlier EAGAIN.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) err = errno;
      else continue;
    }
    std::string text = "accept ";
    text += net::FamilyNetwork(family_);
    text += ' ';
    text += net::AddrText(local_);
    text += ": ";
    text += std::strerror(err);
    ThrowError("Error", text, ctx);
  }
}

Listener* NativeToListener(int fd, net::Family family) {
  net::SockAddr local;
  local.len = sizeof local.ss;
  // Asks the system for the bound address, so a listener opened on port 0 knows the port it was
  // really given.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0) local.len = 0;
  Listener* l = GcNew<Listener>(fd, family, local);
  GcRegisterDestructor(l);
  return l;
}

}  // namespace zarn
