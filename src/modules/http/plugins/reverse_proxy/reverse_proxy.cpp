// ReverseProxy: a weighted round-robin pool of backend servers and a forwarder that sends
// the request of a ctx to the chosen one with libcurl and writes the backend's reply as
// the reply. The pool lock covers choosing and changing only; forwarding runs unlocked on
// the request thread.
#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "modules/http/http.h"
#include "modules/http/server/framework.h"
#include "modules/http/server/server.h"
#include "util/curl_handle.h"
#include "util/gc.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"
#include "value/string.h"

namespace zarn::http {

namespace {

inline constexpr std::string_view kBadUrl = "参数1类型错误";
inline constexpr std::string_view kNegativeWeight = "Weight should be >= 0";
inline constexpr std::string_view kNoServers = "no servers in the pool";
inline constexpr std::string_view kZeroWeights = "all servers have 0 weight";
// Time allowed to open a backend connection.
inline constexpr long kConnectTimeoutSec = 30;
// A backend that sends nothing for this long fails the request (504 when nothing of the
// reply has gone out yet).
inline constexpr long kReadTimeoutSec = 30;
inline constexpr long kIdleUpstreamConnections = 256;

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct ServerUrl {
  std::string text;
  std::string scheme, host, path;
};

// An absolute URL (scheme ":" ...) or an absolute path; scheme and host compare without
// regard to case.
bool parseServerUrl(std::string_view s, ServerUrl& out) {
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  out.text = std::string(s);
  if (!s.empty() && s[0] == '/') {
    out.path = std::string(s.substr(0, s.find_first_of("?#")));
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; i++) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (size_t i = 0; i < colon; i++) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  std::string_view rest = s.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    for (char c : host) out.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  } else if (rest.starts_with("/")) {
    out.path = std::string(rest);
  } else if (rest.empty()) {
    return false;
  }
  return true;
}

struct Entry {
  ServerUrl url;
  int64_t weight;
};

// Interleaved weighted round-robin: the rotation restarts after every change.
class Balancer {
 public:
  // False with err when no server can be chosen.
  bool Next(ServerUrl& out, std::string& err) {
    std::lock_guard lock(mu_);
    if (pool_.empty()) {
      err = kNoServers;
      return false;
    }
    int64_t g = 0, maxW = 0;
    for (const Entry& e : pool_) {
      g = std::gcd(g, e.weight);
      maxW = std::max(maxW, e.weight);
    }
    if (maxW == 0) {
      err = kZeroWeights;
      return false;
    }
    int64_t n = static_cast<int64_t>(pool_.size());
    for (;;) {
      i_ = (i_ + 1) % n;
      if (i_ == 0) {
        w_ -= g;
        if (w_ <= 0) w_ = maxW;
      }
      if (pool_[i_].weight >= w_) {
        out = pool_[i_].url;
        return true;
      }
    }
  }
  void Upsert(ServerUrl u, int64_t weight) {
    std::lock_guard lock(mu_);
    if (Entry* e = find(u)) e->weight = weight;
    else pool_.push_back({std::move(u), weight});
    restart();
  }
  bool Remove(const ServerUrl& u) {
    std::lock_guard lock(mu_);
    Entry* e = find(u);
    if (!e) return false;
    pool_.erase(pool_.begin() + (e - pool_.data()));
    restart();
    return true;
  }
  std::vector<Entry> Snapshot() {
    std::lock_guard lock(mu_);
    return pool_;
  }

 private:
  Entry* find(const ServerUrl& u) {
    for (Entry& e : pool_) {
      if (e.url.scheme == u.scheme && e.url.host == u.host && e.url.path == u.path) return &e;
    }
    return nullptr;
  }
  void restart() {
    i_ = -1;
    w_ = 0;
  }
  std::mutex mu_;
  std::vector<Entry> pool_;
  int64_t i_ = -1;
  int64_t w_ = 0;
};

// Backend connections kept open between requests, shared by every request thread of one
// proxy; the library calls the lock around each use of the cache.
class ConnectionCache {
 public:
  ConnectionCache() {
    CurlGlobalInit();
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~ConnectionCache() {
    if (share_) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

 private:
  // One lock per kind of shared data: the library may hold one kind while it takes another.
  static std::mutex& of(void* p, curl_lock_data data) {
    auto* c = static_cast<ConnectionCache*>(p);
    size_t i = static_cast<size_t>(data);
    return c->mu_[i < std::size(c->mu_) ? i : 0];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) { of(p, data).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* p) { of(p, data).unlock(); }
  CURLSH* share_ = nullptr;
  std::mutex mu_[CURL_LOCK_DATA_LAST];
};

class ReverseProxy final : public Cell {
 public:
  ReverseProxy() : Cell(Kind::Native, CapLocalProps) {}
  ~ReverseProxy() override {
    delete balancer;
    delete cache;
  }
  std::string_view GetName() const override { return "http.ReverseProxy"; }
  const PropertyTable* GetLocalProperties() const override;

  Balancer* balancer = nullptr;  // owned
  ConnectionCache* cache = nullptr;  // owned
};

ReverseProxy* proxyOf(Value v) { return static_cast<ReverseProxy*>(v.AsCell()); }
Balancer& self(Value v) { return *proxyOf(v)->balancer; }

// Headers that belong to one connection and are never passed on.
bool hopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                              "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (std::string_view h : kHop) {
    if (ieq(h, name)) return true;
  }
  return false;
}

// Names listed in a Connection header are hop-by-hop for this message as well.
std::vector<std::string> connectionTokens(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> out;
  for (auto& [k, v] : headers) {
    if (!ieq(k, "Connection")) continue;
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string::npos) comma = v.size();
      std::string_view t(v.data() + pos, comma - pos);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) out.emplace_back(t);
      pos = comma + 1;
    }
  }
  return out;
}

bool dropped(std::string_view name, const std::vector<std::string>& extra) {
  if (hopByHop(name)) return true;
  for (const std::string& e : extra) {
    if (ieq(e, name)) return true;
  }
  return false;
}

std::string hostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "localhost";
  buf[sizeof buf - 1] = 0;
  return buf[0] ? std::string(buf) : std::string("localhost");
}

// Path and query of a request target (an absolute-form target loses scheme and host).
std::string pathAndQuery(std::string_view target) {
  if (!target.starts_with("/")) {
    size_t p = target.find("://");
    if (p != std::string_view::npos) {
      size_t slash = target.find('/', p + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    } else {
      return "/" + std::string(target);
    }
  }
  return std::string(target.substr(0, target.find('#')));
}

// One forwarded request: the backend's reply head as it arrives, then its body written
// straight to the client.
struct Backend {
  explicit Backend(RequestCtx* r) : rc(r) {}
  RequestCtx* rc;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headSent = false;  // the reply's status and headers are set from the backend's
  bool clientGone = false;

  // Status and headers go over once, before the first body byte.
  void sendHead() {
    if (headSent) return;
    headSent = true;
    std::vector<std::string> backExtra = connectionTokens(headers);
    for (auto& [k, v] : headers) {
      // The reply frames its own body.
      if (dropped(k, backExtra) || ieq(k, "Content-Length")) continue;
      if (ValidHeaderName(k) && ValidHeaderValue(v)) rc->reply.AddHeader(k, v);
    }
    rc->reply.SetStatus(static_cast<int>(status));
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* b = static_cast<Backend*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A new status line (after 100 Continue, say) starts a new header block.
  if (line.starts_with("HTTP/")) {
    b->headers.clear();
    size_t sp = line.find(' ');
    b->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    b->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* b = static_cast<Backend*>(p);
  b->sendHead();
  std::string err;
  if (!b->rc->reply.Write(std::string_view(data, size * n), err)) {
    b->clientGone = true;
    return 0;  // stops the transfer
  }
  return size * n;
}

// The client's body, passed to the backend as it arrives.
size_t onUpload(char* data, size_t size, size_t n, void* p) {
  auto* body = static_cast<BodyStream*>(p);
  size_t got = body->Read(data, size * n);
  if (got == 0 && body->FailStatus()) return CURL_READFUNC_ABORT;
  return got;
}

void writeFailure(RequestCtx& rc, int status, std::string_view text) {
  std::string err;
  rc.reply.SetStatus(status);
  rc.reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  rc.reply.Write(text, err);
}

int statusOfCurl(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return 504;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return 500;
    default:
      return 502;
  }
}

void failWith(RequestCtx& rc, int status) {
  switch (status) {
    case 504: writeFailure(rc, 504, "Gateway Timeout"); break;
    case 502: writeFailure(rc, 502, "Bad Gateway"); break;
    case 499: writeFailure(rc, 499, "Client Closed Request"); break;
    default: writeFailure(rc, 500, "Internal Server Error"); break;
  }
}

// Forwards the request of rc to the next server of the pool and writes the reply.
void Forward(ReverseProxy& proxy, RequestCtx& rc) {
  Balancer& balancer = *proxy.balancer;
  ServerUrl server;
  std::string err;
  if (!balancer.Next(server, err)) return failWith(rc, 500);
  if ((server.scheme != "http" && server.scheme != "https") || server.host.empty()) return failWith(rc, 500);

  const HttpRequest& req = rc.req;
  std::string url = server.scheme + "://" + server.host + pathAndQuery(req.target);
  std::vector<std::string> extra = connectionTokens(req.headers);

  curl_slist* list = nullptr;
  auto add = [&](std::string_view k, std::string_view v) {
    std::string line(k);
    line += v.empty() ? ";" : ": ";  // "Name;" sends a header with an empty value
    line += v;
    list = curl_slist_append(list, line.c_str());
  };
  bool hasExpect = false;
  for (auto& [k, v] : req.headers) {
    // The body length is curl's to state; forwarding headers are handled below.
    if (dropped(k, extra) || ieq(k, "Content-Length") || ieq(k, "X-Forwarded-For")) continue;
    if (ieq(k, "Expect")) hasExpect = true;
    add(k, v);
  }
  BodyStream* stream = req.method == "HEAD" ? nullptr : rc.bodyStream;
  // A body of unknown length goes on in chunks.
  if (stream && stream->Length() < 0) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  if (!hasExpect) list = curl_slist_append(list, "Expect:");  // no 100-continue round trip of curl's own
  if (!req.HasHeader("Accept")) list = curl_slist_append(list, "Accept:");  // curl's default stays out
  std::string incomingHost = req.Header("Host");
  if (incomingHost.empty()) list = curl_slist_append(list, "Host:");
  const std::string& client = req.remoteAddr;
  std::string xff = req.Header("X-Forwarded-For");
  add("X-Forwarded-For", xff.empty() ? client : xff + ", " + client);
  if (!req.HasHeader("X-Real-Ip")) add("X-Real-Ip", client);
  // The listener's transport is not visible here; plain HTTP is assumed for the
  // forwarded scheme and default port.
  if (!req.HasHeader("X-Forwarded-Proto")) add("X-Forwarded-Proto", "http");
  if (!req.HasHeader("X-Forwarded-Port")) {
    std::string port = "80";
    if (size_t c = incomingHost.rfind(':'); c != std::string::npos && incomingHost.find(']', c) == std::string::npos)
      port = incomingHost.substr(c + 1);
    add("X-Forwarded-Port", port);
  }
  if (!req.HasHeader("X-Forwarded-Host")) add("X-Forwarded-Host", incomingHost);
  if (!req.HasHeader("X-Forwarded-Server")) add("X-Forwarded-Server", hostName());

  Backend back(&rc);
  CURL* h = NewCurlHandle();
  if (!h) {
    curl_slist_free_all(list);
    return failWith(rc, 500);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  // Less than one byte a second for the time-out ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kReadTimeoutSec);
  if (proxy.cache && proxy.cache->get()) {
    curl_easy_setopt(h, CURLOPT_SHARE, proxy.cache->get());
    // Idle connections kept for the next requests: enough for many request threads.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kIdleUpstreamConnections);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &back);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &back);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (stream) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, stream);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->Length()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    if (!req.body.empty() || (req.method != "GET" && req.method != "OPTIONS" && req.method != "DELETE")) {
      // The library reads the body where it is; nothing is copied.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &back.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  if (back.clientGone) {
    // Nothing more can reach the client; the connection ends after this request.
    rc.reply.Abandon();
    return;
  }
  if (code != CURLE_OK) {
    if (stream && stream->FailStatus()) {
      // The client's body broke off or passed the cap; the framework ends the connection.
      if (back.headSent) rc.reply.Abandon();
      else rc.reply.SetStatus(stream->FailStatus());
      return;
    }
    if (!back.headSent) return failWith(rc, statusOfCurl(code));
    // Part of the reply has been taken: the client must not take it for the whole.
    rc.reply.Abandon();
    return;
  }
  back.sendHead();
}

Value mProxy(Value selfV, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Value v = args[0];
  if (!v.IsCell() || v.AsCell()->GetName() != "http.ctx") return Value::Undefined();
  Ctx* c = static_cast<Ctx*>(v.AsCell());
  // A ctx kept past its request has nothing left to forward.
  if (c->rc) {
    Forward(*proxyOf(selfV), *c->rc);
    c->rc->replyDone = true;
  }
  return Value::Undefined();
}

Value mGetServers(Value selfV, Args, Context*) {
  std::vector<Entry> pool = self(selfV).Snapshot();
  Array* a = NewArray(pool.size());
  for (const Entry& e : pool) {
    Object* o = NewObject();
    o->Set("server", String::New(e.url.text));
    o->Set("weight", Value::Number(static_cast<double>(e.weight)));
    a->Push(o);
  }
  return a;
}

ServerUrl urlArg(Value v, Context* ctx) {
  ServerUrl u;
  if (!parseServerUrl(ToString(v, ctx)->view(), u)) ThrowError("Error", kBadUrl, ctx);
  return u;
}

Value mUpsertServer(Value selfV, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  ServerUrl u = urlArg(args[0], ctx);
  int64_t weight = ToInt(args[1], ctx);
  if (weight < 0) ThrowError("Error", kNegativeWeight, ctx);
  self(selfV).Upsert(std::move(u), weight);
  return Value::Bool(true);
}

Value mRemoveServer(Value selfV, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  return Value::Bool(self(selfV).Remove(urlArg(args[0], ctx)));
}

const PropertyTable* proxyProp() {
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddMethod("proxy", mProxy);
    p->AddMethod("getServers", mGetServers);
    p->AddMethod("upsertServer", mUpsertServer);
    p->AddMethod("removeServer", mRemoveServer);
    return p;
  }();
  return t;
}

const PropertyTable* ReverseProxy::GetLocalProperties() const { return proxyProp(); }

}  // namespace

Value NewReverseProxy(Args, Context*) {
  ReverseProxy* r = GcNew<ReverseProxy>();
  GcRegisterDestructor(r);
  r->balancer = new Balancer();
  r->cache = new ConnectionCache();
  return r;
}

namespace {

// The proxy as a route handler of an HttpServer.
void forwardRoute(Value handler, RequestCtx& rc) {
  Forward(*proxyOf(handler), rc);
  rc.replyDone = true;
}

const RouteForwarderRegistration registerForwarder("http.ReverseProxy", forwardRoute);

}  // namespace

ZARN_HTTP_CLASS("ReverseProxy", NewReverseProxy);

}  // namespace zarn::http
