// Decoding of the configuration object and the client settings it gives.
#include "mq/kafka/config.h"

#include <nlohmann/json.hpp>
#include <strings.h>

#include <limits>

#include "util/json_kind.h"

namespace zarn::kafka {

namespace {

constexpr int64_t kSendTimeoutMs = 10000;

using Json = nlohmann::ordered_json;

bool refuse(const Json& v, std::string_view field, std::string_view type, std::string& error) {
  error = "json: cannot unmarshal " + JsonKind(v) + " into field Config." + std::string(field) + " of type " +
          std::string(type);
  return false;
}

template <typename T>
bool takeInt(const Json& v, std::string_view field, std::string_view type, std::optional<T>& out,
             std::string& error) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<T>::max())) return refuse(v, field, type, error);
    out = static_cast<T>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < int64_t(std::numeric_limits<T>::min()) || n > int64_t(std::numeric_limits<T>::max()))
      return refuse(v, field, type, error);
    out = static_cast<T>(n);
    return true;
  }
  return refuse(v, field, type, error);
}

bool takeText(const Json& v, std::string_view field, std::optional<std::string>& out, std::string& error) {
  if (!v.is_string()) return refuse(v, field, "string", error);
  out = v.get<std::string>();
  return true;
}

bool takeBrokers(const Json& v, Config& c, std::string& error) {
  if (!v.is_array()) return refuse(v, "brokers", "[]string", error);
  c.brokers.clear();
  for (const Json& x : v) {
    if (x.is_null()) {
      c.brokers.emplace_back();
      continue;
    }
    if (!x.is_string()) return refuse(x, "brokers", "string", error);
    c.brokers.push_back(x.get<std::string>());
  }
  return true;
}

bool take(std::string_view key, const Json& v, Config& c, std::string& error) {
  auto is = [&](const char* name) { return key.size() == strlen(name) && strncasecmp(key.data(), name, key.size()) == 0; };
  if (is("brokers")) return takeBrokers(v, c, error);
  if (is("clientId")) return takeText(v, "clientId", c.clientId, error);
  if (is("acks")) return takeInt(v, "acks", "int16", c.acks, error);
  if (is("retries")) return takeInt(v, "retries", "int", c.retries, error);
  if (is("compression")) return takeText(v, "compression", c.compression, error);
  if (is("batchSize")) return takeInt(v, "batchSize", "int", c.batchSize, error);
  if (is("lingerMs")) return takeInt(v, "lingerMs", "int", c.lingerMs, error);
  if (is("timeoutMs")) return takeInt(v, "timeoutMs", "int", c.timeoutMs, error);
  return true;
}

std::string codec(const std::string& name) {
  // Exact lower-case names only; anything else sends uncompressed.
  for (const char* known : {"gzip", "snappy", "lz4", "zstd"}) {
    if (name == known) return name;
  }
  return "none";
}

}  // namespace

bool DecodeConfig(const std::string& text, Config& c, std::string& error) {
  Json o;
  try {
    o = Json::parse(text);
  } catch (const Json::exception& e) {
    error = e.what();
    return false;
  }
  if (!o.is_object()) return refuse(o, "", "Config", error);
  for (auto it = o.begin(); it != o.end(); ++it) {
    // A null leaves the member as it was, like an absent key.
    if (it->is_null()) continue;
    if (!take(it.key(), *it, c, error)) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> Settings(const Config& c, Role role) {
  std::vector<std::pair<std::string, std::string>> s;
  std::string servers;
  for (const std::string& b : c.brokers) {
    if (!servers.empty()) servers += ',';
    servers += b;
  }
  s.emplace_back("bootstrap.servers", servers);
  if (c.clientId) s.emplace_back("client.id", *c.clientId);
  if (role == Role::Producer) {
    if (c.acks) s.emplace_back("acks", std::to_string(*c.acks));
    if (c.retries) s.emplace_back("retries", std::to_string(*c.retries));
    if (c.compression) s.emplace_back("compression.codec", codec(*c.compression));
    // Zero means no byte trigger, which is the client's own (large) default batch size.
    if (c.batchSize && *c.batchSize != 0) s.emplace_back("batch.size", std::to_string(*c.batchSize));
    if (c.lingerMs) s.emplace_back("linger.ms", std::to_string(*c.lingerMs));
    // A send blocks its script thread: it fails after a bounded time (beyond the flush
    // delay) instead of the client's five minutes, and a topic the cluster does not know
    // fails within seconds instead of waiting half a minute for it to appear.
    int64_t linger = c.lingerMs && *c.lingerMs > 0 ? *c.lingerMs : 0;
    s.emplace_back("message.timeout.ms", std::to_string(kSendTimeoutMs + linger));
    s.emplace_back("topic.metadata.propagation.max.ms", "3000");
  }
  if (c.timeoutMs) {
    // The client takes no dial time-out under a second; a shorter positive one waits a
    // second. Zero and below are passed on for the client to refuse.
    int64_t t = *c.timeoutMs;
    if (t > 0 && t < 1000) t = 1000;
    s.emplace_back("socket.connection.setup.timeout.ms", std::to_string(t));
  }
  return s;
}

}  // namespace zarn::kafka
