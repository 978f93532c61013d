#pragma once
// The TUN listener: a `Tun` settings record turned into a running adapter with an IP stack
// over it, whose flows reach the tunnel through the TUN connection handler. It also lends the
// dialer an interface finder (auto-detect-interface) and keeps the system DNS client away
// from the adapter's own DNS addresses.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/component/dialer/dialer.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/listener/tun/device.h"
#include "core/engine/listener/tun/handler.h"
#include "core/engine/listener/tun/stack.h"

namespace engine::listener::tun {

inline constexpr std::string_view kInterfaceName = "Halden";

// The platform pieces New uses; tests replace them.
struct Platform {
  std::function<Result<DevicePtr>(const DeviceOptions&)> openDevice = OpenDevice;
  std::function<Result<NetworkUpdateMonitorPtr>()> newNetworkMonitor = NewNetworkUpdateMonitor;
  std::function<Result<DefaultInterfaceMonitorPtr>(NetworkUpdateMonitorPtr, bool, std::string)>
      newDefaultInterfaceMonitor = NewDefaultInterfaceMonitor;
  std::function<Result<StackPtr>(std::string_view, StackOptions)> newStack = NewStack;
  // The time source of tunNew's retry rule.
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};
void SetPlatform(Platform p);  // the Linux one is the default
const Platform& CurrentPlatform();

// Lent to the dialer with auto-detect-interface.
class cDialerInterfaceFinder final : public component::dialer::InterfaceFinder {
 public:
  // byAddr names the interface holding or reaching an address ("" none); the engine's
  // interface table when not given.
  using AddrLookup = std::function<std::string(const IP&)>;
  cDialerInterfaceFinder(std::string tunName, DefaultInterfaceMonitorPtr monitor, AddrLookup byAddr = {})
      : tunName_(std::move(tunName)), monitor_(std::move(monitor)), byAddr_(std::move(byAddr)) {}
  std::string FindInterfaceName(const IP& destination) override;
  std::string DefaultInterfaceName(const IP& addr) const;

 private:
  std::string tunName_;
  DefaultInterfaceMonitorPtr monitor_;
  AddrLookup byAddr_;
};

class Listener final : public kinds::TunListener {
 public:
  ~Listener() override;
  std::string Address() const override { return addrStr_; }
  Result<void> Close() override;
  void OnReload() override;
  config::Tun Config() const override { return options_; }

  const std::vector<std::string>& DnsServerIp() const { return dnsServerIp_; }
  const std::shared_ptr<ListenerHandler>& Handler() const { return handler_; }
  const DeviceOptions& TunOptions() const { return tunOptions_; }
  const StackOptions& StackOpts() const { return stackOptions_; }
  const std::string& TunName() const { return tunName_; }
  const component::dialer::InterfaceFinderPtr& Finder() const { return finder_; }

 private:
  friend Result<std::shared_ptr<Listener>> New(config::Tun, constant::TunnelPtr, inbound::Additions);
  bool closed_ = false;
  config::Tun options_;
  std::shared_ptr<ListenerHandler> handler_;
  std::string tunName_;
  std::string addrStr_;
  DevicePtr tunIf_;
  StackPtr tunStack_;
  NetworkUpdateMonitorPtr networkUpdateMonitor_;
  DefaultInterfaceMonitorPtr defaultInterfaceMonitor_;
  component::dialer::InterfaceFinderPtr finder_;
  std::vector<std::string> dnsServerIp_;
  DeviceOptions tunOptions_;
  StackOptions stackOptions_;
};
using ListenerPtr = std::shared_ptr<Listener>;

Result<ListenerPtr> New(config::Tun options, constant::TunnelPtr tunnel, inbound::Additions additions);

std::string CalculateInterfaceName(std::string_view name);
Result<DevicePtr> tunNew(const DeviceOptions& options);
Result<std::vector<Range16>> parseRange16(const std::vector<std::string>& texts, std::vector<Range16> ranges);
Result<std::vector<Range32>> parseRange32(const std::vector<std::string>& texts, std::vector<Range32> ranges);
// A hardware address: 6, 8 or 20 bytes in the colon, hyphen or dotted forms.
Result<std::vector<uint8_t>> ParseMAC(std::string_view text);
// One dns-hijack entry: "://" cut, the first "any" as 0.0.0.0, then address and port.
Result<AddrPort> ParseDnsHijack(std::string_view text);

// Installs New as the listener family's TUN constructor.
void Init();

}  // namespace engine::listener::tun
