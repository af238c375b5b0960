#pragma once
// The global class `Cache`: an in-memory key/value store per object, with an optional
// lifetime per entry. Safe for use from several threads at once. Expired entries read as
// absent at once and are swept out every ten minutes by one process-wide sweeper, which
// holds caches weakly so an unreachable Cache is still collected.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "util/gc.h"
#include "value/cell.h"
#include "value/string.h"

namespace zarn {

class Cache final : public Cell {
 public:
  using Clock = std::chrono::steady_clock;

  Cache();
  std::string_view GetName() const override { return "cache"; }
  const PropertyTable* GetLocalProperties() const override;

  // lifetimeSeconds <= 0 stores without expiry; a later Set replaces value and lifetime.
  void Set(String* key, Value v, int64_t lifetimeSeconds);
  // The live value, or the empty Value.
  Value Get(String* key);
  void Delete(String* key);
  // Removes expired entries; the number removed.
  size_t Sweep();
  size_t Size();

 private:
  struct Entry {
    Value value;
    int64_t expires;  // steady-clock nanoseconds, 0 = never
  };
  static int64_t now();
  std::mutex mu_;
  GcHashMap<String*, Entry, StringHash, StringEq> items_;
};

// The method table of Cache: set, get, del, has.
const PropertyTable* CacheProperties();

}  // namespace zarn
