// Placeholder forms of String until the string methods land (owned by the text methods).
#include "value/json.h"
#include "value/string.h"

namespace zarn {
double String::ToNumber() { return 0; }
std::string String::Print(Context*) { return "\x1b[32m" + str() + "\x1b[0m"; }
void String::MarshalJSON(std::string& out) { AppendJsonString(out, view()); }
const PropertyTable* String::GetLocalProperties() const { return nullptr; }
Iterator* String::GetIterator() { return nullptr; }
}  // namespace zarn
