/*
 * Serves the zarn global from one shared table of getters and holds the purely textual path
 * cleaning behind its dirname member. Lookup by name and listing of members use the same table, so
 * a getter added in buildProps shows up in both.
 */
#include "objects/zarn/zarn.h"

#include <vector>

#include "engine/settings.h"
#include "util/startup.h"
#include "value/native.h"
#include "value/registry.h"

namespace zarn {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    size_t b = i;
    while (i < path.size() && path[i] != '/') i++;
    std::string_view e = path.substr(b, i - b);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // "a/b/../c" drops b and gives "a/c". A kept ".." cannot be cancelled by the next one, so
      // "../.." stays whole, and "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeping the slash makes "/main" yield "/"; without it the empty rest would be cleaned to ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

namespace {

Value zarnDirname(Value, Context*) { return String::New(PathDir(GlobalSettings().MainPath)); }
Value zarnFilename(Value, Context*) { return String::New(GlobalSettings().MainPath); }
Value zarnVersion(Value, Context*) { return String::New(GetVersion()); }

PropertyTable* buildProps() {
  auto* t = GcNew<PropertyTable>();
  t->AddGetter("dirname", zarnDirname);
  t->AddGetter("filename", zarnFilename);
  t->AddGetter("version", zarnVersion);
  return t;
}

const PropertyTable* props() {
  // Built on first use and then shared; initialization of a function-local static is thread-safe.
  static PropertyTable* t = buildProps();
  return t;
}

}  // namespace

Value ZarnObject::GetUserProperty(String* name, Context* ctx) {
  if (const Property* p = props()->Find(name)) return p->get(this, ctx);
  return Value::Undefined();
}

const PropertyTable* ZarnObject::GetLocalProperties() const { return props(); }

ZARN_STARTUP(Globals, 15) {
  props();
  RegisterGlobal("zarn", GcNew<ZarnObject>());
}

}  // namespace zarn
