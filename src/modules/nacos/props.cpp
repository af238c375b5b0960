// The method table of "nacos.client" and the module's registration.
#include "modules/nacos/nacos_zjs.h"
#include "util/http_json/http_json.h"
#include "util/startup.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn::nacos {

// The table is built by the initializer of a function-local static, which C++ runs once even when
// several threads arrive together. Later calls return the same pointer, so the clients share one
// table and it must not be changed per client.
const PropertyTable* nacosProp() {
  static const PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    // Naming side first, then the configuration side.
    p->AddMethod("registerInstance", RegisterInstance);
    p->AddMethod("deregisterInstance", DeregisterInstance);
    p->AddMethod("updateInstance", UpdateInstance);
    p->AddMethod("getService", GetService);
    p->AddMethod("selectAllInstances", SelectAllInstances);
    p->AddMethod("selectInstances", SelectInstances);
    p->AddMethod("selectOneHealthyInstance", SelectOneHealthyInstance);
    p->AddMethod("subscribe", SubscribeService);
    p->AddMethod("unsubscribe", UnsubscribeService);
    p->AddMethod("getAllServicesInfo", GetAllServicesInfo);
    p->AddMethod("getConfig", GetConfig);
    p->AddMethod("publishConfig", PublishConfig);
    p->AddMethod("deleteConfig", DeleteConfig);
    p->AddMethod("listenConfig", ListenConfig);
    p->AddMethod("cancelListenConfig", CancelListenConfig);
    p->AddMethod("publishAggr", PublishAggr);
    p->AddMethod("searchConfig", SearchConfig);
    return p;
  }();
  return t;
}

const PropertyTable* Nacos::GetLocalProperties() const { return nacosProp(); }

}  // namespace zarn::nacos

namespace zarn {

ZARN_STARTUP(Modules, 0) {
  RegisterModule("nacos", [] {
    // This runs before the module object exists, so a script cannot reach "open" until the global
    // setup has returned.
    httpjson::GlobalInit();
    // The result is dropped on purpose: the call builds the method table now, so a later
    // GetLocalProperties just returns the finished pointer.
    nacos::nacosProp();
    DefaultObject* obj = NewDefaultObject("nacos");
    obj->AddProperty("open", GcNew<DefaultFunction>(Intern("open"), nacos::Open));
    return NewDefaultModule(obj);
  });
}

}  // namespace zarn
