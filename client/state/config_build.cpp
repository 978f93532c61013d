#include "client/state/config_build.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "client/common/app_path.h"
#include "client/common/utils.h"
#include "client/enum/enum_traits.h"
#include "client/models/parsed_rule.h"

namespace zup::state {

namespace {

constexpr const char* kSystemDns = "system://";

std::string MemberName(auto value) { return std::string(enums::Name(value)); }

// The value under the key as an object, made an empty one when absent or of another kind.
Json& ObjectAt(Json& map, const char* key) {
  Json& v = map[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

bool IsLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool IsWildcardHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// "host:port" (the host possibly bracketed) split at its last colon; no port gives none.
std::pair<std::string, std::optional<std::string>> SplitHostPort(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, std::nullopt};
  std::string host = address.substr(0, colon);
  // A bare IPv6 address without a port ("::1") has colons but no brackets.
  if (host.find(':') != std::string::npos && !(host.size() >= 2 && host.front() == '[')) {
    return {address, std::nullopt};
  }
  return {host, address.substr(colon + 1)};
}

std::string OnLoopback(const std::string& address) {
  auto [host, port] = SplitHostPort(address);
  (void)host;
  return port ? "127.0.0.1:" + *port : "127.0.0.1";
}

// A server URL ("ss://cipher:password@host:port", "vmess://user:uuid@host:port") with its
// host on this computer, the port and everything else as they were.
std::string UrlOnLoopback(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end);
  if (at != std::string::npos && at >= start) start = at + 1;
  const std::string address = url.substr(start, end - start);
  if (IsLoopbackHost(SplitHostPort(address).first)) return url;
  return url.substr(0, start) + OnLoopback(address) + url.substr(end);
}

// Without LAN access nothing the profile declares may listen beyond this computer.
void KeepListenersLocal(Json& map) {
  for (const char* key : {"ss-config", "vmess-config"}) {
    if (auto it = map.find(key); it != map.end() && it->is_string() && !it->get<std::string>().empty()) {
      *it = UrlOnLoopback(it->get<std::string>());
    }
  }
  if (auto it = map.find("tuic-server"); it != map.end() && it->is_object()) {
    auto listen = it->find("listen");
    if (listen != it->end() && listen->is_string() &&
        !IsLoopbackHost(SplitHostPort(listen->get<std::string>()).first)) {
      *listen = OnLoopback(listen->get<std::string>());
    }
  }
  if (Json* dns = map.contains("dns") && map["dns"].is_object() ? &map["dns"] : nullptr) {
    if (auto it = dns->find("listen"); it != dns->end() && it->is_string()) {
      auto [host, port] = SplitHostPort(it->get<std::string>());
      if (IsWildcardHost(host)) *it = OnLoopback(it->get<std::string>());
    }
  }
  if (auto it = map.find("listeners"); it != map.end() && it->is_array()) {
    for (Json& listener : *it) {
      if (!listener.is_object()) continue;
      auto listen = listener.find("listen");
      if (listen == listener.end() || !listen->is_string() || !IsLoopbackHost(listen->get<std::string>())) {
        listener["listen"] = "127.0.0.1";
      }
    }
  }
  if (auto it = map.find("tunnels"); it != map.end() && it->is_array()) {
    for (Json& tunnel : *it) {
      if (tunnel.is_object()) {
        auto address = tunnel.find("address");
        if (address != tunnel.end() && address->is_string() &&
            !IsLoopbackHost(SplitHostPort(address->get<std::string>()).first)) {
          *address = OnLoopback(address->get<std::string>());
        }
      } else if (tunnel.is_string()) {
        // "network,address,target,proxy"
        std::string line = tunnel.get<std::string>();
        std::size_t first = line.find(',');
        if (first == std::string::npos) continue;
        std::size_t second = line.find(',', first + 1);
        std::string address = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (IsLoopbackHost(SplitHostPort(address).first)) continue;
        tunnel = line.substr(0, first + 1) + OnLoopback(address) +
                 (second == std::string::npos ? std::string() : line.substr(second));
      }
    }
  }
}

void SetProviderPaths(Json& map, const char* key, std::string_view kind, const BuildInput& in) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_object()) return;
  for (auto& [name, provider] : it->items()) {
    (void)name;
    if (!provider.is_object()) continue;
    auto type = provider.find("type");
    auto url = provider.find("url");
    if (type == provider.end() || *type != "http" || url == provider.end() || !url->is_string()) continue;
    provider["path"] = providerFilePath(in.profilesDir, in.profileId, kind, url->get<std::string>());
  }
}

std::vector<std::string> StringsOf(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<models::ParsedRule> TryParse(std::string_view line) {
  try {
    return models::ParsedRule::parseString(line);
  } catch (const models::RuleSyntaxError&) {
    return std::nullopt;
  }
}

bool IsMatchTarget(const std::optional<std::string>& target) {
  if (!target || target->size() != 5) return false;
  std::string upper = *target;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper == "MATCH";
}

}  // namespace

Json splitValue(const std::string& text) {
  std::vector<std::string> parts = common::splitByMultipleSeparators(text);
  if (parts.size() > 1) return Json(std::move(parts));
  return Json(text);
}

std::string providerFilePath(const std::string& profilesDir, const std::string& profileId, std::string_view kind,
                             const std::string& url) {
  std::string path = common::joinPath(profilesDir, "providers");
  path = common::joinPath(path, profileId);
  path = common::joinPath(path, kind);
  return common::joinPath(path, common::toMd5(url));
}

std::vector<std::string> mergeRules(const std::vector<models::Rule>& added, const std::vector<std::string>& profileRules) {
  std::vector<std::optional<models::ParsedRule>> parsed;
  parsed.reserve(added.size());
  bool wantsFallback = false;
  for (const models::Rule& rule : added) {
    parsed.push_back(TryParse(rule.value()));
    if (parsed.back() && IsMatchTarget(parsed.back()->ruleTarget())) wantsFallback = true;
  }
  std::optional<std::string> fallback;
  if (wantsFallback) {
    for (auto it = profileRules.rbegin(); it != profileRules.rend(); ++it) {
      auto rule = TryParse(*it);
      if (rule && rule->ruleAction() == enums::RuleAction::MATCH && rule->ruleTarget() && !rule->ruleTarget()->empty()) {
        fallback = rule->ruleTarget();
        break;
      }
    }
  }
  std::vector<std::string> out;
  out.reserve(added.size() + profileRules.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (fallback && parsed[i] && IsMatchTarget(parsed[i]->ruleTarget())) {
      out.push_back(parsed[i]->copyWith({.ruleTarget = fallback}).value());
    } else {
      out.push_back(added[i].value());
    }
  }
  out.insert(out.end(), profileRules.begin(), profileRules.end());
  return out;
}

Json buildRealConfig(BuildInput in) {
  Json map = std::move(in.map);
  if (!map.is_object()) map = Json::object();
  const models::OrvexConfig& s = in.settings;

  // 1. Engine control. The profile comes from outside: none of its control endpoints or
  // interface bindings survive, only the client's own choice.
  map["external-controller"] = std::string(enums::StoredName(s.externalController()));
  for (const char* key : {"external-ui", "interface-name", "external-ui-url", "external-controller-tls",
                          "external-controller-unix", "external-controller-pipe", "secret", "external-doh-server"}) {
    map[key] = "";
  }
  // No web page of the profile's choosing may use the client's controller.
  map["external-controller-cors"] = Json{{"allow-origins", Json::array()}, {"allow-private-network", false}};

  // 2. General keys.
  map["tcp-concurrent"] = s.tcpConcurrent();
  map["unified-delay"] = s.unifiedDelay();
  map["ipv6"] = s.ipv6();
  map["log-level"] = MemberName(s.logLevel());
  map["keep-alive-interval"] = s.keepAliveInterval();
  map["mixed-port"] = s.mixedPort();
  map["port"] = s.port();
  map["socks-port"] = s.socksPort();
  map["redir-port"] = s.redirPort();
  map["tproxy-port"] = s.tproxyPort();
  map["find-process-mode"] = MemberName(s.findProcessMode());
  map["allow-lan"] = s.allowLan();
  map["mode"] = MemberName(s.mode());

  // 3. TUN: the client's fields over whatever else the profile's section holds.
  Json& tun = ObjectAt(map, "tun");
  tun["enable"] = s.tun().enable();
  tun["device"] = s.tun().device();
  tun["dns-hijack"] = Json(s.tun().dnsHijack());
  tun["stack"] = MemberName(s.tun().stack());
  tun["route-address"] = Json(s.tun().routeAddress());
  tun["auto-route"] = s.tun().autoRoute();

  // 4.
  map["geodata-loader"] = MemberName(s.geodataLoader());

  // 5. Sniffer ports as texts.
  if (auto sniffer = map.find("sniffer"); sniffer != map.end() && sniffer->is_object()) {
    if (auto sniff = sniffer->find("sniff"); sniff != sniffer->end() && sniff->is_object()) {
      for (auto& [protocol, entry] : sniff->items()) {
        (void)protocol;
        if (!entry.is_object()) continue;
        auto ports = entry.find("ports");
        if (ports == entry.end() || !ports->is_array()) continue;
        Json texts = Json::array();
        for (const Json& p : *ports) texts.push_back(p.is_string() ? p.get<std::string>() : p.dump());
        *ports = std::move(texts);
      }
    }
  }

  // 6. and 7.
  ObjectAt(map, "profile");
  SetProviderPaths(map, "proxy-providers", "proxies", in);
  SetProviderPaths(map, "rule-providers", "rules", in);

  // 8. The client restores the selections itself.
  map["profile"]["store-selected"] = false;

  // 9. and 10.
  map["geox-url"] = s.geoXUrl().toJson();
  map["global-ua"] = in.ua;

  // 11. Hosts.
  Json& hosts = ObjectAt(map, "hosts");
  for (const auto& [name, value] : s.hosts()) hosts[name] = splitValue(value);

  // 12. DNS.
  ObjectAt(map, "dns");
  const bool profileDns = map["dns"].contains("enable") && map["dns"]["enable"] == true;
  if (in.overrideDns || !profileDns) {
    models::Dns source = s.dns();
    if (!profileDns) {
      auto nameservers = source.nameserver();
      nameservers.push_back(kSystemDns);
      source = source.copyWith({.nameserver = std::move(nameservers)});
    }
    Json dns = source.toJson();
    Json policy = Json::object();
    for (const auto& [pattern, value] : source.nameserverPolicy()) policy[pattern] = splitValue(value);
    dns["nameserver-policy"] = std::move(policy);
    map["dns"] = std::move(dns);
  }

  // 13. Appended system DNS, never twice.
  if (in.appendSystemDns) {
    Json& dns = map["dns"];
    Json nameservers = dns.contains("nameserver") && dns["nameserver"].is_array() ? dns["nameserver"] : Json::array();
    if (std::find(nameservers.begin(), nameservers.end(), Json(kSystemDns)) == nameservers.end()) {
      nameservers.push_back(kSystemDns);
    }
    dns["nameserver"] = std::move(nameservers);
  }

  // The engine must not set the computer's clock for a profile, and without LAN access
  // nothing listens beyond this computer.
  if (auto ntp = map.find("ntp"); ntp != map.end() && ntp->is_object()) (*ntp)["write-to-system"] = false;
  if (!s.allowLan()) KeepListenersLocal(map);

  // 14. Rules, always the last key.
  std::vector<std::string> profileRules;
  if (auto rules = map.find("rules"); rules != map.end()) {
    profileRules = StringsOf(*rules);
    map.erase(rules);
  }
  std::vector<std::string> rules = s.rule();
  std::vector<std::string> merged = in.added.empty() ? std::move(profileRules) : mergeRules(in.added, profileRules);
  rules.insert(rules.end(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
  map["rules"] = Json(std::move(rules));
  return map;
}

}  // namespace zup::state
