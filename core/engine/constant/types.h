#pragma once
// The engine's shared enumerations: names as the control API, logs and configuration use them.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace engine::constant {

// Inbound kind.
enum class Type : uint8_t {
  HTTP, HTTPS, SOCKS4, SOCKS5, SHADOWSOCKS, SNELL, VMESS, VLESS, REDIR, TPROXY, TROJAN, TUNNEL, TUN, TUIC,
  HYSTERIA2, ANYTLS, MIERU, SUDOKU, TRUSTTUNNEL, SHADOWQUIC, INNER,
};

// Outbound kind.
enum class AdapterType : uint8_t {
  Direct, Reject, RejectDrop, Compatible, Pass, PassRule, Rematch, Dns, Relay, Selector, Fallback, URLTest,
  LoadBalance, Shadowsocks, ShadowsocksR, Snell, Socks5, Http, Vmess, Vless, Trojan, Hysteria, Hysteria2,
  WireGuard, Tuic, Ssh, Mieru, AnyTLS, Sudoku, Masque, TrustTunnel, ShadowQuic, OpenVPN, Tailscale, ZeroTier,
  EasyTier, GostRelay,
};

enum class RuleType : uint8_t {
  Domain, DomainSuffix, DomainKeyword, DomainRegex, DomainWildcard, GeoSite, GeoIP, SrcGeoIP, IPASN, SrcIPASN,
  IPCIDR, SrcIPCIDR, IPSuffix, SrcIPSuffix, SrcPort, DstPort, InPort, DSCP, InUser, InName, InType, ProcessName,
  ProcessPath, ProcessNameRegex, ProcessPathRegex, ProcessNameWildcard, ProcessPathWildcard, RematchName, RuleSet,
  Network, Uid, SubRules, Match, AND, OR, NOT,
};

enum class NetWork : uint8_t { TCP = 0, UDP = 1, ALLNet = 2 };
enum class DNSMode : uint8_t { Normal = 0, FakeIP = 1, Mapping = 2, Hosts = 3 };
enum class DNSPrefer : uint8_t { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };
enum class FilterMode : uint8_t { BlackList = 0, WhiteList = 1, UseRule = 2 };
enum class TUNStack : uint8_t { GVisor = 0, System = 1, Mixed = 2, Mips = 3 };

std::string_view ToString(Type t);
std::string_view ToString(AdapterType t);
std::string_view RuleTypeName(int value);  // by number, so out-of-range values name "Unknown"
std::string_view ToString(RuleType t);
std::string_view ToString(NetWork n);
std::string_view ToString(DNSMode m);
std::string_view ToString(DNSPrefer p);
std::string_view ToString(FilterMode m);
std::string_view ToString(TUNStack s);
// By number, for values outside the enumeration.
std::string_view TypeName(int value);
std::string_view AdapterTypeName(int value);

// Configuration texts (lower-cased before lookup).
Result<DNSMode> ParseDNSMode(std::string_view text);
DNSPrefer ParseDNSPrefer(std::string_view text);  // anything unknown is dual
Result<FilterMode> ParseFilterMode(std::string_view text);
Result<TUNStack> ParseTUNStack(std::string_view text);
// Exact upper-case inbound names ("SOCKS5", "INNER"); "unknown type: %s" otherwise.
Result<Type> ParseType(std::string_view text);

}  // namespace engine::constant
