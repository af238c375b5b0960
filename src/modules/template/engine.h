#pragma once
// A small template engine with Django-like syntax: {{ expr|filter:arg }} prints (escaped
// for HTML unless marked safe), {% if %}/{% elif %}/{% else %}/{% endif %},
// {% for x in list %} (also "k, v in map", "reversed", {% empty %}), {% include "file" %}
// and {# comments #}. Filters live in one process-wide table.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "value/convert.h"

namespace zarn::tpl {

// A value while rendering. Lists and maps point into a tree that outlives the rendering
// step (the data, or a filter result kept by the renderer).
struct TVal {
  enum Kind : uint8_t { Nil, Bool, Int, Float, Str, List, Map };
  Kind kind = Nil;
  bool safe = false;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  const NativeValue* node = nullptr;

  static TVal OfBool(bool v) { TVal t; t.kind = Bool; t.b = v; return t; }
  static TVal OfInt(int64_t v) { TVal t; t.kind = Int; t.i = v; return t; }
  static TVal OfFloat(double v) { TVal t; t.kind = Float; t.f = v; return t; }
  static TVal OfStr(std::string v, bool safe = false) { TVal t; t.kind = Str; t.s = std::move(v); t.safe = safe; return t; }
  static TVal OfNode(const NativeValue& n);
  bool Truthy() const;
  std::string Print() const;
};

class RenderState;
// A filter: (input, parameter, whether a parameter was given, the rendering). Errors are
// reported by throwing TemplateError; script errors pass through as they are.
using FilterFn = std::function<TVal(const TVal& in, const TVal& param, bool hasParam, RenderState& rs)>;

struct TemplateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Adds a filter; false when the name is taken. Safe to call while other threads render.
bool RegisterFilter(const std::string& name, FilterFn fn);

struct Node;
// A compiled template: immutable, shared by every rendering.
class Compiled {
 public:
  ~Compiled();
  std::vector<Node*> nodes;
  std::string baseDir;  // where includes are looked up first
};

// Compiles template text; `baseDir` is the folder of the file it came from (or empty).
std::shared_ptr<const Compiled> Compile(std::string_view text, const std::string& baseDir);
std::shared_ptr<const Compiled> CompileFile(const std::string& path);

// Renders with the data (a map, or nothing).
std::string Render(const Compiled& t, const NativeValue& data);

// The text with < > & ' " and NUL replaced by entities (NUL by U+FFFD).
std::string HtmlEscape(std::string_view s);

// Keeps values made during one rendering (filter results) alive until it ends.
class RenderState {
 public:
  const NativeValue& Keep(NativeValue v);
  std::vector<std::unique_ptr<NativeValue>> kept;
  int depth = 0;
};

}  // namespace zarn::tpl
