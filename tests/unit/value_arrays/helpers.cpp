/*
 * Calls script methods by name, turns values and exceptions into text that tests can compare, and
 * supplies fake callbacks and input streams. A missing method is recorded as a test failure and
 * yields undefined, so the test carries on. A fake function holds only an index into a shared,
 * locked list of bodies, and the engine hook installed here turns that index back into a call. The
 * scripted reader replays fixed chunks, so a test decides where reads split and how the end
 * arrives.
 */
#include "helpers.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "value/hooks.h"
#include "value/protocol.h"

namespace zarn::testing {

Value GetMethod(Value self, std::string_view name) {
  const PropertyTable* t = jsGetLocalProperties(self);
  const Property* p = t ? t->Find(Intern(name)) : nullptr;
  if (!p) {
    ADD_FAILURE() << "no method " << name;
    return Value::Undefined();
  }
  return ReadProperty(Intern(name), *p, self, nullptr);
}

Value CallMethod(Value self, std::string_view name, std::vector<Value> args) {
  const PropertyTable* t = jsGetLocalProperties(self);
  if (!t) ADD_FAILURE() << "no method table";
  const Property* p = t ? t->Find(Intern(name)) : nullptr;
  if (!p) {
    ADD_FAILURE() << "no method " << name;
    return Value::Undefined();
  }
  Value v = ReadProperty(Intern(name), *p, self, nullptr);
  // Only functions are invoked. Any other property is returned as read, and the arguments are
  // ignored.
  if (IsKind(v, Kind::DefaultFunction)) return v.As<DefaultFunction>()->Invoke(Args(args.data(), args.size()), nullptr);
  return v;
}

// Gives "Name: message" for an Error, "raised " and its text for any other thrown value, and ""
// when nothing is raised. Only ScriptException is caught; other C++ exceptions pass through.
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const ScriptException& e) {
    Value v = e.value();
    if (IsKind(v, Kind::Error)) {
      auto* err = v.As<Error>();
      return err->Name()->str() + ": " + err->Message()->str();
    }
    return "raised " + jsToString(v)->str();
  }
  return "";
}

std::string Show(Value v) {
  if (v.IsEmpty()) return "<empty>";
  // The quotes tell the string '1' from the number 1.
  if (v.IsString()) return "'" + v.AsString()->str() + "'";
  return jsToString(v)->str();
}

std::string Show(Array* a) {
  std::string s = "[";
  for (size_t i = 0; i < a->Length(); i++) {
    if (i) s += ", ";
    // Elements use the Value overload, so a nested array prints without brackets.
    s += Show(a->At(i));
  }
  return s + "]";
}

Array* Arr(std::vector<Value> items) { return NewArray(Args(items.data(), items.size())); }
Array* Nums(std::vector<double> items) {
  Array* a = NewArray();
  for (double d : items) a->Push(Value::Number(d));
  return a;
}

namespace {

class FakeFn final : public Cell {
 public:
  explicit FakeFn(size_t i) : Cell(Kind::Function, CapFunction), index(i) {}
  std::string_view GetName() const override { return "function"; }
  size_t index;
};

std::mutex gBodiesLock;
// A deque keeps references to its elements valid when more are added at the back. The hook relies
// on this when it uses a body after releasing the lock.
std::deque<std::function<Value(Args)>> gBodies;

}  // namespace

Value FakeFunction(std::function<Value(Args)> body) {
  InstallFakeEngine();
  std::lock_guard<std::mutex> g(gBodiesLock);
  gBodies.push_back(std::move(body));
  // The lock is still held here, so the last index belongs to the body just added, even with
  // several threads.
  return GcNew<FakeFn>(gBodies.size() - 1);
}

void InstallFakeEngine() {
  Engine().runFunction = [](Context*, Value fn, Args args) -> Value {
    std::function<Value(Args)>* body;
    {
      std::lock_guard<std::mutex> g(gBodiesLock);
      body = &gBodies[fn.As<FakeFn>()->index];
    }
    // The body runs outside the lock, so it may itself create or call fake functions. std::mutex
    // cannot be locked twice by one thread.
    return (*body)(args);
  };
  // Callbacks go through runFunction above, not the engine's script-function paths.
  Engine().prepareCallback = nullptr;
}

IoStatus ScriptedReader::Read(char* buf, size_t n) {
  reads++;
  if (next_ >= chunks_.size()) return IoStatus::End();
  const GcString& c = chunks_[next_];
  // A read never crosses into the next chunk. If n is smaller than the chunk, off_ keeps the
  // place: "ab" read with n = 1 gives "a", then "b".
  size_t k = std::min(n, c.size() - off_);
  std::memcpy(buf, c.data() + off_, k);
  off_ += k;
  if (off_ == c.size()) {
    next_++;
    off_ = 0;
    // The last bytes come with the end in one result. Otherwise the end is reported by a further
    // read that carries no bytes.
    if (next_ == chunks_.size() && eofWithLast_) return IoStatus::End(k);
  }
  return IoStatus::Done(k);
}

}  // namespace zarn::testing
