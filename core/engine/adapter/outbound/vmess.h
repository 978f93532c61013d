#pragma once
// The "vmess" outbound: every connection is a carrier (TCP, WebSocket, HTTP/2, the HTTP/1.1
// disguise or one gRPC stream), an optional TLS-family layer, and a VMess request made by one
// protocol client per adapter. UDP flows ride one VMess stream each: by the UDP command, by
// XUDP or by the packet-address encoding.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/carrier_chain.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/adapter/outbound/reality.h"
#include "core/engine/adapter/outbound/restls.h"
#include "core/engine/adapter/outbound/shadowtls.h"
#include "core/engine/adapter/outbound/tlsmirror.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/mekya/client.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/transport/vmess/websocket.h"
#include "core/engine/transport/vmessproto/client.h"

namespace engine::adapter::outbound {

// mkcp-opts (also the kcp block of mekya-opts).
struct MKCPOptions {
  uint32_t MTU = 0;
  uint32_t TTI = 0;
  uint32_t UplinkCapacity = 0;
  uint32_t DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0;
  uint32_t ReadBuffer = 0;
  std::string Seed;
  std::string Header;
};

// mekya-opts; the integers are 64-bit like the transport's settings.
struct MekyaOptions {
  std::string URL;
  int64_t H2PoolSize = 0;
  int64_t MaxWriteDelay = 0;
  int64_t MaxRequestSize = 0;
  int64_t PollingIntervalInitial = 0;
  int64_t MaxWriteSize = 0;
  int64_t MaxWriteDurationMs = 0;
  int64_t MaxSimultaneousWriteConnection = 0;
  int64_t PacketWritingBuffer = 0;
  MKCPOptions KCP;
};

struct VmessOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  // Absent and empty differ for the TLS layer.
  std::optional<std::vector<std::string>> ALPN;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  RealityOptions RealityOpts;
  TLSMirrorOptions TLSMirrorOpts;
  MekyaOptions MekyaOpts;
  MKCPOptions MKCPOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
};

const common::structure::Table<VmessOption>& StructureFields(const VmessOption*);
const common::structure::Table<MKCPOptions>& StructureFields(const MKCPOptions*);
const common::structure::Table<MekyaOptions>& StructureFields(const MekyaOptions*);

class Vmess final : public ChainAdapter {
 public:
  // The parsed security settings, each null when not configured.
  using Security = outbound::SecuritySettings;

  Vmess(Base base, VmessOption option, transport::vmessproto::ClientPtr client, CarrierChain carrier);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // Every layer over a carrier connection, the VMess request in place.
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);

  const VmessOption& Option() const { return option_; }
  // The gRPC pool's and the mekya client's, joined.
  Result<void> Close() override;
  // The mekya client ("mekya" network only).
  std::shared_ptr<transport::mekya::Client> mekya;

 private:
  // The protocol step's result: a stream, or a packet flow for UDP metadata.
  struct Layered {
    ConnPtr conn;
    PacketConnPtr packet;
  };
  awaitable<Result<Layered>> streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);

  VmessOption option_;
  transport::vmessproto::ClientPtr client_;
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

// A UDP flow over a VMess stream without packet operations: one destination, one write per
// datagram.
class vmessPacketConn final : public PacketConn {
 public:
  vmessPacketConn(ConnPtr c, NetAddr rAddr) : Conn(std::move(c)), rAddr(std::move(rAddr)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override { return Conn->Close(); }
  NetAddr LocalAddr() const override { return Conn->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return Conn->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return Conn->SetWriteDeadline(t); }

  ConnPtr Conn;
  NetAddr rAddr;

 private:
  AsyncMutex access_;
};

// "udp packet dropped due to mismatched remote address"
extern const Error ErrVmessMismatchedRemote;

}  // namespace engine::adapter::outbound
