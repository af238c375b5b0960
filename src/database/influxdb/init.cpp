// Registration of the native module "influxdb", `open`, and the client's members.
#include <cctype>

#include "database/influxdb/client.h"
#include "util/gc.h"
#include "util/http_json/http_json.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn::influx {

namespace {

// Gives scripts the module's open function and the client object it returns. Open reads the
// address and token from the options, builds one Server and stores it in a ClientState held by the
// Client cell; the getters hand that same Server on to the write, query, buckets and organisations
// APIs. The table of writers is shared state, so it is touched under the state's mutex. Closing
// the client empties the table and shuts each writer down.
const PropertyTable* clientProp();

class Client final : public Holder<ClientState> {
 public:
  explicit Client(std::shared_ptr<ClientState> s) : Holder(std::move(s), CapLocalProps) {}
  std::string_view GetName() const override { return "influxdb.client"; }
  const PropertyTable* GetLocalProperties() const override { return clientProp(); }
};

// The dynamic cast rejects a method called on some other value with a script error, before its
// memory is read as a client.
ClientState& Self(Value self, Context* ctx) {
  Client* c = self.IsCell() ? dynamic_cast<Client*>(self.AsCell()) : nullptr;
  if (!c) ThrowError("Error", kArgTypeError, ctx);
  return c->get();
}

std::string Text(Args args, size_t i, Context* ctx) {
  if (args.size() <= i) ThrowError("Error", kArgError, ctx);
  return std::string(ToString(args[i], ctx)->view());
}

Value Close(Value self, Args, Context* ctx) {
  ClientState& s = Self(self, ctx);
  std::map<std::pair<std::string, std::string>, std::shared_ptr<WriteState>> writers;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // The table is emptied under the lock but the writers are closed outside it, because
    // WriteState::Close waits for pending sends and would otherwise hold up getWriteApi. A later
    // getWriteApi for the same pair starts a new writer.
    writers.swap(s.writers);
  }
  for (auto& [key, w] : writers) w->Close();
  return Value::Undefined();
}

Value GetWriteApi(Value self, Args args, Context* ctx) {
  ClientState& s = Self(self, ctx);
  // Both arguments are converted before the lock is taken, since a conversion can raise.
  std::string org = Text(args, 0, ctx);
  std::string bucket = Text(args, 1, ctx);
  std::lock_guard<std::mutex> g(s.mu);
  // Calls with the same organisation and bucket get the same WriteState, and so share one buffer,
  // one batch task and one failure stream.
  auto& w = s.writers[{org, bucket}];
  if (!w) w = std::make_shared<WriteState>(s.server, org, bucket);
  return NewWriteApi(w);
}

Value GetQueryApi(Value self, Args args, Context* ctx) {
  ClientState& s = Self(self, ctx);
  return NewQueryApi(s.server, Text(args, 0, ctx));
}

Value GetBucketsApi(Value self, Args, Context* ctx) { return NewBucketsApi(Self(self, ctx).server); }
Value GetOrganizationsApi(Value self, Args, Context* ctx) { return NewOrganizationsApi(Self(self, ctx).server); }

Value GetHealth(Value self, Args, Context* ctx) {
  ClientState& s = Self(self, ctx);
  Reply r = s.server->Send("GET", "/health", nullptr, nullptr);
  if (!r.ok) ThrowError("Error", r.error, ctx);
  // A failing server still describes itself, with status 503.
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  // A 503 without a JSON object falls through to StatusError, while a 2xx reply without one is
  // reported as undecodable.
  if ((r.status >= 200 && r.status <= 299) || (r.status == 503 && doc.is_object())) {
    if (!doc.is_object()) ThrowError("Error", "decoding reply: invalid JSON", ctx);
    return JsonToValue(doc);
  }
  ThrowError("Error", StatusError(r), ctx);
}

const PropertyTable* clientProp() {
  // The lambda runs once, on the first call, and later calls return the same table.
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    p->AddMethod("close", Close);
    p->AddMethod("getWriteApi", GetWriteApi);
    p->AddMethod("getQueryApi", GetQueryApi);
    p->AddMethod("getBucketsApi", GetBucketsApi);
    p->AddMethod("getOrganizationsApi", GetOrganizationsApi);
    p->AddMethod("getHealth", GetHealth);
    return p;
  }();
  return t;
}

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A text member of the options: the exact key first, else one differing only in case; a
// value of another type leaves the field empty (decoding failures are not reported).
std::string Option(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == key) {
      found = &it.value();
      break;
    }
    // An exact match ends the loop and replaces a folded one. With "URL" and "Url" but no "url",
    // the first in key order is kept; nlohmann sorts the keys by bytes, so that is "URL".
    if (!found && SameFolded(it.key(), key)) found = &it.value();
  }
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

Value Open(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  Object* options = ToObject(args[0], ctx);
  auto doc = nlohmann::json::parse(JsToJson(options), nullptr, false);
  // Options that do not give a JSON object count as empty, so the caller sees the missing url
  // message instead of a parse error.
  if (!doc.is_object()) doc = nlohmann::json::object();
  auto server = std::make_shared<Server>();
  server->url = Option(doc, "url");
  server->token = Option(doc, "token");
  if (server->url.empty()) ThrowError("Error", kNoUrl, ctx);
  if (server->token.empty()) ThrowError("Error", kNoToken, ctx);
  while (!server->url.empty() && server->url.back() == '/') server->url.pop_back();
  auto state = std::make_shared<ClientState>();
  state->server = server;
  return NewClient(state);
}

}  // namespace

Value NewClient(std::shared_ptr<ClientState> s) {
  Client* c = GcNew<Client>(std::move(s));
  // The cell owns a heap-allocated shared pointer, which is released by ~Holder; the collector
  // runs that destructor because of this registration.
  GcRegisterDestructor(c);
  return c;
}

Value JsonToValue(const nlohmann::json& j) { return NativeToJs(j); }

}  // namespace zarn::influx

namespace zarn {

ZARN_STARTUP(Modules, 0) {
  RegisterModule("influxdb", [] {
    httpjson::GlobalInit();
    // Builds the member table here, ahead of the first property lookup on a client.
    influx::clientProp();
    DefaultObject* obj = NewDefaultObject("influxdb");
    obj->AddProperty("open", GcNew<DefaultFunction>(Intern("open"), influx::Open));
    return NewDefaultModule(obj);
  });
}

}  // namespace zarn
