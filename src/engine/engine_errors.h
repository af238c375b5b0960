/*
 * Supplies fixed message texts that the execution loop passes to the throw helpers, which set the
 * error's type, and adds the helper for ReferenceError.
 */
#pragma once
// The engine's own error texts, in one place.
#include <string_view>

#include "value/error.h"

namespace zarn {

inline constexpr std::string_view kMsgConstAssign = "不能给常量变量赋值";
inline constexpr std::string_view kMsgNotClass = "不是 class 类型";
inline constexpr std::string_view kMsgNotFunction = " 不是 function 类型";
inline constexpr std::string_view kMsgThisUndefined = "this 未定义";
inline constexpr std::string_view kMsgIllegalBreak = "非法的break语句";
inline constexpr std::string_view kMsgIllegalContinue = "非法的continue语句";
// Ends in a colon because refuseCommand appends the record's numeric code.
inline constexpr std::string_view kMsgUnsupportedCommand = "不支持的运算指令:";
inline constexpr std::string_view kMsgSpreadUnsupported = "该类型不支持解构";
// Shared by two guards in exec.cpp: the native stack limit and the kMaxDepth nesting count.
inline constexpr std::string_view kMsgStackExceeded = "Maximum call stack size exceeded";
inline constexpr std::string_view kMsgOutOfMemory = "内存不足";

[[noreturn]] inline void ThrowReferenceError(std::string_view message, Context* ctx) {
  ThrowError("ReferenceError", message, ctx);
}

}  // namespace zarn
