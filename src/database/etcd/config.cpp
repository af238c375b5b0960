// Decoding of the `open` options and the TLS files.
#include "database/etcd/config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "util/json_kind.h"

namespace zarn::etcd {

namespace {

using Json = nlohmann::ordered_json;

// The field is named by its option key, as in Config.dialTimeout, so the message matches what the
// script wrote.
std::string refused(const Json& v, std::string_view field, std::string_view type) {
  return "json: cannot unmarshal " + JsonKind(v) + " into field Config." + std::string(field) + " of type " +
         std::string(type);
}

bool takeInt(const Json& v, std::string_view field, int64_t& out, std::string& error) {
  // The parser stores negative numbers as signed and the others as unsigned, and is_number_integer
  // holds for both, hence two separate branches. A fraction, even 5.0, fits neither and is
  // refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  // The limit keeps the cast from wrapping: 9223372036854775807 is accepted, one more is refused.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  error = refused(v, field, "int64");
  return false;
}

bool takeUint(const Json& v, std::string_view field, uint64_t& out, std::string& error) {
  // A parsed negative number has the signed kind, so this one test refuses negatives, fractions
  // and other types together.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  error = refused(v, field, "uint");
  return false;
}

bool takeText(const Json& v, std::string_view field, std::string& out, std::string& error) {
  if (!v.is_string()) {
    error = refused(v, field, "string");
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool takeBool(const Json& v, std::string_view field, bool& out, std::string& error) {
  // No conversion is tried: 1 and "true" are both refused.
  if (!v.is_boolean()) {
    error = refused(v, field, "bool");
    return false;
  }
  out = v.get<bool>();
  return true;
}

// One accepted option: its key and the function that checks a value and stores it in the Config.
// The plain function pointer works because the lambdas in the table capture nothing.
struct Field {
  const char* key;
  bool (*take)(const Json& v, Config& c, std::string& error);
};

// The option key serves both for the lookup and for the error text, so the two cannot drift apart.
// A new option needs an entry here and a member in Config.
#define ETCD_INT(name, member) \
  {name, [](const Json& v, Config& c, std::string& e) { return takeInt(v, name, c.member, e); }}
#define ETCD_TEXT(name, member) \
  {name, [](const Json& v, Config& c, std::string& e) { return takeText(v, name, c.member, e); }}
#define ETCD_BOOL(name, member) \
  {name, [](const Json& v, Config& c, std::string& e) { return takeBool(v, name, c.member, e); }}

const Field kFields[] = {
    {"endpoints",
     [](const Json& v, Config& c, std::string& e) {
       if (!v.is_array()) {
         e = refused(v, "endpoints", "[]string");
         return false;
       }
       // The given list replaces the earlier one instead of adding to it, also when the option
       // appears again in other letter case.
       c.Endpoints.clear();
       for (const Json& x : v) {
         if (x.is_null()) {
           c.Endpoints.emplace_back();
           continue;
         }
         if (!x.is_string()) {
           e = refused(x, "endpoints", "string");
           return false;
         }
         c.Endpoints.push_back(x.get<std::string>());
       }
       return true;
     }},
    ETCD_INT("autoSyncInterval", AutoSyncInterval),
    ETCD_INT("dialTimeout", DialTimeout),
    ETCD_INT("dialKeepAliveTime", DialKeepAliveTime),
    ETCD_INT("dialKeepAliveTimeout", DialKeepAliveTimeout),
    ETCD_TEXT("username", Username),
    ETCD_TEXT("password", Password),
    ETCD_TEXT("certFile", CertFile),
    ETCD_TEXT("keyFile", KeyFile),
    ETCD_TEXT("caFile", CaFile),
    ETCD_BOOL("rejectOldCluster", RejectOldCluster),
    ETCD_BOOL("permitWithoutStream", PermitWithoutStream),
    {"maxUnaryRetries",
     [](const Json& v, Config& c, std::string& e) { return takeUint(v, "maxUnaryRetries", c.MaxUnaryRetries, e); }},
    ETCD_INT("backoffWaitBetween", BackoffWaitBetween),
    {"backoffJitterFraction",
     [](const Json& v, Config& c, std::string& e) {
       // Whole numbers are accepted too; GetConfig limits the range later.
       if (!v.is_number()) {
         e = refused(v, "backoffJitterFraction", "float64");
         return false;
       }
       c.BackoffJitterFraction = v.get<double>();
       return true;
     }},
};

#undef ETCD_INT
#undef ETCD_TEXT
#undef ETCD_BOOL

// An exact match is looked for in the whole table before letter case is ignored. Null tells the
// caller that the key is unknown.
const Field* findField(const std::string& key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : kFields) {
    if (strcasecmp(key.c_str(), f.key) == 0) return &f;
  }
  return nullptr;
}

long millis(int64_t seconds) {
  if (seconds <= 0) return 0;
  // The seconds are capped before the multiplication, so the product cannot overflow a long: 3
  // gives 3000, a huge value gives nearly the largest long, and zero or less gives 0.
  constexpr int64_t kMax = std::numeric_limits<long>::max() / 1000;
  return static_cast<long>(std::min(seconds, kMax) * 1000);
}

std::string sslText() {
  // Takes the oldest error in OpenSSL's queue for this thread and drops the rest, so that a later
  // failure does not report a leftover.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool openFile(const std::string& path, File& f, std::string& error) {
  // reset closes the file held before, which lets one File serve the certificate, the key and the
  // CA file in turn.
  f.reset(std::fopen(path.c_str(), "rb"));
  if (!f) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool DecodeConfig(const std::string& json, Config& c, std::string& error) {
  // With exceptions turned off, malformed text comes back as a discarded value and is refused
  // together with JSON that is no object.
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "json: the options are not an object";
    return false;
  }
  // The members are visited in source order and a later one overwrites:
  // {"dialTimeout":1,"DIALTIMEOUT":2} leaves 2. Unknown keys are skipped. On failure the fields
  // taken before it stay written in c.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* f = findField(it.key());
    if (!f || it.value().is_null()) continue;  // null leaves a field as it is
    if (!f->take(it.value(), c, error)) return false;
  }
  return true;
}

// The client certificate and its key: both readable, and the key the certificate's own.
static bool checkPair(const Config& c, File& f, std::string& error) {
  if (!openFile(c.CertFile, f, error)) return false;
  // Reads the first certificate in the file, so the client's own has to come before any chain
  // certificates.
  X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
  if (!cert) {
    error = "tls: no certificate in " + c.CertFile + ": " + sslText();
    return false;
  }
  if (!openFile(c.KeyFile, f, error)) {
    X509_free(cert);
    return false;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr);
  if (!key) {
    X509_free(cert);
    error = "tls: no private key in " + c.KeyFile + ": " + sslText();
    return false;
  }
  bool match = X509_check_private_key(cert, key) == 1;
  // Both are freed before the result is examined, so neither way out below has anything left to
  // release.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!match) {
    // A mismatch leaves an entry in OpenSSL's error queue; clearing it keeps it out of the text of
    // a later failure.
    ERR_clear_error();
    error = "tls: private key does not match public key";
    return false;
  }
  return true;
}

// Any TLS file asks for TLS: trusted roots alone verify the cluster without a client
// certificate. Half a certificate pair is refused rather than dropped, so that a client
// meant to be on TLS never sends its credentials over a plain connection.
bool getTls(const Config& c, Settings& s, std::string& error) {
  // Set first and raised to true only at the end, so a failed check leaves s without TLS and
  // without new file paths.
  s.tls = false;
  if (c.CertFile.empty() && c.KeyFile.empty() && c.CaFile.empty()) return true;
  // The two tests differ exactly when one file of the pair is given and the other is not.
  if (c.CertFile.empty() != c.KeyFile.empty()) {
    error = "tls: certFile and keyFile must be given together";
    return false;
  }
  File f;
  if (!c.CertFile.empty() && !checkPair(c, f, error)) return false;
  if (!c.CaFile.empty()) {
    if (!openFile(c.CaFile, f, error)) return false;
    int roots = 0;
    // Counts the certificates to prove that the file is usable and frees each at once; s receives
    // the path, not the certificates. The loop ends with a failed read at the end of the file,
    // whose error is cleared below.
    while (X509* ca = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) {
      roots++;
      X509_free(ca);
    }
    ERR_clear_error();
    if (roots == 0) {
      error = "tls: no certificate could be read from " + c.CaFile;
      return false;
    }
  }
  s.tls = true;
  s.certFile = c.CertFile;
  s.keyFile = c.KeyFile;
  s.caFile = c.CaFile;
  return true;
}

namespace {
// True for http://127.x.x.x, http://localhost and http://[::1] endpoints.
bool isLoopbackUrl(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string host;
  if (start < url.size() && url[start] == '[') {
    size_t close = url.find(']', start);
    if (close == std::string::npos) return false;
    host = url.substr(start + 1, close - start - 1);
  } else {
    size_t end = url.find_first_of(":/", start);
    host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  if (strcasecmp(host.c_str(), "localhost") == 0 || host == "::1") return true;
  return host.rfind("127.", 0) == 0;
}
}  // namespace

bool GetConfig(const Config& c, Settings& s, std::string& error) {
  // Has to come first: the default scheme, the refusal of plain http and the login check below
  // depend on s.tls.
  if (!getTls(c, s, error)) return false;
  if (c.Endpoints.empty()) {
    error = "etcdclient: no available endpoints";
    return false;
  }
  s.endpoints.clear();
  for (const std::string& e : c.Endpoints) {
    std::string url = e;
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
      url = (s.tls ? "https://" : "http://") + url;
    } else {
      std::string name = url.substr(0, scheme);
      if (strcasecmp(name.c_str(), "http") != 0 && strcasecmp(name.c_str(), "https") != 0) {
        error = "etcdclient: endpoint " + e + ": unsupported scheme " + name;
        return false;
      }
      // One plain endpoint among several is enough to refuse the whole configuration.
      if (s.tls && strcasecmp(name.c_str(), "http") == 0) {
        error = "etcdclient: endpoint " + e + ": plain http while TLS files are given";
        return false;
      }
    }
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    if (url.size() <= url.find("://") + 3) {
      error = "etcdclient: endpoint \"" + e + "\" names no host";
      return false;
    }
    s.endpoints.push_back(std::move(url));
  }
  s.dialTimeoutMs = millis(c.DialTimeout);
  // Stays in seconds, unlike the dial timeout. The cap of 2^30 fits a 32-bit integer, and zero or
  // less is stored as 0.
  s.keepAliveTimeS = c.DialKeepAliveTime > 0 ? static_cast<long>(std::min<int64_t>(c.DialKeepAliveTime, 1 << 30)) : 0;
  s.keepAliveTimeoutS =
      c.DialKeepAliveTimeout > 0 ? static_cast<long>(std::min<int64_t>(c.DialKeepAliveTimeout, 1 << 30)) : 0;
  s.username = c.Username;
  s.password = c.Password;
  // A login sent over plain http could be read on the way; only this machine's own
  // loopback is trusted without TLS.
  if (!s.tls && !s.username.empty()) {
    // Every endpoint must pass, since any of them may be the one that receives the login.
    for (const std::string& url : s.endpoints) {
      if (!isLoopbackUrl(url)) {
        error = "etcdclient: endpoint " + url + ": credentials need TLS (plain http is only for this machine)";
        return false;
      }
    }
  }
  // For these three retry settings zero or less means not given, and s keeps the value it came
  // with. A jitter above 1 is cut to 1, so 2.5 is stored as 1.0.
  if (c.MaxUnaryRetries > 0) s.maxUnaryRetries = c.MaxUnaryRetries;
  if (c.BackoffWaitBetween > 0) s.backoffWaitMs = millis(c.BackoffWaitBetween);
  if (c.BackoffJitterFraction > 0 && std::isfinite(c.BackoffJitterFraction))
    s.backoffJitter = std::min(c.BackoffJitterFraction, 1.0);
  return true;
}

}  // namespace zarn::etcd
