#include "value/cell.h"

#include <cstdlib>

#include "value/string.h"

namespace zarn {

// Defaults for capabilities a cell does not answer. Callers test the capability bit
// first, so reaching one of these is a wiring fault of the concrete type.
String* Cell::ToString(Context*) { return String::New(std::string("[object ") + std::string(GetName()) + "]"); }
double Cell::ToNumber() { return std::nan(""); }
bool Cell::ToBool() { return true; }
Value Cell::Call(int, Args, Context*) { return Value::Undefined(); }
Value Cell::Constructor(Args, Context*) { return Value::Undefined(); }
Value Cell::GetUserProperty(String*, Context*) { return Value::Empty(); }
void Cell::SetUserProperty(String*, Value, Context*) {}
Value Cell::DeleteUserProperty(String*, Context*) { return Value::Undefined(); }
const PropertyTable* Cell::GetLocalProperties() const { return nullptr; }
Iterator* Cell::GetIterator() { return nullptr; }
std::string Cell::Print(Context*) { return std::string(GetName()); }
void Cell::MarshalJSON(std::string& out) { out += "null"; }
std::string Cell::Binary() { return {}; }
void Cell::MarshalBin(std::string&) const {}

}  // namespace zarn
