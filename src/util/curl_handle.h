#pragma once
// libcurl handles for every connector. Its global set-up costs a few milliseconds, so it
// is done on the first handle instead of at start-up, once for the whole process.
#include <curl/curl.h>

#include <mutex>

namespace zarn {

inline void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

inline CURL* NewCurlHandle() {
  CurlGlobalInit();
  return curl_easy_init();
}

}  // namespace zarn
