#pragma once
// "etcd.client" and "etcd.lease": the script-visible client and the lease that `grant` gives.
#include <atomic>
#include <memory>

#include "database/etcd/conn.h"
#include "value/native.h"
#include "value/object.h"

namespace zarn::etcd {

class Client final : public Cell {
 public:
  explicit Client(std::shared_ptr<Conn>* conn) : Cell(Kind::Native, CapLocalProps), conn_(conn) {}
  ~Client() override { delete conn_; }
  std::string_view GetName() const override { return "etcd.client"; }
  const PropertyTable* GetLocalProperties() const override;
  // Shared with the watch and keep-alive threads, which may outlive the cell.
  const std::shared_ptr<Conn>& conn() const { return *conn_; }

 private:
  std::shared_ptr<Conn>* conn_;  // native memory, freed with the cell
};

Client* NewClient(std::shared_ptr<Conn> conn);

// The response header of a server answer.
struct Header {
  uint64_t clusterId = 0, memberId = 0, raftTerm = 0;
  int64_t revision = 0;
};

class LeaseGrantResponse final : public Cell {
 public:
  LeaseGrantResponse() : Cell(Kind::Native, CapGetProp | CapPrint) {}
  std::string_view GetName() const override { return "etcd.lease"; }
  Value GetUserProperty(String* name, Context* ctx) override;
  std::string Print(Context* ctx) override;

  void SetHeader(const Header& h);
  // Bytes of the header in the protocol-buffer encoding.
  size_t HeaderSize() const;
  void ResetHeader();
  Object* obj = nullptr;

 private:
  // Word-sized fields: `reset` on one thread and `size` on another never tear.
  std::atomic<uint64_t> clusterId_{0}, memberId_{0}, raftTerm_{0};
  std::atomic<int64_t> revision_{0};
};

// client members: put, get, delete, grant, revoke, watch, keepAlive, keepAliveOnce,
// timeToLive, memberList.
const PropertyTable* clientProp();

}  // namespace zarn::etcd
