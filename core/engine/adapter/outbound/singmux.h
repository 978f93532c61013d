#pragma once
// The multiplexing wrapper: TCP, and UDP unless only-tcp is set, of the wrapped adapter
// carried as streams of the multiplexing client, whose carriers are ordinary connections of
// the wrapped adapter. Also the proxy parser's step that applies a mapping's "smux" block.

#include <memory>
#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/mux/client.h"

namespace engine::adapter::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
// The multiplexing block ("smux") of a proxy mapping; every key optional.
struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
};
const common::structure::Table<BrutalOption>& StructureFields(const BrutalOption*);
const common::structure::Table<SingMuxOption>& StructureFields(const SingMuxOption*);

class SingMux final : public ProxyAdapter, public std::enable_shared_from_this<SingMux> {
 public:
  SingMux(ProxyAdapterPtr inner, std::shared_ptr<transport::mux::Client> client, bool only_tcp)
      : inner_(std::move(inner)), client_(std::move(client)), onlyTcp_(only_tcp) {}

  std::string Addr() const override { return inner_->Addr(); }
  // Resets the client (every carrier and stream), then closes the wrapped adapter.
  Result<void> Close() override;
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override {
    auto info = inner_->ProxyInfo();
    info.SMUX = true;
    return info;
  }
  bool SupportUDP() const override { return onlyTcp_ ? inner_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? inner_->SupportUOT() : true; }
  AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  DialOptions DialOptionsList() const override { return inner_->DialOptionsList(); }
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  const ProxyAdapterPtr& Inner() const { return inner_; }
  const std::shared_ptr<transport::mux::Client>& MuxClient() const { return client_; }

 private:
  ProxyAdapterPtr inner_;
  std::shared_ptr<transport::mux::Client> client_;
  bool onlyTcp_;
};

// The wrapper, or the multiplexing client's configuration error ("unknown protocol: ...").
Result<std::shared_ptr<SingMux>> NewSingMux(ProxyAdapterPtr inner, SingMuxOption option);

// The proxy parser's step: a "smux" value that is a mapping is decoded (its error fails the
// proxy) and, when enabled, the adapter is replaced by its wrapper. Any other value leaves
// the adapter as it is.
Result<ProxyAdapterPtr> ApplySingMux(const common::structure::Value* smux, ProxyAdapterPtr adapter);

}  // namespace engine::adapter::outbound
