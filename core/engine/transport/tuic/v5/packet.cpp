/*
 * Splits outgoing UDP payloads into Packet commands and joins incoming fragments again. On the way
 * out, SendNative encodes into a per-thread buffer and hands the result to the QUIC connection,
 * turning to fragWriteNative when the payload exceeds the configured size or the connection
 * reports the datagram as too large. On the way in, deFragger::Feed gathers fragments in one bag
 * per PKT_ID, kept in an ageing LRU cache that is created with the first real fragment, until the
 * last missing piece arrives.
 */
#include "core/engine/transport/tuic/v5/packet.h"

#include "core/engine/common/utils/fastrand.h"

namespace engine::transport::tuic::v5 {

uint16_t NewPacketID() { return uint16_t(common::utils::FastRandUint64()); }

std::optional<Packet> deFragger::Feed(Packet p) {
  if (p.FRAG_TOTAL < 2) return p;
  if (p.FRAG_ID >= p.FRAG_TOTAL) return std::nullopt;
  if (!lru_) {
    if (clock_) {
      lru_ = std::make_unique<common::lru::LruCache<uint16_t, std::shared_ptr<packetBag>>>(
          common::lru::WithAge(10), common::lru::WithUpdateAgeOnGet(), common::lru::WithSize(kMaxPartial),
          common::lru::WithClock(clock_));
    } else {
      lru_ = std::make_unique<common::lru::LruCache<uint16_t, std::shared_ptr<packetBag>>>(
          common::lru::WithAge(10), common::lru::WithUpdateAgeOnGet(), common::lru::WithSize(kMaxPartial));
    }
  }
  auto [bag, found] = lru_->Get(p.PKT_ID);
  if (!found || !bag) {
    bag = std::make_shared<packetBag>();
    lru_->Set(p.PKT_ID, bag);
  }
  // A new bag has no slots, so the first fragment of a datagram lands here too, as does one whose
  // total disagrees with the bag's. Either way this fragment becomes the only one counted.
  if (bag->frags.size() != p.FRAG_TOTAL) {
    bag->frags.clear();
    bag->frags.resize(p.FRAG_TOTAL);
    bag->count = 1;
    const uint8_t id = p.FRAG_ID;
    bag->frags[id] = std::move(p);
    return std::nullopt;
  }
  if (bag->frags[p.FRAG_ID]) return std::nullopt;
  const uint8_t id = p.FRAG_ID;
  bag->frags[id] = std::move(p);
  bag->count++;
  if (bag->count < bag->frags.size()) return std::nullopt;

  size_t total = 0;
  for (const auto& f : bag->frags) total += f->DATA.size();
  // Every slot is filled by now. Fragment 0 is the base because it carries the address; its bytes
  // go into joined before storage is replaced, since DATA may view that storage.
  Packet whole = std::move(*bag->frags[0]);
  std::vector<uint8_t> joined;
  joined.reserve(total);
  joined.insert(joined.end(), whole.DATA.begin(), whole.DATA.end());
  for (size_t i = 1; i < bag->frags.size(); i++) joined.insert(joined.end(), bag->frags[i]->DATA.begin(), bag->frags[i]->DATA.end());
  whole.storage = std::move(joined);
  whole.DATA = whole.storage;
  whole.SIZE = uint16_t(total);
  whole.FRAG_TOTAL = 1;
  whole.FRAG_ID = 0;
  const uint16_t key = whole.PKT_ID;
  bag->frags.clear();
  bag->count = 0;
  lru_->Delete(key);
  return whole;
}

Result<void> fragWriteNative(const DatagramSender& send, std::vector<uint8_t>& scratch, int fragSize,
                             uint16_t assocId, uint16_t pktId, const Address& addr, std::span<const uint8_t> data) {
  if (fragSize <= 0) return Errorf("tuic: no room for a fragment (fragment size %d)", fragSize);
  const size_t n = data.size();
  // Rounds up: 1171 bytes at 1170 each give 2340 / 1170 = 2. FRAG_TOTAL is one byte, hence the
  // limit of 255, checked before anything is sent.
  const size_t total = (n + size_t(fragSize) - 1) / size_t(fragSize);
  if (total > 255) return Errorf("tuic: %d bytes need more than 255 fragments of %d bytes", n, fragSize);
  const Address none = types::NoneAddress();
  for (size_t i = 0; i < total; i++) {
    auto slice = data.subspan(i * size_t(fragSize), std::min(size_t(fragSize), n - i * size_t(fragSize)));
    scratch.clear();
    WritePacket(scratch, assocId, pktId, uint8_t(total), uint8_t(i), i == 0 ? addr : none, slice);
    if (auto r = send(scratch); !r) return r;
  }
  return Ok();
}

Error quicStreamPacketConn::CheckSize(size_t n) const {
  // SIZE on the wire has 16 bits.
  if (n > 65535) return types::DatagramTooLarge(65535);
  return Error();
}

namespace {
// The native path sends synchronously on the loop, so one encoding buffer serves every write.
std::vector<uint8_t>& Scratch() {
  thread_local std::vector<uint8_t> b;
  return b;
}
}  // namespace

Result<void> quicStreamPacketConn::SendNative(std::span<const uint8_t> b, const Address& addr) {
  auto& conn = *options().quicConn;
  const DatagramSender send = [&conn](std::span<const uint8_t> d) { return conn.SendDatagram(d); };
  auto& scratch = Scratch();
  const uint16_t pktId = NewPacketID();
  const int max = options().maxUdpRelayPacketSize;
  Result<void> r;
  if (max < int(b.size())) {
    r = fragWriteNative(send, scratch, max, connId_, pktId, addr, b);
  } else {
    scratch.clear();
    WritePacket(scratch, connId_, pktId, 1, 0, addr, b);
    r = conn.SendDatagram(scratch);
  }
  if (!r) {
    if (auto* tl = As<component::quic::DatagramTooLargeError>(r.error())) {
      // The retry keeps pktId and takes its size from the limit the connection reports: a
      // max_payload of 1200 gives 1200 - 27 = 1173. At 27 or less the result is not positive and
      // fragWriteNative refuses it.
      r = fragWriteNative(send, scratch, int(tl->max_payload) - HeaderReserveV5, connId_, pktId, addr, b);
    }
  }
  return r;
}

void quicStreamPacketConn::EncodePacket(std::vector<uint8_t>& out, const Address& addr, std::span<const uint8_t> b) {
  WritePacket(out, connId_, NewPacketID(), 1, 0, addr, b);
}

}  // namespace engine::transport::tuic::v5
