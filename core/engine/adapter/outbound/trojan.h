#pragma once
// The "trojan" outbound: every connection is a carrier stream (TCP, WebSocket or one gRPC
// stream), a TLS-family layer (TLS, a browser hello, REALITY, or a disguise), an optional
// Shadowsocks AEAD layer, and the Trojan request header; UDP flows ride as Trojan frames on
// such a stream.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/carrier_chain.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/trojan/trojan.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/transport/vmess/websocket.h"

namespace engine::adapter::outbound {

// ss-opts: a Shadowsocks AEAD layer between the TLS family and the Trojan header.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};

struct TrojanOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Password;
  // Absent and empty differ: an empty list still replaces the defaults.
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
};

const common::structure::Table<TrojanOption>& StructureFields(const TrojanOption*);
const common::structure::Table<TrojanSSOption>& StructureFields(const TrojanSSOption*);

class Trojan final : public ChainAdapter {
 public:
  using Security = SecuritySettings;

  Trojan(Base base, TrojanOption option, transport::shadowsocks::core::CipherPtr ssCipher, CarrierChain carrier);
  ~Trojan() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // Every layer over a carrier stream, the request header written.
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);

  const TrojanOption& Option() const { return option_; }
  const transport::trojan::KeyBytes& HexPassword() const { return hexPassword_; }
  // The TLS-family settings of the TCP carrier.
  transport::vmess::TLSConfig TCPTLSConfig() const { return carrier_.TLSSettings(false); }

 private:
  // The Shadowsocks layer and the header over a stream that has its TLS family.
  awaitable<Result<ConnPtr>> streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);

  TrojanOption option_;
  transport::trojan::KeyBytes hexPassword_;
  transport::shadowsocks::core::CipherPtr ssCipher_;
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace engine::adapter::outbound
