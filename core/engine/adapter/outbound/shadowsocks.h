#pragma once
// The "ss" outbound: a Shadowsocks client stream per TCP request, over the configured plug-in
// layer (the "obfs" disguise, the v2ray-plugin WebSocket carrier, the "shadow-tls", "restls"
// or "jls" camouflage handshake, or a stream of the KCP tunnel instead of TCP); UDP as
// Shadowsocks datagrams to the server, or inside a Shadowsocks stream with UDP-over-TCP (always
// with the KCP tunnel).


#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/carrier_chain.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/jls/jls.h"
#include "core/engine/transport/kcptun/kcptun.h"
#include "core/engine/transport/restls/restls.h"
#include "core/engine/transport/shadowtls/shadowtls.h"

namespace engine::adapter::outbound {

struct ShadowSocksOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  common::structure::Map PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
};

// The "obfs" plug-in block.
struct simpleObfsOption {
  std::string Mode;
  std::string Host;
};

// The "v2ray-plugin" and "gost-plugin" plug-in block (gost-plugin has no HTTP-upgrade keys); the
// TLS keys count only with tls on.
struct v2rayObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The WebSocket plug-ins' carrier: the chain's WebSocket (with its own TLS when on), and over
// it when mux is on the v2ray-plugin framing, or for gost-plugin one smux stream.
struct websocketPlugin {
  CarrierChain chain;
  bool mux = false;
  bool gost = false;
};

// The "shadow-tls" plug-in block.
struct shadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  int Version = 2;
  std::optional<std::vector<std::string>> ALPN;
};

// The "restls" plug-in block.
struct restlsOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  std::string Fingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  bool ForceTLS12 = false;
};

// The "jls" plug-in block.
struct jlsOption {
  std::string Host;
  std::string Username;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
};

// The disguise blocks the Shadowsocks plug-ins and Snell's obfs-opts share, decoded under
// the tag "obfs": simple-obfs (host preset to the default), shadow-tls (version 2, ALPN h2
// and http/1.1 unless given), jls and restls, each with the adapter's ClientHello profile.
Result<simpleObfsOption> DecodeSimpleObfs(const common::structure::Map& opts);
Result<transport::shadowtls::ShadowTLSOption> DecodeShadowTLS(const common::structure::Map& opts,
                                                              const std::string& clientFingerprint);
Result<std::shared_ptr<const transport::jls::ClientConfig>> DecodeJLS(const common::structure::Map& opts,
                                                                      const std::string& clientFingerprint);
Result<transport::restls::ConfigPtr> DecodeRestls(const common::structure::Map& opts,
                                                  const std::string& clientFingerprint);

// A stream disguise: mode "" (none), "tls", "http" (simple-obfs with obfsHost; port is the
// server's port text for the HTTP request), "shadow-tls", "restls", "jls". The handshakes'
// errors come back unchanged.
struct StreamDisguise {
  std::string mode;
  std::string obfsHost;
  std::string port;
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS;
  transport::restls::ConfigPtr restls;
  std::shared_ptr<const transport::jls::ClientConfig> jls;
};
awaitable<Result<ConnPtr>> DisguiseStream(Context ctx, ConnPtr c, const StreamDisguise& d);

// The "kcptun" plug-in block: the KCP tunnel client's settings, 0 or empty for its defaults.
struct kcpTunOption {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
};

class ShadowSocks final : public BaseAdapter {
 public:
  ShadowSocks(Base base, ShadowSocksOption option, transport::shadowsocks::method::MethodPtr method,
              std::string obfsMode, simpleObfsOption obfs,
              std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS = std::nullopt,
              std::shared_ptr<const transport::jls::ClientConfig> jls = nullptr,
              transport::restls::ConfigPtr restls = nullptr,
              std::shared_ptr<const websocketPlugin> websocket = nullptr,
              std::shared_ptr<transport::kcptun::Client> kcptun = nullptr)
      : BaseAdapter(std::move(base)),
        method_(std::move(method)),
        option_(std::move(option)),
        obfsMode_(std::move(obfsMode)),
        obfsOption_(std::move(obfs)),
        shadowTLSOption_(std::move(shadowTLS)),
        jlsConfig_(std::move(jls)),
        restlsConfig_(std::move(restls)),
        websocket_(std::move(websocket)),
        kcptun_(std::move(kcptun)) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  // The layers above a stream already open to the server.
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo ProxyInfo() const override;
  // Stops the KCP tunnel client: its later streams fail.
  Result<void> Close() override;

  const ShadowSocksOption& Option() const { return option_; }
  const std::string& ObfsMode() const { return obfsMode_; }
  const simpleObfsOption& ObfsOption() const { return obfsOption_; }
  const std::optional<transport::shadowtls::ShadowTLSOption>& ShadowTLS() const { return shadowTLSOption_; }
  const std::shared_ptr<const transport::jls::ClientConfig>& JLS() const { return jlsConfig_; }
  const std::shared_ptr<const websocketPlugin>& Websocket() const { return websocket_; }
  const std::shared_ptr<transport::kcptun::Client>& Kcptun() const { return kcptun_; }

 private:
  transport::shadowsocks::method::MethodPtr method_;
  ShadowSocksOption option_;
  std::string obfsMode_;
  simpleObfsOption obfsOption_;
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLSOption_;
  std::shared_ptr<const transport::jls::ClientConfig> jlsConfig_;
  transport::restls::ConfigPtr restlsConfig_;
  std::shared_ptr<const websocketPlugin> websocket_;
  std::shared_ptr<transport::kcptun::Client> kcptun_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

}  // namespace engine::adapter::outbound
