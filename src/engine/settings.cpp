/*
 * Fills the one process-wide Settings object and formats what is derived from it. The start-up
 * step creates the thread pool, then takes the home path and an optional version from the
 * environment, and InitGlobalVars later adds the main script's path and start time. Version texts
 * from the environment and from SetVersion go through the same applyVersion, so both follow one
 * rule. PrintServerAddr stands apart: it reads the machine's network interfaces and leaves the
 * settings alone.
 */
#include "engine/settings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "util/startup.h"
#include "util/thread_pool.h"

namespace zarn {

// Built on the first call, so a start-up step can use it whatever order the source files are
// initialised in.
Settings& GlobalSettings() {
  static Settings s;
  return s;
}

void InitGlobalVars(std::string_view path) {
  Settings& s = GlobalSettings();
  s.StartTime = std::chrono::system_clock::now();
  std::error_code ec;
  // Works on the text of the path: the script need not exist and symbolic links stay unresolved.
  // From /srv, "./a/../main.js" becomes "/srv/main.js".
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) throw std::runtime_error(ec.message());
  s.MainPath = abs.lexically_normal().string();
}

namespace {

// Keeps empty parts, so n dots give n + 1 parts: "1..2" yields "1", "" and "2", and an empty text
// yields one empty part.
std::vector<std::string_view> splitDots(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A decimal integer with an optional sign; not an integer counts 0, out of range the limit.
int64_t parsePart(std::string_view p) {
  std::string_view digits = p;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  // Parsing starts after the sign, because from_chars takes no '+'. The value is therefore not
  // negative here, and negating it below can't overflow.
  auto r = std::from_chars(p.data() + (p.size() - digits.size()), p.data() + p.size(), v);
  if (r.ec == std::errc::result_out_of_range) return neg ? INT64_MIN : INT64_MAX;
  return neg ? -v : v;
}

// Applies a three-part version; false when the text does not have three parts.
bool applyVersion(std::string_view v) {
  // An empty text counts as accepted and leaves the version as it was.
  if (v.empty()) return true;
  auto parts = splitDots(v);
  if (parts.size() != 3) return false;
  Settings& s = GlobalSettings();
  // Keeps the low byte of each part: "1.300.x" is stored as 1, 44, 0, since 300 & 0xff is 44 and
  // "x" counts 0.
  for (int i = 0; i < 3; i++) s.Version[i] = static_cast<uint8_t>(parsePart(parts[i]) & 0xff);
  return true;
}

std::string homeFolder(std::string& err) {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  err = "$HOME is not defined";
  return {};
}

}  // namespace

void SetVersion(std::string_view v) {
  if (!applyVersion(v)) std::printf("版本号格式错误\n");
}

std::string GetVersion() {
  const Settings& s = GlobalSettings();
  char buf[32];
  std::snprintf(buf, sizeof buf, "v%d.%d.%d", s.Version[0], s.Version[1], s.Version[2]);
  return buf;
}

std::string PrintServerAddr(std::string_view listen) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    bool loopback = false;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      // A mapped address carries its IPv4 form in the last four bytes, hence the offset 12; other
      // IPv6 addresses are not listed.
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      loopback = in6->sin6_addr.s6_addr[12] == 127;
    } else {
      continue;
    }
    out += loopback ? "\tLocal:   http://" : "\tNetWork: http://";
    out += buf;
    out += listen;
    out += "\n";
  }
  freeifaddrs(list);
  return out;
}

// The pool first, then the environment; the entry's own step sets the built-in version.
ZARN_STARTUP(Settings, 0) {
  DefThreadPool();
  Settings& s = GlobalSettings();
  std::string path;
  if (const char* p = std::getenv("ZARN_PATH"); p && *p) {
    path = p;
  } else {
    std::string err;
    path = homeFolder(err);
    if (path.empty()) {
      std::printf("无法获取用户主目录: %s\n", err.c_str());
      // Both paths stay empty, and ZARN_VERSION is not looked at.
      return;
    }
  }
  s.ZarnPath = path;
  s.ZarnModulesPath = (std::filesystem::path(path) / "zarn_modules").lexically_normal().string();
  if (const char* v = std::getenv("ZARN_VERSION"); v && *v) {
    if (!applyVersion(v)) std::printf("Invalid version format\n");
  }
}

}  // namespace zarn
