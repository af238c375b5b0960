// The member `system` of "core".
#include "modules/core/system/system.h"

#include <gc/gc.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/exit.h"
#include "modules/core/core_member.h"
#include "modules/core/system/env_lock.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"
#include "value/stream.h"

namespace zarn {

// Gives scripts access to the machine, the process, its environment and its standard streams. The
// script functions check and convert their arguments first, then make the system call, and
// failures are raised through SysFail with the platform's text. Environment access shares one
// mutex, which is held just around the C library call and is also taken when a child is started.
// SysExec merely prepares a command; the child starts when its output is asked for. NewUtilSystem
// gathers it all in one object.
std::mutex& EnvLock() {
  // Never deleted, so threads still running while the process exits can go on using the lock.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// Returns a copy, because a later setenv may overwrite or free the text that getenv points to. The
// mutex is not recursive, so a caller must not hold it already.
std::string GetEnvLocked(std::string_view name) {
  std::string n(name);
  std::lock_guard<std::mutex> g(EnvLock());
  const char* v = std::getenv(n.c_str());
  return v ? std::string(v) : std::string();
}

// Settled by the preprocessor: a 32-bit x86 build says "386" even on a 64-bit machine, and a
// big-endian powerpc64 build says "unknown".
std::string_view SystemArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string_view SystemOs() { return "linux"; }

namespace {

// Checks the lower bound; extra arguments are ignored.
void Need(Args args, size_t n, Context* ctx) {
  if (args.size() < n) ThrowError("Error", kArgError, ctx);
}

// Takes the error number as a parameter, so that callers can save errno before other calls change
// it.
[[noreturn]] void SysFail(std::string_view what, int err, Context* ctx) {
  ThrowError("Error", std::string(what) + ": " + std::strerror(err), ctx);
}

// A name or value for the C environment: a NUL would cut it short.
std::string EnvText(Value v, std::string_view op, Context* ctx) {
  std::string s = ToString(v, ctx)->str();
  if (s.find('\0') != std::string::npos) SysFail(op, EINVAL, ctx);
  return s;
}

Value SysArch(DefaultFunction*, Args, Context*) { return Intern(SystemArch()); }
Value SysOs(DefaultFunction*, Args, Context*) { return Intern(SystemOs()); }

Value SysNumCpu(DefaultFunction*, Args, Context*) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on: pinned to two of eight, it gives 2. The call
  // fails when the machine's mask does not fit in cpu_set_t; the number of online processors then
  // serves, with 1 as the least.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return Value::Number(CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return Value::Number(n > 0 ? static_cast<double>(n) : 1);
}

Value SysHostname(DefaultFunction*, Args, Context* ctx) {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) SysFail("hostname", errno, ctx);
  // gethostname may leave a name that was cut to fit without its terminating NUL.
  buf[sizeof buf - 1] = 0;
  return String::New(buf);
}

Value SysSetEnv(DefaultFunction*, Args args, Context* ctx) {
  Need(args, 2, ctx);
  std::string name = EnvText(args[0], "setenv", ctx);
  // Both texts are made before the lock is taken, so a failing conversion cannot happen while
  // other threads wait for it.
  std::string value = EnvText(args[1], "setenv", ctx);
  int rc, err = 0;
  {
    std::lock_guard<std::mutex> g(EnvLock());
    // The last argument 1 replaces an existing value. An empty name or one with "=" is refused by
    // the C library and raised below.
    rc = setenv(name.c_str(), value.c_str(), 1);
    // Saved before the guard releases the lock, which might change errno.
    if (rc != 0) err = errno;
  }
  if (rc != 0) SysFail("setenv", err, ctx);
  return Value::Bool(true);
}

Value SysGetEnv(DefaultFunction*, Args args, Context* ctx) {
  Need(args, 1, ctx);
  std::string name = ToString(args[0], ctx)->str();
  // No variable can have such a name, so the answer is the same "" as for an unset one, where
  // setEnv and unsetEnv raise.
  if (name.find('\0') != std::string::npos) return String::Empty();
  return String::New(GetEnvLocked(name));
}

Value SysUnsetEnv(DefaultFunction*, Args args, Context* ctx) {
  Need(args, 1, ctx);
  std::string name = EnvText(args[0], "unsetenv", ctx);
  int rc, err = 0;
  {
    std::lock_guard<std::mutex> g(EnvLock());
    // Removing a variable that is not set succeeds, so the script gets true then too.
    rc = unsetenv(name.c_str());
    if (rc != 0) err = errno;
  }
  if (rc != 0) SysFail("unsetenv", err, ctx);
  return Value::Bool(true);
}

Value SysCwd(DefaultFunction*, Args, Context* ctx) {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return String::New(buf.c_str());
    if (errno != ERANGE) SysFail("getwd", errno, ctx);
    // ERANGE means the path did not fit; the next try has twice the room.
    buf.resize(buf.size() * 2);
  }
}

// The working folder belongs to the whole process, so this also changes what relative paths mean
// for other threads and for children started later.
Value SysChdir(DefaultFunction*, Args args, Context* ctx) {
  Need(args, 1, ctx);
  std::string p = ToString(args[0], ctx)->str();
  // The NUL test comes first, so chdir is never called with a shortened path; errno then means
  // nothing and EINVAL is used in its place.
  if (p.find('\0') != std::string::npos || chdir(p.c_str()) != 0) {
    int err = p.find('\0') != std::string::npos ? EINVAL : errno;
    SysFail("chdir " + p, err, ctx);
  }
  return Value::Bool(true);
}

Value SysExec(DefaultFunction*, Args args, Context* ctx) {
  // Only texts count: other arguments are left out without a message.
  GcVector<String*> words;
  for (Value a : args) {
    if (a.IsString()) words.push_back(a.AsString());
  }
  // Counted after the filter: exec(1, 2) raises, while exec("ls", 5, "-l") prepares "ls" with
  // "-l".
  if (words.empty()) ThrowError("Error", kArgError, ctx);
  return NewSystemCommand(std::move(words));
}

Value SysExit(DefaultFunction*, Args args, Context* ctx) {
  Need(args, 1, ctx);
  // The code is not converted, so the text "1" raises. A fraction is dropped below: 3.7 becomes 3.
  if (!args[0].IsNumber()) ThrowError("Error", kArgTypeError, ctx);
  ExitProcess(static_cast<int>(TruncInt64(args[0].AsNumber())));
}

Value SysPid(DefaultFunction*, Args, Context*) { return Value::Number(getpid()); }
Value SysPpid(DefaultFunction*, Args, Context*) { return Value::Number(getppid()); }

Value SysMemoryUsage(DefaultFunction*, Args, Context*) {
  GC_prof_stats_s s;
  std::memset(&s, 0, sizeof s);
  GC_get_prof_stats(&s, sizeof s);
  auto num = [](GC_word w) { return Value::Number(static_cast<double>(w)); };
  // All ones marks a figure that the collector's library does not supply; the full heap size
  // stands in for it.
  GC_word sys = s.obtained_from_os_bytes == static_cast<GC_word>(-1) ? s.heapsize_full : s.obtained_from_os_bytes;
  Object* o = NewObject();
  // Bytes in use are the heap less its free part: a heap of 10 MB with 4 MB free gives 6 MB.
  o->Set("alloc", num(s.heapsize_full - s.free_bytes_full));
  // The first figure stops at the last collection, so the bytes allocated since then are added.
  o->Set("totalAlloc", num(s.allocd_bytes_before_gc + s.bytes_allocd_since_gc));
  o->Set("sys", num(sys));
  o->Set("numGC", num(s.gc_no));
  // The collector keeps no count of objects.
  o->Set("mallocs", Value::Number(0));
  return o;
}

Value SysTempDir(DefaultFunction*, Args, Context*) {
  std::string dir = GetEnvLocked("TMPDIR");
  // An empty TMPDIR counts as unset. The folder is not checked for existence.
  return String::New(dir.empty() ? "/tmp" : dir);
}

// The process's standard input, read unbuffered so that children and other readers see
// what this one has not taken.
class StdinReader final : public ByteReader {
 public:
  IoStatus Read(char* buf, size_t n) override {
    // read would return 0 for an empty request, which the code below takes as the end of input.
    if (n == 0) return IoStatus::Done(0);
    for (;;) {
      ssize_t r = ::read(0, buf, n);
      // May be fewer than n bytes: what is there is handed over without waiting for the buffer to
      // fill.
      if (r > 0) return IoStatus::Done(static_cast<size_t>(r));
      if (r == 0) return IoStatus::End();
      if (errno != EINTR) return IoStatus::Failed(std::string("read /dev/stdin: ") + std::strerror(errno));
    }
  }
};

// Standard output through the C library's stream that console.log also writes, so both
// keep their order.
class StdoutWriter final : public ByteWriter {
 public:
  IoStatus Write(const char* data, size_t n) override {
    std::FILE* out = stdout;
    // The stream stays locked over the write and the flush, so output of other threads cannot come
    // between them; the unlocked calls rely on this.
    flockfile(out);
    size_t done = fwrite_unlocked(data, 1, n, out);
    // Flushed on each call, so the bytes are out before a child or another writer of the same
    // descriptor adds its own.
    int rc = fflush_unlocked(out);
    funlockfile(out);
    if (done != n || rc != 0) return IoStatus::Failed(std::string("write /dev/stdout: ") + std::strerror(errno), done);
    return IoStatus::Done(n);
  }
};

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

DefaultObject* NewUtilSystem() {
  DefaultObject* o = NewDefaultObject("system");
  o->AddProperty("arch", Fn("arch", SysArch));
  o->AddProperty("numCpu", Fn("numCpu", SysNumCpu));
  o->AddProperty("os", Fn("os", SysOs));
  o->AddProperty("hostname", Fn("hostname", SysHostname));
  o->AddProperty("setEnv", Fn("setEnv", SysSetEnv));
  o->AddProperty("getEnv", Fn("getEnv", SysGetEnv));
  o->AddProperty("unsetEnv", Fn("unsetEnv", SysUnsetEnv));
  o->AddProperty("cwd", Fn("cwd", SysCwd));
  o->AddProperty("chdir", Fn("chdir", SysChdir));
  o->AddProperty("exec", Fn("exec", SysExec));
  o->AddProperty("exit", Fn("exit", SysExit));
  o->AddProperty("pid", Fn("pid", SysPid));
  o->AddProperty("ppid", Fn("ppid", SysPpid));
  o->AddProperty("memoryUsage", Fn("memoryUsage", SysMemoryUsage));
  o->AddProperty("tempDir", Fn("tempDir", SysTempDir));
  // The streams are ready objects, not functions. Each call of NewUtilSystem makes new wrappers,
  // but they share descriptor 0 and the C library's stdout.
  o->AddProperty("stdin", NativeToReader(GcNew<StdinReader>()));
  o->AddProperty("stdout", NativeToWriter(GcNew<StdoutWriter>()));
  return o;
}

ZARN_CORE_MEMBER("system", [] { return Value(NewUtilSystem()); });

}  // namespace zarn
