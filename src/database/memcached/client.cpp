// The memcached client: handle pool, and the members set, get and delete.
#include "database/memcached/client.h"

#include <cstdlib>
#include <cstring>

#include "util/gc.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/protocol.h"

namespace zarn::memcache {

namespace {

// Lets script calls share a pool of libmemcached handles. Handles parses the address list into one
// master handle and records a failure as text instead of raising it. Set, Get and Delete each
// convert their arguments first, then take a Lease, which raises that recorded failure or borrows
// a clone of the master, and gives it back when the call ends. Values travel as JSON text, written
// by Set and parsed by Get.
bool ParsePort(std::string_view s, in_port_t& port) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow. "65536" passes the
  // loop and is turned down by the range check; "00080" gives 80.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<in_port_t>(v);
  return true;
}

}  // namespace

Handles::Handles(const std::vector<std::string>& addresses) {
  // Being static, the library is opened once per process, and a failed opening is remembered for
  // later clients too.
  static const std::string missing = OpenClientLibrary();
  if (!missing.empty()) {
    failure_ = "memcache: " + missing;
    return;
  }
  master_ = memcached_create(nullptr);
  if (!master_) {
    failure_ = "memcache: out of memory";
    return;
  }
  // Keys go into a text protocol: refuse spaces and control characters rather than let a
  // key end a command line early.
  memcached_behavior_set(master_, MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);
  // Both timeouts are in milliseconds: one second to connect, three to wait for a reply.
  memcached_behavior_set(master_, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, 1000);
  memcached_behavior_set(master_, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, 3000);
  memcached_behavior_set(master_, MEMCACHED_BEHAVIOR_TCP_NODELAY, 1);
  for (const std::string& a : addresses) {
    memcached_return_t rc;
    if (!a.empty() && a[0] == '/') {
      rc = memcached_server_add_unix_socket(master_, a.c_str());
    } else {
      std::string host;
      std::string_view port;
      size_t colon = a.rfind(':');
      if (!a.empty() && a[0] == '[') {
        // "[::1]:11211" has its bracket at 4, so the host is the 3 characters from 1, "::1", and
        // the port starts at 6.
        size_t close = a.find(']');
        if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':') {
          host = a.substr(1, close - 1);
          port = std::string_view(a).substr(close + 2);
        } else {
          // The last colon of "[::1]" lies inside the host; dropping it leads to the missing port
          // message below.
          colon = std::string::npos;
        }
      } else if (colon != std::string::npos) {
        host = a.substr(0, colon);
        port = std::string_view(a).substr(colon + 1);
      }
      in_port_t p = 0;
      if (colon == std::string::npos) {
        failure_ = "memcache: address " + a + ": missing port in address";
        return;
      }
      if (host.empty() || !ParsePort(port, p)) {
        failure_ = "memcache: address " + a + ": invalid address";
        return;
      }
      rc = memcached_server_add(master_, host.c_str(), p);
    }
    if (rc != MEMCACHED_SUCCESS) {
      failure_ = "memcache: address " + a + ": " + memcached_strerror(master_, rc);
      return;
    }
  }
}

// Frees the idle handles and the master only. A handle still on lease is in neither place, so each
// Take must have been matched by its Give before this runs.
Handles::~Handles() {
  for (memcached_st* m : idle_) memcached_free(m);
  if (master_) memcached_free(master_);
}

// Reuses the handle given back last, or clones the master with its servers and behaviors. The
// master itself is never lent out, and cloning under the lock keeps two threads from using it at
// once.
memcached_st* Handles::Take() {
  std::lock_guard<std::mutex> g(mu_);
  if (!idle_.empty()) {
    memcached_st* m = idle_.back();
    idle_.pop_back();
    return m;
  }
  return memcached_clone(nullptr, master_);
}

void Handles::Give(memcached_st* m) {
  std::lock_guard<std::mutex> g(mu_);
  // The cap is on idle handles, not on concurrent calls: with 20 calls running at once, 16 handles
  // are kept as they end and 4 are freed.
  if (idle_.size() < 16) {
    idle_.push_back(m);
  } else {
    memcached_free(m);
  }
}

// Takes ownership of h: the destructor registered here deletes it.
Client* NewClient(Handles* h) {
  Client* c = GcNew<Client>(h);
  GcRegisterDestructor(c);
  return c;
}

namespace {

// A handle for one call, given back when the call ends (also when it raises).
class Lease {
 public:
  Lease(Client* c, Context* ctx) : h_(c->handles()) {
    // Comes before Take because master_ may be null or hold only part of the list. A bad address
    // therefore surfaces at the first set, get or delete, not at open.
    if (!h_->failure().empty()) ThrowError("Error", h_->failure(), ctx);
    m_ = h_->Take();
    // Raising inside the constructor means ~Lease does not run, so Give never receives the null.
    if (!m_) ThrowError("Error", "memcache: out of memory", ctx);
  }
  ~Lease() { h_->Give(m_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  memcached_st* get() const { return m_; }

 private:
  Handles* h_;
  memcached_st* m_ = nullptr;
};

Client* Self(Value self, Context* ctx) {
  Client* c = self.IsCell() ? dynamic_cast<Client*>(self.AsCell()) : nullptr;
  if (!c) ThrowError("Error", kArgTypeError, ctx);
  return c;
}

// Needs the handle that failed, while its lease is still held, since the last errno is read from
// it. An errno of 0 adds nothing to the text.
[[noreturn]] void Fail(memcached_st* m, memcached_return_t rc, Context* ctx) {
  std::string text = memcached_strerror(m, rc);
  int e = memcached_last_error_errno(m);
  if (e != 0) text += std::string(": ") + std::strerror(e);
  ThrowError("Error", text, ctx);
}

std::string Key(Value v, Context* ctx) { return std::string(ToString(v, ctx)->view()); }

Value Set(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  Client* c = Self(self, ctx);
  std::string key = Key(args[0], ctx);
  std::string value = JsToJson(args[1]);
  // Without a third argument the expiration is 0, which memcached takes as no expiry.
  int32_t expiration = args.size() >= 3 ? ToInt32(args[2], ctx) : 0;
  Lease l(c, ctx);
  memcached_return_t rc =
      memcached_set(l.get(), key.data(), key.size(), value.data(), value.size(), static_cast<time_t>(expiration), 0);
  if (rc != MEMCACHED_SUCCESS) Fail(l.get(), rc, ctx);
  return Value::Bool(true);
}

Value Get(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Client* c = Self(self, ctx);
  std::string key = Key(args[0], ctx);
  std::string text;
  {
    // The inner block ends the lease before the JSON is parsed, so the handle is free for other
    // calls by then.
    Lease l(c, ctx);
    size_t len = 0;
    uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    char* data = memcached_get(l.get(), key.data(), key.size(), &len, &flags, &rc);
    if (rc == MEMCACHED_NOTFOUND) {
      std::free(data);
      return Value::Undefined();
    }
    if (rc != MEMCACHED_SUCCESS) {
      // Fail does not return, so the buffer has to be freed first.
      std::free(data);
      Fail(l.get(), rc, ctx);
    }
    // A zero-length value can arrive as a null pointer with a success code; it becomes an empty
    // text.
    text.assign(data ? data : "", data ? len : 0);
    std::free(data);
  }
  return JsonToJs(text);
}

Value Delete(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Client* c = Self(self, ctx);
  std::string key = Key(args[0], ctx);
  Lease l(c, ctx);
  memcached_return_t rc = memcached_delete(l.get(), key.data(), key.size(), 0);
  // A key that was not there is an answer, false, and not an error.
  if (rc == MEMCACHED_NOTFOUND) return Value::Bool(false);
  if (rc != MEMCACHED_SUCCESS) Fail(l.get(), rc, ctx);
  return Value::Bool(true);
}

}  // namespace

const PropertyTable* clientProp() {
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    p->AddMethod("set", Set);
    p->AddMethod("get", Get);
    p->AddMethod("delete", Delete);
    return p;
  }();
  return t;
}

const PropertyTable* Client::GetLocalProperties() const { return clientProp(); }

}  // namespace zarn::memcache
