#pragma once
// The memcached client "memcached.client": a server list and a pool of libmemcached
// handles, one per concurrent caller (a handle must not be used by two threads at once).
#include <libmemcached/memcached.h>

#include <mutex>
#include <string>
#include <vector>

#include "value/cell.h"
#include "value/native.h"

namespace zarn::memcache {

// Opens libmemcached ahead of its first call: the loader's message when it cannot, else "".
std::string OpenClientLibrary();

class Handles {
 public:
  // Addresses: "host:port" (IPv6 hosts in brackets) or an absolute path of a local socket.
  explicit Handles(const std::vector<std::string>& addresses);
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  // Why the list cannot be used (an address without a port, ...); empty when it can.
  const std::string& failure() const { return failure_; }
  memcached_st* Take();  // null when out of memory
  void Give(memcached_st* m);

 private:
  memcached_st* master_ = nullptr;
  std::string failure_;
  std::mutex mu_;
  std::vector<memcached_st*> idle_;
};

class Client final : public Cell {
 public:
  explicit Client(Handles* h) : Cell(Kind::Native, kCaps), handles_(h) {}
  ~Client() override { delete handles_; }
  std::string_view GetName() const override { return "memcached.client"; }
  const PropertyTable* GetLocalProperties() const override;
  Handles* handles() const { return handles_; }
  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  Handles* handles_;  // native memory, freed with the cell
};

Client* NewClient(Handles* h);
// set, get, delete.
const PropertyTable* clientProp();

}  // namespace zarn::memcache
