// The key schedule, record sealing and the sequence watermark both ends share, and the
// record framing the mirror reads.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace engine::transport::tlsmirror {

namespace pool = common::pool;

namespace {
// Each label is the fixed part of the HKDF info, with the caller's suffix appended. Both ends must
// use the same bytes or their keys differ, and distinct labels are what separate outputs expanded
// from one secret.
constexpr std::string_view kEncryptionLabel = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-encryption";
constexpr std::string_view kNonceMaskLabel = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-noncemask";
constexpr std::string_view kWatermarkKeyLabel =
    "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-encryption";
constexpr std::string_view kWatermarkNonceLabel =
    "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-noncemask";
constexpr std::string_view kSecondaryLabel = "v2ray-sv77RCEY-e8AhYsbD-BmFC7XRK:tlsmirror-secondary";

Error ErrKeySize() { return NewError("tlsmirror: invalid primary key size"); }

// S = primary key || client random || server random.
std::array<uint8_t, 96> connectionSecret(std::span<const uint8_t> pk, std::span<const uint8_t> cr,
                                         std::span<const uint8_t> sr) {
  // The zero fill matters when a random is shorter than 32 bytes: its slot keeps trailing zeros.
  // The primary key is copied as 32 bytes without a check here, so callers test its size first.
  std::array<uint8_t, 96> s{};
  std::memcpy(s.data(), pk.data(), 32);
  std::memcpy(s.data() + 32, cr.data(), std::min<size_t>(cr.size(), 32));
  std::memcpy(s.data() + 64, sr.data(), std::min<size_t>(sr.size(), 32));
  return s;
}
}  // namespace

// Empty text gets its own error, while bad base64 and a wrong length share one. A valid key is 44
// characters with one padding sign, and callers may copy 32 bytes from the result without checking
// again.
Result<std::vector<uint8_t>> DecodePrimaryKey(std::string_view text) {
  if (text.empty()) return NewError("missing tlsmirror primary key");
  auto b = common::encoding::base64::StdEncoding.DecodeString(text);
  if (!b || b->size() != 32) return NewError("tlsmirror primary key must be standard base64 and decode to 32 bytes");
  return *b;
}

// This is the expand half of HKDF-SHA256 alone: prk goes in as it is, with no extract step. The
// block counter is one byte, so out must not exceed 255 * 32 = 8160 bytes.
void hkdfExpand(std::span<const uint8_t> prk, std::string_view label, std::string_view suffix,
                std::span<uint8_t> out) {
  // T(i) = HMAC(prk, T(i-1) || info || i).
  uint8_t t[32];
  size_t tlen = 0, done = 0;
  for (uint8_t i = 1; done < out.size(); i++) {
    // T(i-1) is copied into msg before HMAC overwrites t. On the first pass tlen is 0, so the
    // message is just label, suffix and the byte 1.
    std::vector<uint8_t> msg(t, t + tlen);
    msg.insert(msg.end(), label.begin(), label.end());
    msg.insert(msg.end(), suffix.begin(), suffix.end());
    msg.push_back(i);
    unsigned len = 0;
    HMAC(EVP_sha256(), prk.data(), int(prk.size()), msg.data(), msg.size(), t, &len);
    tlen = len;
    // The last block is cut to fit: a 12-byte output takes the first 12 of 32 bytes, and a 40-byte
    // output takes 32 and then 8.
    size_t n = std::min<size_t>(tlen, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
}

// Key and mask are two expansions of the same 96-byte secret, so a change in the primary key,
// either random or the suffix changes both. Sealer and opener must therefore agree on all four
// inputs.
Result<RecordKey> deriveEncryptionKey(std::span<const uint8_t> pk, std::string_view suffix,
                                      std::span<const uint8_t> cr, std::span<const uint8_t> sr) {
  if (pk.size() != 32) return ErrKeySize();
  auto s = connectionSecret(pk, cr, sr);
  RecordKey k;
  hkdfExpand(s, kEncryptionLabel, suffix, k.key);
  hkdfExpand(s, kNonceMaskLabel, suffix, k.mask);
  return k;
}

Result<WatermarkKey> deriveSequenceWatermarkingKey(std::span<const uint8_t> pk, std::string_view suffix,
                                                   std::span<const uint8_t> cr, std::span<const uint8_t> sr) {
  if (pk.size() != 32) return ErrKeySize();
  auto s = connectionSecret(pk, cr, sr);
  WatermarkKey k;
  hkdfExpand(s, kWatermarkKeyLabel, suffix, k.key);
  hkdfExpand(s, kWatermarkNonceLabel, suffix, k.nonce);
  return k;
}

// The primary key is expanded directly, without the handshake randoms, so the result is the same
// on every connection that uses this key and suffix.
Result<std::array<uint8_t, 16>> deriveSecondaryKey(std::span<const uint8_t> pk, std::string_view suffix) {
  if (pk.size() != 32) return ErrKeySize();
  std::array<uint8_t, 16> k;
  hkdfExpand(pk, kSecondaryLabel, suffix, k);
  return k;
}

Result<std::unique_ptr<xorNonceAEAD>> xorNonceAEAD::New(std::span<const uint8_t> key, std::span<const uint8_t> mask) {
  if (mask.size() != 12) return NewError("tlsmirror: invalid nonce mask size");
  // Any size other than 32 or 24 provisionally selects AES-128; the next line then rejects what is
  // not 16, 24 or 32 before the cipher is used.
  const EVP_CIPHER* c = key.size() == 32 ? EVP_aes_256_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_128_gcm();
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return NewError("crypto/aes: invalid key size");
  std::unique_ptr<xorNonceAEAD> a(new xorNonceAEAD());
  std::memcpy(a->mask_.data(), mask.data(), 12);
  // Both contexts are keyed once here. Seal and Open later pass a null cipher and key and set only
  // the IV, which reuses the expanded key for each record. On failure the unique_ptr frees
  // whatever was allocated.
  a->enc_ = EVP_CIPHER_CTX_new();
  a->dec_ = EVP_CIPHER_CTX_new();
  if (!a->enc_ || !a->dec_ || EVP_EncryptInit_ex(a->enc_, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(a->dec_, c, nullptr, key.data(), nullptr) != 1)
    return NewError("tlsmirror: cipher set-up failed");
  return a;
}

xorNonceAEAD::~xorNonceAEAD() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// The 8-byte sequence is XORed into the last 8 of the 12 mask bytes, and the first 4 stay as they
// are. With n[0] = 1 and the rest zero, only the lowest bit of out[4] flips. A sequence value must
// not repeat under one key, because GCM breaks down on a reused nonce.
void xorNonceAEAD::Nonce(const uint8_t* n, uint8_t* out) const {
  std::memcpy(out, mask_.data(), 12);
  for (int i = 0; i < 8; i++) out[4 + i] ^= n[i];
}

// Writes the ciphertext followed by a 16-byte tag, so out needs in.size() + 16 bytes. No
// additional data is authenticated.
void xorNonceAEAD::Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) {
  uint8_t iv[12];
  Nonce(nonce, iv);
  int len = 0;
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv);
  // Sealing in place: OpenSSL's GCM takes the same buffer for input and output.
  if (!in.empty()) EVP_EncryptUpdate(enc_, out, &len, in.data(), int(in.size()));
  // GCM adds no bytes at this step, but it completes the tag, so the tag can be fetched only
  // afterwards.
  EVP_EncryptFinal_ex(enc_, out + in.size(), &len);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, out + in.size());
}

// Expects ciphertext followed by its tag: 48 bytes in give 32 out, and exactly 16 is a sealed
// empty message. Plaintext reaches out before the tag is checked, so the caller must discard out
// when this returns false.
bool xorNonceAEAD::Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < 16) return false;
  uint8_t iv[12];
  Nonce(nonce, iv);
  const size_t n = in.size() - 16;
  int len = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv) != 1) return false;
  if (n > 0 && EVP_DecryptUpdate(dec_, out, &len, in.data(), int(n)) != 1) return false;
  uint8_t tag[16];
  std::memcpy(tag, in.data() + n, 16);
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, tag);
  return EVP_DecryptFinal_ex(dec_, out + n, &len) == 1;
}

// The lowest byte comes first and the carry moves up: FF 00 becomes 00 01. Eight FF bytes wrap to
// zero.
void incrementNonceLE(std::array<uint8_t, 8>& n) {
  for (auto& b : n) {
    if (++b != 0) return;
  }
}

// Successive calls continue one keystream, with off_ marking the position inside the current
// 64-byte block. Both ends must feed the same byte counts in the same order, or everything after
// the first difference decodes wrongly.
void sequenceWatermark::XOR(uint8_t* p, size_t n) {
  while (n > 0) {
    if (off_ == 64) {
      // Encrypting zeros yields the bare keystream. block_ is the initial block counter, so each
      // refill gives the next 64 bytes; at 16 bytes a record, one block covers four records.
      stream_.fill(0);
      crypto_stream_xchacha20_xor_ic(stream_.data(), stream_.data(), 64, key_.nonce.data(), block_++, key_.key.data());
      off_ = 0;
    }
    size_t k = std::min(n, 64 - off_);
    for (size_t i = 0; i < k; i++) p[i] ^= stream_[off_ + i];
    off_ += k;
    p += k;
    n -= k;
  }
}

// XOR undoes itself, so the same call adds and removes the mark on the last 16 bytes. Skipped
// records use up no keystream, so both ends must see the same type and length to stay in step.
void applyWatermark(sequenceWatermark& w, uint8_t type, std::span<uint8_t> f) {
  if ((type != kApplicationData && type != kAlert) || f.size() < 16) return;
  w.XOR(f.data() + f.size() - 16, 16);
}

Result<uint64_t> randomBelow(uint64_t n) {
  if (n == 0) return uint64_t(0);
  // Rejection keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) return NewError("tlsmirror: random source failed");
    if (v < limit) return v % n;
  }
}

// The result lies from the base up to base + multiplier - 1: base 1000 and multiplier 500 give
// 1000 to 1499 ns. A multiplier of 0 gives exactly the base.
Result<Duration> TimeSpecDuration(const TimeSpec& t) {
  auto r = randomBelow(t.UniformRandomMultiplierNanoseconds);
  if (!r) return r.error();
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(int64_t(t.BaseNanoseconds + *r)));
}

// ---- records -------------------------------------------------------------------------------

record record::Make(uint8_t type, std::array<uint8_t, 2> version, size_t n) {
  record r;
  r.recordType = type;
  r.version = version;
  r.storage = pool::GetForOverwrite(int64_t(kRecordHeader + n));
  r.storage.resize(kRecordHeader + n);
  return r;
}

// The header is written at call time from the current type, version and storage size, with the
// length high byte first: 300 bytes become 01 2C. The span points into this record's storage, so
// the record must outlive its use.
std::span<const uint8_t> record::Wire() {
  const size_t n = storage.size() - kRecordHeader;
  storage[0] = recordType;
  storage[1] = version[0];
  storage[2] = version[1];
  storage[3] = uint8_t(n >> 8);
  storage[4] = uint8_t(n);
  return storage.span();
}

record record::Copy() const {
  record r = Make(recordType, version, Fragment().size());
  auto f = Fragment();
  if (!f.empty()) std::memcpy(r.Fragment().data(), f.data(), f.size());
  r.inserted = inserted;
  return r;
}

// The prefix holds bytes already taken from the connection. They are placed in the buffer first,
// so Read hands them out before it touches the connection.
recordSource::recordSource(ConnPtr c, std::span<const uint8_t> prefix) : c_(std::move(c)) {
  buf_ = pool::GetForOverwrite(int64_t(std::max(kMirrorBuffer, prefix.size())));
  buf_.resize(buf_.capacity());
  if (!prefix.empty()) std::memcpy(buf_.data(), prefix.data(), prefix.size());
  w_ = prefix.size();
}

awaitable<Result<size_t>> recordSource::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return size_t(0);
  if (r_ == w_) {
    // A failed read is final: the fallback copy after it must end at once, whatever the
    // stream would answer to a second read.
    if (err_) co_return err_;
    r_ = w_ = 0;
    // A request at least as large as the buffer reads straight into the caller's memory. Order
    // holds because this point is reached only when the buffer is empty.
    auto n = co_await c_->Read(p.size() >= buf_.size() ? p : buf_.span());
    if (!n) {
      err_ = n.error();
      co_return n.error();
    }
    if (p.size() >= buf_.size()) co_return *n;
    w_ = *n;
  }
  const size_t k = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, k);
  r_ += k;
  co_return k;
}

// got tells the caller how much of p is valid even on failure. An end of stream before the first
// byte stays ErrEOF, while one after some bytes becomes ErrUnexpectedEOF.
awaitable<Result<void>> recordSource::ReadFull(std::span<uint8_t> p, size_t* got) {
  *got = 0;
  while (*got < p.size()) {
    auto n = co_await Read(p.subspan(*got));
    if (!n) {
      if (Is(n.error(), ErrEOF) && *got > 0) co_return ErrUnexpectedEOF;
      co_return n.error();
    }
    *got += *n;
  }
  co_return Ok();
}

// There are three outcomes: need above 0 asks for that many bytes in total, err refuses the
// stream, and otherwise end is where the record stops. With length bytes 02 00 and 100 bytes at
// hand, need is 5 + 512 = 517.
peekResult peekFirstHandshakeRecord(std::span<const uint8_t> b) {
  peekResult r;
  if (b.size() < kRecordHeader) {
    r.need = kRecordHeader;
    return r;
  }
  if (b[0] != kHandshake) {
    r.err = NewError("tlsmirror: unexpected first tls record type");
    return r;
  }
  // 03 01 and 03 03 pass but 03 04 does not; TLS 1.3 still puts an older version in its record
  // header.
  if (b[1] == 0 || b[1] > 3 || (b[1] == 3 && b[2] > 3)) {
    r.err = NewError("tlsmirror: unexpected first tls record version");
    return r;
  }
  const size_t n = size_t(b[3]) << 8 | b[4];
  if (n > kMaxRecordFragment) {
    r.err = NewError("tlsmirror: tls record is too large");
    return r;
  }
  if (b.size() < kRecordHeader + n) {
    r.need = kRecordHeader + n;
    return r;
  }
  r.end = kRecordHeader + n;
  return r;
}

// Either rec is set, or err is set and raw holds the bytes consumed by this call, so a fallback
// can forward them and lose nothing. raw is empty when the stream ends between records.
awaitable<readResult> readRecord(recordSource& src) {
  readResult out;
  uint8_t h[kRecordHeader];
  size_t got = 0;
  auto hr = co_await src.ReadFull(h, &got);
  if (!hr) {
    out.raw.assign(h, h + got);
    out.err = hr.error();
    co_return out;
  }
  const size_t n = size_t(h[3]) << 8 | h[4];
  if (n > kMaxRecordFragment) {
    out.raw.assign(h, h + kRecordHeader);
    out.err = NewError("tlsmirror: tls record is too large");
    co_return out;
  }
  record r = record::Make(h[0], {h[1], h[2]}, n);
  auto fr = co_await src.ReadFull(r.Fragment(), &got);
  if (!fr) {
    out.raw.assign(h, h + kRecordHeader);
    // The second ReadFull reset got, so it counts fragment bytes only and the header has to be
    // added separately.
    out.raw.insert(out.raw.end(), r.Fragment().begin(), r.Fragment().begin() + got);
    out.err = fr.error();
    co_return out;
  }
  out.rec = std::move(r);
  co_return out;
}

std::optional<Random32> parseClientHello(std::span<const uint8_t> f) {
  if (f.size() < 38 || f[0] != 1) return std::nullopt;
  Random32 r;
  // The random follows the type byte, three length bytes and two version bytes, so it fills
  // offsets 6 to 37; hence the minimum of 38.
  std::memcpy(r.data(), f.data() + 6, 32);
  return r;
}

std::optional<serverHello> parseServerHello(std::span<const uint8_t> f) {
  if (f.size() < 41 || f[0] != 2) return std::nullopt;
  // The session id length moves the suite. With a 32-byte id the suite sits at offsets 71 and 72,
  // so 73 bytes are needed.
  const size_t l = f[38];
  if (f.size() < 41 + l) return std::nullopt;
  serverHello s;
  std::memcpy(s.random.data(), f.data() + 6, 32);
  s.suite = uint16_t(f[39 + l] << 8 | f[40 + l]);
  return s;
}

}  // namespace engine::transport::tlsmirror
