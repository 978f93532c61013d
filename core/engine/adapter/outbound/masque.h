#pragma once
// The MASQUE outbound: the engine's connections as sockets of a user-space IP stack whose
// packets travel in a CONNECT-IP tunnel over HTTP/3 (or HTTP/2 with capsules) to the MASQUE
// server, or, in the layer-4 mode, each TCP connection as its own HTTP/3 CONNECT stream on a
// shared QUIC connection. Both ends authenticate by pinned ECDSA keys. The tunnel opens with
// the first dial, and again with the first dial after it ended.

#include <atomic>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/ipstack/lazystart.h"
#include "core/engine/adapter/outbound/ipstack/option.h"
#include "core/engine/adapter/outbound/stack_backed.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/masque/l4.h"
#include "core/engine/transport/masque/tunnel.h"

namespace engine::adapter::outbound {

struct MasqueOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;  // base64 of the SEC 1 DER EC key
  std::string PublicKey;   // base64 of the server's PKIX DER key
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  int HandshakeTimeout = 0;  // seconds
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Network;  // "h2", "h3-l4proxy", else HTTP/3
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  ipstack::IPStackOption IPStack;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  // The tunnel's own addresses, IPv4 first.
  Result<std::vector<Prefix>> Prefixes() const;
};

const common::structure::Table<MasqueOption>& StructureFields(const MasqueOption*);

class Masque final : public StackBackedAdapter {
 public:
  Masque(Base base, std::string dialer_proxy) : StackBackedAdapter(std::move(base), std::move(dialer_proxy)) {}
  ~Masque() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<void> Close() override;

  // The QUIC connection to the server (its packet connection is owned by it).
  awaitable<Result<component::quic::ConnectionPtr>> dialQuic(Context ctx);
  // Brings the IP tunnel up unless it runs.
  awaitable<Result<void>> run(Context ctx);
  awaitable<Result<void>> startLocked(Context ctx);

  bool L4() const { return l4_; }
  bool Running() const { return running_.load(); }
  const std::vector<Prefix>& LocalPrefixes() const { return prefixes_; }
  uint32_t StackMTU() const { return mtu_; }
  const std::shared_ptr<const component::tls::utls::Config>& TLSConfig() const { return tls_; }
  const component::quic::Config& QuicConfig() const { return quic_; }
  // The tunnel resolver (remote-dns-resolve with dns), or null.
  component::resolver::ResolverPtr Resolver() const { return resolver_; }
  // Tunnels opened so far.
  int TunnelsOpened() const { return tunnels_; }

  MasqueOption option;
  std::string uri;

 protected:
  awaitable<Result<void>> EnsureStarted(Context ctx) override { return run(std::move(ctx)); }
  std::shared_ptr<ipstack::Stack> CurrentStack() override { return stack_; }
  component::resolver::ResolverPtr TunnelResolver() override { return resolver_; }

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(MasqueOption o);
  awaitable<void> StackToTunnel(std::shared_ptr<transport::masque::IpConn> ip, Context tctx, CancelFunc cancel);
  awaitable<void> TunnelToStack(std::shared_ptr<transport::masque::IpConn> ip, Context tctx, CancelFunc cancel);

  bool l4_ = false;
  bool h2_ = false;
  std::shared_ptr<const component::tls::utls::Config> tls_;
  component::quic::Config quic_;
  std::shared_ptr<ipstack::Stack> stack_;
  component::resolver::ResolverPtr resolver_;
  std::vector<Prefix> prefixes_;
  uint32_t mtu_ = 1280;
  transport::masque::L4ClientPtr l4Client_;
  ipstack::LazyStart lazy_;
  std::atomic<bool> running_{false};
  std::atomic<bool> runDevice_{false};
  int tunnels_ = 0;
  bool closed_ = false;
};

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);

}  // namespace engine::adapter::outbound
