// libcurl, opened on first use: it brings some twenty libraries of its own (TLS, LDAP,
// Kerberos, SSH, IDN...) that a script without HTTP never needs.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "util/lazy_library.h"

ZARN_LAZY_LIBRARY(Curl, "libcurl.so.4")

ZARN_LAZY(Curl, CURLcode, curl_global_init, (long flags), (flags))
ZARN_LAZY(Curl, CURL*, curl_easy_init, (), ())
ZARN_LAZY(Curl, void, curl_easy_cleanup, (CURL * h), (h))
ZARN_LAZY(Curl, void, curl_easy_reset, (CURL * h), (h))
ZARN_LAZY(Curl, CURLcode, curl_easy_perform, (CURL * h), (h))
ZARN_LAZY(Curl, const char*, curl_easy_strerror, (CURLcode c), (c))
ZARN_LAZY(Curl, char*, curl_easy_escape, (CURL * h, const char* s, int n), (h, s, n))
ZARN_LAZY(Curl, char*, curl_easy_unescape, (CURL * h, const char* s, int n, int* out), (h, s, n, out))
ZARN_LAZY(Curl, void, curl_free, (void* p), (p))
ZARN_LAZY(Curl, curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s))
ZARN_LAZY(Curl, void, curl_slist_free_all, (curl_slist * l), (l))
ZARN_LAZY(Curl, CURLU*, curl_url, (), ())
ZARN_LAZY(Curl, void, curl_url_cleanup, (CURLU * u), (u))
ZARN_LAZY(Curl, CURLUcode, curl_url_get, (CURLU * u, CURLUPart p, char** out, unsigned int f), (u, p, out, f))
ZARN_LAZY(Curl, CURLUcode, curl_url_set, (CURLU * u, CURLUPart p, const char* s, unsigned int f), (u, p, s, f))
ZARN_LAZY(Curl, const char*, curl_url_strerror, (CURLUcode c), (c))
// The reverse proxy's shared connection cache.
ZARN_LAZY(Curl, CURLSH*, curl_share_init, (), ())
ZARN_LAZY(Curl, CURLSHcode, curl_share_cleanup, (CURLSH * s), (s))

// The two variadic calls take exactly one more argument: a long, a pointer or a curl_off_t,
// all passed the same way (one integer register) on the 64-bit Linux targets.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

#define ZARN_LAZY_ONE_MORE(name, Tag)                                                 \
  extern "C" CURLcode name(CURL* h, Tag tag, ...) {                                   \
    using Fn = CURLcode (*)(CURL*, Tag, ...);                                         \
    static const Fn real = reinterpret_cast<Fn>(zarn::LazySymbol(Curl(), #name));     \
    va_list ap;                                                                       \
    va_start(ap, tag);                                                                \
    void* arg = va_arg(ap, void*);                                                    \
    va_end(ap);                                                                       \
    return real(h, tag, arg);                                                         \
  }

ZARN_LAZY_ONE_MORE(curl_easy_setopt, CURLoption)
ZARN_LAZY_ONE_MORE(curl_easy_getinfo, CURLINFO)

// Like the two above: one more argument (a function pointer, a pointer or an int).
extern "C" CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  using Fn = CURLSHcode (*)(CURLSH*, CURLSHoption, ...);
  static const Fn real = reinterpret_cast<Fn>(zarn::LazySymbol(Curl(), "curl_share_setopt"));
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return real(s, option, arg);
}
