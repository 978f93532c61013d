/*
 * Turns rtnetlink notices into a list of usable connection types. ConnectivityMonitor::start
 * subscribes a socket to link and address changes and takes a first reading; after that a notice
 * wakes drain, which empties the socket and arms a timer, and the timer runs evaluate. Readings go
 * through readLinks, which dumps links and addresses over a socket of its own, and
 * connectionTypes, which reduces them by way of classifyLink. current_ holds the last reading, and
 * changed is raised only when a new one differs.
 */
#include <sys/socket.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <QSocketNotifier>

#include "client/common/common_print.h"
#include "client/desktop/connectivity.h"

namespace zup::desktop {

namespace {

constexpr size_t kNetlinkBuffer = 32 * 1024;

// Sends one dump request and hands every answer message to `each` until NLMSG_DONE.
template <class F>
bool netlinkDump(int fd, std::uint16_t type, unsigned char family, F each) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;
  std::vector<char> buffer(kNetlinkBuffer);
  // A dump may span several datagrams with several messages in each, so reading goes on until
  // NLMSG_DONE. On an error, messages already passed to `each` keep their effect.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(h);
    }
  }
}

void readLinkMessage(nlmsghdr* h, std::map<int, LinkFacts>& links) {
  if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
  LinkFacts& link = links[info->ifi_index];
  link.arphrd = info->ifi_type;
  link.up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
  link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
  int len = static_cast<int>(IFLA_PAYLOAD(h));
  for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_IFNAME) {
      // The payload counts the terminating zero, and strnlen cuts it off: "eth0" arrives as 5
      // bytes and is stored as 4 characters.
      link.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    } else if (a->rta_type == IFLA_LINKINFO) {
      // The kind sits one level down, in attributes nested inside IFLA_LINKINFO, so this walk
      // needs a length counter of its own.
      int inner = static_cast<int>(RTA_PAYLOAD(a));
      for (auto* i = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(i, inner); i = RTA_NEXT(i, inner)) {
        if (i->rta_type == IFLA_INFO_KIND) {
          link.kind.assign(static_cast<const char*>(RTA_DATA(i)), strnlen(static_cast<const char*>(RTA_DATA(i)), RTA_PAYLOAD(i)));
        }
      }
    }
  }
}

void readAddressMessage(nlmsghdr* h, std::map<int, LinkFacts>& links) {
  if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
  auto it = links.find(static_cast<int>(info->ifa_index));
  if (it == links.end()) return;
  // Every IPv6 interface has a link-local address; only a routable one makes a connection.
  if (info->ifa_family == AF_INET || (info->ifa_family == AF_INET6 && info->ifa_scope == RT_SCOPE_UNIVERSE)) {
    it->second.hasAddress = true;
  }
}

}  // namespace

std::string connectionTypeName(ConnectionType type) {
  switch (type) {
    case ConnectionType::wifi: return "wifi";
    case ConnectionType::ethernet: return "ethernet";
    case ConnectionType::vpn: return "vpn";
    case ConnectionType::none: break;
  }
  return "none";
}

ConnectionType classifyLink(const LinkFacts& link) {
  if (!link.up || link.loopback || !link.hasAddress) return ConnectionType::none;
  // This test has to come before the two below: a TAP device carries the Ethernet header type and
  // would otherwise be taken for ethernet.
  if (link.kind == "tun" || link.kind == "tap" || link.kind == "wireguard" || link.arphrd == ARPHRD_PPP ||
      link.arphrd == ARPHRD_NONE) {
    return ConnectionType::vpn;
  }
  if (link.wireless) return ConnectionType::wifi;
  if (link.arphrd == ARPHRD_ETHER) return ConnectionType::ethernet;
  return ConnectionType::none;
}

std::vector<ConnectionType> connectionTypes(const std::vector<LinkFacts>& links) {
  // Indexed by the enum value: wifi 0, ethernet 1, vpn 2. none is 3 and would fall outside the
  // array, hence the check before the write.
  bool seen[3] = {false, false, false};
  for (const LinkFacts& link : links) {
    const ConnectionType type = classifyLink(link);
    if (type != ConnectionType::none) seen[static_cast<int>(type)] = true;
  }
  std::vector<ConnectionType> out;
  for (ConnectionType type : {ConnectionType::wifi, ConnectionType::ethernet, ConnectionType::vpn}) {
    if (seen[static_cast<int>(type)]) out.push_back(type);
  }
  if (out.empty()) out.push_back(ConnectionType::none);
  return out;
}

std::vector<LinkFacts> readLinks(const std::string& sysfsNet) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  // connectionTypes turns an empty list into [none].
  if (fd < 0) return {};
  std::map<int, LinkFacts> links;
  // The links come first, because readAddressMessage drops an address whose interface index is not
  // in the map yet.
  netlinkDump(fd, RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) { readLinkMessage(h, links); });
  netlinkDump(fd, RTM_GETADDR, AF_UNSPEC, [&](nlmsghdr* h) { readAddressMessage(h, links); });
  ::close(fd);
  std::vector<LinkFacts> out;
  for (auto& [index, link] : links) {
    std::error_code ec;
    // The overload with an error code does not throw on a failed lookup; the interface then counts
    // as not wireless.
    link.wireless = !link.name.empty() && std::filesystem::exists(sysfsNet + "/" + link.name + "/wireless", ec);
    out.push_back(std::move(link));
  }
  return out;
}

ConnectivityMonitor::ConnectivityMonitor(common::Clock* clock, QObject* parent) : QObject(parent), clock_(clock) {}

ConnectivityMonitor::~ConnectivityMonitor() {
  // The timer's callback captures this, so the timer is dropped before the rest is torn down.
  pending_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool ConnectivityMonitor::start() {
  // A repeated call keeps the socket and notifier already in place.
  if (fd_ >= 0) return true;
  // Non-blocking, because drain reads until recv has nothing left; a blocking socket would hang it
  // there.
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    common::commonPrint().log("network change events unavailable", enums::LogLevel::warning);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // Read after the bind, so a change that happens during the reading is queued on the socket and
  // leads to another evaluation.
  current_ = connectionTypes(readLinks());
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &ConnectivityMonitor::drain);
  return true;
}

void ConnectivityMonitor::drain() {
  // The messages only say that something changed; the state is read afresh once the
  // burst is over.
  std::vector<char> buffer(kNetlinkBuffer);
  while (::recv(fd_, buffer.data(), buffer.size(), 0) > 0) {
  }
  // The window runs from the first notice and later ones do not extend it: notices at 0, 100 and
  // 200 ms share the evaluation at 250 ms, and one at 300 ms opens a new window.
  if (pending_ && pending_->isActive()) return;
  common::Clock& clock = clock_ != nullptr ? *clock_ : common::processClock();
  pending_ = clock.startTimer(kConnectivityCoalesce, [this] { evaluate(); });
}

void ConnectivityMonitor::evaluate() {
  std::vector<ConnectionType> now = connectionTypes(readLinks());
  if (now == current_) return;
  // Stored before the signal goes out, so a slot that calls current() sees the new types.
  current_ = std::move(now);
  emit changed(current_);
}

ConnectivityManager::ConnectivityManager(ConnectivityMonitor* monitor,
                                         std::function<void(const std::vector<ConnectionType>&)> callback) {
  // The monitor is also the context object, so the connection ends with the monitor if that is
  // destroyed first.
  connection_ = QObject::connect(monitor, &ConnectivityMonitor::changed, monitor, std::move(callback));
}

ConnectivityManager::~ConnectivityManager() { QObject::disconnect(connection_); }

}  // namespace zup::desktop
