/*
 * Carries UDP datagrams over a byte stream. Each one travels between a start and an end byte with
 * a two-byte big-endian length, and inside the frame a SOCKS5 UDP header names the peer. On the
 * way out UDPAssociateConn builds that header and WriteParts sends header and payload as one
 * frame; on the way in PacketOverStream strips the frame and UDPAssociateConn decodes the rest in
 * the caller's buffer. Reads share a broken flag that is never cleared here: once framing is lost,
 * later reads fail at once.
 */
#include "core/engine/adapter/outbound/mieru/framing.h"

#include <cstring>

namespace engine::adapter::outbound::mieru {

namespace socks5 = transport::socks5;

const Error ErrFraming = NewError("mieru datagram framing is broken");
const Error ErrDatagramTooLarge = NewError("mieru datagram is longer than 65535 bytes");

namespace {

// Inside a frame the stream may not simply end.
Error InsideFrame(const Error& e) { return Is(e, ErrEOF) ? ErrUnexpectedEOF : e; }

}  // namespace

// Four bytes more than the largest datagram: start byte, two length bytes and end byte.
PacketOverStream::PacketOverStream(ConnPtr stream) : stream_(std::move(stream)), out_(kMaxDatagram + 4) {}

// Reads and drops n bytes in pieces, so 5000 goes as 2048, 2048 and 904. This keeps the stream in
// step when a datagram is not wanted.
awaitable<Result<void>> PacketOverStream::skip(size_t n) {
  std::array<uint8_t, 2048> sink;
  while (n > 0) {
    const size_t step = std::min(n, sink.size());
    if (auto r = co_await ReadFull(*stream_, std::span(sink.data(), step)); !r) co_return r.error();
    n -= step;
  }
  co_return Ok();
}

awaitable<Result<Datagram>> PacketOverStream::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    if (broken_) co_return ErrFraming;
    std::array<uint8_t, 3> head;
    // Only a time-out before the first byte of a frame leaves the stream in step; after any
    // other failure, or inside a frame, nothing more can be read as frames.
    auto first = co_await stream_->Read(std::span(head.data(), 1));
    if (!first) {
      if (!IsTimeout(first.error())) broken_ = true;
      co_return first.error();
    }
    if (head[0] != kFrameStart) {
      broken_ = true;
      co_return ErrFraming;
    }
    auto inside = [this](const Error& e) {
      broken_ = true;
      return InsideFrame(e);
    };
    if (auto r = co_await ReadFull(*stream_, std::span(head.data() + 1, 2)); !r) co_return inside(r.error());
    const size_t n = size_t(head[1]) << 8 | head[2];
    // A datagram larger than the caller's buffer is dropped whole, never cut short, and the loop
    // goes on to the next frame.
    const bool fits = n <= b.size();
    if (fits) {
      if (auto r = co_await ReadFull(*stream_, b.first(n)); !r) co_return inside(r.error());
    } else if (auto r = co_await skip(n); !r) {
      co_return inside(r.error());
    }
    uint8_t end = 0;
    if (auto r = co_await ReadFull(*stream_, std::span(&end, 1)); !r) co_return inside(r.error());
    if (end != kFrameEnd) {
      broken_ = true;
      co_return ErrFraming;
    }
    if (fits) co_return Datagram{n, stream_->RemoteAddr()};
  }
}

awaitable<Result<size_t>> PacketOverStream::WriteParts(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  const size_t n = head.size() + body.size();
  if (n > kMaxDatagram) co_return ErrDatagramTooLarge;
  // Held until the stream write ends, because all writers share out_ and a second frame must not
  // land inside the first.
  auto guard = co_await writeMu_.Lock();
  out_[0] = kFrameStart;
  out_[1] = uint8_t(n >> 8);
  out_[2] = uint8_t(n);
  if (!head.empty()) std::memcpy(out_.data() + 3, head.data(), head.size());
  if (!body.empty()) std::memcpy(out_.data() + 3 + head.size(), body.data(), body.size());
  out_[3 + n] = kFrameEnd;
  auto w = co_await stream_->Write(std::span<const uint8_t>(out_.data(), n + 4));
  if (!w) co_return w.error();
  // Reports the payload alone, so the caller does not see the header bytes in its count.
  co_return body.size();
}

awaitable<Result<size_t>> PacketOverStream::WriteTo(std::span<const uint8_t> b, NetAddr) {
  return WriteParts({}, b);
}

NetAddr SocksAddrToNetAddr(socks5::AddrView a) {
  if (a.empty()) return {};
  if (a[0] == socks5::kAtypDomainName) {
    // Type, length byte and port make up the extra 4: "a.bc" needs 8 bytes.
    if (a.size() < 2 || a.size() != size_t(a[1]) + 4) return {};
    const uint16_t port = uint16_t(a[a.size() - 2] << 8 | a[a.size() - 1]);
    return NetAddr::Host("udp", std::string(reinterpret_cast<const char*>(a.data() + 2), a[1]), port);
  }
  auto ap = socks5::AddrUDPAddr(a);
  if (!ap) return {};
  return NetAddr("udp", *ap);
}

Result<size_t> PutUDPHeader(std::span<uint8_t, 3 + socks5::kMaxAddrLen> out, const NetAddr& addr) {
  out[0] = out[1] = out[2] = 0;
  auto n = socks5::PutAddr(out.data() + 3, addr);
  if (!n) return n.error();
  return 3 + *n;
}

awaitable<Result<Datagram>> UDPAssociateConn::ReadFrom(std::span<uint8_t> b) {
  auto d = co_await pc_->ReadFrom(b);
  if (!d) co_return d.error();
  auto p = socks5::DecodeUDPPacket(b.first(d->n));
  if (p.err) co_return p.err;
  // Taken before the move below, which overwrites the header bytes that p.addr views.
  NetAddr from = SocksAddrToNetAddr(p.addr);
  const size_t n = p.payload.size();
  std::memmove(b.data(), p.payload.data(), n);
  co_return Datagram{n, std::move(from)};
}

awaitable<Result<size_t>> UDPAssociateConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  std::array<uint8_t, 3 + socks5::kMaxAddrLen> head;
  auto n = PutUDPHeader(head, addr);
  if (!n) co_return n.error();
  co_return co_await pc_->WriteParts(std::span(head.data(), *n), b);
}

}  // namespace engine::adapter::outbound::mieru
