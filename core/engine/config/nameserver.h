#pragma once
// DNS server texts and the two policy tables of the `dns` section.
//
//   parseNameServer({"192.0.2.1", "tls://dns.test#PROXY", "https://doh.test/dns-query#h3=true"}, false, false)
//     -> {"", "192.0.2.1:53"}, {"tls", "dns.test:853", proxy PROXY}, {"https", "https://doh.test:443/dns-query"}
//
// A text is a bare address, host:port, or a URL whose scheme picks the transport; the
// fragment names the proxy to dial through ("#PROXY") and parameters ("#skip-cert-verify=true").

#include <string>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/orderedmap/orderedmap.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/dns/resolver.h"

namespace engine::config {

using NameServerPolicyMap = common::orderedmap::OrderedMap<std::string, common::structure::Value>;

// "system" -> "system://", an IP literal -> "udp://" (IPv6 in brackets), a text without
// "://" -> "udp://" + text; any other text as it is.
std::string parsePureDNSServer(const std::string& text);

// host:port, the default port added when the host has none ("[v6]:port" for IPv6 names).
Result<std::string> hostWithDefaultPort(const std::string& host, const std::string& default_port);

// "DNS NameServer[%d] format error: %s", "DNS NameServer[%d] unsupport scheme: %s"; records
// equal to an earlier one are dropped. With respect_rules a server without a proxy name is
// dialled by the rules ("RULES").
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                     bool prefer_h3);

// The table oldest key first; comma keys and "geosite:"/"rule-set:" keys expand into one
// entry per name sharing the key's servers. A bad pattern fails with "%s[%d]: %w".
// Geosite entries load the geo list: call this from the blocking pool.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const NameServerPolicyMap& policies, const std::string& label,
                                                       const adapter::provider::RuleProviderMap& providers,
                                                       bool respect_rules, bool prefer_h3);

// Installs parseNameServer (both flags off) as the engine's NameServerListParser; the
// core calls it once at start.
void InitNameServerListParser();

namespace detail {
// The host (with its port) of a text read as a URL; an error when it is none.
Result<std::string> ServerURLHost(const std::string& text);
}  // namespace detail

}  // namespace engine::config
