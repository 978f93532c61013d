#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/vless/encryption/encryption.h"

namespace engine::transport::vless::encryption {

// ---- XorConn ----

void XorConn::HideOut(std::span<uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    if (OutSkip > 0) {
      const size_t k = std::min(OutSkip, b.size() - i);
      OutSkip -= k;
      i += k;
      continue;
    }
    const size_t k = std::min(kHeaderSize - outHeaderLen_, b.size() - i);
    std::memcpy(outHeader_ + outHeaderLen_, b.data() + i, k);
    CTRStream->XOR(b.subspan(i, k));
    outHeaderLen_ += k;
    i += k;
    if (outHeaderLen_ == kHeaderSize) {
      OutSkip = DecodeHeader(std::span<const uint8_t, kHeaderSize>(outHeader_, kHeaderSize)).length;
      outHeaderLen_ = 0;
    }
  }
}

awaitable<Result<void>> XorConn::WriteInPlace(std::span<uint8_t> b) {
  HideOut(b);
  if (auto w = co_await c_->Write(b); !w) co_return w.error();
  co_return Ok();
}

awaitable<Result<size_t>> XorConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  auto copy = common::pool::GetForOverwrite(int64_t(b.size()));
  std::memcpy(copy.data(), b.data(), b.size());
  auto w = co_await WriteInPlace(copy.span().subspan(0, b.size()));
  (void)common::pool::Put(std::move(copy));
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Result<size_t>> XorConn::Read(std::span<uint8_t> b) {
  auto r = co_await c_->Read(b);
  const size_t n = r ? *r : 0;
  size_t i = 0;
  while (i < n) {
    if (InSkip > 0) {
      const size_t k = std::min(InSkip, n - i);
      InSkip -= k;
      i += k;
      continue;
    }
    const size_t k = std::min(kHeaderSize - inHeaderLen_, n - i);
    PeerCTR->XOR(b.subspan(i, k));
    std::memcpy(inHeader_ + inHeaderLen_, b.data() + i, k);
    inHeaderLen_ += k;
    i += k;
    if (inHeaderLen_ == kHeaderSize) {
      InSkip = DecodeHeader(std::span<const uint8_t, kHeaderSize>(inHeader_, kHeaderSize)).length;
      inHeaderLen_ = 0;
    }
  }
  co_return r;
}

// ---- CommonConn ----

size_t CommonConn::TakePendingPlaintext(std::span<uint8_t> b) {
  const size_t n = std::min(b.size(), inputLen_);
  std::memcpy(b.data(), rawInput_.data() + inputOff_, n);
  inputOff_ += n;
  inputLen_ -= n;
  return n;
}

awaitable<Result<size_t>> CommonConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  // One pooled record buffer for every record of this write; the first write of a 0-RTT
  // connection carries the hello in front of its first record.
  const size_t pre = PreWrite.size();
  auto buf = common::pool::GetForOverwrite(int64_t(pre + kRecordBufferSize));
  auto* xc = dynamic_cast<XorConn*>(c_.get());
  size_t off = 0;
  Result<void> w;
  while (off < b.size()) {
    const size_t n = std::min(kMaxRecordPlaintext, b.size() - off);
    uint8_t* rec = buf.data() + (PreWrite.empty() ? 0 : pre);
    rec[0] = 0x17;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = uint8_t((n + kTagSize) >> 8);
    rec[4] = uint8_t(n + kTagSize);
    const bool wrap = Aead->NonceAllFF();
    Aead->Seal(rec + kHeaderSize, b.data() + off, n, std::span<const uint8_t>(rec, kHeaderSize));
    const size_t recLen = kHeaderSize + n + kTagSize;
    if (wrap) {
      // The counter wrapped with this record: the next key comes from the whole record.
      Aead = NewAEAD(std::span<const uint8_t>(rec, recLen), UnitedKey, UseAES);
    }
    std::span<uint8_t> out(rec, recLen);
    if (!PreWrite.empty()) {
      std::memcpy(buf.data(), PreWrite.data(), pre);
      out = std::span<uint8_t>(buf.data(), pre + recLen);
      PreWrite.clear();
      PreWrite.shrink_to_fit();
    }
    if (xc) {
      w = co_await xc->WriteInPlace(out);
    } else {
      auto r = co_await c_->Write(out);
      w = r ? Ok() : Result<void>(r.error());
    }
    if (!w) break;
    off += n;
  }
  (void)common::pool::Put(std::move(buf));
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Result<size_t>> CommonConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  if (!PeerAead) {
    // Client 0-RTT: the server's 16 random bytes key its records.
    uint8_t seed[16];
    if (auto r = co_await ReadFull(*c_, seed); !r) co_return r.error();
    PeerAead = NewAEAD(seed, UnitedKey, UseAES);
    if (auto* xc = dynamic_cast<XorConn*>(c_.get())) xc->PeerCTR = NewCTR(UnitedKey, seed);
  }
  if (PeerPadding > 0) {
    // Client 1-RTT: the server's padding, read once and checked.
    if (rawInput_.size() < PeerPadding) rawInput_.resize(PeerPadding);
    const size_t n = PeerPadding;
    PeerPadding = 0;
    if (auto r = co_await ReadFull(*c_, std::span<uint8_t>(rawInput_.data(), n)); !r) co_return r.error();
    if (auto o = PeerAead->Open(rawInput_.data(), rawInput_.data(), n, {}); !o) co_return o.error();
  }
  if (inputLen_ > 0) co_return TakePendingPlaintext(b);
  uint8_t h[kHeaderSize];
  if (auto r = co_await ReadFull(*c_, h); !r) co_return r.error();
  const auto hl = DecodeHeader(h);
  if (hl.err) {
    if (Client && Is(hl.err, ErrInvalidHeader)) {
      // The server refused the ticket: drop it, so the next handshake is a full one.
      std::unique_lock g(Client->RWLock);
      if (UnitedKey.size() >= 64 && std::equal(Client->PfsKey.begin(), Client->PfsKey.end(), UnitedKey.begin()))
        Client->Expire = SteadyClock::now();
      co_return ErrNewHandshakeNeeded;
    }
    co_return hl.err;
  }
  Client.reset();
  const size_t l = hl.length;
  if (rawInput_.size() < l) rawInput_.resize(l);
  if (auto r = co_await ReadFull(*c_, std::span<uint8_t>(rawInput_.data(), l)); !r) co_return r.error();
  const size_t plain = l - kTagSize;
  const bool direct = b.size() >= plain;
  // When this record uses the wrapped counter, the next key comes from the record as sent
  // (header and sealed body), so it is kept before an in-place open overwrites it.
  Bytes wrapped;
  if (PeerAead->NonceAllFF()) {
    wrapped.resize(kHeaderSize + l);
    std::memcpy(wrapped.data(), h, kHeaderSize);
    std::memcpy(wrapped.data() + kHeaderSize, rawInput_.data(), l);
  }
  auto o = PeerAead->Open(direct ? b.data() : rawInput_.data(), rawInput_.data(), l, h);
  if (!wrapped.empty()) PeerAead = NewAEAD(wrapped, UnitedKey, UseAES);
  if (!o) co_return o.error();
  if (direct) co_return plain;
  inputOff_ = 0;
  inputLen_ = plain;
  co_return TakePendingPlaintext(b);
}

}  // namespace engine::transport::vless::encryption
