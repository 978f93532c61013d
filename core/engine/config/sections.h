#pragma once
// The small sections of the configuration: the IPv6 check, the TUN record, the inbound users
// and the sniffer.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/config/dns.h"
#include "core/engine/config/raw.h"
#include "core/engine/listener/config/tun.h"

namespace engine::config {

// The environment as the IPv6 check reads it (getenv when empty).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// True when SKIP_SYSTEM_IPV6_CHECK holds a true form (1, t, T, TRUE, true, True), when the
// interfaces cannot be listed, or when one of them has a global unicast IPv6 address
// (unique-local counts, link-local does not).
bool verifyIP6(const component::iface::Lister& lister = {}, const EnvLookup& env = {});

// With IPv6 off or absent, the IPv6 fake-IP range and the TUN IPv6 addresses are dropped
// before the DNS and TUN sections are read.
void applyIPv6Check(RawConfig& raw, bool system_has_ipv6);

// Every key of the section, and the adapter's IPv4 address: the fake-IP range's address with
// length 30 (198.18.0.1/30 without a range). An address that is the /30's network address
// would name no host, so the first host after it is taken (10.10.0.0/16 gives 10.10.0.1/30).
listener::config::Tun parseTun(const RawTun& raw, const DNS& dns);

// "user:pass" lines (the password may hold ":"). A line without ":" or with an empty user
// fails with "authentication[%d] format error: want user:pass" rather than being dropped,
// which would leave the listeners open.
Result<std::vector<component::auth::AuthUser>> parseAuthentication(const std::vector<std::string>& lines);

// Both forms of the section ("sniff" by protocol, or the older "sniffing" list with one port
// list). Geo entries load databases: call this from the blocking pool.
Result<component::sniffer::Config> parseSniffer(const RawSniffer& raw,
                                                const adapter::provider::RuleProviderMap& providers);

}  // namespace engine::config
