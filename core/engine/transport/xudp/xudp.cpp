/*
 * Carries UDP datagrams as frames on one stream, in two ways that share an address codec. The flow
 * made by NewPacketConn writes frames for session 0 from a pooled buffer and loops over incoming
 * frames until one yields a datagram. EncodeFrame and ReadFrame instead convert one whole frame,
 * with any session id, to and from a value. The flow keeps two things between calls: whether its
 * opening frame has been built, and the last address a received frame named.
 */
#include "core/engine/transport/xudp/xudp.h"

#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/packetaddr/packetaddr.h"

namespace engine::transport::xudp {

namespace {

// A 16-bit length is at most 65535, so any metadata block or datagram that ReadFrom reads whole
// fits in here.
constexpr size_t kScratch = 65536;

// Hands the buffer back to the pool when the scope ends, so every early co_return below releases
// it too.
struct XudpScratch {
  common::pool::Bytes b;
  XudpScratch() : b(common::pool::Get(int64_t(kScratch))) {}
  ~XudpScratch() {
    if (b.data()) (void)common::pool::Put(std::move(b));
  }
};

uint16_t XudpBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

class xudpConn final : public PacketConn {
 public:
  // last_ copies the member dest_, since the parameter has been moved from by then; this needs
  // dest_ to be declared before last_. Until a frame names an address, datagrams are reported as
  // coming from dest.
  xudpConn(ConnPtr c, NetAddr dest, GlobalID gid) : c_(std::move(c)), dest_(std::move(dest)), last_(dest_), gid_(gid) {}

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  NetAddr dest_, last_;
  GlobalID gid_;
  bool opened_ = false;
};

// Metadata is built from offset 2 because its length is known only after the address is written.
// To an IPv4 target the first frame has 4 + 1 + 7 + 8 = 20 bytes of metadata, a later one 12.
awaitable<Result<size_t>> xudpConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  if (b.size() > 65535) co_return NewError("xudp: packet too large");
  if (!addr) addr = dest_;
  XudpScratch s;
  uint8_t* p = s.b.data();
  size_t n = 2;
  p[n++] = 0;  // session 0
  p[n++] = 0;
  p[n++] = opened_ ? kStatusKeep : kStatusNew;
  p[n++] = kOptionData;
  p[n++] = kNetworkUDP;
  auto a = PutAddress(p + n, addr);
  if (!a) co_return a.error();
  n += *a;
  // The id counts as metadata, so it has to go in before the length is computed.
  if (!opened_) {
    std::memcpy(p + n, gid_.data(), gid_.size());
    n += gid_.size();
  }
  size_t meta = n - 2;
  p[0] = uint8_t(meta >> 8);
  p[1] = uint8_t(meta);
  p[n++] = uint8_t(b.size() >> 8);
  p[n++] = uint8_t(b.size());
  // Header and datagram share the scratch, so the real limit is below 65535: a Keep frame to an
  // IPv4 target has 16 bytes of header, leaving 65520.
  if (n + b.size() > kScratch) co_return NewError("xudp: packet too large");
  std::memcpy(p + n, b.data(), b.size());
  n += b.size();
  // Set only after every check has passed, so a rejected datagram leaves the next one to open the
  // session, and before the await, so a write begun meanwhile sends Keep.
  opened_ = true;
  auto w = co_await c_->Write(std::span<const uint8_t>(p, n));
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Result<Datagram>> xudpConn::ReadFrom(std::span<uint8_t> b) {
  XudpScratch s;
  uint8_t* p = s.b.data();
  for (;;) {
    uint8_t lb[2];
    if (auto r = co_await ReadFull(*c_, std::span(lb, 2)); !r) co_return r.error();
    size_t metaLen = XudpBE16(lb);
    // Session id, status and option take four bytes, and p[2] and p[3] are read without a further
    // check.
    if (metaLen < 4) co_return Errorf("xudp: invalid metadata length %d", int(metaLen));
    if (auto r = co_await ReadFull(*c_, std::span(p, metaLen)); !r) co_return r.error();
    uint8_t status = p[2], option = p[3];
    bool discard = false;
    switch (status) {
      case kStatusNew:
      case kStatusKeep:
        // The address is stored even if the frame has no data, and it stays in force for later
        // frames that name none.
        if (metaLen > 4 && p[4] == kNetworkUDP) {
          auto a = ParseAddress(std::span<const uint8_t>(p + 5, metaLen - 5));
          if (!a) co_return a.error();
          last_ = std::move(a->first);
        }
        break;
      // A keep-alive may carry data, which must still be read off the stream or the next frame
      // would start in the middle of it.
      case kStatusKeepAlive:
        discard = true;
        break;
      case kStatusEnd:
        co_return ErrEOF;
      default:
        co_return Errorf("xudp: unknown frame status %d", int(status));
    }
    if (!(option & kOptionData)) continue;
    if (auto r = co_await ReadFull(*c_, std::span(lb, 2)); !r) co_return r.error();
    size_t n = XudpBE16(lb);
    // A datagram longer than the caller's buffer is cut, as a socket would.
    if (n <= b.size()) {
      if (auto r = co_await ReadFull(*c_, b.first(n)); !r) co_return r.error();
    } else {
      // The whole datagram is drained into the scratch, overwriting metadata no longer needed, so
      // that the stream stays at a frame boundary after the cut.
      if (auto r = co_await ReadFull(*c_, std::span(p, n)); !r) co_return r.error();
      std::memcpy(b.data(), p, b.size());
      n = b.size();
    }
    if (discard) continue;
    co_return Datagram{n, last_};
  }
}

}  // namespace

PacketConnPtr NewPacketConn(ConnPtr stream, NetAddr dest, GlobalID gid) {
  return std::make_shared<xudpConn>(std::move(stream), std::move(dest), gid);
}

namespace {
// XUDP numbers the name and IPv6 forms the other way round.
constexpr packetaddr::PortFirstForm kXudpForm{1, 3, 2, "xudp", "invalid host name", "empty host name"};
}  // namespace

Result<size_t> PutAddress(uint8_t* out, const NetAddr& addr) { return packetaddr::PutPortFirst(out, addr, kXudpForm); }

Result<std::pair<NetAddr, size_t>> ParseAddress(std::span<const uint8_t> b) { return packetaddr::ParsePortFirst(b, kXudpForm); }

Result<std::vector<uint8_t>> EncodeFrame(const Frame& f) {
  if (f.data.size() > 65535) return NewError("xudp: packet too large");
  // Room for the largest frame: length, fixed fields, network byte, address of up to 259 bytes,
  // id, data length and data. The final resize trims what was not used.
  std::vector<uint8_t> out(2 + 4 + 1 + 259 + 8 + 2 + f.data.size());
  uint8_t* p = out.data();
  size_t n = 2;
  p[n++] = uint8_t(f.session >> 8);
  p[n++] = uint8_t(f.session);
  p[n++] = f.status;
  p[n++] = f.option;
  if (f.addr) {
    p[n++] = kNetworkUDP;
    auto a = PutAddress(p + n, f.addr);
    if (!a) return a.error();
    n += *a;
  }
  if (f.gid) {
    std::memcpy(p + n, f.gid->data(), 8);
    n += 8;
  }
  p[0] = uint8_t((n - 2) >> 8);
  p[1] = uint8_t(n - 2);
  // Without the data option, f.data is left out of the frame even when it is not empty.
  if (f.option & kOptionData) {
    p[n++] = uint8_t(f.data.size() >> 8);
    p[n++] = uint8_t(f.data.size());
    std::memcpy(p + n, f.data.data(), f.data.size());
    n += f.data.size();
  }
  out.resize(n);
  return out;
}

awaitable<Result<Frame>> ReadFrame(Conn& c) {
  uint8_t lb[2];
  if (auto r = co_await ReadFull(c, std::span(lb, 2)); !r) co_return r.error();
  size_t metaLen = XudpBE16(lb);
  if (metaLen < 4) co_return Errorf("xudp: invalid metadata length %d", int(metaLen));
  std::vector<uint8_t> meta(metaLen);
  if (auto r = co_await ReadFull(c, meta); !r) co_return r.error();
  Frame f;
  f.session = XudpBE16(meta.data());
  f.status = meta[2];
  f.option = meta[3];
  if (metaLen > 4 && meta[4] == kNetworkUDP) {
    auto a = ParseAddress(std::span<const uint8_t>(meta).subspan(5));
    if (!a) co_return a.error();
    f.addr = std::move(a->first);
    // Offset just past the address. An IPv4 address takes 7 bytes, so rest is 12 and an id is
    // taken only if the metadata has at least 20 bytes.
    size_t rest = 5 + a->second;
    if (f.status == kStatusNew && metaLen >= rest + 8) {
      GlobalID g{};
      std::memcpy(g.data(), meta.data() + rest, 8);
      f.gid = g;
    }
  }
  if (f.option & kOptionData) {
    if (auto r = co_await ReadFull(c, std::span(lb, 2)); !r) co_return r.error();
    f.data.resize(XudpBE16(lb));
    if (!f.data.empty()) {
      if (auto r = co_await ReadFull(c, f.data); !r) co_return r.error();
    }
  }
  co_return f;
}

}  // namespace engine::transport::xudp
