// Registration of the native module "memcached" and its member `open`.
#include "database/memcached/client.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn::memcache {

namespace {

// Takes the server list only; no server is contacted until the first call.
Value Open(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  std::vector<std::string> addresses;
  for (Value a : args) addresses.emplace_back(ToString(a, ctx)->view());
  return NewClient(new Handles(addresses));
}

}  // namespace

}  // namespace zarn::memcache

namespace zarn {

ZARN_STARTUP(Modules, 0) {
  RegisterModule("memcached", [] {
    memcache::clientProp();
    DefaultObject* obj = NewDefaultObject("memcached");
    obj->AddProperty("open", GcNew<DefaultFunction>(Intern("open"), memcache::Open));
    return NewDefaultModule(obj);
  });
}

}  // namespace zarn
