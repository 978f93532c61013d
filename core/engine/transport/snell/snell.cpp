/*
 * Carries a Snell stream over a raw connection: StreamConn picks the cipher layer by version and
 * wraps it in Snell, which strips the reply on a client. A version-4 Write makes its half on
 * demand, cuts the bytes by NextPayloadLimit and passes each piece to WriteFrame, which seals
 * header and payload and mixes in padding. Read reverses this through ReadFrame and serves payload
 * from a buffer. Each direction has its own salt, key, nonce and lock. The nonce advances once per
 * sealed piece, so both ends must handle header and payload in the same order.
 */
#include "core/engine/transport/snell/snell.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/engine/transport/shadowsocks/shadowaead/conn.h"

namespace engine::transport::snell {

const Error ErrFrameTooLarge = NewError("snell v4 frame too large");
const Error ErrZeroChunkWithPadding = NewError("snell v4 zero chunk with padding");
const Error ErrInvalidFrameHeader = NewError("snell v4 invalid frame header");

namespace {

using shadowaead::kTagSize;

const Error ErrRandom = NewError("crypto/rand: random source failed");
const Error ErrArgon2 = NewError("snell: argon2id key derivation failed");

constexpr size_t kHeaderSize = 7;
constexpr size_t kSealedHeader = kHeaderSize + kTagSize;
// With a full payload the first frame takes 16 salt + 23 header + 1405 padding and payload + 16
// tag = 1460 bytes, whatever padding was drawn. A frame of kStep takes 23 + 1421 + 16, again 1460.
constexpr uint16_t kFirstFrame = 1405, kStep = 1421;
constexpr auto kIdleRestart = std::chrono::seconds(30);

Result<void> RandomBytes(uint8_t* p, size_t n) {
  if (n == 0) return Ok();
  if (RAND_bytes(p, int(n)) != 1) return ErrRandom;
  return Ok();
}

// A uniform integer in [0, n), n > 0.
Result<uint32_t> RandomInt(uint32_t n) {
  // Draws at or above a multiple of n are thrown away, since v % n would otherwise favour small
  // results. For n = 256 the limit is 4294967040, so just the top 256 values are redrawn.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v;
    if (auto r = RandomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v); !r) return r.error();
    if (v < limit) return v % n;
  }
}

// Uniform integers drawn from one buffer of random words, refilled 256 words at a time: a
// shuffle of a few thousand slots costs a few random-source calls, not one per slot.
class RandomWords {
 public:
  Result<uint32_t> Below(uint32_t n) {
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
      if (pos_ == kWords) {
        if (auto r = RandomBytes(reinterpret_cast<uint8_t*>(words_), sizeof words_); !r) return r.error();
        pos_ = 0;
      }
      const uint32_t v = words_[pos_++];
      if (v < limit) return v % n;
    }
  }

 private:
  static constexpr size_t kWords = 256;
  uint32_t words_[kWords];
  // Starting at the end makes the first Below fill the buffer before a word is used.
  size_t pos_ = kWords;
};

Result<double> RandomUnit() {
  uint64_t v;
  if (auto r = RandomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v); !r) return r.error();
  // Keeps the top 53 bits, which a double holds exactly, so the result stays below 1.
  return double(v >> 11) / double(uint64_t{1} << 53);
}

// The chunk stream's cipher: a 16-byte salt and the Argon2id key.
class SnellCipher final : public shadowaead::Cipher {
 public:
  SnellCipher(std::span<const uint8_t> psk, int version)
      : psk_(psk.begin(), psk.end()), keySize_(version == 1 ? 32 : 16) {}
  Result<shadowaead::AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
  Result<shadowaead::AEADPtr> Encrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return kSaltSize; }
  Result<void> Rekey(shadowaead::AEAD& aead, std::span<const uint8_t> salt) const override {
    auto key = DeriveKey(psk_, salt);
    if (!key) return key.error();
    auto r = aead.Rekey(std::span(key->data(), keySize_));
    // The key is wiped before the outcome is returned, so a failed rekey leaves no copy here
    // either.
    sodium_memzero(key->data(), key->size());
    return r;
  }

 private:
  Result<shadowaead::AEADPtr> Make(std::span<const uint8_t> salt) const {
    auto key = DeriveKey(psk_, salt);
    if (!key) return key.error();
    auto a = keySize_ == 32 ? shadowaead::NewChacha20Poly1305(*key) : shadowaead::NewAESGCM(std::span(key->data(), 16));
    sodium_memzero(key->data(), key->size());
    return a;
  }
  std::vector<uint8_t> psk_;
  size_t keySize_;
};

Result<shadowaead::AEADPtr> V4AEAD(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  auto key = DeriveKey(psk, salt);
  if (!key) return key.error();
  auto a = shadowaead::NewAESGCM(std::span(key->data(), 16));
  sodium_memzero(key->data(), key->size());
  return a;
}

// Swaps the bytes at even offsets, up to the shorter length. A second pass restores them, so
// writer and reader share this function. With p = 300 and 17 sealed bytes it swaps offsets 0, 2
// and so on to 16, nine bytes in all.
void Exchange(uint8_t* padding, size_t p, uint8_t* sealed, size_t sealedLen) {
  const size_t n = std::min(p, sealedLen);
  for (size_t j = 0; j < n; j += 2) std::swap(padding[j], sealed[j]);
}

}  // namespace

Result<std::array<uint8_t, 32>> DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  static_assert(crypto_pwhash_argon2id_SALTBYTES == kSaltSize);
  if (salt.size() != kSaltSize) return NewError("snell: salt must be 16 bytes");
  std::array<uint8_t, 32> out;
  // libsodium's Argon2id has one lane, as the protocol's parallelism of 1 wants.
  if (crypto_pwhash_argon2id(out.data(), out.size(), reinterpret_cast<const char*>(psk.data()), psk.size(),
                             salt.data(), 3, 8 * 1024, crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0)
    return ErrArgon2;
  return out;
}

shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version) {
  return std::make_shared<SnellCipher>(psk, version);
}

namespace internal {

Result<void> MakeV4BitCountPadding(std::span<uint8_t> padding, int64_t k) {
  const size_t bits = padding.size() * 8;
  if (k < 0 || uint64_t(k) > bits) return NewError("snell v4 invalid padding bit count");
  std::fill(padding.begin(), padding.end(), 0);
  // Fisher-Yates over the bit slots, the first k of which start as ones. The slots live in
  // the padding itself: slot i is bit i % 8 of byte i / 8.
  auto get = [&](size_t i) { return (padding[i / 8] >> (i % 8)) & 1; };
  auto set = [&](size_t i, int v) {
    padding[i / 8] = uint8_t((padding[i / 8] & ~(1u << (i % 8))) | (unsigned(v) << (i % 8)));
  };
  for (size_t i = 0; i < size_t(k); ++i) set(i, 1);
  RandomWords random;
  // Swaps each slot, from the last down, with a random one at or below it, itself included. Swaps
  // move ones without adding any, so the count stays k. 511 bytes take 4087 draws, about 16
  // refills.
  for (size_t i = bits; i-- > 1;) {
    auto j = random.Below(uint32_t(i + 1));
    if (!j) return j.error();
    const int a = get(i), b = get(*j);
    set(i, b);
    set(*j, a);
  }
  return Ok();
}

Result<void> MakeV4Padding(std::span<const uint8_t> c, std::span<uint8_t> padding) {
  const size_t p = padding.size();
  if (p == 0) return Ok();
  int64_t ones = 0;
  // Ones are counted in whole groups of four bytes, but zeros come from the full length, so up to
  // three tail bytes count as zeros.
  const size_t counted = c.size() / 4 * 4;
  for (size_t i = 0; i < counted; ++i) ones += std::popcount(c[i]);
  const int64_t zeros = int64_t(8 * c.size()) - ones;
  auto random = [&] { return RandomBytes(padding.data(), p); };
  if (zeros <= 0) return random();
  const double ratio = double(ones) / double(zeros);
  if (ratio <= 0.5 || ratio >= 1.6) return random();
  auto u = RandomUnit();
  if (!u) return u.error();
  // Picks a ones-to-zeros ratio for payload and padding together, 0.4 to 0.5 or 1.6 to 1.7, on the
  // other side of even from the payload. With 100 sealed bytes holding 400 ones, p = 300 and u =
  // 0.5, the target is 1.65 and want is 3200 * 1.65 / 2.65 - 400, cut to 1592.
  const double target = (ones > zeros ? 0.4 : 1.6) + *u / 10;
  const int64_t want = int64_t(8.0 * double(c.size() + p) * target / (1 + target) - double(ones));
  // Padding too short to reach the target falls back to random bytes: 1000 sealed bytes with 4000
  // ones and p = 256 would want 2256 ones at 1.65, but have room for 2048.
  if (want >= 0 && uint64_t(want) <= 8 * p) return MakeV4BitCountPadding(padding, want);
  return random();
}

}  // namespace internal

V4Conn::V4Conn(ConnPtr inner, std::span<const uint8_t> psk) : WrapperConn(std::move(inner)), psk_(psk.begin(), psk.end()) {}

V4Conn::~V4Conn() { sodium_memzero(psk_.data(), psk_.size()); }

awaitable<Result<void>> V4Conn::MakeReader() {
  uint8_t salt[kSaltSize];
  // The peer's salt precedes its first frame in clear, and no key can be derived before all of it
  // is in.
  if (auto r = co_await ReadFull(*c_, salt); !r) co_return r.error();
  auto a = V4AEAD(psk_, salt);
  if (!a) co_return a.error();
  raead_ = std::move(*a);
  co_return Ok();
}

Result<void> V4Conn::MakeWriter() {
  if (auto r = RandomBytes(salt_, sizeof salt_); !r) return r;
  auto a = V4AEAD(psk_, salt_);
  if (!a) return a.error();
  auto extra = RandomInt(256);
  if (!extra) return extra.error();
  // Set after the last step that can fail, because the write methods take a set waead_ to mean
  // that salt and padding are ready.
  waead_ = std::move(*a);
  initialPadding_ = uint16_t(256 + *extra);
  return Ok();
}

// Returns the payload bound of the next frame and stores the one after it. With 300 bytes of
// initial padding the limits run 1105, 2526, 3947 and on up to kMaxFrame. A pause of over 30
// seconds drops back to 1421. It changes state, so it must be called under wmu_ and once per
// frame.
size_t V4Conn::NextPayloadLimit() {
  const auto now = SteadyClock::now();
  size_t limit;
  if (!wroteOnce_) {
    limit = kFirstFrame - initialPadding_;
  } else if (now - lastWrite_ > kIdleRestart) {
    limit = kStep;
  } else {
    limit = payloadLimit_;
  }
  wroteOnce_ = true;
  lastWrite_ = now;
  payloadLimit_ = uint16_t(limit > kMaxFrame - 1 ? kMaxFrame : std::min<size_t>(limit + kStep, kMaxFrame));
  return limit;
}

awaitable<Result<void>> V4Conn::WriteFrame(std::span<const uint8_t> payload, size_t p) {
  const size_t n = payload.size();
  if (n > kMaxFrame || p > kMaxFrame) co_return ErrFrameTooLarge;
  if (n == 0 && p > 0) co_return ErrZeroChunkWithPadding;
  const size_t salt = saltSent_ ? 0 : kSaltSize;
  const size_t sealed = n == 0 ? 0 : n + kTagSize;
  // One buffer holds salt (first frame only), sealed header, padding and sealed payload, so a
  // frame leaves in one write.
  auto frame = common::pool::GetForOverwrite(int64_t(salt + kSealedHeader + p + sealed));
  uint8_t* out = frame.data();
  if (salt) std::memcpy(out, salt_, kSaltSize);
  uint8_t* hdr = out + salt;
  // Lengths are big-endian and exclude the tag: p = 300 and n = 1105 give 4, 0, 0, 1, 44, 4, 81.
  const uint8_t header[kHeaderSize] = {4, 0, 0, uint8_t(p >> 8), uint8_t(p), uint8_t(n >> 8), uint8_t(n)};
  std::memcpy(hdr, header, kHeaderSize);
  if (auto r = waead_->Seal(wnonce_, hdr, kHeaderSize); !r) co_return r.error();
  shadowaead::Increment(wnonce_, sizeof wnonce_);
  uint8_t* pad = hdr + kSealedHeader;
  uint8_t* body = pad + p;
  if (n > 0) {
    std::memcpy(body, payload.data(), n);
    if (auto r = waead_->Seal(wnonce_, body, n); !r) co_return r.error();
    shadowaead::Increment(wnonce_, sizeof wnonce_);
  }
  // The padding is fitted to the sealed bytes, so it is made after Seal. The exchange comes last
  // because it alters the very bytes that MakeV4Padding counts.
  if (p > 0) {
    if (auto r = internal::MakeV4Padding(std::span<const uint8_t>(body, sealed), std::span(pad, p)); !r)
      co_return r.error();
    Exchange(pad, p, body, sealed);
  }
  // Set before the write is awaited, so even after a failed write no later frame repeats the salt.
  saltSent_ = true;
  auto w = co_await c_->Write(std::span<const uint8_t>(out, salt + kSealedHeader + p + sealed));
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<size_t>> V4Conn::Write(std::span<const uint8_t> b) {
  if (!waead_) {
    if (auto r = MakeWriter(); !r) co_return r.error();
  }
  auto guard = co_await wmu_.Lock();
  // As the first write of a stream this sends the salt with an unpadded header, and later frames
  // then go unpadded too.
  if (b.empty()) {
    if (auto r = co_await WriteFrame({}, 0); !r) co_return r.error();
    co_return size_t{0};
  }
  size_t written = 0;
  while (written < b.size()) {
    // Asked anew for each frame, so one long write grows its frames too: 5000 bytes with 300 of
    // padding go out as 1105, 2526 and 1369.
    size_t limit = NextPayloadLimit();
    if (limit == 0 || limit > kMaxFrame) limit = kMaxFrame;
    const size_t end = std::min(b.size(), written + limit);
    const size_t padding = saltSent_ ? 0 : initialPadding_;
    // A failure loses the count of whole frames already out; the stream is unusable then.
    if (auto r = co_await WriteFrame(b.subspan(written, end - written), padding); !r) co_return r.error();
    written = end;
  }
  co_return b.size();
}

awaitable<Result<size_t>> V4Conn::WritePacketFrame(std::span<const uint8_t> b) {
  if (b.size() > kMaxFrame) co_return ErrFrameTooLarge;
  if (!waead_) {
    if (auto r = MakeWriter(); !r) co_return r.error();
  }
  auto guard = co_await wmu_.Lock();
  // An empty packet gets no padding, since WriteFrame refuses padding without payload.
  const size_t padding = saltSent_ || b.empty() ? 0 : initialPadding_;
  if (auto r = co_await WriteFrame(b, padding); !r) co_return r.error();
  co_return b.size();
}

awaitable<Result<void>> V4Conn::ReadFrame() {
  uint8_t hdr[kSealedHeader];
  if (auto r = co_await ReadFull(*c_, hdr); !r) co_return r.error();
  auto opened = raead_->Open(rnonce_, hdr, sizeof hdr);
  if (!opened) co_return opened.error();
  shadowaead::Increment(rnonce_, sizeof rnonce_);
  if (*opened != kHeaderSize || hdr[0] != 4) co_return ErrInvalidFrameHeader;
  const size_t p = size_t(hdr[3]) << 8 | hdr[4];
  const size_t n = size_t(hdr[5]) << 8 | hdr[6];
  // The end marker is returned as an error, but the nonce has moved on and the offsets are still
  // equal, so the next Read continues with the following frame.
  if (n == 0) co_return p == 0 ? shadowaead::ErrZeroChunk : ErrZeroChunkWithPadding;
  if (n > kMaxFrame || p > kMaxFrame) co_return ErrFrameTooLarge;
  const size_t sealed = n + kTagSize;
  // Taken at the largest size a frame can need, 16383 + 16383 + 16 = 32782 bytes, which the bounds
  // above guarantee is enough.
  if (rbuf_.size() < p + sealed) rbuf_ = common::pool::GetForOverwrite(int64_t(kMaxFrame * 2 + kTagSize));
  if (auto r = co_await ReadFull(*c_, std::span(rbuf_.data(), p + sealed)); !r) co_return r.error();
  uint8_t* pad = rbuf_.data();
  uint8_t* body = pad + p;
  // The exchange must be undone before Open, or the tag would not match.
  Exchange(pad, p, body, sealed);
  auto m = raead_->Open(rnonce_, body, sealed);
  if (!m) co_return m.error();
  shadowaead::Increment(rnonce_, sizeof rnonce_);
  rOff_ = p;
  rEnd_ = p + *m;
  co_return Ok();
}

awaitable<Result<size_t>> V4Conn::Read(std::span<uint8_t> b) {
  auto guard = co_await rmu_.Lock();
  if (!raead_) {
    if (auto r = co_await MakeReader(); !r) co_return r.error();
  }
  if (rOff_ == rEnd_) {
    if (auto r = co_await ReadFrame(); !r) co_return r.error();
  }
  // Serves at most the rest of one frame: a payload of 1105 read into 700 bytes gives 700, then
  // 405.
  const size_t n = std::min(b.size(), rEnd_ - rOff_);
  std::memcpy(b.data(), rbuf_.data() + rOff_, n);
  rOff_ += n;
  if (rOff_ == rEnd_) {
    // Equal offsets make the next Read fetch a frame. The buffer is given up here, so a connection
    // waiting for data holds none.
    rOff_ = rEnd_ = 0;
    (void)common::pool::Put(std::move(rbuf_));
    rbuf_ = {};
  }
  co_return n;
}

awaitable<Result<void>> Snell::ReadReply() {
  if (reply_) co_return Ok();
  uint8_t b[1];
  if (auto r = co_await ReadFull(*c_, b); !r) co_return r.error();
  // Marked once the first byte is in, so an error reply is reported once and later Reads go
  // straight to the inner connection. If reading that byte fails, the reply stays pending.
  reply_ = true;
  if (b[0] == 0) co_return Ok();
  if (b[0] != 2) co_return NewError("command not support");
  uint8_t head[2];
  if (auto r = co_await ReadFull(*c_, head); !r) co_return r.error();
  // The second byte of head is the length, so a message has at most 255 bytes. A reply of 2, 101,
  // 10 is followed by ten bytes of text and reported as code 101.
  std::string message(head[1], '\0');
  if (!message.empty()) {
    if (auto r = co_await ReadFull(*c_, std::span(reinterpret_cast<uint8_t*>(message.data()), message.size())); !r)
      co_return r.error();
  }
  co_return Errorf("server reported code: %d, message: %s", int(head[0]), message.c_str());
}

awaitable<Result<size_t>> Snell::Read(std::span<uint8_t> b) {
  if (!reply_) {
    if (auto r = co_await ReadReply(); !r) co_return r.error();
  }
  co_return co_await c_->Read(b);
}

awaitable<Result<size_t>> Snell::WritePacketFrame(std::span<const uint8_t> b) {
  // V4Conn keeps the datagram in one frame; a layer without this interface gets an ordinary Write.
  if (auto* f = dynamic_cast<PacketFrameWriter*>(c_.get())) co_return co_await f->WritePacketFrame(b);
  co_return co_await c_->Write(b);
}

namespace {
// A true reply means there is none left to read, so a server's first Read goes straight to the
// payload.
SnellPtr StreamConn(ConnPtr c, std::span<const uint8_t> psk, int version, bool reply) {
  ConnPtr layer;
  if (version > 3) {
    layer = std::make_shared<V4Conn>(std::move(c), psk);
  } else {
    layer = std::make_shared<shadowaead::Conn>(std::move(c), NewCipher(psk, version));
  }
  return std::make_shared<Snell>(std::move(layer), reply);
}
}  // namespace

SnellPtr ServerStreamConn(ConnPtr c, std::span<const uint8_t> psk, int version) {
  return StreamConn(std::move(c), psk, version, true);
}
SnellPtr ClientStreamConn(ConnPtr c, std::span<const uint8_t> psk, int version) {
  return StreamConn(std::move(c), psk, version, false);
}

awaitable<Result<void>> WriteHeaderWithReuse(engine::Conn& c, std::string_view host, uint16_t port, int version,
                                             bool reuse) {
  // The length travels in one byte, hence the bound.
  if (host.size() > 255) co_return Errorf("snell: host name of %zu bytes is longer than 255", host.size());
  auto buf = common::pool::GetForOverwrite(int64_t(6 + host.size()));
  uint8_t* p = buf.data();
  p[0] = 1;
  p[1] = reuse || version == 2 ? kCommandConnectReuse : kCommandConnect;
  p[2] = 0;
  p[3] = uint8_t(host.size());
  std::memcpy(p + 4, host.data(), host.size());
  // The port is big-endian: 443 goes out as 1, 187.
  p[4 + host.size()] = uint8_t(port >> 8);
  p[5 + host.size()] = uint8_t(port);
  auto w = co_await c.Write(std::span<const uint8_t>(p, 6 + host.size()));
  (void)common::pool::Put(std::move(buf));
  // Checked after the buffer is handed back, so a failed write does not keep it.
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<void>> WriteUDPHeader(engine::Conn& c, int version) {
  if (version < 3) co_return NewError("unsupport UDP version");
  static const uint8_t header[3] = {1, kCommandUDP, 0};
  auto w = co_await c.Write(header);
  if (!w) co_return w.error();
  co_return Ok();
}

}  // namespace engine::transport::snell
