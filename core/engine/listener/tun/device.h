#pragma once
// The platform side of the TUN listener: the adapter (on Linux /dev/net/tun with addresses,
// routes and policy rules over rtnetlink) and the monitors of the network state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/listener/tun/offload.h"

namespace engine::listener::tun {

template <class T>
struct Range {
  T Start = 0;
  T End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
using Range16 = Range<uint16_t>;
using Range32 = Range<uint32_t>;

class NetworkUpdateMonitor {
 public:
  virtual ~NetworkUpdateMonitor() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  // Runs on the engine loop after each burst of link, address or route changes.
  virtual void RegisterCallback(std::function<void()> fn) = 0;
};
using NetworkUpdateMonitorPtr = std::shared_ptr<NetworkUpdateMonitor>;

struct DefaultInterface {
  std::string Name;
  int Index = 0;
};

class DefaultInterfaceMonitor {
 public:
  virtual ~DefaultInterfaceMonitor() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  // The interface of the main table's default route; never the TUN itself.
  virtual std::optional<DefaultInterface> Current() const = 0;
  // Runs with the new default interface, or none when it was lost.
  virtual void RegisterCallback(std::function<void(std::optional<DefaultInterface>)> fn) = 0;
};
using DefaultInterfaceMonitorPtr = std::shared_ptr<DefaultInterfaceMonitor>;

struct DeviceOptions {
  std::string Name;
  std::vector<Prefix> Inet4Address;
  std::vector<Prefix> Inet6Address;
  uint32_t MTU = 0;
  bool GSO = false;
  bool AutoRoute = false;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  int AutoRedirectFallbackRuleIndex = 0;
  bool AutoRedirectMarkMode = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  std::vector<IP> Inet4LoopbackAddress;
  std::vector<IP> Inet6LoopbackAddress;
  bool StrictRoute = false;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<Range32> IncludeUID;
  std::vector<Range32> ExcludeUID;
  std::vector<Range16> ExcludeSrcPort;
  std::vector<Range16> ExcludeDstPort;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::vector<uint8_t>> IncludeMACAddress;
  std::vector<std::vector<uint8_t>> ExcludeMACAddress;
  DefaultInterfaceMonitorPtr InterfaceMonitor;
  int FileDescriptor = 0;
  bool RecvMsgX = false;
  bool SendMsgX = false;
  int ProcessorsPerChannel = 0;
  // Set by the listener, not by the configuration: every packet read or written carries a
  // virtio-net header (kVirtioHeaderLen bytes, tun/offload.h), and the kernel may hand over
  // TCP as segments of up to 64 KiB with their checksums left to complete, and takes such
  // segments from us to cut up.
  bool Offload = false;
  // With Offload: UDP may also come as trains of datagrams of one size (USO), which the stacks
  // cut up (ForEachDatagram). Set by OpenDevice when the kernel accepted it.
  bool UDPOffload = false;
};

// A running adapter: a packet descriptor (one IP packet per read or write, behind a
// virtio-net header when the options ask for offload).
class Device {
 public:
  virtual ~Device() = default;
  virtual int Fd() const = 0;
  virtual const std::string& Name() const = 0;
  virtual const DeviceOptions& Options() const = 0;
  // Removes the rules it installed and closes the adapter (its routes go with it).
  virtual Result<void> Close() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// Linux: /dev/net/tun, rtnetlink addresses and, with AutoRoute, table and rules.
Result<DevicePtr> OpenDevice(const DeviceOptions& options);
Result<NetworkUpdateMonitorPtr> NewNetworkUpdateMonitor();
// `tunName` is never reported as the default interface.
Result<DefaultInterfaceMonitorPtr> NewDefaultInterfaceMonitor(NetworkUpdateMonitorPtr network,
                                                              bool overrideAndroidVPN, std::string tunName);
// The main table's default route's interface, skipping `exclude`.
std::optional<DefaultInterface> ReadDefaultInterface(const std::string& exclude);

}  // namespace engine::listener::tun
