#pragma once
// The carrier chain of the TLS-based outbounds: the carrier the adapter's network key picks and
// the adapter's TLS-family layer under or inside it, always in this order (bottom to top; the
// adapter's protocol header goes on top):
//
//   network  layers
//   tcp      TCP, the TLS layer (when on)
//   h2       TCP, the TLS layer with ALPN h2 (when on), one HTTP/2 stream
//   http     TCP, the TLS layer (when on), the HTTP/1.1 disguise
//   ws       TCP, then with the TLS layer on one of: a disguise (ShadowTLS, Restls, JLS; ALPN
//            http/1.1, no ECH, no REALITY) under a clear WebSocket; the whole TLS layer under a
//            clear WebSocket (where the adapter asks for it: the VMess TLS mirror); a WebSocket
//            that runs its own TLS. With the TLS layer off, a clear WebSocket.
//   grpc     one stream of a pooled HTTP/2 connection (TCP, the TLS layer with ALPN h2 when on)
//   own      an adapter's own carrier, opened and layered by the adapter
//
// An adapter fills a CarrierSpec once at construction with what is its own (the networks it
// has, the names its layers present, its ALPN defaults, its WebSocket rules), keeps the chain,
// and puts its protocol step over what the chain hands back:
//
//   CarrierChain chain(spec, dialer);
//   auto s = co_await chain.Connect<ConnPtr>(ctx, [&](ConnPtr c) { return protocolStep(ctx, c); });

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/carrier.h"
#include "core/engine/adapter/outbound/security.h"
#include "core/engine/adapter/outbound/shadowtls.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/transport/vmess/websocket.h"

namespace engine::adapter::outbound {

enum class CarrierNetwork { kTCP, kWebsocket, kH2, kHTTP, kGrpc, kOwn };

// The networks of VMess and VLESS, and Trojan's ("h2" and "http" are TCP there).
inline constexpr std::initializer_list<CarrierNetwork> kV2rayCarriers = {
    CarrierNetwork::kWebsocket, CarrierNetwork::kH2, CarrierNetwork::kHTTP, CarrierNetwork::kGrpc};
inline constexpr std::initializer_list<CarrierNetwork> kTrojanCarriers = {CarrierNetwork::kWebsocket,
                                                                          CarrierNetwork::kGrpc};

// The carrier of a network key, compared exactly: "ws", "h2", "http" and "grpc" where the
// adapter has that carrier, any of own as kOwn, anything else (empty and "tcp" included) kTCP.
CarrierNetwork CarrierNetworkOf(std::string_view network, std::initializer_list<CarrierNetwork> has,
                                std::initializer_list<std::string_view> own = {});

// The adapter's TLS-family layer.
struct CarrierTLS {
  bool on = false;
  std::string host;  // the name it presents
  bool skipCertVerify = false;
  std::string nameCertVerify, fingerprint, certificate, privateKey, clientFingerprint;
  // Absent and empty differ for the layer.
  std::optional<std::vector<std::string>> alpn;
  SecuritySettings security;
  // What one adapter's layer carries besides, added on every use (VMess: the TLS mirror).
  std::function<void(transport::vmess::TLSConfig&)> extend;

  bool Disguised() const { return security.shadowTLS || security.restls || security.jls; }
};

// The certificate and fingerprint keys every TLS-based option names alike; on, host and ALPN
// are the adapter's rule.
template <class Option>
CarrierTLS CarrierTLSOf(const Option& o, bool on, std::string host, std::optional<std::vector<std::string>> alpn,
                        SecuritySettings security) {
  return CarrierTLS{on,           std::move(host), o.SkipCertVerify,    o.NameCertVerify,    o.Fingerprint,
                    o.Certificate, o.PrivateKey,    o.ClientFingerprint, std::move(alpn),     std::move(security),
                    nullptr};
}

// The WebSocket carrier's own rules.
struct CarrierWebsocket {
  WSOptions opts;
  std::string host;        // host of the upgrade request
  std::string serverName;  // the name its own TLS, or a disguise under it, presents
  std::optional<std::vector<std::string>> ownALPN = std::vector<std::string>{"http/1.1"};
  bool ownTLS12 = false;    // its own TLS starts at TLS 1.2
  bool browserLook = false;  // clear and without a Host header: a random Host and a browser User-Agent
  bool tlsBelow = false;     // the whole TLS layer runs under a clear WebSocket
};

// The host of an adapter address "host:port" (the whole text when it has no port).
std::string CarrierHostOf(const std::string& addr);

// The name a WebSocket's TLS presents by the VMess and VLESS rule: servername, else the ws-opts
// Host header, else the host.
std::string CarrierWebsocketServerName(const std::string& serverName, const WSOptions& ws, const std::string& host);

struct CarrierSpec {
  CarrierNetwork network = CarrierNetwork::kTCP;
  std::string addr;  // the adapter address, "host:port"
  CarrierTLS tls;
  CarrierWebsocket ws;
  HTTP2Options h2;
  HTTPOptions http;
  GrpcOptions grpc;
  std::string grpcHost;  // the gRPC request host
  // kOwn: opens the adapter's own carrier (its layers are in place when it returns).
  std::function<awaitable<Result<ConnPtr>>(Context)> ownDial;
};

// The chain by the VMess and VLESS rules: the TLS layer presents servername, else the host of
// the address, and offers alpn as given; the WebSocket asks for the address's host and its TLS
// (or a disguise under it) presents servername, else its Host header, else that host; the gRPC
// request host is servername, else the whole address.
template <class Option>
CarrierSpec V2rayCarrierSpec(const Option& o, const std::string& addr, SecuritySettings sec) {
  const std::string host = CarrierHostOf(addr);
  return CarrierSpec{CarrierNetworkOf(o.Network, kV2rayCarriers),
                     addr,
                     CarrierTLSOf(o, o.TLS, o.ServerName.empty() ? host : o.ServerName, o.ALPN, std::move(sec)),
                     {o.WSOpts, host, CarrierWebsocketServerName(o.ServerName, o.WSOpts, host)},
                     o.HTTP2Opts,
                     o.HTTPOpts,
                     o.GrpcOpts,
                     GunHost(o.ServerName, o.Server, o.Port),
                     nullptr};
}

// The security blocks of an option parsed (ParseSecurity, with serverName for Restls), then the
// mode rules: at most one of ShadowTLS, Restls, JLS, REALITY and the TLS mirror, and "%s requires
// TLS" for a mode while tls is off (an adapter whose TLS is always on passes true).
template <class Option>
Result<SecuritySettings> ParseCarrierSecurity(const Option& o, const std::string& serverName, bool tls,
                                              bool tlsMirror = false) {
  auto sec = ParseSecurity(o.ECHOpts, o.ShadowTLSOpts, o.RestlsOpts, o.JLSOpts, o.RealityOpts, serverName,
                           o.ClientFingerprint);
  if (!sec) return sec.error();
  const bool st = bool(sec->shadowTLS), rl = bool(sec->restls), jl = bool(sec->jls), re = bool(sec->reality);
  if (auto m = CheckSecurityModes(st, rl, jl, re, tlsMirror); !m) return m.error();
  if (auto m = CheckSecurityRequiresTLS(tls, st, rl, jl, re, tlsMirror); !m) return m.error();
  return sec;
}

// "%s only supports TCP transports" for a configured disguise (ShadowTLS, Restls, JLS), for an
// adapter's carriers that are not TCP streams.
Result<void> CheckTCPOnlyModes(const SecuritySettings& sec);

class CarrierChain {
 public:
  // For "grpc" the pool is made here: its transports dial "tcp" to the address through dialer.
  CarrierChain(CarrierSpec spec, constant::DialerPtr dialer);
  CarrierChain(CarrierChain&&) = default;

  CarrierNetwork Network() const { return spec_.network; }
  const CarrierSpec& Spec() const { return spec_; }
  const SecuritySettings& Security() const { return spec_.tls.security; }

  // A new carrier connection: one gRPC stream, the adapter's own carrier, or a TCP connection
  // to the address.
  awaitable<Result<ConnPtr>> Dial(Context ctx) const;
  // The layers over a carrier connection, each layer's error unchanged (the caller closes c);
  // gRPC streams and own carriers pass unchanged.
  awaitable<Result<ConnPtr>> Stream(Context ctx, ConnPtr c) const;
  // The TLS layer over c (c itself when off).
  awaitable<Result<ConnPtr>> StreamTLS(Context ctx, ConnPtr c, bool isH2) const;

  // Dial, Stream, then the adapter's protocol step over the result (step: ConnPtr ->
  // awaitable<Result<T>>). A failure reads "<address> connect error: <cause>" (the cause kept);
  // once the carrier is open, a failure closes it.
  template <class T, class Step>
  awaitable<Result<T>> Connect(Context ctx, Step step) const {
    auto c = co_await Dial(ctx);
    if (!c) co_return Errorf("%s connect error: %w", spec_.addr, c.error());
    auto s = co_await Stream(ctx, *c);
    if (!s) {
      (void)(*c)->Close();
      co_return Errorf("%s connect error: %w", spec_.addr, s.error());
    }
    Result<T> out = co_await step(std::move(*s));
    if (!out) {
      (void)(*c)->Close();
      co_return Errorf("%s connect error: %w", spec_.addr, out.error());
    }
    co_return out;
  }

  // The TLS layer's settings: ALPN "h2" alone for isH2.
  transport::vmess::TLSConfig TLSSettings(bool isH2) const;
  // The WebSocket's settings for one dial (its own TLS completed, a fresh random Host where
  // the browser look applies, the early-data path resolved).
  Result<transport::vmess::WebsocketConfig> WebsocketSettings() const;

  const std::shared_ptr<transport::gun::Client>& GunClient() const { return gunClient_; }
  const std::shared_ptr<const transport::vmess::TLSConfig>& GunTLSConfig() const { return gunTLS_; }
  const transport::gun::Config& GunConfig() const { return gunConfig_; }

  // Closes the gRPC pool, when there is one.
  Result<void> Close() const;

 private:
  CarrierSpec spec_;
  constant::DialerPtr dialer_;
  std::shared_ptr<transport::gun::Client> gunClient_;
  std::shared_ptr<const transport::vmess::TLSConfig> gunTLS_;
  transport::gun::Config gunConfig_;
};

// The base of the adapters that build their streams with a carrier chain: the chain, the
// gRPC pool's close, and the carrier settings their tests read.
class ChainAdapter : public BaseAdapter {
 public:
  ChainAdapter(Base base, CarrierChain carrier, std::string dialerProxy)
      : BaseAdapter(std::move(base)), carrier_(std::move(carrier)), dialerProxy_(std::move(dialerProxy)) {}

  bool SupportUOT() const override { return true; }
  // The base's, with dialer-proxy.
  constant::ProxyInfo ProxyInfo() const override {
    auto info = base_.ProxyInfo();
    info.DialerProxy = dialerProxy_;
    return info;
  }
  // Closes the gRPC pool, when there is one.
  Result<void> Close() override { return carrier_.Close(); }

  const SecuritySettings& Securities() const { return carrier_.Security(); }
  const CarrierChain& Carrier() const { return carrier_; }
  const std::shared_ptr<transport::gun::Client>& GunClient() const { return carrier_.GunClient(); }
  std::shared_ptr<const transport::vmess::TLSConfig> GunTLSConfig() const { return carrier_.GunTLSConfig(); }
  const transport::gun::Config& GunConfig() const { return carrier_.GunConfig(); }
  // The settings of the adapter TLS layer (ALPN h2 alone for isH2).
  transport::vmess::TLSConfig TLSSettings(bool isH2) const { return carrier_.TLSSettings(isH2); }
  // The WebSocket carrier's settings for one dial.
  Result<transport::vmess::WebsocketConfig> WebsocketSettings() const { return carrier_.WebsocketSettings(); }

 protected:
  CarrierChain carrier_;
  std::string dialerProxy_;
};

}  // namespace engine::adapter::outbound
