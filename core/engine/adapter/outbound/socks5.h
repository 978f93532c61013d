#pragma once
// The socks5 outbound: CONNECT per stream, UDP ASSOCIATE with a control connection and a
// local UDP socket for each flow.

#include <optional>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::adapter::outbound {

struct Socks5Option {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};

class Socks5 final : public BaseAdapter {
 public:
  Socks5(Base base, Socks5Option option, std::shared_ptr<const component::tls::stdtls::Config> tlsConfig)
      : BaseAdapter(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tlsConfig)) {}
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  // TLS to the server when configured, then the CONNECT handshake, over a stream already
  // open to the server.
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  const std::shared_ptr<const component::tls::stdtls::Config>& TLSConfig() const { return tlsConfig_; }

 private:
  std::optional<transport::socks5::Credentials> Auth() const;
  awaitable<Result<ConnPtr>> WithTLS(Context ctx, ConnPtr c);
  Socks5Option option_;
  std::shared_ptr<const component::tls::stdtls::Config> tlsConfig_;
};

// Fails when the TLS settings cannot be completed.
Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option);

}  // namespace engine::adapter::outbound
