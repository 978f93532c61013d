/*
 * Turns the engine's enumerations into text and configuration text back into values. The tables
 * are indexed by the enumerator's number, so their order must follow the declarations in types.h;
 * two swapped entries would still compile and give wrong names. On the way out Name checks the
 * range, and on the way in Find returns an index that the parsers cast straight to the
 * enumeration.
 */
#include "core/engine/constant/types.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace engine::constant {
namespace {

// A new inbound kind needs an entry at the same index here and in kTypeKeys, and both sizes
// raised. With too few entries the array still compiles and ends in empty names.
constexpr std::array<std::string_view, 21> kTypes = {
    "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Snell", "Vmess", "Vless", "Redir", "TProxy", "Trojan",
    "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Sudoku", "TrustTunnel", "ShadowQuic", "Inner"};
// ParseType reads these spellings while ToString writes those of kTypes, so "Socks5" as printed
// does not parse back; "SOCKS5" does.
constexpr std::array<std::string_view, 21> kTypeKeys = {
    "HTTP", "HTTPS", "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL", "VMESS", "VLESS", "REDIR", "TPROXY", "TROJAN",
    "TUNNEL", "TUN", "TUIC", "HYSTERIA2", "ANYTLS", "MIERU", "SUDOKU", "TRUSTTUNNEL", "SHADOWQUIC", "INNER"};
constexpr std::array<std::string_view, 37> kAdapters = {
    "Direct", "Reject", "RejectDrop", "Compatible", "Pass", "PassRule", "Rematch", "Dns", "Relay", "Selector",
    "Fallback", "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5", "Http", "Vmess",
    "Vless", "Trojan", "Hysteria", "Hysteria2", "WireGuard", "Tuic", "Ssh", "Mieru", "AnyTLS", "Sudoku",
    "Masque", "TrustTunnel", "ShadowQuic", "OpenVPN", "Tailscale", "ZeroTier", "EasyTier", "GostRelay"};
constexpr std::array<std::string_view, 36> kRules = {
    "Domain", "DomainSuffix", "DomainKeyword", "DomainRegex", "DomainWildcard", "GeoSite", "GeoIP", "SrcGeoIP",
    "IPASN", "SrcIPASN", "IPCIDR", "SrcIPCIDR", "IPSuffix", "SrcIPSuffix", "SrcPort", "DstPort", "InPort",
    "DSCP", "InUser", "InName", "InType", "ProcessName", "ProcessPath", "ProcessNameRegex", "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RematchName", "RuleSet", "Network", "Uid", "SubRules", "Match",
    "AND", "OR", "NOT"};
constexpr std::array<std::string_view, 3> kNetworks = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 4> kDNSModes = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kPrefers = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilters = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 4> kStacks = {"gVisor", "System", "Mixed", "Mips"};

// Takes a plain int so that numbers outside an enumeration can be asked for: in kTypes 20 gives
// "Inner" and 21 gives the fallback text.
template <size_t N>
std::string_view Name(const std::array<std::string_view, N>& names, int v, std::string_view other) {
  return v >= 0 && static_cast<size_t>(v) < N ? names[v] : other;
}

// Returns the index of the first match or -1. With `lower` set both sides are lower-cased, because
// tables such as kStacks hold mixed case: "GVISOR" and "gVisor" meet as "gvisor" at index 0.
template <size_t N>
int Find(const std::array<std::string_view, N>& names, std::string_view s, bool lower) {
  std::string key(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may be.
  if (lower) std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (size_t i = 0; i < N; i++) {
    std::string name(names[i]);
    if (lower) std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string_view TypeName(int v) { return Name(kTypes, v, "Unknown"); }
std::string_view AdapterTypeName(int v) { return Name(kAdapters, v, "Unknown"); }
std::string_view RuleTypeName(int v) { return Name(kRules, v, "Unknown"); }
std::string_view ToString(Type t) { return TypeName(static_cast<int>(t)); }
std::string_view ToString(AdapterType t) { return AdapterTypeName(static_cast<int>(t)); }
std::string_view ToString(RuleType t) { return RuleTypeName(static_cast<int>(t)); }
std::string_view ToString(NetWork n) { return Name(kNetworks, static_cast<int>(n), "invalid"); }
std::string_view ToString(DNSMode m) { return Name(kDNSModes, static_cast<int>(m), "unknown"); }
std::string_view ToString(DNSPrefer p) {
  int v = static_cast<int>(p);
  // Anything outside 1 to 4 reads as "dual", matching the fallback of ParseDNSPrefer.
  return v >= 1 && v <= 4 ? kPrefers[v] : kPrefers[0];
}
std::string_view ToString(FilterMode m) { return Name(kFilters, static_cast<int>(m), "unknown"); }
std::string_view ToString(TUNStack s) { return Name(kStacks, static_cast<int>(s), "unknown"); }

Result<DNSMode> ParseDNSMode(std::string_view text) {
  int i = Find(kDNSModes, text, true);
  // "hosts" is in the table so that ToString can print it, but configuration may not choose it.
  if (i < 0 || i == static_cast<int>(DNSMode::Hosts)) return NewError("invalid mode");
  return static_cast<DNSMode>(i);
}

DNSPrefer ParseDNSPrefer(std::string_view text) {
  int i = Find(kPrefers, text, true);
  return i < 0 ? DNSPrefer::DualStack : static_cast<DNSPrefer>(i);
}

Result<FilterMode> ParseFilterMode(std::string_view text) {
  int i = Find(kFilters, text, true);
  if (i < 0) return NewError("invalid mode");
  return static_cast<FilterMode>(i);
}

Result<TUNStack> ParseTUNStack(std::string_view text) {
  int i = Find(kStacks, text, true);
  if (i < 0) return NewError("invalid tun stack");
  return static_cast<TUNStack>(i);
}

Result<Type> ParseType(std::string_view text) {
  // No lower-casing here, so "socks5" is an unknown type.
  int i = Find(kTypeKeys, text, false);
  if (i < 0) return Errorf("unknown type: %s", text);
  return static_cast<Type>(i);
}

}  // namespace engine::constant
