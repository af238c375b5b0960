// ThreadSanitizer builds only. The collector hands out memory it took back from dead
// objects without ThreadSanitizer knowing, so the first writes into a new object would be
// reported as racing with the last writes into the dead one that lay there, often on
// another thread. Each allocation entry point is wrapped here to tell ThreadSanitizer the
// block is new.
#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <gc/gc.h>

#include <cstddef>

// ThreadSanitizer's interface for managed heaps: a block handed out by a collector starts
// with no history. The "heap" is declared as the whole user address range, since the
// collector maps its memory where the system puts it.
extern "C" void __tsan_java_init(unsigned long heapBegin, unsigned long heapSize);
extern "C" void __tsan_java_alloc(unsigned long ptr, unsigned long size);

namespace {

using Alloc = void* (*)(size_t);

Alloc Real(const char* name) {
  void* gc = dlopen("libgc.so.1", RTLD_NOW | RTLD_NOLOAD);
  return gc ? reinterpret_cast<Alloc>(dlsym(gc, name)) : nullptr;
}

constexpr unsigned long kHeapBegin = 0x1000, kHeapEnd = 0x800000000000;

void* Fresh(void* p) {
  static const bool ready = (__tsan_java_init(kHeapBegin, kHeapEnd - kHeapBegin), true);
  (void)ready;
  if (p) __tsan_java_alloc(reinterpret_cast<unsigned long>(p), GC_size(p) & ~7ul);
  return p;
}

}  // namespace

#define ZARN_WRAP_ALLOC(name)                 \
  extern "C" void* name(size_t n) {           \
    static const Alloc real = Real(#name);    \
    return Fresh(real(n));                    \
  }

ZARN_WRAP_ALLOC(GC_malloc)
ZARN_WRAP_ALLOC(GC_malloc_atomic)
ZARN_WRAP_ALLOC(GC_malloc_ignore_off_page)
ZARN_WRAP_ALLOC(GC_malloc_atomic_ignore_off_page)
ZARN_WRAP_ALLOC(GC_malloc_uncollectable)
ZARN_WRAP_ALLOC(GC_malloc_atomic_uncollectable)
#endif
