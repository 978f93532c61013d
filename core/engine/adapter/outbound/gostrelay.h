/*
 * Declares an adapter that pairs its options with a shared relay dialer. NewGostRelay checks the
 * options and builds both; after that each dial goes through the dialer.
 */
#pragma once
// The "gost-relay" outbound: TCP connections and UDP flows through a GOST relay server, with
// TLS to it when configured; the relay dialer does the work.

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/gost/dialer.h"

namespace engine::adapter::outbound {

struct GostRelayOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  // NewGostRelay accepts 1 to 65535, so the default of 0 is refused and a port must be given.
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

const common::structure::Table<GostRelayOption>& StructureFields(const GostRelayOption*);

class GostRelay final : public BaseAdapter {
 public:
  // Checks nothing itself: the dialer must not be null, because Dialer and both dial methods
  // dereference it.
  GostRelay(Base base, GostRelayOption option, std::shared_ptr<transport::gost::relayDialer> dialer)
      : BaseAdapter(std::move(base)), option_(std::move(option)), dialer_(std::move(dialer)) {}
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  const transport::gost::relayDialer& Dialer() const { return *dialer_; }

 private:
  // The relay dialer has its own copy of the settings; this one serves ProxyInfo.
  GostRelayOption option_;
  std::shared_ptr<transport::gost::relayDialer> dialer_;
};

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option);

}  // namespace engine::adapter::outbound
