// The global error classes TypeError, Error, SyntaxError, ReferenceError and RangeError.
#include <cstddef>

#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"

namespace zarn {

namespace {

// (message?, name?): the class name unless a second argument names the error; the
// message and name are the arguments' text forms (an argument without one raises).
template <size_t I>
Value constructError(Args args, Context* ctx) {
  std::string_view name = kErrorClassNames[I];
  if (args.empty()) return NewError(name, "", ctx);
  String* message = ToString(args[0], ctx);
  if (args.size() == 1) return NewError(name, message->view(), ctx);
  String* given = ToString(args[1], ctx);
  return NewError(given->view(), message->view(), ctx);
}

template <size_t... I>
void registerErrorClasses(std::index_sequence<I...>) {
  (RegisterGlobal(kErrorClassNames[I], GcNew<DefaultClass>(Intern(kErrorClassNames[I]), &constructError<I>)), ...);
}

}  // namespace

ZARN_STARTUP(Values, 40) {
  registerErrorClasses(std::make_index_sequence<std::size(kErrorClassNames)>{});
}

}  // namespace zarn
