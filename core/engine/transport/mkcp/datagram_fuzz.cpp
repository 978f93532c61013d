// Datagrams from a peer: the first byte picks the protection (checksum or seed), the disguise
// header, and whether the rest arrives as it is or is first sealed here (so the segment parser
// behind the protection is reached); the segments then go into a connection.
//
// What we sealed opens again, and its segments, written out again, are the bytes they were
// read from, in order.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "core/engine/transport/mkcp/conn.h"

namespace mk = engine::transport::mkcp;

namespace {

class NullCarrier final : public mk::Carrier {
 public:
  engine::awaitable<engine::Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  void Close() override {}
};

}  // namespace

static int FuzzMkcpDatagram(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::array<std::string_view, 6> kHeaders = {"", "srtp", "utp", "wechat-video", "dtls", "wireguard"};
  const uint8_t mode = data[0];
  mk::Config cfg;
  cfg.Header = std::string(kHeaders[(mode >> 1) % kHeaders.size()]);
  if (mode & 1) cfg.Seed = "fuzz seed";
  auto security = mk::NewSecurity(cfg);
  if (!security) return 0;
  auto header = mk::NewPacketHeader(cfg.Header);
  std::vector<uint8_t> d;
  if (mode & 0x80) {
    // header, nonce, then the rest sealed
    const size_t h = header->Size(), nonce = (*security)->NonceSize();
    d.resize(h + nonce + (size - 1) + (*security)->Overhead());
    header->Serialize(d.data());
    std::fill(d.begin() + long(h), d.begin() + long(h + nonce), uint8_t(7));
    (*security)->Seal({d.data() + h, nonce}, {data + 1, size - 1}, d.data() + h + nonce);
  } else {
    d.assign(data + 1, data + size);
  }
  mk::PacketReader reader(*security, header->Size());
  std::vector<mk::Segment> segs;
  reader.Read(d, segs);
  if (mode & 0x80) {
    std::vector<uint8_t> again;
    for (const auto& s : segs) {
      const size_t at = again.size();
      again.resize(at + s.ByteSize());
      s.Serialize(again.data() + at);
    }
    const std::span<const uint8_t> plain(data + 1, size - 1);
    if (again.size() > plain.size() || !std::equal(again.begin(), again.end(), plain.begin())) std::abort();
    if (!plain.empty() && segs.empty() && mk::ReadSegment(plain, nullptr)) std::abort();
  }
  static auto carrier = std::make_shared<NullCarrier>();
  mk::ConnOptions opts;
  opts.manualFlush = true;
  auto conn = mk::Conn::New({}, {}, segs.empty() ? 0 : segs.front().conv, carrier,
                            mk::PacketWriter(*security, mk::NewPacketHeader(cfg.Header), carrier), cfg, opts);
  conn->Input(segs);
  conn->Input(segs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzMkcpDatagram(data, size); }
