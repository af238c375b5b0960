// What a stopped event shows: the display form of values, the visible variables of a
// context, the two global entries, the kept file-level stack and the event's JSON text.
#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "debugger/debugger.h"
#include "engine/function.h"
#include "value/array.h"
#include "value/buffer.h"
#include "value/global.h"
#include "value/json.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn {

namespace {

// Nesting beyond this shows no children, so a deep structure cannot exhaust the stack.
constexpr size_t kMaxDisplayDepth = 64;

// open + n + close, built by appending (GCC 12 warns falsely on literal + string chains).
std::string counted(const char* open, size_t n, const char* close) {
  std::string s(open);
  s.append(std::to_string(n));
  s.append(close);
  return s;
}

// Turns a value into display text, depth first. A non-empty array or object that enter admits gets
// its children's list added to refs_, and the parent refers to it by number. Inner lists are added
// first: with refs_ empty, {a: [1]} stores the array's list as 3 and the outer list as 4. An
// object reached twice without a cycle is expanded twice.
class Displayer {
 public:
  explicit Displayer(VariableLists& refs) : refs_(refs) {}

  DebugVariable show(std::string_view name, Value v) {
    DebugVariable d;
    d.name = std::string(name);
    if (v.IsEmpty() || v.IsUndefined()) {
      d.value = "undefined";
      d.type = "undefined";
    } else if (v.IsNull()) {
      d.value = "null";
      d.type = "null";
    } else if (v.IsBool()) {
      d.value = v.AsBool() ? "true" : "false";
      d.type = "boolean";
    } else if (v.IsNumber()) {
      // Fractions too are labelled "integer", the same type as BigInt.
      d.value = jsToString(v)->str();
      d.type = "integer";
    } else if (v.IsString()) {
      d.value = v.AsString()->str();
      d.type = "string";
    } else {
      showCell(d, v);
    }
    return d;
  }

 private:
  void showCell(DebugVariable& d, Value v) {
    Cell* cell = v.AsCell();
    switch (cell->kind()) {
      case Kind::BigInt:
        d.value = jsToString(v)->str();
        d.type = "integer";
        return;
      case Kind::Buffer:
        d.value = counted("buffer(", v.As<Buffer>()->Size(), ")");
        d.type = "buffer";
        return;
      case Kind::Function: {
        // Only parameter names are shown: (a, b) becomes "f(a,b) {}", and a null list gives "f()
        // {}".
        const NameList* formal = v.As<Function>()->formal();
        std::string s = "f(";
        if (formal) {
          for (uint32_t i = 0; i < formal->size; i++) {
            if (i) s += ',';
            s += (*formal)[i]->view();
          }
        }
        s += ") {}";
        d.value = std::move(s);
        d.type = "function";
        return;
      }
      case Kind::Array: {
        GcVector<Value> items = v.As<Array>()->Snapshot();
        d.value = counted("(", items.size(), ") []");
        d.type = "array";
        // An empty, cyclic or too deeply nested array still shows its count but has no list to
        // open. Each successful enter needs its leave, or later siblings would be taken for nested
        // ones.
        if (items.empty() || !enter(cell)) return;
        std::vector<DebugVariable> children;
        children.reserve(items.size());
        for (size_t i = 0; i < items.size(); i++) children.push_back(show(std::to_string(i), items[i]));
        leave();
        d.variablesReference = append(std::move(children));
        return;
      }
      case Kind::Object: {
        auto props = v.As<Object>()->Snapshot();
        d.value = counted("(", props.size(), ") {}");
        d.type = "object";
        if (props.empty() || !enter(cell)) return;
        std::vector<DebugVariable> children;
        children.reserve(props.size());
        for (const auto& [k, pv] : props) children.push_back(show(k->view(), pv));
        leave();
        d.variablesReference = append(std::move(children));
        return;
      }
      default:
        d.value = "*{}";
        d.type = "object";
        return;
    }
  }

  // False when the cell is already being shown further out (a cycle) or nesting is too
  // deep: the entry then keeps reference 0.
  bool enter(const Cell* c) {
    // path_ holds only the cells now being expanded, so siblings may share an object, and the
    // search covers fewer than 64 entries.
    if (path_.size() >= kMaxDisplayDepth) return false;
    if (std::find(path_.begin(), path_.end(), c) != path_.end()) return false;
    path_.push_back(c);
    return true;
  }
  void leave() { path_.pop_back(); }

  int append(std::vector<DebugVariable> list) {
    refs_.push_back(std::move(list));
    // refs_[0] is reference 3. GlobalVariables repeats this sum and StoppedEventJson sends the
    // lists in index order, so the three must agree.
    return static_cast<int>(refs_.size() - 1) + 3;
  }

  VariableLists& refs_;
  std::vector<const Cell*> path_;
};

void appendVariable(std::string& out, const DebugVariable& v) {
  out += "{\"name\":";
  AppendJsonString(out, v.name);
  out += ",\"value\":";
  AppendJsonString(out, v.value);
  out += ",\"type\":";
  AppendJsonString(out, v.type);
  out += ",\"variablesReference\":";
  out += std::to_string(v.variablesReference);
  out += '}';
}

void appendVariables(std::string& out, const std::vector<DebugVariable>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ',';
    appendVariable(out, list[i]);
  }
  out += ']';
}

// Works on the path's text and the current folder: in /w, "a/../b/" becomes "/w/b". The file need
// not exist, and links are not followed.
std::string cleanAbsolute(std::string_view p, bool& ok) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(std::string(p)), ec);
  ok = !ec;
  std::string s = abs.lexically_normal().string();
  // A cleaned folder path has no trailing separator (except the root itself).
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

DebugVariable GetVariables(std::string_view name, Value v, VariableLists& refs) {
  Displayer d(refs);
  return d.show(name, v);
}

std::vector<DebugVariable> LocalVariables(const Context* c, VariableLists& refs) {
  // Reference numbers given out earlier end here, so with shared lists this must run before
  // GlobalVariables, which only adds to them.
  refs.clear();
  std::vector<std::pair<String*, Value>> visible;
  std::unordered_set<const String*> seen;
  for (const Context* x = c; x; x = x->parent) {
    x->vars.ForEach([&](String* name, Variable* var) {
      // Walking outwards, the first holder of a name wins, so shadowed variables are left out.
      // Names are compared by pointer, which needs equal names to share one String. A null
      // variable is skipped before its name is recorded, so it does not hide an outer one.
      if (!var || !seen.insert(name).second) return;
      visible.emplace_back(name, var->value);
    });
  }
  std::vector<DebugVariable> out;
  out.reserve(visible.size());
  Displayer d(refs);
  for (const auto& [name, value] : visible) out.push_back(d.show(name->view(), value));
  return out;
}

std::vector<DebugVariable> GlobalVariables(VariableLists& refs) {
  std::vector<DebugVariable> out;
  Value g = LookupGlobal("global");
  std::vector<DebugVariable> children;
  // Any other kind leaves children empty. The entry still gets a reference, to an empty list,
  // unlike an empty object in showCell.
  if (IsKind(g, Kind::Global)) {
    Displayer d(refs);
    for (const auto& [k, v] : g.As<Global>()->Snapshot()) children.push_back(d.show(jsToString(k)->view(), v));
  }
  DebugVariable entry;
  entry.name = "global";
  entry.value = counted("(", children.size(), "){}");
  entry.type = "object";
  refs.push_back(std::move(children));
  // Must directly follow the push, since the number is taken from the last index.
  entry.variablesReference = static_cast<int>(refs.size() - 1) + 3;
  out.push_back(std::move(entry));
  out.push_back(GetVariables("config", LookupGlobal("config"), refs));
  return out;
}

// Frame 0 is the current file. With kept [c, b, a] and current b, c is dropped, b takes the new
// line and column, and [b, a] remains. A path not yet kept goes in front. Paths are compared byte
// for byte here, unlike in PathsAreEqual.
void UpdateStackTrace(std::vector<StackFrame>& kept, const StackFrame& current) {
  if (kept.empty()) {
    kept.push_back(current);
    return;
  }
  for (size_t i = 0; i < kept.size(); i++) {
    if (kept[i].path == current.path) {
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i));
      kept[0].line = current.line;
      kept[0].column = current.column;
      return;
    }
  }
  kept.insert(kept.begin(), current);
}

std::string StoppedEventJson(const std::vector<StackFrame>& stack, const std::vector<DebugVariable>& locals,
                             const std::vector<DebugVariable>* globals, const VariableLists& refs) {
  std::string out = "{\"event\":\"stoppedEvent\",\"stackTrace\":[";
  for (size_t i = 0; i < stack.size(); i++) {
    if (i) out += ',';
    out += "{\"name\":";
    AppendJsonString(out, stack[i].name);
    out += ",\"path\":";
    AppendJsonString(out, stack[i].path);
    out += ",\"line\":" + std::to_string(stack[i].line) + ",\"column\":" + std::to_string(stack[i].column) + "}";
  }
  out += "],\"localVariables\":";
  appendVariables(out, locals);
  out += ",\"globalVariables\":";
  // A null pointer is sent as JSON null, which a client can tell apart from an empty list.
  if (globals) {
    appendVariables(out, *globals);
  } else {
    out += "null";
  }
  out += ",\"variablesReference\":[";
  // Position i holds the list for reference i + 3, so a client subtracts 3 to find it.
  for (size_t i = 0; i < refs.size(); i++) {
    if (i) out += ',';
    appendVariables(out, refs[i]);
  }
  out += "]}";
  return out;
}

bool PathsAreEqual(std::string_view a, std::string_view b) {
  bool okA = false, okB = false;
  std::string x = cleanAbsolute(a, okA);
  std::string y = cleanAbsolute(b, okB);
  // Folding letters keeps the length, so sizes can be compared first. Only ASCII case is ignored:
  // "/w/A.js" equals "/w/./a.js".
  if (!okA || !okB || x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); i++) {
    unsigned char p = static_cast<unsigned char>(x[i]), q = static_cast<unsigned char>(y[i]);
    if (p >= 'A' && p <= 'Z') p = static_cast<unsigned char>(p - 'A' + 'a');
    if (q >= 'A' && q <= 'Z') q = static_cast<unsigned char>(q - 'A' + 'a');
    if (p != q) return false;
  }
  return true;
}

}  // namespace zarn
