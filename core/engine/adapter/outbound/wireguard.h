#pragma once
// The WireGuard outbound (and AmneziaWG with `amnezia-wg-option`): the engine's connections
// as sockets of a user-space IP stack whose packets a WireGuard device carries to one peer or
// several. Nothing is sent at construction; the first dial or listen configures the device
// with the configuration text and brings it up.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/ipstack/device.h"
#include "core/engine/adapter/outbound/ipstack/option.h"
#include "core/engine/adapter/outbound/stack_backed.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/wireguard/client_bind.h"
#include "core/engine/transport/wireguard/device.h"

namespace engine::adapter::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
};

struct AmneziaWGOption {
  int Version = 0;
  int JC = 0, JMin = 0, JMax = 0;
  int S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;
  std::string J1, J2, J3;
  int64_t ITime = 0;
  std::string HeaderProtectionKey;
  std::string ContentPaddingAddition;
  std::string RekeyAfterTime, RekeyTimeout, RejectAfterTime, KeepaliveTimeout, MaxHandshakeAttempts;
  bool RandomTrailers = false;
  bool DisableCookies = false;
};

struct WireGuardOption {
  BasicOption basic;
  WireGuardPeerOption peer;  // the top-level peer keys: the single-peer form
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  ipstack::IPStackOption IPStack;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;

  // The tunnel's own addresses: at most two, IPv4 first.
  Result<std::vector<Prefix>> Prefixes() const;
};

const common::structure::Table<WireGuardPeerOption>& StructureFields(const WireGuardPeerOption*);
const common::structure::Table<AmneziaWGOption>& StructureFields(const AmneziaWGOption*);
const common::structure::Table<WireGuardOption>& StructureFields(const WireGuardOption*);

// The client bind's errors, as log lines under the outbound's name.
struct wgSingErrorHandler {
  std::string name;
  void NewError(Context ctx, Error err) const;
};

class WireGuard final : public StackBackedAdapter {
 public:
  WireGuard(Base base, std::string dialer_proxy) : StackBackedAdapter(std::move(base), std::move(dialer_proxy)) {}
  ~WireGuard() override;
  Result<void> Close() override;

  awaitable<Result<void>> init(Context ctx);
  awaitable<Result<void>> init0(Context ctx);
  awaitable<void> updateServerAddr(Context ctx);
  // The configuration text: the full form, or the update of the peers whose address moved.
  awaitable<Result<std::string>> genIpcConf(Context ctx, bool updateOnly);
  awaitable<Result<AddrPort>> resolve(Context ctx, std::string host, uint16_t port);

  // Tests: the device (to watch it), the clock of the refresh, and the update texts applied
  // (they hold no private key).
  transport::wireguard::DevicePtr DeviceForTest() const { return device; }
  std::shared_ptr<transport::wireguard::ClientBind> BindForTest() const { return bind; }
  void SetClockForTest(std::function<SteadyTime()> now) { now_ = std::move(now); }
  const std::vector<std::string>& UpdatesForTest() const { return updates_; }
  const std::vector<Prefix>& LocalPrefixes() const { return localPrefixes; }

  std::shared_ptr<transport::wireguard::ClientBind> bind;
  transport::wireguard::DevicePtr device;
  std::shared_ptr<ipstack::wireguardDevice> tunDevice;
  component::resolver::ResolverPtr resolver;
  bool initOk = false;
  AsyncMutex initMutex;
  Error initErr;
  WireGuardOption option;
  // The single peer's address (fewer than two peers): host and port.
  std::string connectHost;
  uint16_t connectPort = 0;
  std::vector<Prefix> localPrefixes;
  std::map<std::string, AddrPort> serverAddrMap;
  SteadyTime serverAddrTime{};
  AsyncMutex serverAddrMutex;

 protected:
  awaitable<Result<void>> EnsureStarted(Context ctx) override { return init(std::move(ctx)); }
  std::shared_ptr<ipstack::Stack> CurrentStack() override { return tunDevice ? tunDevice->IPStack() : nullptr; }
  component::resolver::ResolverPtr TunnelResolver() override { return resolver; }

 private:
  SteadyTime Now() const { return now_ ? now_() : SteadyClock::now(); }
  Result<void> IpcSet(const std::string& text);
  std::function<SteadyTime()> now_;
  std::vector<std::string> updates_;
  bool closed_ = false;
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

}  // namespace engine::adapter::outbound
