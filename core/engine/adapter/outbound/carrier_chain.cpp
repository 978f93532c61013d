/*
 * Turns one adapter's CarrierSpec into layered connections. The constructor normalizes the spec
 * and, for gRPC, builds the pool; Dial then opens the bottom connection and Stream wraps it in the
 * layers that spec_.network calls for. TLSSettings and WebsocketSettings are built again from the
 * spec on each call, and the methods after construction are const, so dials share no changing
 * members here. Stream must get the connection that Dial returned for the same chain, because gRPC
 * and own carriers arrive with their layers already in place.
 */
#include "core/engine/adapter/outbound/carrier_chain.h"

#include <algorithm>

#include "core/engine/common/convert/convert.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/vmess/http.h"

namespace engine::adapter::outbound {

namespace vmess = transport::vmess;
namespace gun = transport::gun;

std::string CarrierHostOf(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return hp ? hp->first : addr;
}

CarrierNetwork CarrierNetworkOf(std::string_view network, std::initializer_list<CarrierNetwork> has,
                                std::initializer_list<std::string_view> own) {
  // The adapter's own keys are looked up first, so they win even over a name known below.
  if (std::find(own.begin(), own.end(), network) != own.end()) return CarrierNetwork::kOwn;
  CarrierNetwork n = CarrierNetwork::kTCP;
  if (network == "ws") n = CarrierNetwork::kWebsocket;
  else if (network == "h2") n = CarrierNetwork::kH2;
  else if (network == "http") n = CarrierNetwork::kHTTP;
  else if (network == "grpc") n = CarrierNetwork::kGrpc;
  // A known key the adapter lacks falls back to TCP: "h2" with kTrojanCarriers becomes kH2, is not
  // in the list and returns kTCP.
  if (std::find(has.begin(), has.end(), n) == has.end()) return CarrierNetwork::kTCP;
  return n;
}

std::string CarrierWebsocketServerName(const std::string& serverName, const WSOptions& ws, const std::string& host) {
  if (!serverName.empty()) return serverName;
  auto headers = WSHeaders(ws);
  // WSHeaders gives canonical names, so a configured "host" is found here as "Host". An entry
  // without values, or with an empty first value, counts as absent.
  auto h = headers.find("Host");
  if (h != headers.end() && !h->second.empty() && !h->second.front().empty()) return h->second.front();
  return host;
}

Result<void> CheckTCPOnlyModes(const SecuritySettings& sec) {
  const std::pair<bool, const char*> tcpOnly[] = {
      {bool(sec.shadowTLS), "ShadowTLS"}, {bool(sec.restls), "Restls"}, {bool(sec.jls), "JLS"}};
  // The first mode that is on, in table order, is the one reported. ECH and REALITY are not in the
  // table and pass.
  for (const auto& [on, name] : tcpOnly)
    if (on) return Errorf("%s only supports TCP transports", name);
  return Ok();
}

CarrierChain::CarrierChain(CarrierSpec spec, constant::DialerPtr dialer)
    : spec_(std::move(spec)), dialer_(std::move(dialer)) {
  // Filled in once here, so Stream can use spec_.h2.Host as it stands.
  if (spec_.network == CarrierNetwork::kH2) spec_.h2.Host = H2Hosts(spec_.h2);
  if (spec_.network != CarrierNetwork::kGrpc) return;
  // TLSSettings reads spec_, which the initializer list has already set. With TLS off gunTLS_
  // stays null and the pool runs in clear.
  if (spec_.tls.on) gunTLS_ = std::make_shared<vmess::TLSConfig>(TLSSettings(true));
  gunConfig_ = gun::Config{spec_.grpc.GrpcServiceName, spec_.grpc.GrpcUserAgent, spec_.grpcHost,
                           spec_.grpc.PingInterval};
  // The dialer parameter has been moved from by now, so the pool must get dialer_.
  gunClient_ = NewGunClient(dialer_, spec_.addr, gunTLS_, gunConfig_, spec_.grpc);
}

vmess::TLSConfig CarrierChain::TLSSettings(bool isH2) const {
  const CarrierTLS& t = spec_.tls;
  vmess::TLSConfig cfg;
  cfg.Host = t.host;
  cfg.SkipCertVerify = t.skipCertVerify;
  cfg.NameCertVerify = t.nameCertVerify;
  cfg.FingerPrint = t.fingerprint;
  cfg.Certificate = t.certificate;
  cfg.PrivateKey = t.privateKey;
  cfg.ClientFingerprint = t.clientFingerprint;
  // For isH2 the adapter's alpn is replaced, not extended. Otherwise it is copied as an optional,
  // which keeps absent and empty apart.
  cfg.NextProtos = isH2 ? std::optional<std::vector<std::string>>(std::vector<std::string>{"h2"}) : t.alpn;
  cfg.ECH = t.security.ech;
  cfg.ShadowTLS = t.security.shadowTLS;
  cfg.Restls = t.security.restls;
  cfg.JLS = t.security.jls;
  cfg.Reality = t.security.reality;
  // Runs last, so the adapter's hook sees the finished settings and can override them.
  if (t.extend) t.extend(cfg);
  return cfg;
}

Result<vmess::WebsocketConfig> CarrierChain::WebsocketSettings() const {
  const CarrierWebsocket& w = spec_.ws;
  const CarrierTLS& t = spec_.tls;
  vmess::WebsocketConfig ws;
  // The port is needed on its own, so an address that does not split is an error here, unlike in
  // CarrierHostOf.
  auto hp = SplitHostPort(spec_.addr);
  if (!hp) return hp.error();
  ws.Host = w.host;
  ws.Port = hp->second;
  ws.Path = w.opts.Path;
  ws.MaxEarlyData = w.opts.MaxEarlyData;
  ws.EarlyDataHeaderName = w.opts.EarlyDataHeaderName;
  ws.V2rayHttpUpgrade = w.opts.V2rayHttpUpgrade;
  ws.V2rayHttpUpgradeFastOpen = w.opts.V2rayHttpUpgradeFastOpen;
  ws.ClientFingerprint = t.clientFingerprint;
  ws.ECHConfig = t.security.ech;
  ws.Headers = WSHeaders(w.opts);
  if (t.on && !t.Disguised() && !w.tlsBelow) {
    // The WebSocket's own TLS; REALITY has no place here.
    auto cfg = std::make_shared<component::tls::stdtls::Config>();
    cfg->server_name = w.serverName;
    cfg->insecure_skip_verify = t.skipCertVerify;
    if (w.ownALPN) cfg->next_protos = *w.ownALPN;
    if (w.ownTLS12) cfg->min_version = component::tls::stdtls::VersionTLS12;
    auto done = component::ca::GetTLSConfig({cfg, t.fingerprint, t.nameCertVerify, false, t.certificate, t.privateKey});
    if (!done) return done.error();
    ws.TLS = true;
    ws.TLSConfig = *done;
  } else if (w.browserLook && !t.on && ws.Headers.find("Host") == ws.Headers.end()) {
    // Disguised and tlsBelow chains reach the else branch too; the !t.on test keeps them out of
    // here.
    ws.Headers["Host"] = {common::convert::RandHost()};
    common::convert::SetUserAgent(ws.Headers);
  }
  // Works on the path and early-data fields, so it has to follow their assignment.
  vmess::ResolveEarlyData(ws);
  return ws;
}

awaitable<Result<ConnPtr>> CarrierChain::Dial(Context ctx) const {
  switch (spec_.network) {
    case CarrierNetwork::kGrpc:
      co_return co_await gunClient_->Dial();
    case CarrierNetwork::kOwn:
      // Calling an empty std::function would throw, so a missing ownDial becomes an ordinary
      // error.
      if (!spec_.ownDial) co_return NewError("carrier is not available in this build");
      co_return co_await spec_.ownDial(std::move(ctx));
    default:
      co_return co_await dialer_->DialContext(std::move(ctx), "tcp", spec_.addr);
  }
}

awaitable<Result<ConnPtr>> CarrierChain::StreamTLS(Context ctx, ConnPtr c, bool isH2) const {
  if (!spec_.tls.on) co_return c;
  co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), TLSSettings(isH2));
}

awaitable<Result<ConnPtr>> CarrierChain::Stream(Context ctx, ConnPtr c) const {
  switch (spec_.network) {
    case CarrierNetwork::kWebsocket: {
      const CarrierTLS& t = spec_.tls;
      if (t.on && t.Disguised()) {
        // The disguise alone carries TLS; the WebSocket runs in clear over it.
        vmess::TLSConfig below = TLSSettings(false);
        // TLSSettings filled in the adapter's own name, so it is replaced by the WebSocket's. The
        // mirror fields are cleared as well, since extend may have set them.
        below.Host = spec_.ws.serverName;
        below.NextProtos = std::vector<std::string>{"http/1.1"};
        below.ECH = nullptr;
        below.Reality = nullptr;
        below.TLSMirror = nullptr;
        below.TLSMirrorDialer = nullptr;
        // ctx is copied, not moved, because StreamWebsocketConn still needs it below.
        auto d = co_await vmess::StreamTLSConn(ctx, c, std::move(below));
        if (!d) co_return d.error();
        c = *d;
      } else if (t.on && spec_.ws.tlsBelow) {
        auto d = co_await StreamTLS(ctx, c, false);
        if (!d) co_return d.error();
        c = *d;
      }
      auto ws = WebsocketSettings();
      if (!ws) co_return ws.error();
      co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), std::move(*ws));
    }
    case CarrierNetwork::kH2: {
      auto t = co_await StreamTLS(ctx, std::move(c), true);
      if (!t) co_return t.error();
      vmess::H2Config h2{spec_.h2.Host, spec_.h2.Path};
      co_return co_await vmess::StreamH2Conn(std::move(ctx), std::move(*t), std::move(h2));
    }
    case CarrierNetwork::kHTTP: {
      auto t = co_await StreamTLS(std::move(ctx), std::move(c), false);
      if (!t) co_return t.error();
      vmess::HTTPConfig hc{spec_.http.Method, CarrierHostOf(spec_.addr), spec_.http.Path, spec_.http.Headers};
      co_return vmess::StreamHTTPConn(std::move(*t), std::move(hc));
    }
    case CarrierNetwork::kGrpc:
    case CarrierNetwork::kOwn:
      // Another StreamTLS here would put a second TLS layer on a stream that already has its own.
      co_return c;
    case CarrierNetwork::kTCP:
      break;
  }
  co_return co_await StreamTLS(std::move(ctx), std::move(c), false);
}

Result<void> CarrierChain::Close() const {
  if (gunClient_) return gunClient_->Close();
  return Ok();
}

}  // namespace engine::adapter::outbound
