/*
 * Each exchange sets up a libcurl handle from a Request, runs it to the end on the calling thread,
 * and turns the outcome into a Response. Perform uses a handle once, while HandlePool takes an
 * idle one and puts it back after a reset; both go through Run. During the transfer libcurl hands
 * the reply to Collect, which reaches Run's locals through a Sink. The URL helpers stand apart and
 * need no handle.
 */
#include "util/http_json/http_json.h"

#include <curl/curl.h>

#include <exception>
#include <memory>

#include "util/curl_handle.h"

namespace zarn::httpjson {

namespace {

struct Sink {
  std::string* body;
  const std::function<bool(std::string_view)>* onData;
  bool stopped = false;
  std::exception_ptr failure;  // raised inside a callback; rethrown once libcurl has returned
};

// libcurl is C: an exception must not unwind through it. A raise in the caller's data
// callback (or running out of memory) ends the transfer and is rethrown after it.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  try {
    if (*s->onData) {
      if (!(*s->onData)(std::string_view(data, size * n))) {
        s->stopped = true;
        // Any count other than the bytes offered makes libcurl abort with a write error, so a
        // stopped exchange comes back with ok false and an error text as well as stopped.
        return 0;
      }
      return size * n;
    }
    s->body->append(data, size * n);
    return size * n;
  } catch (...) {
    s->failure = std::current_exception();
    return 0;
  }
}

bool Unreached(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
         rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
}

// The handle is left holding pointers to this function's locals (sink, message, the header list),
// so the caller must reset or clean it up before any other use.
Response Run(CURL* h, const Request& r) {
  Response out;
  Sink sink{&out.body, &r.onData, false, nullptr};
  char message[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const std::string& line : r.headers) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  // This replaces only the verb; setting POSTFIELDS below is what makes libcurl send a body.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (r.userAgent) curl_easy_setopt(h, CURLOPT_USERAGENT, r.userAgent);
  if (r.timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.timeoutMs);
  if (r.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, r.connectTimeoutMs);
  if (r.keepAliveIdleS > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, r.keepAliveIdleS);
    // Without an interval the idle time serves for both: idle 30 and interval 0 probe every 30
    // seconds.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, r.keepAliveIntervalS > 0 ? r.keepAliveIntervalS : r.keepAliveIdleS);
  }
  if (!r.certFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, r.certFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY, r.keyFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!r.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.body) {
    // libcurl does not copy the body, so the caller's string must stay unchanged until the
    // transfer returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  // Freed before the rethrow below, which would otherwise leak the list.
  curl_slist_free_all(headers);
  if (sink.failure) std::rethrow_exception(sink.failure);
  out.stopped = sink.stopped;
  if (rc == CURLE_OK) {
    // HTTP error statuses land here too: a 404 gives ok true and status 404.
    out.ok = true;
    return out;
  }
  out.error = message[0] ? message : curl_easy_strerror(rc);
  while (!out.error.empty() && (out.error.back() == '\n' || out.error.back() == '\r')) out.error.pop_back();
  out.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  // A connect that runs out of time is CURLE_OPERATION_TIMEDOUT, so it sets timedOut and not
  // unreached.
  out.unreached = Unreached(rc);
  return out;
}

Response OutOfMemory() {
  Response r;
  r.error = "out of memory";
  return r;
}

}  // namespace

// libcurl's set-up is done by the first handle (NewCurlHandle), not at start-up.
void GlobalInit() {}

Response Perform(const Request& r) {
  CURL* h = NewCurlHandle();
  if (!h) return OutOfMemory();
  std::unique_ptr<CURL, void (*)(CURL*)> own(h, curl_easy_cleanup);
  return Run(h, r);
}

// Takes no lock: no Perform may still be running on this pool.
HandlePool::~HandlePool() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

Response HandlePool::Perform(const Request& r) {
  CURL* h = nullptr;
  {
    // The lock covers only the list, not the transfer, so threads can run exchanges at once, each
    // on its own handle.
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      h = static_cast<CURL*>(idle_.back());
      idle_.pop_back();
    }
  }
  if (!h) h = NewCurlHandle();
  if (!h) return OutOfMemory();
  Response out;
  try {
    out = Run(h, r);
  } catch (...) {
    curl_easy_cleanup(h);
    throw;
  }
  curl_easy_reset(h);  // keeps the handle's open connections for the next exchange
  std::lock_guard<std::mutex> g(mu_);
  // Caps idle handles, not running ones: if 20 finish together, 16 are kept and 4 closed.
  if (idle_.size() < 16) {
    idle_.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
  return out;
}

bool UrlScheme(const std::string& url, std::string& scheme, std::string& error) {
  CURLU* u = curl_url();
  if (!u) {
    error = "out of memory";
    return false;
  }
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &text, 0);
  // Copied before curl_free releases it; a failed parse leaves scheme empty.
  scheme = text ? text : "";
  curl_free(text);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) error = curl_url_strerror(rc);
  return rc == CURLUE_OK;
}

std::string Escape(std::string_view s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

std::string Unescape(std::string_view s) {
  int len = 0;
  char* raw = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &len);
  // The explicit length keeps decoded zero bytes: "a%00b" gives three bytes.
  std::string out = raw ? std::string(raw, static_cast<size_t>(len)) : std::string();
  curl_free(raw);
  return out;
}

}  // namespace zarn::httpjson
