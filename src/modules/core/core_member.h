#pragma once
// The members of the native module "core". Each member folder registers the constructor
// of its object here (ZARN_CORE_MEMBER, a static registration that only records the
// pointer); at start-up the module builds every registered member once and exports them in
// kCoreMemberOrder, so a member is added by its own folder alone.
#include <string_view>
#include <vector>

#include "value/value.h"

namespace zarn {

using CoreMemberCtor = Value (*)();

struct CoreMemberEntry {
  std::string_view name;
  CoreMemberCtor make;
};

// The export order of "core"; members outside this list follow in name order.
inline constexpr std::string_view kCoreMemberOrder[] = {"math", "numbers", "objects", "system",
                                                        "path",  "fs",      "net",     "crypto"};

// Filled by static registrations before main, read once at start-up.
inline std::vector<CoreMemberEntry>& CoreMembers() {
  static std::vector<CoreMemberEntry> members;
  return members;
}

struct CoreMemberRegistration {
  CoreMemberRegistration(std::string_view name, CoreMemberCtor make) { CoreMembers().push_back({name, make}); }
};

}  // namespace zarn

#define ZARN_CORE_MEMBER_CAT2(a, b) a##b
#define ZARN_CORE_MEMBER_CAT(a, b) ZARN_CORE_MEMBER_CAT2(a, b)
// ZARN_CORE_MEMBER("math", NewUtilMathValue);
#define ZARN_CORE_MEMBER(name, make)                                                        \
  static ::zarn::CoreMemberRegistration ZARN_CORE_MEMBER_CAT(zarn_core_member_, __LINE__)( \
      name, make)
