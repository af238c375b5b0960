// Placeholder bodies; errors and stacks are completed with the value kernel.
#include "value/error.h"

namespace zarn {
String* Error::ToString(Context*) { return String::New(name_->str() + " : " + message_->str()); }
std::string Error::Print(Context*) { return "\x1b[31m" + name_->str() + ":" + message_->str() + "\x1b[0m"; }
const PropertyTable* Error::GetLocalProperties() const { return nullptr; }
Error* NewError(std::string_view name, std::string_view message, std::initializer_list<Context*>) {
  return GcNew<Error>(String::New(name), String::New(message));
}
Error* NewError(std::string_view name, std::string_view message, Context* ctx) { return NewError(name, message, {ctx}); }
Error* NewTypeError(std::string_view m, Context* c) { return NewError("TypeError", m, c); }
Error* NewSyntaxError(std::string_view m, Context* c) { return NewError("SyntaxError", m, c); }
Error* NewRangeError(std::string_view m, Context* c) { return NewError("RangeError", m, c); }
GcVector<String*> errorGetStack(const Error*) { return {}; }
void Throw(Value v) { throw ScriptException(v); }
void ThrowError(std::string_view n, std::string_view m, Context* c) { Throw(NewError(n, m, c)); }
void ThrowTypeError(std::string_view m, Context* c) { Throw(NewTypeError(m, c)); }
void ThrowRangeError(std::string_view m, Context* c) { Throw(NewRangeError(m, c)); }
void ThrowSyntaxError(std::string_view m, Context* c) { Throw(NewSyntaxError(m, c)); }
}  // namespace zarn
