#pragma once
// DIRECT and COMPATIBLE: straight to the destination, with a guard against connections that
// come back into the engine from the engine's own outgoing sockets.

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/component/loopback/loopback.h"

namespace engine::adapter::outbound {

// "reject loopback connection"
inline const Error& ErrRejectLoopback = component::loopback::ErrReject;

struct DirectOption {
  BasicOption basic;
  std::string Name;
};

class Direct final : public BaseAdapter {
 public:
  // The loop guard is off while DISABLE_LOOPBACK_DETECTOR is set.
  explicit Direct(Base base);
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  // Host names resolve through the direct resolver; when that is not the default resolver a
  // destination IP found earlier is replaced.
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;

 private:
  component::loopback::Detector loopBack_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);

}  // namespace engine::adapter::outbound
