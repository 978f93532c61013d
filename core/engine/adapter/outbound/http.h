#pragma once
// The http outbound: one CONNECT request per stream through an HTTP/1.1 proxy.

#include <map>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/component/tls/stdtls/conn.h"

namespace engine::adapter::outbound {

struct HttpOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
};

inline constexpr std::string_view kHttpUserAgent = "Go-http-client/1.1";

class Http final : public BaseAdapter {
 public:
  Http(Base base, HttpOption option, std::shared_ptr<const component::tls::stdtls::Config> tlsConfig)
      : BaseAdapter(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tlsConfig)) {}
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  // TLS to the proxy when configured, then the CONNECT exchange, over a stream already open
  // to the proxy. Bytes the proxy sent behind its response head stay readable on the
  // returned stream.
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);
  constant::ProxyInfo ProxyInfo() const override;
  // The request bytes for a target (for tests).
  std::string Request(const std::string& target) const;
  // The TLS client settings shared by every connection; none without `tls`.
  const std::shared_ptr<const component::tls::stdtls::Config>& TLSConfig() const { return tlsConfig_; }

 private:
  awaitable<Result<ConnPtr>> ShakeHandContext(Context ctx, ConnPtr c, const Metadata& metadata);
  HttpOption option_;
  std::shared_ptr<const component::tls::stdtls::Config> tlsConfig_;
};

// Fails when a header name or value holds CR or LF (it would smuggle lines into the
// request), or when the TLS settings cannot be completed (bad fingerprint, unreadable
// client certificate).
Result<std::shared_ptr<Http>> NewHttp(HttpOption option);

}  // namespace engine::adapter::outbound
