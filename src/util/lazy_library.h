#pragma once
// Libraries only some scripts need (libcurl's dozens of dependencies among them) are opened
// on their first call instead of by the dynamic loader at every start. A file of forwarders
// defines each function the code calls, under its own name, and forwards to the library
// opened here.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zarn {

// The library (its own dependencies stay out of the global symbol scope). One that cannot
// be opened ends the process with the loader's message and status 127, as a missing linked
// library would at start.
void* LazyLibrary(const char* soname);
// A function of that library; a missing one ends the process the same way.
void* LazySymbol(void* library, const char* name);
// Opens the library ahead of its forwarders, so that a module can raise its absence as an
// error of the script instead: the loader's message (which names the library), or "" once
// it is open.
std::string OpenLazyLibrary(const char* soname);

}  // namespace zarn

// ZARN_LAZY_LIBRARY(lib, soname) defines `lib()`, the handle, opened on its first call, and
// `lib##Soname`, the name, for the module's own OpenLazyLibrary call.
// ZARN_LAZY(lib, ret, name, (params), (args)) defines `name` to forward to the library's own.
#define ZARN_LAZY_LIBRARY(lib, soname)                   \
  [[maybe_unused]] static constexpr const char* lib##Soname = soname; \
  static void* lib() {                                   \
    static void* const handle = ::zarn::LazyLibrary(soname); \
    return handle;                                       \
  }

#define ZARN_LAZY(lib, ret, name, params, args)                                       \
  extern "C" ret name params {                                                        \
    using Fn = ret(*) params;                                                         \
    static const Fn real = reinterpret_cast<Fn>(::zarn::LazySymbol(lib(), #name));   \
    return real args;                                                                 \
  }
