#pragma once
// The script-visible client "nacos.client" and its members.
#include "modules/nacos/nacos.h"
#include "value/native.h"

namespace zarn::nacos {

class Nacos final : public Cell {
 public:
  explicit Nacos(Session* s) : Cell(Kind::Native, kCaps), session_(s) {}
  std::string_view GetName() const override { return "nacos.client"; }
  const PropertyTable* GetLocalProperties() const override;
  Session* session() const { return session_; }
  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  // Native memory that lives to the end of the process: the client's threads use it and
  // there is no member that closes a client.
  Session* session_;
};

// The method table of "nacos.client", in its fixed member order.
const PropertyTable* nacosProp();

Value Open(DefaultFunction*, Args args, Context* ctx);

Value RegisterInstance(Value self, Args args, Context* ctx);
Value DeregisterInstance(Value self, Args args, Context* ctx);
Value UpdateInstance(Value self, Args args, Context* ctx);
Value GetService(Value self, Args args, Context* ctx);
Value SelectAllInstances(Value self, Args args, Context* ctx);
Value SelectInstances(Value self, Args args, Context* ctx);
Value SelectOneHealthyInstance(Value self, Args args, Context* ctx);
Value SubscribeService(Value self, Args args, Context* ctx);
Value UnsubscribeService(Value self, Args args, Context* ctx);
Value GetAllServicesInfo(Value self, Args args, Context* ctx);
Value GetConfig(Value self, Args args, Context* ctx);
Value PublishConfig(Value self, Args args, Context* ctx);
Value DeleteConfig(Value self, Args args, Context* ctx);
Value ListenConfig(Value self, Args args, Context* ctx);
Value CancelListenConfig(Value self, Args args, Context* ctx);
Value PublishAggr(Value self, Args args, Context* ctx);
Value SearchConfig(Value self, Args args, Context* ctx);

}  // namespace zarn::nacos
