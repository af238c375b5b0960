#pragma once
// The options record of `open` and its translation into transport settings.
#include <cstdint>
#include <string>
#include <vector>

#include "database/etcd/conn.h"

namespace zarn::etcd {

struct Config {
  std::vector<std::string> Endpoints;
  int64_t AutoSyncInterval = 0;
  int64_t DialTimeout = 0;
  int64_t DialKeepAliveTime = 0;
  int64_t DialKeepAliveTimeout = 0;
  std::string Username;
  std::string Password;
  std::string CertFile;
  std::string KeyFile;
  std::string CaFile;
  bool RejectOldCluster = false;
  bool PermitWithoutStream = false;
  uint64_t MaxUnaryRetries = 0;
  int64_t BackoffWaitBetween = 0;
  double BackoffJitterFraction = 0;
};

// Decodes the JSON text of the options object; false with the decoder's text.
bool DecodeConfig(const std::string& json, Config& c, std::string& error);
// Client settings from the record; false with the text of a refused setting or of the
// certificate files.
bool GetConfig(const Config& c, Settings& s, std::string& error);
// Checks the client certificate pair and the trusted roots that the record names.
bool getTls(const Config& c, Settings& s, std::string& error);

}  // namespace zarn::etcd
