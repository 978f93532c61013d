#pragma once
// Cuts routing loops through a direct outbound: the detector records the local end of every
// connection the outbound makes and refuses a request whose source is one of them, since
// such a request is the engine's own connection coming back into one of its inbounds.

#include <memory>

#include "core/engine/common/socket/conn.h"
#include "core/engine/constant/metadata.h"

namespace engine::component::loopback {

extern const Error ErrReject;  // "reject loopback connection"

// A detector handle; an empty one (made while DISABLE_LOOPBACK_DETECTOR is on) passes
// everything through.
class Detector {
 public:
  struct State;
  Detector() = default;
  explicit Detector(std::shared_ptr<State> s) : s_(std::move(s)) {}
  explicit operator bool() const { return s_ != nullptr; }

  ConnPtr NewConn(ConnPtr conn) const;
  PacketConnPtr NewPacketConn(PacketConnPtr conn) const;
  Result<void> CheckConn(const constant::Metadata& metadata) const;
  Result<void> CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  std::shared_ptr<State> s_;
};

Detector NewDetector();

namespace internal {
// The switch as read at start; tests change it.
bool Disabled();
void SetDisabled(bool off);
}  // namespace internal

}  // namespace engine::component::loopback
