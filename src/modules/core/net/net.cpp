// The member `net` of "core": interfaces, dial, listen and the address objects.
#include "modules/core/net/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "modules/core/core_member.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"

namespace zarn {
namespace net {

namespace {

// Connects to peers, listens for them and lists the machine's network interfaces for scripts. A
// network name is first turned into a socket family; unix paths then become addresses directly,
// while other addresses are split into host and port and given to the resolver. ConnectTo and
// BindListen report an errno together with the name of the step that failed, from which the
// callers build one uniform error text. A ready descriptor goes into a Connect or Listener, which
// owns it from then on. Address objects use the same IP helpers as the interface list.
constexpr char kHex[] = "0123456789abcdef";

// Joins texts (GCC 12 misreports chains of "literal" + std::string under -Wrestrict).
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// An IP in 16-byte form, with whether it is an IPv4 address (IPv4-mapped included).
struct Ip {
  unsigned char b[16]{};
  bool v4 = false;
};

// Brings both IP families into one 16-byte form so that later code needs only the v4 flag. Returns
// false for other families and leaves ip untouched.
bool IpOf(const sockaddr* sa, Ip& ip) {
  if (sa->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    // Together with the zero bytes of a fresh Ip this makes the IPv4-mapped prefix, so ip must
    // come in newly constructed.
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, &s->sin_addr, 4);
    ip.v4 = true;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.b, &s->sin6_addr, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // A dual-stack IPv6 socket reports its IPv4 peers in mapped form; marking them as IPv4 makes
    // scripts see the ordinary dotted address.
    ip.v4 = std::memcmp(ip.b, kMapped, 12) == 0;
    return true;
  }
  return false;
}

std::string IpText(const Ip& ip) {
  // Large enough for the longest IPv6 text and so for IPv4 too, which means inet_ntop cannot run
  // out of room.
  char buf[INET6_ADDRSTRLEN];
  if (ip.v4) {
    inet_ntop(AF_INET, ip.b + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.b, buf, sizeof buf);
  }
  return buf;
}

bool IsLoopback(const Ip& ip) {
  // For IPv4 the whole block with first byte 127 is loopback; IPv6 has just one such address.
  if (ip.v4) return ip.b[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, kOne, 16) == 0;
}

// loopBack, type and ip, in that order.
void SetIpMembers(Object* o, const Ip& ip) {
  static String* const kLoopBack = Intern("loopBack");
  static String* const kType = Intern("type");
  static String* const kIp = Intern("ip");
  o->Set(kLoopBack, Value::Bool(IsLoopback(ip)));
  o->Set(kType, Intern(ip.v4 ? "v4" : "v6"));
  o->Set(kIp, String::New(IpText(ip)));
}

void SetTail(Object* o, std::string_view text, std::string_view network) {
  static String* const kString = Intern("string");
  static String* const kNetwork = Intern("network");
  o->Set(kString, String::New(text));
  o->Set(kNetwork, Intern(network));
}

// af narrows what the resolver may return: AF_UNSPEC accepts both IP versions, while the names
// ending in 4 or 6 fix one. For an unknown name the returned family means nothing, so callers must
// look at `known` first.
Family ParseFamily(std::string_view network, int& af, bool& known) {
  known = true;
  af = AF_UNSPEC;
  if (network == "tcp") return Family::Tcp;
  if (network == "tcp4") return af = AF_INET, Family::Tcp;
  if (network == "tcp6") return af = AF_INET6, Family::Tcp;
  if (network == "udp") return Family::Udp;
  if (network == "udp4") return af = AF_INET, Family::Udp;
  if (network == "udp6") return af = AF_INET6, Family::Udp;
  if (network == "unix") return af = AF_UNIX, Family::Unix;
  if (network == "unixgram") return af = AF_UNIX, Family::UnixDatagram;
  known = false;
  return Family::Tcp;
}

// Splits "host:port", "[host]:port"; the failure text when the address has no such form.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port, std::string& err) {
  auto fail = [&](std::string_view why) {
    err = "address ";
    err += hp;
    err += ": ";
    err += why;
    return false;
  };
  // The last colon separates the port, so for "[::1]:80" the split is at index 5, right after the
  // bracket at index 4.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The closing bracket must stand directly before the last colon. In "[h]:1:2" the bracket is
    // at 2 and the last colon at 5, and since a colon follows the bracket the text is "too many
    // colons in address".
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = std::string(hp.substr(1, end - 1));
    // Moves the bracket checks below past the pair already matched: j skips the opening bracket
    // and k everything up to the closing one, so only stray brackets are found.
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    // An IPv6 address without brackets ends here, since its own colons cannot be told from the one
    // before the port.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  port = std::string(hp.substr(i + 1));
  // An empty port counts as 0, which lets the system choose a free port when listening.
  if (port.empty()) port.assign(1, '0');
  return true;
}

// Gives "OP NETWORK ADDRESS: CALL: TEXT" and leaves out the address or call when empty. The call
// is empty when a unix path was refused before any system call was made.
std::string SysText(std::string_view op, std::string_view network, std::string_view addr, std::string_view call,
                    int err) {
  std::string s(op);
  s += ' ';
  s += network;
  if (!addr.empty()) {
    s += ' ';
    s += addr;
  }
  s += ": ";
  if (!call.empty()) {
    s += call;
    s += ": ";
  }
  s += std::strerror(err);
  return s;
}

bool UnixAddr(std::string_view path, SockAddr& out) {
  auto* un = reinterpret_cast<sockaddr_un*>(&out.ss);
  un->sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused as well, because the terminating NUL needs
  // one byte.
  if (path.empty() || path.size() >= sizeof un->sun_path) return false;
  std::memcpy(un->sun_path, path.data(), path.size());
  if (path[0] == '@') un->sun_path[0] = '\0';  // abstract name
  // A file path counts its terminating NUL, but an abstract name is exactly the bytes counted, so
  // an extra one would change the name. With sun_path at offset 2, "/tmp/s" gives 2 + 6 + 1 = 9
  // and "@s" gives 2 + 2 = 4.
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  return true;
}

// Owns the resolver's list and frees it at the end of the scope, so addresses needed longer must
// be copied out with FromAi.
struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

// Resolves an IP network address; raises "OP NET: ..." with the resolver's text.
void Resolve(std::string_view op, std::string_view network, std::string_view address, int af, int socktype,
             bool passive, AddrList& out, Context* ctx) {
  std::string host, port, err;
  if (!SplitHostPort(address, host, port, err)) {
    ThrowError("Error", Cat({op, " ", network, ": ", err}), ctx);
  }
  addrinfo hints{};
  hints.ai_family = af;
  hints.ai_socktype = socktype;
  // With an empty host the resolver gets a null name; this flag then makes it return the "every
  // local address" form for listening, where it would otherwise return loopback.
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.head);
  if (rc != 0) {
    // With an empty host the port was the only thing looked up, so the text names the port. For
    // EAI_SYSTEM the real cause is in errno.
    std::string text = Cat({op, " ", network, ": lookup ", host.empty() ? port : host, ": ",
                            rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)});
    ThrowError("Error", text, ctx);
  }
}

// Connects a fresh non-blocking socket; 0 on success, else the errno with `call` naming
// the failing step.
int ConnectTo(const sockaddr* sa, socklen_t len, int type, int& fd, const char*& call) {
  // Set ahead of each step, so on return it names the step that failed.
  call = "socket";
  fd = ::socket(sa->sa_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  call = "connect";
  int rc = ::connect(fd, sa, len);
  int err = rc == 0 ? 0 : errno;
  // An interrupted connect carries on in the background just like one in progress, so both wait
  // for the outcome here and do not call connect again.
  if (err == EINPROGRESS || err == EINTR) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, -1);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) {
        err = errno;
        break;
      }
    }
    socklen_t el = sizeof err;
    // Becoming writable only says that the attempt has ended. SO_ERROR tells how, and overwrites
    // the EINPROGRESS in err with 0 for a connected socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    fd = -1;
  }
  return err;
}

// v6only has three states: 1 accepts IPv6 alone, 0 accepts IPv4 on the same socket too, and -1
// leaves the system's default. On failure the socket is closed and fd is -1, so the caller has
// nothing to clean up.
int BindListen(const sockaddr* sa, socklen_t len, int v6only, int& fd, const char*& call) {
  call = "socket";
  fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT. Unix sockets have no such state.
  if (sa->sa_family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6 && v6only >= 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  call = "bind";
  int err = 0;
  if (::bind(fd, sa, len) != 0) {
    err = errno;
  } else {
    call = "listen";
    if (::listen(fd, SOMAXCONN) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    fd = -1;
  }
  return err;
}

// Copies the address out of the resolver's list, so it stays valid after the list is freed.
SockAddr FromAi(const addrinfo* ai) {
  SockAddr a;
  std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
  a.len = ai->ai_addrlen;
  return a;
}

}  // namespace

std::string AddrText(const SockAddr& a) {
  if (a.len == 0) return std::string();
  const auto* sa = reinterpret_cast<const sockaddr*>(&a.ss);
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&a.ss);
    // The length counts the family field as well, so what is left is the name. An unnamed socket,
    // common on the connecting side, leaves 0 and gives an empty text.
    size_t n = a.len > offsetof(sockaddr_un, sun_path) ? a.len - offsetof(sockaddr_un, sun_path) : 0;
    if (n == 0) return std::string();
    // Reverses UnixAddr: the leading NUL of an abstract name is shown as "@", and the other n - 1
    // bytes follow as they are.
    if (un->sun_path[0] == '\0') return Cat({"@", std::string_view(un->sun_path + 1, n - 1)});
    // The reported length may or may not include the terminating NUL, so the text ends at the
    // first NUL within n bytes.
    return std::string(un->sun_path, strnlen(un->sun_path, n));
  }
  Ip ip;
  if (!IpOf(sa, ip)) return std::string();
  std::string s;
  int port;
  if (sa->sa_family == AF_INET) {
    s = IpText(ip);
    port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  } else {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(s6->sin6_port);
    // A mapped IPv4 address is written without brackets, the same as on a plain IPv4 socket.
    if (ip.v4) {
      s = IpText(ip);
    } else {
      s = Cat({"[", IpText(ip)});
      char name[IF_NAMESIZE];
      // A link-local address is only meaningful together with its interface, so that is added
      // after "%", by name if it can be found and otherwise by number.
      if (s6->sin6_scope_id != 0) {
        s += '%';
        s += if_indextoname(s6->sin6_scope_id, name) ? name : std::to_string(s6->sin6_scope_id);
      }
      s += ']';
    }
  }
  s += ':';
  s += std::to_string(port);
  return s;
}

std::string_view FamilyNetwork(Family f) {
  switch (f) {
    case Family::Tcp: return "tcp";
    case Family::Udp: return "udp";
    case Family::Unix: return "unix";
    case Family::UnixDatagram: return "unixgram";
  }
  return "tcp";
}

// Only TCP addresses get the loopBack, type and ip members; other families have just string and
// network. A zero length gives an empty string member.
Object* AddrToObject(const SockAddr& a, Family f) {
  Object* o = NewObject();
  Ip ip;
  if (f == Family::Tcp && a.len > 0 && IpOf(reinterpret_cast<const sockaddr*>(&a.ss), ip)) SetIpMembers(o, ip);
  SetTail(o, AddrText(a), FamilyNetwork(f));
  return o;
}

}  // namespace net

// ---------------------------------------------------------------------------------------

Connect* NetDial(std::string_view network, std::string_view address, Context* ctx) {
  int af;
  bool known;
  net::Family fam = net::ParseFamily(network, af, known);
  if (!known) ThrowError("Error", net::Cat({"dial ", network, ": unknown network ", network}), ctx);
  const char* call = "";
  int fd = -1;
  // Unix addresses are paths or abstract names and skip the resolver; a name that is empty or too
  // long fails with EINVAL.
  if (af == AF_UNIX) {
    net::SockAddr a;
    int type = fam == net::Family::Unix ? SOCK_STREAM : SOCK_DGRAM;
    int err = net::UnixAddr(address, a) ? net::ConnectTo(reinterpret_cast<sockaddr*>(&a.ss), a.len, type, fd, call)
                                        : EINVAL;
    if (err != 0) ThrowError("Error", net::SysText("dial", network, address, call, err), ctx);
    return NativeToConnect(fd, fam);
  }
  int type = fam == net::Family::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  net::AddrList list;
  net::Resolve("dial", network, address, af, type, false, list, ctx);
  std::string first;
  // Tries the addresses one after another in the resolver's order and keeps the first that
  // connects. ConnectTo closes its socket on failure, so nothing stays open between attempts.
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    int err = net::ConnectTo(ai->ai_addr, ai->ai_addrlen, type, fd, call);
    if (err == 0) {
      // Turns off the delay that gathers small writes, so short messages leave at once.
      if (fam == net::Family::Tcp) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return NativeToConnect(fd, fam);
    }
    // Only the first failure is kept, since it belongs to the address the resolver preferred.
    if (first.empty()) first = net::SysText("dial", network, net::AddrText(net::FromAi(ai)), call, err);
  }
  if (first.empty()) first = net::Cat({"dial ", network, " ", address, ": no suitable address"});
  ThrowError("Error", first, ctx);
}

Listener* NetListen(std::string_view network, std::string_view address, Context* ctx) {
  int af;
  bool known;
  net::Family fam = net::ParseFamily(network, af, known);
  // Listening needs a stream, so the datagram networks are refused with the same text as unknown
  // names.
  if (!known || fam == net::Family::Udp || fam == net::Family::UnixDatagram) {
    ThrowError("Error", net::Cat({"listen ", network, ": unknown network ", network}), ctx);
  }
  const char* call = "";
  int fd = -1;
  net::SockAddr a;
  if (af == AF_UNIX) {
    int err = net::UnixAddr(address, a) ? net::BindListen(reinterpret_cast<sockaddr*>(&a.ss), a.len, -1, fd, call)
                                        : EINVAL;
    if (err != 0) ThrowError("Error", net::SysText("listen", network, address, call, err), ctx);
    return NativeToListener(fd, fam);
  }
  std::string host, port, err;
  if (!net::SplitHostPort(address, host, port, err)) ThrowError("Error", net::Cat({"listen ", network, ": ", err}), ctx);
  int v6only = -1;
  if (host.empty()) {
    // Every local address: one dual-stack socket for "tcp", falling back to IPv4 alone.
    net::AddrList list;
    net::Resolve("listen", network, address, af == AF_INET ? AF_INET : AF_INET6, SOCK_STREAM, true, list, ctx);
    a = net::FromAi(list.head);
    // Only "tcp6" shuts IPv4 out. For "tcp4" the value is 0 but has no effect, because BindListen
    // applies it to IPv6 sockets alone.
    v6only = af == AF_INET6 ? 1 : 0;
    int e = net::BindListen(reinterpret_cast<sockaddr*>(&a.ss), a.len, v6only, fd, call);
    // This error means the machine has no IPv6. Only "tcp" may change to IPv4; "tcp6" asked for
    // IPv6 explicitly and reports the failure.
    if (e == EAFNOSUPPORT && af == AF_UNSPEC) {
      net::AddrList v4;
      net::Resolve("listen", network, address, AF_INET, SOCK_STREAM, true, v4, ctx);
      a = net::FromAi(v4.head);
      e = net::BindListen(reinterpret_cast<sockaddr*>(&a.ss), a.len, -1, fd, call);
    }
    if (e != 0) ThrowError("Error", net::SysText("listen", network, net::AddrText(a), call, e), ctx);
    return NativeToListener(fd, fam);
  }
  net::AddrList list;
  net::Resolve("listen", network, address, af, SOCK_STREAM, true, list, ctx);
  const addrinfo* pick = list.head;
  // A host name under "tcp" may resolve to both IP versions. The first IPv4 address is taken if
  // there is one, otherwise the first address of the list.
  if (af == AF_UNSPEC) {
    for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
  }
  a = net::FromAi(pick);
  int e = net::BindListen(reinterpret_cast<sockaddr*>(&a.ss), a.len, af == AF_INET6 ? 1 : -1, fd, call);
  if (e != 0) ThrowError("Error", net::SysText("listen", network, net::AddrText(a), call, e), ctx);
  return NativeToListener(fd, fam);
}

namespace {

// ---------------------------------------------------------------------------------------
// interfaces

struct IfaceInfo {
  std::string name;
  std::string mac;
  unsigned flags = 0;
  int mtu = 0;
};

// Names appear in table order whatever the bits' values: up, loopback and running give
// "up|loopback|running". Bits outside the table are dropped, and if none match the text is "0".
std::string FlagsText(unsigned f) {
  static const struct {
    unsigned bit;
    const char* name;
  } kFlags[] = {{IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
                {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"}};
  std::string s;
  for (const auto& e : kFlags) {
    if (!(f & e.bit)) continue;
    if (!s.empty()) s += '|';
    s += e.name;
  }
  return s.empty() ? "0" : s;
}

std::string MacText(const unsigned char* b, size_t n) {
  bool nonzero = false;
  for (size_t i = 0; i < n; i++) nonzero |= b[i] != 0;
  // Interfaces without real hardware, such as loopback, report only zero bytes, and these are
  // shown as an empty text.
  if (!nonzero) return std::string();
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += ':';
    // The high half of the byte goes first, so 0x0a becomes "0a" and each byte always takes two
    // digits.
    s += net::kHex[b[i] >> 4];
    s += net::kHex[b[i] & 15];
  }
  return s;
}

int PrefixLen(const unsigned char* m, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += __builtin_popcount(m[i]);
  return bits;
}

// Needs an entry with a non-null IPv4 or IPv6 address, which NetInterfaces checks before calling.
// Without a netmask the object holds only the bare address and the network "ip".
Object* IfAddrObject(const ifaddrs* ifa) {
  Object* o = NewObject();
  net::Ip ip;
  net::IpOf(ifa->ifa_addr, ip);
  if (!ifa->ifa_netmask) {
    net::SetTail(o, net::IpText(ip), "ip");
    return o;
  }
  static String* const kMask = Intern("mask");
  unsigned char m[16];
  size_t mn;
  if (ifa->ifa_addr->sa_family == AF_INET) {
    std::memcpy(m, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr, 4);
    mn = 4;
  } else {
    std::memcpy(m, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr, 16);
    mn = 16;
  }
  net::SetIpMembers(o, ip);
  std::string mask;
  for (size_t i = 0; i < mn; i++) {
    mask += net::kHex[m[i] >> 4];
    mask += net::kHex[m[i] & 15];
  }
  o->Set(kMask, String::New(mask));
  // The text has the form ADDRESS/PREFIX, while the mask member above holds the same mask as hex
  // digits, 8 for IPv4 and 32 for IPv6.
  net::SetTail(o, net::Cat({net::IpText(ip), "/", std::to_string(PrefixLen(m, mn))}), "ip+net");
  return o;
}

Value NetInterfaces(DefaultFunction*, Args, Context* ctx) {
  struct if_nameindex* names = if_nameindex();
  if (!names) ThrowError("Error", std::string("route ip+net: ") + std::strerror(errno), ctx);
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) {
    // Saved first, because freeing the name list may change errno.
    int err = errno;
    if_freenameindex(names);
    ThrowError("Error", std::string("route ip+net: ") + std::strerror(err), ctx);
  }
  // Carries no traffic; the ioctl calls below merely need some socket. If it cannot be made, flags
  // and mtu stay 0 and the listing goes on.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  static String* const kName = Intern("name");
  static String* const kMac = Intern("mac");
  static String* const kFlags = Intern("flags");
  static String* const kMtu = Intern("mtu");
  static String* const kAddrs = Intern("addrs");
  Array* out = NewArray();
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; n++) {
    IfaceInfo info;
    info.name = n->if_name;
    ifreq req{};
    // Copies at most IFNAMSIZ - 1 bytes into a zeroed field, so the name always ends with a NUL.
    std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);
    // The flags field is a signed short, and widening it directly would fill the upper bits when
    // its top bit is set. It shares its storage with the mtu, so it must be read before the next
    // ioctl overwrites it.
    if (sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &req) == 0) info.flags = static_cast<unsigned short>(req.ifr_flags);
    if (sock >= 0 && ::ioctl(sock, SIOCGIFMTU, &req) == 0) info.mtu = req.ifr_mtu;
    Array* list = NewArray();
    // getifaddrs returns one flat list for all interfaces, so each interface goes through the
    // whole list and picks the entries with its own name.
    for (ifaddrs* a = addrs; a; a = a->ifa_next) {
      if (!a->ifa_addr || std::strcmp(a->ifa_name, n->if_name) != 0) continue;
      int fam = a->ifa_addr->sa_family;
      if (fam == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The reported length can exceed the 8 bytes this structure holds, as with InfiniBand's
        // 20-byte addresses, so it is capped to what can be read.
        info.mac = MacText(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      } else if (fam == AF_INET || fam == AF_INET6) {
        list->Push(IfAddrObject(a));
      }
    }
    Object* o = NewObject();
    o->Set(kName, String::New(info.name));
    o->Set(kMac, String::New(info.mac));
    o->Set(kFlags, String::New(FlagsText(info.flags)));
    o->Set(kMtu, Value::Number(info.mtu));
    o->Set(kAddrs, list);
    out->Push(o);
  }
  if (sock >= 0) ::close(sock);
  freeifaddrs(addrs);
  if_freenameindex(names);
  return out;
}

// Both arguments become text before any socket is opened, so a failing conversion leaves nothing
// to close.
Value NetDialFn(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kArgError, ctx);
  String* network = ToString(args[0], ctx);
  String* address = ToString(args[1], ctx);
  return NetDial(network->view(), address->view(), ctx);
}

Value NetListenFn(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kArgError, ctx);
  String* network = ToString(args[0], ctx);
  String* address = ToString(args[1], ctx);
  return NetListen(network->view(), address->view(), ctx);
}

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

DefaultObject* NewNet() {
  DefaultObject* o = NewDefaultObject("net");
  o->AddProperty("interfaces", Fn("interfaces", NetInterfaces));
  o->AddProperty("dial", Fn("dial", NetDialFn));
  o->AddProperty("listen", Fn("listen", NetListenFn));
  return o;
}

ZARN_CORE_MEMBER("net", [] { return Value(NewNet()); });

}  // namespace zarn
