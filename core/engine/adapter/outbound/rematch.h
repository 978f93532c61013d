#pragma once
// Rematch: changes the connection's metadata so that the tunnel matches the rules again.

#include <optional>

#include "core/engine/adapter/outbound/base.h"

namespace engine::adapter::outbound {

struct RematchOption {
  BasicOption basic;
  std::string Name;
  std::optional<std::string> TargetRematchName;  // present with an empty text counts
  std::optional<std::string> TargetSubRule;
};

class Rematch final : public BaseAdapter {
 public:
  Rematch(Base base, std::optional<std::string> name, std::optional<std::string> subRule)
      : BaseAdapter(std::move(base)), targetRematchName_(std::move(name)), targetSubRule_(std::move(subRule)) {}
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;

 private:
  void Apply(Metadata& m) const;
  std::optional<std::string> targetRematchName_, targetSubRule_;
};

Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& option);

}  // namespace engine::adapter::outbound
