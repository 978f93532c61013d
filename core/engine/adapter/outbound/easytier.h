#pragma once
// The "easytier" outbound: TCP connections and UDP sockets to hosts inside an EasyTier overlay
// through an EasyTier node embedded in the process (easytier/node.h). The node starts at the
// first dial, packet listen or DNS exchange, and a background task keeps it running: a start
// that fails is retried after 1, 2, 4 ... 30 s, an instance that stops is replaced after 1 s.
// The adapter also answers A and PTR queries for overlay names as the DNS transport
// "easytier://<name>". Only IPv4 destinations can be reached.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/easytier/node.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/easytier/config.h"
#include "core/engine/component/easytier/names.h"
#include "core/engine/dns/client.h"

namespace engine::adapter::outbound {

struct EasyTierOption {
  BasicOption basic;
  std::string Name;
  std::string NetworkName;
  std::string NetworkSecret;
  std::string Hostname;
  std::string IPv4;
  bool DHCP = false;
  std::vector<std::string> Peers;
  std::vector<std::string> Listeners;
  std::optional<bool> NoListener;
  std::vector<std::string> MappedListeners;
  std::vector<std::string> ExitNodes;
  std::vector<std::string> ProxyNetworks;
  std::string InstanceName;
  std::string StateDir;
  bool UDP = false;
  std::optional<bool> AcceptDNS;
  std::optional<bool> EnableExitNode;
  std::optional<bool> EnableEncryption;
  std::string EncryptionAlgorithm;
  std::optional<bool> PrivateMode;
  std::optional<bool> LatencyFirst;
  std::optional<bool> DisableP2P;
  std::optional<bool> EnableKCPProxy;
  std::optional<bool> DisableKCPInput;
  std::optional<bool> EnableQUICProxy;
  std::optional<bool> DisableQUICInput;
  int64_t MTU = 0;
  std::string TLDDNSZone;
  std::optional<bool> SecureMode;
  std::string LocalPrivateKey;
  std::string LocalPublicKey;
};

const common::structure::Table<EasyTierOption>& StructureFields(const EasyTierOption*);

// The node configuration of the option (instance-name defaults to the proxy name).
component::easytier::Config structuredConfig(const EasyTierOption& o);

class EasyTier final : public BaseAdapter {
 public:
  // How the background task waits between starts (a test's clock replaces it).
  using SleepFn = std::function<awaitable<Result<void>>(Context, Duration)>;

  EasyTier(Base base, EasyTierOption option, std::string toml, std::string stateDir);
  ~EasyTier() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Result<void> Close() override;

  // The overlay's answer to a DNS query (A and PTR for overlay names).
  awaitable<Result<dns::msg::Msg>> Exchange(Context ctx, dns::msg::Msg m);

  const std::string& ConfigTOML() const { return configTOML_; }
  const std::string& StateDir() const { return stateDir_; }
  std::string InstanceID() const { return instanceID_; }
  void SetSleepForTesting(SleepFn sleep) { sleep_ = std::move(sleep); }

  // Registers the DNS transport; done by NewEasyTier.
  void RegisterDNS();

 private:
  awaitable<Result<void>> ensureStarted(Context ctx);
  static awaitable<void> loop(std::weak_ptr<EasyTier> weak, Context ctx);
  awaitable<Result<void>> init();
  void signalReady();
  static awaitable<std::string> serve(easytier::InstancePtr instance, std::string name, Context ctx);
  awaitable<Result<void>> shutdown();
  Result<easytier::InstancePtr> currentInstance() const;
  awaitable<Result<std::vector<component::easytier::Node>>> overlayNodes(Context ctx);
  awaitable<Result<IP>> resolveIPv4(Context ctx, std::string host);
  std::string loadInstanceID() const;
  Result<void> writeInstanceID(const std::string& id) const;

  EasyTierOption option_;
  std::string configTOML_;
  std::string stateDir_;
  std::string instanceID_;
  std::string zone_;
  Context ctx_;
  CancelFunc cancel_;
  bool loopStarted_ = false;
  bool closed_ = false;
  WaitQueue ready_;
  easytier::HostPtr host_;
  easytier::InstancePtr instance_;
  dns::Unregister unregister_;
  SleepFn sleep_;
};

Result<std::shared_ptr<EasyTier>> NewEasyTier(EasyTierOption option);

}  // namespace engine::adapter::outbound
