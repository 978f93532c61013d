/*
 * Seals a byte stream into encrypted records over another connection, opens them again, and turns
 * hexadecimal private scalars into edwards25519 points. Write cuts the caller's bytes into chunks,
 * has ensureAEAD bring the sending EpochAEAD to the current epoch, and sends length, header,
 * ciphertext and tag as one frame. Read goes the other way: it checks the position before
 * decrypting and advances it only once the tag has matched. Each direction has its own mutex, base
 * key and AEAD, and Rekey takes both locks to replace them. The method "none" bypasses the
 * records.
 */
#include "core/engine/transport/sudoku/crypto/record.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

namespace engine::transport::sudoku::crypto {
namespace {

// Separates the epoch-key derivation from every other use of the base keys (14 bytes).
constexpr std::string_view kEpochLabel = "zup-sudoku-rec";
static_assert(kEpochLabel.size() == 14);

constexpr size_t kTag = 16;

// Most significant byte first: 0x01020304 is stored as 01 02 03 04. GetU32 and GetU64 must mirror
// this order.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
// The casts come before the shifts because a uint8_t would otherwise be promoted to a signed int,
// which << 24 can overflow.
uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) << 32 | GetU32(p + 4); }

// Draws again on 0 and on all ones, so a counter started from the result can be incremented at
// least once without wrapping to 0.
template <class T>
Result<T> RandomNonZero() {
  for (;;) {
    uint8_t b[sizeof(T)];
    if (RAND_bytes(b, sizeof b) != 1) return NewError("random source failed");
    T v = 0;
    for (uint8_t c : b) v = T(v << 8) | c;
    if (v != 0 && v != T(~T(0))) return v;
  }
}

// A connection that cannot close one side alone counts as success; other errors pass through.
Result<void> HalfCloseRecord(Result<void> r) {
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}

// The group order of edwards25519, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

const Error ErrNonCanonical = NewError("edwards25519: invalid scalar encoding");

}  // namespace

const Error ErrAuthFailed = NewError("cipher: message authentication failed");

// HMAC-SHA256 keyed by the base key over label, method name and big-endian epoch: 14 + 11 + 4 = 29
// bytes for "aes-128-gcm". The direction is not in the message, so only different base keys give
// the two directions different keys.
std::array<uint8_t, 32> deriveEpochKey(std::span<const uint8_t> base, uint32_t epoch, std::string_view method) {
  std::vector<uint8_t> msg(kEpochLabel.begin(), kEpochLabel.end());
  msg.insert(msg.end(), method.begin(), method.end());
  uint8_t e[4];
  PutU32(e, epoch);
  msg.insert(msg.end(), e, e + 4);
  std::array<uint8_t, 32> out{};
  unsigned len = 32;
  HMAC(EVP_sha256(), base.data(), int(base.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

// Method names are matched exactly, including case. The direction chosen by seal stays fixed for
// the life of the object.
Result<std::unique_ptr<EpochAEAD>> EpochAEAD::New(std::string_view method, std::span<const uint8_t> base,
                                                  uint32_t epoch, bool seal) {
  const EVP_CIPHER* cipher = nullptr;
  if (method == "aes-128-gcm") {
    cipher = EVP_aes_128_gcm();
  } else if (method == "chacha20-poly1305") {
    cipher = EVP_chacha20_poly1305();
  } else {
    return Errorf("unsupported cipher: %s", std::string(method));
  }
  const int nonce = EVP_CIPHER_get_iv_length(cipher);
  // The nonce is the whole record header, 4 bytes of epoch and 8 of sequence, so a cipher must
  // take exactly 12.
  if (nonce != 12) {
    return Errorf(method == "aes-128-gcm" ? "unexpected gcm nonce size: %d" : "unexpected chacha nonce size: %d",
                  nonce);
  }
  // The unique_ptr owns the context from here on, so the early returns below free it through the
  // destructor.
  std::unique_ptr<EpochAEAD> a(new EpochAEAD());
  a->method_ = std::string(method);
  a->seal_ = seal;
  a->ctx_ = EVP_CIPHER_CTX_new();
  // Sets only cipher and direction; the key follows in Rekey and the nonce with each record.
  const int ok = a->ctx_ ? EVP_CipherInit_ex(a->ctx_, cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) : 0;
  if (ok != 1) return Errorf("unsupported cipher: %s", std::string(method));
  if (auto r = a->Rekey(base, epoch); !r) return r.error();
  return a;
}

Result<void> EpochAEAD::Rekey(std::span<const uint8_t> base, uint32_t epoch) {
  auto key = deriveEpochKey(base, epoch, method_);
  // A null cipher keeps the one chosen in New. AES-128 reads just the first 16 of the 32 key
  // bytes, ChaCha20 all of them.
  const int ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, seal_ ? 1 : 0);
  OPENSSL_cleanse(key.data(), key.size());
  if (ok != 1) return Errorf("unsupported cipher: %s", method_);
  // Updated only on success, since ensureAEAD compares this value to decide whether the key fits.
  epoch_ = epoch;
  return Ok();
}

EpochAEAD::~EpochAEAD() { EVP_CIPHER_CTX_free(ctx_); }

// Passing a null key keeps the epoch key and changes only the nonce. A nonce must not be used
// twice under one key; Write ensures this by advancing the sequence. With n = 0 the result is just
// the tag.
bool EpochAEAD::Seal(const uint8_t nonce[12], uint8_t* data, size_t n) {
  int len = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_EncryptUpdate(ctx_, nullptr, &len, nonce, 12) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(ctx_, data, &len, data, int(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx_, data + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kTag), data + n) == 1;
}

// Decrypts before the tag is verified, so on false the contents of data must not be used.
bool EpochAEAD::Open(const uint8_t nonce[12], uint8_t* data, size_t n) {
  if (n < kTag) return false;
  const size_t m = n - kTag;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_DecryptUpdate(ctx_, nullptr, &len, nonce, 12) != 1) return false;
  if (m > 0 && EVP_DecryptUpdate(ctx_, data, &len, data, int(m)) != 1) return false;
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTag), data + m) != 1) return false;
  return EVP_DecryptFinal_ex(ctx_, data + m, &len) == 1;
}

Result<void> validateBaseKey(std::span<const uint8_t> key) {
  if (key.size() < 32) return Errorf("need at least 32 bytes, got %d", int(key.size()));
  return Ok();
}

// The default is filled in here, before any key is derived, because the method name is part of the
// derivation.
RecordConn::RecordConn(ConnPtr c, std::string method) : WrapperConn(std::move(c)), method_(std::move(method)) {
  if (method_.empty()) method_ = "chacha20-poly1305";
}

// Checks key lengths but not the method name; an unknown name fails at the first Read or Write,
// when ensureAEAD builds the cipher.
Result<std::shared_ptr<RecordConn>> RecordConn::New(ConnPtr c, std::string method, std::span<const uint8_t> send_base,
                                                    std::span<const uint8_t> recv_base) {
  if (!c) return NewError("nil conn");
  auto rc = std::make_shared<RecordConn>(std::move(c), std::move(method));
  if (rc->method_ != "none") {
    if (auto v = validateBaseKey(send_base); !v) return Errorf("invalid send base key: %w", v.error());
    if (auto v = validateBaseKey(recv_base); !v) return Errorf("invalid recv base key: %w", v.error());
  }
  rc->baseSend_.assign(send_base.begin(), send_base.end());
  rc->baseRecv_.assign(recv_base.begin(), recv_base.end());
  if (auto r = rc->resetTrafficState(); !r) return r.error();
  return rc;
}

// Both random values are drawn before any field changes, so a failure leaves the old state whole.
// The receive position is learned from the peer's first record.
Result<void> RecordConn::resetTrafficState() {
  auto e = RandomNonZero<uint32_t>();
  auto s = RandomNonZero<uint64_t>();
  if (!e) return Errorf("initialize record counters: %w", e.error());
  if (!s) return Errorf("initialize record counters: %w", s.error());
  sendEpoch_ = *e;
  sendSeq_ = *s;
  sendBytes_ = 0;
  sendEpochUpdates_ = 0;
  recvEpoch_ = 0;
  recvSeq_ = 0;
  recvInitialized_ = false;
  return Ok();
}

Result<void> RecordConn::CloseRead() { return HalfCloseRecord(c_->CloseRead()); }
Result<void> RecordConn::CloseWrite() { return HalfCloseRecord(c_->CloseWrite()); }

// The epoch comparison alone would miss new base keys used at an unchanged epoch; stale covers
// that case. It is cleared only after success, so a failed attempt is repeated at the next call.
Result<void> RecordConn::ensureAEAD(std::unique_ptr<EpochAEAD>& a, bool& stale, const std::string& method,
                                     std::span<const uint8_t> base, uint32_t epoch, bool seal) {
  if (!a) {
    auto made = EpochAEAD::New(method, base, epoch, seal);
    if (!made) return made.error();
    a = std::move(*made);
  } else if (stale || a->epoch() != epoch) {
    if (auto r = a->Rekey(base, epoch); !r) return r;
  }
  stale = false;
  return Ok();
}

// An empty b sends nothing, which matters because Read takes a record without plaintext as the end
// of the stream. An error after some records were sent is returned without their byte count.
awaitable<Result<size_t>> RecordConn::Write(std::span<const uint8_t> b) {
  if (!c_) co_return ErrNetClosing;
  if (method_ == "none") co_return co_await c_->Write(b);
  auto guard = co_await writeMu_.Lock();
  size_t done = 0;
  while (done < b.size()) {
    if (auto a = ensureAEAD(sendAEAD_, sendStale_, method_, baseSend_, sendEpoch_, true); !a) co_return a.error();
    // At most 65507 bytes, so that 12 + 65507 + 16 = 65535 still fits the 2-byte length.
    const size_t chunk = std::min(b.size() - done, kMaxPlaintext);
    const size_t body = kRecordHeader + chunk + kTag;
    if (body > kMaxRecordBody) co_return NewError("frame too large");
    // The buffer only grows and is reused between calls; writeMu_ keeps a second writer out while
    // the frame is being sent.
    if (writeFrameCap_ < 2 + body) {
      writeFrame_ = std::make_unique_for_overwrite<uint8_t[]>(2 + body);
      writeFrameCap_ = 2 + body;
    }
    uint8_t* f = writeFrame_.get();
    // The length counts header, ciphertext and tag but not itself: 12 bytes of plaintext give 40,
    // sent as 00 28.
    f[0] = uint8_t(body >> 8);
    f[1] = uint8_t(body);
    PutU32(f + 2, sendEpoch_);
    PutU64(f + 6, sendSeq_);
    // Advanced before sealing and sending, so a record that fails does not leave its nonce to the
    // next one.
    ++sendSeq_;
    std::memcpy(f + 14, b.data() + done, chunk);
    if (!sendAEAD_->Seal(f + 2, f + 14, chunk)) co_return NewError("seal failed");
    auto w = co_await c_->Write(std::span<const uint8_t>(f, 2 + body));
    if (!w) co_return w.error();
    done += chunk;
    // A new epoch once per 32 MiB sent, between records.
    sendBytes_ += int64_t(chunk);
    // The threshold grows with each rotation: 32 MiB in total, then 64, then 96. A chunk is far
    // smaller than 32 MiB, so one rotation per record is enough. The next ensureAEAD sees the
    // changed epoch and re-keys.
    if (uint64_t(sendBytes_) >= kEpochBytes * (uint64_t(sendEpochUpdates_) + 1)) {
      ++sendEpoch_;
      ++sendEpochUpdates_;
      auto s = RandomNonZero<uint64_t>();
      if (!s) co_return Errorf("rotate record seq: %w", s.error());
      sendSeq_ = *s;
    }
  }
  co_return done;
}

// The first record may start anywhere. After it, the same epoch needs the exact next sequence,
// while a later epoch may begin at any sequence. With epoch 100 last seen, 108 passes and 109 is
// refused as a jump of 9.
Result<void> RecordConn::validateRecvPosition(uint32_t epoch, uint64_t seq) const {
  if (!recvInitialized_) return Ok();
  if (epoch < recvEpoch_) return Errorf("replayed epoch: got %d want >=%d", epoch, recvEpoch_);
  if (epoch == recvEpoch_) {
    if (seq != recvSeq_) return Errorf("out of order: epoch=%d got=%d want=%d", epoch, seq, recvSeq_);
    return Ok();
  }
  if (epoch - recvEpoch_ > kMaxEpochJump)
    return Errorf("epoch jump too large: got=%d want<=%d", epoch - recvEpoch_, kMaxEpochJump);
  return Ok();
}

awaitable<Result<size_t>> RecordConn::Read(std::span<uint8_t> b) {
  if (!c_) co_return ErrNetClosing;
  if (method_ == "none") co_return co_await c_->Read(b);
  auto guard = co_await readMu_.Lock();
  // Plaintext left from the last record is served first, without touching the wire, so a call may
  // return less than b holds.
  if (readOff_ < readEnd_) {
    const size_t n = std::min(b.size(), readEnd_ - readOff_);
    std::memcpy(b.data(), readFrame_.get() + readOff_, n);
    readOff_ += n;
    co_return n;
  }
  uint8_t lb[2];
  // An end of stream before the first length byte is a normal end and is passed on as it is.
  if (auto r = co_await ReadFull(*c_, lb); !r) co_return r.error();
  const size_t len = size_t(lb[0]) << 8 | lb[1];
  if (len < kRecordHeader) co_return NewError("frame too short");
  // Allocated once at the largest size a 2-byte length can name, so no record needs a bounds check
  // or a larger buffer.
  if (!readFrame_) readFrame_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxRecordBody);
  uint8_t* f = readFrame_.get();
  // The length has promised more bytes, so an end of stream here means a truncated record.
  if (auto r = co_await ReadFull(*c_, std::span(f, len)); !r) {
    co_return Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
  }
  const uint32_t epoch = GetU32(f);
  const uint64_t seq = GetU64(f + 4);
  if (auto v = validateRecvPosition(epoch, seq); !v) co_return v.error();
  // This may key the AEAD for an epoch not yet authenticated. If the tag then fails, recvEpoch_ is
  // unchanged and the next record of the old epoch re-keys it back.
  if (auto a = ensureAEAD(recvAEAD_, recvStale_, method_, baseRecv_, epoch, false); !a) co_return a.error();
  // A body of 12 to 27 bytes has no room for the tag and also fails here.
  if (!recvAEAD_->Open(f, f + kRecordHeader, len - kRecordHeader))
    co_return Errorf("decryption failed: epoch=%d seq=%d: %w", epoch, seq, ErrAuthFailed);
  // Moved only after authentication; otherwise a forged header could shift the position and make
  // the genuine records fail.
  recvEpoch_ = epoch;
  recvSeq_ = seq + 1;
  recvInitialized_ = true;
  const size_t plain = len - kRecordHeader - kTag;
  if (plain == 0) co_return ErrEOF;
  readOff_ = kRecordHeader;
  readEnd_ = kRecordHeader + plain;
  const size_t n = std::min(b.size(), plain);
  std::memcpy(b.data(), f + readOff_, n);
  readOff_ += n;
  co_return n;
}

// Keys are checked before locking, so a rejected call changes nothing. It then waits for a Read or
// Write in progress to finish.
awaitable<Result<void>> RecordConn::Rekey(std::vector<uint8_t> send_base, std::vector<uint8_t> recv_base) {
  if (method_ != "none") {
    if (auto v = validateBaseKey(send_base); !v) co_return Errorf("invalid send base key: %w", v.error());
    if (auto v = validateBaseKey(recv_base); !v) co_return Errorf("invalid recv base key: %w", v.error());
  }
  // Read and Write each take just one of these locks, so holding both cannot deadlock with them.
  auto wg = co_await writeMu_.Lock();
  auto rg = co_await readMu_.Lock();
  baseSend_ = std::move(send_base);
  baseRecv_ = std::move(recv_base);
  auto r = resetTrafficState();
  readOff_ = readEnd_ = 0;
  // The contexts stay; their keys are made again from the new bases at the next use.
  sendStale_ = recvStale_ = true;
  co_return r;
}

// Compares from byte 31 down because the encoding is little-endian. The order minus one matches
// through byte 1 and is decided at byte 0, 0xec < 0xed.
bool IsCanonicalScalar(std::span<const uint8_t, 32> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[size_t(i)] < kOrder[i]) return true;
    if (s[size_t(i)] > kOrder[i]) return false;
  }
  return false;  // equal to the order
}

// Bad characters are reported before an odd length: "zz" names z, while "abc" decodes ab, finds c
// valid and fails on the length. Empty input gives an empty vector.
Result<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0) return Errorf("encoding/hex: invalid byte: %q", std::string(1, s[i]));
    if (b < 0) return Errorf("encoding/hex: invalid byte: %q", std::string(1, s[i + 1]));
    out.push_back(uint8_t(a << 4 | b));
  }
  if (s.size() % 2) {
    if (nib(s.back()) < 0) return Errorf("encoding/hex: invalid byte: %q", std::string(1, s.back()));
    return NewError("encoding/hex: odd length hex string");
  }
  return out;
}

std::string EncodeHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Non-canonical scalars are refused rather than reduced, so a scalar has one accepted byte form.
Result<Point> RecoverPublicKey(std::string_view hex) {
  auto raw = DecodeHex(hex);
  if (!raw) return Errorf("invalid hex: %w", raw.error());
  uint8_t scalar[32];
  if (raw->size() == 32) {
    if (!IsCanonicalScalar(std::span<const uint8_t, 32>(raw->data(), 32))) return Errorf("invalid scalar: %w", ErrNonCanonical);
    std::memcpy(scalar, raw->data(), 32);
  } else if (raw->size() == 64) {
    if (!IsCanonicalScalar(std::span<const uint8_t, 32>(raw->data(), 32))) return Errorf("invalid scalar r: %w", ErrNonCanonical);
    if (!IsCanonicalScalar(std::span<const uint8_t, 32>(raw->data() + 32, 32)))
      return Errorf("invalid scalar k: %w", ErrNonCanonical);
    // Adds modulo the group order, so the sum is canonical again; halves that cancel out give
    // zero, handled below.
    crypto_core_ed25519_scalar_add(scalar, raw->data(), raw->data() + 32);
  } else {
    return NewError("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  }
  // The multiplication is the unclamped one because clamping would alter bits of the scalar, and a
  // split key would no longer match the sum of its halves.
  Point p{};
  // The zero scalar gives the identity, which the multiplication refuses; its encoding is
  // 01 00 .. 00.
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), scalar) != 0) {
    p.fill(0);
    p[0] = 1;
  }
  // Unlike a plain memset, this wipe is not optimised away.
  sodium_memzero(scalar, sizeof scalar);
  return p;
}

std::string EncodePoint(const Point& p) { return EncodeHex(p); }

}  // namespace engine::transport::sudoku::crypto
