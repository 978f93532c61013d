#pragma once
// What the ZeroTier outbound asks of a ZeroTier node library, and the parts of the ZeroTier
// formats the engine reads itself: network ids, node addresses, orbits and the identity text
// form. The node (identity proof, worlds, peers, membership, frames), its physical transport
// and its IP link are the library's; no such library is packaged here, so none is installed
// until a program or test sets one (SetNodeLibrary). Without one, construction makes its own
// checks and leaves the library's two (the identity proof and the planet) to the start.
//
//   auto id = zerotier::ParseNetworkID("8056c2e21c000001");
//   auto me = zerotier::ParseIdentity(secret);          // address:0:public[:private]

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::outbound::zerotier {

// "no ZeroTier node library in this build"
extern const Error ErrNoNodeLibrary;
// "ZeroTier identity has no private key"
extern const Error ErrNoPrivateKey;

// 16 hexadecimal digits; the zero id and ids whose controller (top 40 bits) is zero are
// refused: "invalid ZeroTier network ID", with ": " and the digit error when not hexadecimal.
Result<uint64_t> ParseNetworkID(std::string_view text);
// 10 hexadecimal digits; "invalid ZeroTier node address".
Result<uint64_t> ParseNodeAddress(std::string_view text);
// A node address that may be used: not zero, first byte not 0xff.
bool IsValidNodeAddress(uint64_t address);

struct Identity {
  uint64_t Address = 0;
  std::array<uint8_t, 64> Public{};
  std::optional<std::array<uint8_t, 64>> Private;
  // "%s:0:%x:%x" (address, public, private) or, without the private part or when asked,
  // "%s:0:%x".
  std::string String(bool withPrivate = true) const;
  friend bool operator==(const Identity&, const Identity&) = default;
};
// Surrounding white space ignored; fields "address:0:public" with an optional ":private",
// 10, 128 and 128 hex digits.
Result<Identity> ParseIdentity(std::string_view text);

struct Orbit {
  uint64_t World = 0;
  uint64_t Seed = 0;
  friend bool operator==(const Orbit&, const Orbit&) = default;
};
// world: 16 hex digits, not zero; seed: a usable 10-digit node address.
Result<Orbit> ParseOrbit(std::string_view world, std::string_view seed);

// A world definition (a planet) as the library parsed it; Raw is the file.
struct World {
  std::vector<uint8_t> Raw;
  uint64_t ID = 0;
};

class NodeLibrary {
 public:
  virtual ~NodeLibrary() = default;
  // The key pair belongs together and the address is proven by the public key.
  virtual Result<void> ValidateIdentity(const Identity& identity) = 0;
  // A world of type planet whose roots validate; else "invalid ZeroTier world".
  virtual Result<World> ParsePlanet(std::span<const uint8_t> file) = 0;
};
using NodeLibraryPtr = std::shared_ptr<NodeLibrary>;

void SetNodeLibrary(NodeLibraryPtr library);
NodeLibraryPtr GetNodeLibrary();  // null: none installed

// ---- the physical transport's configuration ----

enum class TCPFallbackMode : uint8_t { Auto = 0, Force = 1, Disable = 2 };
// "" and "auto", "force", "disable", compared exactly.
Result<TCPFallbackMode> ParseTCPFallbackMode(std::string_view text);
std::string_view TCPFallbackModeName(TCPFallbackMode mode);

// The relay used when an outbound names none (a setting; tests and programs may change it).
std::string DefaultTCPFallbackRelay();
void SetDefaultTCPFallbackRelay(std::string hostport);

struct TransportInterface {
  std::string Name;
  uint32_t Flags = 0;
  std::vector<Prefix> Addresses;
};

struct TransportConfig {
  constant::DialerPtr Dialer;
  std::function<Result<std::vector<TransportInterface>>()> Interfaces;
  std::string InterfaceName;
  bool SharedUDPSockets = false;
  bool DemandSharedUDPSockets = false;
  int PrimaryPort = 0;
  int SecondaryPort = 0;  // -1: no secondary sockets
  TCPFallbackMode FallbackMode = TCPFallbackMode::Auto;
  std::string FallbackRelay;
  // level 1 is info, anything else debug.
  std::function<void(int level, std::string text)> Log;
};

// The checks the transport makes before it starts, with their texts.
Result<void> CheckTransportConfig(const TransportConfig& config);

}  // namespace engine::adapter::outbound::zerotier
