#pragma once
// The "snell" outbound: TCP connections and (from version 3 on) UDP sessions to a Snell
// server, each over its own TCP stream (or a reused one from the pool for versions 2 and 4
// with reuse), optionally under a disguise layer chosen by obfs-opts.

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/snell/udp_pool.h"

namespace engine::adapter::outbound {

struct SnellOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  common::structure::Map ObfsOpts;
  std::string ClientFingerprint;
};

const common::structure::Table<SnellOption>& StructureFields(const SnellOption*);

class Snell final : public BaseAdapter {
 public:
  Snell(Base base, SnellOption option, StreamDisguise disguise, int version, bool reuse)
      : BaseAdapter(std::move(base)),
        option_(std::move(option)),
        psk_(option_.Psk.begin(), option_.Psk.end()),
        disguise_(std::move(disguise)),
        version_(version),
        reuse_(reuse) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // Disguise, cipher layer and request header over a stream open to the server.
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

  int Version() const { return version_; }
  bool Reuse() const { return reuse_; }
  const StreamDisguise& Disguise() const { return disguise_; }
  // Made once the adapter is shared (the factory holds it weakly).
  void MakePool();
  const std::shared_ptr<transport::snell::Pool>& PoolForTesting() const { return pool_; }

 private:
  // A fresh client stream over the disguised connection, with no header written.
  awaitable<Result<transport::snell::SnellPtr>> streamConnContext(Context ctx, ConnPtr c);
  awaitable<Result<void>> writeHeaderContext(Context ctx, const ConnPtr& c, const Metadata& metadata);

  SnellOption option_;
  std::vector<uint8_t> psk_;
  StreamDisguise disguise_;
  int version_;
  bool reuse_;
  std::shared_ptr<transport::snell::Pool> pool_;
};

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option);

}  // namespace engine::adapter::outbound
