#include "bench/ipstack/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/engine/listener/tun/device.h"
#include "core/engine/listener/tun/offload.h"

namespace ipstack_bench {

namespace {

volatile sig_atomic_t stopping = 0;

void Stop(int) { stopping = 1; }

bool ParseMac(const std::string& text, unsigned char (&mac)[8]) {
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i]);
  return true;
}

}  // namespace

int Forward(std::map<std::string, std::string> args) {
  namespace tun = engine::listener::tun;
  const std::string out_name = args["out"];
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = int(::if_nametoindex(out_name.c_str()));
  std::ifstream own_mac("/sys/class/net/" + out_name + "/address");
  std::string own;
  std::getline(own_mac, own);
  // The Ethernet header in front of every packet: to the far veth, from ours.
  unsigned char eth[ETH_HLEN];
  unsigned char dst[8], src[8];
  if (to.sll_ifindex == 0 || !ParseMac(args["mac"], dst) || !ParseMac(own, src)) {
    std::printf("error: out=%s mac=%s\n", out_name.c_str(), args["mac"].c_str());
    return 1;
  }
  std::memcpy(eth, dst, 6);
  std::memcpy(eth + 6, src, 6);
  eth[12] = ETH_P_IP >> 8;
  eth[13] = ETH_P_IP & 0xff;
  // The packet socket takes the kernel's virtio-net header as the adapter gives it (in the
  // host's byte order, which TUNSETVNETLE makes little-endian on both sides here), its offsets
  // counted from the frame's start rather than the IP header's.
  static_assert(tun::kVirtioHeaderLen == 10);
  int out = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  int one = 1;
  if (out < 0 || ::setsockopt(out, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0) {
    std::printf("error: packet socket: %s\n", std::strerror(errno));
    return 1;
  }
  tun::DeviceOptions d;
  d.Name = "zibfwd";
  d.Inet4Address = {*engine::Prefix::Parse("198.18.0.1/30")};
  d.MTU = uint32_t(std::stoul(args.count("mtu") ? args["mtu"] : "9000"));
  d.Offload = true;
  auto dev = tun::OpenDevice(d);
  if (!dev) {
    std::printf("error: %s\n", dev.error().Message().c_str());
    return 1;
  }
  const int fd = (*dev)->Fd();
  // One blocking read per packet: SIGTERM ends the wait.
  (void)::fcntl(fd, F_SETFL, 0);
  struct sigaction sa{};
  sa.sa_handler = Stop;
  (void)::sigaction(SIGTERM, &sa, nullptr);
  (void)::sigaction(SIGINT, &sa, nullptr);
  if (std::system(("ip route add 203.0.113.10/32 dev " + d.Name).c_str()) != 0) {
    std::printf("error: route\n");
    return 1;
  }
  std::printf("ready forwarder %s -> %s\n", d.Name.c_str(), out_name.c_str());
  std::fflush(stdout);
  // The adapter's header and packet are read apart so that the Ethernet header goes in front of
  // the packet where it lies: nothing is copied here.
  unsigned char head[tun::kVirtioHeaderLen];
  std::vector<unsigned char> frame(ETH_HLEN + 65535 + 64);
  std::memcpy(frame.data(), eth, ETH_HLEN);
  iovec in[2] = {{head, sizeof head}, {frame.data() + ETH_HLEN, frame.size() - ETH_HLEN}};
  iovec send[2] = {{head, sizeof head}, {frame.data(), 0}};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = send;
  m.msg_iovlen = 2;
  long packets = 0, refused = 0;
  while (!stopping) {
    const ssize_t n = ::readv(fd, in, 2);
    if (n <= ssize_t(sizeof head)) {
      if (n < 0 && errno != EINTR) break;
      continue;
    }
    ++packets;
    tun::VirtioNetHeader h = tun::ReadVirtioHeader(head);
    if (h.flags & tun::kVirtioNeedsChecksum) h.csum_start = uint16_t(h.csum_start + ETH_HLEN);
    if (h.hdr_len) h.hdr_len = uint16_t(h.hdr_len + ETH_HLEN);
    tun::WriteVirtioHeader(head, h);
    send[1].iov_len = ETH_HLEN + size_t(n) - sizeof head;
    if (::sendmsg(out, &m, 0) < 0) ++refused;
  }
  std::printf("forwarded %ld packets, %ld refused\n", packets, refused);
  (void)(*dev)->Close();
  ::close(out);
  return 0;
}

}  // namespace ipstack_bench
