#pragma once
// DIRECT and COMPATIBLE: straight to the destination, with a guard against connections that
// come back into the engine from the engine's own outgoing sockets.

#include <mutex>
#include <set>

#include "core/engine/adapter/outbound/base.h"

namespace engine::adapter::outbound {

// Remembers the local addresses of live direct connections; a new connection whose source
// is one of them is the engine talking to itself.
class LoopBackDetector {
 public:
  Result<void> CheckConn(const Metadata& m) const;
  // The returned token forgets the address when it is destroyed.
  std::shared_ptr<const void> Track(const AddrPort& local);

 private:
  mutable std::mutex mu_;
  std::multiset<std::string> locals_;
};

extern const Error ErrRejectLoopback;  // "reject loopback connection"

struct DirectOption {
  BasicOption basic;
  std::string Name;
};

class Direct final : public BaseAdapter {
 public:
  // loopGuard false: the detector is off (DISABLE_LOOPBACK_DETECTOR).
  Direct(Base base, bool loopGuard);
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }

 private:
  std::unique_ptr<LoopBackDetector> loopBack_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);

}  // namespace engine::adapter::outbound
