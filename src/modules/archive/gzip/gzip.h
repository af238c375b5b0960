#pragma once
// The object "gzip" of the module "archive": compress(file, output) and
// decompress(gzipFile, output).
#include "value/native.h"

namespace zarn::archive {

DefaultObject* NewGzip();

}  // namespace zarn::archive
