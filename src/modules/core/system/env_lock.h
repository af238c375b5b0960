#pragma once
// The C library's environment is not safe to change while another thread reads it: every
// read and change made by this module, and every child start (which copies it), holds
// this lock.
#include <mutex>
#include <string>
#include <string_view>

namespace zarn {

std::mutex& EnvLock();
// The variable's value ("" when unset), read under the lock.
std::string GetEnvLocked(std::string_view name);

}  // namespace zarn
