#pragma once
// The classes of the native module "http". Each part (server, client, limiter, proxy)
// registers its class constructor from its own folder (ZARN_HTTP_CLASS, a static
// registration that only records the pointer); at start-up the module builds a
// DefaultClass per entry and exports them in kHttpExportOrder.
#include <string_view>
#include <vector>

#include "value/native.h"
#include "value/src_record.h"

namespace zarn {

inline constexpr std::string_view kHttpExportOrder[] = {"HttpServer", "HttpClient", "RateLimiter", "ReverseProxy"};

struct HttpClassEntry {
  std::string_view name;
  NativeCtor ctor;
};

inline std::vector<HttpClassEntry>& HttpClasses() {
  static std::vector<HttpClassEntry> classes;
  return classes;
}

struct HttpClassRegistration {
  HttpClassRegistration(std::string_view name, NativeCtor ctor) { HttpClasses().push_back({name, ctor}); }
};

// The module record (built once at start-up).
Module* NewHttpModule();

}  // namespace zarn

#define ZARN_HTTP_CLASS_CAT2(a, b) a##b
#define ZARN_HTTP_CLASS_CAT(a, b) ZARN_HTTP_CLASS_CAT2(a, b)
// ZARN_HTTP_CLASS("HttpServer", NewHttpServer);
#define ZARN_HTTP_CLASS(name, ctor) \
  static ::zarn::HttpClassRegistration ZARN_HTTP_CLASS_CAT(zarn_http_class_, __LINE__)(name, ctor)
