/*
 * Lists the machine's interfaces with getifaddrs, which returns a flat list that can name an
 * interface several times. The entries are merged into one RawInterface per name and returned in
 * index order. A datagram socket, opened only for the MTU query, is closed before the list is
 * freed.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>

#include "core/engine/component/iface/iface.h"

namespace engine::component::iface {

namespace {
// The mask's length tells ToPrefix the family: 4 or 16 bytes. No mask, or one of another family,
// makes the entry a bare address.
std::optional<std::vector<uint8_t>> MaskBytes(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return std::vector<uint8_t>(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* b = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
    return std::vector<uint8_t>(b, b + 16);
  }
  return std::nullopt;
}
}  // namespace

Result<std::vector<RawInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return SysError("route ip+net: getifaddrs", std::error_code(errno, std::generic_category()));
  std::map<std::string, RawInterface> by_name;
  std::vector<std::string> order;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    std::string name = a->ifa_name;
    auto [it, fresh] = by_name.try_emplace(name);
    RawInterface& r = it->second;
    if (fresh) {
      order.push_back(name);
      r.Name = name;
      r.Index = static_cast<int>(if_nametoindex(name.c_str()));
      r.Flags = (a->ifa_flags & IFF_UP) ? FlagUp : 0;
      // Present but empty, because an unset list means the addresses could not be read.
      r.Addresses.emplace();
      // Without the socket the MTU stays 0 and the listing still succeeds.
      if (sock >= 0) {
        ifreq req{};
        std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(sock, SIOCGIFMTU, &req) == 0) r.MTU = req.ifr_mtu;
      }
    }
    // The record already exists at this point, so an interface without any address is still
    // listed.
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      r.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    if (fam != AF_INET && fam != AF_INET6) continue;
    AddrPort ap = AddrPort::FromSockaddr(a->ifa_addr);
    IP ip = ap.Addr();
    if (fam == AF_INET6) {
      auto b = ip.As16();
      ip = IP::From16(b);  // the zone is not part of an interface address
    }
    r.Addresses->push_back(RawAddress{ip, MaskBytes(a->ifa_netmask)});
  }
  if (sock >= 0) close(sock);
  freeifaddrs(list);
  std::vector<RawInterface> out;
  // Each name entered order once, when its record was new, so no record is moved from twice.
  for (const auto& n : order) out.push_back(std::move(by_name[n]));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

}  // namespace engine::component::iface
