/*
 * Carries out the WireGuard handshake and seals and opens messages, on top of OpenSSL and
 * libsodium. An initiation is built, consumed by the responder, answered, and the answer consumed
 * by the initiator; both ends feed the same values in the same order into a chaining key and a
 * running hash, so any difference makes the next decryption fail. The initiator keeps its
 * half-finished state between the two messages, while the responder gets its own from the consumed
 * initiation. Both finish with a pair of directional keys for the data messages. Shared state is
 * limited to cached constants, per-thread cipher contexts and the last timestamp, which a mutex
 * guards.
 */
#include "core/engine/transport/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace engine::transport::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Fetching an algorithm is a costly lookup, so it is done once on first use and the handle is then
// shared by all threads.
struct Blake2sMac {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  ~Blake2sMac() { EVP_MAC_free(mac); }
};
const Blake2sMac& MacAlgorithm() {
  static const Blake2sMac m;
  return m;
}

// The cipher is bound here once; Seal and Open then pass only a key and a nonce, which leaves the
// cipher choice in place.
struct CipherCtx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  CipherCtx() {
    EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  }
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};
// One pair of contexts per thread: the device seals and opens on its workers.
CipherCtx& Ctx() {
  thread_local CipherCtx c;
  return c;
}

// Four zero bytes, then the counter in little-endian: counter 1 gives 00 00 00 00 01 00 00 00 00
// 00 00 00. A counter must not be used twice for sealing under one key.
void Nonce(uint64_t counter, uint8_t out[12]) {
  std::memset(out, 0, 4);
  PutLE64(out + 4, counter);
}

Key InitialChainingKey() {
  static const Key k = Hash({Bytes(kConstruction)});
  return k;
}
Key InitialHash() {
  static const Key h = [] {
    Key ck = InitialChainingKey();
    return Hash({ck, Bytes(kIdentifier)});
  }();
  return h;
}

// Each call folds the whole history into 32 bytes, so the order of calls is part of the protocol
// and must match on both ends.
void MixHash(Key& h, std::span<const uint8_t> data) { h = Hash({h, data}); }

}  // namespace

// The parts are hashed as one continuous string with no lengths between them, so {a, b} equals the
// hash of a followed by b.
Key Hash(std::initializer_list<std::span<const uint8_t>> parts) {
  Key out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_blake2s256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

Mac Mac16(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac out{};
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(MacAlgorithm().mac);
  size_t size = out.size();
  // BLAKE2s mixes the output length into its result, so a 16-byte MAC is not the first half of a
  // 32-byte one; the size has to be set before the data goes in.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (c && EVP_MAC_init(c, key.data(), key.size(), params) == 1) {
    EVP_MAC_update(c, data.data(), data.size());
    EVP_MAC_final(c, out.data(), &n, out.size());
  }
  EVP_MAC_CTX_free(c);
  return out;
}

Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // The block of BLAKE2s is 64 bytes; keys here are never longer.
  uint8_t ipad[64], opad[64];
  std::memset(ipad, 0x36, sizeof ipad);
  std::memset(opad, 0x5c, sizeof opad);
  // Bytes past the end of the key keep the bare pad value, which is the same as padding the key
  // with zeros to 64 bytes.
  for (size_t i = 0; i < key.size() && i < 64; ++i) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  Key inner = Hash({ipad, data});
  return Hash({opad, inner});
}

// HKDF with one to three outputs; later ones are computed only when asked for. The key is read
// only for t0, before any output is written, so callers may pass the same variable as key and t1
// to advance a chaining key in place.
void Kdf(const Key& key, std::span<const uint8_t> input, Key* t1, Key* t2, Key* t3) {
  const Key t0 = Hmac(key, input);
  uint8_t one = 1;
  const Key a = Hmac(t0, std::span<const uint8_t>(&one, 1));
  if (t1) *t1 = a;
  if (!t2 && !t3) return;
  // Each further output is the HMAC of the previous output followed by its number, hence 32 + 1
  // bytes.
  uint8_t buf[33];
  std::memcpy(buf, a.data(), 32);
  buf[32] = 2;
  const Key b = Hmac(t0, buf);
  if (t2) *t2 = b;
  if (!t3) return;
  std::memcpy(buf, b.data(), 32);
  buf[32] = 3;
  *t3 = Hmac(t0, buf);
}

bool Dh(Key& out, const Key& priv, const Key& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* c = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  size_t n = out.size();
  bool ok = a && b && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, out.data(), &n) == 1 && n == 32;
  // The free functions accept null, so this one path cleans up whichever step failed.
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(b);
  EVP_PKEY_free(a);
  if (!ok) {
    out.fill(0);
    return false;
  }
  // A low-order public key yields an all-zero secret whatever the private key is, so that result
  // is reported as failure. The OR runs over all 32 bytes without stopping early, so timing does
  // not depend on the secret.
  uint8_t acc = 0;
  for (uint8_t x : out) acc |= x;
  return acc != 0;
}

Key PublicKey(const Key& priv) {
  Key out{};
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t n = out.size();
  if (a) EVP_PKEY_get_raw_public_key(a, out.data(), &n);
  EVP_PKEY_free(a);
  return out;
}

Key NewPrivateKey() {
  Key k{};
  RandomBytes(k);
  // X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set. A first
  // byte of 0xff becomes 0xf8; a last byte of 0x00 becomes 0x40 and 0xff becomes 0x7f.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

// The output needs room for the plaintext plus kTagSize bytes, as the tag follows the ciphertext.
// An empty plaintext is valid and produces the tag alone.
bool Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
          uint8_t* out) {
  auto* c = Ctx().enc;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
  if (!plain.empty() && EVP_EncryptUpdate(c, out, &n, plain.data(), int(plain.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(c, out + plain.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + plain.size()) == 1;
}

// Plaintext is written to the output before the tag is checked, so the caller must ignore the
// output unless this returns true.
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
          uint8_t* out) {
  // Without this check the subtraction below would wrap around to a huge length.
  if (sealed.size() < kTagSize) return false;
  auto* c = Ctx().dec;
  const size_t len = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);
  uint8_t nonce[12];
  Nonce(counter, nonce);
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
  if (len && EVP_DecryptUpdate(c, out, &n, sealed.data(), int(len)) != 1) return false;
  // The expected tag must be set before the final call, since that call does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

// The variable exists only to run libsodium's set-up during static initialization, ahead of normal
// use of the two functions below.
[[maybe_unused]] static const int kSodiumReady = sodium_init();

bool XSeal(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plain,
           std::span<const uint8_t> aad, uint8_t* out) {
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), aad.data(), aad.size(),
                                                    nullptr, nonce.data(), key.data()) == 0;
}

bool XOpen(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> sealed,
           std::span<const uint8_t> aad, uint8_t* out) {
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                    aad.size(), nonce.data(), key.data()) == 0;
}

std::array<uint8_t, 12> Timestamp() {
  // TAI64N: seconds since the epoch offset by 2^62 + 10, then nanoseconds, both big-endian.
  // A responder refuses an initiation whose timestamp is not above the last it saw, so a
  // clock stepped back must not send one lower than before.
  static std::mutex mu;
  static uint64_t last_sec = 0;
  static uint32_t last_nsec = 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t sec = 0x400000000000000aULL + uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  uint32_t nsec = uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000);
  {
    // The lock covers both the comparison and the store, so two threads cannot leave with the same
    // timestamp.
    std::lock_guard l(mu);
    if (sec < last_sec || (sec == last_sec && nsec <= last_nsec)) {
      sec = last_sec;
      nsec = last_nsec + 1;
      // Carry into the seconds: if the last stamp was second S with 999999999 ns and the clock has
      // not passed it, the result is S + 1 with 0 ns.
      if (nsec >= 1000000000) {
        ++sec;
        nsec = 0;
      }
    }
    last_sec = sec;
    last_nsec = nsec;
  }
  std::array<uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(sec >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nsec >> (24 - 8 * i));
  return out;
}

void RandomBytes(std::span<uint8_t> out) { RAND_bytes(out.data(), int(out.size())); }

uint32_t RandomIndex() {
  uint32_t v = 0;
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

// These two keys come from our own public key: mac1_key checks messages addressed to us. Call this
// again whenever the private key changes, since the other three fields are derived from it.
void Identity::Set(const Key& priv) {
  private_key = priv;
  public_key = PublicKey(priv);
  mac1_key = Hash({Bytes(kLabelMac1), public_key});
  cookie_key = Hash({Bytes(kLabelCookie), public_key});
}

// The same labels over the peer's public key give the keys the peer derives for itself, so a MAC
// written with this mac1_key passes the peer's check.
void PeerKeys::Set(const Key& pub, const Key& psk) {
  public_key = pub;
  preshared = psk;
  mac1_key = Hash({Bytes(kLabelMac1), pub});
  cookie_key = Hash({Bytes(kLabelCookie), pub});
}

// The message must be at least 32 bytes, as its last 32 hold mac1 and mac2. In a 148-byte
// initiation mac1 sits at 116 and covers bytes 0 to 115. The comparison takes constant time.
bool CheckMac1(const Key& mac1_key, std::span<const uint8_t> msg) {
  const size_t at = msg.size() - 32;
  const Mac m = Mac16(mac1_key, msg.first(at));
  return CRYPTO_memcmp(m.data(), msg.data() + at, 16) == 0;
}

// Must run after every other byte is final. mac1 covers the message type too, so changing the type
// afterwards requires writing the MACs again. mac2 covers mac1 and is therefore computed second;
// without a cookie it is zero.
void WriteMacs(const Key& mac1_key, std::span<uint8_t> msg, const Mac* cookie, Mac* mac1_sent) {
  const size_t at = msg.size() - 32;
  const Mac m1 = Mac16(mac1_key, msg.first(at));
  std::memcpy(msg.data() + at, m1.data(), 16);
  if (mac1_sent) *mac1_sent = m1;
  if (cookie) {
    const Mac m2 = Mac16(*cookie, msg.first(at + 16));
    std::memcpy(msg.data() + at + 16, m2.data(), 16);
  } else {
    std::memset(msg.data() + at + 16, 0, 16);
  }
}

void CreateInitiation(const Identity& self, const PeerKeys& peer, uint32_t local_index,
                      std::span<uint8_t, kInitiationSize> msg, Initiation& st, const Mac* cookie) {
  std::memset(msg.data(), 0, msg.size());
  msg[0] = kTypeInitiation;
  PutLE32(msg.data() + 4, local_index);
  st.local_index = local_index;
  st.chaining = InitialChainingKey();
  st.hash = InitialHash();
  // The initiator knows the responder's public key beforehand, so it enters the hash without being
  // sent; an initiation meant for another key fails to open.
  MixHash(st.hash, peer.public_key);
  st.ephemeral_private = NewPrivateKey();
  const Key e_pub = PublicKey(st.ephemeral_private);
  std::memcpy(msg.data() + 8, e_pub.data(), 32);
  Kdf(st.chaining, e_pub, &st.chaining);
  MixHash(st.hash, e_pub);
  Key dh{}, k{};
  Dh(dh, st.ephemeral_private, peer.public_key);
  Kdf(st.chaining, dh, &st.chaining, &k);
  // Counter 0 is fine because each k seals a single message. The 32-byte public key and its tag
  // fill bytes 40 to 87; the 12-byte timestamp and its tag fill 88 to 115.
  Seal(k, 0, self.public_key, st.hash, msg.data() + 40);
  // The ciphertext is mixed in only after sealing, because the hash before it served as the
  // associated data; the receiver follows the same order.
  MixHash(st.hash, std::span<const uint8_t>(msg.data() + 40, 48));
  // Combining both long-term keys is what proves the sender owns the public key sealed above.
  Dh(dh, self.private_key, peer.public_key);
  Kdf(st.chaining, dh, &st.chaining, &k);
  const auto ts = Timestamp();
  Seal(k, 0, ts, st.hash, msg.data() + 88);
  MixHash(st.hash, std::span<const uint8_t>(msg.data() + 88, 28));
  WriteMacs(peer.mac1_key, msg, cookie, &st.mac1);
}

std::optional<SessionKeys> ConsumeResponse(const Identity& self, const PeerKeys& peer, const Initiation& st,
                                           std::span<const uint8_t, kResponseSize> msg) {
  if (LE32(msg.data() + 8) != st.local_index) return std::nullopt;
  if (!CheckMac1(self.mac1_key, msg)) return std::nullopt;
  // Working on copies leaves the initiation state untouched, so after a bad response the genuine
  // one can still be accepted.
  Key ck = st.chaining, h = st.hash;
  Key e_r{};
  std::memcpy(e_r.data(), msg.data() + 12, 32);
  Kdf(ck, e_r, &ck);
  MixHash(h, e_r);
  Key dh{};
  Dh(dh, st.ephemeral_private, e_r);
  Kdf(ck, dh, &ck);
  Dh(dh, self.private_key, e_r);
  Kdf(ck, dh, &ck);
  Key tau{}, k{};
  // A differing pre-shared key changes tau and k, so the mismatch shows up as a failed Open just
  // below.
  Kdf(ck, peer.preshared, &ck, &tau, &k);
  MixHash(h, tau);
  uint8_t nothing[1];
  // The sealed part is empty, just a 16-byte tag; opening it confirms that both ends reached the
  // same keys and hash.
  if (!Open(k, 0, std::span<const uint8_t>(msg.data() + 44, 16), h, nothing)) return std::nullopt;
  SessionKeys s;
  // The initiator sends with the first key and receives with the second; CreateResponse takes them
  // the other way round.
  Kdf(ck, {}, &s.send, &s.recv);
  s.local_index = st.local_index;
  s.remote_index = LE32(msg.data() + 4);
  return s;
}

// The type field is not examined, so messages with a custom type are accepted. The peer's public
// key is only a claim until the second Open succeeds, and nothing is returned before that. The
// timestamp is handed back unjudged for the caller to compare.
std::optional<ReceivedInitiation> ConsumeInitiation(const Identity& self, std::span<const uint8_t, kInitiationSize> msg) {
  if (!CheckMac1(self.mac1_key, msg)) return std::nullopt;
  ReceivedInitiation r;
  r.remote_index = LE32(msg.data() + 4);
  Key ck = InitialChainingKey(), h = InitialHash();
  MixHash(h, self.public_key);
  std::memcpy(r.remote_ephemeral.data(), msg.data() + 8, 32);
  Kdf(ck, r.remote_ephemeral, &ck);
  MixHash(h, r.remote_ephemeral);
  Key dh{}, k{};
  if (!Dh(dh, self.private_key, r.remote_ephemeral)) return std::nullopt;
  Kdf(ck, dh, &ck, &k);
  if (!Open(k, 0, std::span<const uint8_t>(msg.data() + 40, 48), h, r.peer_public.data())) return std::nullopt;
  MixHash(h, std::span<const uint8_t>(msg.data() + 40, 48));
  if (!Dh(dh, self.private_key, r.peer_public)) return std::nullopt;
  Kdf(ck, dh, &ck, &k);
  if (!Open(k, 0, std::span<const uint8_t>(msg.data() + 88, 28), h, r.timestamp.data())) return std::nullopt;
  MixHash(h, std::span<const uint8_t>(msg.data() + 88, 28));
  // CreateResponse continues from exactly this point, so both values must reach it unchanged.
  r.chaining = ck;
  r.hash = h;
  return r;
}

SessionKeys CreateResponse(const PeerKeys& peer, const ReceivedInitiation& in, uint32_t local_index,
                           std::span<uint8_t, kResponseSize> msg, const Mac* cookie, Mac* mac1_sent) {
  std::memset(msg.data(), 0, msg.size());
  msg[0] = kTypeResponse;
  PutLE32(msg.data() + 4, local_index);
  PutLE32(msg.data() + 8, in.remote_index);
  Key ck = in.chaining, h = in.hash;
  const Key e_priv = NewPrivateKey();
  const Key e_pub = PublicKey(e_priv);
  std::memcpy(msg.data() + 12, e_pub.data(), 32);
  Kdf(ck, e_pub, &ck);
  MixHash(h, e_pub);
  Key dh{};
  // Ephemeral with ephemeral first, then our ephemeral with the peer's long-term key;
  // ConsumeResponse computes the same two secrets from its side in this order.
  Dh(dh, e_priv, in.remote_ephemeral);
  Kdf(ck, dh, &ck);
  Dh(dh, e_priv, in.peer_public);
  Kdf(ck, dh, &ck);
  Key tau{}, k{};
  Kdf(ck, peer.preshared, &ck, &tau, &k);
  MixHash(h, tau);
  Seal(k, 0, {}, h, msg.data() + 44);
  SessionKeys s;
  Kdf(ck, {}, &s.recv, &s.send);
  s.local_index = local_index;
  s.remote_index = in.remote_index;
  WriteMacs(peer.mac1_key, msg, cookie, mac1_sent);
  return s;
}

// The mac1 of the message we last sent is the associated data, so a reply to any other message
// fails to open. Bytes 8 to 31 are the nonce and 32 to 63 the 16-byte cookie with its tag.
// WriteMacs takes the result to fill mac2.
std::optional<Mac> ConsumeCookieReply(const PeerKeys& peer, const Mac& mac1, std::span<const uint8_t, kCookieReplySize> msg) {
  Mac cookie{};
  std::span<const uint8_t, 24> nonce(msg.data() + 8, 24);
  if (!XOpen(peer.cookie_key, nonce, std::span<const uint8_t>(msg.data() + 32, 32), mac1, cookie.data()))
    return std::nullopt;
  return cookie;
}

}  // namespace engine::transport::wireguard
