#pragma once
// The operator codes: one table read by the compiler, the compiled-code encoder, the engine
// and the operators themselves, so a code can never mean two things in two places.
#include <cstdint>
#include <string_view>

namespace zarn {

// X(Name, code, symbol, operands): operands is 1 for the unary codes (the engine passes the
// one operand as the left and no right operand), 2 otherwise, 0 for codes that have no
// operator here (34 is unused; `??` is evaluated by the engine alone).
#define ZARN_OPERATES(X)               \
  X(Plus, 10, "+", 2)                  \
  X(Minus, 11, "-", 2)                 \
  X(Multiply, 12, "*", 2)              \
  X(Divide, 13, "/", 2)                \
  X(Modules, 14, "%", 2)               \
  X(Power, 15, "**", 2)                \
  X(Equals, 16, "==", 2)               \
  X(IdentityEquals, 17, "===", 2)      \
  X(NotEquals, 18, "!=", 2)            \
  X(IdentityNotEquals, 19, "!==", 2)   \
  X(MoreThan, 20, ">", 2)              \
  X(LessThan, 21, "<", 2)              \
  X(GreaterThanEquals, 22, ">=", 2)    \
  X(LessThanEquals, 23, "<=", 2)       \
  X(And, 24, "&&", 2)                  \
  X(Or, 25, "||", 2)                   \
  X(Not, 26, "!", 1)                   \
  X(BitAnd, 27, "&", 2)                \
  X(BitOr, 28, "|", 2)                 \
  X(BitXOr, 29, "^", 2)                \
  X(BitNot, 30, "~", 1)                \
  X(LeftShift, 31, "<<", 2)            \
  X(RightShift, 32, ">>", 2)           \
  X(RightShiftLogical, 33, ">>>", 2)   \
  X(Unused, 34, "", 0)                 \
  X(Nullish, 35, "??", 0)              \
  X(UnaryMinus, 36, "-", 1)            \
  X(UnaryPlus, 37, "+", 1)             \
  X(In, 38, "in", 2)

enum Operate : uint8_t {
#define ZARN_OPERATE_ENUM(name, code, sym, n) Op##name = code,
  ZARN_OPERATES(ZARN_OPERATE_ENUM)
#undef ZARN_OPERATE_ENUM
};

inline constexpr int kOperateFirst = 10;
inline constexpr int kOperateLast = 38;

// The codes whose single operand the engine passes as the left operand, in this order.
inline constexpr uint8_t kUnaryOperates[4] = {OpNot, OpUnaryMinus, OpUnaryPlus, OpBitNot};

constexpr bool IsUnaryOperate(int code) {
  return code == OpNot || code == OpUnaryMinus || code == OpUnaryPlus || code == OpBitNot;
}

// "Plus", "BitXOr", ...; empty for a code outside the table.
constexpr std::string_view OperateName(int code) {
  switch (code) {
#define ZARN_OPERATE_NAME(name, code, sym, n) \
  case code:                                  \
    return #name;
    ZARN_OPERATES(ZARN_OPERATE_NAME)
#undef ZARN_OPERATE_NAME
  }
  return {};
}

// The source symbol ("+", ">>>", "in"); empty for 34 and codes outside the table.
constexpr std::string_view OperateSymbol(int code) {
  switch (code) {
#define ZARN_OPERATE_SYMBOL(name, code, sym, n) \
  case code:                                    \
    return sym;
    ZARN_OPERATES(ZARN_OPERATE_SYMBOL)
#undef ZARN_OPERATE_SYMBOL
  }
  return {};
}

}  // namespace zarn
