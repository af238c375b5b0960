// The native module "template": templates compiled from files or text, rendered with a
// data object, script functions registered as process-wide filters, and HTML escaping.
#include <atomic>
#include <memory>
#include <string>

#include "engine/function.h"
#include "modules/template/engine.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/date.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/native.h"
#include "value/object.h"
#include "value/registry.h"
#include "value/stream.h"

namespace zarn {

namespace {

constexpr std::string_view kNothingCompiled = "template: nothing compiled yet (call fromFile or fromString first)";

// Owns a compiled template for the collector: the holder's destructor releases it.
struct CompiledHolder {
  // Shared, so a render that copied the pointer keeps the compiled template after this holder is
  // collected.
  std::shared_ptr<const tpl::Compiled> compiled;
};

// The script object behind create(). It starts with no holder, which RenderWith reports as an
// error until fromFile or fromString has succeeded.
class Template final : public Cell {
 public:
  Template() : Cell(Kind::Native, CapLocalProps) {}
  std::string_view GetName() const override { return "template"; }
  const PropertyTable* GetLocalProperties() const override;

  // One word: a template swapped while another thread renders is never seen half made.
  std::atomic<CompiledHolder*> holder{nullptr};

  // The holder is filled before the release store publishes it, and RenderWith loads it with
  // acquire, so a reader that sees the pointer also sees the finished contents. The old holder is
  // not freed here but left to the collector.
  void Replace(std::shared_ptr<const tpl::Compiled> c) {
    CompiledHolder* h = GcNew<CompiledHolder>();
    GcRegisterDestructor(h);
    h->compiled = std::move(c);
    holder.store(h, std::memory_order_release);
  }
};

// The cast is unchecked, so the value must be a Template cell.
Template* Self(Value v) { return static_cast<Template*>(v.AsCell()); }

// Script values as the engine's data, the way JsToNative makes its tree, except that a Date
// stays a time so the date filters can format it. `path` holds the containers being
// converted, so a container inside itself gives nothing.
void ToData(Value v, tpl::Data& out, GcVector<const Cell*>& path) {
  if (v.IsNumber()) {
    out.kind = tpl::Data::Num;
    out.n = v.AsNumber();
    return;
  }
  if (v.IsBool()) {
    out.kind = tpl::Data::Bool;
    out.b = v.AsBool();
    return;
  }
  // Whatever is neither number, bool nor cell leaves out as the caller constructed it.
  if (!v.IsCell()) return;
  Cell* c = v.AsCell();
  switch (c->kind()) {
    case Kind::String:
      out.kind = tpl::Data::Str;
      out.s = std::string(v.AsString()->view());
      return;
    case Kind::Date:
      out.kind = tpl::Data::Time;
      out.t = static_cast<Date*>(c)->Data();
      return;
    case Kind::Array:
    case Kind::Object: {
      // Only the ancestors of this container are compared. An array that appears twice side by
      // side is converted twice, while one that contains itself stops here.
      for (const Cell* p : path) {
        if (p == c) return;
      }
      // Bounds the recursion: once kMaxNesting containers are open, a deeper one is left as an
      // empty node instead of using more stack.
      if (path.size() >= static_cast<size_t>(kMaxNesting)) return;
      path.push_back(c);
      if (c->kind() == Kind::Array) {
        GcVector<Value> items = static_cast<Array*>(c)->Snapshot();
        out.kind = tpl::Data::List;
        // Sized before the recursion, so each child is written straight into its final slot and
        // the references handed down stay valid.
        out.list.resize(items.size());
        for (size_t i = 0; i < items.size(); i++) ToData(items[i], out.list[i], path);
      } else {
        out.kind = tpl::Data::Map;
        auto entries = static_cast<Object*>(c)->Snapshot();
        out.map.resize(entries.size());
        for (size_t i = 0; i < entries.size(); i++) {
          out.map[i].first = std::string(entries[i].first->view());
          ToData(entries[i].second, out.map[i].second, path);
        }
      }
      // Must pair with the push_back above; otherwise a later sibling holding the same container
      // would be taken for a cycle.
      path.pop_back();
      return;
    }
    default: return;
  }
}

// Starts the conversion with an empty ancestor path, so one path serves the whole tree.
tpl::Data ToData(Value v) {
  tpl::Data out;
  GcVector<const Cell*> path;
  ToData(v, out, path);
  return out;
}

// Runs an engine call and turns its TemplateError into a script error carrying the same text.
// Other exception types pass through unchanged. The return type follows the callable, so compiling
// and rendering share this one wrapper.
template <class F>
auto EngineCall(Context* ctx, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const tpl::TemplateError& e) {
    ThrowError("Error", e.what(), ctx);
  }
}

Value FromFile(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  std::string path(ToString(args[0], ctx)->view());
  auto c = EngineCall(ctx, [&] { return tpl::CompileFile(path); });
  // Reached only after the compile succeeded, so a failed fromFile leaves the previous template in
  // use.
  Self(self)->Replace(std::move(c));
  return Value::Undefined();
}

Value FromString(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  String* text = ToString(args[0], ctx);
  auto c = EngineCall(ctx, [&] { return tpl::Compile(text->view(), ""); });
  // As in FromFile, the swap comes last and a text that does not compile changes nothing.
  Self(self)->Replace(std::move(c));
  return Value::Undefined();
}

// Shared by execute and executeWriter. Missing or undefined data renders with a default tree;
// other values must first pass ToObject. The data is converted before the holder is checked, so a
// conversion error comes ahead of the "nothing compiled" one.
std::string RenderWith(Value self, Value data, Context* ctx) {
  tpl::Data tree;
  if (!data.IsEmpty() && !data.IsUndefined()) tree = ToData(Value(ToObject(data, ctx)));
  CompiledHolder* h = Self(self)->holder.load(std::memory_order_acquire);
  if (!h) ThrowError("Error", kNothingCompiled, ctx);
  // A script filter or another thread may call Replace during the render. This copy keeps the
  // template being rendered alive until the end.
  std::shared_ptr<const tpl::Compiled> keep = h->compiled;
  return EngineCall(ctx, [&] { return tpl::Render(*keep, tree); });
}

Value Execute(Value self, Args args, Context* ctx) {
  std::string out = RenderWith(self, Arg(args, 0), ctx);
  return String::New(out);
}

Value ExecuteWriter(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  // The whole output is built before the writer is touched, so a template that fails halfway
  // writes nothing.
  std::string out = RenderWith(self, Arg(args, 1), ctx);
  ByteWriter* w = ToWriter(args[0], ctx);
  IoStatus st = w->Write(out.data(), out.size());
  if (!st.ok()) ThrowError("Error", st.error, ctx);
  return Value::Undefined();
}

PropertyTable* templateProp() {
  // Built on the first call and shared by all Template objects; the language guarantees that a
  // function-local static is initialised once, even with several threads.
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    p->AddMethod("fromFile", FromFile);
    p->AddMethod("fromString", FromString);
    p->AddMethod("executeWriter", ExecuteWriter);
    p->AddMethod("execute", Execute);
    return p;
  }();
  return t;
}

const PropertyTable* Template::GetLocalProperties() const { return templateProp(); }

// An engine value as a script value.
Value templateValueToJs(const tpl::TVal& v) {
  switch (v.kind) {
    case tpl::TVal::Float: return Value::Number(v.f);
    case tpl::TVal::Bool: return Value::Bool(v.b);
    case tpl::TVal::Str: return String::New(v.Text());
    // Script numbers are doubles, so an integer beyond 2^53 may be rounded: 9007199254740993
    // arrives as 9007199254740992.
    case tpl::TVal::Int: return Value::Number(static_cast<double>(v.i));
    case tpl::TVal::Time: return NewDate(v.When());
    // A kind without a case of its own passes just its truth value: true, or undefined when falsy.
    default: return v.Truthy() ? Value::Bool(true) : Value::Undefined();
  }
}

Value HtmlEscapeFn(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) return String::Empty();
  return String::New(tpl::HtmlEscape(ToString(args[0], ctx)->view()));
}

Value CreateFn(DefaultFunction*, Args, Context*) { return GcNew<Template>(); }

// Filter names are process-wide, so a name can be registered once; a second attempt ends in the
// error below and leaves the first filter in place.
Value RegisterFilterFn(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  std::string name(ToString(args[0], ctx)->view());
  Value fn = ToFunction(args[1], ctx);
  // Rooted: the filter table lives outside the collected heap.
  auto fnRoot = std::make_shared<Root<Value>>(fn);
  // The registering context is captured as well, so the function runs in that context whichever
  // template uses the filter.
  auto ctxRoot = std::make_shared<Root<Context*>>(ctx);
  bool added = tpl::RegisterFilter(name, [fnRoot, ctxRoot](const tpl::TVal& in, const tpl::TVal& param, bool,
                                                           tpl::RenderState& rs) {
    Value argv[2] = {templateValueToJs(in), templateValueToJs(param)};
    Value result = RunFunction(ctxRoot->get(), fnRoot->get(), Args(argv, 2));
    // The result passes through ToData again, so a Date stays a time for the next filter, and a
    // returned function becomes an empty node.
    return tpl::TVal::OfNode(rs.Keep(ToData(result)));
  });
  if (!added) ThrowError("Error", "filter with name '" + name + "' is already registered", ctx);
  return Value::Undefined();
}

// These three stay null until the module callback below has run.
DefaultFunction* htmlEscape = nullptr;
DefaultFunction* create = nullptr;
DefaultFunction* registerFilter = nullptr;

}  // namespace

ZARN_STARTUP(Modules, 10) {
  RegisterModule("template", [] {
    // Builds the method table when the module is set up rather than at the first property lookup
    // on a template.
    templateProp();
    // Static data is scanned by the collector, so these stay alive.
    htmlEscape = GcNew<DefaultFunction>(Intern("htmlEscape"), HtmlEscapeFn);
    create = GcNew<DefaultFunction>(Intern("create"), CreateFn);
    registerFilter = GcNew<DefaultFunction>(Intern("registerFilter"), RegisterFilterFn);
    DefaultObject* o = NewDefaultObject("template");
    o->AddProperty("htmlEscape", htmlEscape);
    o->AddProperty("create", create);
    o->AddProperty("registerFilter", registerFilter);
    return NewDefaultModule(o);
  });
}

}  // namespace zarn
