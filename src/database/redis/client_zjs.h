#pragma once
// The script-visible Redis client "redis.client" and the request helpers of its commands.
#include <string>
#include <vector>

#include "database/redis/conn.h"
#include "value/cell.h"
#include "value/native.h"

namespace zarn::redis {

class Client final : public Cell {
 public:
  explicit Client(Pool* pool) : Cell(Kind::Native, kCaps), pool_(pool) {}
  ~Client() override { delete pool_; }
  std::string_view GetName() const override { return "redis.client"; }
  const PropertyTable* GetLocalProperties() const override;
  Pool* pool() const { return pool_; }
  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  Pool* pool_;  // native memory, freed with the cell
};

// A new Client owning the pool (its connections close when the client is collected).
Client* newClient(Pool* pool);
// The receiving Client of a method, or "Error" "参数类型错误".
Client* Self(Value self, Context* ctx);

// One command; a transport failure or a server error reply raises "Error" with its text.
// The reply may be a nil reply.
Reply Exec(Client* c, const std::vector<std::string>& argv, Context* ctx);
// As Exec, and a nil reply raises "redis: nil".
Reply ExecValue(Client* c, const std::vector<std::string>& argv, Context* ctx);

// Reply conversions; a reply of another type raises "Error" with a protocol text.
double IntReply(const Reply& r, Context* ctx);
Value StringReply(const Reply& r, Context* ctx);     // bulk or status text as a String
Value StringListReply(const Reply& r, Context* ctx);  // an Array of Strings

// Method tables of the command families, added to the client's table in its fixed order.
void AddBasicCommands(PropertyTable& t);
void AddListCommands(PropertyTable& t);
void AddSetCommands(PropertyTable& t);
void AddHashCommands(PropertyTable& t);
void AddZsetCommands(PropertyTable& t);
void AddSubCommands(PropertyTable& t);
const PropertyTable* clientProp();

}  // namespace zarn::redis
