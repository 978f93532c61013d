/*
 * Encrypts to a recipient's public key. An encapsulation step yields a shared secret, KeySchedule
 * expands it into a key, a base nonce and an exporter secret, and the resulting Context seals or
 * opens messages. Two encapsulations feed the same schedule: X25519 alone, and a hybrid that
 * hashes an ML-KEM-768 secret together with an X25519 one. Both ends must agree on KEM, AEAD and
 * info, because all three go into the derived keys. A Context counts its messages, so the receiver
 * has to open them in the order they were sealed.
 */
#include "core/engine/common/crypto/hpke/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/engine/common/crypto/mlkem/mlkem.h"

namespace engine::common::crypto::hpke {
namespace {

Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives nullptr for a value outside the three cases; the X25519 setup functions use that to refuse
// an unknown AEAD before deriving anything.
const EVP_CIPHER* Cipher(AEAD a) {
  switch (a) {
    case AEAD::kAES128GCM:
      return EVP_aes_128_gcm();
    case AEAD::kAES256GCM:
      return EVP_aes_256_gcm();
    case AEAD::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

inline constexpr size_t kHashSize = 32;  // SHA-256

// The suite identifier that every labeled HKDF call carries: "KEM" and the KEM id inside the
// KEM, "HPKE" and the three ids in the key schedule.
struct Suite {
  // Sized for the longer form; size tells how many bytes count, and the conversion exposes only
  // those.
  uint8_t bytes[10];
  size_t size;
  // The view points into this object, so the Suite must outlive it. A temporary passed straight to
  // a call lives long enough.
  operator std::span<const uint8_t>() const { return {bytes, size}; }
};

Suite KEMSuite(uint16_t kem_id) {
  return Suite{{'K', 'E', 'M', static_cast<uint8_t>(kem_id >> 8), static_cast<uint8_t>(kem_id)}, 5};
}

// Four letters and three two-byte ids, high byte first, make 10 bytes. The KDF id's high byte is a
// fixed 0, so only ids below 256 can be expressed here.
Suite HPKESuite(uint16_t kem_id, AEAD aead) {
  const auto aead_id = static_cast<uint16_t>(aead);
  return Suite{{'H', 'P', 'K', 'E', static_cast<uint8_t>(kem_id >> 8), static_cast<uint8_t>(kem_id), 0,
                static_cast<uint8_t>(kKdfHKDFSHA256), static_cast<uint8_t>(aead_id >> 8), static_cast<uint8_t>(aead_id)},
               10};
}

// Putting version, suite and label in front of the input separates the uses: the same secret under
// another label or suite gives an unrelated key. The joined buffer holds a copy of the input
// secret, hence the wipe.
Bytes LabeledExtract(std::span<const uint8_t> suite, std::span<const uint8_t> salt, std::string_view label,
                     std::span<const uint8_t> ikm) {
  Bytes labeled = Concat({AsBytes("HPKE-v1"), suite, AsBytes(label), ikm});
  Bytes prk = HKDFExtract(salt, labeled);
  OPENSSL_cleanse(labeled.data(), labeled.size());
  return prk;
}

// The requested length leads the info as two big-endian bytes (32 becomes 00 20), so asking for a
// different length changes the whole output instead of just cutting it short.
Bytes LabeledExpand(std::span<const uint8_t> suite, std::span<const uint8_t> prk, std::string_view label,
                    std::span<const uint8_t> info, size_t length) {
  const uint8_t l[] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return HKDFExpand(prk, Concat({l, AsBytes("HPKE-v1"), suite, AsBytes(label), info}), length);
}

// The hybrid's combiner label.
constexpr uint8_t kXWingLabel[] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

// Hashes both shared secrets, the X25519 ciphertext and the X25519 public key into one SHA3-256
// value, so the result depends on both key exchanges. Encap and Decap must pass the parts in the
// same order, or their secrets differ.
std::array<uint8_t, 32> Combine(std::span<const uint8_t> ss_m, std::span<const uint8_t> ss_x,
                                std::span<const uint8_t> ct_x, std::span<const uint8_t> pk_x) {
  std::array<uint8_t, 32> out;
  Bytes in = Concat({ss_m, ss_x, ct_x, pk_x, std::span<const uint8_t>(kXWingLabel, 6)});
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_sha3_256(), nullptr);
  OPENSSL_cleanse(in.data(), in.size());
  return out;
}

}  // namespace

Bytes HMACSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned len = 32;
  // An empty span may carry a null pointer; this byte gives OpenSSL a valid address, while the
  // length passed along stays zero.
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

// An empty salt is replaced by one hash length of zeros, the HKDF default.
Bytes HKDFExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  static const uint8_t kZeros[32] = {};
  return HMACSHA256(salt.empty() ? std::span<const uint8_t>(kZeros, 32) : salt, ikm);
}

// Each block is the HMAC of the previous block, info and a counter starting at 1. For length 44
// the loop makes two blocks, 64 bytes, and the resize cuts them to 44. A length over the limit
// gives an empty result, not an error, so callers with a variable length must check for it.
Bytes HKDFExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  // The block counter is one byte: past 255 blocks the output would repeat under a wrapped counter.
  if (length > kMaxExportLength) return {};
  Bytes out, t;
  for (uint8_t i = 1; out.size() < length; i++) {
    Bytes in = Concat({t, info, std::span<const uint8_t>(&i, 1)});
    t = HMACSHA256(prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes HKDF(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info, size_t length) {
  return HKDFExpand(HKDFExtract(salt, ikm), info, length);
}

Result<X25519Key> X25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32);
  X25519Key out{};
  size_t len = 32;
  bool ok = false;
  // The free functions accept null, so a failed import or allocation runs through the same cleanup
  // as success.
  if (priv && pub) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
         EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
  // A low-order peer point gives an all-zero secret whatever the scalar is, so that output is
  // refused. The loop ORs all the bytes without an early exit, which keeps its running time
  // independent of their values.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (!ok || any == 0) return NewError("x25519: invalid point");
  return out;
}

// X25519 clamps the scalar itself, so any 32 bytes work as a private key. That is why random or
// derived bytes are used below without adjustment.
X25519Key X25519Public(std::span<const uint8_t, 32> scalar) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  X25519Key out{};
  size_t len = 32;
  if (priv) EVP_PKEY_get_raw_public_key(priv, out.data(), &len);
  EVP_PKEY_free(priv);
  return out;
}

size_t KeySize(AEAD a) { return a == AEAD::kAES128GCM ? 16 : 32; }

// Returns the ciphertext with the tag appended, the layout Open expects. The key must be
// KeySize(a) bytes long, since OpenSSL gets only its pointer, and a nonce must not repeat under
// the same key.
Bytes Seal(AEAD a, std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
           std::span<const uint8_t> plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // Initialization takes two steps because the nonce length can be set only once the cipher is
  // chosen and must be in place before the nonce is loaded.
  EVP_EncryptInit_ex(ctx, Cipher(a), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  // A null output pointer marks the data as additional: it is authenticated but not encrypted, and
  // it has to come before the plaintext.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  // The tag exists only after the final call.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Result<Bytes> Open(AEAD a, std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                   std::span<const uint8_t> ciphertext) {
  // Without the length test the subtraction below would wrap to a huge size for input shorter than
  // a tag.
  if (ciphertext.size() < kTagSize || key.size() != KeySize(a)) return NewError("chacha20poly1305: message authentication failed");
  size_t n = ciphertext.size() - kTagSize;
  Bytes out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, Cipher(a), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  if (!aad.empty()) EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n));
  // The expected tag has to be set before the final call, which does the comparison. The cast is
  // needed only because the control function takes a non-const pointer.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(ciphertext.data() + n));
  int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  // Decryption has already written plaintext by the time the tag is judged, so a failure wipes the
  // buffer and no unauthenticated bytes reach the caller.
  if (ok != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return NewError(a == AEAD::kChaCha20Poly1305 ? "chacha20poly1305: message authentication failed"
                                                 : "cipher: message authentication failed");
  }
  return out;
}

// Expands the 32-byte seed with SHAKE256 to 96 bytes: the first 64 seed ML-KEM, the last 32 are
// the X25519 scalar. The same seed thus restores the same key pair. The public key is the ML-KEM
// part followed by the X25519 part, the split that Encap and Decap rely on.
MLKEM768X25519Key MLKEM768X25519FromSeed(std::span<const uint8_t, 32> seed) {
  uint8_t expanded[96];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, seed.data(), 32);
  EVP_DigestFinalXOF(ctx, expanded, sizeof expanded);
  EVP_MD_CTX_free(ctx);
  MLKEM768X25519Key k;
  std::memcpy(k.seed.data(), seed.data(), 32);
  auto kp = mlkem::KeyFromSeed768(std::span<const uint8_t, 64>(expanded, 64));
  k.mlkem_dk = std::move(kp.dk);
  std::memcpy(k.x25519_sk.data(), expanded + 64, 32);
  auto pk_x = X25519Public(k.x25519_sk);
  k.public_key = Concat({kp.ek, pk_x});
  OPENSSL_cleanse(expanded, sizeof expanded);
  return k;
}

Result<Encapsulated> MLKEM768X25519Encap(std::span<const uint8_t> public_key) {
  // The exact size makes the fixed offsets below valid.
  if (public_key.size() != kMLKEM768X25519PublicKeySize) return NewError("hpke: invalid public key length");
  auto ek = public_key.first(mlkem::kEncapsulationKeySize768);
  std::span<const uint8_t, 32> pk_x(public_key.data() + mlkem::kEncapsulationKeySize768, 32);
  auto m = mlkem::Encaps768(ek);
  if (!m) return m.error();
  std::array<uint8_t, 32> eph;
  RAND_bytes(eph.data(), 32);
  auto ct_x = X25519Public(eph);
  auto ss_x = X25519(eph, pk_x);
  // Wiped before the result is examined, so the error path does not leave the ephemeral scalar
  // behind either.
  OPENSSL_cleanse(eph.data(), 32);
  if (!ss_x) return ss_x.error();
  Encapsulated out;
  out.shared_secret = Combine(m->key, *ss_x, ct_x, pk_x);
  // ML-KEM ciphertext first, then the ephemeral X25519 public key; Decap cuts at the same offset.
  out.enc = Concat({m->ciphertext, ct_x});
  return out;
}

Result<std::array<uint8_t, 32>> MLKEM768X25519Decap(const MLKEM768X25519Key& key, std::span<const uint8_t> enc) {
  if (enc.size() != kMLKEM768X25519EncSize) return NewError("hpke: invalid encapsulated key length");
  auto ct_m = enc.first(mlkem::kCiphertextSize768);
  std::span<const uint8_t, 32> ct_x(enc.data() + mlkem::kCiphertextSize768, 32);
  auto ss_m = mlkem::Decaps768(key.mlkem_dk, ct_m);
  if (!ss_m) return ss_m.error();
  auto ss_x = X25519(key.x25519_sk, ct_x);
  if (!ss_x) return ss_x.error();
  // The combiner needs the recipient's own X25519 public key, which is read from the tail of the
  // stored public key. The key struct must therefore have public_key filled in, not just the
  // private parts.
  auto pk_x = std::span(key.public_key).subspan(mlkem::kEncapsulationKeySize768, 32);
  return Combine(*ss_m, *ss_x, ct_x, pk_x);
}

// XORs the message counter, big-endian, into the last eight bytes of the base nonce. Counter 0
// leaves it unchanged; 258 (0x0102) XORs 2 into the last byte and 1 into the one before.
Bytes Context::Nonce() const {
  Bytes n = base_nonce_;
  for (int i = 0; i < 8; i++) n[n.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Bytes Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  Bytes out = hpke::Seal(aead_, key_, Nonce(), aad, plaintext);
  // Moving the counter on gives the next message a different nonce under the same key.
  seq_++;
  return out;
}

Result<Bytes> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  auto out = hpke::Open(aead_, key_, Nonce(), aad, ciphertext);
  // Only a successful open advances the counter, so a rejected ciphertext does not put the
  // receiver out of step with the sender.
  if (out) seq_++;
  return out;
}

// Independent of the message counter: the same context and length give the same bytes at any point
// in the exchange. An empty result means the length is over the limit or there is no exporter
// secret.
Bytes Context::Export(std::span<const uint8_t> exporter_context, size_t length) const {
  if (length > kMaxExportLength || exporter_secret_.empty()) return {};
  return LabeledExpand(HPKESuite(kem_id_, aead_), exporter_secret_, "sec", exporter_context, length);
}

Context KeySchedule(uint16_t kem_id, AEAD aead, std::span<const uint8_t> shared_secret, std::span<const uint8_t> info) {
  const Suite suite = HPKESuite(kem_id, aead);
  const uint8_t mode_base = 0;
  Bytes psk_id_hash = LabeledExtract(suite, {}, "psk_id_hash", {});
  Bytes info_hash = LabeledExtract(suite, {}, "info_hash", info);
  // One mode byte and two 32-byte hashes, 65 bytes in all. Since info enters through its hash, two
  // sides with different info derive different keys and the first open fails.
  Bytes context = Concat({std::span<const uint8_t>(&mode_base, 1), psk_id_hash, info_hash});
  // Base mode has no pre-shared key: the extract runs over an empty one.
  Bytes secret = LabeledExtract(suite, shared_secret, "secret", {});
  // The three outputs come from one secret and are kept apart by their labels. Only the key's
  // length varies with the AEAD.
  Bytes key = LabeledExpand(suite, secret, "key", context, KeySize(aead));
  Bytes nonce = LabeledExpand(suite, secret, "base_nonce", context, kNonceSize);
  Bytes exporter = LabeledExpand(suite, secret, "exp", context, kHashSize);
  OPENSSL_cleanse(secret.data(), secret.size());
  return Context(aead, std::move(key), std::move(nonce), std::move(exporter), kem_id);
}

// ---- DHKEM(X25519, HKDF-SHA256) ----

X25519KeyPair X25519GenerateKeyPair() {
  X25519KeyPair kp;
  RAND_bytes(kp.private_key.data(), 32);
  kp.public_key = X25519Public(kp.private_key);
  return kp;
}

// Deterministic: the same input always gives the same key pair, so ikm must be as secret as the
// private key itself.
X25519KeyPair X25519DeriveKeyPair(std::span<const uint8_t> ikm) {
  const Suite suite = KEMSuite(kKemX25519HKDFSHA256);
  Bytes dkp_prk = LabeledExtract(suite, {}, "dkp_prk", ikm);
  Bytes sk = LabeledExpand(suite, dkp_prk, "sk", {}, 32);
  X25519KeyPair kp;
  std::memcpy(kp.private_key.data(), sk.data(), 32);
  kp.public_key = X25519Public(kp.private_key);
  OPENSSL_cleanse(dkp_prk.data(), dkp_prk.size());
  OPENSSL_cleanse(sk.data(), sk.size());
  return kp;
}

namespace {

// The KEM's shared secret from the Diffie-Hellman output, bound to both public keys.
Bytes ExtractAndExpand(std::span<uint8_t, 32> dh, std::span<const uint8_t> enc, std::span<const uint8_t> pk_r) {
  const Suite suite = KEMSuite(kKemX25519HKDFSHA256);
  Bytes eae_prk = LabeledExtract(suite, {}, "eae_prk", dh);
  Bytes kem_context = Concat({enc, pk_r});
  Bytes shared = LabeledExpand(suite, eae_prk, "shared_secret", kem_context, kHashSize);
  OPENSSL_cleanse(eae_prk.data(), eae_prk.size());
  // This wipes the caller's own buffer, which is why dh is a mutable span; callers must not read
  // it afterwards.
  OPENSSL_cleanse(dh.data(), dh.size());
  return shared;
}

}  // namespace

Result<DHKEMEncapsulated> X25519Encap(std::span<const uint8_t> public_key_r, std::span<const uint8_t> ikm_e) {
  if (public_key_r.size() != 32) return NewError("hpke: invalid public key length");
  // Empty ikm_e means a fresh random ephemeral key. With a given ikm_e both enc and the shared
  // secret are reproducible for the same recipient, so its value must not be reused across real
  // messages.
  X25519KeyPair eph = ikm_e.empty() ? X25519GenerateKeyPair() : X25519DeriveKeyPair(ikm_e);
  auto dh = X25519(eph.private_key, std::span<const uint8_t, 32>(public_key_r.data(), 32));
  OPENSSL_cleanse(eph.private_key.data(), 32);
  if (!dh) return dh.error();
  DHKEMEncapsulated out;
  out.enc.assign(eph.public_key.begin(), eph.public_key.end());
  out.shared_secret = ExtractAndExpand(*dh, out.enc, public_key_r);
  return out;
}

Result<Bytes> X25519Decap(std::span<const uint8_t> enc, std::span<const uint8_t> private_key_r) {
  if (enc.size() != 32) return NewError("hpke: invalid encapsulated key length");
  if (private_key_r.size() != 32) return NewError("hpke: invalid private key length");
  std::span<const uint8_t, 32> sk(private_key_r.data(), 32);
  auto dh = X25519(sk, std::span<const uint8_t, 32>(enc.data(), 32));
  if (!dh) return dh.error();
  // The sender mixed the recipient's public key into the secret, so it is recomputed here from the
  // private key and passed in the same position.
  X25519Key pk_r = X25519Public(sk);
  return ExtractAndExpand(*dh, enc, pk_r);
}

Result<SenderContext> SetupBaseSX25519(AEAD aead, std::span<const uint8_t> public_key_r, std::span<const uint8_t> info,
                                       std::span<const uint8_t> ikm_e) {
  if (!Cipher(aead)) return NewError("hpke: unsupported AEAD");
  auto e = X25519Encap(public_key_r, ikm_e);
  if (!e) return e.error();
  Context ctx = KeySchedule(kKemX25519HKDFSHA256, aead, e->shared_secret, info);
  // The context holds its own derived keys by now, so the shared secret is no longer needed.
  OPENSSL_cleanse(e->shared_secret.data(), e->shared_secret.size());
  return SenderContext{std::move(e->enc), std::move(ctx)};
}

// Mirrors the sender's setup with the same KEM id, AEAD and info. A wrong private key or info is
// not noticed here; it shows up as an authentication failure when the first message is opened.
Result<Context> SetupBaseRX25519(AEAD aead, std::span<const uint8_t> enc, std::span<const uint8_t> private_key_r,
                                 std::span<const uint8_t> info) {
  if (!Cipher(aead)) return NewError("hpke: unsupported AEAD");
  auto ss = X25519Decap(enc, private_key_r);
  if (!ss) return ss.error();
  Context ctx = KeySchedule(kKemX25519HKDFSHA256, aead, *ss, info);
  OPENSSL_cleanse(ss->data(), ss->size());
  return ctx;
}

// One-shot form: the context seals a single message with counter 0 and is dropped. Each call
// encapsulates anew and so gets its own key, which keeps that first nonce from repeating under one
// key. The pair holds enc first, then the ciphertext with its tag.
Result<std::pair<Bytes, Bytes>> SealMLKEM768X25519(std::span<const uint8_t> public_key, AEAD aead,
                                                   std::span<const uint8_t> info, std::span<const uint8_t> aad,
                                                   std::span<const uint8_t> plaintext) {
  auto e = MLKEM768X25519Encap(public_key);
  if (!e) return e.error();
  auto ctx = KeySchedule(kKemMLKEM768X25519, aead, e->shared_secret, info);
  return std::pair{e->enc, ctx.Seal(aad, plaintext)};
}

// Rebuilds the context from enc and opens the one message at counter 0, so it fits only the first
// message sealed under that enc.
Result<Bytes> OpenMLKEM768X25519(const MLKEM768X25519Key& key, AEAD aead, std::span<const uint8_t> enc,
                                 std::span<const uint8_t> info, std::span<const uint8_t> aad,
                                 std::span<const uint8_t> ciphertext) {
  auto ss = MLKEM768X25519Decap(key, enc);
  if (!ss) return ss.error();
  auto ctx = KeySchedule(kKemMLKEM768X25519, aead, *ss, info);
  return ctx.Open(aad, ciphertext);
}

}  // namespace engine::common::crypto::hpke
