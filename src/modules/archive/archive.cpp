// Registration of the native module "archive": the objects zip, tar and gzip.
#include "modules/archive/gzip/gzip.h"
#include "modules/archive/tar/tar.h"
#include "modules/archive/zip/zip.h"
#include "util/startup.h"
#include "value/registry.h"

namespace zarn {

ZARN_STARTUP(Modules, 10) {
  RegisterModule("archive", [] {
    Module* m = GcNew<Module>();
    m->Export("zip", archive::NewZip());
    m->Export("tar", archive::NewTar());
    m->Export("gzip", archive::NewGzip());
    return m;
  });
}

}  // namespace zarn
