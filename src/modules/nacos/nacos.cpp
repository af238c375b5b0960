// The Nacos client: option decoding, the HTTP exchange with login, and the client threads.
#include "modules/nacos/nacos.h"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "log/log.h"
#include "util/http_json/http_json.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/json.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn::nacos {

namespace {

// Turns script options into settings and runs one session's traffic with the server: login,
// requests and three endless background loops. Options pass through DecodeRecord, driven by field
// tables, into JSON that MakeSettings reads. Requests go from CallOk or Call through Login to
// Send, which tries the servers in order. The beat, subscribe and listen loops start on first use,
// copy what they need from the shared maps under mu_, and release it for requests and callbacks;
// tokenMu_ guards the login token. Times come from a steady clock, so they only compare within
// this process.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The casts matter: tolower is undefined for negative values, which bytes above 127 would be where
// char is signed.
bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Type names for DecodeField's messages; a field with a subType shows that name instead.
const char* KindName(FieldKind k) {
  switch (k) {
    case FieldKind::Text: return "string";
    case FieldKind::U64: return "uint64";
    case FieldKind::I64: return "int64";
    case FieldKind::Int: return "int";
    case FieldKind::Bool: return "bool";
    case FieldKind::F64: return "float64";
    case FieldKind::Record: return "struct";
    case FieldKind::RecordList: return "[]struct";
    case FieldKind::TextMap: return "map[string]string";
  }
  return "?";
}

// A number carries its own text, as in "number 1.5", so the message shows which value did not fit.
// Null would come out as "object"; the callers handle it beforehand.
std::string JsonKind(const Json& v) {
  if (v.is_number()) return "number " + v.dump();
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Checks one value against its table entry and stores it in out. v is not null, since DecodeRecord
// skips nulls. After a false return error is set and out must not be used.
bool DecodeField(const Json& v, const Field& f, const char* type, Json& out, std::string& error) {
  // A string given for TimeoutMs reads "json: cannot unmarshal string into field
  // ClientConfig.TimeoutMs of type uint64".
  auto fail = [&] {
    error = "json: cannot unmarshal " + JsonKind(v) + " into field " + type + "." + f.name + " of type " +
            (f.subType ? (f.kind == FieldKind::RecordList ? std::string("[]") + f.subType : f.subType)
                       : KindName(f.kind));
    return false;
  };
  switch (f.kind) {
    case FieldKind::Text:
      if (!v.is_string()) return fail();
      out = v;
      return true;
    case FieldKind::U64:
      // The parser marks only integers without a minus sign as unsigned, so -1 and 1.0 both fail.
      if (!v.is_number_unsigned()) return fail();
      out = v;
      return true;
    case FieldKind::I64:
    case FieldKind::Int:
      if (!v.is_number_integer()) return fail();
      // is_number_integer accepts unsigned values as well; one above INT64_MAX would turn negative
      // in the conversion below.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fail();
      out = v.get<int64_t>();
      return true;
    case FieldKind::Bool:
      if (!v.is_boolean()) return fail();
      out = v;
      return true;
    case FieldKind::F64:
      if (!v.is_number()) return fail();
      out = v.get<double>();
      return true;
    case FieldKind::Record:
      if (!v.is_object()) return fail();
      return DecodeRecord(v, f.sub, f.subCount, f.subType, out, error);
    case FieldKind::RecordList: {
      if (!v.is_array()) return fail();
      out = Json::array();
      for (const Json& e : v) {
        // A null element keeps its place as an empty record, so the index in a later MakeSettings
        // error still matches the caller's list.
        if (e.is_null()) {
          out.push_back(Json::object());
          continue;
        }
        if (!e.is_object()) {
          error = "json: cannot unmarshal " + JsonKind(e) + " into field " + type + "." + f.name + " of type " +
                  f.subType;
          return false;
        }
        Json item;
        if (!DecodeRecord(e, f.sub, f.subCount, f.subType, item, error)) return false;
        out.push_back(std::move(item));
      }
      return true;
    }
    case FieldKind::TextMap:
      if (!v.is_object()) return fail();
      out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        // A key with a null value is left out rather than becoming an empty string.
        if (it->is_null()) continue;
        if (!it->is_string()) {
          error = "json: cannot unmarshal " + JsonKind(*it) + " into field " + type + "." + f.name +
                  " of type string";
          return false;
        }
        out[it.key()] = *it;
      }
      return true;
  }
  return fail();
}

// The records of the options object.
const Field kServerFields[] = {
    {"Scheme", FieldKind::Text}, {"ContextPath", FieldKind::Text}, {"IpAddr", FieldKind::Text},
    {"Port", FieldKind::U64},    {"GrpcPort", FieldKind::U64},
};
const Field kKmsFields[] = {{"ClientKeyContent", FieldKind::Text},
                            {"Password", FieldKind::Text},
                            {"Endpoint", FieldKind::Text},
                            {"CaContent", FieldKind::Text}};
const Field kSamplingFields[] = {{"Initial", FieldKind::Int}, {"Thereafter", FieldKind::Int}, {"Tick", FieldKind::I64}};
const Field kRollingFields[] = {{"MaxSize", FieldKind::Int},    {"MaxAge", FieldKind::Int},
                                {"MaxBackups", FieldKind::Int}, {"LocalTime", FieldKind::Bool},
                                {"Compress", FieldKind::Bool}};
const Field kTlsFields[] = {{"Appointed", FieldKind::Bool}, {"Enable", FieldKind::Bool},
                            {"TrustAll", FieldKind::Bool},  {"CaFile", FieldKind::Text},
                            {"CertFile", FieldKind::Text},  {"KeyFile", FieldKind::Text},
                            {"ServerNameOverride", FieldKind::Text}};
// Fills the last three members of a Field: the nested table, its length and its type name. t must
// be an array, as sizeof on a pointer would give a wrong length.
#define SUB(t, name) t, sizeof(t) / sizeof(t[0]), name
// Keys accepted inside ClientConfig. A key without an entry here is dropped silently, so a new
// setting needs one before MakeSettings can see it.
const Field kClientFields[] = {
    {"TimeoutMs", FieldKind::U64},
    {"ListenInterval", FieldKind::U64},
    {"BeatInterval", FieldKind::I64},
    {"NamespaceId", FieldKind::Text},
    {"AppName", FieldKind::Text},
    {"AppKey", FieldKind::Text},
    {"Endpoint", FieldKind::Text},
    {"RegionId", FieldKind::Text},
    {"AccessKey", FieldKind::Text},
    {"SecretKey", FieldKind::Text},
    {"OpenKMS", FieldKind::Bool},
    {"KMSVersion", FieldKind::Text},
    {"KMSv3Config", FieldKind::Record, SUB(kKmsFields, "KMSv3Config")},
    {"CacheDir", FieldKind::Text},
    {"DisableUseSnapShot", FieldKind::Bool},
    {"UpdateThreadNum", FieldKind::Int},
    {"NotLoadCacheAtStart", FieldKind::Bool},
    {"UpdateCacheWhenEmpty", FieldKind::Bool},
    {"Username", FieldKind::Text},
    {"Password", FieldKind::Text},
    {"LogDir", FieldKind::Text},
    {"LogLevel", FieldKind::Text},
    {"ContextPath", FieldKind::Text},
    {"AppendToStdout", FieldKind::Bool},
    {"LogSampling", FieldKind::Record, SUB(kSamplingFields, "ClientLogSamplingConfig")},
    {"LogRollingConfig", FieldKind::Record, SUB(kRollingFields, "ClientLogRollingConfig")},
    {"TLSCfg", FieldKind::Record, SUB(kTlsFields, "TLSConfig")},
    {"AsyncUpdateService", FieldKind::Bool},
    {"EndpointContextPath", FieldKind::Text},
    {"EndpointQueryParams", FieldKind::Text},
    {"ClusterName", FieldKind::Text},
    {"AppConnLabels", FieldKind::TextMap},
};

// A missing field and one of another type both read as empty, so callers cannot tell absent from
// empty and give both the same default.
std::string Text(const Json& rec, const char* name) {
  auto it = rec.find(name);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero likewise stands for absent: MakeSettings turns a port of 0 into 8848.
uint64_t U64(const Json& rec, const char* name) {
  auto it = rec.find(name);
  return it != rec.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// Keeps the order of the parameters. Send uses the same text as a form body or as a query string.
std::string Encode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += httpjson::Escape(k) + "=" + httpjson::Escape(v);
  }
  return out;
}

// Sleeps on the session's wake-up signal; the lock is held on entry and on return.
void Pause(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms) {
  // A wait of zero or less becomes 1 ms. It returns on timeout, on a notification or for no reason
  // at all, so callers must look at the shared state again.
  cv.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 1));
}

std::string RaisedText(const ScriptException& e) {
  Value v = e.value();
  if (v.IsCell() && v.AsCell()->kind() == Kind::Error) {
    auto* err = v.As<Error>();
    return std::string(err->Name()->view()) + ": " + std::string(err->Message()->view());
  }
  // Turning an arbitrary thrown value into a string may throw in turn; the message then falls back
  // to GetName, so reporting one failure does not raise another.
  try {
    return std::string(jsToString(v, nullptr)->view());
  } catch (...) {
    return std::string(GetName(v));
  }
}

}  // namespace

// The outermost table: a list of servers and one client record. MakeSettings relies on the types
// that decoding with it guarantees.
const Field kConfigFields[] = {
    {"ServerConfig", FieldKind::RecordList, SUB(kServerFields, "ServerConfig")},
    {"ClientConfig", FieldKind::Record, SUB(kClientFields, "ClientConfig")},
};
// A Field pointer carries no length, so the count has to travel with the table.
const size_t kConfigFieldCount = std::size(kConfigFields);

const Field kInstanceFields[] = {
    {"Ip", FieldKind::Text},          {"Port", FieldKind::U64},        {"Weight", FieldKind::F64},
    {"Enable", FieldKind::Bool},      {"Healthy", FieldKind::Bool},    {"Metadata", FieldKind::TextMap},
    {"ClusterName", FieldKind::Text}, {"ServiceName", FieldKind::Text}, {"GroupName", FieldKind::Text},
    {"Ephemeral", FieldKind::Bool},
};
const size_t kInstanceFieldCount = std::size(kInstanceFields);

const Field kDeregisterFields[] = {
    {"Ip", FieldKind::Text},          {"Port", FieldKind::U64},       {"Cluster", FieldKind::Text},
    {"ServiceName", FieldKind::Text}, {"GroupName", FieldKind::Text}, {"Ephemeral", FieldKind::Bool},
};
const size_t kDeregisterFieldCount = std::size(kDeregisterFields);
#undef SUB

// Builds out from the table, not from the input: unknown keys vanish, missing and null ones stay
// absent, and names take the table's spelling. With the client table, {"timeoutms": 500, "foo": 1}
// becomes {"TimeoutMs": 500}. Null input gives an empty record. On failure out may be partly
// filled.
bool DecodeRecord(const Json& in, const Field* fields, size_t n, const char* type, Json& out, std::string& error) {
  out = Json::object();
  if (in.is_null()) return true;
  if (!in.is_object()) {
    error = "json: cannot unmarshal " + JsonKind(in) + " into value of type " + type;
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    const Field& f = fields[i];
    // The exact key wins over keys that differ only in case; among those the last wins.
    const Json* found = nullptr;
    if (auto exact = in.find(f.name); exact != in.end()) {
      found = &*exact;
    } else {
      for (auto it = in.begin(); it != in.end(); ++it) {
        if (SameFolded(it.key(), f.name)) found = &it.value();
      }
    }
    if (!found || found->is_null()) continue;
    Json value;
    if (!DecodeField(*found, f, type, value, error)) return false;
    out[f.name] = std::move(value);
  }
  return true;
}

// Text that is not JSON and values of the wrong type both come back as false with error set, so
// callers have a single failure path.
bool DecodeText(std::string_view text, const Field* fields, size_t n, const char* type, Json& out,
                std::string& error) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    error = e.what();
    return false;
  }
  return DecodeRecord(doc, fields, n, type, out, error);
}

// config must be the output of DecodeRecord for kConfigFields: the lists, records and integers
// below are used without another type check. On failure out may already hold some servers.
bool MakeSettings(const Json& config, Settings& out, std::string& error) {
  const Json empty = Json::object();
  auto cc = config.find("ClientConfig");
  const Json& client = cc != config.end() ? *cc : empty;
  auto sc = config.find("ServerConfig");
  if (sc != config.end()) {
    size_t i = 0;
    for (const Json& e : *sc) {
      Server s;
      s.scheme = Text(e, "Scheme");
      s.contextPath = Text(e, "ContextPath");
      s.ip = Text(e, "IpAddr");
      s.port = U64(e, "Port");
      if (s.scheme.empty()) s.scheme = "http";
      // The default goes in before the slash test, so contextPath[0] exists by then. "nacos/" ends
      // up as "/nacos".
      if (s.contextPath.empty()) s.contextPath = "/nacos";
      if (s.contextPath[0] != '/') s.contextPath = "/" + s.contextPath;
      while (s.contextPath.size() > 1 && s.contextPath.back() == '/') s.contextPath.pop_back();
      if (s.port == 0) s.port = 8848;
      // Tested after the port default, so a port left out passes while 70000 fails. The index in
      // the message counts from 0.
      if (s.ip.empty() || s.port > 65535) {
        error = "[client.SetServerConfig] configs[" + std::to_string(i) + "] is invalid";
        return false;
      }
      if (s.scheme != "http" && s.scheme != "https") {
        error = "[client.SetServerConfig] configs[" + std::to_string(i) + "] has unsupported scheme " + s.scheme;
        return false;
      }
      out.servers.push_back(std::move(s));
      i++;
    }
  }
  // A missing ServerConfig and an empty list both end here.
  if (out.servers.empty()) {
    // Address-server discovery through Endpoint is not offered by this client.
    error = Text(client, "Endpoint").empty() ? "server configs not found in properties"
                                              : "server configs not found in properties (endpoint lookup unsupported)";
    return false;
  }
  out.timeoutMs = U64(client, "TimeoutMs");
  // Zero and absent both select the default, here and for the intervals below; all are in
  // milliseconds.
  if (out.timeoutMs == 0) out.timeoutMs = 10000;
  out.listenIntervalMs = U64(client, "ListenInterval");
  if (out.listenIntervalMs == 0) out.listenIntervalMs = 30000;
  // This field is signed, so a negative value can get through decoding; it selects the default
  // just as zero does.
  auto bi = client.find("BeatInterval");
  out.beatIntervalMs = bi != client.end() ? bi->get<int64_t>() : 0;
  if (out.beatIntervalMs <= 0) out.beatIntervalMs = 5000;
  out.namespaceId = Text(client, "NamespaceId");
  out.username = Text(client, "Username");
  out.password = Text(client, "Password");
  out.appName = Text(client, "AppName");
  return true;
}

// ("", "orders") gives "DEFAULT_GROUP@@orders". The result is also the key of subs_, so an empty
// group and DEFAULT_GROUP mean the same subscription.
std::string GroupedName(const std::string& group, const std::string& service) {
  return (group.empty() ? std::string("DEFAULT_GROUP") : group) + "@@" + service;
}

// Gives 32 lowercase hex digits, high half of each byte first. ListenLoop stores this text and
// sends it back in its probe, so its form has to match what the server computes.
std::string Md5Hex(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Puts out the same set of keys whatever the server left out, with null treated as missing. Values
// that are present pass through without a type check.
Json InstanceDoc(const Json& host, const std::string& serviceName) {
  auto get = [&](const char* key, Json dflt) {
    auto it = host.find(key);
    return it != host.end() && !it->is_null() ? *it : dflt;
  };
  Json d = Json::object();
  d["instanceId"] = get("instanceId", "");
  d["ip"] = get("ip", "");
  d["port"] = get("port", 0);
  d["weight"] = get("weight", 0);
  d["healthy"] = get("healthy", false);
  d["enabled"] = get("enabled", false);
  d["ephemeral"] = get("ephemeral", false);
  d["clusterName"] = get("clusterName", "");
  d["serviceName"] = get("serviceName", serviceName);
  d["metadata"] = get("metadata", Json::object());
  d["instanceHeartBeatInterval"] = get("instanceHeartBeatInterval", 0);
  d["ipDeleteTimeout"] = get("ipDeleteTimeout", 0);
  d["instanceHeartBeatTimeOut"] = get("instanceHeartBeatTimeOut", 0);
  return d;
}

// Gives the reply a fixed shape, so SubscribeLoop can read hosts and cacheMillis without testing
// for them. hosts is an array in any case, and entries that are not objects are skipped.
Json ServiceDoc(const Json& reply) {
  auto get = [&](const char* key, Json dflt) {
    auto it = reply.find(key);
    return it != reply.end() && !it->is_null() ? *it : dflt;
  };
  Json d = Json::object();
  // Forced to a string, because each instance without a serviceName of its own takes this one.
  std::string name = get("name", "").is_string() ? get("name", "").get<std::string>() : "";
  d["cacheMillis"] = get("cacheMillis", 0);
  Json hosts = Json::array();
  if (auto it = reply.find("hosts"); it != reply.end() && it->is_array()) {
    for (const Json& h : *it) {
      if (h.is_object()) hosts.push_back(InstanceDoc(h, name));
    }
  }
  d["hosts"] = std::move(hosts);
  d["checksum"] = get("checksum", "");
  d["lastRefTime"] = get("lastRefTime", 0);
  d["clusters"] = get("clusters", "");
  d["name"] = name;
  d["groupName"] = get("groupName", "");
  d["valid"] = get("valid", true);
  d["allIPs"] = get("allIPs", false);
  d["reachProtectionThreshold"] = get("reachProtectionThreshold", false);
  return d;
}

// Lets no exception out: one that escaped a loop thread would end the process. After a failure the
// remaining callbacks still get their turn. Callers release mu_ first, as a callback that
// subscribes or cancels on the same thread would otherwise lock it twice.
void Deliver(const Callback& cb, Args args) {
  try {
    RunFunction(cb.ctx.get(), cb.fn.get(), args);
  } catch (const ScriptException& e) {
    JsError("nacos callback: " + RaisedText(e), nullptr);
  } catch (const std::exception& e) {
    JsError(std::string("nacos callback: ") + e.what(), nullptr);
  } catch (...) {
    JsError("nacos callback: unknown failure", nullptr);
  }
}

bool Session::Login(std::string& error) {
  if (settings_.username.empty()) return true;
  // Held across the request, so threads that need a token at the same moment wait for one login
  // instead of each sending their own.
  std::lock_guard<std::mutex> g(tokenMu_);
  if (!token_.empty() && NowMs() < tokenExpiresMs_) return true;
  Reply r;
  Params p{{"username", settings_.username}, {"password", settings_.password}};
  // Cleared first, so a failed login leaves no token behind and the next call tries again.
  token_.clear();
  // withToken is false because there is no token yet, and because Send would lock tokenMu_ a
  // second time.
  if (!Send("POST", "/v1/auth/login", p, true, settings_.timeoutMs, r, error, {}, false)) return false;
  if (r.status != 200) {
    error = "login failed: [" + std::to_string(r.status) + "] " + r.body;
    return false;
  }
  try {
    Json doc = Json::parse(r.body);
    token_ = doc.at("accessToken").get<std::string>();
    // The lifetime is in seconds; times 900 gives 90 percent of it in milliseconds. 18000 s is
    // thus used for 16200000 ms, which is 4.5 hours instead of 5.
    int64_t ttl = doc.value("tokenTtl", int64_t{18000});
    // Renew ahead of the server's expiry.
    tokenExpiresMs_ = NowMs() + ttl * 900;
  } catch (const Json::exception&) {
    error = "login failed: reply has no access token";
    return false;
  }
  return true;
}

// True means only that a server answered, so the caller has to look at out.status. If the login
// fails, out stays as it was passed in.
bool Session::Call(const char* method, const std::string& path, const Params& params, bool form,
                   uint64_t timeoutMs, Reply& out, std::string& error, const std::vector<std::string>& headers) {
  if (!Login(error)) return false;
  return Send(method, path, params, form, timeoutMs, out, error, headers, !settings_.username.empty());
}

// Servers are tried in the configured order and the first answer ends the search, even if its
// status is 403 or 404. The timeout applies to each try, so two unreachable servers can take twice
// as long.
bool Session::Send(const char* method, const std::string& path, const Params& params, bool form,
                   uint64_t timeoutMs, Reply& out, std::string& error, const std::vector<std::string>& headers,
                   bool withToken) {
  Params all = params;
  if (withToken) {
    // Held just long enough to copy the token, not during the request.
    std::lock_guard<std::mutex> g(tokenMu_);
    all.emplace_back("accessToken", token_);
  }
  std::string encoded = Encode(all);
  httpjson::Request q;
  q.method = method;
  q.headers = headers;
  if (form) q.headers.emplace_back("Content-Type: application/x-www-form-urlencoded;charset=utf-8");
  // The request keeps a pointer to encoded, which therefore has to live until the last try.
  // Without form the same text goes into the URL.
  if (form) q.body = &encoded;
  q.timeoutMs = static_cast<long>(timeoutMs);
  q.userAgent = "zarn-nacos";
  bool ok = false;
  for (const Server& s : settings_.servers) {
    q.url = s.scheme + "://" + s.ip + ":" + std::to_string(s.port) + s.contextPath + path;
    if (!form && !encoded.empty()) q.url += "?" + encoded;
    httpjson::Response a = httpjson::Perform(q);
    // Reset on each try, so nothing from an earlier use of out remains when no server answers.
    out = Reply{};
    if (a.ok) {
      out.status = a.status;
      out.body = std::move(a.body);
      ok = true;
      break;
    }
    error = std::move(a.error);
  }
  // The 403 itself still goes back to the caller; nothing is sent again here.
  if (ok && out.status == 403 && withToken) {
    std::lock_guard<std::mutex> g(tokenMu_);
    token_.clear();  // expired or revoked: log in again next time
  }
  return ok;
}

// For callers to whom anything but 200 is a failure. out keeps the refused status, which is how
// ListenLoop recognises a 404.
bool Session::CallOk(const char* method, const std::string& path, const Params& params, bool form, Reply& out,
                     std::string& error) {
  if (!Call(method, path, params, form, settings_.timeoutMs, out, error)) return false;
  if (out.status != 200) {
    // Trailing line ends are cut so that the message stays on one line, such as "[500] caused by".
    std::string body = out.body;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    error = "[" + std::to_string(out.status) + "] " + body;
    return false;
  }
  return true;
}

// A beat under an existing key replaces the old one. beating_ is tested and set under mu_, so one
// thread at most is started; it goes on running after the last beat is removed.
void Session::AddBeat(const std::string& key, Beat b) {
  std::lock_guard<std::mutex> g(mu_);
  beats_[key] = std::move(b);
  if (!beating_) {
    beating_ = true;
    // Detached and endless: the thread uses this until the process ends, so the session has to
    // live as long.
    std::thread([this] { BeatLoop(); }).detach();
  }
}

void Session::RemoveBeat(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  beats_.erase(key);
}

void Session::BeatLoop() {
  GcThreadScope scope;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // All three loops share wake_, so a new subscription or listener can end this pause early and
    // send the beats ahead of time.
    Pause(wake_, lock, settings_.beatIntervalMs);
    std::vector<Beat> due;
    // Copied so that mu_ is free during the requests. A beat removed meanwhile is still sent in
    // this round.
    for (const auto& [k, b] : beats_) due.push_back(b);
    lock.unlock();
    for (const Beat& b : due) {
      // metadata is kept as JSON text and parsed here, so that it nests as a value instead of a
      // quoted string. The whole document then travels as text in one query parameter.
      Json beat = {{"serviceName", GroupedName(b.group, b.service)},
                   {"ip", b.ip},
                   {"port", b.port},
                   {"weight", b.weight},
                   {"cluster", b.cluster},
                   {"metadata", Json::parse(b.metadata, nullptr, false)},
                   {"scheduled", false}};
      Params p{{"serviceName", GroupedName(b.group, b.service)},
               {"groupName", b.group.empty() ? "DEFAULT_GROUP" : b.group},
               {"namespaceId", settings_.namespaceId},
               {"ephemeral", "true"},
               {"beat", beat.dump()}};
      Reply r;
      std::string err;
      // A failed beat is dropped without a message; the next round sends it again.
      if (!Call("PUT", "/v1/ns/instance/beat", p, false, settings_.timeoutMs, r, err) || r.status != 200) continue;
      // The server forgot the instance (it restarted or the beat came late): register again.
      Json doc = Json::parse(r.body, nullptr, false);
      // This code arrives inside a 200 reply, so the status check above does not catch it. The
      // outcome of the new registration is not examined; the next beat shows whether it held.
      if (doc.is_object() && doc.value("code", 0) == 20404) {
        Call("POST", "/v1/ns/instance", b.registration, true, settings_.timeoutMs, r, err);
      }
    }
    // Pause at the top of the loop needs the lock held.
    lock.lock();
  }
}

// Keeps one entry per group and service, however many callbacks it has. For a known key only the
// callback is added and the rest of sub is dropped.
void Session::Subscribe(Subscription sub, Callback cb) {
  std::lock_guard<std::mutex> g(mu_);
  std::string key = GroupedName(sub.group, sub.service);
  auto it = subs_.find(key);
  if (it == subs_.end()) {
    it = subs_.emplace(key, std::move(sub)).first;
  } else {
    // Callbacks that were there before get the list again as well, since delivery goes to all of a
    // key's callbacks.
    it->second.delivered = false;  // the new callback sees the current list too
  }
  it->second.callbacks.push_back(std::move(cb));
  if (!polling_) {
    polling_ = true;
    std::thread([this] { SubscribeLoop(); }).detach();
  }
  // Has to be notify_all: the three loops wait on the same condition, and notify_one could wake
  // one that has no use for it.
  wake_.notify_all();
}

// Removes all callbacks of the key, not just one. No wake-up is needed, as SubscribeLoop looks the
// key up again before it delivers.
void Session::Unsubscribe(const std::string& service, const std::string& group) {
  std::lock_guard<std::mutex> g(mu_);
  subs_.erase(GroupedName(group, service));
}

void Session::SubscribeLoop() {
  GcThreadScope scope;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A full copy, because the map may change while the lock is released for the requests.
    std::vector<std::pair<std::string, Subscription>> now(subs_.begin(), subs_.end());
    uint64_t interval = 10000;
    lock.unlock();
    for (auto& [key, sub] : now) {
      // The shortest interval, at most 10 s, sets the pace for all: with 3000 and 8000 both are
      // polled every 3000 ms. An interval learnt in this round counts from the next one.
      interval = std::min(interval, sub.intervalMs);
      Params p{{"serviceName", key},
               {"groupName", sub.group.empty() ? "DEFAULT_GROUP" : sub.group},
               {"namespaceId", settings_.namespaceId},
               {"clusters", ""},
               {"healthyOnly", "false"},
               {"udpPort", "0"}};
      Reply r;
      std::string err;
      // On failure the last known list stays in place and the callbacks hear nothing.
      if (!CallOk("GET", "/v1/ns/instance/list", p, false, r, err)) continue;
      Json doc = Json::parse(r.body, nullptr, false);
      if (!doc.is_object()) continue;
      Json service = ServiceDoc(doc);
      std::string hosts = service["hosts"].dump();
      uint64_t cache = service["cacheMillis"].is_number_unsigned() ? service["cacheMillis"].get<uint64_t>() : 0;
      std::vector<Callback> calls;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Looked up afresh, since the entry may have been erased or replaced during the request.
        auto it = subs_.find(key);
        if (it == subs_.end()) continue;  // unsubscribed meanwhile
        // A cacheMillis of 5 becomes 100. Zero or a missing value keeps the previous interval, and
        // the 10 s cap above still limits the pause.
        if (cache > 0) it->second.intervalMs = std::clamp<uint64_t>(cache, 100, 60000);
        // Only the text of the host list is compared, so a new checksum or lastRefTime alone calls
        // nobody, while the same hosts in another order count as a change.
        if (it->second.delivered && it->second.last == hosts) continue;
        it->second.delivered = true;
        it->second.last = hosts;
        calls = it->second.callbacks;
      }
      for (const Callback& cb : calls) {
        // Converted anew for each callback, so what one does to its list does not show in the next
        // one's.
        Value list = JsonToJs(hosts);
        Deliver(cb, Args(&list, 1));
      }
    }
    lock.lock();
    if (subs_.empty()) {
      // Sleeps without a timeout while nothing is subscribed. The condition is needed because
      // wake-ups meant for the other loops arrive here too.
      wake_.wait(lock, [this] { return !subs_.empty(); });
    } else {
      bool fresh = false;
      for (const auto& [k, s] : subs_) fresh = fresh || !s.delivered;
      if (!fresh) Pause(wake_, lock, static_cast<int64_t>(interval));
    }
  }
}

// The first callback for a key sets the md5 that content is compared with. Later ones just join,
// and their md5 is ignored because the loop may have moved on since.
void Session::Listen(const std::string& dataId, const std::string& group, const std::string& md5, Callback cb) {
  std::lock_guard<std::mutex> g(mu_);
  Listening& l = listens_[dataId + '\x02' + group];
  // An entry without callbacks is one that the lookup above has just created.
  if (l.callbacks.empty()) {
    l.dataId = dataId;
    l.group = group;
    l.md5 = md5;
  }
  l.callbacks.push_back(std::move(cb));
  if (!listening_) {
    listening_ = true;
    std::thread([this] { ListenLoop(); }).detach();
  }
  // Wakes the loop if it is idle. A probe already waiting at the server is not interrupted, so the
  // new key joins the one after it.
  wake_.notify_all();
}

// Drops all callbacks of the key. A fetch in progress notices this when it looks the key up again.
void Session::CancelListen(const std::string& dataId, const std::string& group) {
  std::lock_guard<std::mutex> g(mu_);
  listens_.erase(dataId + '\x02' + group);
}

void Session::ListenLoop() {
  GcThreadScope scope;
  const std::string& tenant = settings_.namespaceId;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Sends no probe while there is nothing to listen for; wake-ups for the other loops fail the
    // condition and go back to sleep.
    wake_.wait(lock, [this] { return !listens_.empty(); });
    // Listening-Configs: dataId ^2 group ^2 md5 [^2 tenant] ^1, one entry per key.
    std::string probe;
    for (const auto& [k, l] : listens_) {
      probe += l.dataId + '\x02' + l.group + '\x02' + l.md5;
      if (!tenant.empty()) probe += '\x02' + tenant;
      probe += '\x01';
    }
    lock.unlock();
    Reply r;
    std::string err;
    // The server holds the request this long when nothing changes, so the client's own timeout
    // must be longer: 30000 + 10000 = 40000 ms by default. With hold alone a quiet round could
    // pass for a failure.
    uint64_t hold = settings_.listenIntervalMs;
    bool ok = Call("POST", "/v1/cs/configs/listener", {{"Listening-Configs", probe}}, true,
                   hold + settings_.timeoutMs, r, err, {"Long-Pulling-Timeout: " + std::to_string(hold)}) &&
              r.status == 200;
    if (!ok) {
      lock.lock();
      Pause(wake_, lock, 1000);  // server away: try again shortly
      continue;
    }
    // The reply lists the changed keys: URL-encoded "dataId ^2 group [^2 tenant] ^1" lines.
    std::string changed = httpjson::Unescape(r.body);
    // An empty body means nothing changed while the server held the request; the loop below is
    // skipped and the next probe follows at once.
    size_t pos = 0;
    while (pos < changed.size()) {
      size_t end = changed.find('\x01', pos);
      // Accepts a last entry without its end mark; pos then lies past the end and the loop stops.
      if (end == std::string::npos) end = changed.size();
      std::string entry = changed.substr(pos, end - pos);
      pos = end + 1;
      size_t a = entry.find('\x02');
      if (a == std::string::npos) continue;
      size_t b = entry.find('\x02', a + 1);
      std::string dataId = entry.substr(0, a);
      // For "app ^2 G ^2 t" without the blanks, a is 3 and b is 5, so the group is one character
      // from position 4. The tenant is not read, as the probe carried just this session's.
      std::string group = entry.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!listens_.count(dataId + '\x02' + group)) continue;  // cancelled meanwhile
      }
      Reply got;
      Params p{{"dataId", dataId}, {"group", group}, {"tenant", tenant}};
      std::string content;
      // A 404 means the configuration is gone and is delivered as empty content. Other failures
      // leave the stored md5 alone, so the next probe reports the key again.
      if (CallOk("GET", "/v1/cs/configs", p, false, got, err)) {
        content = got.body;
      } else if (got.status != 404) {
        continue;
      }
      // An empty md5 marks a missing configuration, which keeps it apart from one that exists with
      // empty content.
      std::string md5 = got.status == 404 ? std::string() : Md5Hex(content);
      std::vector<Callback> calls;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = listens_.find(dataId + '\x02' + group);
        // The key may have been cancelled during the fetch, or the content may be what the
        // callbacks already know.
        if (it == listens_.end() || it->second.md5 == md5) continue;
        // Stored before the callbacks run and whether or not they succeed, since the next probe
        // must carry the new md5 or the server would report the same change again.
        it->second.md5 = md5;
        calls = it->second.callbacks;
      }
      for (const Callback& cb : calls) {
        // The callback's arguments by position: content, namespace, group, dataId.
        Value args[4] = {String::New(content), String::New(tenant), String::New(group), String::New(dataId)};
        Deliver(cb, Args(args, 4));
      }
    }
    lock.lock();
  }
}

}  // namespace zarn::nacos
