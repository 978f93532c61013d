// QUIC packets as the client receives them. The first input byte chooses: 0, the rest is a
// datagram, opened with the Initial keys of its own destination ID; 1, the rest is the
// payload of a server Initial that is sealed here first, so the frame parser sees chosen
// frames behind the packet protection; 2, the rest is the server's transport parameters.

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/engine/component/quic/frames.h"
#include "core/engine/component/quic/protection.h"
#include "core/engine/component/quic/transport_params.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/component/tls/utls/utls.h"

namespace quic = engine::component::quic;

namespace {

constexpr uint16_t kSuite = engine::component::tls::utls::TLS_AES_128_GCM_SHA256;

void ParseFrames(std::span<const uint8_t> payload, quic::PacketType type) {
  quic::WireReader r(payload);
  while (!r.Empty()) {
    auto f = quic::ParseFrame(r);
    if (!f || !quic::FrameAllowed(f->type, type)) return;
    if (f->type == quic::frame::kAck || f->type == quic::frame::kAckECN) {
      uint64_t sum = 0;
      f->ack.ForEachRange([&](uint64_t lo, uint64_t hi) {
        if (lo > hi) __builtin_trap();
        sum += hi - lo;
      });
      (void)sum;
    }
  }
}

void OpenDatagram(std::vector<uint8_t> d) {
  std::span<uint8_t> rest(d);
  while (!rest.empty()) {
    auto h = quic::ParseHeader(rest, 8);
    if (!h) return;
    if (h->length > rest.size()) __builtin_trap();
    auto packet = rest.first(h->length);
    rest = rest.subspan(h->length);
    if (h->type != quic::PacketType::kInitial) continue;
    auto secrets = quic::DeriveInitialSecrets(h->dcid.Span(), h->version);
    quic::DirectionKeys keys;
    if (!keys.Set(kSuite, secrets.server, false, h->version)) return;
    const size_t pn_len = quic::RemoveHeaderProtection(keys.hp, packet, h->pn_offset);
    if (pn_len == 0) return;
    uint64_t truncated = 0;
    for (size_t i = 0; i < pn_len; i++) truncated = truncated << 8 | packet[h->pn_offset + i];
    const uint64_t pn = quic::DecodePacketNumber(-1, truncated, pn_len);
    const size_t hdr = h->pn_offset + pn_len;
    auto n = keys.aead.Open(pn, packet.first(hdr), packet.data() + hdr, packet.size() - hdr);
    if (n < 0) continue;
    ParseFrames(packet.subspan(hdr, size_t(n)), h->type);
  }
}

std::vector<uint8_t> SealInitial(std::span<const uint8_t> payload, uint32_t version) {
  static const uint8_t dcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  std::vector<uint8_t> plain(payload.begin(), payload.end());
  if (plain.size() < 20) plain.resize(20, 0);  // PADDING up to the sample
  std::vector<uint8_t> p = {uint8_t(0xc1 | quic::LongHeaderTypeBits(quic::PacketType::kInitial, version) << 4),
                            uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version), 8};
  p.insert(p.end(), dcid, dcid + 8);
  p.push_back(0);  // no source ID
  p.push_back(0);  // no token
  const size_t len = 2 + plain.size() + quic::kAEADTagLen;
  p.resize(p.size() + 2);
  quic::PutVarintN(p.data() + p.size() - 2, len, 2);
  const size_t pn_offset = p.size();
  p.push_back(0);
  p.push_back(1);
  const size_t hdr = p.size();
  p.insert(p.end(), plain.begin(), plain.end());
  p.resize(p.size() + quic::kAEADTagLen);
  auto secrets = quic::DeriveInitialSecrets(dcid, version);
  quic::DirectionKeys keys;
  if (!keys.Set(kSuite, secrets.server, true, version) ||
      !keys.aead.Seal(1, std::span(p.data(), hdr), p.data() + hdr, plain.size()) ||
      !quic::ApplyHeaderProtection(keys.hp, p, pn_offset, 2)) {
    __builtin_trap();
  }
  return p;
}

int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: OpenDatagram({in.begin(), in.end()}); break;
    case 1:
      // The high bit picks version 2.
      if (in.size() <= 16000) OpenDatagram(SealInitial(in, (data[0] & 0x80) ? quic::kVersion2 : quic::kVersion1));
      break;
    default: (void)quic::ParseServerParameters(in); break;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
