#pragma once
// The parsed configuration: Parse reads a document over the defaults and ParseRawConfig turns
// the raw record into the engine objects and settings records that the core's apply installs,
// in one fixed order (general settings, controller, small sections, proxies and groups,
// listeners, rule providers, sub-rules, rules, hosts, IPv6 check, DNS, TUN, TUIC server,
// users, tunnels, sniffer).
//
//   auto cfg = co_await Parse(bytes);           // on the engine loop; blocking steps go to
//   if (!cfg) co_return cfg.error();            // the pool
//
// While a parse runs, its general settings are in force process-wide (so providers, rule sets
// and geo data load with them) and the previous ones come back when it returns. One
// process-wide lock serialises parses, so two parses never restore each other's settings.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/config/dns.h"
#include "core/engine/config/hosts.h"
#include "core/engine/config/raw.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/listener/config/tunnel.h"
#include "core/engine/rules/common/parse.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::config {

struct Inbound {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  listener::config::Tun Tun;
  listener::config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::optional<std::vector<std::string>> Authentication;
  std::optional<std::vector<PrefixText>> SkipAuthPrefixes;
  std::vector<PrefixText> LanAllowedIPs;
  std::optional<std::vector<PrefixText>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

using GeoXUrl = RawGeoXUrl;

struct General : Inbound {
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = false;
  std::string Interface;
  int RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  component::process::FindProcessMode FindProcessMode = component::process::FindProcessMode::kStrict;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = false;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

// The parsed copies of these sections have the sections' own fields.
using Cors = RawCors;
using NTP = RawNTP;
using Profile = RawProfile;
using TLS = RawTLS;

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  int ExternalControllerRoutingMark = 0;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

using ListenerMap = std::map<std::string, std::shared_ptr<constant::InboundListener>>;

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  std::shared_ptr<HostsTrie> Hosts;
  config::Profile Profile;
  std::vector<constant::RulePtr> Rules;
  rules::common::SubRuleTablePtr SubRules;
  std::vector<component::auth::AuthUser> Users;
  tunnel::ProxyTable Proxies;
  ListenerMap Listeners;
  adapter::provider::ProxyProviderMap Providers;
  adapter::provider::RuleProviderMap RuleProviders;
  std::vector<listener::config::Tunnel> Tunnels;
  component::sniffer::Config Sniffer;
  config::TLS TLS;
};

// The document's bytes over the defaults, then ParseRawConfig; the first error unchanged.
awaitable<Result<Config>> Parse(std::string bytes);

// The steps in their order; every error ends the parse and the temporary general settings
// are put back. The raw record's IPv6 fake-IP range and TUN IPv6 addresses are dropped when
// IPv6 is off.
awaitable<Result<Config>> ParseRawConfig(RawConfig raw);

// Copies the general settings; logs the removed-fingerprint line. Never fails.
General parseGeneral(const RawConfig& raw);

// The not-safe-path error for `external-ui`, "external UI name is not local: %s".
Result<Controller> parseController(const RawConfig& raw);

// Applies the general settings process-wide without log lines and returns the operation that
// puts back those in force before (the same way). Never fails.
std::function<void()> temporaryUpdateGeneral(const General& general);

}  // namespace engine::config
