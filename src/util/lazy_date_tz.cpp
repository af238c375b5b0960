// The zone-database library, opened on the first zone looked up by name: a script that
// keeps to UTC (or never makes a date) does without it and its start-up work. Its
// interface is C++: the three functions the zone code calls are defined here under their
// own names and forward to the library's, looked up by their mangled names.
#include <date/tz.h>

#include <string>

#include "util/lazy_library.h"

ZARN_LAZY_LIBRARY(DateTz, "libdate-tz.so.3")

namespace zarn {
std::string OpenZoneLibrary() { return OpenLazyLibrary(DateTzSoname); }
}  // namespace zarn

const date::time_zone* date::current_zone() {
  using Fn = const time_zone* (*)();
  static const Fn real = reinterpret_cast<Fn>(::zarn::LazySymbol(DateTz(), "_ZN4date12current_zoneEv"));
  return real();
}

const date::time_zone* date::locate_zone(std::string_view name) {
  using Fn = const time_zone* (*)(std::string_view);
  static const Fn real = reinterpret_cast<Fn>(
      ::zarn::LazySymbol(DateTz(), "_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE"));
  return real(name);
}

// A member function takes its object as the first argument in the C++ ABI (after the
// address of a result returned in memory, as for a plain function).
date::sys_info date::time_zone::get_info_impl(sys_seconds tp) const {
  using Fn = sys_info (*)(const time_zone*, sys_seconds);
  static const Fn real = reinterpret_cast<Fn>(::zarn::LazySymbol(
      DateTz(),
      "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_8durationIlSt5ratioILl1ELl1EEEEEE"));
  return real(this, tp);
}
