/*
 * Creates a Linux TUN adapter, steers traffic into it with addresses, routes and policy rules, and
 * watches the kernel for network changes. OpenDevice opens the descriptor, settles offload with
 * the kernel and leaves the rest to Configure; each change there is an NlRequest that Talk sends
 * on a socket of its own. Installed rules are remembered, since they outlive the adapter and Close
 * has to delete them. The network monitor signals only that something changed; the
 * default-interface monitor then rereads the routes through ReadDefaultInterface and passes on a
 * change of name. The monitors keep their state without locks and rely on the single engine loop.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/fib_rules.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/device.h"
#include "core/engine/log/log.h"

namespace engine::listener::tun {
namespace device_linux {

// UDP segmentation offload for the adapter (Linux 6.2); the build's kernel headers may lack it.
constexpr unsigned long kTunUSO4 = 0x20;
constexpr unsigned long kTunUSO6 = 0x40;

// Takes the error number as an argument, so a caller that must clean up first can save errno
// before close overwrites it.
Error Errno(std::string_view op, int e) { return SysError(op, std::error_code(e, std::generic_category())); }

// One rtnetlink request, built in a fixed buffer.
struct NlRequest {
  // Header, body and attributes share these 1024 bytes. The zero fill also clears the padding
  // between attributes, and the alignment is what lets hdr() view the bytes as an nlmsghdr.
  alignas(NLMSG_ALIGNTO) uint8_t buf[1024]{};
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf); }
  NlRequest(uint16_t type, uint16_t flags, const void* body, size_t body_len) {
    hdr()->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer a success too; without it Talk would wait in recv for a
    // message that never comes.
    hdr()->nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
    hdr()->nlmsg_len = uint32_t(NLMSG_LENGTH(body_len));
    std::memcpy(NLMSG_DATA(hdr()), body, body_len);
  }
  // Appends one attribute at the next 4-byte boundary and moves nlmsg_len past it. After a 12-byte
  // body the length is 28: U32 writes at 28 with rta_len 8 and leaves 36. Str of "eth0" then
  // stores 5 bytes, so rta_len is 9, and padding to 12 leaves 48.
  void Attr(uint16_t type, const void* data, size_t len) {
    size_t off = NLMSG_ALIGN(hdr()->nlmsg_len);
    auto* a = reinterpret_cast<rtattr*>(buf + off);
    a->rta_type = type;
    a->rta_len = uint16_t(RTA_LENGTH(len));
    if (len) std::memcpy(RTA_DATA(a), data, len);
    hdr()->nlmsg_len = uint32_t(off + RTA_ALIGN(a->rta_len));
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, 4); }
  // The extra byte is the terminating NUL of c_str().
  void Str(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
};

// Sends one request and waits for the kernel's acknowledgement. Route changes are answered
// at once by the kernel, so the loop is not held.
Result<void> Talk(NlRequest& req) {
  // A socket per request means that the first message read back belongs to this request and not to
  // an earlier one.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Errno("netlink socket", errno);
  static uint32_t seq = 1;
  req.hdr()->nlmsg_seq = seq++;
  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  Result<void> out = Ok();
  if (::sendto(fd, req.buf, req.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    out = Errno("netlink send", errno);
  } else {
    alignas(NLMSG_ALIGNTO) uint8_t rbuf[4096];
    ssize_t n = ::recv(fd, rbuf, sizeof rbuf, 0);
    if (n < 0) {
      out = Errno("netlink receive", errno);
    } else {
      auto* h = reinterpret_cast<nlmsghdr*>(rbuf);
      // The acknowledgement is itself an NLMSG_ERROR message: error 0 means done, and a failure is
      // a negated errno, so -EEXIST is turned back into EEXIST.
      if (NLMSG_OK(h, size_t(n)) && h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error != 0) out = Errno("netlink", -e->error);
      }
    }
  }
  ::close(fd);
  return out;
}

// Sets the MTU and brings the link up in one request. ifi_change is the mask of flags to touch, so
// the adapter's other flags keep their values.
Result<void> SetLink(int index, uint32_t mtu) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = IFF_UP;
  ifi.ifi_change = IFF_UP;
  NlRequest req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  req.U32(IFLA_MTU, mtu);
  return Talk(req);
}

Result<void> AddAddress(int index, const Prefix& p) {
  ifaddrmsg ifa{};
  const bool v6 = p.Addr().Is6();
  ifa.ifa_family = v6 ? AF_INET6 : AF_INET;
  ifa.ifa_prefixlen = uint8_t(p.Bits());
  ifa.ifa_index = uint32_t(index);
  // Without IFA_F_NODAD an IPv6 address stays tentative while the kernel looks for duplicates, and
  // cannot be used as a source until that ends.
  ifa.ifa_flags = v6 ? IFA_F_NODAD : 0;
  NlRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
  auto b = p.Addr().Bytes();
  // IFA_LOCAL is the adapter's own address and IFA_ADDRESS the peer's; equal values mean there is
  // no separate peer.
  req.Attr(IFA_LOCAL, b.data(), b.size());
  req.Attr(IFA_ADDRESS, b.data(), b.size());
  return Talk(req);
}

Result<void> AddRoute(int index, int table, const Prefix& p) {
  rtmsg rt{};
  rt.rtm_family = p.Addr().Is6() ? AF_INET6 : AF_INET;
  rt.rtm_dst_len = uint8_t(p.Bits());
  // rtm_table is a single byte, so a table such as 1000 does not fit. It is left unspecified and
  // the full number travels in RTA_TABLE.
  rt.rtm_table = RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  NlRequest req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &rt, sizeof rt);
  req.U32(RTA_TABLE, uint32_t(table));
  auto b = p.Masked().Addr().Bytes();
  if (p.Bits() > 0) req.Attr(RTA_DST, b.data(), b.size());
  req.U32(RTA_OIF, uint32_t(index));
  return Talk(req);
}

// One policy rule as installed, so Close can delete exactly it.
struct Rule {
  // Only the selectors that are set are sent, and those left empty match everything. table counts
  // only while action is FR_ACT_TO_TBL.
  int family = AF_INET;
  uint32_t priority = 0;
  uint8_t action = FR_ACT_TO_TBL;
  uint32_t table = 0;
  std::optional<Prefix> dst;
  std::optional<Range32> uid;
  std::optional<Range16> sport;
  std::optional<Range16> dport;
  std::string iif;
};

// Adds and deletes through the same code because the kernel finds the rule to delete by comparing
// the attributes given. A selector sent on add but left out on delete could remove a different
// rule at the same priority.
Result<void> SendRule(const Rule& r, bool add) {
  fib_rule_hdr h{};
  h.family = uint8_t(r.family);
  h.action = r.action;
  if (r.dst) h.dst_len = uint8_t(r.dst->Bits());
  NlRequest req(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE : 0, &h, sizeof h);
  req.U32(FRA_PRIORITY, r.priority);
  if (r.action == FR_ACT_TO_TBL) req.U32(FRA_TABLE, r.table);
  if (r.dst) {
    auto b = r.dst->Masked().Addr().Bytes();
    req.Attr(FRA_DST, b.data(), b.size());
  }
  if (r.uid) {
    // Both ends of the uid and port ranges are inclusive, so a single value is a range with Start
    // equal to End.
    fib_rule_uid_range u{r.uid->Start, r.uid->End};
    req.Attr(FRA_UID_RANGE, &u, sizeof u);
  }
  if (r.sport) {
    fib_rule_port_range pr{r.sport->Start, r.sport->End};
    req.Attr(FRA_SPORT_RANGE, &pr, sizeof pr);
  }
  if (r.dport) {
    fib_rule_port_range pr{r.dport->Start, r.dport->End};
    req.Attr(FRA_DPORT_RANGE, &pr, sizeof pr);
  }
  if (!r.iif.empty()) req.Str(FRA_IIFNAME, r.iif);
  return Talk(req);
}

// The policy rules of auto-route for one family, all at the rule index: exclusions into the
// main table first, then the TUN's table for what is included. Rules of one priority are
// walked in the order they were added.
std::vector<Rule> PlanRules(const DeviceOptions& o, int family) {
  const bool v6 = family == AF_INET6;
  const uint32_t base = uint32_t(o.IPRoute2RuleIndex);
  const uint32_t table = uint32_t(o.IPRoute2TableIndex);
  std::vector<Rule> out;
  // A lookup in the main table that finds no route goes on to the next rule, so excluded traffic
  // stays off the adapter only where the main table can route it.
  auto main_rule = [&] {
    Rule r;
    r.family = family;
    r.priority = base;
    r.table = RT_TABLE_MAIN;
    return r;
  };
  for (const auto& p : v6 ? o.Inet6RouteExcludeAddress : o.Inet4RouteExcludeAddress) {
    auto r = main_rule();
    r.dst = p;
    out.push_back(r);
  }
  // Loopback addresses are excluded one by one, as host prefixes of full length.
  for (const auto& ip : v6 ? o.Inet6LoopbackAddress : o.Inet4LoopbackAddress) {
    auto r = main_rule();
    r.dst = Prefix(ip, v6 ? 128 : 32);
    out.push_back(r);
  }
  for (const auto& u : o.ExcludeUID) {
    auto r = main_rule();
    r.uid = u;
    out.push_back(r);
  }
  for (const auto& p : o.ExcludeSrcPort) {
    auto r = main_rule();
    r.sport = p;
    out.push_back(r);
  }
  for (const auto& p : o.ExcludeDstPort) {
    auto r = main_rule();
    r.dport = p;
    out.push_back(r);
  }
  for (const auto& name : o.ExcludeInterface) {
    auto r = main_rule();
    r.iif = name;
    out.push_back(r);
  }
  auto tun_rule = [&] {
    Rule r;
    r.family = family;
    r.priority = base;
    r.table = table;
    return r;
  };
  // An include list replaces the catch-all: traffic that matches no entry falls through to the
  // rules after this priority. With rule index 100, one excluded prefix and no includes, the plan
  // is two rules at 100: the prefix to the main table, then everything to the TUN's table. With
  // one included uid, the second rule covers that uid alone.
  if (!o.IncludeUID.empty() || !o.IncludeInterface.empty()) {
    for (const auto& u : o.IncludeUID) {
      auto r = tun_rule();
      r.uid = u;
      out.push_back(r);
    }
    for (const auto& name : o.IncludeInterface) {
      auto r = tun_rule();
      r.iif = name;
      out.push_back(r);
    }
  } else {
    out.push_back(tun_rule());
  }
  return out;
}

class LinuxDevice final : public Device {
 public:
  // Takes ownership of fd; from here on only Close closes it.
  LinuxDevice(int fd, int index, DeviceOptions o) : fd_(fd), index_(index), options_(std::move(o)) {}
  ~LinuxDevice() override { (void)Close(); }
  int Fd() const override { return fd_; }
  const std::string& Name() const override { return options_.Name; }
  const DeviceOptions& Options() const override { return options_; }
  // May be called again, as the destructor does: the rules are cleared and fd_ becomes -1 after
  // the first run. A rule that cannot be deleted does not stop the rest, and the last such error
  // is returned.
  Result<void> Close() override {
    Result<void> out = Ok();
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (auto r = SendRule(*it, false); !r) out = r;
    }
    rules_.clear();
    // The adapter is not persistent, so closing its descriptor removes it together with its
    // addresses and routes. Fd() gives -1 afterwards.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return out;
  }
  // Stops at the first failure and undoes nothing itself; OpenDevice then calls Close. A rule
  // enters rules_ only after the kernel took it, so Close does not ask for the deletion of one
  // that was never added.
  Result<void> Configure() {
    for (const auto& p : options_.Inet4Address)
      if (auto r = AddAddress(index_, p); !r) return Wrap(r.error(), "add address %s", p.String());
    for (const auto& p : options_.Inet6Address)
      if (auto r = AddAddress(index_, p); !r) return Wrap(r.error(), "add address %s", p.String());
    // The link has to be up before the routes below, since the kernel refuses a route over an
    // interface that is down.
    if (auto r = SetLink(index_, options_.MTU); !r) return Wrap(r.error(), "set link up");
    if (!options_.AutoRoute) return Ok();
    for (int family : {AF_INET, AF_INET6}) {
      const bool v6 = family == AF_INET6;
      bool has_addr = !(v6 ? options_.Inet6Address : options_.Inet4Address).empty();
      if (!has_addr) {
        // Strict routing keeps a family the adapter cannot carry off every other interface.
        if (options_.StrictRoute) {
          Rule r;
          r.family = family;
          // One step after the rule index, so the rules placed at the index are tried first: with
          // index 100 this one sits at 101. It has no selector and therefore rejects whatever of
          // this family gets that far.
          r.priority = uint32_t(options_.IPRoute2RuleIndex) + 1;
          r.action = FR_ACT_UNREACHABLE;
          if (auto s = SendRule(r, true); !s) return Wrap(s.error(), "add rule");
          rules_.push_back(r);
        }
        continue;
      }
      std::vector<Prefix> routes = v6 ? options_.Inet6RouteAddress : options_.Inet4RouteAddress;
      // No configured routes means all traffic. The default route goes into the TUN's own table
      // and so does not compete with the one in the main table.
      if (routes.empty()) routes.push_back(Prefix(v6 ? *IP::Parse("::") : IP::IPv4Unspecified(), 0));
      for (const auto& p : routes)
        if (auto r = AddRoute(index_, options_.IPRoute2TableIndex, p); !r)
          return Wrap(r.error(), "add route %s", p.String());
      // The table is filled before the rules point at it; in the other order, traffic sent there
      // would find no route yet and pass on to later rules.
      for (const auto& rule : PlanRules(options_, family)) {
        if (auto s = SendRule(rule, true); !s) return Wrap(s.error(), "add rule");
        rules_.push_back(rule);
      }
    }
    return Ok();
  }

 private:
  int fd_;
  int index_;
  DeviceOptions options_;
  std::vector<Rule> rules_;
};

}  // namespace device_linux

Result<DevicePtr> OpenDevice(const DeviceOptions& options) {
  using namespace device_linux;
  // The adapter is created here by name, so a descriptor handed in from outside is rejected.
  if (options.FileDescriptor != 0) return Errno("open tun from file descriptor", EINVAL);
  // IFNAMSIZ is 16 and counts the NUL, so a name has 1 to 15 bytes. The copy into the zeroed
  // ifr_name below then stays terminated.
  if (options.Name.empty() || options.Name.size() >= IFNAMSIZ) return Errno("tun name", EINVAL);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errno("open /dev/net/tun", errno);
  ifreq ifr{};
  // IFF_NO_PI drops the 4-byte prefix the kernel would put before each packet, so a read starts
  // with the IP header, or with the virtio-net header under offload.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.Offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, options.Name.data(), options.Name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return Errno("create tun", e);
  }
  bool udpOffload = false;
  if (options.Offload) {
    int headerLen = int(kVirtioHeaderLen);
    // The kernel's header size must equal kVirtioHeaderLen, or each packet would be read from the
    // wrong offset. That is why a failure here is fatal, while the offload calls below may fail.
    if (::ioctl(fd, TUNSETVNETHDRSZ, &headerLen) < 0) {
      int e = errno;
      ::close(fd);
      return Errno("tun header size", e);
    }
    // The headers' fields in one byte order on every host.
    int littleEndian = 1;
    (void)::ioctl(fd, TUNSETVNETLE, &littleEndian);
    // UDP trains where the kernel has them (6.2+), else TCP segments alone; without either
    // the headers stay and simply carry nothing.
    constexpr unsigned long kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // The kernel rejects the whole mask when it holds a bit it does not know, so the TCP bits are
    // tried again alone.
    if (::ioctl(fd, TUNSETOFFLOAD, kTcp | kTunUSO4 | kTunUSO6) == 0) udpOffload = true;
    else (void)::ioctl(fd, TUNSETOFFLOAD, kTcp);
  }
  int index = int(::if_nametoindex(options.Name.c_str()));
  if (index == 0) {
    int e = errno;
    ::close(fd);
    return Errno("tun index", e);
  }
  // Options() has to report what the kernel accepted and not what was asked for, hence the changed
  // copy.
  DeviceOptions opened = options;
  opened.UDPOffload = udpOffload;
  auto dev = std::make_shared<LinuxDevice>(fd, index, std::move(opened));
  if (auto r = dev->Configure(); !r) {
    (void)dev->Close();
    return r.error();
  }
  return dev;
}

namespace device_linux {

// Reads the kernel's route, address and link notices; each read is one burst.
class LinuxNetworkMonitor final : public NetworkUpdateMonitor, public std::enable_shared_from_this<LinuxNetworkMonitor> {
 public:
  ~LinuxNetworkMonitor() override { (void)Close(); }
  // Must be called on an object owned by a shared_ptr, because shared_from_this feeds the read
  // loop. That loop keeps the monitor alive until Close or a read error ends it.
  Result<void> Start() override {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return Errno("netlink socket", errno);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      int e = errno;
      ::close(fd);
      return Errno("netlink bind", e);
    }
    // The stream descriptor owns fd from here and closes it.
    sd_ = std::make_unique<boost::asio::posix::stream_descriptor>(Loop(), fd);
    Spawn(ReadLoop(shared_from_this()));
    return Ok();
  }
  Result<void> Close() override {
    // Closing aborts the pending read, and that abort is what ends ReadLoop.
    if (sd_) {
      boost::system::error_code ec;
      sd_->close(ec);
    }
    return Ok();
  }
  // There is no way to unregister, so a callback must cope with outliving whatever it refers to.
  // Callbacks must not register others while they run, as ReadLoop is then iterating over this
  // vector.
  void RegisterCallback(std::function<void()> fn) override { callbacks_.push_back(std::move(fn)); }

 private:
  static awaitable<void> ReadLoop(std::shared_ptr<LinuxNetworkMonitor> self) {
    // The notices are not parsed, so one cut off by the buffer size loses nothing that matters.
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await self->sd_->async_read_some(boost::asio::buffer(buf),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) co_return;
      // no_buffer_space means the kernel dropped notices because the queue was full. Something did
      // change, so the callbacks still run and read the state afresh.
      if (ec && ec != boost::asio::error::no_buffer_space) co_return;
      for (auto& fn : self->callbacks_) fn();
    }
  }
  std::unique_ptr<boost::asio::posix::stream_descriptor> sd_;
  std::vector<std::function<void()>> callbacks_;
};

class LinuxDefaultInterfaceMonitor final : public DefaultInterfaceMonitor {
 public:
  explicit LinuxDefaultInterfaceMonitor(NetworkUpdateMonitorPtr n) : network_(std::move(n)) {}
  Result<void> Start() override {
    // Gives Current() a value before the first change; the callbacks are not run for it.
    current_ = ReadDefaultInterface(exclude_);
    // The network monitor may keep the lambda longer than this object lives. The weak token is
    // checked before `this` is touched, and capturing a raw `this` avoids an ownership cycle
    // through network_.
    std::weak_ptr<bool> alive = alive_;
    network_->RegisterCallback([this, alive] {
      if (alive.expired()) return;
      auto now = ReadDefaultInterface(exclude_);
      // Only presence and name are compared. Going from eth0 to wlan0, or from eth0 to none, runs
      // the callbacks; eth0 coming back with another index only updates current_.
      bool same = now.has_value() == current_.has_value() && (!now || now->Name == current_->Name);
      // Stored before the callbacks run, so one that calls Current() sees the new interface.
      current_ = now;
      if (!same)
        for (auto& fn : callbacks_) fn(now);
    });
    return Ok();
  }
  Result<void> Close() override {
    // Dropping the token mutes the lambda for good, and Current() keeps its last value.
    alive_.reset();
    return Ok();
  }
  std::optional<DefaultInterface> Current() const override { return current_; }
  void RegisterCallback(std::function<void(std::optional<DefaultInterface>)> fn) override {
    callbacks_.push_back(std::move(fn));
  }
  // Has to be set before Start, which already reads the routes with it.
  std::string exclude_;

 private:
  NetworkUpdateMonitorPtr network_;
  std::optional<DefaultInterface> current_;
  std::vector<std::function<void(std::optional<DefaultInterface>)>> callbacks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace device_linux

Result<NetworkUpdateMonitorPtr> NewNetworkUpdateMonitor() {
  return std::make_shared<device_linux::LinuxNetworkMonitor>();
}

// The unnamed flag has no effect here.
Result<DefaultInterfaceMonitorPtr> NewDefaultInterfaceMonitor(NetworkUpdateMonitorPtr network, bool,
                                                              std::string tunName) {
  if (!network) return NewError("default interface monitor needs a network monitor");
  auto m = std::make_shared<device_linux::LinuxDefaultInterfaceMonitor>(std::move(network));
  m->exclude_ = std::move(tunName);
  return m;
}

// Asks for IPv4 routes first and for IPv6 only when those gave nothing. A socket or send failure
// yields none, just like a missing default route.
std::optional<DefaultInterface> ReadDefaultInterface(const std::string& exclude) {
  using namespace device_linux;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  std::optional<DefaultInterface> found;
  for (int family : {AF_INET, AF_INET6}) {
    if (found) break;
    rtmsg rt{};
    rt.rtm_family = uint8_t(family);
    NlRequest req(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    // Replaces the flags set by the constructor, leaving out NLM_F_ACK: a dump marks its own end
    // with NLMSG_DONE.
    req.hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    if (::send(fd, req.buf, req.hdr()->nlmsg_len, 0) < 0) break;
    alignas(NLMSG_ALIGNTO) uint8_t rbuf[16384];
    bool done = false;
    while (!done) {
      ssize_t n = ::recv(fd, rbuf, sizeof rbuf, 0);
      if (n <= 0) break;
      // One read can hold many messages; NLMSG_NEXT steps to the next and lowers n by the bytes
      // passed.
      for (auto* h = reinterpret_cast<nlmsghdr*>(rbuf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        // After a match the rest of the dump is still read, up to its end marker, but no longer
        // examined.
        if (h->nlmsg_type != RTM_NEWROUTE || found) continue;
        auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
        // A destination length of 0 is a default route. The type test leaves out unreachable and
        // blackhole defaults, which lead to no interface.
        if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) continue;
        uint32_t table = r->rtm_table;
        int oif = 0;
        int len = int(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          // The one-byte rtm_table cannot hold ids above 255, so the attribute overrides it when
          // present.
          if (a->rta_type == RTA_TABLE) table = *static_cast<uint32_t*>(RTA_DATA(a));
          if (a->rta_type == RTA_OIF) oif = *static_cast<int*>(RTA_DATA(a));
        }
        if (table != RT_TABLE_MAIN || oif == 0) continue;
        char name[IF_NAMESIZE]{};
        // The name lookup fails if the interface vanished after the dump; such a route is skipped
        // like the excluded one.
        if (!::if_indextoname(unsigned(oif), name) || exclude == name) continue;
        found = DefaultInterface{name, oif};
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace engine::listener::tun
