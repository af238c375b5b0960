// HTTP exchanges with the server (libcurl): token authorisation, 20-second limit, the
// client's texts of failed requests.
#include <curl/curl.h>

#include "database/influxdb/client.h"

namespace zarn::influx {

namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

Reply Server::Send(const char* method, const std::string& pathAndQuery, const std::string* body,
                   const char* contentType) const {
  Reply r;
  CURL* h = curl_easy_init();
  if (!h) {
    r.error = "out of memory";
    return r;
  }
  char message[CURL_ERROR_SIZE] = {0};
  std::string auth = "Authorization: Token " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string type = std::string("Content-Type: ") + (contentType ? contentType : "");
  if (body) headers = curl_slist_append(headers, type.c_str());
  std::string full = url + pathAndQuery;
  curl_easy_setopt(h, CURLOPT_URL, full.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "zarn-influxdb");
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    r.error = message[0] ? message : curl_easy_strerror(rc);
    while (!r.error.empty() && (r.error.back() == '\n' || r.error.back() == '\r')) r.error.pop_back();
    return r;
  }
  r.ok = true;
  return r;
}

std::string StatusError(const Reply& r) {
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
