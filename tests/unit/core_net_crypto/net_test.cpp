// net: a loopback stream connection end to end, datagram addresses, deadlines, closing
// under a blocked read, the address objects and the interface list.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helpers.h"
#include "modules/core/net/net.h"
#include "value/array.h"
#include "value/protocol.h"
#include "value/stream.h"

namespace zarn {
namespace {

using namespace testing_helpers;

// The module object is built on first use and shared by the tests. The static Root keeps it from
// being collected between them.
Value NetMember(std::string_view name) {
  static Root<Value> obj(NewNet());
  return Member(obj.get(), name);
}

// Keys are joined in the order the object lists them, so a comparison with this text pins the
// order as well as the names.
std::string Keys(Value obj) {
  std::string s;
  for (String* k : obj.As<Object>()->Keys()) {
    if (!s.empty()) s += ',';
    s += k->view();
  }
  return s;
}

// For a value that is not a string this gives the name of its type, so a wrong kind shows up as
// readable text in the failed comparison.
std::string Text(Value obj, const char* key) {
  Value v = obj.As<Object>()->Get(Intern(key));
  return v.IsString() ? v.AsString()->str() : std::string(GetName(v));
}

// Cuts at the last colon, so colons inside an IPv6 host do not disturb the port.
int Port(Listener* l) {
  std::string a = net::AddrText(l->LocalAddr());
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// These are plain pointers and root nothing. Tests that use an end from another thread put it in a
// Root first.
struct Pair {
  Listener* listener;
  Connect* client;
  Connect* server;
};

// Port 0 lets the system pick a free port, which is then read back for the dial. One thread is
// enough, because the kernel completes the TCP handshake for a listening socket before accept is
// called.
Pair TcpPair() {
  Value l = Call(NetMember("listen"), {S("tcp"), S("127.0.0.1:0")});
  Listener* listener = l.As<Listener>();
  Value c = Call(NetMember("dial"), {S("tcp"), S("127.0.0.1:" + std::to_string(Port(listener)))});
  Value s = CallMember(l, "accept", {});
  return {listener, c.As<Connect>(), s.As<Connect>()};
}

TEST(Net, LoopbackStream) {
  Pair p = TcpPair();
  EXPECT_EQ(GetName(p.client), "connect");
  EXPECT_EQ(GetName(p.listener), "listener");
  // Connections are byte streams for every reader/writer consumer.
  EXPECT_EQ(AsByteReader(p.client), static_cast<ByteReader*>(p.client));
  EXPECT_EQ(AsByteWriter(p.server), static_cast<ByteWriter*>(p.server));

  Value n = CallMember(p.client, "write", {S("ping")});
  EXPECT_EQ(n.AsNumber(), 4);
  // A read with a count returns what has arrived, up to that count. It does not wait for all 100
  // bytes.
  EXPECT_EQ(BytesOf(CallMember(p.server, "read", {N(100)})), "ping");
  CallMember(p.server, "write", {NewBuffer("pong")});
  // This close is what lets the read without a count below finish, since that read runs until the
  // end of the stream.
  CallMember(p.server, "close", {});
  // Read to the end gives everything up to the peer's close.
  EXPECT_EQ(BytesOf(CallMember(p.client, "read", {})), "pong");
  EXPECT_TRUE(CallMember(p.client, "read", {N(10)}).IsUndefined());  // the end
  CallMember(p.client, "close", {});
  // After a local close the two forms of read differ: with a count the result is undefined, just
  // as at the end of the stream, while without one the read raises.
  EXPECT_TRUE(CallMember(p.client, "read", {N(10)}).IsUndefined());
  EXPECT_NE(Raised([&] { CallMember(p.client, "read", {}); }).find("use of closed network connection"),
            std::string::npos);
  EXPECT_TRUE(CallMember(p.client, "write", {S("x")}).IsUndefined());
  EXPECT_TRUE(CallMember(p.client, "close", {}).IsUndefined());  // a second close is ignored
}

TEST(Net, AddressObjects) {
  Pair p = TcpPair();
  Value local = Member(p.client, "localAddr");
  EXPECT_EQ(Keys(local), "loopBack,type,ip,string,network");
  EXPECT_TRUE(local.As<Object>()->Get(Intern("loopBack")).AsBool());
  EXPECT_EQ(Text(local, "type"), "v4");
  EXPECT_EQ(Text(local, "ip"), "127.0.0.1");
  EXPECT_EQ(Text(local, "network"), "tcp");
  // The client's remote address must be the listener's port, and the next check ties it to the
  // accepted side's local address, so a mix-up of the two ends would fail.
  EXPECT_EQ(Text(Member(p.client, "remoteAddr"), "string"), "127.0.0.1:" + std::to_string(Port(p.listener)));
  EXPECT_EQ(Text(Member(p.server, "localAddr"), "string"), Text(Member(p.client, "remoteAddr"), "string"));
  // A new object on every read, and a fresh function for every method read.
  EXPECT_FALSE(Member(p.client, "remoteAddr").Same(Member(p.client, "remoteAddr")));
  EXPECT_FALSE(Member(p.listener, "accept").Same(Member(p.listener, "accept")));
  // Dialling UDP exchanges no packets, so nothing has to be listening on port 9.
  Value udp = Call(NetMember("dial"), {S("udp"), S("127.0.0.1:9")});
  // Datagram addresses carry only these two keys, unlike the five of a TCP address.
  EXPECT_EQ(Keys(Member(udp, "localAddr")), "string,network");
  EXPECT_EQ(Text(Member(udp, "remoteAddr"), "network"), "udp");
  CallMember(udp, "close", {});
  CallMember(p.client, "close", {});
  CallMember(p.server, "close", {});
}

TEST(Net, Datagrams) {
  // A plain socket as the peer: each write is one datagram, each read takes one.
  int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero here, so bind picks a free one and getsockname writes it back
  // for the dial.
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);
  Value u = Call(NetMember("dial"), {S("udp"), S("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)))});
  EXPECT_EQ(CallMember(u, "write", {S("one")}).AsNumber(), 3);
  EXPECT_EQ(CallMember(u, "write", {S("two!")}).AsNumber(), 4);
  char buf[64];
  // Lengths 3 and then 4 show that the two writes stayed separate. Merged into a stream, the first
  // receive could have returned 7 bytes.
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 3);
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
  const net::SockAddr& local = u.As<Connect>()->LocalAddr();
  ::sendto(peer, "abc", 3, 0, reinterpret_cast<const sockaddr*>(&local.ss), local.len);
  ::sendto(peer, "defg", 4, 0, reinterpret_cast<const sockaddr*>(&local.ss), local.len);
  // Both datagrams were sent before this read and there is room for 100 bytes, yet only the first
  // may come back.
  EXPECT_EQ(BytesOf(CallMember(u, "read", {N(100)})), "abc");
  EXPECT_EQ(BytesOf(CallMember(u, "read", {N(100)})), "defg");
  CallMember(u, "close", {});
  ::close(peer);
}

TEST(Net, Deadlines) {
  Pair p = TcpPair();
  // Zero seconds means the deadline has already passed, so the reads below fail at once although
  // the peer sends nothing. The form without a count raises the timeout and the form with one
  // gives undefined.
  CallMember(p.client, "setReadDeadline", {N(0)});
  std::string msg = Raised([&] { CallMember(p.client, "read", {}); });
  EXPECT_NE(msg.find("i/o timeout"), std::string::npos) << msg;
  EXPECT_TRUE(CallMember(p.client, "read", {N(1)}).IsUndefined());
  // 1.9 seconds allow one whole second.
  CallMember(p.client, "setReadDeadline", {N(1.9)});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(CallMember(p.client, "read", {N(1)}).IsUndefined());
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The fraction is dropped, so 1.9 should wait about 1 second. The lower bound shows that the
  // read really blocked, and the upper one that it did not wait the full 1.9.
  EXPECT_GT(waited, 0.5);
  EXPECT_LT(waited, 1.8);
  // Writes are unaffected by a read deadline; setDeadline covers both.
  EXPECT_EQ(CallMember(p.client, "write", {S("x")}).AsNumber(), 1);
  CallMember(p.client, "setDeadline", {N(0)});
  EXPECT_TRUE(CallMember(p.client, "write", {S("x")}).IsUndefined());
  // An expired deadline is not final: setting a later one makes the same connection writable
  // again.
  CallMember(p.client, "setDeadline", {N(60)});
  EXPECT_EQ(CallMember(p.client, "write", {S("x")}).AsNumber(), 1);

  EXPECT_EQ(Raised([&] { CallMember(p.client, "setDeadline", {}); }), "Error: 参数错误");
  // The text "1" is refused, not converted to a number, and its message differs from the one for a
  // missing argument.
  EXPECT_EQ(Raised([&] { CallMember(p.client, "setWriteDeadline", {S("1")}); }), "Error: 参数类型错误");
  CallMember(p.client, "close", {});
  // On a closed connection setting a deadline raises, whereas a write there quietly gives
  // undefined.
  EXPECT_NE(Raised([&] { CallMember(p.client, "setDeadline", {N(1)}); }), "");
  CallMember(p.server, "close", {});
}

TEST(Net, CloseWakesABlockedRead) {
  Pair p = TcpPair();
  // Rooted because the reader thread uses the object while this thread carries on.
  Root<Value> server(p.server);
  std::string got = "unset";
  std::thread reader([&] {
    // Each thread that touches script values opens this scope first. The exception is caught
    // inside the thread because one that leaves a std::thread ends the process.
    GcThreadScope scope;
    try {
      Value v = CallMember(server.get(), "read", {N(10)});
      got = v.IsUndefined() ? "undefined" : BytesOf(v);
    } catch (const ScriptException&) {
      got = "raised";
    }
  });
  // Gives the reader time to block. If it is late, the read meets a connection that is already
  // closed and still gives undefined, so the outcome does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CallMember(p.server, "close", {});
  // The join must come before got is read, since nothing else synchronises the two threads.
  reader.join();
  EXPECT_EQ(got, "undefined");
  CallMember(p.client, "close", {});
}

TEST(Net, ConcurrentReadersAndWriters) {
  Pair p = TcpPair();
  Root<Value> client(p.client), server(p.server);
  // With 4 bytes a write, this makes 4 * 200 * 4 = 3200 bytes in total.
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; w++) {
    ts.emplace_back([&] {
      GcThreadScope scope;
      for (int i = 0; i < kEach; i++) CallMember(client.get(), "write", {S("abcd")});
    });
  }
  size_t total = 0;
  std::thread reader([&] {
    GcThreadScope scope;
    // One read may return several writes joined together, so bytes are counted and not reads. The
    // client stays open, so reaching the total is what normally ends the loop.
    while (total < kWriters * kEach * 4) {
      Value v = CallMember(server.get(), "read", {N(4096)});
      // Without this exit a connection that ended early would keep the loop running for ever; now
      // the total check fails instead.
      if (v.IsUndefined()) break;
      total += BytesOf(v).size();
    }
  });
  for (auto& t : ts) t.join();
  reader.join();
  EXPECT_EQ(total, static_cast<size_t>(kWriters * kEach * 4));
  CallMember(p.client, "close", {});
  CallMember(p.server, "close", {});
}

// A missing argument raises a SyntaxError here, while a wrong type, a bad address or a failed
// connection raises an Error.
TEST(Net, ArgumentsAndPlatformFailures) {
  struct Case {
    std::function<Value()> call;
    const char* raised;  // a prefix
  } cases[] = {
      {[] { return Call(NetMember("dial"), {S("tcp")}); }, "SyntaxError: 参数错误"},
      {[] { return Call(NetMember("listen"), {S("tcp")}); }, "SyntaxError: 参数错误"},
      {[] { return Call(NetMember("dial"), {S("tcp"), NewObject()}); }, "Error: 参数类型错误"},
      {[] { return Call(NetMember("dial"), {S("foo"), S("a:1")}); }, "Error: dial foo: unknown network foo"},
      {[] { return Call(NetMember("dial"), {S("tcp"), S("localhost")}); },
       "Error: dial tcp: address localhost: missing port in address"},
      {[] { return Call(NetMember("dial"), {S("tcp"), S("::1:80")}); },
       "Error: dial tcp: address ::1:80: too many colons in address"},
      {[] { return Call(NetMember("listen"), {S("udp"), S(":0")}); }, "Error: listen udp: unknown network udp"},
      {[] { return Call(NetMember("dial"), {S("tcp"), S("127.0.0.1:1")}); }, "Error: dial tcp 127.0.0.1:1: connect: "},
  };
  for (const Case& c : cases) {
    std::string got = Raised(c.call);
    // Only the expected prefix is compared, because the last case ends in a reason supplied by the
    // system. The full text is printed on failure.
    EXPECT_EQ(got.substr(0, std::string(c.raised).size()), c.raised) << got;
  }
}

TEST(Net, ListenForms) {
  // Every local address on a free port, dual-stack; an IPv6 loopback peer when available.
  Value l = Call(NetMember("listen"), {S("tcp"), S(":0")});
  int port = Port(l.As<Listener>());
  EXPECT_GT(port, 0);
  Value c = Call(NetMember("dial"), {S("tcp4"), S("127.0.0.1:" + std::to_string(port))});
  Value s = CallMember(l, "accept", {});
  // An IPv4 peer on a dual-stack socket reads as v4.
  EXPECT_EQ(Text(Member(s, "remoteAddr"), "type"), "v4");
  EXPECT_EQ(Text(Member(s, "remoteAddr"), "ip"), "127.0.0.1");
  CallMember(c, "close", {});
  CallMember(s, "close", {});
}

TEST(Net, Interfaces) {
  Value list = Call(NetMember("interfaces"), {});
  Array* a = list.As<Array>();
  bool sawLoopback = false;
  for (size_t i = 0; i < a->Length(); i++) {
    Value itf = a->At(i);
    EXPECT_EQ(Keys(itf), "name,mac,flags,mtu,addrs");
    // The detailed checks apply to the interface named "lo", the loopback name on Linux; the
    // others are checked for their keys only.
    if (Text(itf, "name") != "lo") continue;
    sawLoopback = true;
    EXPECT_EQ(Text(itf, "mac"), "");
    EXPECT_NE(Text(itf, "flags").find("loopback"), std::string::npos);
    Array* addrs = itf.As<Object>()->Get(Intern("addrs")).As<Array>();
    // Must stop the test here, because the next line reads the first element.
    ASSERT_GT(addrs->Length(), 0u);
    Value first = addrs->At(0);
    EXPECT_EQ(Keys(first), "loopBack,type,ip,mask,string,network");
    // The mask is plain hex: ff000000 has 8 leading one bits, which matches the /8 in the string.
    EXPECT_EQ(Text(first, "mask"), "ff000000");
    EXPECT_EQ(Text(first, "string"), "127.0.0.1/8");
    EXPECT_EQ(Text(first, "network"), "ip+net");
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace zarn
