/*
 * Writes new matching targets into the connection's metadata and returns a connection that carries
 * nothing. The useful result is the changed metadata, so both the stream and the packet path call
 * Apply first.
 */
#include "core/engine/adapter/outbound/rematch.h"

#include "core/engine/adapter/outbound/reject.h"

namespace engine::adapter::outbound {

void Rematch::Apply(Metadata& m) const {
  // Presence decides, not content: an empty text overwrites the old value, and a missing one
  // leaves it.
  if (targetRematchName_) m.RematchName = *targetRematchName_;
  if (targetSubRule_) m.SpecialRules = *targetSubRule_;
}

awaitable<Result<constant::ConnPtr>> Rematch::DialContext(Context, MetadataPtr metadata) {
  Apply(*metadata);
  co_return NewConn(NewNopConn(), *this);
}

awaitable<Result<constant::PacketConnPtr>> Rematch::ListenPacketContext(Context, MetadataPtr metadata) {
  Apply(*metadata);
  co_return NewPacketConn(NewNopPacketConn(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& o) {
  // With neither target, Apply would change nothing.
  if (!o.TargetRematchName && !o.TargetSubRule)
    return Errorf("rematch %s requires at least one of target-rematch-name or target-sub-rule", o.Name);
  const auto& b = o.basic;
  return std::make_shared<Rematch>(Base(o.Name, "", AdapterType::Rematch, b.ProviderName, true, false, false, false,
                                        "", 0, DNSPrefer::DualStack),
                                   o.TargetRematchName, o.TargetSubRule);
}

}  // namespace engine::adapter::outbound
