#pragma once
// The engine configuration document as read: RawConfig holds one field per top-level key and
// a record per section, over the defaults of DefaultRawConfig; the proxies, groups,
// providers, listeners, rules and hosts stay generic values for the section parsers.
//
//   auto raw = UnmarshalRawConfig(bytes);        // keys matched exactly, absent keys keep
//   if (!raw) return raw.error();                // their defaults, key by key in sections
//   auto json = MarshalRawConfigJSON(*raw);      // the getConfig form: rules under "rule"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/orderedmap/orderedmap.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/process/process.h"
#include "core/engine/constant/types.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/listener/config/tunnel.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::config {

namespace structure = common::structure;
using PolicyMap = common::orderedmap::OrderedMap<std::string, structure::Value>;

using listener::config::AddrText;
using listener::config::PrefixText;

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::optional<std::vector<std::string>> Domain;
  std::vector<std::string> GeoSite;
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::optional<std::vector<std::string>> Fallback;
  RawFallbackFilter FallbackFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  int ListenRoutingMark = 0;
  constant::DNSMode EnhancedMode = constant::DNSMode::Mapping;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::BlackList;
  int FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  PolicyMap NameServerPolicy;
  std::optional<std::vector<std::string>> ProxyServerNameserver;
  PolicyMap ProxyServerNameserverPolicy;
  std::optional<std::vector<std::string>> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
};

struct RawNTP {
  bool Enable = false;
  std::string Server;
  int Port = 123;
  int Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

// The `tun` section as written, with its defaults (shared with the TUN settings record).
using RawTun = listener::config::TunOptions;

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<std::string>> Token;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 15000;
  int AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DNSRedirect = true;
};

struct RawExperimental {
  std::optional<std::vector<std::string>> Fingerprints;
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  std::optional<bool> OverrideDest;
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::map<std::string, RawSniffingConfig> Sniff;
  std::optional<std::vector<std::string>> Sniffing;
  std::vector<std::string> Ports;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipDomain;
  std::optional<std::vector<std::string>> SkipSrcAddress;
  std::optional<std::vector<std::string>> SkipDstAddress;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<std::vector<std::string>> CustomTrustCert;
};

struct RawOrvexForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
};

struct RawConfig {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::optional<std::vector<PrefixText>> SkipAuthPrefixes;
  std::vector<PrefixText> LanAllowedIPs;
  std::optional<std::vector<PrefixText>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = true;
  std::string ExternalController;
  int ExternalControllerRoutingMark = 0;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int RoutingMark = 0;
  std::optional<std::vector<listener::config::Tunnel>> Tunnels;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  component::process::FindProcessMode FindProcessMode = component::process::FindProcessMode::kStrict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;

  std::optional<std::map<std::string, structure::Map>> ProxyProvider;
  std::optional<std::map<std::string, structure::Map>> RuleProvider;
  std::vector<structure::Map> Proxy;
  std::vector<structure::Map> ProxyGroup;
  std::vector<std::string> Rule;
  std::optional<std::map<std::string, std::vector<std::string>>> SubRules;
  std::optional<std::vector<structure::Map>> Listeners;
  structure::Map Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawOrvexForAndroid OrvexForAndroid;
};

// The field tables of the records above, found by the decoder.
const structure::Table<RawCors>& StructureFields(const RawCors*);
const structure::Table<RawFallbackFilter>& StructureFields(const RawFallbackFilter*);
const structure::Table<RawDNS>& StructureFields(const RawDNS*);
const structure::Table<RawNTP>& StructureFields(const RawNTP*);
const structure::Table<RawTuicServer>& StructureFields(const RawTuicServer*);
const structure::Table<RawIPTables>& StructureFields(const RawIPTables*);
const structure::Table<RawExperimental>& StructureFields(const RawExperimental*);
const structure::Table<RawProfile>& StructureFields(const RawProfile*);
const structure::Table<RawGeoXUrl>& StructureFields(const RawGeoXUrl*);
const structure::Table<RawSniffingConfig>& StructureFields(const RawSniffingConfig*);
const structure::Table<RawSniffer>& StructureFields(const RawSniffer*);
const structure::Table<RawTLS>& StructureFields(const RawTLS*);
const structure::Table<RawOrvexForAndroid>& StructureFields(const RawOrvexForAndroid*);
const structure::Table<RawConfig>& StructureFields(const RawConfig*);

// The engine's version text as the build sets it ("1.10.0" without a setting).
std::string_view EngineVersion();

// A new record holding every default; reads the geodata mode in effect.
RawConfig DefaultRawConfig();

// The document's bytes over the defaults; an age-armoured document is decrypted first
// ("decrypt config error: %w"). YAML errors are returned as the reader gives them.
Result<RawConfig> UnmarshalRawConfig(std::span<const uint8_t> bytes);
Result<RawConfig> UnmarshalRawConfig(std::string_view text);

// The getConfig form: compact JSON, keys in declared order, "rule" for the rules.
Result<std::string> MarshalRawConfigJSON(const RawConfig& raw);

}  // namespace engine::config
