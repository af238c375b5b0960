#pragma once
// The object "zip" of the module "archive": compress(paths, archive) and
// decompress(archive, folder).
#include "value/native.h"

namespace zarn::archive {

DefaultObject* NewZip();

}  // namespace zarn::archive
