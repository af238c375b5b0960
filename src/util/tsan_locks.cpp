// ThreadSanitizer builds only. The collector stops the world with a signal each thread
// must answer at once, but ThreadSanitizer holds signals back until the thread next enters
// one of its interceptors, and never while it waits inside pthread_mutex_lock: a thread
// waiting for the allocation lock, held by the thread that collects, never answers and the
// collector gives up. So:
// - the collector's two signals (SIGPWR to stop, SIGXCPU to restart) are installed with the
//   C library's sigaction, not the sanitizer's, and its handler's sigsuspend and sem_post go
//   to the C library too: the handler runs on arrival and calls nothing instrumented;
// - locks are taken as try-locks in a loop, which ThreadSanitizer still sees.
// Defined in the binary, these come before the sanitizer's own in symbol look-up, for the
// collector's calls as for ours.
#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

namespace {

template <class TryLock>
int Acquire(TryLock tryLock) {
  for (unsigned spins = 0;; spins++) {
    int r = tryLock();
    if (r != EBUSY) return r;
    if (spins < 64) {
      sched_yield();
    } else {
      usleep(20);
    }
  }
}

using SemPost = int (*)(sem_t*);

// The C library's own sem_post, found before any thread starts.
SemPost LibcSemPost() {
  static SemPost f = [] {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? reinterpret_cast<SemPost>(dlsym(libc, "sem_post")) : nullptr;
  }();
  return f;
}
[[maybe_unused]] const SemPost kResolvedEarly = LibcSemPost();

bool CollectorSignal(int sig) { return sig == SIGPWR || sig == SIGXCPU; }

}  // namespace

extern "C" {

int __sigaction(int, const struct sigaction*, struct sigaction*);
int __sigsuspend(const sigset_t*);
int __interceptor_sigaction(int, const struct sigaction*, struct sigaction*);

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  if (CollectorSignal(sig)) return __sigaction(sig, act, old);
  return __interceptor_sigaction(sig, act, old);
}

int sigsuspend(const sigset_t* mask) { return __sigsuspend(mask); }

int sem_post(sem_t* s) { return LibcSemPost()(s); }

int pthread_mutex_lock(pthread_mutex_t* m) {
  return Acquire([m] { return pthread_mutex_trylock(m); });
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  return Acquire([l] { return pthread_rwlock_tryrdlock(l); });
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  return Acquire([l] { return pthread_rwlock_trywrlock(l); });
}

}  // extern "C"
#endif
