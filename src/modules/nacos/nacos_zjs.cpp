// The members of "nacos.client": argument rules, the requests they send and the results
// they build.
#include "modules/nacos/nacos_zjs.h"

#include <random>

#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/json.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn::nacos {

namespace {

// Texts ending in a colon are prefixes, joined to the underlying error before they are thrown; the
// others are thrown whole. Either way scripts see them, so a changed word changes what a script
// can match on.
constexpr std::string_view kConfigError = "配置参数错误:";
constexpr std::string_view kNamingClientFailed = "创建Naming客户端失败:";
constexpr std::string_view kInstanceArgs = "需要提供服务名和实例参数";
constexpr std::string_view kInstanceDecode = "实例参数解析失败:";
constexpr std::string_view kRegisterFailed = "注册服务实例失败:";
constexpr std::string_view kDeregisterFailed = "注销服务实例失败:";
constexpr std::string_view kUpdateFailed = "更新服务实例失败:";
constexpr std::string_view kServiceArg = "需要提供服务名参数";
constexpr std::string_view kClusterNotText = "集群数组中的元素必须是字符串";
constexpr std::string_view kServiceFailed = "获取服务信息失败:";
constexpr std::string_view kSubscribeArgs = "需要提供服务名和回调函数参数";
constexpr std::string_view kSubscribeFailed = "订阅服务失败:";
constexpr std::string_view kAllServicesFailed = "获取所有服务信息失败:";
constexpr std::string_view kDataIdGroup = "需要提供DataId和Group参数";
constexpr std::string_view kGetConfigFailed = "获取配置失败:";
constexpr std::string_view kPublishArgs = "需要提供DataId、Group和Content参数";
constexpr std::string_view kPublishFailed = "发布配置失败:";
constexpr std::string_view kDeleteFailed = "删除配置失败:";
constexpr std::string_view kListenArgs = "需要提供DataId、Group和OnChange回调函数";
constexpr std::string_view kListenFailed = "监听配置失败:";
constexpr std::string_view kCancelArgs = "需要提供DataId和Group";
constexpr std::string_view kAggrArgs = "需要提供DataId、Group、DatumId和Content";
constexpr std::string_view kAggrFailed = "发布聚合配置失败:";
constexpr std::string_view kSearchArgs = "需要提供DataId、Group和Search";
constexpr std::string_view kSearchFailed = "搜索配置失败:";

// Proves that the receiver is a client object before the cast: it must be a cell, of the Native
// kind, whose local properties are this module's own table. The static_cast checks nothing itself,
// so each of these tests has to come first.
Session* Self(Value self, Context* ctx) {
  if (!self.IsCell() || self.AsCell()->kind() != Kind::Native || self.AsCell()->GetLocalProperties() != nacosProp()) {
    ThrowError("Error", kArgTypeError, ctx);
  }
  return static_cast<Nacos*>(self.AsCell())->session();
}

// Returns an owned copy, so the text stays valid after the script string it came from is gone.
std::string Text(Value v, Context* ctx) { return std::string(ToString(v, ctx)->view()); }

// Being noreturn, it lets callers go straight on to the success path after a failed call, without
// a return of their own.
[[noreturn]] void Fail(std::string_view prefix, const std::string& text, Context* ctx) {
  ThrowTypeError(std::string(prefix) + text, ctx);
}

std::string Group(const std::string& g) { return g.empty() ? "DEFAULT_GROUP" : g; }

// Seventeen significant digits are enough to read back exactly the same double: 1 gives "1", and
// 0.1 gives "0.10000000000000001". The longest such text, with sign and exponent, fits well within
// the 32 bytes.
std::string Number(double d) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// The instance record decoded from the script's object, its service name replaced by S.
Json InstanceArg(Args args, const Field* fields, size_t n, const char* type, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kInstanceArgs, ctx);
  std::string service = Text(args[0], ctx);
  Object* o = ToObject(args[1], ctx);
  Json rec;
  std::string error;
  // The object travels as JSON text, so the field table decides which members count and of what
  // kind they must be. The getters below rely on that check having passed.
  if (!DecodeText(JsToJson(o), fields, n, type, rec, error)) ThrowSyntaxError(std::string(kInstanceDecode) + error, ctx);
  // Set after decoding, so the first argument wins over any ServiceName the script put in the
  // object.
  rec["ServiceName"] = service;
  return rec;
}

// A missing member and one that is not a string both read as empty, which the callers then treat
// as "use the default".
std::string Str(const Json& rec, const char* k) {
  auto it = rec.find(k);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only absence yields the default. A member that is present is converted with get, which throws on
// an unsuitable JSON type, so this is meant for records whose kinds DecodeText has already
// checked.
template <class T>
T Get(const Json& rec, const char* k, T dflt) {
  auto it = rec.find(k);
  return it != rec.end() ? it->get<T>() : dflt;
}

// Builds the form shared by register and update. Members the script left out are still sent, with
// zero values: an object with only Ip and Port goes out with weight "0" and enabled, healthy and
// ephemeral all "false". Such an instance would not pass Usable, so scripts have to set these
// fields themselves.
Params InstanceParams(const Session* s, const Json& rec) {
  std::string group = Group(Str(rec, "GroupName"));
  std::string cluster = Str(rec, "ClusterName");
  auto md = rec.find("Metadata");
  return Params{{"serviceName", GroupedName(group, Str(rec, "ServiceName"))},
                {"groupName", group},
                {"namespaceId", s->settings().namespaceId},
                {"ip", Str(rec, "Ip")},
                {"port", std::to_string(Get<uint64_t>(rec, "Port", 0))},
                {"weight", Number(Get<double>(rec, "Weight", 0))},
                {"enabled", Get<bool>(rec, "Enable", false) ? "true" : "false"},
                {"healthy", Get<bool>(rec, "Healthy", false) ? "true" : "false"},
                {"metadata", md != rec.end() ? md->dump() : "{}"},
                {"clusterName", cluster.empty() ? "DEFAULT" : cluster},
                {"ephemeral", Get<bool>(rec, "Ephemeral", false) ? "true" : "false"}};
}

// Identifies one heart-beat as grouped name, ip, port and cluster joined by '#', for example
// "g@@s#ip#8080#DEFAULT". SendInstance and DeregisterInstance must build it from the same parts,
// or a deregistered instance would go on beating. An empty cluster becomes DEFAULT here too, so
// both spellings give one key.
std::string BeatKey(const std::string& grouped, const std::string& ip, uint64_t port, const std::string& cluster) {
  return grouped + "#" + ip + "#" + std::to_string(port) + "#" + (cluster.empty() ? "DEFAULT" : cluster);
}

// Sends a register or update; an ephemeral instance is then kept alive by heart-beats.
Value SendInstance(Value self, Args args, const char* method, std::string_view failPrefix, Context* ctx) {
  Session* s = Self(self, ctx);
  Json rec = InstanceArg(args, kInstanceFields, kInstanceFieldCount, "Instance", ctx);
  Params p = InstanceParams(s, rec);
  Reply r;
  std::string error;
  if (!s->CallOk(method, "/v1/ns/instance", p, true, r, error)) Fail(failPrefix, error, ctx);
  // A 200 status alone is not success: the body must be exactly "ok". Any other body gives the
  // script false instead of an exception, and starts no heart-beat.
  bool ok = r.body == "ok";
  if (ok && Get<bool>(rec, "Ephemeral", false)) {
    Beat b;
    b.service = Str(rec, "ServiceName");
    b.group = Group(Str(rec, "GroupName"));
    b.ip = Str(rec, "Ip");
    b.port = Get<uint64_t>(rec, "Port", 0);
    b.weight = Get<double>(rec, "Weight", 0);
    b.cluster = Str(rec, "ClusterName");
    if (b.cluster.empty()) b.cluster = "DEFAULT";
    auto md = rec.find("Metadata");
    b.metadata = md != rec.end() ? md->dump() : "{}";
    // Keeps the full parameter list that was just accepted, so the heart-beat thread can repeat
    // the registration without the script object.
    b.registration = p;
    // The key is built before the move on the next line, because it reads the strings that the
    // move takes away.
    std::string key = BeatKey(GroupedName(b.group, b.service), b.ip, b.port, b.cluster);
    s->AddBeat(key, std::move(b));
  }
  return Value::Bool(ok);
}

// Turns an array of cluster names into the comma-separated form of the query: ["a", "b"] becomes
// "a,b", and an empty array becomes empty text, the same as giving no clusters. Elements that are
// not strings are rejected, not converted.
std::string Clusters(Value v, Context* ctx) {
  Array* a = ToArray(v, ctx);
  std::string out;
  for (size_t i = 0; i < a->Length(); i++) {
    Value e = a->At(i);
    if (!e.IsString()) ThrowSyntaxError(kClusterNotText, ctx);
    if (i) out += ',';
    out += e.AsString()->view();
  }
  return out;
}

// The instance list of a service; false with the failure text.
bool Lookup(Session* s, const std::string& service, const std::string& group, const std::string& clusters,
            bool healthyOnly, Json& out, std::string& error) {
  Params p{{"serviceName", GroupedName(group, service)},
           {"groupName", Group(group)},
           {"namespaceId", s->settings().namespaceId},
           {"clusters", clusters},
           {"healthyOnly", healthyOnly ? "true" : "false"}};
  Reply r;
  if (!s->CallOk("GET", "/v1/ns/instance/list", p, false, r, error)) return false;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object. The one test below therefore catches both broken JSON and valid JSON of another shape.
  Json doc = Json::parse(r.body, nullptr, false);
  if (!doc.is_object()) {
    // At most 200 bytes of the reply are quoted, so an unexpected page does not flood the error
    // text.
    error = "invalid instance list: " + r.body.substr(0, 200);
    return false;
  }
  out = ServiceDoc(doc);
  return true;
}

// Instances a caller may be sent to: healthy, enabled and with a weight above zero.
Json Usable(const Json& hosts) {
  Json out = Json::array();
  for (const Json& h : hosts) {
    // A host lacking one of these members counts as unhealthy, disabled or weightless, and is left
    // out. The strict test on the weight also guarantees SelectOneHealthyInstance a positive total
    // whenever this list is not empty.
    if (h.value("healthy", false) && h.value("enabled", false) && h.value("weight", 0.0) > 0) out.push_back(h);
  }
  return out;
}

// Prepares a callback for use after the current call has returned. The engine's contextForTask
// hook, when set, supplies the context to run in; without the hook, or with a null ctx, the given
// context is kept. Both go into roots because a client thread uses them later.
Callback Capture(Value fn, Context* ctx) {
  Context* c = ctx && Engine().contextForTask ? Engine().contextForTask(ctx) : ctx;
  return Callback{Root<Value>(fn), Root<Context*>(c)};
}

// Reads one configuration entry: found false (and no failure) when the server has none.
bool Fetch(Session* s, const std::string& dataId, const std::string& group, std::string& content, bool& found,
           std::string& error) {
  if (dataId.empty()) {
    error = "dataId can not be empty";
    return false;
  }
  Params p{{"dataId", dataId}, {"group", Group(group)}, {"tenant", s->settings().namespaceId}};
  Reply r;
  found = false;
  if (s->CallOk("GET", "/v1/cs/configs", p, false, r, error)) {
    content = r.body;
    found = true;
    return true;
  }
  // CallOk reports a 404 as a failure, so the status left in the reply is what tells a missing
  // entry from other errors. Reply starts with status 0, which cannot be mistaken for a 404.
  if (r.status == 404) {
    content.clear();
    return true;
  }
  return false;
}

// Too few arguments raise a syntax error with countText; an empty dataId or content and a failed
// request raise a type error that starts with failPrefix. The empty checks run before anything is
// sent. The group may be empty and then becomes DEFAULT_GROUP.
Value Publish(Value self, Args args, std::string_view countText, std::string_view failPrefix, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.size() < 3) ThrowSyntaxError(countText, ctx);
  std::string dataId = Text(args[0], ctx), group = Text(args[1], ctx), content = Text(args[2], ctx);
  if (dataId.empty()) Fail(failPrefix, "dataId can not be empty", ctx);
  if (content.empty()) Fail(failPrefix, "content can not be empty", ctx);
  Params p{{"dataId", dataId},
           {"group", Group(group)},
           {"content", content},
           {"tenant", s->settings().namespaceId},
           {"appName", s->settings().appName}};
  Reply r;
  std::string error;
  if (!s->CallOk("POST", "/v1/cs/configs", p, true, r, error)) Fail(failPrefix, error, ctx);
  // As with instances, a 200 reply with another body is reported as false, not thrown; here the
  // expected word is "true".
  return Value::Bool(r.body == "true");
}

}  // namespace

// Options pass two stages with different error classes: a member of the wrong kind is a type error
// from decoding, while settings that MakeSettings refuses are a syntax error. The session is
// created only after both have passed, so a failure leaves no client behind.
Value Open(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  Object* options = ToObject(args[0], ctx);
  Json config;
  std::string error;
  if (!DecodeText(JsToJson(options), kConfigFields, kConfigFieldCount, "Config", config, error)) {
    ThrowTypeError(std::string(kConfigError) + error, ctx);
  }
  // Both sides share one settings record, so a failure shows when the naming side is made.
  Settings settings;
  if (!MakeSettings(config, settings, error)) ThrowSyntaxError(std::string(kNamingClientFailed) + error, ctx);
  // The settings are derived from config before this line, which moves both into the session;
  // neither local may be read afterwards.
  return GcNew<Nacos>(new Session(std::move(settings), std::move(config)));
}

Value RegisterInstance(Value self, Args args, Context* ctx) {
  return SendInstance(self, args, "POST", kRegisterFailed, ctx);
}

Value UpdateInstance(Value self, Args args, Context* ctx) {
  return SendInstance(self, args, "PUT", kUpdateFailed, ctx);
}

Value DeregisterInstance(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  Json rec = InstanceArg(args, kDeregisterFields, kDeregisterFieldCount, "DeregisterInstance", ctx);
  std::string group = Group(Str(rec, "GroupName"));
  // This record names the cluster Cluster, where the register record says ClusterName. An empty
  // one becomes DEFAULT in both paths, so the beat key and the request name the same instance.
  std::string cluster = Str(rec, "Cluster");
  if (cluster.empty()) cluster = "DEFAULT";
  std::string grouped = GroupedName(group, Str(rec, "ServiceName"));
  uint64_t port = Get<uint64_t>(rec, "Port", 0);
  // Stop the heart-beats first, so that none brings the instance back.
  s->RemoveBeat(BeatKey(grouped, Str(rec, "Ip"), port, cluster));
  Params p{{"serviceName", grouped},
           {"groupName", group},
           {"namespaceId", s->settings().namespaceId},
           {"ip", Str(rec, "Ip")},
           {"port", std::to_string(port)},
           {"clusterName", cluster},
           {"ephemeral", Get<bool>(rec, "Ephemeral", false) ? "true" : "false"}};
  Reply r;
  std::string error;
  if (!s->CallOk("DELETE", "/v1/ns/instance", p, false, r, error)) Fail(kDeregisterFailed, error, ctx);
  return Value::Bool(r.body == "ok");
}

Value GetService(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.empty()) ThrowSyntaxError(kServiceArg, ctx);
  std::string service = Text(args[0], ctx);
  std::string group = args.size() >= 2 ? Text(args[1], ctx) : std::string();
  std::string clusters = args.size() >= 3 ? Clusters(args[2], ctx) : std::string();
  Json doc;
  std::string error;
  // Unlike the select functions, which return undefined when the look-up fails, this one throws
  // with the reason.
  if (!Lookup(s, service, group, clusters, false, doc, error)) Fail(kServiceFailed, error, ctx);
  return NativeToJs(doc);
}

Value SelectAllInstances(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.empty()) ThrowSyntaxError(kServiceArg, ctx);
  std::string service = Text(args[0], ctx);
  Json doc;
  std::string error;
  // A failed look-up gives undefined and drops the error text, while a service without instances
  // still gives its hosts list, so a script can tell the two apart.
  if (!Lookup(s, service, "", "", false, doc, error)) return Value::Undefined();
  return NativeToJs(doc["hosts"]);
}

Value SelectInstances(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.empty()) ThrowSyntaxError(kServiceArg, ctx);
  std::string service = Text(args[0], ctx);
  std::string group = args.size() > 1 ? Text(args[1], ctx) : std::string();
  std::string clusters = args.size() >= 3 ? Clusters(args[2], ctx) : std::string();
  // Healthy-only is the default and applies twice: the server is asked to filter, and Usable then
  // also drops disabled and zero-weight hosts. Passing false skips both and returns the hosts as
  // listed.
  bool healthyOnly = args.size() > 3 ? ToBool(args[3], ctx) : true;
  Json doc;
  std::string error;
  if (!Lookup(s, service, group, clusters, healthyOnly, doc, error)) return Value::Undefined();
  return NativeToJs(healthyOnly ? Usable(doc["hosts"]) : doc["hosts"]);
}

Value SelectOneHealthyInstance(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.empty()) ThrowSyntaxError(kServiceArg, ctx);
  std::string service = Text(args[0], ctx);
  Json doc;
  std::string error;
  if (!Lookup(s, service, "", "", true, doc, error)) return Value::Undefined();
  Json usable = Usable(doc["hosts"]);
  // Leaving here on an empty list keeps the distribution below from getting an empty range and
  // back() from being called on nothing.
  if (usable.empty()) return Value::Undefined();
  // Weighted random choice.
  double total = 0;
  for (const Json& h : usable) total += h.value("weight", 0.0);
  // One generator per thread, seeded on first use, needs no lock and is not reseeded for each
  // call.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double pick = std::uniform_real_distribution<double>(0, total)(rng);
  // Walks the hosts, taking each weight off the pick until it drops below zero. With weights 1 and
  // 3 the total is 4; a pick of 2.5 leaves 1.5 after the first host and -1.5 after the second,
  // which is chosen. The second host thus covers three quarters of the range.
  for (const Json& h : usable) {
    pick -= h.value("weight", 0.0);
    if (pick < 0) return NativeToJs(h);
  }
  // Reached only when rounding leaves the pick at zero or just above after the last subtraction;
  // the last host is then the right one.
  return NativeToJs(usable.back());
}

Value SubscribeService(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.size() < 2) ThrowSyntaxError(kSubscribeArgs, ctx);
  std::string service = Text(args[0], ctx);
  // Called only for its check, as the result is unused. It comes before the look-up, so a bad
  // callback costs no request.
  ToFunction(args[1], ctx);
  // One look-up now, so that an unreachable server fails the call.
  Json doc;
  std::string error;
  if (!Lookup(s, service, "", "", false, doc, error)) Fail(kSubscribeFailed, error, ctx);
  Subscription sub;
  sub.service = service;
  sub.group = "";
  // The server's cache time sets the polling interval, held between 100 ms and one minute: 50
  // becomes 100, 10000 stays, 120000 becomes 60000. When it is absent, zero or not an unsigned
  // number, the 10000 ms default of Subscription remains.
  if (doc["cacheMillis"].is_number_unsigned() && doc["cacheMillis"].get<uint64_t>() > 0) {
    sub.intervalMs = std::clamp<uint64_t>(doc["cacheMillis"].get<uint64_t>(), 100, 60000);
  }
  s->Subscribe(std::move(sub), Capture(args[1], ctx));
  return Value::Undefined();
}

Value UnsubscribeService(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.empty()) ThrowSyntaxError(kServiceArg, ctx);
  // The empty group has to match the one SubscribeService stores, since service and group together
  // name the subscription.
  s->Unsubscribe(Text(args[0], ctx), "");
  return Value::Undefined();
}

Value GetAllServicesInfo(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  // The namespace is taken from the argument only when exactly one is given; otherwise it is sent
  // empty. The session's own namespaceId plays no part here.
  std::string ns = args.size() == 1 ? Text(args[0], ctx) : std::string();
  Params p{{"pageNo", "1"}, {"pageSize", "100"}, {"groupName", "DEFAULT_GROUP"}, {"namespaceId", ns}};
  Reply r;
  std::string error;
  if (!s->CallOk("GET", "/v1/ns/service/list", p, false, r, error)) Fail(kAllServicesFailed, error, ctx);
  Json doc = Json::parse(r.body, nullptr, false);
  if (!doc.is_object()) Fail(kAllServicesFailed, "invalid service list: " + r.body.substr(0, 200), ctx);
  // Only one page of up to 100 names is requested, so count, which is the server's own figure,
  // need not equal the length of doms.
  Json out = {{"count", doc.value("count", 0)}, {"doms", doc.value("doms", Json::array())}};
  return NativeToJs(out);
}

Value GetConfig(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.size() < 2) ThrowSyntaxError(kDataIdGroup, ctx);
  std::string dataId = Text(args[0], ctx), group = Text(args[1], ctx);
  std::string content, error;
  bool found;
  // found is not looked at: an entry the server does not have reads as an empty string and raises
  // no error.
  if (!Fetch(s, dataId, group, content, found, error)) Fail(kGetConfigFailed, error, ctx);
  return String::New(content);
}

Value PublishConfig(Value self, Args args, Context* ctx) { return Publish(self, args, kPublishArgs, kPublishFailed, ctx); }

Value PublishAggr(Value self, Args args, Context* ctx) { return Publish(self, args, kAggrArgs, kAggrFailed, ctx); }

Value DeleteConfig(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.size() < 2) ThrowSyntaxError(kDataIdGroup, ctx);
  std::string dataId = Text(args[0], ctx), group = Text(args[1], ctx);
  if (dataId.empty()) Fail(kDeleteFailed, "dataId can not be empty", ctx);
  Params p{{"dataId", dataId}, {"group", Group(group)}, {"tenant", s->settings().namespaceId}};
  Reply r;
  std::string error;
  if (!s->CallOk("DELETE", "/v1/cs/configs", p, false, r, error)) Fail(kDeleteFailed, error, ctx);
  return Value::Bool(r.body == "true");
}

Value ListenConfig(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.size() < 3) ThrowSyntaxError(kListenArgs, ctx);
  // The group is given its default before it reaches Listen, and CancelListenConfig does the same,
  // so a listener added with an empty group can be cancelled with either an empty group or
  // DEFAULT_GROUP.
  std::string dataId = Text(args[0], ctx), group = Group(Text(args[1], ctx));
  ToFunction(args[2], ctx);
  // The callback hears of changes after this call: the current content is the baseline.
  std::string content, error;
  bool found;
  if (!Fetch(s, dataId, group, content, found, error)) Fail(kListenFailed, error, ctx);
  // A missing entry is recorded with an empty digest, not with the digest of empty text, which
  // keeps "not there yet" distinct from "there but empty".
  s->Listen(dataId, group, found ? Md5Hex(content) : std::string(), Capture(args[2], ctx));
  return Value::Undefined();
}

Value CancelListenConfig(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.size() < 2) ThrowSyntaxError(kCancelArgs, ctx);
  std::string dataId = Text(args[0], ctx), group = Group(Text(args[1], ctx));
  s->CancelListen(dataId, group);
  // CancelListen returns nothing, so true means only that the call was made, not that a listener
  // existed.
  return Value::Bool(true);
}

Value SearchConfig(Value self, Args args, Context* ctx) {
  Session* s = Self(self, ctx);
  if (args.size() < 2) ThrowSyntaxError(kSearchArgs, ctx);
  // The group is sent as given, without the DEFAULT_GROUP substitution of the other configuration
  // calls, so an empty group stays empty in the search.
  std::string dataId = Text(args[0], ctx), group = Text(args[1], ctx);
  std::string mode = args.size() >= 3 ? Text(args[2], ctx) : std::string("blur");
  // Page 0 and size 0 mean the first page of ten.
  Params p{{"search", mode},        {"dataId", dataId},  {"group", group},   {"tenant", s->settings().namespaceId},
           {"config_tags", ""},     {"appName", ""},     {"pageNo", "1"},    {"pageSize", "10"}};
  Reply r;
  std::string error;
  if (!s->CallOk("GET", "/v1/cs/configs", p, false, r, error)) Fail(kSearchFailed, error, ctx);
  Json doc = Json::parse(r.body, nullptr, false);
  if (!doc.is_object()) Fail(kSearchFailed, "invalid search reply: " + r.body.substr(0, 200), ctx);
  // Reads a member without regard to case, so "pageItems" in the reply satisfies "PageItems". The
  // first match that is not null wins, and a null counts as absent. Comparing lengths first also
  // rules out a key with an embedded zero byte, where strcasecmp would stop early.
  auto pick = [](const Json& o, const char* key, Json dflt) {
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (it.key().size() == strlen(key) && strcasecmp(it.key().c_str(), key) == 0 && !it->is_null()) return *it;
    }
    return dflt;
  };
  Json items = Json::array();
  Json raw = pick(doc, "PageItems", Json::array());
  // A PageItems of another type gives an empty list, and entries that are not objects are skipped,
  // so the result can hold fewer items than the server sent.
  if (raw.is_array()) {
    for (const Json& e : raw) {
      if (!e.is_object()) continue;
      items.push_back({{"Id", pick(e, "Id", "")},
                       {"DataId", pick(e, "DataId", "")},
                       {"Group", pick(e, "Group", "")},
                       {"Content", pick(e, "Content", "")},
                       {"Md5", pick(e, "Md5", "")},
                       {"Tenant", pick(e, "Tenant", "")},
                       {"Appname", pick(e, "AppName", "")}});
    }
  }
  // The totals are passed on as the server gave them, or 0 when absent; they are not recomputed
  // from the items kept.
  Json out = {{"TotalCount", pick(doc, "TotalCount", 0)},
              {"PageNumber", pick(doc, "PageNumber", 0)},
              {"PagesAvailable", pick(doc, "PagesAvailable", 0)},
              {"PageItems", std::move(items)}};
  return NativeToJs(out);
}

}  // namespace zarn::nacos
