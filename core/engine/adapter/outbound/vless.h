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
#include "core/engine/adapter/outbound/carrier_chain.h"
#include "core/engine/adapter/outbound/vless_xhttp.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/vless/encryption/encryption.h"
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
  XHTTPOptions XHTTPOpts;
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

class Vless final : public ChainAdapter {
 public:
  using Security = SecuritySettings;

  Vless(Base base, VlessOption option, transport::vless::Client client, CarrierChain carrier,
        transport::vless::encryption::ClientInstancePtr encryption = nullptr);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // Every layer over a carrier connection, the VLESS request pending (sent with the first
  // write).
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);

  const VlessOption& Option() const { return option_; }
  const transport::vless::Client& VlessClient() const { return client_; }
  // Ends the XHTTP client (every request of its tunnels) and the gRPC pool.
  Result<void> Close() override;
  void SetXHTTPClient(std::shared_ptr<transport::xhttp::Client> c) { xhttpClient_ = std::move(c); }

 private:
  awaitable<Result<ConnPtr>> streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);

  VlessOption option_;
  transport::vless::Client client_;
  transport::vless::encryption::ClientInstancePtr encryption_;  // none without `encryption`
  std::shared_ptr<transport::xhttp::Client> xhttpClient_;        // network "xhttp" only
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

// The request's destination: a host name (or no valid IP) as a domain, IPv4 as 4 bytes, any
// other IP (IPv4-mapped too) as 16; "host too long" for a name over 255 bytes.
Result<transport::vless::DstAddr> parseVlessAddr(const Metadata& metadata, bool mux);

}  // namespace engine::adapter::outbound
