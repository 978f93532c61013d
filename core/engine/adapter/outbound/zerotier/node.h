#pragma once
// What the ZeroTier outbound asks of a ZeroTier node library, and the parts of the ZeroTier
// formats the engine reads itself: network ids, node addresses, orbits and the identity text
// form. The node (identity proof, worlds, peers, membership, frames), its physical transport
// and its IP link are the library's; no such library is packaged here, so none is installed
// until a program or test sets one (SetNodeLibrary). Without one, construction makes its own
// checks and leaves the library's two (the identity proof and the planet) to the start, which
// then fails with ErrNoNodeLibrary.
//
// Threads: the node calls its callbacks (events, configurations, frames) on threads of its
// own and they never wait; Node::Network may be called from any thread. Everything else is
// called on the engine loop.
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

#include "core/engine/adapter/outbound/zerotier/bridge.h"
#include "core/engine/adapter/outbound/zerotier/network.h"
#include "core/engine/adapter/outbound/zerotier/statefs.h"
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


// ---- the node, its events, its IP link ----

enum class PeerRole : uint8_t { Leaf = 0, Moon = 1, Planet = 2 };
// "leaf", "moon", "planet"
std::string_view RoleText(PeerRole role);
enum class PeerRoute : uint8_t { Unknown = 0, Direct = 1, Relayed = 2 };

enum class NodeEventKind : int {
  Up = 0,
  Online,
  Offline,
  Down,
  IdentityCollision,
  ConfigurationRequested,
  ConfigurationReady,
  ConfigurationChanged,
  AccessDenied,
  NetworkNotFound,
  AuthenticationRequired,
  NetworkLeft,
  PeerIdentityLearned,
  PeerPathLearned,
  PeerRouteChanged,
  LocalSurfaceChanged,
};

struct NodeEvent {
  NodeEventKind Kind = NodeEventKind::Up;
  uint64_t Node = 0;      // the node's address
  uint64_t Peer = 0;      // a peer's address
  uint64_t Reporter = 0;  // the root that reported a change of the local surface
  PeerRole Role = PeerRole::Leaf;  // of the peer, or of the reporter
  uint64_t NetworkID = 0;
  PeerRoute Route = PeerRoute::Unknown;
  AddrPort Endpoint, PreviousEndpoint;
  int PathCount = 0;
  std::string AuthInfo;  // what a login URL is made from
};

// The node's record of a network.
struct NetworkRecord {
  NetworkStatus Status = NetworkStatus::RequestingConfiguration;
  NetworkConfig Config;
  std::string AuthInfo;
};

// A frame the IP link sends; the payload stays the caller's.
struct FrameView {
  uint64_t NetworkID = 0;
  uint64_t Source = 0, Destination = 0;
  uint16_t EtherType = 0;
  std::span<const uint8_t> Payload;
};

class Transport;

class Node {
 public:
  virtual ~Node() = default;
  virtual uint64_t Address() const = 0;
  virtual Result<void> Orbit(uint64_t world, uint64_t seed) = 0;
  virtual Result<void> Join(uint64_t network) = 0;
  // Asks the controller for the network's configuration again.
  virtual Result<void> Refresh(uint64_t network) = 0;
  // None once the network was left (or never joined). Any thread.
  virtual std::optional<NetworkRecord> Network(uint64_t network) = 0;
  virtual Result<void> SendFrame(const FrameView& frame) = 0;
  // The node's periodic work, until the context ends.
  virtual awaitable<void> RunPeriodic(Context ctx) = 0;
  // Stops every task of the node; no callback comes after it.
  virtual void Close() = 0;
};
using NodePtr = std::shared_ptr<Node>;

// The node's physical transport: UDP sockets (through the adapter's dialer) with a TCP relay
// as fallback.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<void> Start(Context ctx, NodePtr node) = 0;
  // Closes the sockets; safe at any time and more than once.
  virtual void Close() = 0;
  // Returns once the tasks that feed the node have returned.
  virtual awaitable<void> Wait() = 0;
  // The local endpoints the node may announce as direct paths.
  virtual std::vector<AddrPort> DirectPaths() = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

// IP over the network's virtual Ethernet (neighbour discovery, multicast, routes).
class IPLink {
 public:
  virtual ~IPLink() = default;
  // The IP packet a frame carries, at most one; empty when the link answered the frame itself
  // (neighbour discovery). The span lies in the frame's payload or the link's own memory and
  // holds until the frame is released or the next call.
  virtual Result<std::span<uint8_t>> Receive(Frame& frame) = 0;
  // An IP packet out as frames through the node.
  virtual Result<void> Send(std::span<const uint8_t> packet) = 0;
  // Addresses, routes, MTU and multicast limit of a configuration; any time, again and again.
  virtual Result<void> Apply(const NetworkConfig& config) = 0;
  // Fails when the network's addresses and routes give no way to `ip`.
  virtual Result<void> ValidateDestination(const IP& ip) = 0;
  virtual awaitable<void> RunPeriodic(Context ctx) = 0;
};
using IPLinkPtr = std::shared_ptr<IPLink>;

// What a node is started with.
struct NodeSettings {
  // None: the node loads "identity.secret" from the store, or makes and stores a new one.
  std::optional<zerotier::Identity> ConfiguredIdentity;
  std::shared_ptr<StateStore> Store;
  TransportPtr Wire;
  std::optional<World> Planet;  // none: the built-in planet
  std::function<void(const NodeEvent&)> OnEvent;
  std::function<void(const NetworkConfig&)> OnNetworkConfig;
  std::function<void(Frame)> OnFrame;
  std::function<std::vector<AddrPort>()> DirectPaths;
  int PhysicalMTU = 0;  // 0: the node's default
  bool LowBandwidth = false;
  bool EncryptedHello = false;
  uint64_t RemoteTraceTarget = 0;  // 0: none
  uint32_t RemoteTraceLevel = 0;
};

class NodeLibrary {
 public:
  virtual ~NodeLibrary() = default;
  // The key pair belongs together and the address is proven by the public key.
  virtual Result<void> ValidateIdentity(const Identity& identity) = 0;
  // A world of type planet whose roots validate; else "invalid ZeroTier world".
  virtual Result<World> ParsePlanet(std::span<const uint8_t> file) = 0;
  // The transport makes CheckTransportConfig's checks itself.
  virtual Result<TransportPtr> NewTransport(const TransportConfig& config) = 0;
  virtual Result<NodePtr> NewNode(NodeSettings settings) = 0;
  virtual IPLinkPtr NewIPLink(NodePtr node, uint64_t network) = 0;
  // The login URL of an authentication-required event's information.
  virtual Result<std::string> AuthenticationURL(std::string_view info) = 0;
};
using NodeLibraryPtr = std::shared_ptr<NodeLibrary>;

// The process-wide library; none by default.
void SetNodeLibrary(NodeLibraryPtr library);
NodeLibraryPtr GetNodeLibrary();  // null: none installed

// A top byte of 0xff: an ad-hoc network, which needs no controller.
inline bool IsAdHocNetwork(uint64_t network) { return (network >> 56) == 0xff; }

}  // namespace engine::adapter::outbound::zerotier
