#pragma once
// DHCPv4 discovery of DNS servers (RFC 2131, options of RFC 2132): one DHCPDISCOVER broadcast
// on an interface, and the Domain Name Server option of the first matching DHCPOFFER.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/iface/iface.h"

namespace engine::component::dhcp {

inline constexpr uint16_t kClientPort = 68;
inline constexpr uint16_t kServerPort = 67;
inline constexpr uint8_t kOptionDNS = 6;
inline constexpr uint8_t kMessageDiscover = 1;
inline constexpr uint8_t kMessageOffer = 2;
inline constexpr uint8_t kMessageAck = 5;
// The most a datagram read takes (the minimum every DHCP host must accept).
inline constexpr size_t kMaxDatagram = 576;

extern const Error ErrNotFound;        // "DNS option not found"
extern const Error ErrNotResponding;   // "DHCP not responding"

// A DHCPDISCOVER for the hardware address (at most 16 bytes) with the broadcast flag set and
// a parameter request list that asks for the subnet mask, router, domain name and DNS servers.
std::vector<uint8_t> NewDiscover(std::span<const uint8_t> hardware_addr, uint32_t xid);

// What a server's reply says that discovery needs.
struct Reply {
  uint32_t xid = 0;
  uint8_t message_type = 0;  // option 53; 0 when absent
  // Option 6 (all its instances joined, RFC 3396), as 4-byte addresses; none when absent or
  // when its length is not a multiple of 4.
  std::vector<IP> dns;
};
// Reads a BOOTREPLY of the given length; an error for anything else or anything cut short.
Result<Reply> ParseReply(std::span<const uint8_t> datagram);

// The client's socket: udp4 on 0.0.0.0:68 bound to the interface, address reuse, broadcast.
awaitable<Result<PacketConnPtr>> ListenDHCPClient(Context ctx, std::string iface_name);

// What discovery uses of the system; tests replace parts.
struct Environment {
  std::function<awaitable<Result<PacketConnPtr>>(Context, std::string)> listen = ListenDHCPClient;
  std::function<Result<iface::InterfacePtr>(const std::string&)> resolve_interface = iface::ResolveInterface;
  std::function<uint32_t()> xid;  // none: random
};

// The DNS servers of the interface's DHCP server: ErrNotResponding when no OFFER came before
// the context ended, ErrNotFound when the OFFER had none or the socket failed first.
awaitable<Result<std::vector<IP>>> ResolveDNSFromDHCP(Context ctx, std::string iface_name, Environment env = {});

}  // namespace engine::component::dhcp
