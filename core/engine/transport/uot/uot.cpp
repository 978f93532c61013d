/*
 * Frames UDP datagrams on a byte stream and reads them back, for the client flow and for the
 * server side. Both directions share the datagram layout of address, two-byte big-endian length
 * and payload, so ClientConn reads its answers with the same ReadPacket a server uses. A version 2
 * client puts a request in front of its first datagram; the server must take it with ReadRequest
 * before the first ReadPacket, or the request's bytes would be read as an address. After an error
 * in the middle of a frame the stream position is no longer at a frame boundary.
 */
#include "core/engine/transport/uot/uot.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::uot {

namespace {

// Address type, name length, a 255-byte name, port and payload length: 261 bytes, the largest head
// in front of a payload.
constexpr size_t kMaxHead = 1 + 1 + 255 + 2 + 2;
constexpr size_t kMaxPayload = 0xFFFF;
const Error ErrBadAddr = NewError("uot: invalid address");

// The address as this framing writes it: socks=true for the request's SOCKS form (1, 4, 3),
// else the datagram form (0, 1, 2).
Result<size_t> PutAddr(uint8_t* out, const NetAddr& a, bool socks) {
  // The type values must match the ones ReadAddr maps back: 0 for IPv4, 1 for IPv6 and 2 for a
  // domain in the datagram form.
  auto n = socks5::PutAddr(out, a, socks ? socks5::AddrTypes{} : socks5::AddrTypes{0, 2, 1});
  if (!n) return ErrBadAddr;
  return n;
}

awaitable<Result<NetAddr>> ReadAddr(Conn& c, bool socks) {
  uint8_t t[1];
  if (auto r = co_await ReadFull(c, t); !r) co_return r.error();
  uint8_t b[256 + 2];
  // The same byte means different things in the two forms: 1 is IPv4 in a request but IPv6 in a
  // datagram. Here kind is 4 or 6 for an IP, 0 for a domain and -1 for an unknown type.
  int kind = socks ? (t[0] == 1 ? 4 : t[0] == 4 ? 6 : t[0] == 3 ? 0 : -1)
                   : (t[0] == 0 ? 4 : t[0] == 1 ? 6 : t[0] == 2 ? 0 : -1);
  if (kind < 0) co_return ErrBadAddr;
  if (kind == 0) {
    uint8_t l[1];
    if (auto r = co_await ReadFull(c, l); !r) co_return r.error();
    // The name and its port are read together, at most 255 + 2 bytes, which fits b.
    if (auto r = co_await ReadFull(c, std::span(b, l[0] + 2)); !r) co_return r.error();
    std::string host(reinterpret_cast<const char*>(b), l[0]);
    // For "dns.example" the length is 11, so the port is in b[11] and b[12]: 0x03 and 0x55 give
    // 853.
    uint16_t port = uint16_t((b[l[0]] << 8) | b[l[0] + 1]);
    // A domain that is really an IP literal comes back as a plain IP address.
    if (auto ip = IP::Parse(host)) co_return NetAddr("udp", AddrPort(*ip, port));
    co_return NetAddr::Host("udp", std::move(host), port);
  }
  size_t len = kind == 4 ? 4 : 16;
  if (auto r = co_await ReadFull(c, std::span(b, len + 2)); !r) co_return r.error();
  IP ip = IP::FromBytes(std::span<const uint8_t>(b, len));
  co_return NetAddr("udp", AddrPort(ip, uint16_t((b[len] << 8) | b[len + 1])));
}

class ClientConn final : public engine::PacketConn {
 public:
  ClientConn(ConnPtr stream, int version, NetAddr destination)
      : c_(std::move(stream)), request_(version == kVersion2), dest_(std::move(destination)) {}

  // Builds the request, if still due, and the datagram in one pooled buffer and sends them with
  // one stream write. Errors are collected in out instead of returned at once, so the buffer goes
  // back to the pool on those paths too.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (b.size() > kMaxPayload) co_return NewError("uot: datagram too large");
    // Two heads are reserved because the first version 2 write carries two addresses: flag and
    // destination, then the datagram's own address and length.
    auto buf = common::pool::Get(int64_t(2 * kMaxHead + b.size()));
    uint8_t* p = buf.data();
    size_t n = 0;
    Result<size_t> out = b.size();
    if (request_) {
      p[n++] = 0;  // not connect mode: every datagram names its address
      auto a = PutAddr(p + n, dest_, true);
      if (!a) out = a.error();
      else n += *a;
    }
    // This tests for an error, not for the size, so an empty datagram is still sent with length 0.
    if (out) {
      auto a = PutAddr(p + n, addr, false);
      if (!a) out = a.error();
      else n += *a;
    }
    if (out) {
      p[n++] = uint8_t(b.size() >> 8);
      p[n++] = uint8_t(b.size());
      if (!b.empty()) std::memcpy(p + n, b.data(), b.size());
      n += b.size();
      auto w = co_await c_->Write(std::span<const uint8_t>(p, n));
      // The request counts as sent only after a successful write; after a failed one the next call
      // puts it in front again.
      if (!w) out = w.error();
      else request_ = false;
    }
    (void)common::pool::Put(std::move(buf));
    co_return out;
  }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { co_return co_await ReadPacket(*c_, b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  bool request_;
  NetAddr dest_;
};

}  // namespace

std::string_view MagicAddress(int version) { return version == kVersion2 ? kMagicAddress : kLegacyMagicAddress; }

PacketConnPtr NewClientConn(ConnPtr stream, int version, NetAddr destination) {
  return std::make_shared<ClientConn>(std::move(stream), version, std::move(destination));
}

awaitable<Result<Request>> ReadRequest(Conn& c) {
  uint8_t f[1];
  if (auto r = co_await ReadFull(c, f); !r) co_return r.error();
  auto a = co_await ReadAddr(c, true);
  if (!a) co_return a.error();
  co_return Request{f[0] != 0, std::move(*a)};
}

awaitable<Result<Datagram>> ReadPacket(Conn& c, std::span<uint8_t> b) {
  auto a = co_await ReadAddr(c, false);
  if (!a) co_return a.error();
  uint8_t l[2];
  if (auto r = co_await ReadFull(c, l); !r) co_return r.error();
  size_t len = (size_t(l[0]) << 8) | l[1];
  // With a 100-byte buffer and a 3000-byte datagram, n is 100 and the loop below drops 2900 bytes
  // in five rounds of 512 and one of 340. The caller gets n = 100 and no sign of the cut.
  size_t n = std::min(len, b.size());
  if (auto r = co_await ReadFull(c, b.first(n)); !r) co_return r.error();
  // The part that does not fit is read and dropped, so the framing stays in step.
  uint8_t scratch[512];
  for (size_t left = len - n; left > 0;) {
    size_t k = std::min(left, sizeof scratch);
    if (auto r = co_await ReadFull(c, std::span(scratch, k)); !r) co_return r.error();
    left -= k;
  }
  co_return Datagram{n, std::move(*a)};
}

awaitable<Result<void>> WritePacket(Conn& c, std::span<const uint8_t> payload, const NetAddr& addr) {
  // The length field has two bytes, so a larger payload could not be described and is refused
  // before anything is written.
  if (payload.size() > kMaxPayload) co_return NewError("uot: datagram too large");
  auto buf = common::pool::Get(int64_t(kMaxHead + payload.size()));
  Result<void> out = Ok();
  auto a = PutAddr(buf.data(), addr, false);
  if (!a) {
    out = a.error();
  } else {
    size_t n = *a;
    buf.data()[n++] = uint8_t(payload.size() >> 8);
    buf.data()[n++] = uint8_t(payload.size());
    if (!payload.empty()) std::memcpy(buf.data() + n, payload.data(), payload.size());
    auto w = co_await c.Write(std::span<const uint8_t>(buf.data(), n + payload.size()));
    if (!w) out = w.error();
  }
  (void)common::pool::Put(std::move(buf));
  co_return out;
}

}  // namespace engine::transport::uot
