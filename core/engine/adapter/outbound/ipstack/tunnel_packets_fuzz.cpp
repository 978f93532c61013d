// A tunnel stack's input on arbitrary packets: the stack owns 10.0.0.2 and fd00::2 and has an
// open in progress to 10.0.0.1:80 and [fd00::1]:80 (so SYN-ACKs, resets, data and ICMP errors
// reach control blocks). Input: packets behind a 2-byte big-endian length; TCP to port 32768
// goes to the open of the packet's family. The acknowledgement
// field of a TCP packet for one of our ports counts from our initial sequence number, so the
// fuzzer need not guess it; checksums are not checked on input.

#include <memory>
#include <vector>

#include "core/engine/listener/tun/ipstack/core.h"
#include "core/engine/listener/tun/ipstack/tcp.h"
#include "core/engine/listener/tun/packet.h"

namespace engine::listener::tun::ipstack {

void FuzzTunnelPackets(const uint8_t* data, size_t size) {
  SteadyTime now = SteadyTime(std::chrono::hours(1000));
  CoreOptions o;
  o.mtu = 1500;
  o.addresses = {IP::MustParse("10.0.0.2"), IP::MustParse("fd00::2")};
  o.keepalive_idle = std::chrono::seconds(15);
  o.keepalive_interval = std::chrono::seconds(15);
  o.keepalive_probes = 9;
  size_t out_bytes = 0;
  o.output = [&out_bytes](std::span<const uint8_t> p) { out_bytes += p.size(); };
  o.now = [&now] { return now; };
  o.udp_input = [](const packet::View& v, std::span<const uint8_t> b) {
    if (v.total > b.size() || v.payload > v.total) std::abort();
  };
  auto core = std::make_shared<Core>(std::move(o));
  auto c4 = core->Connect(IP::MustParse("10.0.0.2"), *AddrPort::Parse("10.0.0.1:80"));
  auto c6 = core->Connect(IP::MustParse("fd00::2"), *AddrPort::Parse("[fd00::1]:80"));
  if (!c4 || !c6) std::abort();
  std::vector<uint8_t> p;
  while (size >= 2) {
    const size_t n = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    p.assign(data + 2, data + 2 + n);
    data += 2 + n;
    size -= 2 + n;
    packet::View v;
    if (packet::Parse(p, v) && v.protocol == packet::kProtoTCP && v.total - v.ip_header >= 20) {
      // Port 32768 stands for the open of the packet's family (its port is picked at random).
      const auto& own = v.version == 4 ? *c4 : *c6;
      if (v.dst_port == 32768) {
        p[v.ip_header + 2] = uint8_t(own->key.dport >> 8);
        p[v.ip_header + 3] = uint8_t(own->key.dport);
        v.dst_port = own->key.dport;
      }
      for (const auto& t : {*c4, *c6}) {
        if (v.dst_port != t->key.dport) continue;
        uint8_t* a = p.data() + v.ip_header + 8;
        const uint32_t ack = t->iss + (uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]);
        a[0] = uint8_t(ack >> 24), a[1] = uint8_t(ack >> 16), a[2] = uint8_t(ack >> 8), a[3] = uint8_t(ack);
      }
    }
    core->Input(std::span<uint8_t>(p));
    core->Flush();
    now += std::chrono::milliseconds(700);
    core->Tick(now);
    for (const auto& t : {*c4, *c6}) {
      if (t->state == TcpState::Established && t->AppWrite(std::span<const uint8_t>(p.data(), std::min<size_t>(p.size(), 64))) > 64)
        std::abort();
      std::vector<uint8_t> r(256);
      if (t->rbuf.cap && t->AppRead(r) > r.size()) std::abort();  // a connection exists once established
    }
  }
  core->Close();
}

}  // namespace engine::listener::tun::ipstack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::listener::tun::ipstack::FuzzTunnelPackets(data, size);
  return 0;
}
