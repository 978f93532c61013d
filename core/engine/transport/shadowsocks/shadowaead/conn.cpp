/*
 * Turns a byte stream into sealed length-and-payload chunks and back, and does the same per packet
 * for datagrams. Conn starts each direction on first use: a salt crosses the wire, an AEAD is made
 * from it, and Writer or Reader then handles that direction with its own nonce. Both sides step
 * the nonce once per sealed piece, so chunks must be opened in the order they were sealed. Pooled
 * buffers let sealing and opening happen in place. PacketConn keeps no such state between packets
 * here, since each datagram has its own salt.
 */
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"

#include <openssl/rand.h>

#include <cstring>

namespace engine::transport::shadowsocks::shadowaead {

const Error ErrZeroChunk = NewError("zero chunk");

namespace {

constexpr size_t kHead = 2 + kTagSize;
// With a 16-byte tag this is 18 + 16383 + 16 = 16417 bytes, so a batch of three needs 49251.
constexpr size_t kChunkMax = kHead + kPayloadSizeMask + kTagSize;
// Chunks sealed into one buffer leave in one write: a 32 KiB read of the relay is three chunks.
constexpr size_t kBatchChunks = 3;
static_assert(kBatchChunks * kChunkMax <= common::pool::kMaxClassSize);

// Every byte of these buffers that leaves is written first (sealed data or read data), so a
// reused array is not cleared.
struct Pooled {
  // Owns the array for one scope, so each co_return, error paths included, gives it back to the
  // pool.
  common::pool::Bytes b;
  explicit Pooled(size_t n) : b(common::pool::GetForOverwrite(int64_t(n))) {}
  ~Pooled() {
    if (b.data()) (void)common::pool::Put(std::move(b));
  }
};

Error RandError() { return NewError("crypto/rand: random source failed"); }

}  // namespace

// Needs room for kHead + n + kTagSize bytes at buf, and n no larger than kPayloadSizeMask. For n =
// 300 the length bytes are 0x01 0x2C and the chunk is 18 + 300 + 16 = 334 bytes.
Result<size_t> Writer::SealChunk(uint8_t* buf, size_t n, bool seal_empty) {
  // buf: [len(2) tag][payload n tag]; the payload is already in place.
  buf[0] = uint8_t(n >> 8);
  buf[1] = uint8_t(n);
  if (auto r = aead_->Seal(nonce_, buf, 2); !r) return r.error();
  Increment(nonce_, aead_->NonceSize());
  size_t total = kHead;
  // Without seal_empty, a zero length is 18 bytes and one nonce step; with it, 34 bytes and two
  // steps.
  if (n > 0 || seal_empty) {
    if (auto r = aead_->Seal(nonce_, buf + kHead, n); !r) return r.error();
    Increment(nonce_, aead_->NonceSize());
    total += n + kTagSize;
  }
  return total;
}

awaitable<Result<void>> Writer::SendChunk(uint8_t* buf, size_t n, bool seal_empty) {
  auto total = SealChunk(buf, n, seal_empty);
  if (!total) co_return total.error();
  auto w = co_await w_.Write(std::span<const uint8_t>(buf, *total));
  if (!w) co_return w.error();
  co_return Ok();
}

// The input is const, so plaintext is copied into the pooled buffer and sealed there. A 40000-byte
// write becomes payloads of 16383, 16383 and 7234 bytes, sent in one inner write. An error returns
// no partial count, even if earlier batches went out.
awaitable<Result<size_t>> Writer::Write(std::span<const uint8_t> b) {
  if (b.empty()) {
    Pooled p(kChunkMax);
    auto r = co_await SendChunk(p.b.data(), 0, false);
    if (!r) co_return r.error();
    co_return size_t(0);
  }
  // The division rounds up, so a short write takes a buffer for one chunk rather than three.
  Pooled p(std::min(kBatchChunks, (b.size() + kPayloadSizeMask - 1) / kPayloadSizeMask) * kChunkMax);
  uint8_t* buf = p.b.data();
  size_t done = 0;
  while (done < b.size()) {
    size_t at = 0;
    for (size_t i = 0; i < kBatchChunks && done < b.size(); ++i) {
      const size_t n = std::min(b.size() - done, kPayloadSizeMask);
      std::memcpy(buf + at + kHead, b.data() + done, n);
      // Sealed chunks are packed back to back, so the next one starts where the returned size
      // ends.
      auto sealed = SealChunk(buf + at, n, false);
      if (!sealed) co_return sealed.error();
      at += *sealed;
      done += n;
    }
    auto w = co_await w_.Write(std::span<const uint8_t>(buf, at));
    if (!w) co_return w.error();
  }
  co_return done;
}

// Reads straight into the payload slot behind the head, which saves the copy that Write makes.
awaitable<Result<int64_t>> Writer::ReadFrom(engine::Conn& src) {
  Pooled p(kBufSize);
  uint8_t* buf = p.b.data();
  int64_t total = 0;
  for (;;) {
    auto rd = co_await src.Read(std::span(buf + kHead, kPayloadSizeMask));
    size_t n = rd ? *rd : 0;
    // A chunk even for 0 bytes: at the source's end this is the zero-length end marker.
    auto r = co_await SendChunk(buf, n, true);
    if (!r) co_return r.error();
    total += int64_t(n);
    // A failed read leaves n at 0, so the empty chunk has gone out by now whatever the error was.
    // Only ErrEOF counts as success.
    if (!rd) {
      if (Is(rd.error(), ErrEOF)) co_return total;
      co_return rd.error();
    }
  }
}

// NextChunk asks for at most 16417 bytes, which fits the buffer once the rest is moved to the
// front. Callers must have drained the opened payload, because the move overwrites it.
awaitable<Result<void>> Reader::Fill(size_t n) {
  if (rEnd_ - rOff_ >= n) co_return Ok();
  if (!buf_.data()) buf_ = common::pool::GetForOverwrite(int64_t(kRecvBufSize));
  uint8_t* buf = buf_.data();
  // With rOff_ at 60000, rEnd_ at 65000 and n = 16417, the chunk would end past 65536, so the 5000
  // waiting bytes move to offset 0.
  if (rOff_ + n > kRecvBufSize) {
    // The opened payload before rOff_ is read by now: the unopened rest moves to the front.
    std::memmove(buf, buf + rOff_, rEnd_ - rOff_);
    rEnd_ -= rOff_;
    rOff_ = 0;
    pOff_ = pEnd_ = 0;
  }
  while (rEnd_ - rOff_ < n) {
    // Offers all the free space, not just the missing bytes, so later chunks may arrive in the
    // same read.
    auto r = co_await r_.Read(std::span(buf + rEnd_, kRecvBufSize - rEnd_));
    if (!r) {
      if (Is(r.error(), ErrEOF) && rEnd_ != rOff_) co_return ErrUnexpectedEOF;
      co_return r.error();
    }
    rEnd_ += *r;
  }
  co_return Ok();
}

// Runs only when pOff_ equals pEnd_. The payload range is set after its tag has been checked, so
// Read and WriteTo never see unauthenticated bytes.
awaitable<Result<void>> Reader::NextChunk() {
  if (auto r = co_await Fill(kHead); !r) co_return r.error();
  uint8_t* head = buf_.data() + rOff_;
  if (auto r = aead_->Open(nonce_, head, kHead); !r) co_return r.error();
  Increment(nonce_, aead_->NonceSize());
  // The mask drops the top two bits, keeping the size at 16383 or less: 0x01 0x2C gives 300, and
  // 0xC0 0x05 gives 5.
  const size_t size = ((size_t(head[0]) << 8) | head[1]) & kPayloadSizeMask;
  if (size == 0) {
    rOff_ += kHead;
    co_return ErrZeroChunk;
  }
  // The length is opened in place and read: a move of the buffer may carry it along.
  if (auto r = co_await Fill(kHead + size + kTagSize); !r) co_return r.error();
  // Computed afresh from rOff_, since Fill may have moved the bytes and left head pointing at the
  // old place.
  uint8_t* payload = buf_.data() + rOff_ + kHead;
  if (auto r = aead_->Open(nonce_, payload, size + kTagSize); !r) co_return r.error();
  Increment(nonce_, aead_->NonceSize());
  pOff_ = rOff_ + kHead;
  pEnd_ = pOff_ + size;
  rOff_ += kHead + size + kTagSize;
  co_return Ok();
}

// Gives the buffer back once neither opened nor received bytes remain, so an idle connection need
// not hold 64 KiB. The offsets go to 0 because Fill starts a new buffer from there.
void Reader::ReleaseIfEmpty() {
  if (pOff_ != pEnd_ || rOff_ != rEnd_ || !buf_.data()) return;
  pOff_ = pEnd_ = rOff_ = rEnd_ = 0;
  (void)common::pool::Put(std::move(buf_));
}

// A 300-byte chunk read with a 200-byte span gives 200, then 100 from the buffer without touching
// the stream.
awaitable<Result<size_t>> Reader::Read(std::span<uint8_t> b) {
  if (pOff_ == pEnd_) {
    if (auto r = co_await NextChunk(); !r) co_return r.error();
  }
  const size_t n = std::min(b.size(), pEnd_ - pOff_);
  std::memcpy(b.data(), buf_.data() + pOff_, n);
  pOff_ += n;
  ReleaseIfEmpty();
  co_return n;
}

// Writes from the receive buffer itself, with no copy between. Advancing pOff_ by the count
// written lets a short write resume. An end between chunks is success, while ErrZeroChunk is
// returned as an error.
awaitable<Result<int64_t>> Reader::WriteTo(engine::Conn& dst) {
  int64_t total = 0;
  for (;;) {
    while (pOff_ < pEnd_) {
      auto w = co_await dst.Write(std::span<const uint8_t>(buf_.data() + pOff_, pEnd_ - pOff_));
      if (!w) co_return w.error();
      pOff_ += *w;
      total += int64_t(*w);
    }
    if (auto r = co_await NextChunk(); !r) {
      if (Is(r.error(), ErrEOF)) co_return total;
      co_return r.error();
    }
  }
}

// The salt size must not exceed the 64-byte array. r_ is set last, so a failure leaves the reader
// unset and the next call begins again with a salt.
awaitable<Result<void>> Conn::InitReader() {
  uint8_t salt[64];
  size_t n = cipher_->SaltSize();
  if (auto r = co_await ReadFull(*c_, std::span(salt, n)); !r) co_return r.error();
  auto aead = cipher_->Decrypter(std::span(salt, n));
  if (!aead) co_return aead.error();
  peerSaltLen_ = std::min(n, sizeof peerSalt_);
  std::memcpy(peerSalt_, salt, peerSaltLen_);
  r_ = std::make_unique<Reader>(*c_, std::move(*aead));
  co_return Ok();
}

// Each Writer counts its nonce from zero, so the fresh random salt is what keeps key and nonce
// pairs from repeating between connections. w_ is set only after the salt is written, so no chunk
// can precede it.
awaitable<Result<void>> Conn::InitWriter() {
  uint8_t salt[64];
  size_t n = cipher_->SaltSize();
  if (RAND_bytes(salt, int(n)) != 1) co_return RandError();
  auto aead = cipher_->Encrypter(std::span(salt, n));
  if (!aead) co_return aead.error();
  if (ownSalt_) ownSalt_(std::span<const uint8_t>(salt, n));
  if (auto w = co_await c_->Write(std::span<const uint8_t>(salt, n)); !w) co_return w.error();
  w_ = std::make_unique<Writer>(*c_, std::move(*aead));
  co_return Ok();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!r_) {
    if (auto r = co_await InitReader(); !r) co_return r.error();
  }
  co_return co_await r_->Read(b);
}

// Even an empty first write sends the salt, followed by a sealed zero length.
awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!w_) {
    if (auto r = co_await InitWriter(); !r) co_return r.error();
  }
  co_return co_await w_->Write(b);
}

awaitable<Result<int64_t>> Conn::ReadFrom(engine::Conn& src) {
  if (!w_) {
    if (auto r = co_await InitWriter(); !r) co_return r.error();
  }
  co_return co_await w_->ReadFrom(src);
}

awaitable<Result<int64_t>> Conn::WriteTo(engine::Conn& dst) {
  if (!r_) {
    if (auto r = co_await InitReader(); !r) co_return r.error();
  }
  co_return co_await r_->WriteTo(dst);
}

// The packet is salt, payload and tag within 64 KiB; a 32-byte salt leaves at most 65488 payload
// bytes. The count returned is the payload's, not the packet's.
awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  const size_t salt = cipher_->SaltSize();
  if (salt + b.size() + kTagSize > kPacketBufSize) co_return ErrShortBuffer;
  Pooled p(kPacketBufSize);
  std::span<uint8_t> buf = p.b.full().first(kPacketBufSize);
  // The payload goes behind the space for the salt. The check avoids passing memcpy a null pointer
  // for an empty span.
  if (!b.empty()) std::memcpy(buf.data() + salt, b.data(), b.size());
  auto pkt = seal_.Seal(buf, b.size());
  if (!pkt) co_return pkt.error();
  auto w = co_await pc_->WriteTo(*pkt, addr);
  if (!w) co_return w.error();
  co_return b.size();
}

// The whole sealed packet is received into the caller's span, so b needs room for salt and tag
// beyond the plaintext.
awaitable<Result<Datagram>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  size_t salt = cipher_->SaltSize();
  if (b.size() < salt) co_return ErrShortBuffer;
  auto d = co_await pc_->ReadFrom(b);
  if (!d) co_return d.error();
  auto pt = open_.Open(b.first(d->n));
  if (!pt) co_return pt.error();
  // The plaintext lies inside the same span, so the ranges can overlap and memcpy would not do.
  std::memmove(b.data(), pt->data(), pt->size());
  co_return Datagram{pt->size(), d->addr};
}

}  // namespace engine::transport::shadowsocks::shadowaead
