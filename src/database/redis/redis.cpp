// The native module "redis": its one member `open` connects to the server a URL names.
#include "database/redis/client_zjs.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/object.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn::redis {

namespace {

// Turns a script's options object into a live client. The `url` entry is parsed into Options, a
// Pool is built on them, and one PING has to get a normal reply before newClient receives the
// pool. Until then the pool is a raw pointer owned here, so the failure path deletes it before
// throwing. The startup hook below registers this function as the module's `open` property.
Value Open(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  Object* opts = ToObject(args[0], ctx);
  Value url = opts->Find(Intern("url"));
  if (url.IsEmpty()) ThrowError("Error", "缺少url参数", ctx);
  std::string text(ToString(url, ctx)->view());
  Options o;
  std::string err;
  if (!ParseUrl(text, o, err)) ThrowError("Error", "[" + ShownUrl(text) + "] redis连接失败:" + err, ctx);
  auto* pool = new Pool(std::move(o));
  Reply r = pool->Do({"PING"}, err);
  // A null reply means the transport failed and err already holds the text. An error reply, such
  // as a demand for authentication, arrives as a reply, so its text has to be copied into err
  // first.
  if (!r || r->type == REDIS_REPLY_ERROR) {
    if (r) err.assign(r->str, r->len);
    delete pool;
    ThrowError("Error", err, ctx);
  }
  return newClient(pool);
}

}  // namespace

}  // namespace zarn::redis

namespace zarn {

ZARN_STARTUP(Modules, 0) {
  RegisterModule("redis", [] {
    redis::clientProp();
    DefaultObject* obj = NewDefaultObject("redis");
    obj->AddProperty("open", GcNew<DefaultFunction>(Intern("open"), redis::Open));
    return NewDefaultModule(obj);
  });
}

}  // namespace zarn
