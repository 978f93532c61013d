#pragma once
// The TLS and WebSocket settings the VMess and VLESS adapters give their carriers, built from
// the option fields both adapters name alike and from their parsed security blocks.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/carrier.h"
#include "core/engine/adapter/outbound/security.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/transport/vmess/websocket.h"

namespace engine::adapter::outbound {

// The host of "host:port", or the whole text when it has no port.
inline std::string CarrierHostPart(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return hp ? hp->first : addr;
}

// The adapter's TLS layer: "h2" alone for the HTTP/2 carrier; servername wins over the host.
template <class Option>
transport::vmess::TLSConfig CarrierTLSConfig(const Option& o, const std::string& addr, const SecuritySettings& sec,
                                             bool isH2) {
  transport::vmess::TLSConfig cfg;
  cfg.Host = CarrierHostPart(addr);
  cfg.SkipCertVerify = o.SkipCertVerify;
  cfg.NameCertVerify = o.NameCertVerify;
  cfg.FingerPrint = o.Fingerprint;
  cfg.Certificate = o.Certificate;
  cfg.PrivateKey = o.PrivateKey;
  cfg.ClientFingerprint = o.ClientFingerprint;
  cfg.NextProtos = o.ALPN;
  cfg.ECH = sec.ech;
  cfg.ShadowTLS = sec.shadowTLS;
  cfg.Restls = sec.restls;
  cfg.JLS = sec.jls;
  cfg.Reality = sec.reality;
  if (isH2) cfg.NextProtos = std::vector<std::string>{"h2"};
  if (!o.ServerName.empty()) cfg.Host = o.ServerName;
  return cfg;
}

// The name a WebSocket's TLS presents: servername, else the ws-opts Host header, else the host.
template <class Option>
std::string CarrierWebsocketServerName(const Option& o, const std::map<std::string, std::vector<std::string>>& headers,
                                       const std::string& host) {
  std::string name = o.ServerName;
  if (name.empty()) {
    auto h = headers.find("Host");
    if (h != headers.end() && !h->second.empty()) name = h->second.front();
  }
  if (name.empty()) name = host;
  return name;
}

// The TLS a disguise (ShadowTLS, Restls, JLS) carries under a clear WebSocket.
template <class Option>
transport::vmess::TLSConfig CarrierDisguiseTLSConfig(const Option& o, const std::string& addr,
                                                     const SecuritySettings& sec) {
  transport::vmess::TLSConfig tls;
  tls.Host = CarrierWebsocketServerName(o, WSHeaders(o.WSOpts), CarrierHostPart(addr));
  tls.SkipCertVerify = o.SkipCertVerify;
  tls.NameCertVerify = o.NameCertVerify;
  tls.FingerPrint = o.Fingerprint;
  tls.Certificate = o.Certificate;
  tls.PrivateKey = o.PrivateKey;
  tls.ClientFingerprint = o.ClientFingerprint;
  tls.NextProtos = std::vector<std::string>{"http/1.1"};
  tls.ShadowTLS = sec.shadowTLS;
  tls.Restls = sec.restls;
  tls.JLS = sec.jls;
  return tls;
}

// The WebSocket carrier. ownTLS: the WebSocket runs its own TLS ("http/1.1"), because no
// disguise or other layer below carries it. browserLook: a clear WebSocket without a Host
// header of its own gets a random host and a browser User-Agent, so it looks like a browser
// on a CDN.
template <class Option>
Result<transport::vmess::WebsocketConfig> CarrierWebsocketConfig(const Option& o, const std::string& addr,
                                                                 const SecuritySettings& sec, bool ownTLS,
                                                                 bool browserLook) {
  transport::vmess::WebsocketConfig ws;
  auto hp = SplitHostPort(addr);
  if (!hp) return hp.error();
  ws.Host = hp->first;
  ws.Port = hp->second;
  ws.Path = o.WSOpts.Path;
  ws.MaxEarlyData = o.WSOpts.MaxEarlyData;
  ws.EarlyDataHeaderName = o.WSOpts.EarlyDataHeaderName;
  ws.V2rayHttpUpgrade = o.WSOpts.V2rayHttpUpgrade;
  ws.V2rayHttpUpgradeFastOpen = o.WSOpts.V2rayHttpUpgradeFastOpen;
  ws.ClientFingerprint = o.ClientFingerprint;
  ws.ECHConfig = sec.ech;
  ws.Headers = WSHeaders(o.WSOpts);
  if (ownTLS) {
    auto cfg = std::make_shared<component::tls::stdtls::Config>();
    cfg->server_name = CarrierWebsocketServerName(o, ws.Headers, hp->first);
    cfg->insecure_skip_verify = o.SkipCertVerify;
    cfg->next_protos = {"http/1.1"};
    auto done = component::ca::GetTLSConfig({cfg, o.Fingerprint, o.NameCertVerify, false, o.Certificate, o.PrivateKey});
    if (!done) return done.error();
    ws.TLS = true;
    ws.TLSConfig = *done;
  } else if (browserLook && !o.TLS && ws.Headers.find("Host") == ws.Headers.end()) {
    ws.Headers["Host"] = {common::convert::RandHost()};
    common::convert::SetUserAgent(ws.Headers);
  }
  transport::vmess::ResolveEarlyData(ws);
  return ws;
}

}  // namespace engine::adapter::outbound
