#pragma once
// The "zerotier" outbound: the engine as a member of one ZeroTier network. A ZeroTier node
// (zerotier/node.h; the library is installed process-wide and none is packaged here) joins the
// network at the first dial; each configuration its controller delivers builds or keeps a
// user-space IP stack device for the assigned addresses, and TCP and UDP to the network go
// through that device, whose packets travel as Ethernet frames over the node.
//
// Locks: `operationMu` (held across awaits, loop only) serialises a start, a configuration
// apply, an identity-collision recovery and the body of a close; the data path holds it for
// reading while it hands packets to the IP link. `stateMu` (a thread lock: the node's
// callbacks take it on the node's threads) guards the network state; it is always taken inside
// `operationMu` and never held while calling the node, the IP link or a device.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/ipstack/option.h"
#include "core/engine/adapter/outbound/stack_backed.h"
#include "core/engine/adapter/outbound/zerotier/bridge.h"
#include "core/engine/adapter/outbound/zerotier/network.h"
#include "core/engine/adapter/outbound/zerotier/node.h"
#include "core/engine/adapter/outbound/zerotier/statefs.h"
#include "core/engine/common/runtime/rwmutex.h"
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


// "ZeroTier outbound closed"
extern const Error ErrZeroTierClosed;
// "stale ZeroTier network configuration": superseded while it was applied; dropped silently.
extern const Error ErrStaleNetworkConfig;
// "ZeroTier identity collision"
extern const Error ErrIdentityCollision;

struct ZeroTierOption;
Result<std::shared_ptr<class ZeroTier>> NewZeroTier(ZeroTierOption option);

class ZeroTier final : public StackBackedAdapter {
 public:
  explicit ZeroTier(ZeroTierSettings settings);
  ~ZeroTier() override;

  // Ends the outbound at once (no start, dial or apply gets through from here on) and leaves
  // the rest of CloseContext to a task.
  Result<void> Close() override;
  // The whole close: the transport first, then, holding the operation lock, the runtime and
  // the device; the device's close error. A second call returns none.
  awaitable<Result<void>> CloseContext();

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;

  // Returns when the network is usable, with the recorded network error, with
  // ErrZeroTierClosed, or with the caller's context error.
  awaitable<Result<void>> ensureStarted(Context ctx);

  const ZeroTierSettings& Settings() const { return s_; }
  // For tests: the clock of the collision hold-off, the operation lock, the current device
  // and the recorded network error.
  void SetClockForTest(std::function<SteadyTime()> now) { now_ = std::move(now); }
  AsyncRWMutex& OperationLockForTest() { return operationMu_; }
  std::shared_ptr<ipstack::Stack> DeviceForTest();
  Error NetworkErrorForTest();
  bool HasRuntimeForTest();
  component::resolver::ResolverPtr TunnelResolverForTest() { return TunnelResolver(); }

 protected:
  awaitable<Result<void>> EnsureStarted(Context ctx) override { return ensureStarted(std::move(ctx)); }
  std::shared_ptr<ipstack::Stack> CurrentStack() override { return DeviceForTest(); }
  component::resolver::ResolverPtr TunnelResolver() override;
  component::dialer::NetDialerPtr StackNetDialer(const std::shared_ptr<ipstack::Stack>& stack) override;

 private:
  struct Runtime;
  using RuntimePtr = std::shared_ptr<Runtime>;
  class NetDialer;
  friend class NetDialer;
  friend Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);

  // ---- network state (stateMu held for writing by the caller of ...Locked) ----
  void notifyStateLocked();
  void resetNetworkStateLocked(Error err);
  void setNetworkFailureLocked(Error err, bool retry);
  std::shared_ptr<ipstack::Stack> detachStackLocked();
  bool configSnapshotCurrentLocked(const RuntimePtr& rt, uint64_t generation, bool haveLatest,
                                   const zerotier::NetworkConfig& config) const;
  bool networkConfigCurrentLocked(const RuntimePtr& rt, uint64_t generation,
                                  const zerotier::NetworkConfig& config) const;
  bool clearLoggedNetworkFailure(const RuntimePtr& rt);
  void enqueueNetworkConfig(const RuntimePtr& rt, const zerotier::NetworkConfig& config);
  awaitable<void> runNetworkConfig();
  awaitable<Result<void>> applyNetworkConfig(uint64_t generation, zerotier::NetworkConfig config);
  Result<component::resolver::ResolverPtr> resolverForNetworkConfig(const zerotier::NetworkConfig& config);
  bool recordConfigFailure(const RuntimePtr& rt, uint64_t generation, Error err, const zerotier::NetworkConfig& config);
  awaitable<void> retryNetwork();
  bool invalidateNetwork(const RuntimePtr& rt, Error err, std::string authURL, bool keepLatest);
  bool invalidateDevice(const std::shared_ptr<ipstack::Stack>& device, Error err);
  void closeDeviceLater(std::shared_ptr<ipstack::Stack> device);

  // ---- node runtime ----
  awaitable<Result<void>> start();
  awaitable<Result<void>> startLocked();
  void handleNodeEvent(const RuntimePtr& rt, const zerotier::NodeEvent& event);
  bool acceptNodeEvent(const RuntimePtr& rt, const zerotier::NodeEvent& event);
  awaitable<void> recoverIdentityCollision(RuntimePtr rt, uint64_t nodeAddress);

  // ---- data path ----
  awaitable<void> runInboundFrames();
  std::shared_ptr<ipstack::Stack> processInboundFrames(std::vector<zerotier::InboundFrame>& batch,
                                                       std::vector<std::span<uint8_t>>& packets,
                                                       std::vector<Error>& errors);
  awaitable<void> runStackPackets(RuntimePtr rt, std::shared_ptr<ipstack::Stack> device);
  struct StackFor {
    zerotier::IPLinkPtr link;
    std::shared_ptr<ipstack::Stack> device;
  };
  awaitable<Result<StackFor>> networkStackFor(IP ip);

  bool done() const { return done_.load(std::memory_order_acquire); }

  ZeroTierSettings s_;
  std::weak_ptr<ZeroTier> self_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> done_{false};
  std::function<SteadyTime()> now_ = [] { return SteadyClock::now(); };

  AsyncRWMutex operationMu_;
  bool closed_ = false;
  bool closeStarted_ = false;
  bool backgroundStarted_ = false;
  std::optional<SteadyTime> identityCollisionRetryAt_;
  std::shared_ptr<zerotier::BridgeQueue> frames_;
  Channel<bool> configCh_{1};
  WaitGroup tasks_;  // the two loops and the pumps

  mutable std::shared_mutex stateMu_;
  RuntimePtr runtime_;
  zerotier::NetworkConfig config_;
  std::shared_ptr<ipstack::Stack> tunDevice_;
  component::resolver::ResolverPtr resolver_;
  Error networkErr_;
  uint64_t stateVersion_ = 0;  // raised by every notification; waiters wait on stateWaiters_
  WaitQueue stateWaiters_;     // loop only
  zerotier::NetworkConfig latestConfig_;
  bool haveLatestConfig_ = false;
  bool retryLatestConfig_ = false;
  bool networkRetrying_ = false;
  std::string loggedNetworkFailure_;
  uint64_t configGeneration_ = 0;
};

Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);

}  // namespace engine::adapter::outbound
