#pragma once
// The object "tar" of the module "archive": compress(paths, archive) and
// decompress(archive, folder), uncompressed POSIX tar.
#include "value/native.h"

namespace zarn::archive {

DefaultObject* NewTar();

}  // namespace zarn::archive
