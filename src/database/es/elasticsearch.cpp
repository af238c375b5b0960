// The native module "es": open, and the client members index, delete, update and search.
#include "database/es/elasticsearch.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "util/gc.h"
#include "util/http_json/http_json.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn::es {

namespace {

// The Count texts stand alone and are raised as SyntaxErrors before any argument is converted. A
// text such as kIndexFailed is a prefix: the failure's own text is appended to it.
constexpr std::string_view kConfigError = "配置参数错误:";
constexpr std::string_view kClientError = "创建Elasticsearch客户端错误:";
constexpr std::string_view kIndexCount = "需要三个参数：index名、文档ID和文档内容";
constexpr std::string_view kDeleteCount = "需要两个参数：index和documentID";
constexpr std::string_view kUpdateCount = "需要三个参数：index、documentID和更新内容";
constexpr std::string_view kSearchCount = "需要一个或两个参数：index和可选的查询对象";
constexpr std::string_view kIndexFailed = "索引文档出错: ";
constexpr std::string_view kDeleteFailed = "删除文档出错: ";
constexpr std::string_view kUpdateFailed = "更新文档出错: ";
constexpr std::string_view kSearchFailed = "查询出错: ";
constexpr std::string_view kUpdateEncode = "编码更新请求体时出错: ";
constexpr std::string_view kSearchEncode = "编码查询对象时出错: ";
constexpr std::string_view kReadFailed = "读取响应体时出错: ";
constexpr std::string_view kParseFailed = "解析响应体时出错: ";

// The connection record captured by the four members; read-only after `open`.
struct Connection {
  String* url;  // base address without a trailing slash; may be empty
};

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 would
    // give where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The JSON text of a script value; a failure of the encoder (a cycle) is raised as
// "TypeError" with the given prefix.
std::string EncodeBody(Value v, std::string_view prefix, Context* ctx) {
  // A ScriptException is renamed here; any other exception type passes through unchanged.
  try {
    return JsToJson(v);
  } catch (const ScriptException& e) {
    Value raised = e.value();
    // An Error contributes its message without its type name; any other raised value is turned
    // into text by the script's own conversion.
    std::string text = raised.IsCell() && raised.AsCell()->kind() == Kind::Error
                           ? std::string(raised.As<Error>()->Message()->view())
                           : std::string(jsToString(raised, ctx)->view());
    ThrowTypeError(std::string(prefix) + text, ctx);
  }
}

// Sends one request and turns the reply body into an Object; the HTTP status is not looked
// at, so the server's error documents come back like any other reply.
Value Request(const Connection* c, const char* method, const std::string& path, const std::string* body,
              std::string_view failPrefix, Context* ctx) {
  std::string reply, error;
  if (!Exchange(method, std::string(c->url->view()) + path, body, reply, error)) {
    ThrowTypeError(std::string(failPrefix) + error, ctx);
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(reply);
  } catch (const nlohmann::json::exception& e) {
    ThrowTypeError(std::string(kParseFailed) + e.what(), ctx);
  }
  // Valid JSON that is no object is refused as well: a reply of [1] raises "json: cannot unmarshal
  // array into an object" behind the parse prefix.
  if (!doc.is_object()) {
    ThrowTypeError(std::string(kParseFailed) + "json: cannot unmarshal " + doc.type_name() + " into an object", ctx);
  }
  return NativeToJs(doc);
}

String* Text(Value v, Context* ctx) { return ToString(v, ctx); }

// PUT on /index/_doc/id creates the document or replaces the one stored under that id. With
// refresh=true the change is visible to a search as soon as this call returns.
Value Index(const Connection* c, Args args, Context* ctx) {
  if (args.size() != 3) ThrowSyntaxError(kIndexCount, ctx);
  String* index = Text(args[0], ctx);
  String* id = Text(args[1], ctx);
  Object* doc = ToObject(args[2], ctx);
  // Encoded without EncodeBody, so a failure of the encoder leaves here as it was raised, with no
  // prefix.
  std::string body = JsToJson(doc);
  return Request(c, "PUT", "/" + PathSegment(index->view()) + "/_doc/" + PathSegment(id->view()) + "?refresh=true",
                 &body, kIndexFailed, ctx);
}

Value Delete(const Connection* c, Args args, Context* ctx) {
  if (args.size() != 2) ThrowSyntaxError(kDeleteCount, ctx);
  String* index = Text(args[0], ctx);
  String* id = Text(args[1], ctx);
  // The null body makes Exchange leave out the Content-Type header. No refresh is asked for, so a
  // search right afterwards may still find the document.
  return Request(c, "DELETE", "/" + PathSegment(index->view()) + "/_doc/" + PathSegment(id->view()), nullptr,
                 kDeleteFailed, ctx);
}

Value Update(const Connection* c, Args args, Context* ctx) {
  if (args.size() != 3) ThrowSyntaxError(kUpdateCount, ctx);
  String* index = Text(args[0], ctx);
  String* id = Text(args[1], ctx);
  Object* change = ToObject(args[2], ctx);
  // The _update request expects the changed fields under "doc": a change of {"a":1} is sent as
  // {"doc":{"a":1}} and merged into the stored document, whose other fields stay.
  std::string body = "{\"doc\":" + EncodeBody(change, kUpdateEncode, ctx) + "}";
  return Request(c, "POST", "/" + PathSegment(index->view()) + "/_update/" + PathSegment(id->view()), &body,
                 kUpdateFailed, ctx);
}

Value Search(const Connection* c, Args args, Context* ctx) {
  if (args.empty() || args.size() > 2) ThrowSyntaxError(kSearchCount, ctx);
  String* index = Text(args[0], ctx);
  // Used when no query object is given. A given object replaces this body whole, so it must hold
  // its own "query" key and not just the condition.
  std::string body = R"({"query":{"match_all":{}}})";
  if (args.size() == 2) body = EncodeBody(ToObject(args[1], ctx), kSearchEncode, ctx);
  return Request(c, "POST", "/" + PathSegment(index->view()) + "/_search?pretty=true", &body, kSearchFailed, ctx);
}

// The operation is a template argument, so the lambda has just the connection to capture. The four
// members of a client share one Connection.
template <Value (*F)(const Connection*, Args, Context*)>
DefaultFunction* Member(std::string_view name, const Connection* c) {
  return NewNativeFunction(name, [c](Args args, Context* ctx) { return F(c, args, ctx); });
}

// `createElasticsearch`: a client for the one address; nothing is sent yet.
Value Open(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() != 1) ThrowSyntaxError(kArgError, ctx);
  Object* options = ToObject(args[0], ctx);
  Config cfg;
  std::string error;
  if (!DecodeConfig(JsToJson(options), cfg, error)) ThrowTypeError(std::string(kConfigError) + error, ctx);
  // A missing Url is accepted here and skips the scheme check. For a given one, a wrong scheme
  // fails at `open` instead of at the first request.
  if (!cfg.Url.empty()) {
    std::string s, why;
    if (!httpjson::UrlScheme(cfg.Url, s, why)) ThrowTypeError(std::string(kClientError) + why, ctx);
    if (s != "http" && s != "https") ThrowTypeError(std::string(kClientError) + "unsupported scheme " + s, ctx);
  }
  while (!cfg.Url.empty() && cfg.Url.back() == '/') cfg.Url.pop_back();
  auto* c = GcNew<Connection>(Connection{String::New(cfg.Url)});
  DefaultObject* client = NewDefaultObject("es");
  client->AddProperty("index", Member<Index>("index", c));
  client->AddProperty("delete", Member<Delete>("delete", c));
  client->AddProperty("update", Member<Update>("update", c));
  client->AddProperty("search", Member<Search>("search", c));
  return client;
}

}  // namespace

// Writes out.Url as its last step, so a failure leaves the record untouched. A missing or null Url
// succeeds and leaves it untouched too.
bool DecodeConfig(std::string_view json, Config& out, std::string& error) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }
  if (!doc.is_object()) {
    error = std::string("json: cannot unmarshal ") + doc.type_name() + " into the options record";
    return false;
  }
  // The exact key wins over one that differs only in case, whatever their order.
  const nlohmann::json* found = nullptr;
  // The library's object iterates in sorted key order, not source order, so among inexact keys
  // uppercase comes first: {"url":"b","URL":"a"} takes "a".
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "Url") found = &it.value();
    else if (!found && SameFolded(it.key(), "url")) found = &it.value();
  }
  if (auto exact = doc.find("Url"); exact != doc.end()) found = &*exact;
  if (!found || found->is_null()) return true;
  if (!found->is_string()) {
    error = std::string("json: cannot unmarshal ") + found->type_name() + " into field Config.Url of type string";
    return false;
  }
  out.Url = found->get<std::string>();
  return true;
}

bool Exchange(const char* method, const std::string& url, const std::string* body, std::string& reply,
              std::string& error) {
  httpjson::Request q;
  q.method = method;
  q.url = url;
  q.headers = {"Accept: application/json"};
  // The presence of a body, not the method, decides about this header.
  if (body) q.headers.emplace_back("Content-Type: application/json");
  q.body = body;
  // Bounds the connecting alone; no limit for the whole exchange is set here.
  q.connectTimeoutMs = 30000;
  q.userAgent = "zarn-es";
  httpjson::Response r = httpjson::Perform(q);
  if (!r.ok) {
    error = r.error;
    return false;
  }
  reply = std::move(r.body);
  return true;
}

// Letters, digits, - _ . ~ stay as they are. So do * and the comma, which let one index argument
// name several indices, as in "logs-*,app". A percent sign is encoded again: "a%20" becomes
// "a%2520".
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '*' || ch == ',') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // High four bits first, then the low four: a space is 32, so 32 >> 4 gives 2 and 32 & 15
      // gives 0, written "%20". Bytes of UTF-8 text are encoded one by one.
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace zarn::es

namespace zarn {

ZARN_STARTUP(Modules, 0) {
  RegisterModule("es", [] {
    // Runs before the module object exists, so no script can reach `open` ahead of it.
    httpjson::GlobalInit();
    DefaultObject* obj = NewDefaultObject("es");
    obj->AddProperty("open", GcNew<DefaultFunction>(Intern("open"), es::Open));
    return NewDefaultModule(obj);
  });
}

}  // namespace zarn
