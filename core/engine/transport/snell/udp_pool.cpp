/*
 * Carries UDP datagrams over a Snell stream and recycles finished streams. On the client,
 * PacketConn encodes through WritePacket and decodes through ReadPacket; on the server,
 * ParseUDPRequest and WritePacketResponse are the mirror pair. Pool::GetContext wraps a stream in
 * a PoolConn, whose user marks the header as sent, ends writing, reads up to the peer's end marker
 * and closes. A stream that misses one of these steps is closed instead of pooled. The last steps
 * live in a shared Tail, because the end marker is written by a spawned task that may finish after
 * Close.
 */
#include "core/engine/transport/snell/udp_pool.h"

#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::transport::snell {

namespace {

constexpr size_t kChunk = kMaxFrame;  // 16383: one chunk or frame

// One piece: a frame of its own where the sink can write one, else a plain write.
awaitable<Result<size_t>> WriteOne(engine::Conn& w, std::span<const uint8_t> b) {
  if (auto* f = dynamic_cast<PacketFrameWriter*>(&w)) co_return co_await f->WritePacketFrame(b);
  co_return co_await w.Write(b);
}

}  // namespace

awaitable<Result<size_t>> WritePacket(engine::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload) {
  // Starts above kChunk, so an empty address, an unknown type or a domain address without its
  // length byte is refused below. That refusal is also what lets the later switch read addr[0] and
  // treat its default case as IPv6.
  size_t header = 16384;
  if (!addr.empty()) {
    if (addr[0] == socks5::kAtypIPv4) {
      header = 9;
    } else if (addr[0] == socks5::kAtypDomainName && addr.size() >= 2) {
      // Marker, length byte, host and two port bytes: a 10-byte host gives 14.
      header = size_t(addr[1]) + 4;
    } else if (addr[0] == socks5::kAtypIPv6) {
      header = 21;
    }
  }
  if (header >= kChunk) co_return NewError("snell UDP address too large");
  // header is below kChunk here, so the subtraction can't wrap. An IPv6 destination leaves 16383 -
  // 21 = 16362 payload bytes.
  if (payload.size() > kChunk - header) co_return NewError("snell UDP payload too large");
  auto buf = common::pool::GetForOverwrite(int64_t(header + payload.size()));
  uint8_t* p = buf.data();
  p[0] = 1;
  size_t at = 1;
  const Error invalid = NewError("snell UDP address invalid");
  switch (addr[0]) {
    case socks5::kAtypIPv4:
      if (addr.size() < 7) co_return invalid;
      // A zero where a host length would stand tells ParseUDPRequest that an IP version byte
      // follows.
      p[1] = 0;
      p[2] = 4;
      std::memcpy(p + 3, addr.data() + 1, 6);
      at = 9;
      break;
    case socks5::kAtypDomainName:
      if (addr.size() < size_t(addr[1]) + 4) co_return invalid;
      // The SOCKS form already has length, host and port in wire order, so one copy covers all
      // three.
      std::memcpy(p + 1, addr.data() + 1, size_t(addr[1]) + 3);
      at = size_t(addr[1]) + 4;
      break;
    default:
      if (addr.size() < 19) co_return invalid;
      p[1] = 0;
      p[2] = 6;
      std::memcpy(p + 3, addr.data() + 1, 18);
      at = 21;
  }
  if (!payload.empty()) std::memcpy(p + at, payload.data(), payload.size());
  auto n = co_await WriteOne(w, std::span<const uint8_t>(p, at + payload.size()));
  (void)common::pool::Put(std::move(buf));
  if (!n) co_return n.error();
  co_return payload.size();
}

awaitable<Result<ReadResult>> ReadPacket(engine::Conn& r, std::span<uint8_t> b) {
  auto buf = common::pool::GetForOverwrite(int64_t(kChunk + 1));
  // One Read is taken as one whole datagram; a short result is an error, not a reason to read on.
  auto n = co_await r.Read(std::span(buf.data(), kChunk + 1));
  if (!n) co_return n.error();
  const uint8_t* p = buf.data();
  const Error shortPacket = NewError("insufficient UDP length");
  if (*n == 0) co_return shortPacket;
  size_t header;
  ReadResult out{};
  if (p[0] == 4) {
    if (*n < 7) co_return shortPacket;
    header = 7;
    out.from = AddrPort(IP::From4(std::span<const uint8_t, 4>(p + 1, 4)), uint16_t(p[5] << 8 | p[6]));
  } else if (p[0] == 6) {
    if (*n < 19) co_return shortPacket;
    header = 19;
    out.from = AddrPort(IP::From16(std::span<const uint8_t, 16>(p + 1, 16)), uint16_t(p[17] << 8 | p[18]));
  } else {
    co_return NewError("ip version invalid");
  }
  // Payload beyond b is dropped, not kept for the next call: 2000 bytes read into 100 give n =
  // 100.
  out.n = std::min(b.size(), *n - header);
  if (out.n) std::memcpy(b.data(), p + header, out.n);
  (void)common::pool::Put(std::move(buf));
  co_return out;
}

Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> packet) {
  if (packet.size() < 2 || packet[0] != 1) return NewError("snell invalid UDP request");
  UDPRequest r;
  // Nonzero is the length of a host name; zero means an IP version byte comes next.
  const size_t n = packet[1];
  if (n > 0) {
    // A host request needs at least one payload byte, while the IP forms below accept an empty
    // payload.
    if (packet.size() <= n + 4) return NewError("snell invalid UDP domain request");
    r.host.assign(reinterpret_cast<const char*>(packet.data() + 2), n);
    r.port = uint16_t(packet[2 + n] << 8 | packet[3 + n]);
    r.payload = packet.subspan(n + 4);
    return r;
  }
  if (packet.size() < 3) return NewError("snell invalid UDP IP request");
  if (packet[2] == 4) {
    if (packet.size() < 9) return NewError("snell invalid UDP IPv4 request");
    r.ip = IP::From4(std::span<const uint8_t, 4>(packet.data() + 3, 4));
    r.port = uint16_t(packet[7] << 8 | packet[8]);
    r.payload = packet.subspan(9);
    return r;
  }
  if (packet[2] == 6) {
    if (packet.size() < 21) return NewError("snell invalid UDP IPv6 request");
    r.ip = IP::From16(std::span<const uint8_t, 16>(packet.data() + 3, 16)).Unmap();
    r.port = uint16_t(packet[19] << 8 | packet[20]);
    r.payload = packet.subspan(21);
    return r;
  }
  return NewError("snell invalid UDP address type");
}

awaitable<Result<size_t>> WritePacketResponse(engine::Conn& w, const NetAddr& from, std::span<const uint8_t> payload) {
  const socks5::Addr a = socks5::ParseAddrToSocksAddr(from);
  size_t header;
  if (!a.empty() && a[0] == socks5::kAtypIPv4 && a.size() >= 7) {
    header = 7;
  } else if (!a.empty() && a[0] == socks5::kAtypIPv6 && a.size() >= 19) {
    header = 19;
  } else {
    co_return NewError("snell UDP response address invalid");
  }
  auto buf = common::pool::GetForOverwrite(int64_t(header + payload.size()));
  uint8_t* p = buf.data();
  p[0] = header == 7 ? 4 : 6;
  // The SOCKS type byte is replaced by the 4 or 6 above; address and port follow unchanged, 6 or
  // 18 bytes.
  std::memcpy(p + 1, a.data() + 1, header - 1);
  if (!payload.empty()) std::memcpy(p + header, payload.data(), payload.size());
  auto n = co_await WriteOne(w, std::span<const uint8_t>(p, header + payload.size()));
  (void)common::pool::Put(std::move(buf));
  if (!n) co_return n.error();
  co_return payload.size();
}

awaitable<Result<Datagram>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  // Held across the whole read so that concurrent readers take turns. Writers use a separate lock,
  // so a read waiting for data doesn't hold them up.
  auto guard = co_await rmu_.Lock();
  auto r = co_await ReadPacket(*c_, b);
  if (!r) co_return r.error();
  co_return Datagram{r->n, NetAddr("udp", r->from)};
}

awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  auto guard = co_await wmu_.Lock();
  const socks5::Addr a = socks5::ParseAddrToSocksAddr(addr);
  co_return co_await WritePacket(*c_, a, b);
}

// A PoolConn dropped without Close still settles its stream; after an explicit Close this does
// nothing.
PoolConn::~PoolConn() { (void)Close(); }

awaitable<Result<size_t>> PoolConn::Read(std::span<uint8_t> b) {
  auto n = co_await snell_->Read(b);
  if (!n && Is(n.error(), shadowaead::ErrZeroChunk)) {
    // The peer's end marker is the proof Close needs to pool the stream. A user who closes before
    // reading this far gives up reuse.
    peerClosed_ = true;
    co_return ErrEOF;
  }
  co_return n;
}

// The end of a reused request runs after the zero chunk has gone out, so the stream is
// never handed to the next request with a write of this one still pending.
struct PoolConn::Tail {
  // The Tail holds its own references, so stream and pool outlive a PoolConn destroyed while the
  // end marker is still being written.
  SnellPtr snell;
  std::shared_ptr<Pool> pool;
  bool writing = false;       // the zero chunk is on its way
  bool writeFailed = false;
  bool closeRequested = false;
  bool peerClosed = false;
  bool done = false;

  void Finish() {
    // Called both by Close and by the end of the write; whichever comes last does the work, and
    // done keeps it to one time.
    if (done || writing || !closeRequested) return;
    done = true;
    if (!writeFailed && peerClosed && pool) {
      (void)snell->SetReadDeadline(kNoDeadline);
      // The stream is prepared before Put, since afterwards another request may own it.
      snell->ExpectReply();
      pool->Put(std::move(snell));
    } else {
      (void)snell->Close();
    }
  }
};

void PoolConn::CloseWriteStep() {
  std::call_once(closeWriteOnce_, [this] {
    // Moving to 2 also makes a late MarkHeaderSent fail, as that only changes 0 to 1.
    const int old = state_.exchange(2);
    // No request header was marked as sent, so the stream is closed rather than reused.
    if (old != 1) {
      closeWriteErr_ = snell_->Close();
      return;
    }
    reusable_ = true;
    tail_ = std::make_shared<Tail>();
    tail_->snell = snell_;
    tail_->pool = pool_;
    // Set before the spawn, so a Close that comes before the task has run leaves the finishing to
    // the task.
    tail_->writing = true;
    Spawn([](std::shared_ptr<Tail> t) -> awaitable<void> {
      // An empty write is the end marker. The Tail comes in as a parameter because it is then kept
      // in the coroutine's frame, while a capture would die with the temporary lambda.
      auto w = co_await t->snell->Write(std::span<const uint8_t>());
      t->writing = false;
      t->writeFailed = !w;
      t->Finish();
    }(tail_));
  });
}

Result<void> PoolConn::CloseWrite() {
  CloseWriteStep();
  return closeWriteErr_;
}

Result<void> PoolConn::Close() {
  std::call_once(closeOnce_, [this] {
    CloseWriteStep();
    if (!closeWriteErr_) {
      closeErr_ = closeWriteErr_;
      (void)snell_->Close();
      return;
    }
    // CloseWriteStep has already closed a stream that can't be reused.
    if (!reusable_) return;
    // Taken once, at close: an end marker the user didn't read by now doesn't count.
    tail_->peerClosed = peerClosed_;
    tail_->closeRequested = true;
    tail_->Finish();
  });
  return closeErr_;
}

Pool::Pool(Factory factory, component::pool::Clock clock)
    : pool_(std::move(factory), component::pool::WithSize(10), component::pool::WithAge(15000),
            component::pool::WithClock(std::move(clock)),
            component::pool::WithEvict<SnellPtr>([](SnellPtr s) { (void)s->Close(); })) {}

std::shared_ptr<Pool> Pool::New(Factory factory, component::pool::Clock clock) {
  // The constructor is private, which rules out make_shared; shared ownership is needed for
  // shared_from_this in GetContext.
  return std::shared_ptr<Pool>(new Pool(std::move(factory), std::move(clock)));
}

awaitable<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(Context ctx) {
  auto s = co_await pool_.GetContext(std::move(ctx));
  if (!s) co_return s.error();
  co_return std::make_shared<PoolConn>(std::move(*s), shared_from_this());
}

}  // namespace engine::transport::snell
