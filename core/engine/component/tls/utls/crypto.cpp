/*
 * Supplies the arithmetic of a TLS client handshake over libcrypto, from fresh key shares to
 * traffic secrets and signatures. GenerateKeyShare makes our half of an exchange and SharedSecret
 * joins it with the peer's. The resulting bytes can then go through HkdfExtract and
 * HkdfExpandLabel for TLS 1.3, or Prf12 for TLS 1.2, which rest on HMAC with the digest named by
 * the suite table. Signatures run off a second table, which ties a scheme id to a key type, digest
 * and padding. Reusable libcrypto contexts are held per thread, so these functions take no locks.
 */
#include "core/engine/component/tls/utls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>

#include "core/engine/common/crypto/mlkem/mlkem.h"

namespace engine::component::tls::utls::crypto {

namespace mlkem = engine::common::crypto::mlkem;

// The pointer leads into a static table, so it stays valid for the life of the program and must
// not be freed.
const SuiteInfo* Suite(uint16_t id) {
  // Columns follow SuiteInfo: id, tls13, digest, key length, IV length, chacha, ecdsa. TLS 1.2 GCM
  // derives 4 IV bytes because the other 8 of its 12-byte nonce travel in each record. TLS 1.3
  // suites do not name a certificate type, so their last flag stays false.
  static const SuiteInfo kSuites[] = {
      {TLS_AES_128_GCM_SHA256, true, EVP_sha256(), 16, 12, false, false},
      {TLS_AES_256_GCM_SHA384, true, EVP_sha384(), 32, 12, false, false},
      {TLS_CHACHA20_POLY1305_SHA256, true, EVP_sha256(), 32, 12, true, false},
      {TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, false, EVP_sha256(), 16, 4, false, true},
      {TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, false, EVP_sha256(), 16, 4, false, false},
      {TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, false, EVP_sha384(), 32, 4, false, true},
      {TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, false, EVP_sha384(), 32, 4, false, false},
      {TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305, false, EVP_sha256(), 32, 12, true, true},
      {TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305, false, EVP_sha256(), 32, 12, true, false},
  };
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

void Random(std::span<uint8_t> out, const Config* cfg) {
  // A configured source replaces the system generator entirely; there is no mixing and no
  // fallback, so it must fill the whole span.
  if (cfg && cfg->rand) {
    cfg->rand(out);
    return;
  }
  if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();  // no entropy: nothing is safe
}

// Empty input is valid and gives the digest of the empty string, which Exporter13 needs.
Bytes Hash(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

std::function<Result<std::vector<uint8_t>>(std::string_view, std::span<const uint8_t>, size_t)> Exporter13(
    const EVP_MD* md, std::span<const uint8_t> exporter_master) {
  // std::function needs a copyable callable while KeptSecret forbids copying, so the secret sits
  // behind a shared pointer. Copies of the exporter share one secret, wiped when the last copy
  // goes.
  auto em = std::make_shared<KeptSecret>(Bytes(exporter_master.begin(), exporter_master.end()));
  return [em, md](std::string_view label, std::span<const uint8_t> context, size_t length) -> Result<std::vector<uint8_t>> {
    // First of two steps: the label is bound with the hash of an empty string. The caller's
    // context enters in the second step as a hash, so it may be longer than the 255 bytes a
    // label's context can hold.
    Bytes secret = DeriveSecret(md, em->bytes, label, Hash(md, {}));
    Bytes out = HkdfExpandLabel(md, secret, "exporter", Hash(md, context), length);
    Cleanse(secret);
    return out;
  };
}

// The step is one-way: the new secret does not reveal the one before it. The result is as long as
// the digest, 32 bytes for SHA-256, and the record key and IV have to be derived from it again.
Bytes NextTrafficSecret(const EVP_MD* md, std::span<const uint8_t> secret) {
  return HkdfExpandLabel(md, secret, "traffic upd", {}, EVP_MD_get_size(md));
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // High half first: 0x3f gives "3", then "f".
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

namespace {
// HMAC contexts kept per thread and digest: the one-shot HMAC() fetches the MAC and the
// digest by name on every call, which in libcrypto 3 costs more than hashing the few bytes
// of a key-schedule step. A context is keyed afresh on each use.
class MacContexts {
 public:
  // Runs at thread exit for the thread_local instance in Hmac. Unused slots hold null, which the
  // free function accepts.
  ~MacContexts() {
    for (auto& e : entries_) EVP_MAC_CTX_free(e.ctx);
    EVP_MAC_free(mac_);
  }
  // Returns a context that has its digest set but no key for this use. It stays owned by this
  // object, so the caller must key it and must not free it.
  EVP_MAC_CTX* For(const EVP_MD* md) {
    const int type = EVP_MD_get_type(md);
    for (auto& e : entries_) {
      // The ctx test keeps an empty slot, whose type is 0, from passing as a match.
      if (e.ctx && e.type == type) return e.ctx;
    }
    if (!mac_) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac_) return nullptr;
    for (auto& e : entries_) {
      if (e.ctx) continue;
      EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac_);
      if (!c) return nullptr;
      // The digest is set once here and outlives later re-keying, which is why Hmac can pass null
      // parameters to EVP_MAC_init. A length of 0 tells libcrypto to measure the name itself.
      OSSL_PARAM params[2] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
          OSSL_PARAM_construct_end()};
      if (EVP_MAC_CTX_set_params(c, params) != 1) {
        EVP_MAC_CTX_free(c);
        return nullptr;
      }
      // The slot is filled only after the digest was accepted, so a failed attempt leaves it free
      // for another try. Filled slots are not evicted.
      e = {type, c};
      return c;
    }
    return nullptr;  // more digests than slots: the caller takes the one-shot path
  }

 private:
  struct Entry {
    int type = 0;
    EVP_MAC_CTX* ctx = nullptr;
  };
  EVP_MAC* mac_ = nullptr;
  std::array<Entry, 4> entries_{};
};
}  // namespace

namespace {
// HMAC (RFC 2104) on a digest's own block functions: a key-schedule step hashes a few dozen
// bytes, which costs less than libcrypto 3's MAC object takes to be keyed and run (some 40
// steps in every handshake, QUIC's packet keys included).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class Ctx, size_t kBlock, size_t kSize, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*)>
void BlockHmac(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t* out) {
  // The zero fill is part of the algorithm: a key shorter than a block is padded with zeros on the
  // right.
  uint8_t k[kBlock] = {};
  Ctx c;
  // With SHA-256's 64-byte block, a 131-byte key becomes its 32-byte digest plus 32 zeros, while a
  // key of exactly 64 bytes goes in unchanged.
  if (key.size() > kBlock) {
    Init(&c);
    Update(&c, key.data(), key.size());
    Final(k, &c);
  } else if (!key.empty()) {
    // Skipped for an empty key, whose pointer may be null; memcpy must not be given one even for
    // zero bytes.
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x36;
  Init(&c);
  Update(&c, pad, kBlock);
  Update(&c, data.data(), data.size());
  uint8_t inner[kSize];
  Final(inner, &c);
  // The outer pass starts again from the padded key, not from the inner pad, so k has to stay
  // intact until here.
  for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x5c;
  Init(&c);
  Update(&c, pad, kBlock);
  Update(&c, inner, kSize);
  Final(out, &c);
  // Both pads are the key XORed with a known constant, and the hash state has absorbed them, so
  // each would give away as much as the key copy itself.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(&c, sizeof c);
}

// SHA-256 and SHA-384, the TLS 1.3 suites' digests; false for others.
bool DigestHmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t* out) {
  // On success out receives the full digest, so it needs room for 32 or 48 bytes. On false nothing
  // has been written.
  switch (EVP_MD_get_type(md)) {
    case NID_sha256:
      BlockHmac<SHA256_CTX, SHA256_CBLOCK, SHA256_DIGEST_LENGTH, SHA256_Init, SHA256_Update, SHA256_Final>(key, data,
                                                                                                          out);
      return true;
    case NID_sha384:
      // SHA-384 is SHA-512 with other starting values and a shortened result, hence the SHA-512
      // context and 128-byte block with a 48-byte digest.
      BlockHmac<SHA512_CTX, SHA512_CBLOCK, SHA384_DIGEST_LENGTH, SHA384_Init, SHA384_Update, SHA384_Final>(key, data,
                                                                                                          out);
      return true;
    default:
      return false;
  }
}
#pragma GCC diagnostic pop
}  // namespace

// Tries three routes in order of cost: the direct block functions, this thread's cached MAC
// context, then the one-shot HMAC(). They compute the same value, so callers need not know which
// one ran.
Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(EVP_MD_get_size(md));
  if (DigestHmac(md, key, data, out.data())) return out;
  static const uint8_t kEmpty = 0;
  // A key pointer is never null: a null one would keep the context's previous key.
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  // Keying, feeding and finishing are separate calls on one context, so two threads sharing it
  // would mix their messages.
  thread_local MacContexts contexts;
  if (EVP_MAC_CTX* c = contexts.For(md)) {
    size_t n = 0;
    if (EVP_MAC_init(c, k, key.size(), nullptr) == 1 && EVP_MAC_update(c, data.data(), data.size()) == 1 &&
        EVP_MAC_final(c, out.data(), &n, out.size()) == 1 && n == out.size()) {
      return out;
    }
    // Clears what the failed attempt left in the thread's error queue, so that a later reader does
    // not blame its own call for it.
    ERR_clear_error();
  }
  unsigned n = 0;
  HMAC(md, k, int(key.size()), data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n);
  return out;
}

// The salt is the HMAC key and the input secret is the message; swapping them gives a different
// result.
Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // Declared outside the branch because salt is a view and points into this buffer until Hmac
  // returns.
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(EVP_MD_get_size(md), 0);
    salt = zeros;
  }
  return Hmac(md, salt, ikm);
}

namespace {
// Each block is HMAC(prk, previous block, info, counter), with an empty previous block at first.
// For 130 bytes with SHA-384, three rounds give 144 bytes, cut to 130. The counter is one byte, so
// length must stay within 255 digests, which is 8160 bytes for SHA-256.
Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  Bytes out;
  // The last block may overshoot by up to a digest; room for it avoids a reallocation partway.
  out.reserve(length + EVP_MD_get_size(md));
  Bytes t, in;
  for (uint8_t i = 1; out.size() < length; i++) {
    in.assign(t.begin(), t.end());
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}
}  // namespace

Bytes HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length) {
  // The HkdfLabel and the block counter on the stack: a label and a context are under 256
  // bytes each. A result of one block at most (every secret, key and IV of the key schedule)
  // is that block's first bytes, with no heap but the result's; some 50 steps a handshake,
  // each took half a dozen vectors before.
  if (label.size() > 249 || context.size() > 255) {
    Bytes info;
    Writer w(info);
    w.U16(uint16_t(length));
    w.U8(uint8_t(6 + label.size()));
    w.Put(std::string_view("tls13 "));
    w.Put(label);
    w.U8(uint8_t(context.size()));
    w.Put(context);
    return HkdfExpand(md, secret, info, length);
  }
  // In order: output length, label length, prefixed label, context length, context, and one spare
  // byte for the block counter.
  uint8_t info[2 + 1 + 255 + 1 + 255 + 1];
  size_t n = 0;
  // Label "key" with no context and length 16 encodes as 00 10, 09, "tls13 key", 00: 13 bytes, or
  // 14 once the counter is added. The output length is part of the hashed input, so asking for 12
  // bytes is not the same as taking the first 12 of 16.
  info[n++] = uint8_t(length >> 8);
  info[n++] = uint8_t(length);
  info[n++] = uint8_t(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  if (!label.empty()) std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = uint8_t(context.size());
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();
  const size_t size = size_t(EVP_MD_get_size(md));
  uint8_t block[EVP_MAX_MD_SIZE];
  // Has to come before the counter is appended, since HkdfExpand adds its own.
  if (length > size || size > sizeof block) return HkdfExpand(md, secret, std::span<const uint8_t>(info, n), length);
  info[n++] = 1;  // T(1) = HMAC(secret, info || 0x01)
  if (!DigestHmac(md, secret, std::span<const uint8_t>(info, n), block)) {
    // Reached for digests other than SHA-256 and SHA-384. Length is at most one digest here, so
    // the resize only shortens.
    Bytes t = Hmac(md, secret, std::span<const uint8_t>(info, n));
    t.resize(length);
    return t;
  }
  Bytes out(block, block + length);
  // The block holds the whole digest even when only part is returned, for example 32 bytes behind
  // a 12-byte IV.
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

// Takes the transcript already hashed, not the messages, and fixes the output at the digest's
// length.
Bytes DeriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                   std::span<const uint8_t> transcript_hash) {
  return HkdfExpandLabel(md, secret, label, transcript_hash, EVP_MD_get_size(md));
}

Bytes Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
            size_t length) {
  // P_hash(secret, label + seed)
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes out;
  // Start of the chain: A(1) = HMAC(secret, label + seed). Each round outputs HMAC(secret, A(i) +
  // label + seed). A 48-byte result with SHA-256 takes two rounds, 64 bytes cut to 48.
  Bytes a = Hmac(md, secret, ls);
  while (out.size() < length) {
    Bytes in = a;
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes p = Hmac(md, secret, in);
    out.insert(out.end(), p.begin(), p.end());
    // The chain advances from A(i) alone, not from the output block p; feeding p back would give
    // another function from the second block on.
    a = Hmac(md, secret, a);
  }
  out.resize(length);
  return out;
}

namespace {

// Takes over the caller's reference, so the raw pointer must not be freed afterwards.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// X25519 contexts made once per thread, for key generation and for reading a peer's public
// key: made from the algorithm's name at every key, libcrypto looks its key manager up again
// each time (a good part of a key's cost next to the curve arithmetic).
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// The context belongs to the thread and must not be freed by the caller. Null means setup failed,
// which callers have to check.
EVP_PKEY_CTX* X25519Context(bool keygen) {
  auto make = [](bool gen) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    if (c && (gen ? EVP_PKEY_keygen_init(c) : EVP_PKEY_fromdata_init(c)) != 1) {
      EVP_PKEY_CTX_free(c);
      c = nullptr;
    }
    ERR_clear_error();
    return c;
  };
  // Two contexts, because each is initialised for one operation, generating or importing. Both are
  // made on a thread's first call; one that failed stays null for that thread.
  thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> gen(make(true)), read(make(false));
  return keygen ? gen.get() : read.get();
}

Result<void> X25519Pair(KeyShareKey& k, std::vector<uint8_t>& pub_out) {
  // The raw scalar (clamped) is kept too: REALITY derives with it.
  EVP_PKEY* p = nullptr;
  EVP_PKEY_CTX* c = X25519Context(true);
  size_t priv_len = 32, pub_len = 32;
  uint8_t pub[32];
  // The private bytes go straight into k, so after an error k may be partly filled;
  // GenerateKeyShare then drops it and returns the error.
  if (!c || EVP_PKEY_keygen(c, &p) != 1 || !p ||
      EVP_PKEY_get_raw_private_key(p, k.x25519_priv.data(), &priv_len) != 1 || priv_len != 32 ||
      EVP_PKEY_get_raw_public_key(p, pub, &pub_len) != 1 || pub_len != 32) {
    EVP_PKEY_free(p);
    ERR_clear_error();
    return NewError("tls: X25519 key generation failed");
  }
  k.x25519_key = Own(p);
  // Appends instead of assigning: in the hybrid group pub_out already holds the ML-KEM key, which
  // must stay in front.
  pub_out.insert(pub_out.end(), pub, pub + 32);
  k.has_x25519 = true;
  return Ok();
}

const char* CurveName(uint16_t group) {
  switch (group) {
    case CurveP256:
      return "P-256";
    case CurveP384:
      return "P-384";
    case CurveP521:
      return "P-521";
    // Null also serves GenerateKeyShare as the test for a group that is not one of these curves.
    default:
      return nullptr;
  }
}

Result<Bytes> ECShared(EVP_PKEY* ours, uint16_t group, std::span<const uint8_t> peer) {
  EVP_PKEY* pk = EVP_PKEY_new();
  // Starts as the error and is replaced only when the last step succeeds, so each early failure
  // falls through to the same cleanup.
  Result<Bytes> out = NewError("tls: invalid server key share");
  // An encoded point does not name its curve, so the blank key first takes the parameters of ours.
  // Decoding then refuses a point that is not on that curve.
  if (EVP_PKEY_copy_parameters(pk, ours) == 1 && EVP_PKEY_set1_encoded_public_key(pk, peer.data(), peer.size()) == 1) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ours, nullptr);
    size_t n = 0;
    // The derive call with a null buffer only asks for the size. The secret is the x coordinate at
    // full field width, 32 bytes for P-256 and 66 for P-521, with leading zeros kept.
    if (EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, pk) == 1 && EVP_PKEY_derive(c, nullptr, &n) == 1) {
      Bytes s(n);
      if (EVP_PKEY_derive(c, s.data(), &n) == 1) {
        s.resize(n);
        out = std::move(s);
      }
    }
    EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_free(pk);
  ERR_clear_error();
  (void)group;
  return out;
}

}  // namespace

namespace {
// The X25519 secret of our key and the peer's public key; an all-zero result (a low-order
// point) is an error.
Result<Bytes> X25519Derive(EVP_PKEY* ours, std::span<const uint8_t> peer) {
  // Must precede the fixed 32-byte copy below.
  if (peer.size() != 32) return NewError("tls: invalid server key share");
  EVP_PKEY* theirs = nullptr;
  if (EVP_PKEY_CTX* r = X25519Context(false)) {
    // The parameter builder wants a non-const pointer, so the peer's bytes are copied to a local
    // buffer.
    uint8_t pub[32];
    std::memcpy(pub, peer.data(), 32);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, 32), OSSL_PARAM_construct_end()};
    if (EVP_PKEY_fromdata(r, &theirs, EVP_PKEY_PUBLIC_KEY, params) != 1) theirs = nullptr;
  }
  Result<Bytes> out = NewError("tls: invalid server key share");
  // Either may be null: ours when the raw key could not be loaded, theirs when the import failed.
  // Both cases return the prepared error.
  if (ours && theirs) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ours, nullptr);
    Bytes s(32);
    size_t n = 32;
    if (EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, theirs) == 1 &&
        EVP_PKEY_derive(c, s.data(), &n) == 1 && n == 32) {
      // The OR of the 32 bytes is zero only if each of them is. The loop has no early exit, so its
      // time does not depend on the secret.
      uint8_t acc = 0;
      for (auto b : s) acc |= b;
      if (acc != 0) out = std::move(s);
    }
    EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_free(theirs);
  ERR_clear_error();
  return out;
}
}  // namespace

Result<Bytes> X25519Shared(std::span<const uint8_t, 32> priv, std::span<const uint8_t> peer) {
  if (peer.size() != 32) return NewError("tls: invalid server key share");
  EVP_PKEY* ours = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  auto out = X25519Derive(ours, peer);
  EVP_PKEY_free(ours);
  return out;
}

Result<Bytes> X25519Shared(const KeyShareKey& key, std::span<const uint8_t> peer) {
  // The key object made with the share is used directly; the raw bytes would need a new object
  // built for each call.
  if (key.x25519_key) return X25519Derive(key.x25519_key.get(), peer);
  return X25519Shared(key.x25519_priv, peer);
}

Result<KeyShareKey> GenerateKeyShare(uint16_t group) {
  KeyShareKey k;
  k.group = group;
  if (group == X25519) {
    auto r = X25519Pair(k, k.public_key);
    if (!r) return r.error();
    return k;
  }
  if (group == X25519MLKEM768) {
    // The hybrid share is the 1184-byte ML-KEM key followed by the 32-byte X25519 key, 1216 bytes
    // in all. public_key must be set first because X25519Pair adds to its end.
    auto kp = mlkem::GenerateKey768();
    k.public_key = kp.ek;
    k.mlkem_dk = std::move(kp.dk);
    auto r = X25519Pair(k, k.public_key);
    if (!r) return r.error();
    return k;
  }
  if (const char* name = CurveName(group)) {
    EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name);
    if (!p) return NewError("tls: EC key generation failed");
    k.ec_key = Own(p);
    uint8_t* pub = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(p, &pub);
    // libcrypto allocated the encoded point, so it is copied before being released with
    // OPENSSL_free. For P-256 it is 65 bytes: a format byte, x and y.
    k.public_key.assign(pub, pub + n);
    OPENSSL_free(pub);
    return k;
  }
  // A GREASE entry is a single zero byte with no private key behind it. If a server picked it,
  // SharedSecret would find no ec_key and return an error.
  if (IsGrease(group)) {
    k.public_key = {0};
    return k;
  }
  return Errorf("tls: unsupported key share group %d", int(group));
}

Result<Bytes> SharedSecret(const KeyShareKey& key, std::span<const uint8_t> peer) {
  if (key.group == X25519) return X25519Shared(key, peer);
  if (key.group == X25519MLKEM768) {
    // The peer's share must be exactly a 1088-byte ciphertext plus a 32-byte X25519 key. The check
    // also keeps the two slices below in range.
    if (peer.size() != mlkem::kCiphertextSize768 + 32) return NewError("tls: invalid server key share");
    auto ss = mlkem::Decaps768(key.mlkem_dk, peer.first(mlkem::kCiphertextSize768));
    if (!ss) return ss.error();
    auto x = X25519Shared(key, peer.subspan(mlkem::kCiphertextSize768));
    if (!x) return x.error();
    // ML-KEM secret first, X25519 second, 64 bytes together. Both ends must join them in this
    // order or their key schedules diverge.
    Bytes out(ss->begin(), ss->end());
    out.insert(out.end(), x->begin(), x->end());
    return out;
  }
  if (key.ec_key) return ECShared(key.ec_key.get(), key.group, peer);
  return NewError("tls: server selected an unsupported group");
}

// ---- signatures ----

namespace {
// The digest is stored as a function and called at use. The pss flag makes signing and verifying
// switch the padding, and tls13_ok is false for PKCS#1 v1.5 and SHA-1 entries, which PickScheme
// then passes over in TLS 1.3.
struct SchemeInfo {
  uint16_t id;
  int type;  // EVP_PKEY_RSA (pkcs1), EVP_PKEY_RSA_PSS (pss over an rsa or pss key), EVP_PKEY_EC, EVP_PKEY_ED25519
  const EVP_MD* (*md)();
  bool pss;
  bool tls13_ok;
};
// Ed25519 hashes internally, and libcrypto expects a null digest for it.
const EVP_MD* NoMd() { return nullptr; }
const SchemeInfo kSchemes[] = {
    {0x0403, EVP_PKEY_EC, EVP_sha256, false, true},  {0x0503, EVP_PKEY_EC, EVP_sha384, false, true},
    {0x0603, EVP_PKEY_EC, EVP_sha512, false, true},  {0x0804, EVP_PKEY_RSA, EVP_sha256, true, true},
    {0x0805, EVP_PKEY_RSA, EVP_sha384, true, true},  {0x0806, EVP_PKEY_RSA, EVP_sha512, true, true},
    {0x0809, EVP_PKEY_RSA_PSS, EVP_sha256, true, true}, {0x080a, EVP_PKEY_RSA_PSS, EVP_sha384, true, true},
    {0x080b, EVP_PKEY_RSA_PSS, EVP_sha512, true, true}, {0x0807, EVP_PKEY_ED25519, NoMd, false, true},
    {0x0401, EVP_PKEY_RSA, EVP_sha256, false, false}, {0x0501, EVP_PKEY_RSA, EVP_sha384, false, false},
    {0x0601, EVP_PKEY_RSA, EVP_sha512, false, false}, {0x0201, EVP_PKEY_RSA, EVP_sha1, false, false},
    {0x0203, EVP_PKEY_EC, EVP_sha1, false, false},
};
const SchemeInfo* Scheme(uint16_t id) {
  for (const auto& s : kSchemes) {
    if (s.id == id) return &s;
  }
  return nullptr;
}
// The key's own type has to equal the scheme's. An ordinary RSA key fits 0x0804 but not 0x0809,
// and a PSS-only key the other way round, though both schemes use PSS padding.
bool KeyFits(EVP_PKEY* key, const SchemeInfo& s) {
  int t = EVP_PKEY_get_base_id(key);
  if (s.type == EVP_PKEY_RSA_PSS) return t == EVP_PKEY_RSA_PSS;
  return t == s.type;
}
}  // namespace

// Looks at the table alone, without regard to the TLS version: 0x0201 counts as supported although
// its tls13_ok is false.
bool SchemeSupported(uint16_t scheme) { return Scheme(scheme) != nullptr; }

Result<void> VerifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> signed_data,
                             std::span<const uint8_t> sig) {
  // A certificate whose key libcrypto cannot read has none (X509_get0_pubkey gives null).
  if (!key) return AlertErr(alert::kUnsupportedCertificate, "tls: server's certificate contains an unsupported type of public key");
  const SchemeInfo* s = Scheme(scheme);
  if (!s || !KeyFits(key, *s)) return AlertErr(alert::kIllegalParameter, "tls: certificate used with invalid signature algorithm");
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  // pc is borrowed from c and goes with it, so it is not freed separately.
  bool ok = EVP_DigestVerifyInit(c, &pc, s->md(), nullptr, key) == 1;
  if (ok && s->pss) {
    // RSA keys default to PKCS#1 v1.5 padding, so PSS has to be chosen after init and before the
    // data goes in. The salt is as long as the digest, 32 bytes for SHA-256.
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The one-shot call is needed for Ed25519, which cannot be fed in pieces.
  ok = ok && EVP_DigestVerify(c, sig.data(), sig.size(), signed_data.data(), signed_data.size()) == 1;
  EVP_MD_CTX_free(c);
  ERR_clear_error();
  if (!ok) return AlertErr(alert::kDecryptError, "tls: invalid signature by the server certificate");
  return Ok();
}

// The peer's order decides: the first usable id wins. For a P-256 key and the list 0x0503, 0x0403,
// TLS 1.3 skips the first and returns 0x0403, while TLS 1.2 returns 0x0503.
uint16_t PickScheme(EVP_PKEY* key, std::span<const uint16_t> peer_schemes, bool tls13) {
  for (uint16_t id : peer_schemes) {
    const SchemeInfo* s = Scheme(id);
    if (!s || (tls13 && !s->tls13_ok)) continue;
    if (tls13 && s->type == EVP_PKEY_EC && s->md != NoMd) {
      // TLS 1.3 ties the ECDSA hash to the curve.
      int bits = EVP_PKEY_get_bits(key);
      if ((bits == 256 && id != 0x0403) || (bits == 384 && id != 0x0503) || (bits == 521 && id != 0x0603)) continue;
    }
    if (KeyFits(key, *s)) return id;
  }
  return 0;
}

// Expects a scheme that suits the key, such as PickScheme returns, and signs data as given,
// hashing it with the scheme's digest.
Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> data) {
  const SchemeInfo* s = Scheme(scheme);
  if (!s) return NewError("tls: unsupported signature scheme");
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  bool ok = EVP_DigestSignInit(c, &pc, s->md(), nullptr, key) == 1;
  if (ok && s->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t n = 0;
  Bytes out;
  // The first call reports only the largest possible size. An ECDSA signature is DER and varies in
  // length, so the buffer is cut to the real size after the second call.
  if (ok && EVP_DigestSign(c, nullptr, &n, data.data(), data.size()) == 1) {
    out.resize(n);
    ok = EVP_DigestSign(c, out.data(), &n, data.data(), data.size()) == 1;
    out.resize(n);
  } else {
    ok = false;
  }
  EVP_MD_CTX_free(c);
  ERR_clear_error();
  if (!ok) return NewError("tls: signing failed");
  return out;
}

}  // namespace engine::component::tls::utls::crypto
