/*
 * Turns a ZeroTier proxy entry into an outbound that joins the network through a node library and
 * carries TCP and UDP over an IP stack device. Options are checked once into settings; the node,
 * transport and IP link are made on first use, and a dial waits until a network configuration
 * yields a device or an error. Node callbacks store the newest configuration and signal the loop
 * that applies it. operationMu_ is taken exclusively to start, apply, recover or close and shared
 * by the data path; stateMu_ is taken inside it and is not held across a suspension.
 */
#include "core/engine/adapter/outbound/zerotier.h"

#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <set>

#include "core/engine/adapter/outbound/ipstack/netdialer.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

namespace zt = zerotier;

// The table is built on the first call and shared afterwards. The pointer parameter has no name
// and is not read: its type alone selects the overload for the option structure.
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

// Gives the state directory for an entry that names none. The first 6 bytes of the name's SHA-256
// become 12 hex digits behind the network's text, so two entries on one network get separate
// directories and the name's own characters stay out of the path. The result depends on nothing
// but its arguments, so a restart finds the same state; changing the formula would leave existing
// state behind.
std::string DefaultZeroTierStateDir(std::string_view network, std::string_view name) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  std::string hex;
  for (int i = 0; i < 6; i++) hex += Sprintf("%02x", int(digest[i]));
  return "zerotier/" + std::string(network) + "-" + hex;
}

namespace {

// Handed to the transport as a function and not as a list, so each call reads the interfaces as
// they are at that moment.
Result<std::vector<zt::TransportInterface>> zeroTierTransportInterfaces() {
  auto list = component::iface::Interfaces();
  if (!list) return list.error();
  std::vector<zt::TransportInterface> out;
  out.reserve(list->size());
  for (const auto& [name, i] : *list) out.push_back({i->Name, i->Flags, i->Addresses});
  return out;
}

}  // namespace

// Runs twice: at construction, so that a bad value fails early, and at each start, for the
// transport that is really made. The settings must already hold the option and the base, because
// the dialer is taken from the base.
Result<zt::TransportConfig> wireTransportConfig(const ZeroTierSettings& s) {
  const auto& o = s.option;
  auto mode = zt::ParseTCPFallbackMode(o.TCPFallbackMode);
  if (!mode) return mode.error();
  zt::TransportConfig c;
  c.Dialer = s.base ? s.base->dialer : nullptr;
  c.Interfaces = zeroTierTransportInterfaces;
  c.InterfaceName = o.basic.Interface;
  // Sharing UDP sockets is switched on just when no dialer proxy is set.
  c.SharedUDPSockets = o.basic.DialerProxy.empty();
  c.DemandSharedUDPSockets = false;
  c.PrimaryPort = o.PrimaryPort;
  c.SecondaryPort = o.SecondaryPort;
  c.FallbackMode = *mode;
  c.FallbackRelay = o.TCPFallbackRelay;
  // The closure holds a copy of the name and nothing of the outbound, so the transport may log for
  // as long as it lives without keeping the outbound alive.
  c.Log = [name = o.Name](int level, std::string text) {
    if (level == 1) {
      log::Infoln("[ZeroTier](%s) %s", name, text);
    } else {
      log::Debugln("[ZeroTier](%s) %s", name, text);
    }
  };
  return c;
}

// Checks the whole entry and returns the first failure, in the numbered order. The option is taken
// by value and corrected in place, so s.option ends up with resolved paths, the canonical fallback
// mode and the default relay, and later code reads it without repeating that work. The node
// library may be absent here; the checks that need it are then left to startLocked.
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
    // An identity with just its public part parses correctly, but the node has to act under it, so
    // it is refused here and not at the first use.
    if (!id->Private) return Errorf("ZeroTier identity-secret must contain private keys: %w", zt::ErrNoPrivateKey);
    if (lib) {
      if (auto v = lib->ValidateIdentity(*id); !v) return Errorf("validate ZeroTier identity-secret: %w", v.error());
    }
    s.configuredIdentity = std::move(*id);
  }
  // 3, 4. The MTUs.
  if (o.MTU != 0 && (o.MTU < kZeroTierMinMTU || o.MTU > kZeroTierMaxMTU))
    return Errorf("ZeroTier MTU must be between %d and %d", kZeroTierMinMTU, kZeroTierMaxMTU);
  // Zero means that the option was not given and passes both MTU checks; any other value has to
  // lie within the limits, which are themselves allowed.
  if (o.PhysicalMTU != 0 && (o.PhysicalMTU < kZeroTierMinPhysicalMTU || o.PhysicalMTU > kZeroTierMaxPhysicalMTU))
    return Errorf("ZeroTier physical MTU must be between %d and %d", kZeroTierMinPhysicalMTU, kZeroTierMaxPhysicalMTU);
  auto& home = constant::Path();
  // 5. The planet.
  if (!o.Planet.empty()) {
    // The path is made absolute first and checked second, so the check sees the path that is
    // opened. Both happen before the file is touched.
    o.Planet = home.Resolve(o.Planet);
    if (!home.IsSafePath(o.Planet)) return home.ErrNotSafePath(o.Planet);
    std::ifstream f(o.Planet, std::ios::binary);
    if (!f) {
      return Errorf("read ZeroTier planet: %w",
                    SysError(Sprintf("open %s", o.Planet), std::error_code(errno, std::generic_category())));
    }
    // The raw bytes are kept besides the parsed planet. Without a library there is no parsed form
    // yet, and startLocked makes it from these bytes.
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
    // insert reports false in .second for a world that is already in the set, so a second entry
    // for one world is an error even if its seed is the same.
    if (!worlds.insert(orbit->World).second) return Errorf("duplicate ZeroTier orbit world %016x", orbit->World);
    s.orbits.push_back(*orbit);
  }
  // 7. The fallback mode, by its canonical name from here on.
  auto mode = zt::ParseTCPFallbackMode(o.TCPFallbackMode);
  if (!mode) return mode.error();
  s.fallbackMode = *mode;
  // The text in the option is replaced too, because wireTransportConfig parses it again.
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
  // The default directory is relative, so it goes through the same resolving and checking as one
  // given by the user. The store below must be made from the resolved path.
  o.StateDir = home.Resolve(o.StateDir);
  if (!home.IsSafePath(o.StateDir)) return home.ErrNotSafePath(o.StateDir);
  // 15. The store (the directory is made by the first write).
  s.stateStore = std::make_shared<zt::StateStore>(zt::StateFS(o.StateDir, o.Name));
  // 16, 17. The base, without fast open, multipath or XUDP, and its dialer.
  const auto& b = o.basic;
  // The network's text takes the place of a server address. The dialer is added afterwards because
  // it is built from the dial options of this base.
  Base base(o.Name, o.Network, AdapterType::ZeroTier, b.ProviderName, o.UDP, false, false, false, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  s.base = std::move(base);
  // b refers into o, so the base and its dialer have to be finished before o is moved away.
  s.option = std::move(o);
  // 18. The transport's configuration, checked as the transport will.
  auto wire = wireTransportConfig(s);
  if (!wire) return wire.error();
  if (auto r = zt::CheckTransportConfig(*wire); !r) return r.error();
  return s;
}


// ---------------------------------------------------------------------------------------------
// The adapter.

const Error ErrZeroTierClosed = NewError("ZeroTier outbound closed");
// Means that the configuration being applied was overtaken by newer state. The callers of
// applyNetworkConfig leave it out of the recorded failures, since the newer state speaks for
// itself.
const Error ErrStaleNetworkConfig = NewError("stale ZeroTier network configuration");
const Error ErrIdentityCollision = NewError("ZeroTier identity collision");

namespace {

// How long a configured identity rests after a collision. The log line in recoverIdentityCollision
// writes the time out as "30s", so the two have to change together.
constexpr Duration kCollisionHoldOff = std::chrono::seconds(30);

// Node addresses are shown as ten hex digits with leading zeros: 0x1a2b becomes "0000001a2b".
std::string NodeText(uint64_t address) { return Sprintf("%010x", address); }

std::string PrefixList(const std::vector<Prefix>& prefixes) {
  std::string out = "[";
  for (size_t i = 0; i < prefixes.size(); i++) out += (i ? " " : "") + prefixes[i].String();
  return out + "]";
}

std::string RouteList(const std::vector<zt::Route>& routes) {
  std::string out = "[";
  for (size_t i = 0; i < routes.size(); i++) {
    out += (i ? " " : "") + routes[i].Target.String();
    if (routes[i].Via.IsValid()) out += " via " + routes[i].Via.String();
  }
  return out + "]";
}

bool IsClosedError(const Error& e) { return Is(e, ErrNetClosing) || Is(e, ErrClosedPipe); }

// Marks a task of the outbound done when it returns, however it returns.
struct TaskDone {
  // The coroutines declare this object after their own shared_ptr to the outbound. Locals are
  // destroyed in reverse order, so Done runs while the outbound that owns the group still exists.
  WaitGroup& tasks;
  ~TaskDone() { tasks.Done(); }
};

// The stack's UDP socket with a check of every destination against the network it was opened
// on: after the device or the IP link was replaced, writes fail and the caller opens a new one.
class ZeroTierPacketConn final : public common::buf::WrapperPacketConn<engine::PacketConn, engine::PacketConn> {
 public:
  using Validate = std::function<awaitable<Result<void>>(IP)>;
  ZeroTierPacketConn(PacketConnPtr pc, Validate validate) : WrapperPacketConn(std::move(pc)), validate_(std::move(validate)) {}
  // The check is repeated for each datagram, as one socket may send to many destinations and the
  // network may change between two writes. A refused destination fails that write and leaves the
  // socket open.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (!addr.IsIP()) co_return Errorf("invalid ZeroTier UDP destination %v", addr.String());
    const IP ip = addr.IPValue().Unmap();
    auto r = co_await validate_(ip);
    if (!r) co_return r.error();
    co_return co_await pc_->WriteTo(b, std::move(addr));
  }
  // The destination check lives in this wrapper's WriteTo, so the wrapper does not offer to be
  // bypassed for writing.
  bool WriterReplaceable() const override { return false; }

 private:
  Validate validate_;
};

}  // namespace

// What one run of the node owns. After an identity collision a new object takes its place, so
// comparing the pointer with runtime_ tells late callbacks and tasks whether their run is still
// the current one.
struct ZeroTier::Runtime {
  Context ctx;
  CancelFunc cancel;
  // What frames of this runtime carry (a plain object, so the node's callbacks hold no cycle).
  std::shared_ptr<const int> token = std::make_shared<const int>(0);
  // Written once under stateMu before the runtime becomes current.
  zt::NodePtr node;
  uint64_t nodeAddress = 0;
  zt::IPLinkPtr ipLink;
  zt::TransportPtr wire;
  WaitGroup workers;

  // Stops the runtime, then closes the device when one is given; the device's error.
  awaitable<Result<void>> close(std::shared_ptr<ipstack::Stack> device) {
    // The order matters. Cancelling ends the periodic tasks, which use the node and the IP link,
    // so the node is closed only after workers.Wait. The transport is closed and waited for before
    // that, and the device goes last. The null checks let the same function undo a start that
    // failed halfway.
    if (cancel) cancel();
    if (wire) {
      wire->Close();
      co_await wire->Wait();
    }
    co_await workers.Wait();
    if (node) node->Close();
    if (device) co_return device->Close();
    co_return Ok();
  }
};

// The net dialer of name destinations: the engine dialer hands it an address.
class ZeroTier::NetDialer final : public component::dialer::NetDialer {
 public:
  explicit NetDialer(std::shared_ptr<ZeroTier> z) : z_(std::move(z)) {}
  // Expects an address and port, not a name, as names are resolved before this point.
  // networkStackFor is asked on each dial, so a candidate outside the network is refused, and the
  // device in use is the one current at that moment.
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return Errorf("invalid address %q", address);
    auto st = co_await z_->networkStackFor(ap->Addr().Unmap());
    if (!st) co_return st.error();
    // The empty AddrPort leaves the local end for the stack to choose.
    co_return co_await st->device->DialTCP(ctx, network, AddrPort(), *ap);
  }

 private:
  std::shared_ptr<ZeroTier> z_;
};

// Base classes are initialised before members, so the base and the dialer proxy are read from
// settings before s_ takes them over by move. ctx_ spans the whole life of the outbound; each
// runtime gets a child of it.
ZeroTier::ZeroTier(ZeroTierSettings settings)
    // The settings keep a copy of the base: the transport's configuration takes its dialer.
    : StackBackedAdapter(Base(*settings.base), settings.option.basic.DialerProxy),
      s_(std::move(settings)),
      frames_(zt::BridgeQueue::New()) {
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

// A destructor cannot wait for coroutines; the orderly end is CloseContext. The loops and pumps
// hold a shared_ptr to the outbound while they run, so none of them is active here, and cancelling
// ctx_ also reaches the context of a remaining runtime.
ZeroTier::~ZeroTier() {
  done_ = true;
  if (cancel_) cancel_();
  if (tunDevice_) (void)tunDevice_->Close();
}

Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option) {
  auto s = BuildZeroTierSettings(std::move(option));
  if (!s) return s.error();
  auto z = std::make_shared<ZeroTier>(std::move(*s));
  // self_ can be set only once a shared_ptr exists, which is after the constructor. Node callbacks
  // and posted work go through it, so an outbound made without this function would not react to
  // them.
  z->self_ = z;
  return z;
}

std::shared_ptr<ipstack::Stack> ZeroTier::DeviceForTest() {
  std::shared_lock l(stateMu_);
  return tunDevice_;
}

Error ZeroTier::NetworkErrorForTest() {
  std::shared_lock l(stateMu_);
  return networkErr_;
}

bool ZeroTier::HasRuntimeForTest() {
  std::shared_lock l(stateMu_);
  return runtime_ != nullptr;
}

component::resolver::ResolverPtr ZeroTier::TunnelResolver() {
  std::shared_lock l(stateMu_);
  return resolver_;
}

// The stack argument is ignored on purpose of the design: the device can be replaced at any time,
// so the dialer looks up the current one on each dial.
component::dialer::NetDialerPtr ZeroTier::StackNetDialer(const std::shared_ptr<ipstack::Stack>&) {
  return std::make_shared<NetDialer>(std::static_pointer_cast<ZeroTier>(shared_from_this()));
}

// ---- network state ----

void ZeroTier::notifyStateLocked() {
  // To be called with stateMu_ held for writing, after the state has been changed. The wake-up
  // itself is posted, so waiters do not run under the lock.
  stateVersion_++;
  // Waiters are woken on the loop; a waiter reads the state and starts waiting without
  // giving the loop away, so this cannot slip between the two.
  Post([weak = self_] {
    if (auto z = weak.lock()) z->stateWaiters_.NotifyAll();
  });
}

// Starts the network state afresh when a runtime is installed or removed. Raising the generation
// makes an apply that still works with the old snapshot end as stale. The failure last logged is
// forgotten too, so the new run reports the same failure again.
void ZeroTier::resetNetworkStateLocked(Error err) {
  config_ = {};
  latestConfig_ = {};
  haveLatestConfig_ = false;
  retryLatestConfig_ = false;
  networkErr_ = std::move(err);
  loggedNetworkFailure_.clear();
  configGeneration_++;
  notifyStateLocked();
}

// Records a failure for waiting dials to return. The retry mark is set only if a configuration is
// at hand, since retryNetwork would otherwise have nothing to apply again. An empty error leaves
// the waiters waiting.
void ZeroTier::setNetworkFailureLocked(Error err, bool retry) {
  networkErr_ = std::move(err);
  retryLatestConfig_ = retry && haveLatestConfig_;
  notifyStateLocked();
}

// The resolver goes together with the device, because its queries travel over this network. The
// device is handed to the caller, who must close it after releasing stateMu_.
std::shared_ptr<ipstack::Stack> ZeroTier::detachStackLocked() {
  resolver_ = nullptr;
  return std::exchange(tunDevice_, nullptr);
}

// Tells whether a snapshot taken earlier still describes the present. With haveLatest false the
// configuration is not compared, but a configuration that has arrived since still makes the
// snapshot stale.
bool ZeroTier::configSnapshotCurrentLocked(const RuntimePtr& rt, uint64_t generation, bool haveLatest,
                                           const zt::NetworkConfig& config) const {
  return generation == configGeneration_ && rt == runtime_ && haveLatest == haveLatestConfig_ &&
         (!haveLatest || latestConfig_ == config);
}

bool ZeroTier::networkConfigCurrentLocked(const RuntimePtr& rt, uint64_t generation,
                                          const zt::NetworkConfig& config) const {
  return configSnapshotCurrentLocked(rt, generation, true, config);
}

// Returns false for a runtime that is no longer current, which also tells the caller to skip its
// log line. Clearing the text lets the same failure be logged again if it returns after a success.
bool ZeroTier::clearLoggedNetworkFailure(const RuntimePtr& rt) {
  std::unique_lock l(stateMu_);
  if (!rt || rt != runtime_) return false;
  loggedNetworkFailure_.clear();
  return true;
}

void ZeroTier::closeDeviceLater(std::shared_ptr<ipstack::Stack> device) {
  if (!device) return;
  // Off the caller's task: a data-path task never waits on its own device.
  Post([device = std::move(device)] { (void)device->Close(); });
}

// Called from the node's callback. It stores the configuration and signals the loop instead of
// applying it here, because applying has to wait for the operation lock.
void ZeroTier::enqueueNetworkConfig(const RuntimePtr& rt, const zt::NetworkConfig& config) {
  if (done() || !rt) return;
  zt::NodePtr node;
  {
    // rt->node is written by startLocked under stateMu_. A delivery that arrives before that finds
    // no node and is dropped.
    std::shared_lock l(stateMu_);
    node = rt->node;
  }
  if (!node) return;
  // A delivery that is no longer the node's current configuration is dropped.
  auto record = node->Network(s_.networkID);
  if (!record || record->Status != zt::NetworkStatus::OK || !(record->Config == config)) return;
  {
    std::unique_lock l(stateMu_);
    if (done() || rt != runtime_) return;
    // Only the newest configuration is kept. If three arrive before the loop runs, it applies the
    // third, and an apply of an older one finds itself stale.
    latestConfig_ = config;
    haveLatestConfig_ = true;
  }
  // One pending signal stands for any number of deliveries.
  Post([weak = self_] {
    if (auto z = weak.lock()) (void)z->configCh_.TrySend(true);
  });
}

// The single task that applies configurations delivered by the node. It runs for the life of the
// outbound and across runtimes, and ends when ctx_ is cancelled.
awaitable<void> ZeroTier::runNetworkConfig() {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  TaskDone finished{tasks_};
  for (;;) {
    auto signal = co_await configCh_.Receive(ctx_);
    if (!signal || done()) co_return;
    RuntimePtr rt;
    zt::NetworkConfig latest;
    uint64_t generation = 0;
    bool have = false;
    {
      std::shared_lock l(stateMu_);
      rt = runtime_;
      latest = latestConfig_;
      generation = configGeneration_;
      have = haveLatestConfig_;
    }
    // The stored configuration may have been withdrawn between the signal and this read, for
    // example when access was denied; the signal is then without effect.
    if (!have) continue;
    auto r = co_await applyNetworkConfig(generation, latest);
    // A stale result is dropped silently. Other errors are logged only if recordConfigFailure
    // still finds the snapshot current, so a failure that no longer matters neither reaches the
    // dials nor the log.
    if (!r && !Is(r.error(), ErrStaleNetworkConfig) && recordConfigFailure(rt, generation, r.error(), latest)) {
      log::Errorln("[ZeroTier](%s) apply network configuration: %v", Name(), r.error());
    }
  }
}

// Picks the name servers for the network: the user's list comes first, the controller's list is a
// fallback. A null resolver is a normal result and makes DialContext use the default resolver for
// names.
Result<component::resolver::ResolverPtr> ZeroTier::resolverForNetworkConfig(const zt::NetworkConfig& config) {
  if (!s_.option.RemoteDnsResolve) return component::resolver::ResolverPtr();
  std::vector<dns::NameServer> servers = s_.dns;
  if (servers.empty() && !config.DNS.empty()) {
    auto parsed = dns::NameServerListParser(zt::ControllerDNSTexts(config.DNS));
    if (!parsed) return Errorf("parse ZeroTier controller DNS servers: %w", parsed.error());
    servers = std::move(*parsed);
  }
  if (servers.empty()) return component::resolver::ResolverPtr();
  // The servers' queries travel over this network; IPv6 is asked for only with an IPv6 prefix.
  return NewTunnelResolver(self_, std::move(servers), config.AssignedAddresses);
}

// Brings the link and the device in line with one configuration. The costly steps run without
// stateMu_, so the snapshot is checked at entry, again before the link is touched and once more
// before the result becomes visible. The configuration comes in by value, because the caller's
// copy may change while this coroutine is suspended.
awaitable<Result<void>> ZeroTier::applyNetworkConfig(uint64_t generation, zt::NetworkConfig config) {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  auto guard = co_await operationMu_.Lock(ctx_);
  if (!guard || done()) co_return ErrZeroTierClosed;
  RuntimePtr rt;
  std::shared_ptr<ipstack::Stack> oldDevice;
  zt::NetworkConfig oldConfig;
  {
    std::shared_lock l(stateMu_);
    rt = runtime_;
    if (!networkConfigCurrentLocked(rt, generation, config)) co_return ErrStaleNetworkConfig;
    oldDevice = tunDevice_;
    oldConfig = config_;
  }
  if (!rt) co_return NewError("ZeroTier core is not started");
  if (config.AssignedAddresses.empty()) co_return NewError("ZeroTier controller assigned no managed addresses");
  auto resolver = resolverForNetworkConfig(config);
  if (!resolver) co_return resolver.error();
  const uint32_t option = uint32_t(s_.option.MTU);
  const uint32_t mtu = zt::effectiveMTU(config.MTU, option);
  std::shared_ptr<ipstack::Stack> device;
  // An existing device is kept when the change does not need a new one, so open connections
  // survive. device then stays null, and that is how the rest of the function tells the two cases
  // apart.
  if (zt::NeedsNewDevice(oldDevice != nullptr, oldConfig, config, option)) {
    auto made = ipstack::NewIPStack(s_.option.IPStack.Mode, s_.option.IPStack.CongestionController,
                                    config.AssignedAddresses, mtu);
    if (!made) co_return Errorf("create ZeroTier stack device: %w", made.error());
    device = *made;
    if (auto r = device->Start(); !r) {
      (void)device->Close();
      co_return r.error();
    }
    // The outbound may have been closed meanwhile; the new device belongs to nobody else yet, so
    // it has to be closed here.
    if (done()) {
      (void)device->Close();
      co_return ErrZeroTierClosed;
    }
  }
  auto drop = [&device] {
    if (device) (void)device->Close();
  };
  {
    std::shared_lock l(stateMu_);
    // Comparing the device matters beside the generation, because invalidateDevice removes the
    // device without raising the generation.
    if (tunDevice_ != oldDevice || !networkConfigCurrentLocked(rt, generation, config)) {
      l.unlock();
      drop();
      co_return ErrStaleNetworkConfig;
    }
  }
  zt::NetworkConfig applied = config;
  // The link gets the effective MTU, the same one the device was built with. config_ keeps the
  // controller's own value, so the next configuration is compared with what the controller sent.
  applied.MTU = mtu;
  if (auto r = rt->ipLink->Apply(applied); !r) {
    drop();
    co_return r.error();
  }
  {
    std::unique_lock l(stateMu_);
    if (tunDevice_ != oldDevice || !networkConfigCurrentLocked(rt, generation, config)) {
      l.unlock();
      // Superseded while the link took it: put the link back to what the device was built for.
      if (oldConfig.NetworkID == s_.networkID && !oldConfig.AssignedAddresses.empty()) {
        zt::NetworkConfig restore = oldConfig;
        restore.MTU = zt::effectiveMTU(oldConfig.MTU, option);
        if (auto r = rt->ipLink->Apply(restore); !r) {
          log::Warnln("[ZeroTier](%s) restore IP link after stale configuration: %v", Name(), r.error());
        }
      }
      drop();
      co_return ErrStaleNetworkConfig;
    }
    config_ = config;
    // Without a new device the old one stays, but the generation still rises: a second apply that
    // took its snapshot earlier ends as stale.
    tunDevice_ = device ? device : oldDevice;
    resolver_ = *resolver;
    networkErr_ = Error();
    retryLatestConfig_ = false;
    configGeneration_++;
    notifyStateLocked();
  }
  // With the old device kept, its pump is already running and there is nothing to announce.
  if (!device) co_return Ok();
  // The task is counted before it is spawned, so CloseContext cannot find the group empty while
  // the pump is about to start. The old device is closed after the swap; its pump then sees that
  // it is no longer current and leaves the state alone.
  tasks_.Add(1);
  Spawn(runStackPackets(rt, device));
  if (oldDevice) (void)oldDevice->Close();
  log::Infoln("[ZeroTier](%s) %s network %016x (%s), addresses=%s routes=%s mtu=%d", Name(),
              oldDevice ? "updated" : "joined", config.NetworkID, config.Name, PrefixList(config.AssignedAddresses),
              RouteList(config.Routes), mtu);
  co_return Ok();
}

// Stores the failure if the snapshot still holds and reports whether it did. The generation is not
// raised, so retryNetwork can add its own failure to the same snapshot afterwards.
bool ZeroTier::recordConfigFailure(const RuntimePtr& rt, uint64_t generation, Error err,
                                   const zt::NetworkConfig& config) {
  std::unique_lock l(stateMu_);
  if (done() || !networkConfigCurrentLocked(rt, generation, config)) return false;
  setNetworkFailureLocked(std::move(err), true);
  return true;
}

// Gives each new use of the outbound a chance to repair the network: first the stored
// configuration is applied again if that was what failed, then the node is asked to refresh or
// rejoin. It does not wait for the answer; ensureStarted does that.
awaitable<void> ZeroTier::retryNetwork() {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  bool reapply = false, have = false;
  zt::NetworkConfig latest;
  RuntimePtr rt;
  uint64_t generation = 0;
  {
    std::unique_lock l(stateMu_);
    // Nothing is done on a working network, nor while another caller is retrying. That caller's
    // result arrives through the shared state.
    if (done() || (tunDevice_ && !networkErr_) || networkRetrying_) co_return;
    networkRetrying_ = true;
    // The old error is cleared so that ensureStarted waits for a new outcome and does not return
    // the previous one.
    networkErr_ = Error();
    reapply = retryLatestConfig_ && haveLatestConfig_;
    have = haveLatestConfig_;
    latest = latestConfig_;
    rt = runtime_;
    generation = configGeneration_;
  }
  struct Clear {
    // A guard object resets the mark on each way out of the coroutine; if it stayed set, later
    // retries would return at once.
    ZeroTier* z;
    ~Clear() {
      std::unique_lock l(z->stateMu_);
      z->networkRetrying_ = false;
    }
  } clear{this};
  if (reapply) {
    auto r = co_await applyNetworkConfig(generation, latest);
    if (r) co_return;
    // After a failed or stale apply the function goes on and asks the node as well, since a fresh
    // configuration may succeed where the stored one did not.
    if (!Is(r.error(), ErrStaleNetworkConfig)) (void)recordConfigFailure(rt, generation, r.error(), latest);
  }
  if (!rt) co_return;
  zt::NodePtr node;
  {
    std::shared_lock l(stateMu_);
    node = rt->node;
  }
  if (!node) co_return;
  // A node that still has a record of the network is asked for a refresh; one without it has to
  // join again.
  const bool joined = node->Network(s_.networkID).has_value();
  const std::string action = joined ? "refresh network configuration" : "rejoin network";
  auto r = joined ? node->Refresh(s_.networkID) : node->Join(s_.networkID);
  if (r) co_return;
  bool recorded = false;
  {
    std::unique_lock l(stateMu_);
    // Skipped if something newer arrived in the meantime. retryLatestConfig_ is passed through as
    // it stands, so a failed refresh does not forget that a local apply is still owed.
    if (!done() && configSnapshotCurrentLocked(rt, generation, have, latest)) {
      setNetworkFailureLocked(Errorf("%s: %w", action, r.error()), retryLatestConfig_);
      recorded = true;
    }
  }
  if (!recorded) co_return;
  if (reapply) {
    log::Debugln("[ZeroTier](%s) %s after local apply failure: %v", Name(), action, r.error());
  } else {
    log::Debugln("[ZeroTier](%s) %s: %v", Name(), action, r.error());
  }
}

// Takes the network out of service after a report from the node and returns whether the failure
// differs from the one last logged, so callers log a repeated denial once. A null runtime matches
// whichever is current. Raising the generation stops an apply in progress from bringing the device
// back.
bool ZeroTier::invalidateNetwork(const RuntimePtr& rt, Error err, std::string authURL, bool keepLatest) {
  std::shared_ptr<ipstack::Stack> device;
  bool changed = false;
  {
    std::unique_lock l(stateMu_);
    if (done() || (rt && rt != runtime_)) return false;
    device = detachStackLocked();
    if (!keepLatest) {
      latestConfig_ = {};
      haveLatestConfig_ = false;
    }
    // The login address is part of the text, so a changed address counts as new and is logged,
    // while a repeat of the same one is not.
    const std::string text = !authURL.empty() ? "authentication-required:" + authURL : err ? err.Message() : "";
    changed = text != loggedNetworkFailure_;
    loggedNetworkFailure_ = text;
    configGeneration_++;
    setNetworkFailureLocked(std::move(err), keepLatest);
  }
  closeDeviceLater(std::move(device));
  return changed;
}

// Takes out one particular device after a read or write error. A device that has already been
// replaced changes nothing and returns false, so the end of an old pump does not harm the new
// device. The configuration is kept and marked for retry, because the fault was local.
bool ZeroTier::invalidateDevice(const std::shared_ptr<ipstack::Stack>& device, Error err) {
  std::shared_ptr<ipstack::Stack> dropped;
  {
    std::unique_lock l(stateMu_);
    if (done() || !device || device != tunDevice_) return false;
    dropped = detachStackLocked();
    setNetworkFailureLocked(std::move(err), true);
  }
  closeDeviceLater(std::move(dropped));
  return true;
}

// ---- node runtime ----

awaitable<Result<void>> ZeroTier::start() {
  // Coroutines of this class keep such a pointer for their whole run, since the last outside owner
  // may let go while they are suspended.
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  auto guard = co_await operationMu_.Lock(ctx_);
  if (!guard) co_return ErrZeroTierClosed;
  co_return co_await startLocked();
}

// The caller must hold operationMu_ for writing. It is separate from start because
// recoverIdentityCollision already holds the lock and would otherwise wait for itself.
awaitable<Result<void>> ZeroTier::startLocked() {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  // 1, 2. Closed, or held off after a collision of the configured identity.
  if (closed_ || done()) co_return ErrZeroTierClosed;
  if (identityCollisionRetryAt_) {
    const Duration left = *identityCollisionRetryAt_ - now_();
    if (left > Duration::zero()) {
      // The remaining time is rounded to the nearest second and never shown as zero: 29.6 s plus
      // 0.5 is cut to 30, while 0.2 s plus 0.5 is cut to 0 and raised to 1.
      const auto secs = std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(500)).count());
      co_return Errorf("configured ZeroTier identity %s can retry in %s: %w",
                       NodeText(s_.configuredIdentity ? s_.configuredIdentity->Address : 0), Sprintf("%ds", secs),
                       ErrIdentityCollision);
    }
    identityCollisionRetryAt_.reset();
  }
  // 3. One runs already.
  {
    std::shared_lock l(stateMu_);
    if (runtime_) co_return Ok();
  }
  // 4. The state directory.
  if (auto r = s_.stateStore->MakeDirectory(); !r) co_return r.error();
  // The library's own checks of the identity and the planet, when construction had none.
  auto lib = zt::GetNodeLibrary();
  if (!lib) co_return zt::ErrNoNodeLibrary;
  if (s_.configuredIdentity) {
    if (auto v = lib->ValidateIdentity(*s_.configuredIdentity); !v)
      co_return Errorf("validate ZeroTier identity-secret: %w", v.error());
  }
  // The parsed planet is kept in the settings, so a restart does not parse the bytes again.
  if (!s_.planetFile.empty() && !s_.planet) {
    auto w = lib->ParsePlanet(s_.planetFile);
    if (!w) co_return Errorf("parse ZeroTier planet: %w", w.error());
    s_.planet = std::move(*w);
  }
  // 5. The transport.
  auto wireConfig = wireTransportConfig(s_);
  if (!wireConfig) co_return wireConfig.error();
  if (auto r = zt::CheckTransportConfig(*wireConfig); !r) co_return r.error();
  auto wire = lib->NewTransport(*wireConfig);
  if (!wire) co_return wire.error();
  // 6. The node, its callbacks bound to this runtime.
  auto rt = std::make_shared<Runtime>();
  // The node holds its callbacks and the runtime holds the node. Strong pointers in the callbacks
  // would close that ring and nothing in it would be freed.
  std::weak_ptr<Runtime> weakRT = rt;
  std::weak_ptr<ZeroTier> weak = self_;
  zt::NodeSettings ns;
  ns.ConfiguredIdentity = s_.configuredIdentity;
  ns.Store = s_.stateStore;
  ns.Wire = *wire;
  ns.Planet = s_.planet;
  ns.OnEvent = [weak, weakRT](const zt::NodeEvent& e) {
    if (auto z = weak.lock()) z->handleNodeEvent(weakRT.lock(), e);
  };
  ns.OnNetworkConfig = [weak, weakRT](const zt::NetworkConfig& c) {
    if (auto z = weak.lock()) z->enqueueNetworkConfig(weakRT.lock(), c);
  };
  // Each frame carries the runtime's token, by which processInboundFrames drops what an earlier
  // run left in the queue that all runs share.
  ns.OnFrame = zt::NewFrameCallback(frames_, std::make_shared<zt::DropCounter>(), rt->token, Name());
  ns.DirectPaths = [w = std::weak_ptr<zt::Transport>(*wire)] {
    auto t = w.lock();
    return t ? t->DirectPaths() : std::vector<AddrPort>{};
  };
  ns.PhysicalMTU = s_.option.PhysicalMTU;
  ns.LowBandwidth = s_.option.LowBandwidth;
  ns.EncryptedHello = s_.option.EncryptedHello;
  ns.RemoteTraceTarget = s_.remoteTraceTarget;
  ns.RemoteTraceLevel = s_.option.RemoteTraceLevel;
  auto node = lib->NewNode(std::move(ns));
  if (!node) {
    (*wire)->Close();
    // The runtime does not own the transport yet, so it has to be closed by hand on this path;
    // after this point Runtime::close takes care of it.
    co_return node.error();
  }
  // 7, 8. The IP link and the runtime.
  auto link = lib->NewIPLink(*node, s_.networkID);
  auto child = WithCancel(ctx_);
  rt->ctx = child.first;
  rt->cancel = child.second;
  // 9. Current, with a fresh network state.
  {
    // The runtime becomes current before the transport starts and the network is joined, because
    // events and configurations of a runtime other than runtime_ are dropped.
    std::unique_lock l(stateMu_);
    rt->node = *node;
    rt->nodeAddress = (*node)->Address();
    rt->ipLink = link;
    rt->wire = *wire;
    runtime_ = rt;
    resetNetworkStateLocked(Error());
  }
  // 10. From here a failure is undone before it is returned.
  Error failure;
  if (!link) failure = NewError("ZeroTier node library made no IP link");
  // 11 - 13. Transport, orbits, join.
  if (!failure) {
    if (auto r = rt->wire->Start(rt->ctx, rt->node); !r) failure = r.error();
  }
  for (size_t i = 0; !failure && i < s_.orbits.size(); i++) {
    if (auto r = rt->node->Orbit(s_.orbits[i].World, s_.orbits[i].Seed); !r)
      failure = Errorf("orbit ZeroTier world %016x: %w", s_.orbits[i].World, r.error());
  }
  if (!failure) {
    // Joining comes last, when the transport runs and the orbits are set. The loop above stops at
    // the first orbit that fails, and then the join is skipped too.
    if (auto r = rt->node->Join(s_.networkID); !r) failure = r.error();
  }
  if (failure) {
    {
      // The runtime is withdrawn from view first and closed second, so nothing picks it up while
      // it is being taken apart, and the next use starts from the beginning.
      std::unique_lock l(stateMu_);
      if (runtime_ == rt) runtime_ = nullptr;
    }
    (void)co_await rt->close(nullptr);
    co_return failure;
  }
  // 14. The outbound's two loops, once.
  if (!backgroundStarted_) {
    // These loops belong to the outbound and not to a runtime. They survive a restart after a
    // collision, so a second pair would compete for the same queue and signal.
    backgroundStarted_ = true;
    tasks_.Add(2);
    Spawn(runNetworkConfig());
    Spawn(runInboundFrames());
  }
  // 15. The runtime's periodic work.
  rt->workers.Add(2);
  // The lambda captures nothing and takes the runtime as a parameter, which is copied into the
  // coroutine. A capture would live in the lambda object, which is gone once startLocked returns.
  auto periodic = [](std::shared_ptr<Runtime> rt, bool node) -> awaitable<void> {
    if (node) {
      co_await rt->node->RunPeriodic(rt->ctx);
    } else {
      co_await rt->ipLink->RunPeriodic(rt->ctx);
    }
    rt->workers.Done();
  };
  Spawn(periodic(rt, true));
  Spawn(periodic(rt, false));
  co_return Ok();
}

// The way in for both kinds of dial: starts the node if needed, nudges a failed network, then
// waits until there is an error or a device. The state is checked before the first wait, so a
// network that is already up costs no suspension here.
awaitable<Result<void>> ZeroTier::ensureStarted(Context ctx) {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  if (auto r = co_await start(); !r) co_return r.error();
  co_await retryNetwork();
  for (;;) {
    {
      std::shared_lock l(stateMu_);
      if (networkErr_) co_return networkErr_;
      if (tunDevice_) co_return Ok();
    }
    if (done()) co_return ErrZeroTierClosed;
    auto woke = co_await stateWaiters_.Wait(ctx);
    if (done()) co_return ErrZeroTierClosed;
    // If the caller's own context ended, its reason is returned in preference to the wait's error.
    if (!woke) co_return ctx.Err() ? ctx.Err() : woke.error();
  }
}

// Decides whether an event still describes the present, as the node's state may have moved on
// before the event is handled. Shutdown is let through first: it is expected after the runtime was
// replaced or the outbound closed, and it is merely logged.
bool ZeroTier::acceptNodeEvent(const RuntimePtr& rt, const zt::NodeEvent& e) {
  using K = zt::NodeEventKind;
  if (e.Kind == K::Down) return true;
  if (done() || !rt) return false;
  zt::NodePtr node;
  {
    std::shared_lock l(stateMu_);
    node = rt->node;
    if (node && rt != runtime_) return false;
  }
  // The node can report events while it is still being made, before startLocked has stored it.
  // There is no state to compare them with, so they are accepted.
  if (!node) return true;
  // The node's present state must still agree with the event.
  auto record = node->Network(s_.networkID);
  auto status = [&](zt::NetworkStatus want) { return record && record->Status == want; };
  switch (e.Kind) {
    case K::ConfigurationReady:
    case K::ConfigurationChanged: return status(zt::NetworkStatus::OK);
    case K::AccessDenied: return status(zt::NetworkStatus::AccessDenied);
    case K::NetworkNotFound: return status(zt::NetworkStatus::NotFound);
    case K::AuthenticationRequired:
      return status(zt::NetworkStatus::AuthenticationRequired) && record->AuthInfo == e.AuthInfo;
    // Leaving is the one event confirmed by the absence of a record; if the network has been
    // joined again since, the event is out of date.
    case K::NetworkLeft: return !record;
    default: return true;
  }
}

// Logs the node's events and passes on those that change the network's state. Configurations
// themselves arrive through enqueueNetworkConfig, so a ready or changed event here just clears the
// logged failure and writes a line.
void ZeroTier::handleNodeEvent(const RuntimePtr& rt, const zt::NodeEvent& e) {
  using K = zt::NodeEventKind;
  if (!acceptNodeEvent(rt, e)) return;
  const std::string name = Name();
  const bool root = e.Role != zt::PeerRole::Leaf;
  switch (e.Kind) {
    case K::Up:
      if (zt::IsAdHocNetwork(s_.networkID)) {
        log::Infoln("[ZeroTier](%s) node %s initialized", name, NodeText(e.Node));
      } else {
        log::Infoln("[ZeroTier](%s) node %s initialized; authorize this ID on network %016x", name, NodeText(e.Node),
                    s_.networkID);
      }
      break;
    case K::Online:
      log::Infoln("[ZeroTier](%s) node %s is online via %s", name, NodeText(e.Node), e.Endpoint.String());
      break;
    case K::Offline: log::Warnln("[ZeroTier](%s) node %s is offline", name, NodeText(e.Node)); break;
    case K::Down: log::Debugln("[ZeroTier](%s) node %s shut down", name, NodeText(e.Node)); break;
    case K::IdentityCollision:
      // The recovery closes this node: never on the node's own thread.
      Post([weak = self_, rt, address = e.Node] {
        // Recovery takes the operation lock, so a collision reported during startLocked is handled
        // after the start has finished and the runtime is in place.
        if (auto z = weak.lock()) Spawn(z->recoverIdentityCollision(rt, address));
      });
      break;
    case K::ConfigurationRequested:
      log::Debugln("[ZeroTier](%s) requesting configuration for network %016x", name, e.NetworkID);
      break;
    case K::ConfigurationReady:
      if (!clearLoggedNetworkFailure(rt)) break;
      if (zt::IsAdHocNetwork(e.NetworkID)) {
        log::Infoln("[ZeroTier](%s) network %016x ad-hoc configuration created", name, e.NetworkID);
      } else {
        log::Infoln("[ZeroTier](%s) network %016x controller configuration accepted", name, e.NetworkID);
      }
      break;
    case K::ConfigurationChanged:
      if (!clearLoggedNetworkFailure(rt)) break;
      if (zt::IsAdHocNetwork(e.NetworkID)) {
        log::Debugln("[ZeroTier](%s) network %016x ad-hoc configuration refresh accepted", name, e.NetworkID);
      } else {
        log::Debugln("[ZeroTier](%s) network %016x controller configuration update accepted", name, e.NetworkID);
      }
      break;
    case K::AccessDenied:
      if (invalidateNetwork(rt, NewError("ZeroTier network access denied"), "", false))
        log::Warnln("[ZeroTier](%s) network %016x access denied", name, e.NetworkID);
      break;
    case K::NetworkNotFound: {
      Error err = zt::IsAdHocNetwork(e.NetworkID) ? NewError("unsupported ZeroTier ad-hoc network ID")
                                                  : NewError("ZeroTier network not found or controller unsupported");
      if (invalidateNetwork(rt, err, "", false)) log::Warnln("[ZeroTier](%s) network %016x: %v", name, e.NetworkID, err);
      break;
    }
    case K::AuthenticationRequired: {
      auto lib = zt::GetNodeLibrary();
      Result<std::string> url = lib ? lib->AuthenticationURL(e.AuthInfo) : Result<std::string>(zt::ErrNoNodeLibrary);
      if (url) {
        // The error is empty because a pending login is not a failure: dials go on waiting, within
        // their own contexts, until the user has logged in and a configuration arrives.
        if (invalidateNetwork(rt, Error(), *url, false))
          log::Infoln("[ZeroTier](%s) network %016x authentication required; complete login at %s", name, e.NetworkID,
                      *url);
      } else {
        Error err = Errorf("ZeroTier network authentication required: %w", url.error());
        if (invalidateNetwork(rt, err, "", false))
          log::Warnln("[ZeroTier](%s) network %016x: %v", name, e.NetworkID, err);
      }
      break;
    }
    case K::NetworkLeft:
      if (invalidateNetwork(rt, NewError("ZeroTier network was left"), "", false))
        log::Warnln("[ZeroTier](%s) network %016x was left", name, e.NetworkID);
      break;
    case K::PeerIdentityLearned:
      if (root) {
        log::Debugln("[ZeroTier](%s) loaded %s root identity %s", name, zt::RoleText(e.Role), NodeText(e.Peer));
      } else {
        log::Debugln("[ZeroTier](%s) loaded peer identity %s", name, NodeText(e.Peer));
      }
      break;
    case K::PeerPathLearned:
      if (root) {
        log::Debugln("[ZeroTier](%s) %s root %s authenticated path %s", name, zt::RoleText(e.Role), NodeText(e.Peer),
                     e.Endpoint.String());
      } else {
        log::Debugln("[ZeroTier](%s) peer %s authenticated path %s", name, NodeText(e.Peer), e.Endpoint.String());
      }
      break;
    case K::PeerRouteChanged:
      if (e.Route == zt::PeerRoute::Direct && !e.Endpoint.IsValid()) {
        log::Debugln("[ZeroTier](%s) peer %s selected %d direct paths", name, NodeText(e.Peer), e.PathCount);
      } else if (e.Route == zt::PeerRoute::Direct) {
        log::Debugln("[ZeroTier](%s) peer %s selected direct route via %s", name, NodeText(e.Peer), e.Endpoint.String());
      } else if (e.Route == zt::PeerRoute::Relayed) {
        log::Debugln("[ZeroTier](%s) peer %s selected upstream relay route", name, NodeText(e.Peer));
      } else {
        log::Debugln("[ZeroTier](%s) peer %s selected unknown route %d", name, NodeText(e.Peer), int(e.Route));
      }
      break;
    case K::LocalSurfaceChanged:
      log::Debugln("[ZeroTier](%s) external surface changed %s -> %s after report from %s root %s; revalidating %d paths",
                   name, e.PreviousEndpoint.String(), e.Endpoint.String(), zt::RoleText(e.Role), NodeText(e.Reporter),
                   e.PathCount);
      break;
    default: log::Debugln("[ZeroTier](%s) ignored unknown node event %d", name, int(e.Kind)); break;
  }
}

// Replaces a node whose identity is in use elsewhere. A generated identity is set aside and the
// node is started again; a configured one cannot be exchanged, so the outbound stays down and
// tells its users why.
awaitable<void> ZeroTier::recoverIdentityCollision(RuntimePtr rt, uint64_t nodeAddress) {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  auto guard = co_await operationMu_.Lock(ctx_);
  if (!guard || closed_ || done()) co_return;
  std::shared_ptr<ipstack::Stack> device;
  const bool configured = s_.configuredIdentity && s_.configuredIdentity->Address != 0;
  Error err;
  {
    std::unique_lock l(stateMu_);
    // Several collision events may be posted for one node. The first one to run clears runtime_,
    // so the others stop here.
    if (!rt || rt != runtime_ || nodeAddress != rt->nodeAddress) co_return;
    runtime_ = nullptr;
    device = detachStackLocked();
    if (configured) {
      err = Errorf("configured ZeroTier identity %s: %w", NodeText(nodeAddress), ErrIdentityCollision);
      identityCollisionRetryAt_ = now_() + kCollisionHoldOff;
    }
    // For a generated identity err is empty, so waiting dials are not failed and can be served by
    // the restarted node.
    resetNetworkStateLocked(err);
  }
  (void)co_await rt->close(device);
  if (configured) {
    log::Warnln("[ZeroTier](%s) %v; the next use can retry in %s", Name(), err, "30s");
    co_return;
  }
  if (auto r = s_.stateStore->SetAsideCollidedIdentity(); !r)
    log::Warnln("[ZeroTier](%s) unable to rotate collided identity: %v", Name(), r.error());
  log::Warnln("[ZeroTier](%s) node %s has an identity collision; generating a new identity", Name(),
              NodeText(nodeAddress));
  // Called directly because the operation lock is still held. The old runtime was fully closed
  // above, so two nodes do not work on one state store at the same time.
  auto r = co_await startLocked();
  if (!r && !Is(r.error(), ErrZeroTierClosed)) {
    log::Errorln("[ZeroTier](%s) restart after identity collision: %v", Name(), r.error());
    (void)invalidateNetwork(nullptr, r.error(), "", false);
  }
}

// Closes without waiting: the work goes to a spawned coroutine, and the result says only that
// closing has begun. A second call does nothing.
Result<void> ZeroTier::Close() {
  if (closeStarted_) return Ok();
  closeStarted_ = true;
  // The outbound is passed as an argument and lives in the coroutine. As a capture it would
  // disappear with the temporary lambda at the end of this statement.
  Spawn([](std::shared_ptr<ZeroTier> z) -> awaitable<void> {
    auto r = co_await z->CloseContext();
    if (!r) log::Debugln("[ZeroTier](%s) close: %v", z->Name(), r.error());
  }(std::static_pointer_cast<ZeroTier>(shared_from_this())));
  // What waits or is about to start sees the close at once.
  done_ = true;
  cancel_();
  return Ok();
}

// Closes and waits for the end. Cancelling comes first so that holders of the operation lock give
// it up soon; then the runtime and device are taken out under both locks and closed. The error
// returned is the device's.
awaitable<Result<void>> ZeroTier::CloseContext() {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  closeStarted_ = true;
  // 1. The loops, waits and applies in progress end.
  done_ = true;
  cancel_();
  frames_->Close();
  // 2. The transport at once, before waiting for the operation lock.
  RuntimePtr rt;
  {
    std::shared_lock l(stateMu_);
    rt = runtime_;
  }
  if (rt && rt->wire) rt->wire->Close();
  // 3. The operation lock, without a context: the close waits for what holds it.
  auto guard = co_await operationMu_.Lock();
  // closed_ is set under the operation lock, so of several closers one does the work and the rest
  // return at once, without waiting for the tasks.
  if (!guard || closed_) co_return Ok();
  closed_ = true;
  std::shared_ptr<ipstack::Stack> device;
  {
    std::unique_lock l(stateMu_);
    rt = std::exchange(runtime_, nullptr);
    device = detachStackLocked();
    // Waiting dials are woken with the closed error, and a start that comes later is turned away
    // by closed_.
    resetNetworkStateLocked(ErrZeroTierClosed);
  }
  Result<void> r = Ok();
  if (rt) {
    r = co_await rt->close(device);
  } else if (device) {
    r = device->Close();
  }
  // The loops and pumps have seen the end: nothing of the outbound runs after this.
  guard->Unlock();
  // The operation lock is released before this wait, because the loops and pumps take it for
  // reading and might need it to reach their end.
  co_await tasks_.Wait();
  co_return r;
}

// ---- data path ----

awaitable<void> ZeroTier::runInboundFrames() {
  // Moves frames from the node's queue to the stack in batches. The vectors are created once and
  // reused; each round clears them and keeps their capacity.
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  TaskDone finished{tasks_};
  std::vector<zt::InboundFrame> batch;
  std::vector<std::span<uint8_t>> packets;
  std::vector<Error> errors;
  batch.reserve(zt::kBridgeBatchFrames);
  packets.reserve(zt::kBridgeBatchFrames);
  errors.reserve(zt::kBridgeBatchFrames);
  for (;;) {
    const bool got = co_await frames_->TakeBatch(ctx_, batch, zt::kBridgeBatchFrames);
    if (!got) co_return;
    // A start, an apply, a recovery or a close waits for the batch in hand.
    auto guard = co_await operationMu_.RLock(ctx_);
    if (!guard) co_return;
    auto device = processInboundFrames(batch, packets, errors);
    guard->Unlock();
    for (const auto& e : errors) log::Debugln("[ZeroTier](%s) process inbound frame: %v", Name(), e);
    if (device && !packets.empty() && !done()) {
      auto w = device->Write(std::span<const std::span<uint8_t>>(packets.data(), packets.size()), 0);
      // The lock is free again here, so the device may have been replaced since. invalidateDevice
      // then returns false, and the failed write is neither recorded nor logged.
      if (!w && !done() && invalidateDevice(device, Errorf("ZeroTier stack write failed: %w", w.error())) &&
          !IsClosedError(w.error())) {
        log::Debugln("[ZeroTier](%s) stack write: %v", Name(), w.error());
      }
    }
    batch.clear();  // the frames let go of their payloads
    packets.clear();
    errors.clear();
  }
}

// Turns the batch into IP packets and returns the device that was current at that moment. A bad
// frame adds an error and the rest continue; an empty packet means that there is nothing to pass
// on.
std::shared_ptr<ipstack::Stack> ZeroTier::processInboundFrames(std::vector<zt::InboundFrame>& batch,
                                                               std::vector<std::span<uint8_t>>& packets,
                                                               std::vector<Error>& errors) {
  // The caller holds the operation lock for reading across the batch.
  RuntimePtr rt;
  std::shared_ptr<ipstack::Stack> device;
  {
    std::shared_lock l(stateMu_);
    rt = runtime_;
    device = tunDevice_;
  }
  if (!rt) return nullptr;
  for (auto& f : batch) {
    if (f.Runtime != rt->token) continue;  // a frame of a replaced runtime
    auto packet = rt->ipLink->Receive(f.Frame);
    if (!packet) {
      errors.push_back(packet.error());
    } else if (!packet->empty()) {
      // The spans do not own their bytes, so the batch must stay untouched until the device has
      // taken the packets.
      packets.push_back(*packet);
    }
  }
  return device;
}

// The pump from one device to the network; each new device gets its own. It ends when the device
// stops delivering, when it is no longer the current one or when the outbound closes.
awaitable<void> ZeroTier::runStackPackets(RuntimePtr rt, std::shared_ptr<ipstack::Stack> device) {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  TaskDone finished{tasks_};
  auto mtu = device->MTU();
  const size_t size = mtu && *mtu > 0 ? size_t(*mtu) : 65536;
  const size_t batch = std::max<size_t>(1, device->BatchSize());
  // One area for the whole batch, cut into buffers once.
  std::vector<uint8_t> area(size * batch);
  std::vector<std::span<uint8_t>> bufs;
  bufs.reserve(batch);
  // With an MTU of 2800 and a batch of 4, the area has 11200 bytes and the buffers start at 0,
  // 2800, 5600 and 8400. Without a usable MTU each buffer has 65536 bytes.
  for (size_t i = 0; i < batch; i++) bufs.emplace_back(area.data() + i * size, size);
  std::vector<size_t> sizes(batch);
  std::vector<Error> errors;
  Error readErr;
  for (;;) {
    if (done()) co_return;
    auto ready = co_await device->WaitOutput();
    if (!ready) {
      readErr = ready.error();
      break;
    }
    auto n = device->Read(bufs, sizes, 0);
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) continue;
    auto guard = co_await operationMu_.RLock(ctx_);
    if (!guard) co_return;
    {
      std::shared_lock l(stateMu_);
      // Checked for each batch, after the lock was obtained: while the pump waited, an apply or a
      // recovery may have put another device in place.
      if (rt != runtime_ || device != tunDevice_) co_return;  // a replaced device's pump ends here
    }
    for (size_t i = 0; i < *n; i++) {
      // A packet that cannot be sent is noted and the next one is tried, so one bad destination
      // does not stop the others in the batch.
      if (auto r = rt->ipLink->Send(std::span<const uint8_t>(bufs[i].data(), sizes[i])); !r) errors.push_back(r.error());
    }
    guard->Unlock();
    for (const auto& e : errors) log::Debugln("[ZeroTier](%s) send IP packet: %v", Name(), e);
    errors.clear();
  }
  if (done()) co_return;
  if (invalidateDevice(device, Errorf("ZeroTier stack read failed: %w", readErr)) && !IsClosedError(readErr)) {
    log::Errorln("[ZeroTier](%s) stack read: %v", Name(), readErr);
  }
}

// Returns the current link and device if the network is up and accepts the destination. The shared
// operation lock keeps out starts, applies and closes during the check. It does not start
// anything; callers go through ensureStarted first.
awaitable<Result<ZeroTier::StackFor>> ZeroTier::networkStackFor(IP ip) {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  auto guard = co_await operationMu_.RLock(ctx_);
  if (!guard) co_return ErrZeroTierClosed;
  RuntimePtr rt;
  std::shared_ptr<ipstack::Stack> device;
  Error err;
  {
    std::shared_lock l(stateMu_);
    rt = runtime_;
    device = tunDevice_;
    err = networkErr_;
  }
  if (!rt) co_return NewError("ZeroTier core is not ready");
  if (err) co_return err;
  if (!device) co_return NewError("ZeroTier stack is not ready");
  if (auto r = rt->ipLink->ValidateDestination(ip); !r) co_return r.error();
  {
    // The state is read a second time because invalidateNetwork and invalidateDevice change it
    // without the operation lock, so it can move during the validation.
    std::shared_lock l(stateMu_);
    if (rt != runtime_ || device != tunDevice_ || networkErr_)
      co_return NewError("ZeroTier stack changed while validating destination");
  }
  co_return StackFor{rt->ipLink, device};
}

awaitable<Result<constant::ConnPtr>> ZeroTier::DialContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  if (auto r = co_await ensureStarted(ctx); !r) co_return r.error();
  auto resolver = TunnelResolver();
  // A value is needed until one of the branches assigns the real result.
  Result<ConnPtr> c = ErrNetClosing;
  if (!metadata->DstIP.IsValid() || resolver) {
    // The engine dialer resolves the name (through the network's servers when it has them)
    // and opens each candidate through the net dialer, which checks it against the network.
    auto opts = ToDialerOptions(base_.GetDialOptions());
    opts.push_back(component::dialer::WithResolver(resolver ? resolver : component::resolver::DefaultResolver()));
    opts.push_back(component::dialer::WithNetDialer(std::make_shared<NetDialer>(self)));
    c = co_await component::dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  } else {
    // Without a tunnel resolver an address needs no lookup, so it goes to the net dialer at once
    // and gets the same destination check as the other path.
    const IP ip = metadata->DstIP.Unmap();
    NetDialer direct(self);
    c = co_await direct.DialContext(ctx, "tcp", AddrPort(ip, metadata->DstPort).String());
  }
  if (!c) co_return c.error();
  if (!*c) co_return NewError("conn is nil");
  co_return NewConn(*c, *this);
}

awaitable<Result<constant::PacketConnPtr>> ZeroTier::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  if (auto r = co_await ensureStarted(ctx); !r) co_return r.error();
  // The destination must be an address before the network can be asked about it, so a name is
  // resolved first.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto st = co_await networkStackFor(metadata->DstIP.Unmap());
  if (!st) co_return st.error();
  auto pc = co_await st->device->ListenUDP(ctx, "udp", AddrPort());
  if (!pc) co_return pc.error();
  if (!*pc) co_return NewError("packetConn is nil");
  std::weak_ptr<ZeroTier> weak = self;
  // The check holds the outbound weakly, so an open socket does not keep it alive; after its end,
  // writes report the closed error. The link and device are held as they were at opening, to be
  // compared with the current ones.
  auto validate = [weak, link = st->link, device = st->device](IP ip) -> awaitable<Result<void>> {
    auto z = weak.lock();
    if (!z) co_return ErrZeroTierClosed;
    auto now = co_await z->networkStackFor(ip);
    if (!now) co_return now.error();
    // A destination may be valid on the new network and still fail here: the socket belongs to the
    // old stack, so its packets would not travel over the new one.
    if (now->link != link || now->device != device)
      co_return NewError("ZeroTier stack changed while packet connection was active");
    co_return Ok();
  };
  auto conn = std::make_shared<ZeroTierPacketConn>(*pc, std::move(validate));
  co_return NewPacketConn(conn, std::static_pointer_cast<ProxyAdapter>(self));
}

}  // namespace engine::adapter::outbound
