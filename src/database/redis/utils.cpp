// Argument helpers and written forms of the Redis commands.
#include "database/redis/utils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/protocol.h"

namespace zarn::redis {

// Checks script arguments and writes script values as the text that Redis commands carry. Bad
// arguments throw a SyntaxError into the script, while PlainArg and PlainJson report a value they
// cannot write by returning false. Both of those first convert the value with JsToNative and then
// walk the native copy, one for scalars only, the other recursively into lists and maps. Numbers
// take different routes: PlainDecimal for plain arguments, AppendJsonNumber inside JSON.
void argsCheck(Args args, size_t count, CountRule mode, Context* ctx) {
  if (mode == kExactly && args.size() != count) {
    ThrowSyntaxError("参数错误,需要" + std::to_string(count) + "个参数", ctx);
  }
  if (mode == kAtLeast && args.size() < count) {
    ThrowSyntaxError("参数错误,最少需要" + std::to_string(count) + "个参数", ctx);
  }
}

double getFloat(Args args, size_t index, Context* ctx) {
  if (index >= args.size()) ThrowSyntaxError(kArgError, ctx);
  Value v = args[index];
  if (!v.IsNumber()) ThrowSyntaxError("参数类型错误,需要整数类型", ctx);
  return v.AsNumber();
}

std::string Text(Value v, Context* ctx) { return std::string(ToString(v, ctx)->view()); }

std::vector<std::string> getStrSplice(Args args, Context* ctx, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < args.size(); i++) out.push_back(Text(args[i], ctx));
  return out;
}

std::vector<std::string> getAnySplice(Args args, Context* ctx, size_t from) {
  return getStrSplice(args, ctx, from);
}

std::string PlainDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits that read back the same, in fixed notation (up to ~330 characters).
  char buf[400];
  // The result's error code is not looked at because 400 characters exceed the longest output: 309
  // digits near 1.8e308, and 327 characters for -5e-324 (sign, "0.", 323 zeros and the 5).
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// Success replaces whatever out held; a refused kind leaves out as it was and sets err, for
// example to "redis: can't marshal array". Null succeeds with empty text, so a caller cannot tell
// it from an empty string.
bool PlainNative(const NativeValue& n, std::string& out, std::string& err) {
  if (n.IsString()) {
    out = n.AsString();
  } else if (n.IsNumber()) {
    out = PlainDecimal(n.AsNumber());
  } else if (n.IsBool()) {
    out.assign(1, n.AsBool() ? '1' : '0');
  } else if (n.IsNull()) {
    out.clear();
  } else {
    err.assign("redis: can't marshal ");
    err.append(n.IsList() ? "array" : n.IsMap() ? "object" : "function");
    return false;
  }
  return true;
}

// Appends to out, which lets nested values write into one buffer. On false the text written so far
// stays there, half finished, and PlainJson clears it.
bool JsonNative(const NativeValue& n, std::string& out) {
  if (n.IsString()) {
    AppendJsonString(out, n.AsString());
  } else if (n.IsNumber()) {
    // JSON has no spelling for NaN or the infinities, so one such number at any depth fails the
    // whole value.
    if (!std::isfinite(n.AsNumber())) return false;
    AppendJsonNumber(out, n.AsNumber());
  } else if (n.IsBool()) {
    out += n.AsBool() ? "true" : "false";
  } else if (n.IsList()) {
    out += '[';
    bool first = true;
    for (const NativeValue& e : n.AsList()) {
      if (!first) out += ',';
      first = false;
      if (!JsonNative(e, out)) return false;
    }
    out += ']';
  } else if (n.IsMap()) {
    // Members sorted by key bytes, as a plain JSON encoder of a text-keyed map writes them.
    std::vector<const std::pair<std::string, NativeValue>*> members;
    for (const auto& m : n.AsMap()) members.push_back(&m);
    // The sort must be stable: equal keys stay in entry order, so the last of a run is the one
    // entered last, which the loop below relies on. Entries b=1, a=2, b=3 come out as
    // {"a":2,"b":3}.
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += '{';
    bool first = true;
    for (size_t i = 0; i < members.size(); i++) {
      // A key entered twice keeps its last value.
      if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
      // The comma depends on `first` and not on i, because a skipped duplicate can be member 0;
      // testing i > 0 would then open the object with a comma.
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, members[i]->first);
      out += ':';
      if (!JsonNative(members[i]->second, out)) return false;
    }
    out += '}';
  } else {
    out += "null";  // nothing and functions
  }
  return true;
}

}  // namespace

bool PlainArg(Value v, std::string& out, std::string& err) { return PlainNative(JsToNative(v), out, err); }

bool PlainJson(Value v, std::string& out) {
  out.clear();
  if (JsonNative(JsToNative(v), out)) return true;
  out.clear();
  return false;
}

}  // namespace zarn::redis
