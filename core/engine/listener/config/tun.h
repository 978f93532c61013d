#pragma once
// The settings the TUN inbound is built from: the configuration's `tun` section as it is,
// plus the adapter's IPv4 address that the configuration derives from the fake-IP range.
// Zero values (MTU, timeouts, ...) are completed by the TUN listener, not here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/constant/types.h"

namespace engine::listener::config {

// An IP prefix read from and written as text ("10.0.0.0/8").
struct PrefixText {
  static constexpr std::string_view kTypeName = "netip.Prefix";
  Prefix value;
  Result<void> UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value.String(); }
  friend bool operator==(const PrefixText&, const PrefixText&) = default;
};
// An IP address read from and written as text.
struct AddrText {
  static constexpr std::string_view kTypeName = "netip.Addr";
  IP value;
  Result<void> UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value.String(); }
  friend bool operator==(const AddrText&, const AddrText&) = default;
};

// The `tun` section as the configuration writes it, with its defaults.
struct TunOptions {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::Mips;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<PrefixText> Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::optional<std::vector<AddrText>> LoopbackAddress;
  bool StrictRoute = false;
  std::optional<std::vector<PrefixText>> RouteAddress;
  std::optional<std::vector<std::string>> RouteAddressSet;
  std::optional<std::vector<PrefixText>> RouteExcludeAddress;
  std::optional<std::vector<std::string>> RouteExcludeAddressSet;
  std::optional<std::vector<std::string>> IncludeInterface;
  std::optional<std::vector<std::string>> ExcludeInterface;
  std::optional<std::vector<uint32_t>> IncludeUID;
  std::optional<std::vector<std::string>> IncludeUIDRange;
  std::optional<std::vector<uint32_t>> ExcludeUID;
  std::optional<std::vector<std::string>> ExcludeUIDRange;
  std::optional<std::vector<uint16_t>> ExcludeSrcPort;
  std::optional<std::vector<std::string>> ExcludeSrcPortRange;
  std::optional<std::vector<uint16_t>> ExcludeDstPort;
  std::optional<std::vector<std::string>> ExcludeDstPortRange;
  std::optional<std::vector<int>> IncludeAndroidUser;
  std::optional<std::vector<std::string>> IncludePackage;
  std::optional<std::vector<std::string>> ExcludePackage;
  std::optional<std::vector<std::string>> IncludeMACAddress;
  std::optional<std::vector<std::string>> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  int64_t ICMPTimeout = 0;
  bool DisableICMPForwarding = false;
  std::string CongestionController;
  int FileDescriptor = 0;
  std::optional<std::vector<PrefixText>> Inet4RouteAddress;
  std::optional<std::vector<PrefixText>> Inet6RouteAddress;
  std::optional<std::vector<PrefixText>> Inet4RouteExcludeAddress;
  std::optional<std::vector<PrefixText>> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  int ProcessorsPerChannel = 1;
};

// The TUN settings: the section plus the adapter's IPv4 address derived from the fake-IP range.
struct Tun : TunOptions {
  std::vector<PrefixText> Inet4Address;

  // Orders the lists whose order carries no meaning (names and texts by bytes, prefixes by
  // family, length and address, user ids numerically), so that two configurations listing the
  // same entries in another order compare equal. The loopback addresses and the four port
  // exclusion lists keep their order.
  void Sort();
  // Every field, lists element by element; an absent list equals an empty one.
  bool Equal(const Tun& other) const;
  // The settings snapshot's JSON form (the seven members that are always written, the rest
  // when set).
  std::string JSON() const;
};

// The configuration's keys; the JSON form leaves out every key but enable, device, stack,
// dns-hijack, auto-route, auto-detect-interface and file-descriptor when it is empty.
const common::structure::Table<TunOptions>& StructureFields(const TunOptions*);
const common::structure::Table<Tun>& StructureFields(const Tun*);

}  // namespace engine::listener::config
