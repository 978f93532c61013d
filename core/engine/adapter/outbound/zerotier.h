#pragma once
// The "zerotier" outbound's options and construction: the option record, its checks in order
// with their texts, the state directory and store, the orbits and the physical transport's
// configuration. Construction starts nothing. The node runtime, the network state and the
// data path need a ZeroTier node library (zerotier/node.h), which this build does not have,
// so the parser keeps the kind unavailable and this builds the checked settings only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/ipstack/option.h"
#include "core/engine/adapter/outbound/zerotier/node.h"
#include "core/engine/adapter/outbound/zerotier/statefs.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/dns/client.h"

namespace engine::adapter::outbound {

struct ZeroTierOrbitOption {
  std::string World;
  std::string Seed;
};

struct ZeroTierOption {
  BasicOption basic;
  std::string Name;
  std::string Network;
  std::string StateDir;
  std::string IdentitySecret;
  std::string Planet;
  int MTU = 0;
  ipstack::IPStackOption IPStack;
  int PhysicalMTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  bool LowBandwidth = false;
  bool EncryptedHello = false;
  int PrimaryPort = 0;
  int SecondaryPort = 0;
  std::string TCPFallbackMode;
  std::string TCPFallbackRelay;
  std::vector<ZeroTierOrbitOption> Orbit;
  std::string RemoteTraceTarget;
  uint32_t RemoteTraceLevel = 0;
};

const common::structure::Table<ZeroTierOrbitOption>& StructureFields(const ZeroTierOrbitOption*);
const common::structure::Table<ZeroTierOption>& StructureFields(const ZeroTierOption*);

inline constexpr int kZeroTierMinMTU = 1280, kZeroTierMaxMTU = 10000;
inline constexpr int kZeroTierMinPhysicalMTU = 510, kZeroTierMaxPhysicalMTU = 10324;
inline constexpr uint32_t kZeroTierMaxTraceLevel = 30;

// What construction makes of the options.
struct ZeroTierSettings {
  // The options with the fallback mode's canonical name, the default relay filled in, and
  // `planet` and `state-dir` absolute.
  ZeroTierOption option;
  uint64_t networkID = 0;
  std::optional<zerotier::Identity> configuredIdentity;
  // The planet file as read; `planet` is the library's parse of it (none without a library,
  // whose start then parses it).
  std::vector<uint8_t> planetFile;
  std::optional<zerotier::World> planet;
  std::vector<zerotier::Orbit> orbits;
  uint64_t remoteTraceTarget = 0;
  zerotier::TCPFallbackMode fallbackMode = zerotier::TCPFallbackMode::Auto;
  std::vector<dns::NameServer> dns;
  std::shared_ptr<zerotier::StateStore> stateStore;
  std::optional<Base> base;  // with its dialer
};

// "zerotier/<network>-<first 6 bytes of SHA-256(name) in hex>"
std::string DefaultZeroTierStateDir(std::string_view network, std::string_view name);

// The physical transport's configuration for these settings; fails only on a fallback mode
// that does not parse.
Result<zerotier::TransportConfig> wireTransportConfig(const ZeroTierSettings& settings);

// The construction steps in their order; the first failure is returned and nothing is left.
Result<ZeroTierSettings> BuildZeroTierSettings(ZeroTierOption option);

}  // namespace engine::adapter::outbound
