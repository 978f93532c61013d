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

namespace {
// The read-ahead starts at 32 KiB and doubles, up to 256 KiB, each time a read fills it.
constexpr size_t kReadAhead = 32 * 1024;
constexpr size_t kMaxReadAhead = 256 * 1024;
// Records sealed into the kept write buffer for one carrier write: a 64 KiB write is one.
constexpr size_t kRecordsPerWrite = 8;
}  // namespace

size_t CommonConn::TakePendingPlaintext(std::span<uint8_t> b) {
  const size_t n = std::min(b.size(), inputLen_);
  std::memcpy(b.data(), plain_.data() + inputOff_, n);
  inputOff_ += n;
  inputLen_ -= n;
  return n;
}

size_t CommonConn::TakePendingRecords(std::span<uint8_t> b) {
  const size_t n = std::min(b.size(), PendingRecords());
  std::memcpy(b.data(), rbuf_.data() + rstart_, n);
  rstart_ += n;
  if (rstart_ == rend_) rstart_ = rend_ = 0;
  return n;
}

awaitable<Result<size_t>> CommonConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  // The first write of a 0-RTT connection carries the hello in front of its first record.
  const size_t records = (b.size() + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext;
  const size_t pre = PreWrite.size();
  const size_t need = pre + std::min(records, kRecordsPerWrite) * kRecordBufferSize;
  // The kept buffer, unless another write is suspended in it (then one of its own).
  Bytes own;
  const bool kept = !writing_;
  Bytes& buf = kept ? wbuf_ : own;
  if (buf.size() < need) buf.resize(need);
  writing_ = true;
  auto* xc = dynamic_cast<XorConn*>(c_.get());
  size_t off = 0;
  Result<void> w;
  while (off < b.size() && w) {
    size_t used = 0;
    if (!PreWrite.empty()) {
      std::memcpy(buf.data(), PreWrite.data(), pre);
      used = pre;
      PreWrite.clear();
      PreWrite.shrink_to_fit();
    }
    for (size_t k = 0; k < kRecordsPerWrite && off < b.size(); ++k) {
      const size_t n = std::min(kMaxRecordPlaintext, b.size() - off);
      uint8_t* rec = buf.data() + used;
      rec[0] = 0x17;
      rec[1] = 0x03;
      rec[2] = 0x03;
      rec[3] = uint8_t((n + kTagSize) >> 8);
      rec[4] = uint8_t(n + kTagSize);
      const bool wrap = Aead->NonceAllFF();
      Aead->Seal(rec + kHeaderSize, b.data() + off, n, std::span<const uint8_t>(rec, kHeaderSize));
      const size_t recLen = kHeaderSize + n + kTagSize;
      // The counter wrapped with this record: the next key comes from the whole record.
      if (wrap) Aead = NewAEAD(std::span<const uint8_t>(rec, recLen), UnitedKey, UseAES);
      used += recLen;
      off += n;
    }
    std::span<uint8_t> out(buf.data(), used);
    if (xc) {
      w = co_await xc->WriteInPlace(out);
    } else {
      auto r = co_await c_->Write(out);
      w = r ? Ok() : Result<void>(r.error());
    }
  }
  if (kept) writing_ = false;
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Result<void>> CommonConn::Fill(size_t n) {
  if (rend_ - rstart_ >= n) co_return Ok();
  if (rstart_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  if (rbuf_.size() < std::max(n, kReadAhead)) rbuf_.resize(std::max(n, kReadAhead));
  if (bounded_) {
    if (auto r = co_await ReadFull(*c_, std::span<uint8_t>(rbuf_.data() + rend_, n - rend_)); !r) co_return r.error();
    rend_ = n;
    co_return Ok();
  }
  while (rend_ < n) {
    const size_t room = rbuf_.size() - rend_;
    auto r = co_await c_->Read(std::span<uint8_t>(rbuf_.data() + rend_, room));
    if (!r) co_return rend_ > 0 && Is(r.error(), ErrEOF) ? Result<void>(ErrUnexpectedEOF) : Result<void>(r.error());
    rend_ += *r;
    if (*r == room && rbuf_.size() < kMaxReadAhead) rbuf_.resize(std::min(rbuf_.size() * 2, kMaxReadAhead));
  }
  co_return Ok();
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
    Bytes pad(PeerPadding);
    PeerPadding = 0;
    if (auto r = co_await ReadFull(*c_, pad); !r) co_return r.error();
    if (auto o = PeerAead->Open(pad.data(), pad.data(), pad.size(), {}); !o) co_return o.error();
  }
  if (inputLen_ > 0) co_return TakePendingPlaintext(b);
  if (readErr_) co_return std::exchange(readErr_, Error());
  size_t total = 0;
  for (;;) {
    // After the first record only whole records already here are taken: no more waiting.
    if (total > 0 && (bounded_ || rend_ - rstart_ < kHeaderSize)) co_return total;
    if (auto f = co_await Fill(kHeaderSize); !f) co_return f.error();
    const uint8_t* h = rbuf_.data() + rstart_;
    const auto hl = DecodeHeader(std::span<const uint8_t, kHeaderSize>(h, kHeaderSize));
    if (hl.err) {
      if (total > 0) co_return total;  // the bad header stays for the next read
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
    const size_t l = hl.length, plain = l - kTagSize;
    if (total > 0 && (rend_ - rstart_ < kHeaderSize + l || b.size() - total < plain)) co_return total;
    if (auto f = co_await Fill(kHeaderSize + l); !f) co_return f.error();
    h = rbuf_.data() + rstart_;
    uint8_t* body = rbuf_.data() + rstart_ + kHeaderSize;
    const bool fits = b.size() - total >= plain;
    // When this record uses the wrapped counter, the next key comes from the record as sent
    // (header and sealed body), so it is kept before opening.
    Bytes wrapped;
    if (PeerAead->NonceAllFF()) wrapped.assign(h, h + kHeaderSize + l);
    if (!fits && plain_.size() < plain) plain_.resize(plain);
    auto o = PeerAead->Open(fits ? b.data() + total : plain_.data(), body, l,
                            std::span<const uint8_t>(h, kHeaderSize));
    rstart_ += kHeaderSize + l;
    if (rstart_ == rend_) rstart_ = rend_ = 0;
    if (!wrapped.empty()) PeerAead = NewAEAD(wrapped, UnitedKey, UseAES);
    if (!o) {
      if (total == 0) co_return o.error();
      readErr_ = o.error();
      co_return total;
    }
    if (!fits) {
      inputOff_ = 0;
      inputLen_ = plain;
      co_return TakePendingPlaintext(b);
    }
    total += plain;
  }
}

}  // namespace engine::transport::vless::encryption
