#pragma once
// Which loaded objects' data the collector scans as roots.

namespace zarn {

// Limits the static roots to the binary's own data and the collector's (before GC_INIT).
// The data of the other shared libraries (the C and C++ runtimes, and the connector
// libraries opened on first use with their dozens of dependencies) never holds the only
// reference to a value: a value handed to a foreign library is rooted by us until it comes
// back, and what the binary links in from archives (OpenSSL, SQLite, ...) is its own data.
// Scanning those segments only cost time at every collection and page faults on untouched
// pages.
void GcLimitStaticRoots();

}  // namespace zarn
