#include "util/gc.h"

#include <cstdlib>

namespace zarn {

void GcPreInit() {
  // Parallel marking on every core costs more in lock contention than it saves for the
  // heaps scripts make; two markers unless GC_MARKERS says otherwise.
  if (!std::getenv("GC_MARKERS")) GC_set_markers_count(2);
}

void GcSetup() {
  GC_allow_register_threads();
  // A modest first heap: touching a large one costs page faults and resident memory, and
  // the collector grows the heap as scripts need it.
  GC_expand_hp(8u << 20);
}

GcThreadScope::GcThreadScope() {
  if (GC_thread_is_registered()) return;
  GC_stack_base sb;
  if (GC_get_stack_base(&sb) == GC_SUCCESS && GC_register_my_thread(&sb) == GC_SUCCESS) {
    registered_ = true;
  }
}

GcThreadScope::~GcThreadScope() {
  if (registered_) GC_unregister_my_thread();
}

void GcEnsureThreadRegistered() {
  if (GC_thread_is_registered()) return;
  GC_stack_base sb;
  if (GC_get_stack_base(&sb) == GC_SUCCESS) GC_register_my_thread(&sb);
  // The thread stays registered until it exits; the collector notices thread exit
  // for threads registered this way only if they unregister, so callers that own
  // the thread's lifetime should prefer GcThreadScope.
}

}  // namespace zarn
