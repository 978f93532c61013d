#pragma once
// REJECT, REJECT-DROP, PASS and PASS-RULE: connections that carry nothing. REJECT-DROP holds
// the client for a while (60 s) before its stream ends, so that it does not retry at once.

#include <functional>

#include "core/engine/adapter/outbound/base.h"

namespace engine::adapter::outbound {

struct RejectOption {
  BasicOption basic;
  std::string Name;
};

// How REJECT-DROP waits; tests give a fake clock.
using DropSleep = std::function<awaitable<Result<void>>(Context ctx, Duration d)>;
inline constexpr Duration kDropWait = std::chrono::seconds(60);

class Reject final : public BaseAdapter {
 public:
  Reject(Base base, bool drop, DropSleep sleep = {});
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;

 private:
  bool drop_;
  DropSleep sleep_;
};

std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop(DropSleep sleep = {});
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

// A packet flow that swallows writes and ends reads at once.
engine::PacketConnPtr NewNopPacketConn();
// A stream that carries nothing.
engine::ConnPtr NewNopConn();

}  // namespace engine::adapter::outbound
