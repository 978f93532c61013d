/*
 * Connects the engine's separate parts at start-up by storing functions in the hooks and entry
 * tables they expose. InitCore first routes the engine's delay, request and provider-loaded events
 * to sendMessage, then runs the listeners' installers and fills the camouflage, resolver, dialer
 * and tracker hooks. The Install helpers for ShadowTLS, JLS, Restls and the TLS mirror translate
 * between the option types of the listener or TLS layer and those of the transport engine. What
 * they store is process-wide and is called later, when connections are dialled or served.
 */
#include "core/app/dispatch.h"
#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/security.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/loopback/loopback.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/dns/system.h"
#include "core/engine/dns/tunneldialer/tunneldialer.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/hub/route/route.h"
#include "core/engine/listener/anytls/anytls.h"
#include "core/engine/listener/hysteria2/hysteria2.h"
#include "core/engine/listener/hysteria2/realm/realm.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/jls/jls.h"
#include "core/engine/listener/reality/reality.h"
#include "core/engine/listener/restls/restls.h"
#include "core/engine/listener/mieru/mieru.h"
#include "core/engine/listener/sudoku/sudoku.h"
#include "core/engine/listener/shadowquic/shadowquic.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/snell/snell.h"
#include "core/engine/listener/shadowtls/shadowtls.h"
#include "core/engine/listener/tlsmirror/tlsmirror.h"
#include "core/engine/listener/trojan/trojan.h"
#include "core/engine/listener/tuic/tuic.h"
#include "core/engine/listener/trusttunnel/trusttunnel.h"
#include "core/engine/listener/vless/vless.h"
#include "core/engine/listener/vmess/vmess.h"
#include "core/engine/listener/tun/ipstack/ipstack.h"
#include "core/engine/listener/tun/tun.h"
#include "core/engine/rules/provider/provider.h"
#include "core/engine/transport/jls/jls.h"
#include "core/engine/transport/restls/restls.h"
#include "core/engine/transport/shadowtls/shadowtls.h"
#include "core/engine/transport/tlsmirror/camouflage.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/tunnel/statistic/manager.h"
#include "core/engine/tunnel/statistic/tracker.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::app {

namespace init_detail {

// Writes the same three members as the reply to asyncTestDelay, so a pushed delay and a requested
// one have one shape. The delay is widened to int32_t because a uint16_t cannot hold -1.
std::string delayEventJSON(const std::string& url, const std::string& name, uint16_t delay) {
  common::structure::JSONWriter w;
  w.BeginObject();
  w.Key("url");
  w.String(url);
  w.Key("name");
  w.String(name);
  w.Key("value");
  // A measured 0 would read as a success of no time: it is sent as a failure.
  w.Int(delay == 0 ? -1 : static_cast<int32_t>(delay));
  w.EndObject();
  return w.Take();
}

// DefaultResolver is asked for at each call, so a resolver set after start-up is the one used. The
// background context brings no deadline of its own.
awaitable<Result<IP>> resolveHost(std::string host) {
  Result<IP> ip = co_await component::resolver::ResolveIPWithResolver(Context::Background(), std::move(host),
                                                                        component::resolver::DefaultResolver());
  co_return ip;
}

// The server layer's settings: the ShadowTLS engine's own behind the frame's type.
struct ShadowTLSSettings final : listener::shadowtls::ServerConfig {
  transport::shadowtls::ServerConfigPtr cfg;
};

// The ShadowTLS engine as the TLS layer's camouflage client (the table's other entries stay)
// and as the server frame's shadow-tls handshake.
void InstallShadowTLS() {
  namespace st = transport::shadowtls;
  namespace lst = listener::shadowtls;
  // The table is copied, one entry is changed and the whole table is stored again. InstallJLS and
  // InstallRestls do the same, so they must run one after another: two at once could lose an
  // entry.
  auto layers = transport::vmess::GetCamouflageLayers();
  layers.NewShadowTLS = [](Context ctx, ConnPtr conn, transport::vmess::ShadowTLSOption o) {
    // The option is filled by position, so this order must follow the member order of
    // ShadowTLSOption; neighbouring members of one type could be swapped without a compile error.
    st::ShadowTLSOption so{o.Password,          o.Host,           o.Fingerprint,    o.Certificate, o.PrivateKey,
                           o.ClientFingerprint, o.SkipCertVerify, o.NameCertVerify, o.Version,     o.ALPN};
    return st::NewShadowTLS(std::move(ctx), std::move(conn), std::move(so));
  };
  transport::vmess::SetCamouflageLayers(std::move(layers));

  lst::ServerEntries e;
  // Rebuilds the listener's input in the engine's types: users become name and password pairs, and
  // both the default handshake and those chosen by server name go through convert. If the engine
  // refuses the input, its error is returned and no settings object is made.
  e.NewServerConfig = [](const lst::ServerConfigInput& in) -> Result<lst::ServerConfigPtr> {
    auto convert = [](const lst::HandshakeConfig& h) { return st::HandshakeConfig{h.Server, h.Dialer}; };
    std::vector<st::User> users;
    for (const auto& u : in.Users) users.push_back({u.Name, u.Password});
    std::map<std::string, st::HandshakeConfig> names;
    for (const auto& [name, h] : in.HandshakeForServerName) names[name] = convert(h);
    auto c = st::NewServerConfig(in.Version, in.Password, std::move(users), convert(in.Handshake), std::move(names),
                                 in.StrictMode, static_cast<int>(in.Wildcard));
    if (!c) return c.error();
    auto s = std::make_shared<ShadowTLSSettings>();
    s->cfg = *c;
    return lst::ServerConfigPtr(std::move(s));
  };
  e.Server = [](Context ctx, ConnPtr conn, lst::ServerConfigPtr cfg) {
    // The cast gives null when the configuration is of another type, and the engine then receives
    // a null configuration instead of a wrongly typed one.
    auto s = std::dynamic_pointer_cast<const ShadowTLSSettings>(cfg);
    return st::Server(std::move(ctx), std::move(conn), s ? s->cfg : nullptr);
  };
  // Lets the listener layer ask for the user of a connection without knowing the engine's types.
  e.UserFromConn = [](const ConnPtr& c) { return st::UserFromConn(c); };
  lst::SetServerEntries(std::move(e));
}

// The JLS engine as the TLS layer's camouflage client (the other entries stay) and as the
// server frame's jls handshake.
struct JLSSettings final : listener::jls::ServerConfig {
  transport::jls::ServerConfigPtr cfg;
};

void InstallJLS() {
  namespace tj = transport::jls;
  namespace lj = listener::jls;
  auto layers = transport::vmess::GetCamouflageLayers();
  // The lambda is a coroutine without captures and takes its arguments by value, so what it needs
  // after a suspension lies in its own frame.
  layers.NewJLSClient = [](Context ctx, ConnPtr conn, transport::vmess::JLSClientOption o) -> awaitable<Result<ConnPtr>> {
    auto c = tj::NewClientConfig(o.ServerName, o.Settings.UserName, o.Settings.Password, o.ALPN);
    if (!c) co_return c.error();
    // NewClientConfig does not take the fingerprint, so it is set here, before the configuration
    // is copied into the shared const object that NewClient receives.
    c->ClientFingerprint = o.ClientFingerprint;
    co_return co_await tj::NewClient(std::move(ctx), std::move(conn), std::make_shared<const tj::ClientConfig>(*c));
  };
  transport::vmess::SetCamouflageLayers(std::move(layers));

  lj::ServerEntries e;
  // Follows the pattern of ShadowTLS: convert the users, let the engine build its configuration,
  // and wrap that in JLSSettings for the Server entry to unwrap.
  e.NewServerConfig = [](const lj::ServerConfigInput& in) -> Result<lj::ServerConfigPtr> {
    std::vector<tj::User> users;
    for (const auto& u : in.Users) users.push_back({u.Name, u.Password});
    auto c = tj::NewServerConfig(in.ServerName, in.Dest, std::move(users), in.RateLimit, in.Dialer, in.ALPN);
    if (!c) return c.error();
    auto s = std::make_shared<JLSSettings>();
    s->cfg = *c;
    return lj::ServerConfigPtr(std::move(s));
  };
  e.Server = [](Context ctx, ConnPtr conn, lj::ServerConfigPtr cfg) {
    auto s = std::dynamic_pointer_cast<const JLSSettings>(cfg);
    return tj::Server(std::move(ctx), std::move(conn), s ? s->cfg : nullptr);
  };
  e.UserFromConn = [](const ConnPtr& c) { return tj::UserFromConn(c); };
  lj::SetServerEntries(std::move(e));
}

// The Restls pin for the TLS layer's dispatch, on the clone it fills per dial. The Restls
// handshake itself needs a library this build lacks: its entry stays empty.
void InstallRestls() {
  auto layers = transport::vmess::GetCamouflageLayers();
  layers.RestlsSetFingerprint = [](transport::vmess::RestlsSettings& s, std::string fingerprint,
                                   std::string name) -> Result<void> {
    // The settings arrive as their base type; the entry works only on RestlsLayerSettings that
    // hold a configuration and returns an error for the rest.
    auto* r = dynamic_cast<adapter::outbound::RestlsLayerSettings*>(&s);
    if (!r || !r->config) return NewError("restls: no Restls configuration");
    // The pin goes into a clone, so others who share the current configuration do not see it. If
    // SetFingerprint fails, the function returns with s and r->config as they were.
    auto c = r->config->Clone();
    if (auto e = transport::restls::SetFingerprint(*c, std::move(fingerprint), std::move(name)); !e) return e;
    // Set only after the pin was accepted, so a refused fingerprint does not leave the settings
    // with verification switched off.
    s.InsecureSkipVerify = true;
    r->config = std::move(c);
    return Ok();
  };
  transport::vmess::SetCamouflageLayers(std::move(layers));
}

// The TLS mirror as the TLS layer's camouflage client (the other entries stay) and as the
// server layer's mirror and enrolment service.
void InstallTLSMirror() {
  namespace tlm = transport::tlsmirror;
  namespace ltm = listener::tlsmirror;
  // Here the transport side puts its own client entry in place; the rest of the function fills the
  // server side's table.
  tlm::InstallCamouflageEntry();

  ltm::ServerEntries e;
  e.DecodePrimaryKey = [](std::string_view key) { return tlm::DecodePrimaryKey(key); };
  e.ServerIdentifierHost = [](std::span<const uint8_t> key) { return tlm::ServerIdentifierHost(key); };
  e.ServeConnReady = [](Context ctx, ConnPtr client, ConnPtr dest, ltm::ServeInput in) {
    // Copies the listener's plain input into the engine's configuration; members not assigned here
    // keep the defaults of Config.
    tlm::Config c;
    c.PrimaryKey = in.PrimaryKey;
    c.ExplicitNonceCipherSuites = in.ExplicitNonceCipherSuites;
    // Both values are in nanoseconds and filled by position: the fixed part of the delay first,
    // then the multiplier of the random part.
    c.DeferInstanceDerivedWrite = {in.BaseNanoseconds, in.UniformRandomMultiplierNanoseconds};
    c.TransportLayerPadding.Enabled = in.Padding;
    // Without enrolment input, ConnectionEnrolment keeps its default instead of receiving a pair
    // of empty outbounds.
    if (in.Enrolment)
      c.ConnectionEnrolment = tlm::ConnectionEnrolment{in.Enrolment->PrimaryIngressOutbound,
                                                       in.Enrolment->PrimaryEgressOutbound};
    c.SequenceWatermarkingEnabled = in.SequenceWatermarkingEnabled;
    return tlm::ServeConnReady(std::move(ctx), std::move(client), std::move(dest), std::move(c));
  };
  e.ServeEnrollmentControlConnection = [](Context ctx, ConnPtr conn, std::string key) {
    return tlm::ServeEnrollmentControlConnection(std::move(ctx), std::move(conn), std::move(key));
  };
  ltm::SetServerEntries(std::move(e));
}

}  // namespace init_detail

void InitCore() {
  // The events the engine pushes to the client.
  adapter::SetDelayHook([](const std::string& url, const std::string& name, uint16_t delay) {
    // The value sent with this event is -1 for a measured 0, so the client needs no case of its
    // own for it.
    sendMessage("delay", init_detail::delayEventJSON(url, name, delay));
  });
  tunnel::statistic::SetRequestNotify([](const tunnel::statistic::TrackerPtr& t) {
    sendMessage("request", t->Info()->MarshalJSON());
  });
  // JSONString quotes the name because the message body has to be JSON, and a bare provider name
  // is not.
  hub::executor::SetLoadedHook([](const std::string& name) { sendMessage("loaded", JSONString(name)); });

  // The seams lower packages leave for the program to fill.
  hub::route::InstallRecreate();
  config::InitNameServerListParser();
  listener::tun::Init();
  listener::trojan::Install();
  listener::anytls::Install();
  listener::vless::Install();
  listener::vmess::Install();
  listener::tuic::Install();
  listener::trusttunnel::Install();
  listener::hysteria2::Install();
  listener::hysteria2_realm::Install();
  listener::shadowquic::Install();
  listener::shadowsocks::Install();
  listener::snell::Install();
  listener::mieru::Install();
  listener::sudoku::Install();
  listener::reality::Install();
  listener::shadowtls::Install();
  // ShadowTLS and JLS take two steps each: the listener's own Install, then the helper above that
  // supplies the transport engine's functions.
  init_detail::InstallShadowTLS();
  listener::restls::Install();
  listener::jls::Install();
  init_detail::InstallJLS();
  init_detail::InstallRestls();
  init_detail::InstallTLSMirror();
  listener::tun::ipstack::Install();
  rules::provider::SetTunnel(tunnel::ProviderTunnel());
  dns::InstallTunnelDNSDialer();
  dns::InitSystemResolver();
  // The tunnel gets its host lookup as a function, so resolveHost decides at call time which
  // resolver answers.
  tunnel::SetResolveHook(init_detail::resolveHost);
  // The tunnel gives up retrying on these four errors: no address found, a wrong IP version, IPv6
  // switched off, and a connection rejected as a loop.
  tunnel::RegisterStopRetryError(component::resolver::ErrIPNotFound);
  tunnel::RegisterStopRetryError(component::resolver::ErrIPVersion);
  tunnel::RegisterStopRetryError(component::resolver::ErrIPv6Disabled);
  tunnel::RegisterStopRetryError(component::loopback::ErrReject);
  // Gives the HTTP component a way to open connections through the engine itself. The tunnel is
  // looked up at each call, because the handler is stored at start-up; a request made while there
  // is none gets an error instead of a null tunnel.
  component::http::SetInnerHandler([](std::string address, std::string special_proxy) -> Result<ConnPtr> {
    auto tunnel = listener::inner::CurrentTunnel();
    if (!tunnel) return NewError("tunnel uninitialized");
    return listener::inner::HandleTcp(tunnel, std::move(address), std::move(special_proxy));
  });
  // manager is a reference to the global object, so the lambdas below, which capture it by
  // reference, stay valid after InitCore has returned.
  auto& manager = tunnel::statistic::GlobalManager();
  manager.StartTicker();
  // Wraps the TCP and packet connections of the proxy dialer in trackers of the same manager that
  // answers getTraffic and getConnections.
  component::proxydialer::SetTrackers({
      [&manager](constant::ConnPtr conn, constant::MetadataPtr metadata) -> ConnPtr {
        return tunnel::statistic::NewTCPTracker(std::move(conn), manager, std::move(metadata), nullptr, 0, 0, false);
      },
      [&manager](constant::PacketConnPtr conn, constant::MetadataPtr metadata) -> constant::PacketConnPtr {
        return tunnel::statistic::NewUDPTracker(std::move(conn), manager, std::move(metadata), nullptr, 0, 0, false);
      },
  });
}

}  // namespace engine::app
