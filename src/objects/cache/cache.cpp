/*
 * Implements the script class Cache and the background thread that clears out its expired entries.
 * Script calls check their arguments, convert the key to a string and go to a Cache method, which
 * does its work under that cache's own mutex. Expiry is enforced on reading, so the sweep only
 * frees memory and correctness does not depend on it. Constructing a Cache from script also enters
 * it with the sweeper, whose thread starts with the first one.
 */
#include "objects/cache/cache.h"

#include <cstdlib>
#include <list>
#include <thread>

#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"

namespace zarn {

namespace {

constexpr std::string_view kAtLeast = "参数错误,最少需要";
constexpr std::string_view kExactly = "参数错误,需要";
constexpr std::string_view kArgsSuffix = "个参数";
constexpr std::string_view kLifetimeType = "参数类型错误,需要整数类型";
constexpr auto kSweepEvery = std::chrono::minutes(10);

// Caches known to the sweeper, each through a hidden pointer the collector clears when the
// cache is collected.
class Sweeper {
 public:
  void Add(Cache* c) {
    // The slot comes from malloc and holds a disguised pointer, so the collector does not take it
    // for a reference that keeps the cache alive.
    auto* slot = static_cast<GC_hidden_pointer*>(std::malloc(sizeof(GC_hidden_pointer)));
    if (!slot) return;  // such a cache only loses its background sweep
    *slot = GC_HIDE_POINTER(c);
    GC_general_register_disappearing_link(reinterpret_cast<void**>(slot), c);
    std::lock_guard l(mu_);
    slots_.push_back(slot);
    if (!started_) {
      started_ = true;
      // Started under mu_ and guarded by started_, so there is only ever one sweeping thread. It
      // waits a full interval before its first pass.
      std::thread([this] { loop(); }).detach();
    }
  }

 private:
  static void* reveal(void* slot) {
    GC_hidden_pointer h = *static_cast<GC_hidden_pointer*>(slot);
    // A cleared link reads as zero, which must not be unhidden, as that would give a bogus
    // non-null pointer.
    return h ? GC_REVEAL_POINTER(h) : nullptr;
  }

  void loop() {
    GcThreadScope gc;
    for (;;) {
      std::this_thread::sleep_for(kSweepEvery);
      std::lock_guard l(mu_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        // Read under the collector's lock: the link may be cleared at any moment otherwise.
        auto* c = static_cast<Cache*>(GC_call_with_alloc_lock(reveal, *it));
        // The cache has been collected, so its slot is freed here. This is the only place where
        // slots are released.
        if (!c) {
          std::free(*it);
          it = slots_.erase(it);
          continue;
        }
        // The plain pointer on this registered stack keeps the cache alive during its sweep. Lock
        // order is the sweeper's mutex, then the cache's; Add takes no cache lock, so the two
        // cannot deadlock.
        c->Sweep();
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<GC_hidden_pointer*> slots_;
  bool started_ = false;
};

Sweeper& sweeper() {
  // Never deleted, because the detached thread goes on using it until the process ends.
  static Sweeper* s = new Sweeper();
  return *s;
}

[[noreturn]] void countError(std::string_view prefix, int n, Context* ctx) {
  ThrowSyntaxError(std::string(prefix) + std::to_string(n) + std::string(kArgsSuffix), ctx);
}

Cache* self(Value v) { return v.As<Cache>(); }

Value cacheSet(Value s, Args args, Context* ctx) {
  if (args.size() < 2) countError(kAtLeast, 2, ctx);
  int64_t lifetime = 0;
  if (args.size() == 3) {
    if (!args[2].IsNumber()) ThrowSyntaxError(kLifetimeType, ctx);
    lifetime = TruncInt64(args[2].AsNumber());
  }
  String* key = ToString(args[0], ctx);
  self(s)->Set(key, args[1], lifetime);
  return Value::Bool(true);
}

Value cacheGet(Value s, Args args, Context* ctx) {
  if (args.size() != 1) countError(kExactly, 1, ctx);
  Value v = self(s)->Get(ToString(args[0], ctx));
  // The empty Value means "no live entry" inside C++ and must not reach a script, so it becomes
  // undefined.
  return v.IsEmpty() ? Value::Undefined() : v;
}

Value cacheDel(Value s, Args args, Context* ctx) {
  if (args.size() != 1) countError(kExactly, 1, ctx);
  self(s)->Delete(ToString(args[0], ctx));
  return Value::Bool(true);
}

Value cacheHas(Value s, Args args, Context* ctx) {
  if (args.size() != 1) countError(kExactly, 1, ctx);
  // Goes through Get, so an expired entry counts as missing and is removed on the way.
  return Value::Bool(!self(s)->Get(ToString(args[0], ctx)).IsEmpty());
}

PropertyTable* buildProps() {
  auto* t = GcNew<PropertyTable>();
  t->AddMethod("set", cacheSet);
  t->AddMethod("get", cacheGet);
  t->AddMethod("del", cacheDel);
  t->AddMethod("has", cacheHas);
  return t;
}

}  // namespace

Cache::Cache() : Cell(Kind::Native, CapLocalProps) {}

int64_t Cache::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void Cache::Set(String* key, Value v, int64_t lifetimeSeconds) {
  int64_t expires = 0;
  if (lifetimeSeconds > 0) {
    // The cap is 4,611,686,018 seconds. Multiplied by 10^9 it is about half of INT64_MAX, which
    // leaves room to add now() without overflow. A lifetime of 5 adds 5,000,000,000.
    constexpr int64_t kMax = INT64_MAX / 1000000000 / 2;  // far beyond any process's life
    expires = now() + (lifetimeSeconds > kMax ? kMax : lifetimeSeconds) * 1000000000;
  }
  std::lock_guard l(mu_);
  items_[key] = Entry{v, expires};
}

Value Cache::Get(String* key) {
  std::lock_guard l(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return Value();
  // An entry is dead from the exact nanosecond of its expiry. It is erased under the lock already
  // held, without waiting for the sweeper.
  if (it->second.expires && it->second.expires <= now()) {
    items_.erase(it);
    return Value();
  }
  return it->second.value;
}

void Cache::Delete(String* key) {
  std::lock_guard l(mu_);
  items_.erase(key);
}

size_t Cache::Sweep() {
  // One time is used for the whole pass; entries that expire during it are left for a later read
  // or sweep.
  int64_t t = now();
  std::lock_guard l(mu_);
  size_t n = 0;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.expires && it->second.expires <= t) {
      it = items_.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  return n;
}

size_t Cache::Size() {
  std::lock_guard l(mu_);
  return items_.size();
}

const PropertyTable* CacheProperties() {
  static PropertyTable* t = buildProps();
  return t;
}

const PropertyTable* Cache::GetLocalProperties() const { return CacheProperties(); }

ZARN_STARTUP(Globals, 3) {
  // Builds the method table during startup, before a script can create a cache.
  CacheProperties();
  RegisterGlobal("Cache", GcNew<DefaultClass>(Intern("Cache"), [](Args, Context*) -> Value {
                   Cache* c = GcNew<Cache>();
                   sweeper().Add(c);
                   return c;
                 }));
}

}  // namespace zarn
