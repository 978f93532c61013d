/*
 * Carries UDP datagrams over a byte stream. Each frame is two big-endian 16-bit lengths, for
 * address and payload, then the address and the payload themselves. WriteDatagram builds frames,
 * and both readers share one header routine that stops just before the payload, which they must
 * then consume to reach the next frame. UoTPacketConn adds socket-address parsing on reads and a
 * lock on writes.
 */
#include "core/engine/transport/sudoku/uot.h"

#include "core/engine/log/log.h"
#include "core/engine/transport/sudoku/config.h"

namespace engine::transport::sudoku {
namespace {

// Reads in pieces of up to 4096 bytes, so the largest payload, 65535 bytes, takes 16 reads without
// a heap buffer.
awaitable<Result<void>> Discard(Conn* r, size_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    const size_t k = std::min(n, sizeof buf);
    if (auto x = co_await ReadFull(*r, std::span(buf, k)); !x) co_return x.error();
    n -= k;
  }
  co_return Ok();
}

}  // namespace

// Sizes are checked before the first write, so a refused datagram puts nothing on the stream. The
// payload is only borrowed and must stay valid until the coroutine ends.
awaitable<Result<void>> WriteDatagram(Conn* w, std::string address, std::span<const uint8_t> payload) {
  auto addr = EncodeAddress(address);
  if (!addr) co_return Errorf("encode address: %w", addr.error());
  if (addr->empty() || addr->size() > 65535) co_return Errorf("address too long: %d", int(addr->size()));
  if (payload.size() > 65535) co_return Errorf("payload too large: %d", int(payload.size()));
  // A 7-byte address with a 300-byte payload gives 00 07 01 2C.
  const uint8_t h[4] = {uint8_t(addr->size() >> 8), uint8_t(addr->size()), uint8_t(payload.size() >> 8),
                        uint8_t(payload.size())};
  if (auto r = co_await w->Write(h); !r) co_return r.error();
  if (auto r = co_await w->Write(*addr); !r) co_return r.error();
  if (auto r = co_await w->Write(payload); !r) co_return r.error();
  co_return Ok();
}

awaitable<Result<DatagramHeader>> readDatagramHeaderAndAddress(Conn* r) {
  uint8_t h[4];
  if (auto x = co_await ReadFull(*r, h); !x) co_return x.error();
  const size_t alen = size_t(h[0]) << 8 | h[1];
  if (alen == 0) co_return Errorf("invalid address length: %d", int(alen));
  std::vector<uint8_t> a(alen);
  if (auto x = co_await ReadFull(*r, a); !x) co_return x.error();
  auto text = DecodeAddress(a, nullptr);
  if (!text) co_return Errorf("decode address: %w", text.error());
  co_return DatagramHeader{*text, size_t(h[2]) << 8 | h[3]};
}

awaitable<Result<Datagram2>> ReadDatagram(Conn* r) {
  auto h = co_await readDatagramHeaderAndAddress(r);
  if (!h) co_return h.error();
  Datagram2 d{h->address, std::vector<uint8_t>(h->length)};
  if (!d.payload.empty()) {
    if (auto x = co_await ReadFull(*r, d.payload); !x) co_return x.error();
  }
  co_return d;
}

awaitable<Result<engine::Datagram>> UoTPacketConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    auto h = co_await readDatagramHeaderAndAddress(conn_.get());
    if (!h) co_return h.error();
    std::optional<AddrPort> addr;
    Error parse_err;
    if (auto hp = SplitHostPort(h->address); hp) {
      auto ip = IP::Parse(hp->first);
      uint32_t port = 0;
      // Five digits at most keep a numeric port within 99999, which uint32_t holds; the range
      // check follows below.
      bool ok = !hp->second.empty() && hp->second.size() <= 5;
      for (char c : hp->second) ok = ok && c >= '0' && c <= '9', port = port * 10 + uint32_t(c - '0');
      if (ip && ok && port <= 65535) {
        addr = AddrPort(*ip, uint16_t(port));
      } else {
        parse_err = Errorf("ParseAddrPort(%q): not an IP literal with port", h->address);
      }
    } else {
      parse_err = hp.error();
    }
    // An oversized datagram is dropped whole, not cut short, and the stream then stands at the
    // next frame. This check precedes the address check, so it also reports datagrams whose
    // address is bad.
    if (b.size() < h->length) {
      if (auto d = co_await Discard(conn_.get(), h->length); !d) co_return d.error();
      co_return ErrShortBuffer;
    }
    if (!addr) {
      if (auto d = co_await Discard(conn_.get(), h->length); !d) co_return d.error();
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address %s: %v", h->address, parse_err);
      // A bad address costs just its own datagram; the caller keeps waiting for a usable one.
      continue;
    }
    if (h->length > 0) {
      if (auto x = co_await ReadFull(*conn_, b.first(h->length)); !x) co_return x.error();
    }
    co_return engine::Datagram{h->length, NetAddr("udp", *addr)};
  }
}

awaitable<Result<size_t>> UoTPacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  if (!addr) co_return NewError("address is nil");
  // A frame takes three writes, so the lock is held across them to stop concurrent senders from
  // mixing their frames.
  auto guard = co_await writeMu_.Lock();
  if (auto w = co_await WriteDatagram(conn_.get(), addr.String(), b); !w) co_return w.error();
  co_return b.size();
}

}  // namespace engine::transport::sudoku
