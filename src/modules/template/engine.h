#pragma once
// A template engine with Django-like syntax. {{ expr|filter:arg }} prints, escaped for HTML
// unless marked safe; tags: if/elif/else, for (empty, reversed, sorted, key/value), with,
// set, include (with/only), extends/block with block.Super, autoescape, filter, firstof,
// cycle, ifchanged, spaceless, verbatim, templatetag, now, lorem, comment; {# comments #};
// {%- and -%} trim the whitespace beside a tag. A template compiles once into a node tree
// that any number of threads render at once; filters live in one process-wide table.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/tz.h"

namespace zarn::tpl {

// The data a template renders: a plain tree, built once per rendering from script values.
struct Data {
  enum Kind : uint8_t { Nil, Bool, Num, Str, Time, List, Map };
  Kind kind = Nil;
  bool b = false;
  double n = 0;
  std::string s;
  ZonedTime t;
  std::vector<Data> list;
  std::vector<std::pair<std::string, Data>> map;

  // The member of a map under key, or nullptr (also for a value that is not a map).
  const Data* Find(std::string_view key) const;
};

// A value while rendering. Texts either own their bytes or point into a tree that outlives
// the rendering step (the data, or a value kept by the rendering); lists and maps point.
struct TVal {
  enum Kind : uint8_t { Nil, Bool, Int, Float, Str, Time, List, Map };
  Kind kind = Nil;
  bool safe = false;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  const std::string* sref = nullptr;
  const Data* node = nullptr;  // List, Map and Time: the value in a tree

  static TVal OfBool(bool v) { TVal t; t.kind = Bool; t.b = v; return t; }
  static TVal OfInt(int64_t v) { TVal t; t.kind = Int; t.i = v; return t; }
  static TVal OfFloat(double v) { TVal t; t.kind = Float; t.f = v; return t; }
  static TVal OfStr(std::string v, bool safe = false) { TVal t; t.kind = Str; t.s = std::move(v); t.safe = safe; return t; }
  static TVal OfNode(const Data& n);

  const ZonedTime& When() const { return node->t; }
  std::string_view Text() const { return sref ? std::string_view(*sref) : std::string_view(s); }
  bool IsNumber() const { return kind == Int || kind == Float; }
  double Number() const;  // numbers, Booleans, numeric texts; anything else 0
  bool Truthy() const;
  // The printed form: 3.000000 for floats, True/False, lists as [a b], maps as map[k:v].
  void AppendTo(std::string& out) const;
  std::string Print() const;
};

class RenderState;
// A filter: (input, parameter, whether a parameter was given, the rendering). A failure
// throws FilterError with a message; the renderer adds where it happened. Script errors
// pass through as they are.
using FilterFn = std::function<TVal(const TVal& in, const TVal& param, bool hasParam, RenderState& rs)>;

struct TemplateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct FilterError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether a filter takes a parameter; checked when a template compiles.
enum class ParamUse : uint8_t { None, Optional, Required };

// Adds a filter; false when the name is taken. Safe to call while other threads render.
bool RegisterFilter(const std::string& name, FilterFn fn, ParamUse use = ParamUse::Optional);

struct Node;
// A compiled template: immutable, shared by every rendering.
class Compiled {
 public:
  ~Compiled();
  std::vector<Node*> nodes;
  std::string baseDir;  // where includes and the parent are looked up first
  std::string name;     // the file it came from, or empty
  // With extends: the parent, and for each block name its definitions from this template
  // down to the base (block.Super renders the next one).
  std::shared_ptr<const Compiled> parent;
  std::unordered_map<std::string, std::vector<const Node*>> blocks;
  // How long the last rendering was; a hint for the next one's buffer, shared by threads.
  mutable std::atomic<size_t> sizeHint{0};
};

// Compiles template text; `baseDir` is the folder of the file it came from (or empty).
std::shared_ptr<const Compiled> Compile(std::string_view text, const std::string& baseDir);
std::shared_ptr<const Compiled> CompileFile(const std::string& path);

// Renders with the data (a map, or nothing) and appends to out.
void Render(const Compiled& t, const Data& data, std::string& out);
std::string Render(const Compiled& t, const Data& data);

// The text with < > & ' " and NUL replaced by entities (NUL by U+FFFD).
std::string HtmlEscape(std::string_view s);
void AppendHtmlEscaped(std::string& out, std::string_view s);

// One rendering's state: values made during it (filter results) and the escaping in force.
class RenderState {
 public:
  const Data& Keep(Data v);
  std::vector<std::unique_ptr<Data>> kept;
  bool autoescape = true;
};

// The built-in filters, entered into the table at its creation.
void AddBuiltinFilters(const std::function<void(const char*, ParamUse, FilterFn)>& add);

// Shared text helpers of the engine.
size_t Utf8Length(std::string_view s);
// The byte offset after the first n characters of s (or its size).
size_t Utf8Offset(std::string_view s, size_t n);
// Date formatting with the format characters of Django-like engines (Y-m-d H:i and so on).
std::string FormatTime(const ZonedTime& t, std::string_view format);

}  // namespace zarn::tpl
