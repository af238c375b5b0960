// Registration of the native module "mongodb" and its member `open`.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "database/mongodb/mongodb.h"
#include "util/startup.h"
#include "value/error.h"
#include "value/registry.h"

namespace zarn::mongo {

namespace {

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};

void InitDriver(Context* ctx) {
  static std::once_flag once;
  std::call_once(once, [ctx] {
    // A missing driver is the script's error, raised before any call reaches it.
    if (std::string why = OpenDriverLibrary(); !why.empty()) ThrowError("Error", "mongodb: " + why, ctx);
    mongoc_init();
    // The driver's start-up shares its counters under /dev/shm/mongoc-<pid>, a name that
    // only its clean-up removes, and our exits skip library clean-up: without this every
    // run would leave one file behind, and a later process given the same number would
    // warn on standard error. The mapping stays valid once the name is gone.
    char shmName[32];
    std::snprintf(shmName, sizeof shmName, "/mongoc-%u", static_cast<unsigned>(getpid()));
    shm_unlink(shmName);
    // Failures reach the script through the error texts; the driver's own log lines
    // (warnings about options, ...) would only clutter standard error.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

// Pings the deployment over a client of its own that tries each server once, so a port
// where nothing listens fails at once with the driver's text instead of waiting out the
// pool's server-selection time.
void Ping(const mongoc_uri_t* uri, Context* ctx) {
  bson_error_t err;
  std::unique_ptr<mongoc_client_t, ClientDeleter> probe(mongoc_client_new_from_uri_with_error(uri, &err));
  if (!probe) ThrowError("Error", err.message, ctx);
  mongoc_client_set_error_api(probe.get(), MONGOC_ERROR_API_VERSION_2);
  Document cmd, reply;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  if (!mongoc_client_command_simple(probe.get(), "admin", cmd.get(), mongoc_client_get_read_prefs(probe.get()),
                                    reply.get(), &err)) {
    ThrowError("Error", err.message, ctx);
  }
}

Value Open(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  std::string text(ToString(args[0], ctx)->view());
  InitDriver(ctx);
  if (text.find('\0') != std::string::npos) ThrowError("Error", "Invalid URI: the connection string holds a NUL byte", ctx);
  bson_error_t err;
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) ThrowError("Error", err.message, ctx);
  Ping(uri.get(), ctx);
  std::unique_ptr<mongoc_client_pool_t, PoolDeleter> pool(mongoc_client_pool_new_with_error(uri.get(), &err));
  if (!pool) ThrowError("Error", err.message, ctx);
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  return NewClient(new Pool(pool.release()));
}

}  // namespace

}  // namespace zarn::mongo

namespace zarn {

ZARN_STARTUP(Modules, 0) {
  RegisterModule("mongodb", [] {
    mongo::clientProp();
    mongo::databaseProp();
    mongo::collectionProp();
    DefaultObject* obj = NewDefaultObject("mongodb");
    obj->AddProperty("open", GcNew<DefaultFunction>(Intern("open"), mongo::Open));
    return NewDefaultModule(obj);
  });
}

}  // namespace zarn
