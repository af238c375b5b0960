// The etcd transport over libcurl.
#include "database/etcd/conn.h"

#include <algorithm>
#include <random>
#include <thread>


namespace zarn::etcd {

namespace {

using Clock = std::chrono::steady_clock;

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Messages of the gateway's failure form: {"error": ..., "message": ..., "code": n} for a
// unary call, {"error": {"message": ...}} inside a stream.
bool failureText(const nlohmann::json& j, std::string& error) {
  if (!j.is_object()) return false;
  auto e = j.find("error");
  if (e == j.end()) return false;
  if (e->is_object()) {
    auto m = e->find("message");
    error = m != e->end() && m->is_string() ? m->get<std::string>() : e->dump();
    return true;
  }
  auto m = j.find("message");
  if (m != j.end() && m->is_string()) {
    error = m->get<std::string>();
  } else if (e->is_string()) {
    error = e->get<std::string>();
  } else {
    error = e->dump();
  }
  return true;
}

// Transport failures worth trying on another endpoint or again after a pause: the
// request never reached a server.
bool retryable(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
         rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
}

std::string curlText(CURLcode rc, const char* buf) {
  std::string t = buf && *buf ? buf : curl_easy_strerror(rc);
  return "etcd: " + t;
}

}  // namespace

Conn::Conn(Settings s) : s_(std::move(s)) {}

Conn::~Conn() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* Conn::take() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Conn::give(CURL* h) {
  std::lock_guard<std::mutex> g(mu_);
  if (idle_.size() < 16) {
    curl_easy_reset(h);  // keeps the handle's open connections for the next call
    idle_.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
}

curl_slist* Conn::headers() {
  curl_slist* l = curl_slist_append(nullptr, "Content-Type: application/json");
  l = curl_slist_append(l, "Expect:");
  std::lock_guard<std::mutex> g(mu_);
  if (!token_.empty()) l = curl_slist_append(l, ("Authorization: " + token_).c_str());
  return l;
}

void Conn::prepare(CURL* h, const std::string& url, const std::string& body, curl_slist* hdrs) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (s_.dialTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, s_.dialTimeoutMs);
  if (s_.keepAliveTimeS > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, s_.keepAliveTimeS);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, s_.keepAliveTimeoutS > 0 ? s_.keepAliveTimeoutS : s_.keepAliveTimeS);
  }
  if (s_.tls) {
    if (!s_.certFile.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, s_.certFile.c_str());
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY, s_.keyFile.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!s_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s_.caFile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
}

Reply Conn::once(std::string_view path, const std::string& body, Clock::time_point deadline, bool hasDeadline,
                 bool& transportFailure) {
  Reply r;
  transportFailure = false;
  size_t n = s_.endpoints.size();
  size_t first;
  {
    std::lock_guard<std::mutex> g(mu_);
    first = current_;
  }
  for (size_t i = 0; i < n; i++) {
    size_t at = (first + i) % n;
    long left = 0;
    if (hasDeadline) {
      left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        r.error = "etcd: context deadline exceeded";
        transportFailure = false;
        return r;
      }
    }
    CURL* h = take();
    if (!h) {
      r.error = "etcd: out of memory";
      return r;
    }
    std::string url = s_.endpoints[at] + "/v3/" + std::string(path);
    std::string answer;
    char err[CURL_ERROR_SIZE] = {0};
    curl_slist* hdrs = headers();
    prepare(h, url, body, hdrs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    if (hasDeadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hdrs);
    give(h);
    if (rc != CURLE_OK) {
      r.error = rc == CURLE_OPERATION_TIMEDOUT ? "etcd: context deadline exceeded" : curlText(rc, err);
      if (retryable(rc)) {
        transportFailure = true;
        continue;
      }
      return r;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      current_ = at;
    }
    r.body = nlohmann::json::parse(answer, nullptr, false);
    if (r.body.is_discarded()) {
      r.error = "etcd: unexpected answer (HTTP " + std::to_string(status) + ")";
      return r;
    }
    if (failureText(r.body, r.error)) return r;
    if (status != 200) {
      r.error = "etcd: unexpected answer (HTTP " + std::to_string(status) + ")";
      return r;
    }
    r.ok = true;
    return r;
  }
  if (n == 0) r.error = "etcd: no available endpoints";
  return r;
}

bool Conn::authenticate(std::string& error, Clock::time_point deadline, bool hasDeadline) {
  nlohmann::json req = {{"name", s_.username}, {"password", s_.password}};
  bool transport = false;
  Reply r = once("auth/authenticate", req.dump(), deadline, hasDeadline, transport);
  if (!r.ok) {
    error = r.error;
    return false;
  }
  auto t = r.body.find("token");
  if (t == r.body.end() || !t->is_string()) {
    error = "etcd: authentication gave no token";
    return false;
  }
  std::lock_guard<std::mutex> g(mu_);
  token_ = t->get<std::string>();
  return true;
}

Reply Conn::Call(std::string_view path, const std::string& body, long timeoutMs) {
  bool hasDeadline = timeoutMs > 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Reply r;
  bool authed = false;
  uint64_t retries = 0;
  thread_local std::minstd_rand rnd{std::random_device{}()};
  for (;;) {
    if (!s_.username.empty()) {
      bool need;
      {
        std::lock_guard<std::mutex> g(mu_);
        need = token_.empty();
      }
      if (need) {
        if (!authenticate(r.error, deadline, hasDeadline)) return r;
        authed = true;
      }
    }
    bool transport = false;
    r = once(path, body, deadline, hasDeadline, transport);
    if (!r.ok && !authed && !s_.username.empty() && r.error.find("invalid auth token") != std::string::npos) {
      // The token expired on the server: sign in again once.
      std::lock_guard<std::mutex> g(mu_);
      token_.clear();
      authed = true;
      continue;
    }
    if (r.ok || !transport || retries >= s_.maxUnaryRetries) return r;
    retries++;
    double spread = s_.backoffJitter > 0 ? std::uniform_real_distribution<double>(-1, 1)(rnd) * s_.backoffJitter : 0;
    auto wait = std::chrono::milliseconds(static_cast<long>(std::max(0.0, s_.backoffWaitMs * (1 + spread))));
    if (hasDeadline && Clock::now() + wait >= deadline) {
      std::this_thread::sleep_until(deadline);
      return r;
    }
    std::this_thread::sleep_for(wait);
  }
}

namespace {

struct StreamState {
  std::string buf;
  const std::function<bool(const nlohmann::json&)>* onMessage;
  std::string error;
  bool stopped = false;
};

// The gateway writes one JSON message per line.
size_t streamed(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  st->buf.append(data, size * n);
  size_t start = 0;
  for (;;) {
    size_t nl = st->buf.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(st->buf.data() + start, nl - start);
    start = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      st->error = "etcd: unexpected stream message";
      return 0;
    }
    if (failureText(j, st->error)) return 0;
    auto res = j.find("result");
    if (res == j.end()) continue;
    if (!(*st->onMessage)(*res)) {
      st->stopped = true;
      return 0;
    }
  }
  st->buf.erase(0, start);
  return size * n;
}

}  // namespace

std::string Conn::Stream(std::string_view path, const std::string& body,
                         const std::function<bool(const nlohmann::json&)>& onMessage) {
  if (!s_.username.empty()) {
    bool need;
    {
      std::lock_guard<std::mutex> g(mu_);
      need = token_.empty();
    }
    std::string error;
    if (need && !authenticate(error, Clock::now(), false)) return error;
  }
  std::string last = "etcd: no available endpoints";
  size_t n = s_.endpoints.size();
  size_t first;
  {
    std::lock_guard<std::mutex> g(mu_);
    first = current_;
  }
  for (size_t i = 0; i < n; i++) {
    CURL* h = curl_easy_init();
    if (!h) return "etcd: out of memory";
    StreamState st;
    st.onMessage = &onMessage;
    char err[CURL_ERROR_SIZE] = {0};
    curl_slist* hdrs = headers();
    std::string url = s_.endpoints[(first + i) % n] + "/v3/" + std::string(path);
    prepare(h, url, body, hdrs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, streamed);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    if (st.stopped) return std::string();
    if (!st.error.empty()) return st.error;
    if (rc == CURLE_OK) return std::string();
    last = curlText(rc, err);
    if (!retryable(rc)) return last;
  }
  return last;
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

}  // namespace zarn::etcd
