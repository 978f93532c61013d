/*
 * Converts the smaller configuration sections and settles whether IPv6 stays on. The result of
 * verifyIP6 feeds applyIPv6Check, which edits the raw record in place. parseTun takes its address
 * from the finished DNS record, so that section must be parsed before it. parseSniffer needs the
 * rule provider map, which it hands to the domain and address matchers.
 */
#include "core/engine/config/sections.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/engine/common/utils/ranges.h"
#include "core/engine/config/matchers.h"
#include "core/engine/log/log.h"

namespace engine::config {
namespace detail {
namespace {

// The comparison is exact, so other spellings such as "tRUE" or "yes" count as false.
bool TrueForm(const std::string& s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Upper-casing the input lets "tls" and "Http" match, and relies on ToString giving upper-case
// names. The lambda takes unsigned char because std::toupper is undefined for negative values
// other than EOF.
std::optional<component::sniffer::Type> SnifferType(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (auto t : constant::sniffer::List)
    if (constant::sniffer::ToString(t) == upper) return t;
  return std::nullopt;
}

}  // namespace
}  // namespace detail

bool verifyIP6(const component::iface::Lister& lister, const EnvLookup& env) {
  std::optional<std::string> skip;
  // A supplied lookup replaces the process environment completely: when it returns nothing, getenv
  // is not tried.
  if (env) {
    skip = env("SKIP_SYSTEM_IPV6_CHECK");
  } else if (const char* v = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    skip = v;
  }
  // Tested before the interfaces are listed, so a forced yes does not depend on them.
  if (skip && detail::TrueForm(*skip)) return true;
  auto list = lister ? lister() : component::iface::SystemInterfaces();
  if (!list) return true;
  for (const auto& nic : *list) {
    if (!nic.Addresses) continue;
    for (const auto& a : *nic.Addresses) {
      if (!a.mask) continue;  // no prefix form
      IP ip = a.ip.Unmap();
      if (ip.Is6() && ip.IsGlobalUnicast()) return true;
    }
  }
  return false;
}

void applyIPv6Check(RawConfig& raw, bool system_has_ipv6) {
  if (raw.IPv6 && system_has_ipv6) return;
  raw.DNS.FakeIPRange6.clear();
  raw.Tun.Inet6Address.clear();
}

listener::config::Tun parseTun(const RawTun& r, const DNS& dns) {
  Prefix range = dns.FakeIPRange.value_or(*Prefix::Parse("198.18.0.1/16"));
  IP addr = range.Addr();
  if (addr.Is4() && Prefix(addr, 30).Masked().Addr() == addr) addr = addr.Next();
  listener::config::Tun t;
  // The cast assigns the whole options part at once, so the keys need no copying one by one. The
  // derived IPv4 address is set after it.
  static_cast<listener::config::TunOptions&>(t) = r;
  t.Inet4Address = {listener::config::PrefixText{Prefix(addr, 30)}};
  return t;
}

Result<std::vector<component::auth::AuthUser>> parseAuthentication(const std::vector<std::string>& lines) {
  std::vector<component::auth::AuthUser> users;
  for (size_t i = 0; i < lines.size(); i++) {
    // Splitting at the first colon turns "a:b:c" into user "a" with password "b:c". An empty
    // password is accepted.
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0)
      return Errorf("authentication[%d] format error: want user:pass", i);
    users.push_back({lines[i].substr(0, colon), lines[i].substr(colon + 1)});
  }
  return users;
}

Result<component::sniffer::Config> parseSniffer(const RawSniffer& raw,
                                                const adapter::provider::RuleProviderMap& providers) {
  using component::sniffer::PortRanges;
  component::sniffer::Config c;
  c.Enable = raw.Enable;
  c.ForceDnsMapping = raw.ForceDnsMapping;
  c.ParsePureIp = raw.ParsePureIp;
  // A non-empty sniff map wins: the older list and its ports are then not read at all.
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = common::utils::NewUnsignedRangesFromList<uint16_t>(entry.Ports);
      if (!ports) return ports.error();
      auto type = detail::SnifferType(name);
      if (!type) return Errorf("not find the sniffer[%s]", name);
      // The entry's own override setting comes before the section's. Keys that differ only in case
      // share one type, so the later one replaces the earlier.
      c.Sniffers[*type] = component::sniffer::SnifferConfig{entry.OverrideDest.value_or(raw.OverrideDest), *ports};
    }
  } else {
    const bool has_list = raw.Sniffing && !raw.Sniffing->empty();
    if (raw.Enable && has_list) log::Warnln("Deprecated: Use Sniff instead");
    // Parsed even when no sniffer is listed, so a malformed port list still fails the section.
    auto ports = common::utils::NewUnsignedRangesFromList<uint16_t>(raw.Ports);
    if (!ports) return ports.error();
    if (has_list) {
      for (const auto& name : *raw.Sniffing) {
        auto type = detail::SnifferType(name);
        if (!type) return Errorf("not find the sniffer[%s]", name);
        c.Sniffers[*type] = component::sniffer::SnifferConfig{raw.OverrideDest, *ports};
      }
    }
  }
  auto force = parseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", providers);
  if (!force) return force.error();
  c.ForceDomain = std::move(*force);
  static const std::vector<std::string> kNoAddresses;
  // An absent list is treated as an empty one. The error is wrapped with the key here, whereas the
  // domain errors are returned unchanged.
  auto src = parseIPCIDR(raw.SkipSrcAddress.value_or(kNoAddresses), nullptr, "sniffer.skip-src-address", providers);
  if (!src) return Errorf("error in skip-src-address, error:%w", src.error());
  c.SkipSrcAddress = std::move(*src);
  auto dst = parseIPCIDR(raw.SkipDstAddress.value_or(kNoAddresses), nullptr, "sniffer.skip-dst-address", providers);
  if (!dst) return Errorf("error in skip-dst-address, error:%w", dst.error());
  c.SkipDstAddress = std::move(*dst);
  auto skip = parseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", providers);
  if (!skip) return skip.error();
  c.SkipDomain = std::move(*skip);
  return c;
}

}  // namespace engine::config
