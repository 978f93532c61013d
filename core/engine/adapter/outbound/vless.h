#pragma once
// The "vless" outbound: every connection is a carrier (TCP, WebSocket, HTTP/2, the HTTP/1.1
// disguise or one gRPC stream), an optional TLS-family layer, and the VLESS request header,
// which XTLS Vision wraps when the flow asks for it. UDP flows ride one VLESS stream each: by
// XUDP (the default), by the packet-address encoding, or by VLESS's own length-prefixed
// packets to one destination.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/security.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/vless/vless.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/transport/vmess/websocket.h"

namespace engine::adapter::outbound {

struct VlessOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  // Absent and empty differ for the TLS layer.
  std::optional<std::vector<std::string>> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // Accepted and ignored: WebSocket headers come from ws-opts.headers.
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
};

const common::structure::Table<VlessOption>& StructureFields(const VlessOption*);

class Vless final : public BaseAdapter {
 public:
  using Security = SecuritySettings;

  Vless(Base base, VlessOption option, transport::vless::Client client, Security security);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // Every layer over a carrier connection, the VLESS request pending (sent with the first
  // write).
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the gRPC pool, when there is one.
  Result<void> Close() override;

  const VlessOption& Option() const { return option_; }
  const transport::vless::Client& VlessClient() const { return client_; }
  const Security& Securities() const { return security_; }
  const std::shared_ptr<transport::gun::Client>& GunClient() const { return gunClient_; }
  // The settings of the adapter TLS layer (host, ALPN for isH2, server name applied).
  transport::vmess::TLSConfig TLSSettings(bool isH2) const;
  // The WebSocket carrier's settings: its own TLS, or without TLS a random Host and a
  // browser User-Agent when ws-opts gives no Host.
  Result<transport::vmess::WebsocketConfig> WebsocketSettings() const;
  void SetGunClient(std::shared_ptr<transport::gun::Client> c);

 private:
  awaitable<Result<ConnPtr>> dialContext(Context ctx);
  awaitable<Result<ConnPtr>> streamTLSConn(Context ctx, ConnPtr c, bool isH2);
  awaitable<Result<ConnPtr>> streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);
  bool Disguised() const { return security_.shadowTLS || security_.restls || security_.jls; }

  VlessOption option_;
  transport::vless::Client client_;
  Security security_;
  std::shared_ptr<transport::gun::Client> gunClient_;
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

// The request's destination: a host name (or no valid IP) as a domain, IPv4 as 4 bytes, any
// other IP (IPv4-mapped too) as 16; "host too long" for a name over 255 bytes.
Result<transport::vless::DstAddr> parseVlessAddr(const Metadata& metadata, bool mux);

}  // namespace engine::adapter::outbound
