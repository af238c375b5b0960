// HTTP exchanges with the server (the shared request helper): token authorisation, 20-second limit, the
// client's texts of failed requests.
#include "database/influxdb/client.h"
#include "util/http_json/http_json.h"

namespace zarn::influx {

// Performs one HTTP exchange with the server and turns the outcome into a reply, a JSON document
// or an error text. Json builds on Send: it dumps the document and sends it, and reports a
// transport failure, a status outside 2xx or an unparsable body as text with a false return.
// Retries and script errors are left to the callers.
Reply Server::Send(const char* method, const std::string& pathAndQuery, const std::string* body,
                   const char* contentType) const {
  httpjson::Request q;
  q.method = method;
  q.url = url + pathAndQuery;
  q.headers = {"Authorization: Token " + token, "Accept: application/json"};
  if (body) q.headers.push_back(std::string("Content-Type: ") + (contentType ? contentType : ""));
  q.body = body;
  q.timeoutMs = 20000;
  q.userAgent = "zarn-influxdb";
  httpjson::Response a = httpjson::Perform(q);
  Reply r;
  r.ok = a.ok;
  r.status = a.status;
  r.body = std::move(a.body);
  r.error = std::move(a.error);
  return r;
}

std::string StatusError(const Reply& r) {
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object,
  // so the status text below is used: 502 with the body "bad gateway" gives "HTTP status 502: bad
  // gateway".
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) {
    std::string code = doc.contains("code") && doc["code"].is_string() ? doc["code"].get<std::string>() : "";
    std::string text = doc["message"].get<std::string>();
    return code.empty() ? text : code + ": " + text;
  }
  std::string text = "HTTP status " + std::to_string(r.status);
  if (!r.body.empty()) text += ": " + r.body.substr(0, 200);
  return text;
}

bool Server::Json(const char* method, const std::string& pathAndQuery, const nlohmann::json* body,
                  nlohmann::json& out, std::string& error) const {
  std::string text = body ? body->dump() : std::string();
  Reply r = Send(method, pathAndQuery, body ? &text : nullptr, "application/json; charset=utf-8");
  if (!r.ok) {
    error = r.error;
    return false;
  }
  if (r.status < 200 || r.status > 299) {
    error = StatusError(r);
    return false;
  }
  // Parsing an empty text would count as invalid JSON, so a success without a body, such as 204,
  // yields a null document.
  if (r.body.empty()) {
    out = nullptr;
    return true;
  }
  out = nlohmann::json::parse(r.body, nullptr, false);
  if (out.is_discarded()) {
    error = "decoding reply: invalid JSON";
    return false;
  }
  return true;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 positive, so the shift gives an index from 0 to 15. A
  // space, 0x20, becomes %20.
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace zarn::influx
