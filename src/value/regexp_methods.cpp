// The method table of regular expressions: match, find (read as "findAll"), replace.
#include "util/startup.h"
#include "value/native.h"
#include "value/regexp.h"
#include "value/string_internal.h"

namespace zarn {

namespace {

using strings::Need;

// Methods here are reached through the table RegExp hands out, so self is expected to hold a
// RegExp.
const RegExp* Self(Value v) { return v.As<RegExp>(); }

Value reMatch(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  String* s = ToString(a[0], nullptr);
  return Value::Bool(Self(self)->Match(s->view(), ctx));
}

Value reFind(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  String* s = ToString(a[0], ctx);
  // A missing limit becomes -1, which puts no cap on the number of matches.
  int64_t limit = a.size() > 1 ? ToInt(a[1], ctx) : -1;
  GcVector<String*> found = Self(self)->FindAll(s->view(), limit, ctx);
  GcVector<Value> items(found.begin(), found.end());
  return strings::TextList(items);
}

Value reReplace(Value self, Args a, Context* ctx) {
  Need(a, 2, ctx);
  String* input = ToString(a[0], ctx);
  String* repl = ToString(a[1], ctx);
  // A missing start becomes -1, which Replace takes as byte 0; a given start counts bytes, and one
  // inside a character raises an error.
  int64_t start = a.size() > 2 ? ToInt(a[2], ctx) : -1;
  int64_t count = a.size() > 3 ? ToInt(a[3], ctx) : -1;
  std::string out = Self(self)->Replace(input->view(), repl->view(), start, count, ctx);
  // Unchanged text returns the input String itself instead of allocating an equal one, even when
  // matches were replaced by themselves, such as "a" by "a".
  if (out.size() == input->size() && out == input->view()) return input;
  return String::New(out);
}

// The function read for `find` carries the name "findAll".
Value reFindGetter(Value self, Context*) {
  static String* name = Intern("findAll");
  return NewBoundMethod(name, &reFind, self);
}

}  // namespace

const PropertyTable* RegExpProperties() {
  // The static initializer runs once, even if several threads make the first call together.
  static const PropertyTable* table = [] {
    auto* t = GcNew<PropertyTable>();
    t->AddMethod("match", &reMatch);
    t->AddGetter("find", &reFindGetter);
    t->AddMethod("replace", &reReplace);
    return t;
  }();
  return table;
}

const PropertyTable* RegExp::GetLocalProperties() const { return RegExpProperties(); }

// Called only to fill the static table during start-up, so later calls just read it.
ZARN_STARTUP(Values, 6) { RegExpProperties(); }

}  // namespace zarn
