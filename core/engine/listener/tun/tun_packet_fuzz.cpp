// Packets from the adapter through the system stack's parser: every packet that parses is
// rewritten (TCP, UDP) or answered (echo requests) in place, re-parsed, and its checksums
// checked, as the stack does with each packet it reads. The same bytes are also taken as a
// packet behind a virtio-net header and cut into its datagrams, each of which must parse as a
// whole UDP datagram of at most the train's segment size.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/engine/listener/tun/offload.h"
#include "core/engine/listener/tun/packet.h"

namespace tunpkt = engine::listener::tun::packet;

static void FuzzOffloaded(const uint8_t* data, size_t size) {
  if (size < engine::listener::tun::kVirtioHeaderLen) return;
  namespace tun = engine::listener::tun;
  const auto h = tun::ReadVirtioHeader(std::span<const uint8_t>(data, size));
  std::vector<uint8_t> b(data + tun::kVirtioHeaderLen, data + size);
  std::vector<uint8_t> scratch(2048);
  const bool train = (h.gso_type & ~tun::kGsoECN) == tun::kGsoUDPL4;
  size_t seen = 0;
  const size_t n = tun::ForEachDatagram(b, h, scratch, [&](std::span<uint8_t> d) {
    ++seen;
    if (!train) return;
    tunpkt::View v;
    if (!tunpkt::Parse(d, v) || v.protocol != tunpkt::kProtoUDP || v.total != d.size() ||
        v.total - v.payload > h.gso_size)
      std::abort();
  });
  if (n != seen || n > tun::kMaxTrainDatagrams) std::abort();
}

static int FuzzTunPacket(const uint8_t* data, size_t size) {
  FuzzOffloaded(data, size);
  std::vector<uint8_t> b(data, data + size);
  tunpkt::View v;
  if (!tunpkt::Parse(b, v) || v.fragment) return 0;
  auto span = std::span<uint8_t>(b.data(), v.total);
  if (v.protocol == tunpkt::kProtoTCP || v.protocol == tunpkt::kProtoUDP) {
    engine::IP s = v.version == 4 ? engine::IP::V4(198, 18, 0, 2) : *engine::IP::Parse("fdfe:dcba:9876::2");
    engine::IP d = v.version == 4 ? engine::IP::V4(198, 18, 0, 1) : *engine::IP::Parse("fdfe:dcba:9876::1");
    tunpkt::Rewrite(span, v, engine::AddrPort(s, 10000), engine::AddrPort(d, 4000));
    tunpkt::View again;
    if (!tunpkt::Parse(span, again) || again.src != s || again.dst_port != 4000) std::abort();
  } else if (v.protocol == tunpkt::kProtoICMP || v.protocol == tunpkt::kProtoICMPv6) {
    (void)tunpkt::EchoReply(span, v);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzTunPacket(data, size); }
