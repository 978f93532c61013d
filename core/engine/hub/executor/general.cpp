/*
 * Moves the general settings between the record and the running modules, and renders the record as
 * JSON. updateGeneral pushes a General into the modules through config::temporaryUpdateGeneral,
 * while GetGeneral goes the other way and fills a new record from their getters, awaiting the
 * listener manager for ports, TUN and TUIC. GeneralJSON works on the record alone and reads no
 * running state, so GET /configs awaits GetGeneral first and renders afterwards. The record is put
 * together getter by getter with no lock taken here, so a change made during the awaits can show
 * in some fields and not in others.
 */
#include <chrono>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/provider/vehicle.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::executor {

namespace general_detail {

// A null list gives an empty vector, not an absent one, so a record from GetGeneral prints [] for
// it and not null.
std::vector<config::PrefixText> prefixTexts(const std::shared_ptr<const std::vector<Prefix>>& list) {
  std::vector<config::PrefixText> out;
  if (!list) return out;
  for (const auto& p : *list) out.push_back({p});
  return out;
}

// Keeps absent and empty apart for the reader of the JSON: no list is written as null, a list
// without entries as [].
void writePrefixes(common::structure::JSONWriter& w, std::string_view key,
                   const std::optional<std::vector<config::PrefixText>>& list) {
  w.Key(key);
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& p : *list) w.String(p.MarshalText());
  w.EndArray();
}

// duration_cast cuts toward zero, so 1.9 s gives 1 and anything shorter than a second gives 0.
int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace general_detail

// The settings are applied exactly as a parse applies them for its duration; the snapshot
// that call returns is not needed here.
void updateGeneral(const config::General& general, bool announce) {
  (void)config::temporaryUpdateGeneral(general);
  // The flag governs the log lines alone; by this point the settings have been applied either way.
  if (!announce) return;
  if (general.TCPConcurrent) log::Infoln("Use tcp concurrent");
  // The mark is logged in hexadecimal, so 255 reads 0xff; a mark of 0 is not announced.
  if (general.RoutingMark > 0) log::Infoln("Use routing mark: %#x", general.RoutingMark);
}

awaitable<config::General> GetGeneral() {
  using namespace general_detail;
  config::General g;
  // One awaited call brings the five ports and the two configuration strings together, so they
  // come from the same answer of the manager.
  auto ports = co_await listener::manager::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  g.Tun = co_await listener::manager::GetTunConf();
  g.TuicServer = co_await listener::manager::GetTuicConf();
  // Without an authenticator the field is left as the new record has it.
  if (auto a = listener::auth::DefaultAuthStore()->Authenticator()) g.Authentication = a->Users();
  g.SkipAuthPrefixes = prefixTexts(listener::inbound::SkipAuthPrefixes());
  g.LanAllowedIPs = prefixTexts(listener::inbound::AllowedIPs());
  g.LanDisAllowedIPs = prefixTexts(listener::inbound::DisAllowedIPs());
  g.AllowLan = listener::manager::AllowLan();
  g.BindAddress = listener::manager::BindAddress();
  g.InboundTfo = listener::inbound::Tfo();
  g.InboundMPTCP = listener::inbound::MPTCP();
  g.Mode = tunnel::Mode();
  g.UnifiedDelay = adapter::UnifiedDelay();
  g.LogLevel = log::Level();
  // The resolver keeps the opposite flag, so it is inverted here, just as patchConfigs inverts it
  // when setting it.
  g.IPv6 = !component::resolver::DisableIPv6();
  g.Interface = component::dialer::GlobalInterfaceName();
  g.RoutingMark = component::dialer::GlobalRoutingMark();
  // The braces fill GeoXUrl by position, so this order has to follow the order of the struct's
  // fields; a swapped pair would report one address under the other's key.
  g.GeoXUrl = {component::geodata::GeoIpUrl(), component::geodata::MmdbUrl(), component::geodata::ASNUrl(),
               component::geodata::GeoSiteUrl()};
  // Both updater fields are taken from one result, so the flag and the interval belong to the same
  // settings.
  const auto updater = LastUpdaterSettings();
  g.GeoAutoUpdate = updater.GeoAutoUpdate;
  g.GeoUpdateInterval = updater.GeoUpdateInterval;
  g.GeodataMode = component::geodata::GeodataMode();
  g.GeodataLoader = component::geodata::LoaderName();
  g.GeositeMatcher = component::geodata::SiteMatcher();
  g.TCPConcurrent = component::dialer::GetTcpConcurrent();
  g.FindProcessMode = tunnel::FindProcessMode();
  g.Sniffing = tunnel::IsSniffing();
  g.GlobalUA = component::http::UA();
  g.ETagSupport = adapter::provider::ETag();
  // The keepalive module works with durations while the record holds whole seconds as int, hence
  // the conversion and the cast.
  g.KeepAliveIdle = static_cast<int>(wholeSeconds(component::keepalive::KeepAliveIdle()));
  g.KeepAliveInterval = static_cast<int>(wholeSeconds(component::keepalive::KeepAliveInterval()));
  g.DisableKeepAlive = component::keepalive::DisableKeepAlive();
  co_return g;
}

// Writes the keys by hand in a fixed order. A field added to General appears in the output only
// after it gets a key here as well, and each Key must be followed by exactly one value for the
// object to stay well formed.
std::string GeneralJSON(const config::General& g) {
  using namespace general_detail;
  common::structure::JSONWriter w;
  w.BeginObject();
  w.Key("port");
  w.Int(g.Port);
  w.Key("socks-port");
  w.Int(g.SocksPort);
  w.Key("redir-port");
  w.Int(g.RedirPort);
  w.Key("tproxy-port");
  w.Int(g.TProxyPort);
  w.Key("mixed-port");
  w.Int(g.MixedPort);
  w.Key("tun");
  // Tun renders itself, so its text goes in raw; String would quote the whole object.
  w.Raw(g.Tun.JSON());
  w.Key("tuic-server");
  const std::string tuic = listener::config::RecordString(g.TuicServer);
  // An empty rendering is replaced by {}, because writing nothing after the key would break the
  // surrounding object.
  w.Raw(tuic.empty() ? "{}" : tuic);
  w.Key("ss-config");
  w.String(g.ShadowSocksConfig);
  w.Key("vmess-config");
  w.String(g.VmessConfig);
  w.Key("authentication");
  // An unset list is written as null, and a set list without users as [].
  if (g.Authentication) {
    w.BeginArray();
    for (const auto& u : *g.Authentication) w.String(u);
    w.EndArray();
  } else {
    w.Null();
  }
  writePrefixes(w, "skip-auth-prefixes", g.SkipAuthPrefixes);
  writePrefixes(w, "lan-allowed-ips", g.LanAllowedIPs);
  writePrefixes(w, "lan-disallowed-ips", g.LanDisAllowedIPs);
  w.Key("allow-lan");
  w.Bool(g.AllowLan);
  w.Key("bind-address");
  w.String(g.BindAddress);
  w.Key("inbound-tfo");
  w.Bool(g.InboundTfo);
  w.Key("inbound-mptcp");
  w.Bool(g.InboundMPTCP);
  w.Key("mode");
  w.String(g.Mode.String());
  w.Key("unified-delay");
  w.Bool(g.UnifiedDelay);
  w.Key("log-level");
  w.String(log::LevelName(g.LogLevel));
  w.Key("ipv6");
  w.Bool(g.IPv6);
  w.Key("interface-name");
  w.String(g.Interface);
  w.Key("routing-mark");
  w.Int(g.RoutingMark);
  w.Key("geox-url");
  w.BeginObject();
  w.Key("geo-ip");
  w.String(g.GeoXUrl.GeoIp);
  w.Key("mmdb");
  w.String(g.GeoXUrl.Mmdb);
  w.Key("asn");
  w.String(g.GeoXUrl.ASN);
  w.Key("geo-site");
  w.String(g.GeoXUrl.GeoSite);
  w.EndObject();
  w.Key("geo-auto-update");
  w.Bool(g.GeoAutoUpdate);
  w.Key("geo-update-interval");
  w.Int(g.GeoUpdateInterval);
  w.Key("geodata-mode");
  w.Bool(g.GeodataMode);
  w.Key("geodata-loader");
  w.String(g.GeodataLoader);
  w.Key("geosite-matcher");
  w.String(g.GeositeMatcher);
  w.Key("tcp-concurrent");
  w.Bool(g.TCPConcurrent);
  w.Key("find-process-mode");
  w.String(g.FindProcessMode.String());
  w.Key("sniffing");
  w.Bool(g.Sniffing);
  w.Key("global-ua");
  w.String(g.GlobalUA);
  w.Key("etag-support");
  w.Bool(g.ETagSupport);
  w.Key("keep-alive-idle");
  w.Int(g.KeepAliveIdle);
  w.Key("keep-alive-interval");
  w.Int(g.KeepAliveInterval);
  w.Key("disable-keep-alive");
  w.Bool(g.DisableKeepAlive);
  w.EndObject();
  return w.Take();
}

}  // namespace engine::hub::executor
