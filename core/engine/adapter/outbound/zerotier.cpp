#include "core/engine/adapter/outbound/zerotier.h"

#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <set>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

namespace zt = zerotier;

const common::structure::Table<ZeroTierOrbitOption>& StructureFields(const ZeroTierOrbitOption*) {
  using common::structure::F;
  static const common::structure::Table<ZeroTierOrbitOption> t{
      "outbound.ZeroTierOrbitOption", "proxy",
      {F("world", &ZeroTierOrbitOption::World), F("seed", &ZeroTierOrbitOption::Seed)}};
  return t;
}

const common::structure::Table<ZeroTierOption>& StructureFields(const ZeroTierOption*) {
  using common::structure::Embedded;
  using common::structure::F;
  using T = ZeroTierOption;
  static const common::structure::Table<T> t{"outbound.ZeroTierOption",
                                             "proxy",
                                             {
                                                 Embedded(&T::basic, "BasicOption"),
                                                 F("name", &T::Name),
                                                 F("network", &T::Network),
                                                 F("state-dir,omitempty", &T::StateDir),
                                                 F("identity-secret,omitempty", &T::IdentitySecret),
                                                 F("planet,omitempty", &T::Planet),
                                                 F("mtu,omitempty", &T::MTU),
                                                 F("ip-stack,omitempty", &T::IPStack),
                                                 F("physical-mtu,omitempty", &T::PhysicalMTU),
                                                 F("udp,omitempty", &T::UDP),
                                                 F("remote-dns-resolve,omitempty", &T::RemoteDnsResolve),
                                                 F("dns,omitempty", &T::Dns),
                                                 F("low-bandwidth,omitempty", &T::LowBandwidth),
                                                 F("encrypted-hello,omitempty", &T::EncryptedHello),
                                                 F("primary-port,omitempty", &T::PrimaryPort),
                                                 F("secondary-port,omitempty", &T::SecondaryPort),
                                                 F("tcp-fallback-mode,omitempty", &T::TCPFallbackMode),
                                                 F("tcp-fallback-relay,omitempty", &T::TCPFallbackRelay),
                                                 F("orbit,omitempty", &T::Orbit),
                                                 F("remote-trace-target,omitempty", &T::RemoteTraceTarget),
                                                 F("remote-trace-level,omitempty", &T::RemoteTraceLevel),
                                             }};
  return t;
}

std::string DefaultZeroTierStateDir(std::string_view network, std::string_view name) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  std::string hex;
  for (int i = 0; i < 6; i++) hex += Sprintf("%02x", int(digest[i]));
  return "zerotier/" + std::string(network) + "-" + hex;
}

namespace {

Result<std::vector<zt::TransportInterface>> zeroTierTransportInterfaces() {
  auto list = component::iface::Interfaces();
  if (!list) return list.error();
  std::vector<zt::TransportInterface> out;
  out.reserve(list->size());
  for (const auto& [name, i] : *list) out.push_back({i->Name, i->Flags, i->Addresses});
  return out;
}

}  // namespace

Result<zt::TransportConfig> wireTransportConfig(const ZeroTierSettings& s) {
  const auto& o = s.option;
  auto mode = zt::ParseTCPFallbackMode(o.TCPFallbackMode);
  if (!mode) return mode.error();
  zt::TransportConfig c;
  c.Dialer = s.base ? s.base->dialer : nullptr;
  c.Interfaces = zeroTierTransportInterfaces;
  c.InterfaceName = o.basic.Interface;
  c.SharedUDPSockets = o.basic.DialerProxy.empty();
  c.DemandSharedUDPSockets = false;
  c.PrimaryPort = o.PrimaryPort;
  c.SecondaryPort = o.SecondaryPort;
  c.FallbackMode = *mode;
  c.FallbackRelay = o.TCPFallbackRelay;
  c.Log = [name = o.Name](int level, std::string text) {
    if (level == 1) {
      log::Infoln("[ZeroTier](%s) %s", name, text);
    } else {
      log::Debugln("[ZeroTier](%s) %s", name, text);
    }
  };
  return c;
}

Result<ZeroTierSettings> BuildZeroTierSettings(ZeroTierOption o) {
  ZeroTierSettings s;
  auto lib = zt::GetNodeLibrary();
  // 1. The network.
  auto network = zt::ParseNetworkID(o.Network);
  if (!network) return network.error();
  s.networkID = *network;
  // 2. The configured identity, with its private part.
  if (!o.IdentitySecret.empty()) {
    auto id = zt::ParseIdentity(o.IdentitySecret);
    if (!id) return Errorf("parse ZeroTier identity-secret: %w", id.error());
    if (!id->Private) return Errorf("ZeroTier identity-secret must contain private keys: %w", zt::ErrNoPrivateKey);
    if (lib) {
      if (auto v = lib->ValidateIdentity(*id); !v) return Errorf("validate ZeroTier identity-secret: %w", v.error());
    }
    s.configuredIdentity = std::move(*id);
  }
  // 3, 4. The MTUs.
  if (o.MTU != 0 && (o.MTU < kZeroTierMinMTU || o.MTU > kZeroTierMaxMTU))
    return Errorf("ZeroTier MTU must be between %d and %d", kZeroTierMinMTU, kZeroTierMaxMTU);
  if (o.PhysicalMTU != 0 && (o.PhysicalMTU < kZeroTierMinPhysicalMTU || o.PhysicalMTU > kZeroTierMaxPhysicalMTU))
    return Errorf("ZeroTier physical MTU must be between %d and %d", kZeroTierMinPhysicalMTU, kZeroTierMaxPhysicalMTU);
  auto& home = constant::Path();
  // 5. The planet.
  if (!o.Planet.empty()) {
    o.Planet = home.Resolve(o.Planet);
    if (!home.IsSafePath(o.Planet)) return home.ErrNotSafePath(o.Planet);
    std::ifstream f(o.Planet, std::ios::binary);
    if (!f) {
      return Errorf("read ZeroTier planet: %w",
                    SysError(Sprintf("open %s", o.Planet), std::error_code(errno, std::generic_category())));
    }
    s.planetFile.assign(std::istreambuf_iterator<char>(f), {});
    if (lib) {
      auto w = lib->ParsePlanet(s.planetFile);
      if (!w) return Errorf("parse ZeroTier planet: %w", w.error());
      s.planet = std::move(*w);
    }
  }
  // 6. The orbits.
  std::set<uint64_t> worlds;
  for (const auto& entry : o.Orbit) {
    auto orbit = zt::ParseOrbit(entry.World, entry.Seed);
    if (!orbit) return orbit.error();
    if (!worlds.insert(orbit->World).second) return Errorf("duplicate ZeroTier orbit world %016x", orbit->World);
    s.orbits.push_back(*orbit);
  }
  // 7. The fallback mode, by its canonical name from here on.
  auto mode = zt::ParseTCPFallbackMode(o.TCPFallbackMode);
  if (!mode) return mode.error();
  s.fallbackMode = *mode;
  o.TCPFallbackMode = std::string(zt::TCPFallbackModeName(*mode));
  // 8. The stack.
  if (auto r = o.IPStack.validate(); !r) return r.error();
  // 9. The relay.
  if (o.TCPFallbackRelay.empty()) o.TCPFallbackRelay = zt::DefaultTCPFallbackRelay();
  // 10, 11. Remote tracing.
  if (!o.RemoteTraceTarget.empty()) {
    auto a = zt::ParseNodeAddress(o.RemoteTraceTarget);
    if (!a || !zt::IsValidNodeAddress(*a)) return NewError("ZeroTier remote trace target must be a 10-digit node ID");
    s.remoteTraceTarget = *a;
  }
  if (o.RemoteTraceLevel > kZeroTierMaxTraceLevel)
    return Errorf("ZeroTier remote trace level must be between %d and %d", 0, kZeroTierMaxTraceLevel);
  // 12. The name servers, only when they are used.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    auto servers = dns::NameServerListParser(o.Dns);
    if (!servers) return servers.error();
    s.dns = std::move(*servers);
  }
  // 13, 14. The state directory.
  if (o.StateDir.empty()) o.StateDir = DefaultZeroTierStateDir(o.Network, o.Name);
  o.StateDir = home.Resolve(o.StateDir);
  if (!home.IsSafePath(o.StateDir)) return home.ErrNotSafePath(o.StateDir);
  // 15. The store (the directory is made by the first write).
  s.stateStore = std::make_shared<zt::StateStore>(zt::StateFS(o.StateDir, o.Name));
  // 16, 17. The base, without fast open, multipath or XUDP, and its dialer.
  const auto& b = o.basic;
  Base base(o.Name, o.Network, AdapterType::ZeroTier, b.ProviderName, o.UDP, false, false, false, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  s.base = std::move(base);
  s.option = std::move(o);
  // 18. The transport's configuration, checked as the transport will.
  auto wire = wireTransportConfig(s);
  if (!wire) return wire.error();
  if (auto r = zt::CheckTransportConfig(*wire); !r) return r.error();
  return s;
}

}  // namespace engine::adapter::outbound
