/*
 * Turns the bytes of a YAML configuration document into a RawConfig and turns such a record back
 * into JSON. Both directions are driven by the StructureFields tables, which tie a key to a
 * member; the pointer argument picks the overload and is not read. Reading starts from
 * DefaultRawConfig, passes the bytes through decryption and the YAML loader, then decodes over the
 * defaults, so a key the document leaves out keeps its default. A section is decoded through the
 * table of its own type, which gives the same rule inside sections. Each table is a function-local
 * static, built on first use and shared by later calls.
 */
#include "core/engine/config/raw.h"

#include "core/engine/component/age/age.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/common/structure/yaml.h"

#ifndef ZUP_ENGINE_VERSION
// Used when the build gives no version. The value must be a quoted string, since EngineVersion
// returns it as text and DefaultRawConfig puts it in the user agent, giving "orvex.halden/1.10.0"
// here.
#define ZUP_ENGINE_VERSION "1.10.0"
#endif

namespace engine::config {

using structure::F;
using structure::Table;
using structure::TextField;

namespace {

// Every key of the file is optional; "omitjson" marks the keys the JSON form leaves out when
// they are empty.
Result<constant::DNSMode> ParseDNSMode(const std::string& s) { return constant::ParseDNSMode(s); }
// The explicit std::string gives the table's format function a result that owns its characters.
// Together with ParseDNSMode it forms the pair passed to TextField for enhanced-mode.
std::string FormatDNSMode(constant::DNSMode m) { return std::string(constant::ToString(m)); }
// A word that does not parse fails the whole document: both "fake-ip-filter-mode: greylist" and
// "enhanced-mode: hosts" end in "invalid mode", so that message alone does not tell the two keys
// apart.
Result<constant::FilterMode> ParseFilterMode(const std::string& s) { return constant::ParseFilterMode(s); }
std::string FormatFilterMode(constant::FilterMode m) { return std::string(constant::ToString(m)); }
// Letter case in the value does not matter, unlike in the key: "log-level: Warning" is accepted,
// "log-level: verbose" gives "invalid log-level", and "LOG-LEVEL: debug" is an unknown key that
// changes nothing.
Result<log::LogLevel> ParseLevel(const std::string& s) { return log::UnmarshalText(s); }
std::string FormatLevel(log::LogLevel l) { return std::string(log::LevelName(l)); }

}  // namespace

// The defaults, "*" as the one origin and private network access on, come from the initialisers of
// RawCors. Writing allow-origins replaces that list and does not add to it.
const Table<RawCors>& StructureFields(const RawCors*) {
  static const Table<RawCors> t{"config.RawCors",
                                "yaml",
                                {
                                    F("allow-origins,omitempty", &RawCors::AllowOrigins),
                                    F("allow-private-network,omitempty", &RawCors::AllowPrivateNetwork),
                                }};
  return t;
}

// Domain is optional while the other lists are plain vectors, so in JSON an absent domain is null
// and an absent ipcidr or geosite is []. Changing a member between the two kinds changes the
// output.
const Table<RawFallbackFilter>& StructureFields(const RawFallbackFilter*) {
  static const Table<RawFallbackFilter> t{"config.RawFallbackFilter",
                                          "yaml",
                                          {
                                              F("geoip,omitempty", &RawFallbackFilter::GeoIP),
                                              F("geoip-code,omitempty", &RawFallbackFilter::GeoIPCode),
                                              F("ipcidr,omitempty", &RawFallbackFilter::IPCIDR),
                                              F("domain,omitempty", &RawFallbackFilter::Domain),
                                              F("geosite,omitempty", &RawFallbackFilter::GeoSite),
                                          }};
  return t;
}

// The two mode members go through TextField because they are enums written as words. The policy
// maps are ordered maps, so their entries keep document order. A decoding error names the path
// from the top: "ipv6-timeout: -1" is refused as 'dns.ipv6-timeout', because the member is
// unsigned.
const Table<RawDNS>& StructureFields(const RawDNS*) {
  static const Table<RawDNS> t{
      "config.RawDNS",
      "yaml",
      {
          F("enable,omitempty", &RawDNS::Enable),
          F("prefer-h3,omitempty", &RawDNS::PreferH3),
          F("ipv6,omitempty", &RawDNS::IPv6),
          F("ipv6-timeout,omitempty", &RawDNS::IPv6Timeout),
          F("use-hosts,omitempty", &RawDNS::UseHosts),
          F("use-system-hosts,omitempty", &RawDNS::UseSystemHosts),
          F("respect-rules,omitempty", &RawDNS::RespectRules),
          F("nameserver,omitempty", &RawDNS::NameServer),
          F("fallback,omitempty", &RawDNS::Fallback),
          F("fallback-filter,omitempty", &RawDNS::FallbackFilter),
          F("fallback-lazy-query,omitempty", &RawDNS::FallbackLazyQuery),
          F("listen,omitempty", &RawDNS::Listen),
          F("listen-routing-mark,omitempty", &RawDNS::ListenRoutingMark),
          TextField("enhanced-mode,omitempty", &RawDNS::EnhancedMode, "C.DNSMode", ParseDNSMode, FormatDNSMode),
          F("fake-ip-range,omitempty", &RawDNS::FakeIPRange),
          F("fake-ip-range6,omitempty", &RawDNS::FakeIPRange6),
          F("fake-ip-filter,omitempty", &RawDNS::FakeIPFilter),
          TextField("fake-ip-filter-mode,omitempty", &RawDNS::FakeIPFilterMode, "C.FilterMode", ParseFilterMode,
                    FormatFilterMode),
          F("fake-ip-ttl,omitempty", &RawDNS::FakeIPTTL),
          F("default-nameserver,omitempty", &RawDNS::DefaultNameserver),
          F("cache-algorithm,omitempty", &RawDNS::CacheAlgorithm),
          F("cache-max-size,omitempty", &RawDNS::CacheMaxSize),
          F("nameserver-policy,omitempty", &RawDNS::NameServerPolicy),
          F("proxy-server-nameserver,omitempty", &RawDNS::ProxyServerNameserver),
          F("proxy-server-nameserver-policy,omitempty", &RawDNS::ProxyServerNameserverPolicy),
          F("direct-nameserver,omitempty", &RawDNS::DirectNameServer),
          F("direct-nameserver-follow-policy,omitempty", &RawDNS::DirectNameServerFollowPolicy),
      }};
  return t;
}

// Server has no initialiser, so a bare RawNTP has port 123 and interval 30 but an empty server;
// DefaultRawConfig supplies the name.
const Table<RawNTP>& StructureFields(const RawNTP*) {
  static const Table<RawNTP> t{"config.RawNTP",
                               "yaml",
                               {
                                   F("enable,omitempty", &RawNTP::Enable),
                                   F("server,omitempty", &RawNTP::Server),
                                   F("port,omitempty", &RawNTP::Port),
                                   F("interval,omitempty", &RawNTP::Interval),
                                   F("dialer-proxy,omitempty", &RawNTP::DialerProxy),
                                   F("write-to-system,omitempty", &RawNTP::WriteToSystem),
                               }};
  return t;
}

// The omitjson rows vanish from the JSON when empty or zero, while the rest are written even then.
// With only enable, listen and users set, token is written as null and certificate as "",
// congestion-controller and cwnd are left out, and max-idle-time stays because its default is
// 15000.
const Table<RawTuicServer>& StructureFields(const RawTuicServer*) {
  using T = RawTuicServer;
  static const Table<RawTuicServer> t{"config.RawTuicServer",
                                      "yaml",
                                      {
                                          F("enable,omitempty", &T::Enable),
                                          F("listen,omitempty", &T::Listen),
                                          F("token,omitempty", &T::Token),
                                          F("users,omitempty,omitjson", &T::Users),
                                          F("certificate,omitempty", &T::Certificate),
                                          F("private-key,omitempty", &T::PrivateKey),
                                          F("congestion-controller,omitempty,omitjson", &T::CongestionController),
                                          F("max-idle-time,omitempty,omitjson", &T::MaxIdleTime),
                                          F("authentication-timeout,omitempty,omitjson", &T::AuthenticationTimeout),
                                          F("alpn,omitempty,omitjson", &T::ALPN),
                                          F("max-udp-relay-packet-size,omitempty,omitjson", &T::MaxUdpRelayPacketSize),
                                          F("cwnd,omitempty,omitjson", &T::CWND),
                                      }};
  return t;
}

// DNSRedirect starts true and the interface starts as "lo", so a section holding only "enable:
// true" also turns on the redirect flag. A document must write "dns-redirect: false" to clear it.
const Table<RawIPTables>& StructureFields(const RawIPTables*) {
  static const Table<RawIPTables> t{"config.RawIPTables",
                                    "yaml",
                                    {
                                        F("enable,omitempty", &RawIPTables::Enable),
                                        F("inbound-interface,omitempty", &RawIPTables::InboundInterface),
                                        F("bypass,omitempty", &RawIPTables::Bypass),
                                        F("dns-redirect,omitempty", &RawIPTables::DNSRedirect),
                                    }};
  return t;
}

// QUICGoDisableECN is the one flag here that starts true, so quic-go-disable-ecn has to be written
// as false to clear it. The key dialer-ip4p-convert fills IP4PEnable; the member name does not
// follow the key.
const Table<RawExperimental>& StructureFields(const RawExperimental*) {
  static const Table<RawExperimental> t{"config.RawExperimental",
                                        "yaml",
                                        {
                                            F("fingerprints,omitempty", &RawExperimental::Fingerprints),
                                            F("quic-go-disable-gso,omitempty", &RawExperimental::QUICGoDisableGSO),
                                            F("quic-go-disable-ecn,omitempty", &RawExperimental::QUICGoDisableECN),
                                            F("dialer-ip4p-convert,omitempty", &RawExperimental::IP4PEnable),
                                        }};
  return t;
}

// StoreSelected starts true and StoreFakeIP false, so an absent section still leaves the first one
// on.
const Table<RawProfile>& StructureFields(const RawProfile*) {
  static const Table<RawProfile> t{"config.RawProfile",
                                   "yaml",
                                   {
                                       F("store-selected,omitempty", &RawProfile::StoreSelected),
                                       F("store-fake-ip,omitempty", &RawProfile::StoreFakeIP),
                                   }};
  return t;
}

// The addresses are empty in a bare record and filled by DefaultRawConfig. A document that sets
// only mmdb replaces that one address and keeps the other defaults.
const Table<RawGeoXUrl>& StructureFields(const RawGeoXUrl*) {
  static const Table<RawGeoXUrl> t{"config.RawGeoXUrl",
                                   "yaml",
                                   {
                                       F("geoip,omitempty", &RawGeoXUrl::GeoIp),
                                       F("mmdb,omitempty", &RawGeoXUrl::Mmdb),
                                       F("asn,omitempty", &RawGeoXUrl::ASN),
                                       F("geosite,omitempty", &RawGeoXUrl::GeoSite),
                                   }};
  return t;
}

// OverrideDest is optional so that a missing key can be told from a written false. A plain bool
// would lose that difference, and with it the chance to fall back on the sniffer's own
// override-destination.
const Table<RawSniffingConfig>& StructureFields(const RawSniffingConfig*) {
  static const Table<RawSniffingConfig> t{"config.RawSniffingConfig",
                                          "yaml",
                                          {
                                              F("ports,omitempty", &RawSniffingConfig::Ports),
                                              F("override-destination,omitempty", &RawSniffingConfig::OverrideDest),
                                          }};
  return t;
}

// The sniff key maps a name to a RawSniffingConfig, which is decoded through the table above. It
// is a std::map, so entries are held in name order and not in document order. The key
// port-whitelist fills the member Ports.
const Table<RawSniffer>& StructureFields(const RawSniffer*) {
  static const Table<RawSniffer> t{"config.RawSniffer",
                                   "yaml",
                                   {
                                       F("enable,omitempty", &RawSniffer::Enable),
                                       F("override-destination,omitempty", &RawSniffer::OverrideDest),
                                       F("sniff,omitempty", &RawSniffer::Sniff),
                                       F("sniffing,omitempty", &RawSniffer::Sniffing),
                                       F("port-whitelist,omitempty", &RawSniffer::Ports),
                                       F("force-domain,omitempty", &RawSniffer::ForceDomain),
                                       F("skip-domain,omitempty", &RawSniffer::SkipDomain),
                                       F("skip-src-address,omitempty", &RawSniffer::SkipSrcAddress),
                                       F("skip-dst-address,omitempty", &RawSniffer::SkipDstAddress),
                                       F("force-dns-mapping,omitempty", &RawSniffer::ForceDnsMapping),
                                       F("parse-pure-ip,omitempty", &RawSniffer::ParsePureIp),
                                   }};
  return t;
}

// client-auth-type is plain text here and not an enum field, so an unknown word passes decoding
// and is still in the record afterwards.
const Table<RawTLS>& StructureFields(const RawTLS*) {
  static const Table<RawTLS> t{"config.RawTLS",
                               "yaml",
                               {
                                   F("certificate,omitempty", &RawTLS::Certificate),
                                   F("private-key,omitempty", &RawTLS::PrivateKey),
                                   F("client-auth-type,omitempty", &RawTLS::ClientAuthType),
                                   F("client-auth-cert,omitempty", &RawTLS::ClientAuthCert),
                                   F("ech-key,omitempty", &RawTLS::EchKey),
                                   F("custom-certifactes,omitempty", &RawTLS::CustomTrustCert),
                               }};
  return t;
}

const Table<RawOrvexForAndroid>& StructureFields(const RawOrvexForAndroid*) {
  static const Table<RawOrvexForAndroid> t{"config.RawOrvexForAndroid",
                                           "yaml",
                                           {
                                               F("append-system-dns,omitempty", &RawOrvexForAndroid::AppendSystemDNS),
                                               F("ui-subtitle-pattern,omitempty", &RawOrvexForAndroid::UiSubtitlePattern),
                                           }};
  return t;
}

// A new setting needs both a member in RawConfig and a row here. Without the row its key counts as
// unknown, which the decoder skips without an error, and the value is missing from the JSON too.
const Table<RawConfig>& StructureFields(const RawConfig*) {
  using R = RawConfig;
  // Row order is the order of the JSON keys, so the output begins {"port":0,"socks-port":0. The
  // jsonkey option on rules gives one member two names: it is read from "rules" and written as
  // "rule". The omitempty option does not drop keys from the JSON; that takes omitjson.
  static const Table<RawConfig> t{
      "config.RawConfig",
      "yaml",
      {
          F("port,omitempty", &R::Port),
          F("socks-port,omitempty", &R::SocksPort),
          F("redir-port,omitempty", &R::RedirPort),
          F("tproxy-port,omitempty", &R::TProxyPort),
          F("mixed-port,omitempty", &R::MixedPort),
          F("ss-config,omitempty", &R::ShadowSocksConfig),
          F("vmess-config,omitempty", &R::VmessConfig),
          F("inbound-tfo,omitempty", &R::InboundTfo),
          F("inbound-mptcp,omitempty", &R::InboundMPTCP),
          F("authentication,omitempty", &R::Authentication),
          F("skip-auth-prefixes,omitempty", &R::SkipAuthPrefixes),
          F("lan-allowed-ips,omitempty", &R::LanAllowedIPs),
          F("lan-disallowed-ips,omitempty", &R::LanDisAllowedIPs),
          F("allow-lan,omitempty", &R::AllowLan),
          F("bind-address,omitempty", &R::BindAddress),
          F("mode,omitempty", &R::Mode),
          F("unified-delay,omitempty", &R::UnifiedDelay),
          TextField("log-level,omitempty", &R::LogLevel, "log.LogLevel", ParseLevel, FormatLevel),
          F("ipv6,omitempty", &R::IPv6),
          F("external-controller,omitempty", &R::ExternalController),
          F("external-controller-routing-mark,omitempty", &R::ExternalControllerRoutingMark),
          F("external-controller-pipe,omitempty", &R::ExternalControllerPipe),
          F("external-controller-unix,omitempty", &R::ExternalControllerUnix),
          F("external-controller-tls,omitempty", &R::ExternalControllerTLS),
          F("external-controller-cors,omitempty", &R::ExternalControllerCors),
          F("external-ui,omitempty", &R::ExternalUI),
          F("external-ui-url,omitempty", &R::ExternalUIURL),
          F("external-ui-name,omitempty", &R::ExternalUIName),
          F("external-doh-server,omitempty", &R::ExternalDohServer),
          F("secret,omitempty", &R::Secret),
          F("interface-name,omitempty", &R::Interface),
          F("routing-mark,omitempty", &R::RoutingMark),
          F("tunnels,omitempty", &R::Tunnels),
          F("geo-auto-update,omitempty", &R::GeoAutoUpdate),
          F("geo-update-interval,omitempty", &R::GeoUpdateInterval),
          F("geodata-mode,omitempty", &R::GeodataMode),
          F("geodata-loader,omitempty", &R::GeodataLoader),
          F("geosite-matcher,omitempty", &R::GeositeMatcher),
          F("tcp-concurrent,omitempty", &R::TCPConcurrent),
          F("find-process-mode,omitempty", &R::FindProcessMode),
          F("global-client-fingerprint,omitempty", &R::GlobalClientFingerprint),
          F("global-ua,omitempty", &R::GlobalUA),
          F("etag-support,omitempty", &R::ETagSupport),
          F("keep-alive-idle,omitempty", &R::KeepAliveIdle),
          F("keep-alive-interval,omitempty", &R::KeepAliveInterval),
          F("disable-keep-alive,omitempty", &R::DisableKeepAlive),
          F("proxy-providers,omitempty", &R::ProxyProvider),
          F("rule-providers,omitempty", &R::RuleProvider),
          F("proxies,omitempty", &R::Proxy),
          F("proxy-groups,omitempty", &R::ProxyGroup),
          F("rules,omitempty,jsonkey=rule", &R::Rule),
          F("sub-rules,omitempty", &R::SubRules),
          F("listeners,omitempty", &R::Listeners),
          F("hosts,omitempty", &R::Hosts),
          F("dns,omitempty", &R::DNS),
          F("ntp,omitempty", &R::NTP),
          F("tun,omitempty", &R::Tun),
          F("tuic-server,omitempty", &R::TuicServer),
          F("iptables,omitempty", &R::IPTables),
          F("experimental,omitempty", &R::Experimental),
          F("profile,omitempty", &R::Profile),
          F("geox-url,omitempty", &R::GeoXUrl),
          F("sniffer,omitempty", &R::Sniffer),
          F("tls,omitempty", &R::TLS),
          F("orvex-for-android,omitempty", &R::OrvexForAndroid),
      }};
  return t;
}

// The view points at a string literal, which lives as long as the program, so callers may keep it.
std::string_view EngineVersion() { return ZUP_ENGINE_VERSION; }

namespace {

// The tag must stay equal to the "yaml" named by the tables. The lambda fills the settings once,
// and the const static lets every later decode share them without locking.
const structure::DecoderSettings& FileSettings() {
  static const structure::DecoderSettings s = [] {
    structure::DecoderSettings d;
    d.Tag = "yaml";
    d.YAMLRules = true;
    return d;
  }();
  return s;
}

// Defaults the implementer chooses: public resolvers and the Windows connectivity-probe
// names. The dashboard and geo database downloads are the product's release storage, fixed
// at build time (ZUP_ENGINE_*_URL, core/engine/config/CMakeLists.txt).
constexpr const char* kNTPServer = "time.cloudflare.com";
// These address macros have no fallback beside them, unlike ZUP_ENGINE_VERSION, so the build has
// to define each one as a quoted string.
constexpr const char* kDashboardURL = ZUP_ENGINE_DASHBOARD_URL;
constexpr const char* kGeoIPURL = ZUP_ENGINE_GEOIP_URL;
constexpr const char* kMMDBURL = ZUP_ENGINE_MMDB_URL;
constexpr const char* kASNURL = ZUP_ENGINE_ASN_URL;
constexpr const char* kGeoSiteURL = ZUP_ENGINE_GEOSITE_URL;

}  // namespace

// Member initialisers in the header give the constant defaults; the lines below add the lists, the
// build-time values and the geodata mode. A RawConfig made without this function therefore lacks
// name servers, download addresses and the allowed LAN ranges.
RawConfig DefaultRawConfig() {
  RawConfig c;
  // The two /0 prefixes cover every IPv4 and every IPv6 address, so by default the list leaves
  // nobody out. The results of Parse are dereferenced unchecked, which is valid only because the
  // literals are well formed; check any edit to them.
  c.LanAllowedIPs = {PrefixText{*Prefix::Parse("0.0.0.0/0")}, PrefixText{*Prefix::Parse("::/0")}};
  c.ExternalUIURL = kDashboardURL;
  // Replaces the initialiser's false with the process-wide setting at the time of the call. Two
  // calls can thus return different defaults if the mode was switched in between, which is why the
  // record is not cached.
  c.GeodataMode = component::geodata::GeodataMode();
  // The std::string conversion is needed because a literal and a string_view cannot be joined with
  // +. The version must hold no space if the user agent is to stay one word.
  c.GlobalUA = "orvex.halden/" + std::string(EngineVersion());
  c.DNS.NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  // These entries are numeric addresses, so reaching them needs no name lookup, whereas the first
  // NameServer entry above contains a host name.
  c.DNS.DefaultNameserver = {"223.5.5.5", "119.29.29.29", "1.1.1.1", "8.8.8.8"};
  c.DNS.FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  c.NTP.Server = kNTPServer;
  // The host part of the prefix is kept: it is written back as fdfe:dcba:9876::1/126. A /126
  // leaves two bits, so the range runs from ::0 to ::3 under that network.
  c.Tun.Inet6Address = {PrefixText{*Prefix::Parse("fdfe:dcba:9876::1/126")}};
  // Filled by position in the order GeoIp, Mmdb, ASN, GeoSite. All four members are strings, so
  // reordering either side would still compile and would put an address under the wrong key.
  c.GeoXUrl = {kGeoIPURL, kMMDBURL, kASNURL, kGeoSiteURL};
  return c;
}

// The steps depend on their order: defaults first so decoding can overlay them, decryption before
// YAML because an armoured document is not the configuration text, and the null check before the
// decoder. The first failing step ends the read with its error.
Result<RawConfig> UnmarshalRawConfig(std::span<const uint8_t> bytes) {
  RawConfig raw = DefaultRawConfig();
  // Runs for every document; plain text comes through usable, so callers need not say which kind
  // they hold.
  auto plain = component::age::DecryptBytes(bytes, {});
  if (!plain) return Errorf("decrypt config error: %w", plain.error());
  // The view borrows the bytes of plain without a copy. Since plain lives until the function
  // returns, it outlasts both the parsing and the decoding of doc.
  auto doc = structure::LoadYAML(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!doc) return doc.error();
  // Blank text, a lone comment and "---" all arrive here as null. A document of another shape goes
  // on to the decoder and is refused there: "[1, 2]" gives "'' expected a map, got 'slice'".
  if (doc->IsNull()) return raw;  // an empty document
  // Decoding writes straight into raw, so a failure may leave it half filled. Only the error is
  // returned then, and the caller never sees the partial record.
  if (auto r = structure::Decoder(FileSettings()).Decode(*doc, &raw); !r) return r.error();
  return raw;
}

// Views the characters as bytes and forwards them, so both overloads behave alike. A std::string
// argument selects this one, because its chars do not fit a span of uint8_t.
Result<RawConfig> UnmarshalRawConfig(std::string_view text) {
  return UnmarshalRawConfig(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The address of raw serves only to pick the RawConfig table; the values are read through the
// reference.
Result<std::string> MarshalRawConfigJSON(const RawConfig& raw) {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, raw, StructureFields(&raw));
  // The writer keeps a failure instead of returning it from the write, so it has to be checked
  // before Take; otherwise incomplete text could be returned as a success.
  if (w.Failure()) return *w.Failure();
  return w.Take();
}

}  // namespace engine::config
