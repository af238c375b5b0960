#pragma once
// The closed sets of compiled code: the 21 instruction records with their tags and the
// control codes. The compiler, the encoder, the engine and the disassembler all read these
// tables, so a tag or a code can never mean two things in two places. The operator codes
// live beside the operators (value/operate.h) and are re-exported here.
#include <cstdint>
#include <string_view>

#include "value/operate.h"
#include "value/src_record.h"

namespace zarn {

// X(Name, tag, text, hasSrc): every record kind, its one-byte tag in compiled code, its
// name in the disassembly and whether it carries a source position.
//   Operate       the record is an operator code; applies it to the value stack
//   Command       a control code without position (101 103 108 109 110 112 113)
//   Block         nested list run in a fresh child context
//   Iteration     nested list run in a loop context (108)
//   CreateObject  nested list whose declared variables become a new object's properties
//   To            relative jump (1 = next record)
//   Array         pops count + spread count values into a new array
//   LoadVal       pushes a constant
//   LoadVar       pushes a variable
//   Cmd           a control code with position (102 104 105 106 107)
//   ModifyVar     pops and assigns an existing variable
//   CreateVar     pops and declares (empty name: the name is popped first)
//   ModifyProperty  stores a property (empty name: key from the stack)
//   Property      reads (or deletes) a property (empty name: key from the stack)
//   Call          pops arguments and callee, pushes the result
//   ImportModule  imports a module (held by reference, shared with the compiler)
//   ExportItem    exports a local variable
//   Function      pushes a new script function closed over the running context
//   Try           try / catch / finally
//   Skip          ends an optional chain
//   ForOf         one step of a for-of loop
#define ZARN_INSTRUCTS(X)                      \
  X(Operate, 20, "operate", false)             \
  X(Command, 21, "command", false)             \
  X(Block, 22, "block", false)                 \
  X(Iteration, 23, "iteration", false)         \
  X(CreateObject, 24, "createObject", false)   \
  X(To, 25, "to", false)                       \
  X(Array, 26, "array", false)                 \
  X(LoadVal, 27, "loadVal", true)              \
  X(LoadVar, 28, "loadVar", true)              \
  X(Cmd, 29, "cmd", true)                      \
  X(ModifyVar, 30, "modifyVar", true)          \
  X(CreateVar, 31, "createVar", true)          \
  X(ModifyProperty, 32, "modifyProperty", true) \
  X(Property, 33, "property", true)            \
  X(Call, 34, "call", true)                    \
  X(ImportModule, 35, "importModule", true)    \
  X(ExportItem, 36, "exportItem", true)        \
  X(Function, 37, "function", false)           \
  X(Try, 38, "try", false)                     \
  X(Skip, 39, "skip", false)                   \
  X(ForOf, 40, "forOf", false)

enum class Tag : uint8_t {
#define ZARN_TAG_ENUM(name, tag, text, src) name = tag,
  ZARN_INSTRUCTS(ZARN_TAG_ENUM)
#undef ZARN_TAG_ENUM
};

inline constexpr int kTagFirst = 20;
inline constexpr int kTagLast = 40;

constexpr bool IsTag(int t) { return t >= kTagFirst && t <= kTagLast; }

// "loadVar", ...; empty outside the table.
constexpr std::string_view TagName(Tag t) {
  switch (t) {
#define ZARN_TAG_NAME(name, tag, text, src) \
  case Tag::name:                           \
    return text;
    ZARN_INSTRUCTS(ZARN_TAG_NAME)
#undef ZARN_TAG_NAME
  }
  return {};
}

constexpr bool TagHasSrc(Tag t) {
  switch (t) {
#define ZARN_TAG_SRC(name, tag, text, src) \
  case Tag::name:                          \
    return src;
    ZARN_INSTRUCTS(ZARN_TAG_SRC)
#undef ZARN_TAG_SRC
  }
  return false;
}

// Which record carries a control code.
enum class CommandCarrier : uint8_t { None = 0, Command = 1, Cmd = 2 };

// X(Name, code, text, carrier): the control codes.
//   Spread         expands the popped array or object (...)
//   Break          break
//   Continue       continue
//   Throw          throw
//   This           this
//   ExportDefault  export default
//   ExportDecl     export of a declaration
//   While          loop test; also the kind of a loop context
//   If             conditional
//   Eos            end of statement: clears value stack, property names, spread count
//   FunctionCall   the kind of a function-call context; never a record
//   Return         return
//   Dup            pushes the top value again (an assignment whose value is used)
#define ZARN_COMMANDS(X)                         \
  X(Spread, 101, "spread", Command)              \
  X(Break, 102, "break", Cmd)                    \
  X(Continue, 103, "continue", Command)          \
  X(Throw, 104, "throw", Cmd)                    \
  X(This, 105, "this", Cmd)                      \
  X(ExportDefault, 106, "exportDefault", Cmd)    \
  X(ExportDecl, 107, "exportDecl", Cmd)          \
  X(While, 108, "while", Command)                \
  X(If, 109, "if", Command)                      \
  X(Eos, 110, "eos", Command)                    \
  X(FunctionCall, 111, "functionCall", None)     \
  X(Return, 112, "return", Command)             \
  X(Dup, 113, "dup", Command)

enum CommandCode : uint8_t {
#define ZARN_COMMAND_ENUM(name, code, text, carrier) Cmd##name = code,
  ZARN_COMMANDS(ZARN_COMMAND_ENUM)
#undef ZARN_COMMAND_ENUM
};

inline constexpr int kCommandFirst = 101;
inline constexpr int kCommandLast = 113;

// "eos", ...; empty for a code outside the table.
constexpr std::string_view CommandName(int code) {
  switch (code) {
#define ZARN_COMMAND_NAME(name, c, text, carrier) \
  case c:                                         \
    return text;
    ZARN_COMMANDS(ZARN_COMMAND_NAME)
#undef ZARN_COMMAND_NAME
  }
  return {};
}

constexpr CommandCarrier CommandCarrierOf(int code) {
  switch (code) {
#define ZARN_COMMAND_CARRIER(name, c, text, carrier) \
  case c:                                            \
    return CommandCarrier::carrier;
    ZARN_COMMANDS(ZARN_COMMAND_CARRIER)
#undef ZARN_COMMAND_CARRIER
  }
  return CommandCarrier::None;
}

// Call modes of the `call` record (same numbers as CallState).
enum CallMode : uint8_t { CallModePlain = 0, CallModeAsync = 1, CallModeSync = 2 };

constexpr std::string_view ModifierName(Modifier m) {
  switch (m) {
    case Modifier::None: return "none";
    case Modifier::Var: return "var";
    case Modifier::Let: return "let";
    case Modifier::Const: return "const";
  }
  return {};
}

}  // namespace zarn
