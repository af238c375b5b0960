// The client members: key-value requests, leases, watches and the member list.
#include "database/etcd/client.h"

#include <gc/gc.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "database/etcd/option.h"
#include "util/gc.h"
#include "util/thread_pool.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn::etcd {

namespace {

using nlohmann::json;

// Time limits of the key-value requests and of `grant`.
constexpr long kPutTimeoutMs = 2000;
// Bounds the delete request as well as the read.
constexpr long kReadTimeoutMs = 1000;
// The gateway answers the error of a keep-alive of an unknown lease with a zero TTL.
constexpr std::string_view kLeaseNotFound = "etcdserver: requested lease not found";

// The receiver is checked by its real type, so a member taken off a client and called on some
// other value raises instead of reading a foreign cell. The IsCell test has to come before AsCell.
Client* Self(Value self, Context* ctx) {
  Client* c = self.IsCell() ? dynamic_cast<Client*>(self.AsCell()) : nullptr;
  if (!c) ThrowError("Error", kArgTypeError, ctx);
  return c;
}

// Sets a minimum, not an exact count. It must run before args is indexed or cut with subspan,
// which do no checking of their own.
void Need(Args args, size_t n, Context* ctx) {
  if (args.size() < n) ThrowError("Error", kArgError, ctx);
}

std::string Text(Value v, Context* ctx) { return std::string(ToString(v, ctx)->view()); }

// 64-bit numbers travel as decimal text in the gateway's JSON.
uint64_t U64(const json& j, const char* key) {
  auto it = j.find(key);
  // JSON made from protocol buffers usually leaves out fields that hold zero, so a missing key
  // reads as 0 and not as an error.
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A negative number keeps its bit pattern: -1 becomes 18446744073709551615 here, and I64 turns
  // it back into -1.
  if (it->is_number_integer()) return static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    try {
      // Text with a minus sign is parsed as signed and cast, which matches the branch for plain
      // integers. Text that starts with no number, or is out of range, makes the conversion throw
      // and counts as 0.
      return s.size() && s[0] == '-' ? static_cast<uint64_t>(std::stoll(s)) : std::stoull(s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}
int64_t I64(const json& j, const char* key) { return static_cast<int64_t>(U64(j, key)); }

// Byte fields travel as Base64 in the gateway's JSON. A missing or non-string field gives an empty
// text.
std::string B64(const json& j, const char* key) {
  auto it = j.find(key);
  std::string out;
  if (it != j.end() && it->is_string()) Base64Decode(it->get_ref<const std::string&>(), out);
  return out;
}

// An answer without a header object gives a header of zeros.
Header HeaderOf(const json& body) {
  Header h;
  auto it = body.find("header");
  if (it == body.end() || !it->is_object()) return h;
  h.clusterId = U64(*it, "cluster_id");
  h.memberId = U64(*it, "member_id");
  h.raftTerm = U64(*it, "raft_term");
  h.revision = I64(*it, "revision");
  return h;
}

// 64-bit ids are handed to scripts as text because a script number is a double, exact for whole
// numbers only up to 2^53: 9007199254740993 would turn into 9007199254740992.
String* Decimal(uint64_t v) { return String::New(std::to_string(v)); }
String* Decimal(int64_t v) { return String::New(std::to_string(v)); }

void SetHeaderMembers(Object* o, const Header& h) {
  o->Set("clusterId", Decimal(h.clusterId));
  o->Set("memberId", Decimal(h.memberId));
  o->Set("raftTerm", Decimal(h.raftTerm));
  o->Set("revision", Decimal(h.revision));
}

// A keep-alive answer or a time-to-live answer.
Object* LeaseResult(const json& body) {
  Object* o = NewObject();
  o->Set("id", Decimal(I64(body, "ID")));
  o->Set("ttl", Value::Number(static_cast<double>(I64(body, "TTL"))));
  SetHeaderMembers(o, HeaderOf(body));
  return o;
}

// Shared by revoke, keepAliveOnce and timeToLive; a text that ParseLeaseId refuses is raised with
// that function's own message.
int64_t LeaseId(Value v, Context* ctx) {
  std::string text = Text(v, ctx);
  int64_t id = 0;
  std::string error;
  if (!ParseLeaseId(text, id, error)) ThrowError("Error", error, ctx);
  return id;
}

// The id is sent as text, like other 64-bit numbers: 7 gives {"ID":"7"}.
json IdBody(int64_t id) { return json{{"ID", std::to_string(id)}}; }

// Raises the client's text of a failed request.
const json& Must(const Reply& r, Context* ctx) {
  if (!r.ok) ThrowError("Error", r.error, ctx);
  // The reference points into r. A temporary Reply may be passed only when the body is used up
  // within the same full expression, as in LeaseResult(Must(...)); MemberList keeps its Reply in a
  // variable for that reason.
  return r.body;
}

// ---- key-value requests

Value Put(Value self, Args args, Context* ctx) {
  Need(args, 2, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  std::string value = Text(args[1], ctx);
  // Options follow the key and the value here; in get and delete they follow the key alone.
  Options o = ToOptions(args.subspan(2));
  // A put covers one key: a range option cannot apply to it.
  if (o.prefix || o.fromKey) ThrowError("Error", kArgError, ctx);
  json req{{"key", Base64Encode(key)}, {"value", Base64Encode(value)}};
  if (o.hasLease) req["lease"] = std::to_string(o.lease);
  if (o.ignoreLease) req["ignore_lease"] = true;
  if (o.ignoreValue) req["ignore_value"] = true;
  Reply r = c->conn()->Call("kv/put", req.dump(), kPutTimeoutMs);
  if (!r.ok) ThrowError("Error", kArgError, ctx);
  return Value::Undefined();
}

Value Get(Value self, Args args, Context* ctx) {
  Need(args, 1, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  Options o = ToOptions(args.subspan(1));
  json req{{"key", Base64Encode(key)}};
  std::string end = RangeEnd(key, o);
  // An empty range end means a single key, so the field is left out and the server matches exactly
  // that key.
  if (!end.empty()) req["range_end"] = Base64Encode(end);
  if (o.countOnly) req["count_only"] = true;
  if (o.keysOnly) req["keys_only"] = true;
  if (o.serializable) req["serializable"] = true;
  Reply r = c->conn()->Call("kv/range", req.dump(), kReadTimeoutMs);
  if (!r.ok) ThrowError("Error", kArgError, ctx);
  auto kvs = r.body.find("kvs");
  // No match gives undefined, not an empty array, so a script must test the result before it
  // iterates.
  if (kvs == r.body.end() || !kvs->is_array() || kvs->empty()) return Value::Undefined();
  Array* out = NewArray(kvs->size());
  for (const json& kv : *kvs) {
    Object* o2 = NewObject();
    o2->Set("key", String::New(B64(kv, "key")));
    // With keysOnly the server sends no values, and each "value" is then an empty text.
    o2->Set("value", String::New(B64(kv, "value")));
    out->Push(o2);
  }
  return out;
}

Value Delete(Value self, Args args, Context* ctx) {
  Need(args, 1, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  Options o = ToOptions(args.subspan(1));
  json req{{"key", Base64Encode(key)}};
  std::string end = RangeEnd(key, o);
  if (!end.empty()) req["range_end"] = Base64Encode(end);
  Reply r = c->conn()->Call("kv/deleterange", req.dump(), kReadTimeoutMs);
  if (!r.ok) ThrowError("Error", kArgError, ctx);
  // True tells that the server answered the request, not that a key was there to delete.
  return Value::Bool(true);
}

// ---- callback threads

void ReportRaised(const char* where) {
  try {
    // Rethrows the exception being handled in order to sort it by type. It must therefore be
    // called from inside a catch block; with no current exception a bare throw ends the process.
    throw;
  } catch (const ScriptException& e) {
    try {
      Value v = e.value();
      if (IsKind(v, Kind::Error)) {
        PrintLog(v.As<Error>());
        return;
      }
      std::string text = "undefined";
      // Turning the value into text can fail in its turn; the value's type name is printed in that
      // case, so that no exception leaves the reporting.
      try {
        if (!v.IsEmpty()) text = jsToString(v)->str();
      } catch (...) {
        text = "[object " + std::string(GetName(v)) + "]";
      }
      std::fprintf(stderr, "etcd %s: %s\n", where, text.c_str());
    } catch (...) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "etcd %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "etcd %s: unknown failure\n", where);
  }
}

// Calls fn on a callback thread; a raised value is reported and the thread goes on.
void CallBack(Context* ctx, Value fn, Value arg, const char* where) {
  // Whatever the callback raises stops here. Let through, it would unwind the stream or the
  // renewal loop and end the watch or keep-alive.
  try {
    Value a[] = {arg};
    RunFunction(ctx, fn, a);
  } catch (...) {
    ReportRaised(where);
  }
}

bool StartThread(void* (*main)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Callbacks run script code on this thread, so it gets the same stack size as a pool worker.
  pthread_attr_setstacksize(&attr, ThreadPool::kWorkerStack);
  // Nobody joins these threads; each one frees its own job when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  // A collector-made thread: registered, its stack scanned from its first instruction.
  int rc = GC_pthread_create(&tid, &attr, main, arg);
  pthread_attr_destroy(&attr);
  // On false no thread has taken arg, and the caller still owns it.
  return rc == 0;
}

// The job is allocated with plain new, so the callback and the context are held through Root for
// as long as it exists. The shared Conn outlives the client cell in the same way.
struct WatchJob {
  Root<Value> fn;
  Root<Context*> ctx;
  std::shared_ptr<Conn> conn;
  std::string body;
};

void* WatchMain(void* arg) {
  // Takes over the job, so each way out of the function releases the roots and this thread's share
  // of the connection.
  std::unique_ptr<WatchJob> job(static_cast<WatchJob*>(arg));
  Context* ctx = job->ctx.get();
  Value fn = job->fn.get();
  try {
    job->conn->Stream("watch", job->body, [&](const json& res) {
      auto events = res.find("events");
      // Returning true keeps the stream open. A message without events, such as the confirmation
      // that the watch was created, is passed over.
      if (events == res.end() || !events->is_array()) return true;
      for (const json& ev : *events) {
        Object* o = NewObject();
        auto t = ev.find("type");
        // PUT is the zero value of the event type and may be left out of the JSON, so a missing
        // type means a put. For any type besides the two below the "type" member stays unset.
        std::string type = t != ev.end() && t->is_string() ? t->get<std::string>() : "PUT";
        if (type == "PUT") {
          o->Set("type", String::New("put"));
        } else if (type == "DELETE") {
          o->Set("type", String::New("delete"));
        }
        auto kv = ev.find("kv");
        // A named empty object for k to refer to when the event has no "kv"; key and value then
        // come out as empty texts. A delete event usually has a key but no value.
        json none = json::object();
        const json& k = kv != ev.end() && kv->is_object() ? *kv : none;
        o->Set("key", String::New(B64(k, "key")));
        o->Set("value", String::New(B64(k, "value")));
        // Events are delivered one after another in the server's order, and the next one waits
        // until this callback returns.
        CallBack(ctx, fn, o, "watch");
      }
      return true;
    });
  } catch (...) {
    ReportRaised("watch");
  }
  return nullptr;
}

struct KeepJob {
  Root<Value> fn;
  Root<Value> onError;  // empty when not given
  Root<Context*> ctx;
  std::shared_ptr<Conn> conn;
  int64_t id = 0;
};

// One keep-alive of a lease: its answer, or the client's text.
Reply KeepOnce(Conn& conn, int64_t id, long timeoutMs) {
  Reply r;
  bool answered = false;
  std::string err = conn.Stream("lease/keepalive", IdBody(id).dump(), [&](const json& res) {
    // res belongs to the stream, so the answer is copied before the handler returns. Returning
    // false then ends the stream after this one message.
    r.body = res;
    answered = true;
    return false;
  });
  // The answer decides, not the stream's text: once a message has arrived, err is not looked at.
  if (!answered) {
    r.error = err.empty() ? "etcd: the keep-alive stream closed" : err;
    return r;
  }
  // Also catches an answer with no TTL, which I64 reads as 0. KeepMain compares against this exact
  // text to tell a lost lease from a connection failure.
  if (I64(r.body, "TTL") <= 0) {
    r.error = kLeaseNotFound;
    return r;
  }
  (void)timeoutMs;
  r.ok = true;
  return r;
}

void* KeepMain(void* arg) {
  std::unique_ptr<KeepJob> job(static_cast<KeepJob*>(arg));
  Context* ctx = job->ctx.get();
  using Clock = std::chrono::steady_clock;
  // The moment by which the lease would have lapsed. Failures before it are retried, failures
  // after it end the loop.
  Clock::time_point alive = Clock::now() + std::chrono::seconds(1);  // until the first answer
  std::string why;
  try {
    for (;;) {
      Reply r = KeepOnce(*job->conn, job->id, 0);
      if (r.ok) {
        // At least 1, as KeepOnce refuses the rest. A ttl of 10 moves the deadline ten seconds on
        // and makes the wait below 10000 / 3 = 3333 ms, which leaves time for retries before the
        // lease lapses.
        int64_t ttl = I64(r.body, "TTL");
        alive = Clock::now() + std::chrono::seconds(ttl);
        // Runs on the renewal thread itself, so the callback's running time adds to the wait
        // before the next renewal.
        CallBack(ctx, job->fn.get(), LeaseResult(r.body), "keepAlive");
        // Renew at a third of the time-to-live, as the lease would otherwise lapse.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(ttl * 1000 / 3, 100)));
        continue;
      }
      // The lease is gone, or the cluster stayed out of reach until it would have lapsed.
      if (r.error == kLeaseNotFound || Clock::now() >= alive) {
        why = r.error;
        break;
      }
      // Any other failure is tried again after 200 ms; before the first answer that goes on for
      // about one second.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  } catch (...) {
    ReportRaised("keepAlive");
    return nullptr;
  }
  // Reached only through the break above, so why holds the reason. An exception caught above
  // returns earlier and does not call onError.
  Value onError = job->onError.get();
  if (!onError.IsEmpty()) CallBack(ctx, onError, NewError("Error", why), "keepAlive");
  return nullptr;
}

// ---- leases, watch, members

Value Grant(Value self, Args args, Context* ctx) {
  Need(args, 1, ctx);
  Client* c = Self(self, ctx);
  int64_t ttl = ToInt64(args[0], ctx);
  Reply r = c->conn()->Call("lease/grant", json{{"TTL", std::to_string(ttl)}}.dump(), 0);
  if (!r.ok) ThrowError("Error", kArgError, ctx);
  auto* lease = GcNew<LeaseGrantResponse>();
  Header h = HeaderOf(r.body);
  lease->SetHeader(h);
  Object* o = NewObject();
  o->Set("id", Decimal(I64(r.body, "ID")));
  // Read from the answer, not from the argument, as the server may grant a different time than was
  // asked for.
  o->Set("ttl", Value::Number(static_cast<double>(I64(r.body, "TTL"))));
  SetHeaderMembers(o, h);
  o->Set("size", NewNativeFunction("size", [lease](Args, Context*) -> Value {
           return Value::Number(static_cast<double>(lease->HeaderSize()));
         }));
  // Clears the header kept in the lease, so `size` gives 0 afterwards. The clusterId, memberId,
  // raftTerm and revision members are texts made earlier and keep their values.
  o->Set("reset", NewNativeFunction("reset", [lease](Args, Context*) -> Value {
           lease->ResetHeader();
           return Value::Undefined();
         }));
  o->Set("protoMessage", NewNativeFunction("protoMessage", [](Args, Context*) -> Value { return Value::Undefined(); }));
  // The lease and its object refer to each other through the captured pointer. Until this
  // assignment the lease has no properties to show.
  lease->obj = o;
  return lease;
}

Value Revoke(Value self, Args args, Context* ctx) {
  Need(args, 1, ctx);
  Client* c = Self(self, ctx);
  int64_t id = LeaseId(args[0], ctx);
  Must(c->conn()->Call("lease/revoke", IdBody(id).dump(), 0), ctx);
  return Value::Bool(true);
}

Value KeepAlive(Value self, Args args, Context* ctx) {
  Need(args, 2, ctx);
  Client* c = Self(self, ctx);
  std::string text = Text(args[0], ctx);
  // Called for its check alone, so that a bad callback is refused here, before a thread is
  // started, and not on that thread.
  ToFunction(args[1], ctx);
  Value fn = args[1];
  Value onError;
  if (args.size() >= 3) {
    ToFunction(args[2], ctx);
    onError = args[2];
  }
  int64_t id = 0;
  std::string error;
  if (!ParseLeaseId(text, id, error)) ThrowError("Error", error, ctx);
  // The job takes its own share of the connection, and KeepMain frees the job. The delete below
  // covers the one case where no thread was started.
  auto* job = new KeepJob{Root<Value>(fn), Root<Value>(onError), Root<Context*>(ctx), c->conn(), id};
  if (!StartThread(KeepMain, job)) {
    delete job;
    ThrowError("Error", "etcd: cannot start the keep-alive thread", ctx);
  }
  return Value::Undefined();
}

Value KeepAliveOnce(Value self, Args args, Context* ctx) {
  Need(args, 1, ctx);
  Client* c = Self(self, ctx);
  int64_t id = LeaseId(args[0], ctx);
  // Blocks the calling thread until the answer arrives; unlike keepAlive it starts no thread.
  return LeaseResult(Must(KeepOnce(*c->conn(), id, 0), ctx));
}

Value TimeToLive(Value self, Args args, Context* ctx) {
  Need(args, 1, ctx);
  Client* c = Self(self, ctx);
  int64_t id = LeaseId(args[0], ctx);
  // etcd answers for an expired or unknown lease with a TTL of -1 and not with an error, so the
  // script sees ttl -1 and nothing is raised.
  return LeaseResult(Must(c->conn()->Call("lease/timetolive", IdBody(id).dump(), 0), ctx));
}

Value Watch(Value self, Args args, Context* ctx) {
  Need(args, 2, ctx);
  Client* c = Self(self, ctx);
  std::string key = Text(args[0], ctx);
  ToFunction(args[1], ctx);
  Value fn = args[1];
  Options o = ToOptions(args.subspan(2));
  json create{{"key", Base64Encode(key)}};
  std::string end = RangeEnd(key, o);
  if (!end.empty()) create["range_end"] = Base64Encode(end);
  json filters = json::array();
  // The filters name what the server should hold back: filterPut sends NOPUT, and put events are
  // then not delivered.
  if (o.filterPut) filters.push_back("NOPUT");
  if (o.filterDelete) filters.push_back("NODELETE");
  if (!filters.empty()) create["filters"] = filters;
  if (o.fragment) create["fragment"] = true;
  // The stream expects the request inside "create_request": a watch on the key "a" without options
  // sends {"create_request":{"key":"YQ=="}}.
  auto* job = new WatchJob{Root<Value>(fn), Root<Context*>(ctx), c->conn(), json{{"create_request", create}}.dump()};
  if (!StartThread(WatchMain, job)) {
    delete job;
    ThrowError("Error", "etcd: cannot start the watch thread", ctx);
  }
  return Value::Undefined();
}

Array* Texts(const json& m, const char* key) {
  auto it = m.find(key);
  Array* a = NewArray();
  if (it == m.end() || !it->is_array()) return a;
  // An element that is no string becomes an empty text, so the positions in the array stay those
  // of the answer.
  for (const json& x : *it) a->Push(String::New(x.is_string() ? x.get<std::string>() : std::string()));
  return a;
}

Value MemberList(Value self, Args, Context* ctx) {
  Client* c = Self(self, ctx);
  Reply r = c->conn()->Call("cluster/member/list", "{}", 0);
  const json& body = Must(r, ctx);
  auto members = body.find("members");
  Array* out = NewArray();
  if (members == body.end() || !members->is_array()) return out;
  for (const json& m : *members) {
    Object* o = NewObject();
    o->Set("id", Decimal(U64(m, "ID")));
    auto name = m.find("name");
    // A member that was added but has not started yet has no name; the script gets an empty text
    // for it.
    o->Set("name", String::New(name != m.end() && name->is_string() ? name->get<std::string>() : std::string()));
    o->Set("clientURLs", Texts(m, "clientURLs"));
    auto learner = m.find("isLearner");
    o->Set("isLearner", Value::Bool(learner != m.end() && learner->is_boolean() && learner->get<bool>()));
    o->Set("peerURLs", Texts(m, "peerURLs"));
    out->Push(o);
  }
  return out;
}

// A varint carries seven bits in each byte: 127 takes one byte, 300 takes two (300 >> 7 is 2,
// below 128), and the largest 64-bit value takes ten.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

}  // namespace

Client* NewClient(std::shared_ptr<Conn> conn) {
  Client* c = GcNew<Client>(new std::shared_ptr<Conn>(std::move(conn)));
  // The cell owns a shared_ptr in native memory. The registration is what lets the destructor run
  // on collection and release that share of the connection.
  GcRegisterDestructor(c);
  return c;
}

const PropertyTable* clientProp() {
  // Built once, on first use; C++ makes the initialization of a local static thread-safe. The one
  // table serves every client.
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddMethod("put", Put);
    p->AddMethod("get", Get);
    p->AddMethod("delete", Delete);
    p->AddMethod("grant", Grant);
    p->AddMethod("revoke", Revoke);
    p->AddMethod("watch", Watch);
    p->AddMethod("keepAlive", KeepAlive);
    p->AddMethod("keepAliveOnce", KeepAliveOnce);
    p->AddMethod("timeToLive", TimeToLive);
    p->AddMethod("memberList", MemberList);
    return p;
  }();
  return t;
}

const PropertyTable* Client::GetLocalProperties() const { return clientProp(); }

Value LeaseGrantResponse::GetUserProperty(String* name, Context*) {
  return obj ? obj->Get(name) : Value::Undefined();
}

std::string LeaseGrantResponse::Print(Context* ctx) { return obj ? JsToPrint(obj, " ", ctx) : std::string(); }

// Each field is stored whole, but the four stores are not one step: a reader on another thread may
// see new and old fields mixed.
void LeaseGrantResponse::SetHeader(const Header& h) {
  clusterId_.store(h.clusterId, std::memory_order_relaxed);
  memberId_.store(h.memberId, std::memory_order_relaxed);
  raftTerm_.store(h.raftTerm, std::memory_order_relaxed);
  revision_.store(h.revision, std::memory_order_relaxed);
}

size_t LeaseGrantResponse::HeaderSize() const {
  // Fields 1 to 4 (cluster_id, member_id, revision, raft_term), each a one-byte tag and
  // a varint; zero fields are not written.
  size_t n = 0;
  // Cluster 300, member 1, revision 0 and term 2 give (1 + 2) + (1 + 1) + 0 + (1 + 1) = 7 bytes.
  // The order of the list does not affect the sum.
  for (uint64_t v : {clusterId_.load(std::memory_order_relaxed), memberId_.load(std::memory_order_relaxed),
                     static_cast<uint64_t>(revision_.load(std::memory_order_relaxed)),
                     raftTerm_.load(std::memory_order_relaxed)}) {
    if (v != 0) n += 1 + VarintSize(v);
  }
  return n;
}

void LeaseGrantResponse::ResetHeader() { SetHeader(Header{}); }

}  // namespace zarn::etcd
