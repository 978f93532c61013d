/*
 * Frames and parses "kip" messages, packs the two hellos into fixed big-endian layouts, derives
 * the base keys and refuses hello nonces seen before. A hello passes through EncodePayload into
 * WriteKIPMessage, and comes back through ReadKIPMessage (a stream) or ParseKIPFrame (a buffer)
 * and then its decoder. Keys start from a hash of the seed and are expanded once per direction;
 * the session bases mix in the X25519 secret and a nonce. The replay guard holds the only state
 * that changes between calls, one nonceSet per user.
 */
#include "core/engine/transport/sudoku/kip.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "core/engine/transport/sudoku/crypto/record.h"

namespace engine::transport::sudoku {
namespace {

// The base-key labels of both directions, pre-shared (14 bytes) and per session (18 bytes).
constexpr std::string_view kPSKLabelC2S = "zup-sudoku-c2s";
constexpr std::string_view kPSKLabelS2C = "zup-sudoku-s2c";
constexpr std::string_view kSessionLabelC2S = "zup-sudoku-ses-c2s";
constexpr std::string_view kSessionLabelS2C = "zup-sudoku-ses-s2c";
// A label is HMAC input byte for byte, so both ends need the same text. The asserts catch a
// changed length, not a changed letter.
static_assert(kPSKLabelC2S.size() == 14 && kPSKLabelS2C.size() == 14);
static_assert(kSessionLabelC2S.size() == 18 && kSessionLabelS2C.size() == 18);

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
// The casts come before the shifts because a uint8_t promotes to signed int, where a byte of 0x80
// or more shifted by 24 would not fit.
uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}
std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The two parts are joined without a separator, so where the split falls does not change the
// result.
std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> a,
                                   std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  std::array<uint8_t, 32> out{};
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}
// HKDF-Expand of one block: T(1) = HMAC(PRK, info || 0x01).
BaseKey Expand32(std::span<const uint8_t> prk, std::string_view info) {
  // The block counter. One SHA-256 block already fills the 32 bytes of a BaseKey, so no second
  // round is needed.
  static constexpr uint8_t one[1] = {1};
  return HmacSha256(prk, AsBytes(info), one);
}

}  // namespace

// Wrapped with %w below, so a caller can match it with Is whatever detail the message adds. Errors
// of the connection itself are passed on without it.
const Error ErrKIPProtocol = NewError("kip protocol error");

// Both checks run before the first write, so a refused message puts nothing on the wire.
awaitable<Result<void>> WriteKIPMessage(Conn* w, uint8_t type, std::span<const uint8_t> payload) {
  if (!w) co_return Errorf("%w: nil writer", ErrKIPProtocol);
  if (payload.size() > 65535) co_return Errorf("%w: payload too large: %d", ErrKIPProtocol, int(payload.size()));
  // The length is two bytes, high byte first: 300 goes out as 01 2C, and 65536 would wrap to 00
  // 00, hence the limit above.
  const uint8_t h[kKIPHeaderSize] = {'k', 'i', 'p', type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  if (auto r = co_await w->Write(h); !r) co_return r.error();
  if (auto r = co_await w->Write(payload); !r) co_return r.error();
  co_return Ok();
}

awaitable<Result<KIPMessage>> ReadKIPMessage(Conn* r) {
  if (!r) co_return Errorf("%w: nil reader", ErrKIPProtocol);
  uint8_t h[kKIPHeaderSize];
  if (auto x = co_await ReadFull(*r, h); !x) co_return x.error();
  if (h[0] != 'k' || h[1] != 'i' || h[2] != 'p') co_return Errorf("%w: bad magic", ErrKIPProtocol);
  KIPMessage m;
  m.Type = h[3];
  // The two-byte length also bounds the allocation: a peer can ask for 65535 bytes at most.
  m.Payload.resize(size_t(h[4]) << 8 | h[5]);
  if (!m.Payload.empty()) {
    if (auto x = co_await ReadFull(*r, m.Payload); !x) co_return x.error();
  }
  co_return m;
}

Result<std::optional<KIPMessage>> ParseKIPFrame(std::span<const uint8_t> b, size_t* used) {
  // The magic is checked on however many bytes are there, so "kI" is refused at once instead of
  // waiting for a full header.
  for (size_t i = 0; i < 3 && i < b.size(); ++i)
    if (b[i] != "kip"[i]) return Errorf("%w: bad magic", ErrKIPProtocol);
  if (b.size() < kKIPHeaderSize) return std::optional<KIPMessage>();
  const size_t n = size_t(b[4]) << 8 | b[5];
  // With n = 3, eight bytes are still incomplete; nine make a frame and set *used to 9. Bytes
  // after that are left for the next call.
  if (b.size() < kKIPHeaderSize + n) return std::optional<KIPMessage>();
  KIPMessage m;
  m.Type = b[3];
  m.Payload.assign(b.begin() + kKIPHeaderSize, b.begin() + ptrdiff_t(kKIPHeaderSize + n));
  if (used) *used = kKIPHeaderSize + n;
  return std::optional<KIPMessage>(std::move(m));
}

// Offsets: timestamp 0, user hash 8, nonce 16, public key 32, features 64, table hint 68. Only the
// total length, 68 or 72, tells the reader whether a hint is present.
std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  std::vector<uint8_t> p(HasTableHint ? 72 : 68);
  for (int i = 0; i < 8; ++i) p[size_t(i)] = uint8_t(uint64_t(Timestamp) >> (56 - 8 * i));
  std::memcpy(p.data() + 8, UserHash.data(), 8);
  std::memcpy(p.data() + 16, Nonce.data(), 16);
  std::memcpy(p.data() + 32, ClientPub.data(), 32);
  PutU32(p.data() + 64, Features);
  if (HasTableHint) PutU32(p.data() + 68, TableHint);
  return p;
}

std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  std::vector<uint8_t> p(52);
  std::memcpy(p.data(), Nonce.data(), 16);
  std::memcpy(p.data() + 16, ServerPub.data(), 32);
  PutU32(p.data() + 48, SelectedFeats);
  return p;
}

// Accepts longer input so that the hint stays optional: 68 to 71 bytes decode without one, 72 or
// more with one, and bytes past 72 are ignored.
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p) {
  if (p.size() < 68) return Errorf("%w: client hello too short", ErrKIPProtocol);
  KIPClientHello h;
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | p[size_t(i)];
  h.Timestamp = int64_t(ts);
  std::memcpy(h.UserHash.data(), p.data() + 8, 8);
  std::memcpy(h.Nonce.data(), p.data() + 16, 16);
  std::memcpy(h.ClientPub.data(), p.data() + 32, 32);
  h.Features = GetU32(p.data() + 64);
  if (p.size() >= 72) {
    h.TableHint = GetU32(p.data() + 68);
    h.HasTableHint = true;
  }
  return h;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p) {
  // Unlike the client hello there is no optional tail, so the length must match exactly.
  if (p.size() != 52) return Errorf("%w: server hello bad len: %d", ErrKIPProtocol, int(p.size()));
  KIPServerHello h;
  std::memcpy(h.Nonce.data(), p.data(), 16);
  std::memcpy(h.ServerPub.data(), p.data() + 16, 32);
  h.SelectedFeats = GetU32(p.data() + 48);
  return h;
}

// Trims the key, then hashes its decoded bytes if it is hex and its text otherwise, so "a1b2c3"
// and " A1B2C3 " name the same user. A blank key gives eight zero bytes, not a hash.
std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key) {
  size_t a = 0, b = key.size();
  while (a < b && std::isspace(static_cast<unsigned char>(key[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(key[b - 1]))) --b;
  const std::string_view k = key.substr(a, b - a);
  std::array<uint8_t, 8> out{};
  if (k.empty()) return out;
  auto raw = crypto::DecodeHex(k);
  const auto d = raw && !raw->empty() ? Sha256(*raw) : Sha256(AsBytes(k));
  std::memcpy(out.data(), d.data(), 8);
  return out;
}

// The seed is hashed as it stands, without the trimming and hex decoding of kipUserHashFromKey, so
// a different case or a stray space gives different bases.
DirectionalBases derivePSKDirectionalBases(std::string_view seed) {
  const auto prk = Sha256(AsBytes(seed));
  return {Expand32(prk, kPSKLabelC2S), Expand32(prk, kPSKLabelS2C)};
}

Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                       std::span<const uint8_t> nonce) {
  const auto salt = Sha256(AsBytes(seed));
  const auto prk = HmacSha256(salt, shared, nonce);  // HKDF-Extract
  return DirectionalBases{Expand32(prk, kSessionLabelC2S), Expand32(prk, kSessionLabelS2C)};
}

Result<X25519KeyPair> GenerateX25519() {
  X25519KeyPair kp;
  if (RAND_bytes(kp.priv.data(), 32) != 1) return NewError("random source failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.priv.data(), 32), EVP_PKEY_free);
  size_t len = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), kp.pub.data(), &len) != 1) return NewError("x25519 key failed");
  return kp;
}

Result<std::array<uint8_t, 32>> x25519SharedSecret(const X25519KeyPair* priv, std::span<const uint8_t> peer) {
  if (!priv) return NewError("nil priv");
  // The calls below pass a fixed length of 32, so a shorter span must be stopped here or it would
  // be read past its end.
  if (peer.size() != 32) return Errorf("parse peer pub: %w", Errorf("crypto/ecdh: invalid public key"));
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  Key own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv->priv.data(), 32), EVP_PKEY_free);
  Key other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32), EVP_PKEY_free);
  if (!own) return NewError("nil priv");
  if (!other) return Errorf("parse peer pub: %w", Errorf("crypto/ecdh: invalid public key"));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  std::array<uint8_t, 32> out{};
  // Goes in as the room in out and comes back as the bytes written, which is why it is compared
  // with 32 afterwards.
  size_t len = 32;
  // OpenSSL refuses a low-order peer point, whose secret is all zero.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return Errorf("ecdh: %w", NewError("bad X25519 remote ECDH input: low order point"));
  }
  return out;
}

bool nonceSet::allow(ReplayClock::time_point now, std::chrono::seconds window, const std::array<uint8_t, 16>& nonce) {
  if (window <= std::chrono::seconds(0)) window = handshakeReplayWindow;
  // A full sweep runs only when more than half a window has passed (30 s for 60 s) or the set is
  // over its limit, so most calls skip it.
  if (now - lastPrune_ > window / 2 || m_.size() > maxEntries) {
    for (auto it = m_.begin(); it != m_.end();) it = it->second <= now ? m_.erase(it) : std::next(it);
    lastPrune_ = now;
    // Still too many: the nonces that would go first go now.
    while (m_.size() > maxEntries) {
      // A call stores at most one nonce, so the set is at most one over the limit and this scan
      // runs at most once per call.
      auto oldest = m_.begin();
      for (auto it = m_.begin(); it != m_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      m_.erase(oldest);
    }
  }
  auto it = m_.find(nonce);
  // Expired nonces can linger between sweeps, so being in the map is not enough to refuse; the
  // entry must still be live.
  if (it != m_.end() && it->second > now) return false;
  const auto expiry = now + Retention(window);
  // The limit was checked before this insertion, so the set can hold maxEntries + 1 until the next
  // call.
  m_[nonce] = expiry;
  // The maximum keeps HasLive right when now steps backwards between calls.
  latest_ = std::max(latest_, expiry);
  return true;
}

bool handshakeReplayProtector::allow(std::string_view user_hash, ReplayClock::time_point now,
                                     const std::array<uint8_t, 16>& nonce) {
  // An empty hash shares its nonces with a user literally named "_".
  const std::string key = user_hash.empty() ? "_" : std::string(user_hash);
  auto it = users_.find(key);
  if (it == users_.end()) {
    // A key holder may name any user: the map is bounded, and a new user gets room only from
    // users whose nonces have all expired.
    if (users_.size() >= kMaxUsers) {
      for (auto u = users_.begin(); u != users_.end();) u = u->second.HasLive(now) ? std::next(u) : users_.erase(u);
      // Users with live nonces are not evicted, since forgetting those nonces would let their
      // hellos be replayed.
      if (users_.size() >= kMaxUsers) return false;
    }
    it = users_.emplace(key, nonceSet()).first;
  }
  return it->second.allow(now, handshakeReplayWindow, nonce);
}

handshakeReplayProtector& handshakeReplayGuard() {
  static handshakeReplayProtector guard;
  return guard;
}

}  // namespace engine::transport::sudoku
