// HttpClient: one libcurl easy handle per request (no connection reuse), bodies encoded by
// the request's Content-Type, replies decoded by theirs.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/function.h"
#include "engine/settings.h"
#include "modules/core/fs/file.h"
#include "modules/http/http.h"
#include "modules/http/server/framework.h"
#include "util/curl_handle.h"
#include "value/array.h"
#include "value/buffer.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/stream.h"
#include "value/string.h"

namespace zarn::http {

namespace {

using json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first two are thrown by mRequest when the option is missing, null or empty. kKindError is
// thrown for a form or multipart body that is not a plain object.
inline constexpr std::string_view kNoUrl = "缺少url参数";
inline constexpr std::string_view kNoMethod = "缺少method参数";
inline constexpr std::string_view kKindError = "类型错误";

// The casts matter because std::tolower is undefined for negative char values, which bytes above
// 0x7f can be.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// An exact key wins, and only then is a match in any letter case taken, so {"URL": ...} serves a
// lookup of "url". The pointer refers into o and is valid only while o lives unchanged.
const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(std::string(key));
  if (it != o.end()) return &*it;
  for (auto i = o.begin(); i != o.end(); ++i) {
    if (ieq(i.key(), key)) return &*i;
  }
  return nullptr;
}

[[noreturn]] void decodeFail(const json& v, std::string_view field, std::string_view type) {
  ThrowTypeError("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(field) +
                 " of type " + std::string(type));
}

// A missing member and null both give the empty string; any other type than a string throws.
std::string textOf(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) decodeFail(*v, key, "string");
  return v->get<std::string>();
}

int64_t intOf(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  // A float passes when converting it to an integer and back changes nothing: 1500.0 gives 1500,
  // while 1.5 falls through to the type error.
  if (v->is_number_float() && v->get<double>() == static_cast<double>(static_cast<int64_t>(v->get<double>())))
    return static_cast<int64_t>(v->get<double>());
  decodeFail(*v, key, "int");
}

// Header objects keep their members in the order given.
HeaderList headersOf(const json& o, std::string_view key, bool& given) {
  HeaderList out;
  const json* v = member(o, key);
  // Reports whether the member was there at all: an empty object counts as given, null does not.
  given = v && !v->is_null();
  if (!given) return out;
  if (!v->is_object()) decodeFail(*v, key, "map[string]string");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) decodeFail(*it, key, "string");
    out.emplace_back(it.key(), it->get<std::string>());
  }
  return out;
}

// Goes through JSON text to get a plain tree for textOf, intOf and headersOf. A parse failure is
// turned into a script TypeError, so the library's exception does not leave this function.
json parseOptions(Value v) {
  try {
    return json::parse(JsToJson(v), nullptr, true, false);
  } catch (const json::exception& e) {
    ThrowTypeError(e.what());
  }
}

class Client final : public Cell {
 public:
  Client() : Cell(Kind::Native, CapLocalProps) {}
  // The list is an ordinary heap object made in NewHttpClient, so it has to be deleted here.
  ~Client() override { delete headers; }
  std::string_view GetName() const override { return "http.client"; }
  const PropertyTable* GetLocalProperties() const override;

  String* baseURL = String::Empty();
  HeaderList* headers = nullptr;  // owned; never changed after construction
};

// Works byte by byte, so a UTF-8 letter gives one escape per byte: C3 A9 becomes "%C3%A9". A space
// becomes '+', and "a b&c" becomes "a+b%26c".
std::string urlEncode(std::string_view s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += c;
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string urlEncodedBody(Value body, Context* ctx) {
  if (!body.IsCell() || body.AsCell()->kind() != Kind::Object) ThrowError("Error", kKindError, ctx);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [k, v] : static_cast<Object*>(body.AsCell())->Snapshot()) {
    // Members without a string form are left out without an error.
    if (!Answers(v, CapString)) continue;
    pairs.emplace_back(std::string(k->view()), std::string(jsToString(v, ctx)->view()));
  }
  // Sorting by key makes the body independent of the order in which members were set: the pairs
  // b=1 and a="x y" give "a=x+y&b=1".
  std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += urlEncode(k) + "=" + urlEncode(v);
  }
  return out;
}

// Each step uses the low four bits of a random number as one hex digit. The 60 characters stay
// within the 70 that MIME allows for a boundary. The generator is per thread, so it needs no lock.
std::string randomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 60; i++) b += hex[rng() & 15];
  return b;
}

std::string quoteParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Builds the whole body in memory, one part per member, with streams read to their end. The
// boundary must be the same one mRequest puts into the Content-Type header. Members that match
// none of the branches are left out.
std::string multipartBody(Value body, const std::string& boundary, Context* ctx) {
  if (!body.IsCell() || body.AsCell()->kind() != Kind::Object) ThrowError("Error", kKindError, ctx);
  std::string out;
  auto field = [&](std::string_view name, std::string_view text) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoteParam(name) + "\"\r\n\r\n";
    out.append(text);
    out += "\r\n";
  };
  auto file = [&](std::string_view name, std::string_view filename, ByteReader* r) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoteParam(name) + "\"; filename=\"" +
           quoteParam(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    out += ReadAll(r, ctx);
    out += "\r\n";
  };
  for (auto& [k, v] : static_cast<Object*>(body.AsCell())->Snapshot()) {
    std::string_view name = k->view();
    if (v.IsBool() || v.IsString() || v.IsNull() || v.IsUndefined() || v.IsNumber()) {
      field(name, jsToString(v, ctx)->view());
    } else if (v.IsCell() && v.AsCell()->kind() == Kind::Function) {
      field(name, "[Function: " + std::string(v.AsCell()->GetName()) + "]");
    } else if (v.IsCell() && v.AsCell()->kind() == Kind::Array) {
      // A File is itself a ByteReader, so it must be tested before the general reader branch,
      // which sends an empty filename.
      field(name, jsToString(v, ctx)->view());
    } else if (auto* f = v.IsCell() ? dynamic_cast<File*>(v.AsCell()) : nullptr) {
      file(name, f->Path()->view(), f);
    } else if (ByteReader* r = AsByteReader(v)) {
      file(name, "", r);
    }
  }
  // The two dashes after the boundary mark the end of the body. An object without members yields
  // this line alone.
  out += "--" + boundary + "--\r\n";
  return out;
}

// Serves bodies whose content type is neither of the two form types. The order decides the form:
// cells with a JSON form, arrays and objects become JSON before their other abilities are looked
// at, then readers are drained, then the string form is used. Values that are not cells become
// JSON as well.
std::string otherBody(Value body, Context* ctx) {
  if (body.IsCell()) {
    Cell* c = body.AsCell();
    bool jsonForm = c->Has(CapJSON) || c->kind() == Kind::Array || c->kind() == Kind::Object;
    if (!jsonForm) {
      if (ByteReader* r = AsByteReader(body)) return ReadAll(r, ctx);
      if (c->Has(CapString)) return std::string(jsToString(body, ctx)->view());
      return "[object " + std::string(c->GetName()) + "]";
    }
  }
  return JsToJson(body);
}

// libcurl may deliver the body in many pieces, so each is appended. Returning any other count than
// it passed in would make it abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// Filled from two sides: onHeader collects the headers during the transfer, and mRequest sets the
// status once it has succeeded.
struct ReplyHead {
  long status = 0;
  HeaderList headers;  // of the last reply (redirects start over)
};

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* h = static_cast<ReplyHead*>(user);
  std::string_view line(p, size * n);
  // A status line begins a new reply. Clearing here also drops the headers of interim replies such
  // as 100 Continue.
  if (line.substr(0, 5) == "HTTP/") {
    h->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over. libcurl includes the
  // line ending, so "Content-Type: text/html\r\n" must be trimmed to the value "text/html".
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    h->headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

// Runs one request from start to end on the calling thread. Options are read and checked first,
// then the body is encoded by its content type, and only then is a curl handle created. Transport
// failures throw; an HTTP error status such as 404 still returns a normal reply object.
Value mRequest(Value selfV, Args args, Context* ctx) {
  Client* cl = static_cast<Client*>(selfV.AsCell());
  if (args.empty() || !args[0].IsCell() || args[0].AsCell()->kind() != Kind::Object)
    ThrowSyntaxError(kArgError, ctx);
  Object* opts = static_cast<Object*>(args[0].AsCell());
  Value body;
  Value b = opts->Get(Intern("body")), d = opts->Get(Intern("data"));
  // "body" wins over "data". Only undefined counts as absent, so an explicit null is taken as the
  // body.
  if (!b.IsUndefined()) body = b;
  else if (!d.IsUndefined()) body = d;
  // Both are removed from the caller's object before it is turned into JSON, since a body may be a
  // stream or another value that does not belong in the options. The values live on in the locals.
  opts->Delete(Intern("body"));
  opts->Delete(Intern("data"));
  json o = parseOptions(opts);
  std::string url = textOf(o, "url");
  std::string method = textOf(o, "method");
  int64_t timeout = intOf(o, "timeout");
  bool headerGiven = false;
  HeaderList headers = headersOf(o, "header", headerGiven);
  if (url.empty()) ThrowError("Error", kNoUrl, ctx);
  // Only a url with a leading slash gets the base, and the two are joined as they are, so a base
  // that ends in a slash gives a double one. The empty check above must come first, as url[0] is
  // read here.
  if (url[0] == '/') url = std::string(cl->baseURL->view()) + url;
  if (method.empty()) ThrowError("Error", kNoMethod, ctx);
  // Done before the comparisons with "GET" and "HEAD" below, so "get" behaves like "GET".
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  // The method goes into the request line as it is: anything but a token could start new
  // header lines there.
  if (!ValidHeaderName(method)) {
    std::string shown;
    AppendJsonString(shown, method);
    ThrowError("Error", "net/http: invalid method " + shown, ctx);
  }

  std::string payload;
  bool hasBody = false;
  if (method != "GET" && !body.IsEmpty()) {
    hasBody = true;
    if (!headerGiven) {
      headers = *cl->headers;
    } else {
      for (auto& [k, v] : *cl->headers) {
        bool present = false;
        for (auto& [hk, hv] : headers) present |= hk == k;
        if (!present) headers.emplace_back(k, v);
      }
    }
    std::string type;
    for (auto& [k, v] : headers) {
      if (k == "Content-Type") type = v;
    }
    // Tests for a prefix, so a type with parameters, such as "application/x-www-form-urlencoded;
    // charset=utf-8", also matches.
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
      payload = urlEncodedBody(body, ctx);
    } else if (type.rfind("multipart/form-data", 0) == 0) {
      std::string boundary = randomBoundary();
      payload = multipartBody(body, boundary, ctx);
      // The receiver can split the parts only with the boundary used in the body, so the whole
      // value is replaced, including any boundary the script gave.
      for (auto& [k, v] : headers) {
        if (k == "Content-Type") v = "multipart/form-data; boundary=" + boundary;
      }
    } else {
      payload = otherBody(body, ctx);
    }
  }
  // Runs after merging, so the client's default headers are checked along with the request's own,
  // and before the handle exists, so a throw has nothing to release.
  for (auto& [k, v] : headers) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) ThrowError("Error", "net/http: invalid header field: " + k, ctx);
  }

  CURL* h = NewCurlHandle();
  if (!h) ThrowError("Error", "curl_easy_init failed", ctx);
  // Frees the list and the handle on each way out, including a throw. The list has to last through
  // the transfer because libcurl does not copy it.
  struct Cleanup {
    CURL* h;
    curl_slist* list = nullptr;
    ~Cleanup() {
      curl_slist_free_all(list);
      curl_easy_cleanup(h);
    }
  } cleanup{h};
  // Starts out empty so that the error path can tell whether libcurl wrote a detailed message or
  // the general text for the code is needed.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string replyBody;
  ReplyHead head;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, including any named in environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Authorization and Cookie headers go to the first host only, never to where it redirects.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The limit is in milliseconds and covers the whole transfer, not just connecting.
  if (timeout > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &replyBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  // HEAD needs NOBODY, because a custom method changes only the word sent and libcurl would still
  // wait for a body.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (method != "GET" || hasBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (hasBody) {
    // libcurl keeps the pointer without copying, so payload must stay unchanged until the transfer
    // ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  // Canonical names; a later header of the same name replaces an earlier one.
  HeaderList finalHeaders{{"User-Agent", "Zarn/" + GetVersion()}};
  // The default User-Agent is already in the list, so one given by the script replaces it.
  for (auto& [k, v] : headers) {
    std::string name = CanonicalHeaderKey(k);
    bool replaced = false;
    for (auto& [fk, fv] : finalHeaders) {
      if (fk == name) {
        fv = v;
        replaced = true;
      }
    }
    if (!replaced) finalHeaders.emplace_back(name, v);
  }
  // A name with nothing after the colon removes a header libcurl would add. Without this it may
  // send "Expect: 100-continue" with larger bodies and wait for an answer.
  cleanup.list = curl_slist_append(cleanup.list, "Expect:");
  // No content type unless the script gave one (the library would add a form type).
  bool typed = false;
  for (auto& [k, v] : finalHeaders) typed |= k == "Content-Type";
  if (!typed) cleanup.list = curl_slist_append(cleanup.list, "Content-Type:");
  for (auto& [k, v] : finalHeaders) {
    // For libcurl "Name:" means removal, so a header that is to be sent with an empty value must
    // be written as "Name;".
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    cleanup.list = curl_slist_append(cleanup.list, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.list);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Only the first letter stays upper case, so a failed POST is reported as Post, the quoted url
    // and the reason.
    std::string title = method;
    for (size_t i = 1; i < title.size(); i++) title[i] = std::tolower(static_cast<unsigned char>(title[i]));
    ThrowError("Error", title + " \"" + url + "\": " + msg, ctx);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head.status);

  Object* reply = NewObject();
  reply->Set("status", Value::Number(static_cast<double>(head.status)));
  Object* hdr = NewObject();
  std::string contentType;
  bool typeSeen = false;
  for (auto& [k, v] : head.headers) {
    String* key = String::New(k);
    Value old = hdr->Find(key);
    // Repeated headers are joined with a semicolon in order of arrival: values "a=1" and "b=2"
    // become "a=1;b=2".
    hdr->Set(key, old.IsEmpty() ? String::New(v) : String::New(std::string(old.AsString()->view()) + ";" + v));
    if (!typeSeen && k == "Content-Type") {
      contentType = v;
      typeSeen = true;
    }
  }
  reply->Set("header", hdr);
  // JSON is parsed, types containing "text" become strings, and the rest, including a reply
  // without a type, becomes a reader over the bytes. "application/problem+json" lacks the tested
  // text and so gives a reader. An empty JSON reply gets no "body" member.
  if (contentType.find("application/json") != std::string::npos) {
    if (!replyBody.empty()) reply->Set("body", JsonToJs(replyBody));
  } else if (contentType.find("text") != std::string::npos) {
    reply->Set("body", String::New(replyBody));
  } else {
    Buffer* buf = NewBuffer(replyBody);
    reply->Set("body", NativeToReader(buf, buf));
  }
  return reply;
}

const PropertyTable* clientProp() {
  // Built on the first call and then shared by all clients; C++ runs the initialiser of a local
  // static once even when threads race.
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddMethod("request", mRequest);
    return p;
  }();
  return t;
}

const PropertyTable* Client::GetLocalProperties() const { return clientProp(); }

Value NewHttpClient(Args args, Context* ctx) {
  Client* c = GcNew<Client>();
  GcRegisterDestructor(c);
  // Created even without arguments, because mRequest reads the list without a null check.
  c->headers = new HeaderList();
  if (!args.empty()) {
    json o = parseOptions(args[0]);
    // null is let through and acts like an empty configuration, since the lookups find no members
    // in it.
    if (!o.is_object() && !o.is_null()) decodeFail(o, "httpClientConfig", "httpClientConfig");
    c->baseURL = String::New(textOf(o, "baseURL"));
    intOf(o, "timeout");
    bool given = false;
    *c->headers = headersOf(o, "header", given);
  }
  return c;
}

}  // namespace

ZARN_HTTP_CLASS("HttpClient", NewHttpClient);

}  // namespace zarn::http
