#pragma once
// The computer's network interfaces with their address prefixes, listed at most every 20 s
// (or anew after FlushCache), with lookups by name and by address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::component::iface {

inline constexpr uint32_t FlagUp = 1;

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::vector<Prefix> Addresses;

  // A local address of this interface for the destination (which may be absent).
  Result<Prefix> PickIPv4Addr(std::optional<IP> destination) const;
  Result<Prefix> PickIPv6Addr(std::optional<IP> destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

// One interface as the system lists it, before its addresses become prefixes.
struct RawAddress {
  IP ip;
  std::optional<std::vector<uint8_t>> mask;  // none: a bare address
};
struct RawInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  // none: the addresses could not be read
  std::optional<std::vector<RawAddress>> Addresses;
};
using Lister = std::function<Result<std::vector<RawInterface>>()>;
// The system's interfaces (getifaddrs).
Result<std::vector<RawInterface>> SystemInterfaces();

// The interface table with its 20-second reuse. The package functions below use one for
// the process; tests make their own with a fake lister and clock.
class Table {
 public:
  explicit Table(Lister lister = SystemInterfaces, std::function<SteadyTime()> clock = {});
  ~Table();
  Result<InterfacePtr> ResolveInterface(const std::string& name);
  Result<InterfacePtr> ResolveInterfaceByAddr(const IP& addr);
  Result<bool> IsLocalIp(const IP& addr);
  Result<std::map<std::string, InterfacePtr>> Interfaces();
  void FlushCache();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

Result<InterfacePtr> ResolveInterface(const std::string& name);
Result<InterfacePtr> ResolveInterfaceByAddr(const IP& addr);
Result<bool> IsLocalIp(const IP& addr);
Result<std::map<std::string, InterfacePtr>> Interfaces();
void FlushCache();

extern const Error ErrIfaceNotFound;  // "interface not found"
extern const Error ErrAddrNotFound;   // "addr not found"

}  // namespace engine::component::iface
