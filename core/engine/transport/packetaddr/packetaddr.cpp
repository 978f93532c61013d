/*
 * Lets one UDP flow to a single marker destination reach many peers by carrying each datagram's
 * address inside its payload. The wrapper made by NewConn encodes the address before the payload
 * on a write; on a read it parses the address off and moves the payload to the front of the
 * caller's buffer. Both directions end in PutPortFirst and ParsePortFirst, which take their type
 * numbers and error texts from a PortFirstForm, so another encoding can share them.
 */
#include "core/engine/transport/packetaddr/packetaddr.h"

#include <cstring>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/pool/pool.h"

namespace engine::transport::packetaddr {

namespace {

constexpr size_t kPacketScratch = 65536;
// The longest form is a name: port, type, length byte and 255 name bytes, 259 in all; IPv6 needs
// 19.
constexpr size_t kMaxAddress = 2 + 1 + 1 + 255;

class packetAddrConn final : public common::buf::WrapperPacketConn<PacketConn> {
 public:
  using WrapperPacketConn::WrapperPacketConn;

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto d = co_await pc_->ReadFrom(b);
    if (!d) co_return d.error();
    auto a = ParseAddress(b.first(d->n));
    if (!a) co_return a.error();
    size_t n = d->n - a->second;
    // Source and target overlap, so memcpy would not do. The inner read also puts the address in
    // b, so b needs room for it besides the payload.
    std::memmove(b.data(), b.data() + a->second, n);
    co_return Datagram{n, std::move(a->first)};
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    // The limit is 65536 - 259 = 65277 bytes, so the payload fits behind the longest address.
    // Checking before the pool is used leaves nothing to give back here.
    if (b.size() > kPacketScratch - kMaxAddress) co_return NewError("packetaddr: packet too large");
    auto bytes = common::pool::Get(int64_t(kPacketScratch));
    uint8_t* p = bytes.data();
    auto n = PutAddress(p, addr);
    if (!n) {
      (void)common::pool::Put(std::move(bytes));
      co_return n.error();
    }
    std::memcpy(p + *n, b.data(), b.size());
    auto w = co_await pc_->WriteTo(std::span<const uint8_t>(p, *n + b.size()), MagicDestination());
    (void)common::pool::Put(std::move(bytes));
    if (!w) co_return w.error();
    // Callers get the payload's size, without the address bytes sent before it.
    co_return b.size();
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
};

uint16_t PacketAddrBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

NetAddr MagicDestination() { return NetAddr::Host("udp", std::string(kSeqPacketMagicAddress), kMagicPort); }

PacketConnPtr NewConn(PacketConnPtr inner) { return std::make_shared<packetAddrConn>(std::move(inner)); }

Result<size_t> PutPortFirst(uint8_t* out, const NetAddr& addr, const PortFirstForm& form) {
  size_t n = 0;
  out[n++] = uint8_t(addr.Port() >> 8);
  out[n++] = uint8_t(addr.Port());
  if (addr.IsIP()) {
    // An IPv4-mapped IPv6 address is written in the 4-byte form.
    IP ip = addr.IPValue().Unmap();
    out[n++] = ip.Is4() ? form.ipv4 : form.ipv6;
    auto bytes = ip.Bytes();
    std::memcpy(out + n, bytes.data(), bytes.size());
    return n + bytes.size();
  }
  const auto& host = addr.HostName();
  // The length must fit one byte. The port is already in out when this fails.
  if (host.empty() || host.size() > 255) return Errorf("%s: %s %q", form.prefix, form.badName, host);
  out[n++] = form.name;
  out[n++] = uint8_t(host.size());
  std::memcpy(out + n, host.data(), host.size());
  return n + host.size();
}

Result<std::pair<NetAddr, size_t>> ParsePortFirst(std::span<const uint8_t> b, const PortFirstForm& form) {
  const auto short_ = [&] { return Errorf("%s: short address", form.prefix); };
  if (b.size() < 3) return short_();
  const uint16_t port = PacketAddrBE16(b.data());
  const uint8_t type = b[2];
  if (type == form.ipv4) {
    if (b.size() < 7) return short_();
    return std::pair{NetAddr("udp", AddrPort(IP::From4(b.subspan<3, 4>()), port)), size_t(7)};
  }
  if (type == form.ipv6) {
    if (b.size() < 19) return short_();
    return std::pair{NetAddr("udp", AddrPort(IP::From16(b.subspan<3, 16>()), port)), size_t(19)};
  }
  if (type == form.name) {
    // The first test guards the read of b[3]: length 4 with one name byte gives 5 < 8, a short
    // address.
    if (b.size() < 4 || b.size() < 4 + size_t(b[3])) return short_();
    const size_t len = b[3];
    if (len == 0) return Errorf("%s: %s", form.prefix, form.emptyName);
    return std::pair{NetAddr::Host("udp", std::string(reinterpret_cast<const char*>(b.data() + 4), len), port), 4 + len};
  }
  return Errorf("%s: unknown address type %d", form.prefix, int(type));
}

Result<size_t> PutAddress(uint8_t* out, const NetAddr& addr) { return PutPortFirst(out, addr, kPacketAddrForm); }

Result<std::pair<NetAddr, size_t>> ParseAddress(std::span<const uint8_t> b) { return ParsePortFirst(b, kPacketAddrForm); }

}  // namespace engine::transport::packetaddr
