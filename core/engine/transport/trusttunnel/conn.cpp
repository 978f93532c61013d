/*
 * Carries streams and framed datagrams over the two bodies of an HTTP request: a writer for
 * outgoing bytes and a reader that arrives later through Setup. Reads wait until Setup has run,
 * while writes may go out before the answer is known. Packet connections put a fixed binary header
 * before each datagram, with one layout for the client's frames and another for the server's, and
 * client_ selects which is written and which is parsed. CloseConn ends either kind: it wakes
 * waiting readers, closes both bodies, stops the deadline timer and runs the owner's callbacks
 * once.
 */
#include "core/engine/transport/trusttunnel/conn.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace engine::transport::trusttunnel {

namespace {

// Multi-byte fields are big-endian. The widening comes before the shift because a byte of 128 or
// more shifted by 24 would not fit a signed int.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Widened to int64_t so a length above 2^31 - 1 is not printed as negative.
Error InvalidLength(uint32_t length) { return Errorf("invalid udp length: %d", int64_t(length)); }

// Reads n payload bytes into b; a payload that does not fit is read off to its end so the
// next frame starts where it should, and the caller gets ErrShortBuffer.
awaitable<Result<size_t>> ReadPayload(BodyReader& r, std::span<uint8_t> b, size_t n) {
  if (n <= b.size()) {
    if (n > 0) {
      if (auto x = co_await ReadFullBody(r, b.subspan(0, n)); !x) co_return x.error();
    }
    co_return n;
  }
  // With n = 5000 and a 1500-byte buffer, this discards 2048, 2048 and 904 bytes, leaving the
  // reader at the next header.
  std::array<uint8_t, 2048> scratch;
  size_t left = n;
  while (left > 0) {
    size_t k = std::min(left, scratch.size());
    if (auto x = co_await ReadFullBody(r, std::span<uint8_t>(scratch.data(), k)); !x) co_return x.error();
    left -= k;
  }
  co_return ErrShortBuffer;
}

}  // namespace

void BuildPaddingIP(std::span<uint8_t, 16> out, const IP& ip) {
  std::fill(out.begin(), out.end(), 0);
  auto bytes = ip.Bytes();
  if (ip.Is4()) {
    std::copy(bytes.begin(), bytes.end(), out.begin() + 12);
  } else {
    std::copy(bytes.begin(), bytes.end(), out.begin());
  }
}

IP Parse16BytesIP(std::span<const uint8_t, 16> in) {
  const bool zero12 = std::all_of(in.begin(), in.begin() + 12, [](uint8_t c) { return c == 0; });
  const bool one = in[12] == 0 && in[13] == 0 && in[14] == 0 && in[15] == 1;
  if (zero12 && !one) return IP::From4(std::span<const uint8_t, 4>(in.data() + 12, 4));
  return IP::From16(in);
}

awaitable<Result<void>> ReadFullBody(BodyReader& r, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await r.Read(b.subspan(got));
    if (!n) {
      // An end of stream before the first byte of this call stays ErrEOF, which lets a frame
      // reader see an end between frames. After a partial read it becomes ErrUnexpectedEOF.
      if (Is(n.error(), ErrEOF) && got > 0) co_return ErrUnexpectedEOF;
      co_return n.error();
    }
    got += *n;
  }
  co_return Ok();
}

// ---- HttpConn ----

HttpConn::~HttpConn() {
  *alive_ = false;
  // Cancels the timer's sleep. Its coroutine holds only a raw pointer to this object, so it relies
  // on the alive flag cleared just before.
  if (deadline_) (*deadline_)();
}

// The first call settles the outcome and later ones change nothing. CloseConn also comes through
// here with no body, so a connection closed before its answer still wakes its waiters.
void HttpConn::Setup(BodyReaderPtr body, Error err) {
  if (created_) {
    // A late answer of a connection that was closed first.
    if (body) body->Close();
    return;
  }
  created_ = true;
  body_ = std::move(body);
  createErr_ = std::move(err);
  // The closed body stays in body_, so WaitCreated still succeeds and reads go to that body rather
  // than returning createErr_.
  if (createErr_ && body_) body_->Close();
  createdWq_.NotifyAll();
}

awaitable<Result<void>> HttpConn::WaitCreated() {
  while (!created_) (void)co_await createdWq_.Wait();
  // ErrNetClosing is the fallback when Setup received neither a body nor an error.
  if (!body_) co_return createErr_ ? createErr_ : ErrNetClosing;
  co_return Ok();
}

// An empty Error means the write may go ahead. That includes the time before Setup, so data can
// follow the request without waiting for the answer.
Error HttpConn::WriteRefused() const {
  if (closed_) return ErrNetClosing;
  // A refused or failed request: its body is closed with the answer's error.
  if (created_ && !body_ && createErr_) return createErr_;
  return Error();
}

awaitable<Result<void>> HttpConn::WriteFlush(std::span<const uint8_t> b) {
  if (auto e = WriteRefused()) co_return e;
  auto w = writer_;
  // The null connection makes WriteFor return the raw error, so WriteFailed is applied once, here.
  auto r = co_await w->WriteFor(nullptr, b);
  if (!r) co_return WriteFailed(r.error());
  co_return Ok();
}

Result<void> HttpConn::CloseConn() {
  // Releases readers still blocked in WaitCreated. It has no effect when the answer has already
  // arrived.
  Setup(nullptr, ErrNetClosing);
  Error werr, berr;
  if (!closed_) {
    // Set before any callback runs, so a nested or repeated CloseConn skips this block and returns
    // Ok.
    closed_ = true;
    if (writer_ && writer_->CanClose()) {
      if (auto r = writer_->Close(); !r) werr = r.error();
    }
    if (body_) body_->Close();
    if (deadline_) {
      (*deadline_)();
      deadline_.reset();
    }
    closedWq_.NotifyAll();
    // Both callbacks are moved out of the members before either is called, so neither can run a
    // second time.
    auto cancel = std::move(cancelFn_);
    auto done = std::move(closeFn_);
    if (cancel) cancel();
    if (done) done();
  }
  if (werr && berr) return Errorf("%s\n%s", werr.Message(), berr.Message());
  if (werr) return werr;
  if (berr) return berr;
  return Ok();
}

awaitable<void> HttpConn::WaitClosed(Context ctx) {
  while (!closed_) {
    auto r = co_await closedWq_.Wait(ctx);
    // The end of ctx also ends the wait, and the caller gets no sign of which of the two happened.
    if (!r) break;
  }
  co_return;
}

// Replaces any earlier deadline. The zero time only disarms it, and a time already past is clamped
// to a zero sleep, so the connection closes as soon as the timer runs.
void HttpConn::ArmDeadline(SteadyTime t) {
  if (deadline_) {
    (*deadline_)();
    deadline_.reset();
  }
  if (t == SteadyTime{} || closed_) return;
  auto [ctx, cancel] = WithCancel(Context());
  deadline_ = std::make_shared<std::function<void()>>(cancel);
  // A weak flag lets a pending deadline watch the connection without keeping it alive.
  std::weak_ptr<bool> alive = alive_;
  Duration left = std::max<Duration>(t - SteadyClock::now(), Duration::zero());
  Spawn(ctx, [](Context ctx, Duration left, std::weak_ptr<bool> alive, HttpConn* self) -> awaitable<void> {
    auto r = co_await Sleep(ctx, left);
    auto a = alive.lock();
    // A cancelled sleep returns an error, so a replaced or disarmed deadline ends here without
    // closing anything.
    if (!r || !a || !*a) co_return;
    self->CloseFromTimer();
    co_return;
  }(ctx, left, alive, this));
}

// A non-null conn is held for the length of the write and translates a failure through
// WriteFailed. Success always reports the full size of b, never a partial count.
awaitable<Result<size_t>> BodyWriter::WriteFor(std::shared_ptr<const HttpConn> conn, std::span<const uint8_t> b) {
  if (auto r = co_await Write(b); !r) co_return conn ? conn->WriteFailed(r.error()) : r.error();
  co_return b.size();
}

awaitable<Result<void>> BodyWriter::WriteThroughFor(std::span<const uint8_t> b) {
  if (auto r = co_await WriteFor(nullptr, b); !r) co_return r.error();
  co_return Ok();
}

// ---- TcpConn ----

// A connection set up reads and writes through its bodies without the wait's and the
// flush's own coroutine frames: each read and write of a tunnel passes here. A body once set
// stays for the connection's life, and the caller holds the connection while it reads, so a
// set-up connection hands back its body's own read.
awaitable<Result<size_t>> TcpConn::Read(std::span<uint8_t> b) {
  if (created_ && body_) return body_->Read(b);
  // The slow path suspends before a body exists, so it takes a shared reference that keeps the
  // connection alive during the wait.
  return ReadOnceCreated(shared_from_this(), b);
}

awaitable<Result<size_t>> TcpConn::ReadOnceCreated(std::shared_ptr<TcpConn> self, std::span<uint8_t> b) {
  if (auto r = co_await self->WaitCreated(); !r) co_return r.error();
  auto body = self->body_;
  co_return co_await body->Read(b);
}

awaitable<Result<size_t>> TcpConn::Write(std::span<const uint8_t> b) {
  if (auto e = WriteRefused()) return Refused(e);
  return writer_->WriteFor(shared_from_this(), b);
}

// ---- frames ----

awaitable<Result<Datagram>> ReadPacketFromClient(BodyReader& r, std::span<uint8_t> b) {
  // Client frame: length at 0, 18 unused bytes at 4, destination IP at 22, port at 38, name size
  // at 40, then the name and the payload. The length counts everything after its own four bytes.
  std::array<uint8_t, kClientFixedHeader> h;
  if (auto x = co_await ReadFullBody(r, h); !x) co_return x.error();
  const uint32_t length = Get32(h.data());
  IP ip = Parse16BytesIP(std::span<const uint8_t, 16>(h.data() + 22, 16));
  const uint16_t port = Get16(h.data() + 38);
  const size_t name = h[40];
  if (name > 0) {
    // The name size is a single byte, so 255 bytes hold any name. The name is read only to get
    // past it.
    std::array<uint8_t, 255> skip;
    if (auto x = co_await ReadFullBody(r, std::span<uint8_t>(skip.data(), name)); !x) co_return x.error();
  }
  // The first test keeps the unsigned subtraction from wrapping. With a 5-byte name, length 50
  // leaves 8 payload bytes, while length 41 leaves 36, below the 37 fixed bytes, and is refused.
  if (length < name || length - name < 37) co_return InvalidLength(length);
  auto n = co_await ReadPayload(r, b, length - name - 37);
  if (!n) co_return n.error();
  co_return Datagram{*n, NetAddr("udp", AddrPort(ip, port))};
}

awaitable<Result<Datagram>> ReadPacketFromServer(BodyReader& r, std::span<uint8_t> b) {
  // Server frame: length at 0, source IP at 4, port at 20, 18 unused bytes at 22, then the
  // payload.
  std::array<uint8_t, kServerHeader> h;
  if (auto x = co_await ReadFullBody(r, h); !x) co_return x.error();
  const uint32_t length = Get32(h.data());
  IP ip = Parse16BytesIP(std::span<const uint8_t, 16>(h.data() + 4, 16));
  const uint16_t port = Get16(h.data() + 20);
  // Exactly 36 is valid and means an empty datagram.
  if (length < 36) co_return InvalidLength(length);
  auto n = co_await ReadPayload(r, b, length - 36);
  if (!n) co_return n.error();
  co_return Datagram{*n, NetAddr("udp", AddrPort(ip, port))};
}

// Writes the header alone and returns its size; out must have room for the fixed part plus the
// name. A 100-byte payload with a 6-byte name gives length 143.
size_t PutClientHeader(std::span<uint8_t> out, size_t payload, const NetAddr& dest) {
  // Capped at 255 because the size must fit the one byte at offset 40.
  const size_t name = std::min<size_t>(kEngineName.size(), 255);
  uint8_t* p = out.data();
  Put32(p, uint32_t(payload + name + 37));
  std::memset(p + 4, 0, 18);
  BuildPaddingIP(std::span<uint8_t, 16>(p + 22, 16), dest.IPValue());
  Put16(p + 38, dest.Port());
  p[40] = uint8_t(name);
  std::memcpy(p + 41, kEngineName.data(), name);
  return kClientFixedHeader + name;
}

void PutServerHeader(std::span<uint8_t, kServerHeader> out, size_t payload, const NetAddr& source) {
  uint8_t* p = out.data();
  // The 36 covers the address, the port and the 18 zero bytes, so a 100-byte payload gives 136.
  Put32(p, uint32_t(payload + 36));
  BuildPaddingIP(std::span<uint8_t, 16>(p + 4, 16), source.IPValue());
  Put16(p + 20, source.Port());
  std::memset(p + 22, 0, 18);
}

// ---- packet connections ----

awaitable<Result<Datagram>> PacketConnBase::ReadOne(std::span<uint8_t> b) {
  // Once the body is there, the extra WaitCreated coroutine is skipped.
  if (!created_ || !body_) {
    if (auto r = co_await WaitCreated(); !r) co_return r.error();
  }
  auto body = body_;
  // Each side parses the other's layout: a client reads server frames, a server reads client
  // frames.
  if (client_) co_return co_await ReadPacketFromServer(*body, b);
  co_return co_await ReadPacketFromClient(*body, b);
}

awaitable<Result<Datagram>> PacketConnBase::ReadFrom(std::span<uint8_t> b) { co_return co_await ReadOne(b); }

awaitable<Result<NetAddr>> PacketConnBase::ReadPacket(common::buf::Buffer* b) {
  // The free space must hold the whole payload, otherwise the datagram is dropped with
  // ErrShortBuffer and b is not extended.
  auto d = co_await ReadOne(b->FreeBytes());
  if (!d) co_return d.error();
  b->Extend(d->n);
  co_return d->addr;
}

awaitable<Result<common::buf::PacketBuffer>> PacketConnBase::WaitReadPacket() {
  const size_t front = size_t(std::max<int64_t>(wait_.front_headroom, 0));
  const size_t rear = size_t(std::max<int64_t>(wait_.rear_headroom, 0));
  // With mtu 1500, front 50 and rear 10, 1560 bytes are requested and the data starts at 50.
  // Without an mtu the default size is used, and the front room is reserved only if front and rear
  // together leave space for data.
  const size_t size = wait_.mtu > 0 ? size_t(wait_.mtu) + front + rear : kDefaultPacketBuffer;
  auto buf = common::buf::Buffer::FromPool(size);
  if (wait_.mtu > 0) {
    buf.Resize(front, front);
  } else if (front + rear < size) {
    buf.Resize(front, front);
  }
  // The rear room stays free behind the data for the reader.
  std::span<uint8_t> room = buf.FreeBytes();
  if (room.size() > rear) room = room.subspan(0, room.size() - rear);
  auto d = co_await ReadOne(room);
  if (!d) {
    buf.Release();
    co_return d.error();
  }
  buf.Extend(d->n);
  co_return common::buf::PacketBuffer{std::move(buf), d->addr};
}

// room must be the memory directly in front of payload, because the in-place path sends header and
// payload as one contiguous span.
awaitable<Result<void>> PacketConnBase::WriteFramed(std::span<uint8_t> room, std::span<const uint8_t> payload,
                                                    const NetAddr& addr) {
  if (!addr.IsIP()) co_return NewError(std::string(kErrOnlySupportIP));
  std::array<uint8_t, kClientFrontHeadroom> head;
  const size_t need = client_ ? kClientFixedHeader + std::min<size_t>(kEngineName.size(), 255) : kServerHeader;
  // With room in front of the payload the frame leaves in one write.
  const bool inplace = room.size() >= need;
  // Takes the tail of room so the header ends where the payload begins: with 100 bytes of room and
  // a 40-byte header it starts at offset 60.
  std::span<uint8_t> hdr = inplace ? room.subspan(room.size() - need) : std::span<uint8_t>(head.data(), need);
  if (client_) {
    PutClientHeader(hdr, payload.size(), addr);
  } else {
    PutServerHeader(std::span<uint8_t, kServerHeader>(hdr.data(), kServerHeader), payload.size(), addr);
  }
  if (inplace) {
    co_return co_await WriteFlush(std::span<const uint8_t>(hdr.data(), need + payload.size()));
  }
  // The header's length already counts the payload, so the payload has to be the next bytes in the
  // stream.
  if (auto r = co_await WriteFlush(hdr); !r) co_return r;
  co_return co_await WriteFlush(payload);
}

awaitable<Result<size_t>> PacketConnBase::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  // The caller's bytes have no known space before them, so the empty room selects the two-write
  // path.
  auto r = co_await WriteFramed({}, b, addr);
  if (!r) co_return r.error();
  co_return b.size();
}

awaitable<Result<void>> PacketConnBase::WritePacket(common::buf::Buffer b, NetAddr addr) {
  auto bytes = b.Bytes();
  // The unused front of the buffer, from its beginning up to the data, serves as header space.
  std::span<uint8_t> room(bytes.data() - b.Start(), b.Start());
  auto r = co_await WriteFramed(room, bytes, addr);
  // Released only after the write has finished, since both spans point into b, and on failure as
  // well as success.
  b.Release();
  co_return r;
}

}  // namespace engine::transport::trusttunnel
