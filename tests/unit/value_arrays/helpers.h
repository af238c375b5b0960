// Shared helpers of the array and byte-stream tests: method calls through the method tables,
// raised errors as "Name: message", fake script functions and scripted byte streams.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "value/array.h"
#include "value/buffer.h"
#include "value/error.h"
#include "value/native.h"
#include "value/stream.h"

namespace zarn::testing {

inline Value Num(double d) { return Value::Number(d); }
inline Value Str(std::string_view s) { return String::New(s); }

// The value a read of `name` from the value's method table gives (a bound function).
Value GetMethod(Value self, std::string_view name);
// Reads `name` from the value's method table and calls it (a getter's value is returned).
Value CallMethod(Value self, std::string_view name, std::vector<Value> args = {});
// "Name: message" of the Error the call raises, or "" when it raises nothing.
std::string Raised(const std::function<void()>& f);
// The array as "[a, b, <empty>, ...]" using the plain text of each element.
std::string Show(Array* a);
std::string Show(Value v);
Array* Arr(std::vector<Value> items);
Array* Nums(std::vector<double> items);

// A script function for the callback methods: runs a C++ callable through the engine hook.
Value FakeFunction(std::function<Value(Args)> body);
// Installs the fake engine's runFunction (idempotent).
void InstallFakeEngine();

// A byte stream that hands out prepared chunks, one per Read; the last chunk may come
// together with the end of the data.
class ScriptedReader final : public Cell, public ByteReader {
 public:
  ScriptedReader(std::vector<std::string> chunks, bool eofWithLast)
      : Cell(Kind::Native, 0), eofWithLast_(eofWithLast) {
    for (auto& c : chunks) chunks_.emplace_back(c.data(), c.size());
  }
  std::string_view GetName() const override { return "scripted"; }
  IoStatus Read(char* buf, size_t n) override;
  int reads = 0;

 private:
  GcVector<GcString> chunks_;
  size_t next_ = 0, off_ = 0;
  bool eofWithLast_;
};

}  // namespace zarn::testing
