// The module object "etcd": `open` and the request-option factories; module registration.
#include "database/etcd/client.h"
#include "database/etcd/config.h"
#include "database/etcd/option.h"
#include "util/gc.h"
#include "util/http_json/http_json.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn::etcd {

namespace {

// Holds no state of its own: what scripts reach through it comes from the one table that etcdProp
// builds.
class Etcd final : public Cell {
 public:
  Etcd() : Cell(Kind::Native, CapLocalProps) {}
  std::string_view GetName() const override { return "etcd"; }
  const PropertyTable* GetLocalProperties() const override;
};

// The script's options travel as JSON text into a Config and from there into Settings. The ||
// stops at the first step that fails, so error holds that step's text. The Conn takes over the
// Settings and is handed to the client as a shared pointer.
Value Open(Value, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  Object* options = ToObject(args[0], ctx);
  Config c;
  Settings s;
  std::string error;
  if (!DecodeConfig(JsToJson(options), c, error) || !GetConfig(c, s, error)) ThrowError("Error", error, ctx);
  return NewClient(std::make_shared<Conn>(std::move(s)));
}

// Each option kind gets its own function, so the table can list plain functions with no bound
// data. The lease is 0 here because ToOptions reads it for OptionKind::Lease alone.
template <OptionKind K>
Value Make(Value, Args, Context*) {
  return GcNew<Option>(K, 0);
}

// Takes the id as a string: "12" and "+12" both give 12, while "12a" throws with: lease id "12a":
// invalid syntax.
Value WithLease(Value, Args args, Context*) {
  Value v = Arg(args, 0);
  if (!v.IsString()) ThrowError("Error", kArgError);
  int64_t id = 0;
  std::string error;
  if (!ParseLeaseId(v.AsString()->view(), id, error)) ThrowError("Error", error);
  return GcNew<Option>(OptionKind::Lease, id);
}

}  // namespace

const PropertyTable* etcdProp() {
  // The initialiser runs on the first call, and later calls return the same table.
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddMethod("open", Open);
    p->AddMethod("withPrefix", Make<OptionKind::Prefix>);
    p->AddMethod("withCountOnly", Make<OptionKind::CountOnly>);
    p->AddMethod("withCreatedNotify", Make<OptionKind::CreatedNotify>);
    p->AddMethod("withFilterDelete", Make<OptionKind::FilterDelete>);
    p->AddMethod("withFilterPut", Make<OptionKind::FilterPut>);
    p->AddMethod("withFragment", Make<OptionKind::Fragment>);
    p->AddMethod("withFromKey", Make<OptionKind::FromKey>);
    p->AddMethod("withLease", WithLease);
    p->AddMethod("withIgnoreLease", Make<OptionKind::IgnoreLease>);
    p->AddMethod("withIgnoreValue", Make<OptionKind::IgnoreValue>);
    p->AddMethod("withKeysOnly", Make<OptionKind::KeysOnly>);
    p->AddMethod("withSerializable", Make<OptionKind::Serializable>);
    return p;
  }();
  return t;
}

const PropertyTable* Etcd::GetLocalProperties() const { return etcdProp(); }

}  // namespace zarn::etcd

namespace zarn {

ZARN_STARTUP(Modules, 0) {
  RegisterModule("etcd", [] {
    // Runs before the module object exists, so the request helper is set up before a script can
    // call open. The two calls after it get the property tables built at this point too, not at
    // the first lookup.
    httpjson::GlobalInit();
    etcd::etcdProp();
    etcd::clientProp();
    return NewDefaultModule(GcNew<etcd::Etcd>());
  });
}

}  // namespace zarn
