// The engine's values (printed forms, truth, HTML escaping) and the process-wide filter
// table: built-ins entered once, script filters added under a write lock, looked up by the
// parser under a read lock.
#include "modules/template/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "modules/template/nodes.h"

namespace zarn::tpl {

// ---- values

const Data* Data::Find(std::string_view key) const {
  // The search is linear and returns the first match, so with duplicate keys the earliest entry
  // wins. The pointer leads into this map and holds only while the tree is neither changed nor
  // destroyed.
  if (kind != Map) return nullptr;
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Data has one number kind, so a number from the data becomes a Float and prints with a fraction.
// Texts, times, lists and maps are borrowed, so n must outlive the result.
TVal TVal::OfNode(const Data& n) {
  TVal t;
  switch (n.kind) {
    case Data::Nil: break;
    case Data::Bool: t.kind = Bool; t.b = n.b; break;
    case Data::Num: t.kind = Float; t.f = n.n; break;
    case Data::Str: t.kind = Str; t.sref = &n.s; break;
    case Data::Time: t.kind = Time; t.node = &n; break;
    case Data::List: t.kind = List; t.node = &n; break;
    case Data::Map: t.kind = Map; t.node = &n; break;
  }
  return t;
}

double TVal::Number() const {
  switch (kind) {
    case Int: return static_cast<double>(i);
    case Float: return f;
    case Bool: return b ? 1 : 0;
    case Str: {
      // strtod needs a terminated string, hence the copy. The whole text must be consumed: "12.5"
      // gives 12.5, while "12px" stops at the p and gives 0.
      std::string text(Text());
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      return !text.empty() && end && *end == '\0' ? d : 0;
    }
    default: return 0;
  }
}

bool TVal::Truthy() const {
  switch (kind) {
    case Nil: return false;
    case Bool: return b;
    case Int: return i != 0;
    case Float: return f != 0;
    // Only emptiness counts for a text, so "0" and "False" are true.
    case Str: return !Text().empty();
    case Time: return true;
    case List: return !node->list.empty();
    case Map: return !node->map.empty();
  }
  return false;
}

void TVal::AppendTo(std::string& out) const {
  switch (kind) {
    case Nil: return;
    case Bool: out += b ? "True" : "False"; return;
    case Int: {
      char buf[32];
      int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i));
      out.append(buf, static_cast<size_t>(n));
      return;
    }
    case Float: {
      // The widest finite double needs a sign, 309 digits, a point and 6 decimals, 317 characters,
      // which fits. The clamp keeps a negative or oversized snprintf result from becoming a bad
      // length.
      char buf[400];
      int n = std::snprintf(buf, sizeof buf, "%f", f);
      out.append(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
      return;
    }
    case Str: out += Text(); return;
    case Time: out += FormatTime(When(), "Y-m-d H:i:s"); return;
    case List: {
      out += '[';
      bool first = true;
      for (const Data& e : node->list) {
        if (!first) out += ' ';
        first = false;
        // Elements print by the same rules through recursion, so a list within a list shows as [a
        // [b c]]. Nothing is escaped here; that is left to the caller.
        OfNode(e).AppendTo(out);
      }
      out += ']';
      return;
    }
    case Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : node->map) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        OfNode(v).AppendTo(out);
      }
      out += ']';
      return;
    }
  }
}

std::string TVal::Print() const {
  if (kind == Str) return std::string(Text());
  std::string out;
  AppendTo(out);
  return out;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  // start marks the first byte not yet copied, so runs of ordinary bytes go out in one append. For
  // a<b the match at 1 flushes a, adds the entity and sets start to 2; the final append adds b.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char* rep;
    switch (s[i]) {
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '"': rep = "&#34;"; break;
      case '\0': rep = "\xEF\xBF\xBD"; break;
      default: continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHtmlEscaped(out, s);
  return out;
}

const Data& RenderState::Keep(Data v) {
  // Every value gets its own heap block, so references handed out earlier stay valid when the
  // vector grows. They end with the RenderState.
  kept.push_back(std::make_unique<Data>(std::move(v)));
  return *kept.back();
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter adds one.
  // Malformed text is not rejected.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

size_t Utf8Offset(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    // The first byte is taken unconditionally, so the loop advances even on a stray continuation
    // byte. With a two-byte letter between a and b, n = 2 gives offset 3.
    i++;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
    n--;
  }
  return i;
}

// ---- the filter table

namespace {

struct FilterTable {
  std::shared_mutex lock;
  // Entries are never removed, so a pointer found once stays valid.
  std::map<std::string, std::unique_ptr<FilterEntry>, std::less<>> map;
};

FilterTable& Filters() {
  static FilterTable* t = [] {
    // The table is not freed, so threads still running at process exit can use it. Filling it
    // needs no lock, because other callers wait for the static's initializer.
    auto* f = new FilterTable();
    AddBuiltinFilters([f](const char* name, ParamUse use, FilterFn fn) {
      f->map[name] = std::make_unique<FilterEntry>(FilterEntry{std::move(fn), use});
    });
    return f;
  }();
  return *t;
}

}  // namespace

const FilterEntry* FindFilter(std::string_view name) {
  FilterTable& t = Filters();
  // The shared lock lets parsers look names up at the same time and is held just for the search;
  // the entry is used after it is released.
  std::shared_lock<std::shared_mutex> g(t.lock);
  auto it = t.map.find(name);
  return it == t.map.end() ? nullptr : it->second.get();
}

bool RegisterFilter(const std::string& name, FilterFn fn, ParamUse use) {
  FilterTable& t = Filters();
  std::unique_lock<std::shared_mutex> g(t.lock);
  // The check and the insertion happen under one exclusive lock, so two threads adding the same
  // name cannot both succeed. A taken name keeps its entry, which also stops scripts from
  // replacing built-ins.
  if (t.map.count(name)) return false;
  t.map[name] = std::make_unique<FilterEntry>(FilterEntry{std::move(fn), use});
  return true;
}

Compiled::~Compiled() {
  // The template owns its nodes through these raw pointers, so a node must be listed exactly once
  // and be deleted nowhere else.
  for (Node* n : nodes) delete n;
}

[[noreturn]] void Fail(const std::string& where, int line, const std::string& m) {
  // where is placed directly before "line", so a non-empty prefix must bring its own separator.
  throw TemplateError(where + "line " + std::to_string(line) + ": " + m);
}

}  // namespace zarn::tpl
