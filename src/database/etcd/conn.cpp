// The etcd transport over the shared request helper.
#include "database/etcd/conn.h"

#include <algorithm>
#include <random>
#include <thread>

#include "util/base64.h"

namespace zarn::etcd {

namespace {

using Clock = std::chrono::steady_clock;

// Messages of the gateway's failure form: {"error": ..., "message": ..., "code": n} for a
// unary call, {"error": {"message": ...}} inside a stream.
bool failureText(const nlohmann::json& j, std::string& error) {
  // A body that is not an object, or has no "error" member, counts as no failure, and error keeps
  // the text it had.
  if (!j.is_object()) return false;
  auto e = j.find("error");
  if (e == j.end()) return false;
  if (e->is_object()) {
    auto m = e->find("message");
    error = m != e->end() && m->is_string() ? m->get<std::string>() : e->dump();
    return true;
  }
  // In the unary form "message" wins over "error": {"error": "a", "message": "b"} gives "b".
  // Without a string message the "error" text is used, and an "error" that is no string is
  // reported as its JSON dump.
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

}  // namespace

Conn::Conn(Settings s) : s_(std::move(s)) {}

Conn::~Conn() = default;

// A POST of JSON to one endpoint, with the client's TLS files and time limits.
httpjson::Request Conn::request(const std::string& url, const std::string& body) {
  httpjson::Request q;
  q.method = "POST";
  q.url = url;
  // The empty "Expect:" makes libcurl leave that header out, so a larger body is not held back
  // waiting for a 100 Continue.
  q.headers = {"Content-Type: application/json", "Expect:"};
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!token_.empty()) q.headers.push_back("Authorization: " + token_);
  }
  // The request keeps a pointer and not a copy, so body has to outlive the transfer.
  q.body = &body;
  q.connectTimeoutMs = s_.dialTimeoutMs;
  q.keepAliveIdleS = s_.keepAliveTimeS;
  q.keepAliveIntervalS = s_.keepAliveTimeoutS;
  if (s_.tls) {
    q.certFile = s_.certFile;
    q.keyFile = s_.keyFile;
    q.caFile = s_.caFile;
  }
  return q;
}

// Makes one round over the endpoints, beginning with the one that answered last, and moves on only
// past an endpoint that could not be reached. The endpoints share the one deadline; it does not
// start anew for each.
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
    // With 3 endpoints and first = 2 the order is 2, 0, 1.
    size_t at = (first + i) % n;
    long left = 0;
    if (hasDeadline) {
      left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      // A call without a deadline passes 0 as its time limit, so a spent deadline has to return
      // here; handing on its 0 would read as no limit.
      if (left <= 0) {
        r.error = "etcd: context deadline exceeded";
        transportFailure = false;
        return r;
      }
    }
    httpjson::Request q = request(s_.endpoints[at] + "/v3/" + std::string(path), body);
    q.timeoutMs = left;
    httpjson::Response a = pool_.Perform(q);
    if (!a.ok) {
      r.error = a.timedOut ? "etcd: context deadline exceeded" : "etcd: " + a.error;
      // Worth another endpoint, or another try after a pause: no server took the request.
      if (a.unreached) {
        transportFailure = true;
        continue;
      }
      return r;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Set for an error answer too, since what counts is that the endpoint answered. The next
      // round of once or Stream starts here.
      current_ = at;
    }
    r.body = nlohmann::json::parse(a.body, nullptr, false);
    if (r.body.is_discarded()) {
      r.error = "etcd: unexpected answer (HTTP " + std::to_string(a.status) + ")";
      return r;
    }
    // Tested before the HTTP status, so that the server's own message is reported where there is
    // one and the bare status number is the fallback.
    if (failureText(r.body, r.error)) return r;
    if (a.status != 200) {
      r.error = "etcd: unexpected answer (HTTP " + std::to_string(a.status) + ")";
      return r;
    }
    r.ok = true;
    return r;
  }
  if (n == 0) r.error = "etcd: no available endpoints";
  return r;
}

// Call this without holding mu_: request, once and the store of the new token each lock it, and a
// std::mutex must not be locked twice by one thread.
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

// Repeats once for two separate reasons: a refused token, which is renewed one time, and
// unreachable endpoints, which are retried after a pause. The limit timeoutMs covers it all,
// including sign-in and pauses.
Reply Conn::Call(std::string_view path, const std::string& body, long timeoutMs) {
  bool hasDeadline = timeoutMs > 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Reply r;
  bool authed = false;
  uint64_t retries = 0;
  // One generator per thread, so concurrent calls draw their jitter without a lock.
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
    // The server's wording is what identifies a refused token. authed keeps this from looping: a
    // token obtained or dropped during this call is not renewed a second time.
    if (!r.ok && !authed && !s_.username.empty() && r.error.find("invalid auth token") != std::string::npos) {
      // The token expired on the server: sign in again once.
      std::lock_guard<std::mutex> g(mu_);
      token_.clear();
      authed = true;
      continue;
    }
    // Counts further rounds over the endpoints, not single requests: a maxUnaryRetries of 0 allows
    // one round, 2 allows three. The renewal of a token above does not use up a retry.
    if (r.ok || !transport || retries >= s_.maxUnaryRetries) return r;
    retries++;
    // A wait of 25 ms with a jitter of 0.10 becomes 22.5 to 27.5 ms, cut to whole milliseconds. A
    // jitter above 1 could make the product negative, which the lower bound of 0 prevents.
    double spread = s_.backoffJitter > 0 ? std::uniform_real_distribution<double>(-1, 1)(rnd) * s_.backoffJitter : 0;
    auto wait = std::chrono::milliseconds(static_cast<long>(std::max(0.0, s_.backoffWaitMs * (1 + spread))));
    // With 10 ms left and a 25 ms pause another round could not start in time. The call then
    // sleeps out the 10 ms and returns the last connection error.
    if (hasDeadline && Clock::now() + wait >= deadline) {
      std::this_thread::sleep_until(deadline);
      return r;
    }
    std::this_thread::sleep_for(wait);
  }
}

// Makes a single pass over the endpoints, with no pauses or retries. onMessage runs inside the
// transfer, so a slow one holds up the reading of the stream.
std::string Conn::Stream(std::string_view path, const std::string& body,
                         const std::function<bool(const nlohmann::json&)>& onMessage) {
  if (!s_.username.empty()) {
    bool need;
    {
      std::lock_guard<std::mutex> g(mu_);
      need = token_.empty();
    }
    std::string error;
    // The time passed here is ignored, because hasDeadline is false.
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
    std::string buf, error;
    bool stopped = false;
    httpjson::Request q = request(s_.endpoints[(first + i) % n] + "/v3/" + std::string(path), body);
    // The gateway writes one JSON message per line.
    q.onData = [&](std::string_view piece) {
      // A piece may end in the middle of a line. After {"result":1}, a newline and {"res, the
      // first line is handled, start is 13, and the erase below leaves {"res for the next piece to
      // complete.
      buf.append(piece);
      size_t start = 0;
      for (;;) {
        size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) break;
        // This view points into buf, so buf must not change until the loop is done; that is why
        // the handled lines are erased together afterwards.
        std::string_view line(buf.data() + start, nl - start);
        start = nl + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) {
          error = "etcd: unexpected stream message";
          return false;
        }
        if (failureText(j, error)) return false;
        auto res = j.find("result");
        if (res == j.end()) continue;
        if (!onMessage(*res)) {
          stopped = true;
          return false;
        }
      }
      buf.erase(0, start);
      return true;
    };
    httpjson::Response a = httpjson::Perform(q);
    // stopped and error are looked at before the transfer's result, because returning false from
    // onData cuts the transfer short and the reason for that is known here.
    if (stopped) return std::string();
    if (!error.empty()) return error;
    if (a.ok) return std::string();
    last = "etcd: " + a.error;
    // Once an endpoint was reached, messages may already have gone to onMessage, and starting
    // again elsewhere could deliver them twice.
    if (!a.unreached) return last;
  }
  return last;
}

std::string Base64Encode(std::string_view in) { return base64::Encode(in); }

bool Base64Decode(std::string_view in, std::string& out) {
  // Emptied first, so nothing the caller left in out is mixed with the decoded bytes.
  out.clear();
  return base64::DecodeTo(out, in);
}

}  // namespace zarn::etcd
