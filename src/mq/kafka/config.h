#pragma once
// The configuration record shared by the producer and the consumer, and its translation
// into client settings.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::kafka {

// A member is empty when its key is absent (or null): the client's own default stays.
struct Config {
  std::vector<std::string> brokers;
  std::optional<std::string> clientId;
  std::optional<int16_t> acks;
  std::optional<int64_t> retries;
  std::optional<std::string> compression;
  std::optional<int64_t> batchSize;
  std::optional<int64_t> lingerMs;
  std::optional<int64_t> timeoutMs;
};

// Decodes the JSON text of the configuration object; keys match exactly or else in any
// case, unknown keys are ignored. False with the decoder's text.
bool DecodeConfig(const std::string& json, Config& c, std::string& error);

enum class Role { Producer, Consumer };

// The client settings (name, value) that the record gives for a role, in the order they
// are written.
std::vector<std::pair<std::string, std::string>> Settings(const Config& c, Role role);

}  // namespace zarn::kafka
