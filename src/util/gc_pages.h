#pragma once
// The pages the collected heap lives on.

namespace zarn {

// Runs grow, which adds to the collected heap (GcSetup's first heap), then asks the kernel
// for 2 MiB pages under the whole huge pages of memory it mapped. A script that allocates
// quickly touches fresh heap at every object, and with 4 KiB pages one fault per page was a
// third of the time of a loop making closures. Sections the collector adds later keep the
// default pages. The advice only matters where transparent huge pages are enabled on
// request; elsewhere nothing changes. Call it before the program's own threads start.
void GcGrowOnHugePages(void (*grow)());

}  // namespace zarn
