// Packet protection on libcrypto, keys from the TLS key schedule's HKDF-Expand-Label.

#include "core/engine/component/quic/protection.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>

#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::quic {

namespace crypto = tls::utls::crypto;

namespace {
// The salts are fixed by the QUIC version. Both ends must use the same bytes, or neither can open
// the other's Initial packets.
constexpr uint8_t kInitialSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kInitialSaltV2[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                        0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
constexpr VersionLabels kLabelsV1{"quic key", "quic iv", "quic hp", "quic ku"};
constexpr VersionLabels kLabelsV2{"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};

const Error errSuite = NewError("quic: unsupported cipher suite");
const Error errCipher = NewError("quic: cipher set-up failed");

// The ciphers fetched once: libcrypto 3 looks a cipher named by EVP_aes_128_gcm() and the like
// up again at every initialisation, which costs as much as setting the key (every packet's
// mask under ChaCha20, a dozen contexts each handshake).
const EVP_CIPHER* FetchedOr(const char* name, const EVP_CIPHER* (*named)()) {
  // A successful fetch is never released: the callers keep it in a static for the life of the
  // process. A failed one leaves an entry in OpenSSL's error queue, which is cleared before
  // falling back to the built-in cipher.
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  ERR_clear_error();
  return c ? c : named();
}
const EVP_CIPHER* AES128GCM() {
  static const EVP_CIPHER* c = FetchedOr("AES-128-GCM", EVP_aes_128_gcm);
  return c;
}
const EVP_CIPHER* AES256GCM() {
  static const EVP_CIPHER* c = FetchedOr("AES-256-GCM", EVP_aes_256_gcm);
  return c;
}
const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* c = FetchedOr("ChaCha20-Poly1305", EVP_chacha20_poly1305);
  return c;
}
const EVP_CIPHER* AES128ECB() {
  static const EVP_CIPHER* c = FetchedOr("AES-128-ECB", EVP_aes_128_ecb);
  return c;
}
const EVP_CIPHER* AES256ECB() {
  static const EVP_CIPHER* c = FetchedOr("AES-256-ECB", EVP_aes_256_ecb);
  return c;
}
const EVP_CIPHER* ChaCha20() {
  static const EVP_CIPHER* c = FetchedOr("ChaCha20", EVP_chacha20);
  return c;
}

}  // namespace

// A packet's AEAD through EVP costs a lookup of parameters by name (the IV length each time
// the nonce is set, the tag) beside the sealing itself, a fifth of a full packet's time: the
// provider's own functions, which the EVP calls wrap, take the nonce's length as given.
struct ProviderAEAD {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  // Sealing reads the finished tag through get_params after final; opening hands the expected tag
  // in through set_params before final.
  OSSL_FUNC_cipher_get_ctx_params_fn* get_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_params = nullptr;
  // The provider's own context, which newctx needs as its argument.
  void* provctx = nullptr;
  bool complete = false;
};

namespace {

// The functions of the provider that implements the fetched cipher c, `complete` when all
// were found.
ProviderAEAD FindProviderAEAD(const EVP_CIPHER* c) {
  // Each early return hands back f with `complete` false, which sends callers to the EVP path.
  // That includes the fallback ciphers of FetchedOr, which belong to no provider.
  ProviderAEAD f;
  const OSSL_PROVIDER* prov = c ? EVP_CIPHER_get0_provider(c) : nullptr;
  if (!prov) return f;
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache);
  if (!algs) return f;
  const OSSL_ALGORITHM* hit = nullptr;
  for (const OSSL_ALGORITHM* a = algs; a->algorithm_names && !hit; a++) {
    // Names separated by colons, any of which names c.
    const std::string names = a->algorithm_names;
    // Walks the names one by one. In "AES-128-GCM:other" the first pass tests characters 0 to 10
    // and moves `at` to 12; the last name ends at names.size(), so `at` passes the end and the
    // loop stops.
    for (size_t at = 0; at <= names.size() && !hit;) {
      size_t end = names.find(':', at);
      if (end == std::string::npos) end = names.size();
      if (EVP_CIPHER_is_a(c, names.substr(at, end - at).c_str())) hit = a;
      at = end + 1;
    }
  }
  // The dispatch table ends with a function_id of 0. Without a hit the loop doesn't run and the
  // pointers stay null.
  for (const OSSL_DISPATCH* d = hit ? hit->implementation : nullptr; d && d->function_id; d++) {
    switch (d->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX: f.newctx = OSSL_FUNC_cipher_newctx(d); break;
      case OSSL_FUNC_CIPHER_FREECTX: f.freectx = OSSL_FUNC_cipher_freectx(d); break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT: f.encrypt_init = OSSL_FUNC_cipher_encrypt_init(d); break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT: f.decrypt_init = OSSL_FUNC_cipher_decrypt_init(d); break;
      case OSSL_FUNC_CIPHER_UPDATE: f.update = OSSL_FUNC_cipher_update(d); break;
      case OSSL_FUNC_CIPHER_FINAL: f.final = OSSL_FUNC_cipher_final(d); break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: f.get_params = OSSL_FUNC_cipher_get_ctx_params(d); break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: f.set_params = OSSL_FUNC_cipher_set_ctx_params(d); break;
      default: break;
    }
  }
  // The algorithm table is given back only after the function pointers were copied out of it.
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  f.complete = f.newctx && f.freectx && f.encrypt_init && f.decrypt_init && f.update && f.final && f.get_params &&
               f.set_params;
  return f;
}

// The provider's functions of one of the three AEADs, or none.
const ProviderAEAD* ProviderAEADOf(const EVP_CIPHER* c) {
  static const ProviderAEAD gcm128 = FindProviderAEAD(AES128GCM());
  static const ProviderAEAD gcm256 = FindProviderAEAD(AES256GCM());
  static const ProviderAEAD chacha = FindProviderAEAD(ChaChaPoly());
  // Compares pointers, not names, so c has to come from the accessors above, as AEADOf's result
  // does. A cipher fetched elsewhere gets null even if it is the same algorithm.
  const ProviderAEAD* f = c == AES128GCM() ? &gcm128 : c == AES256GCM() ? &gcm256 : c == ChaChaPoly() ? &chacha : nullptr;
  return f && f->complete ? f : nullptr;
}

const EVP_CIPHER* AEADOf(const crypto::SuiteInfo& s) {
  if (s.chacha) return ChaChaPoly();
  return s.key_len == 16 ? AES128GCM() : AES256GCM();
}

// Null for an unknown suite and for one from before TLS 1.3; callers turn that into errSuite or an
// empty secret.
const crypto::SuiteInfo* Suite13(uint16_t suite) {
  const auto* s = crypto::Suite(suite);
  return s && s->tls13 ? s : nullptr;
}
}  // namespace

// Every version other than kVersion2 gets the version 1 labels, the same rule DeriveInitialSecrets
// applies to the salt.
const VersionLabels& LabelsOf(uint32_t version) { return version == kVersion2 ? kLabelsV2 : kLabelsV1; }

// Both directions come from the client's destination ID and a public salt, so either end can
// compute both secrets before any key exchange. The version changes only the salt here; the labels
// "client in" and "server in" stay the same, and 32 is SHA-256's output size.
InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> client_dcid, uint32_t version) {
  const EVP_MD* md = EVP_sha256();
  auto initial = crypto::HkdfExtract(md, version == kVersion2 ? kInitialSaltV2 : kInitialSaltV1, client_dcid);
  InitialSecrets s;
  s.client = crypto::HkdfExpandLabel(md, initial, "client in", {}, 32);
  s.server = crypto::HkdfExpandLabel(md, initial, "server in", {}, 32);
  crypto::Cleanse(initial);
  return s;
}

// ---- header protection ------------------------------------------------------------------------

HeaderProtection::~HeaderProtection() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// The source loses its context and its key is wiped, so a later Mask on it returns false.
HeaderProtection::HeaderProtection(HeaderProtection&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), chacha_(o.chacha_), key_(o.key_) {
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

HeaderProtection& HeaderProtection::operator=(HeaderProtection&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    chacha_ = o.chacha_;
    key_ = o.key_;
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
  }
  return *this;
}

// Derives the header key from the traffic secret and readies the context. An unsupported suite
// returns before anything is touched, so an earlier key stays in use.
Result<void> HeaderProtection::Set(uint16_t suite, std::span<const uint8_t> secret, uint32_t version) {
  const auto* s = Suite13(suite);
  if (!s) return errSuite;
  auto key = crypto::HkdfExpandLabel(s->md, secret, LabelsOf(version).hp, {}, s->key_len);
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  // The context is reused between calls; the reset drops the previous cipher and key.
  EVP_CIPHER_CTX_reset(ctx_);
  chacha_ = s->chacha;
  // Mask needs this copy for ChaCha20, which is initialised again for each packet. AES works from
  // the schedule held in the context.
  std::memcpy(key_.data(), key.data(), key.size());
  bool ok = true;
  if (!chacha_) {
    // AES in ECB over the one sample block; the key is scheduled once.
    ok = EVP_EncryptInit_ex(ctx_, s->key_len == 16 ? AES128ECB() : AES256ECB(), nullptr, key.data(),
                            nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
  }
  crypto::Cleanse(key);
  if (!ok) {
    ERR_clear_error();
    return errCipher;
  }
  return Ok();
}

// Computes the five mask bytes from 16 bytes of ciphertext. Though const, it changes the state
// behind ctx_, so calls on one object must not overlap.
bool HeaderProtection::Mask(const uint8_t* sample, uint8_t mask[5]) const {
  if (!ctx_) return false;
  int len = 0;
  if (chacha_) {
    // The sample is the block counter (4 bytes, little-endian) and the nonce: exactly the
    // 16-byte IV EVP's ChaCha20 takes.
    static const uint8_t zeros[5] = {};
    // Encrypting zeros yields the bare keystream, and its first five bytes are the mask.
    if (EVP_EncryptInit_ex(ctx_, ChaCha20(), nullptr, key_.data(), sample) != 1 ||
        EVP_EncryptUpdate(ctx_, mask, &len, zeros, 5) != 1) {
      return false;
    }
    return true;
  }
  uint8_t block[16];
  // One whole block in gives one whole block out, so the context is ready for the next sample
  // without a final call or another key set-up.
  if (EVP_EncryptUpdate(ctx_, block, &len, sample, 16) != 1 || len != 16) return false;
  std::memcpy(mask, block, 5);
  return true;
}

// ---- AEAD -------------------------------------------------------------------------------------

PacketAEAD::~PacketAEAD() {
  Free();
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

// Releases whichever context is held. The provider's context must go through fn_ before fn_ is
// cleared, as only that table has the matching freectx. The IV is left alone.
void PacketAEAD::Free() {
  if (pctx_) fn_->freectx(pctx_);
  pctx_ = nullptr;
  fn_ = nullptr;
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

PacketAEAD::PacketAEAD(PacketAEAD&& o) noexcept
    : pctx_(std::exchange(o.pctx_, nullptr)), fn_(std::exchange(o.fn_, nullptr)), ctx_(std::exchange(o.ctx_, nullptr)), iv_(o.iv_) {}

PacketAEAD& PacketAEAD::operator=(PacketAEAD&& o) noexcept {
  if (this != &o) {
    Free();
    pctx_ = std::exchange(o.pctx_, nullptr);
    fn_ = std::exchange(o.fn_, nullptr);
    ctx_ = std::exchange(o.ctx_, nullptr);
    iv_ = o.iv_;
  }
  return *this;
}

// Derives key and IV and binds the object to one direction, since `seal` is fixed at
// initialisation. It prefers the provider's functions and falls back to EVP, so at most one of
// pctx_ and ctx_ is set. An unsupported suite leaves the old keys in place, while a cipher failure
// leaves no context at all.
Result<void> PacketAEAD::Set(uint16_t suite, std::span<const uint8_t> secret, bool seal, uint32_t version) {
  const auto* s = Suite13(suite);
  if (!s) return errSuite;
  const VersionLabels& l = LabelsOf(version);
  auto key = crypto::HkdfExpandLabel(s->md, secret, l.key, {}, s->key_len);
  auto iv = crypto::HkdfExpandLabel(s->md, secret, l.iv, {}, 12);
  Free();
  const EVP_CIPHER* cipher = AEADOf(*s);
  bool ok = false;
  if (const ProviderAEAD* f = ProviderAEADOf(cipher)) {
    pctx_ = f->newctx(f->provctx);
    fn_ = f;
    // Only the key is set here; the nonce follows with each packet in Seal or Open.
    ok = pctx_ && (seal ? f->encrypt_init : f->decrypt_init)(pctx_, key.data(), key.size(), nullptr, 0, nullptr) == 1;
    // Clears the half-made provider context, because Seal and Open choose their path by whether
    // pctx_ is set.
    if (!ok) Free();
  }
  if (!ok) {
    const int enc = seal ? 1 : 0;
    ctx_ = EVP_CIPHER_CTX_new();
    // The order matters: the cipher first, then the nonce length, then the key, with the nonce
    // left for each packet.
    ok = ctx_ && EVP_CipherInit_ex(ctx_, cipher, nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, enc) == 1;
  }
  std::memcpy(iv_.data(), iv.data(), 12);
  crypto::Cleanse(key);
  crypto::Cleanse(iv);
  if (!ok) {
    ERR_clear_error();
    Free();
    return errCipher;
  }
  return Ok();
}

// XORs the packet number, big-endian, into the last 8 of the 12 IV bytes. For pn 0x0102, out[11]
// is XORed with 0x02 and out[10] with 0x01, while the first four bytes are always the IV's. A
// packet number must not repeat under one key, or the nonce repeats with it.
void PacketAEAD::Nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; i++) out[11 - i] ^= uint8_t(pn >> (8 * i));
}

// Encrypts len bytes at buf and writes the tag behind them, so buf needs len + kAEADTagLen bytes.
// The header is authenticated as it stands, so header protection has to come afterwards. On false
// the buffer may already be partly encrypted.
bool PacketAEAD::Seal(uint64_t pn, std::span<const uint8_t> header, uint8_t* buf, size_t len,
                      std::span<const Piece> pieces) const {
  if (!Active()) return false;
  uint8_t nonce[12];
  Nonce(pn, nonce);
  // One run of the stream cipher, from `from` to `to` (the same for those sealed in place).
  auto run = [&](uint8_t* to, const uint8_t* from, size_t n) {
    if (pctx_) {
      size_t out = 0;
      return fn_->update(pctx_, to, &out, n, from, n) == 1;
    }
    int out = 0;
    return EVP_EncryptUpdate(ctx_, to, &out, from, int(n)) == 1;
  };
  bool ok;
  if (pctx_) {
    size_t out = 0;
    // A null key keeps the one from Set and changes only the nonce. The update with a null output
    // feeds the header in as authenticated data, which must come before any payload.
    ok = fn_->encrypt_init(pctx_, nullptr, 0, nonce, sizeof nonce, nullptr) == 1 &&
         fn_->update(pctx_, nullptr, &out, header.size(), header.data(), header.size()) == 1;
  } else {
    int out = 0;
    ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_EncryptUpdate(ctx_, nullptr, &out, header.data(), int(header.size())) == 1;
  }
  // The AEAD is a stream cipher: the packet is sealed in runs, those in place and the pieces
  // from where they lie, each continuing where the last ended.
  size_t at = 0;
  for (const Piece& pc : pieces) {
    // Pieces must be in ascending order, must not overlap and must end within len. A failed run of
    // the previous round also ends here.
    if (!ok || pc.at < at || pc.at + pc.n > len) return false;
    // With len 100 and one piece of 50 bytes at 20, the runs are 0 to 20 in place, 20 to 70 from
    // pc.from and 70 to 100 in place; the tag goes to 100.
    if (pc.at > at) ok = run(buf + at, buf + at, pc.at - at);
    if (ok && pc.n) ok = run(buf + pc.at, pc.from, pc.n);
    at = pc.at + pc.n;
  }
  if (ok && len > at) ok = run(buf + at, buf + at, len - at);
  if (ok && pctx_) {
    size_t out = 0;
    OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, buf + len, kAEADTagLen),
                         OSSL_PARAM_construct_end()};
    // The tag exists only once final has run, so it is fetched second.
    ok = fn_->final(pctx_, buf + len, &out, kAEADTagLen) == 1 && fn_->get_params(pctx_, tag) == 1;
  } else if (ok) {
    int out = 0;
    ok = EVP_EncryptFinal_ex(ctx_, buf + len, &out) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kAEADTagLen), buf + len) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// Decrypts in place and returns the plaintext length, or -1 on failure. Zero is a success: a
// packet holding only the tag. The bytes are written before the tag is checked, so after -1 the
// contents of buf must not be used.
ptrdiff_t PacketAEAD::Open(uint64_t pn, std::span<const uint8_t> header, uint8_t* buf, size_t len) const {
  if (!Active() || len < kAEADTagLen) return -1;
  // The tag is the tail of the input: with the 16-byte tag, a len of 50 leaves 34 bytes of
  // ciphertext.
  const size_t n = len - kAEADTagLen;
  uint8_t nonce[12];
  Nonce(pn, nonce);
  bool ok;
  if (pctx_) {
    size_t out = 0;
    OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, buf + n, kAEADTagLen),
                         OSSL_PARAM_construct_end()};
    // The expected tag has to be set before final, which does the comparison and so decides the
    // result. An empty payload skips its update call.
    ok = fn_->decrypt_init(pctx_, nullptr, 0, nonce, sizeof nonce, nullptr) == 1 &&
         fn_->update(pctx_, nullptr, &out, header.size(), header.data(), header.size()) == 1 &&
         (n == 0 || fn_->update(pctx_, buf, &out, n, buf, n) == 1) && fn_->set_params(pctx_, tag) == 1 &&
         fn_->final(pctx_, buf + n, &out, 0) == 1;
  } else {
    int out = 0;
    ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(ctx_, nullptr, &out, header.data(), int(header.size())) == 1 &&
         EVP_DecryptUpdate(ctx_, buf, &out, buf, int(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kAEADTagLen), buf + n) == 1 &&
         EVP_DecryptFinal_ex(ctx_, buf + out, &out) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return -1;
  }
  return ptrdiff_t(n);
}

// ---- one direction ------------------------------------------------------------------------------

DirectionKeys::~DirectionKeys() { crypto::Cleanse(secret); }

// Sets up header protection and AEAD from one secret. Suite, version and secret are recorded only
// when both succeed; the secret is kept because NextPhaseAEAD derives the next one from it.
Result<void> DirectionKeys::Set(uint16_t s, std::span<const uint8_t> sec, bool seal, uint32_t v) {
  auto h = hp.Set(s, sec, v);
  if (!h) return h;
  auto a = aead.Set(s, sec, seal, v);
  if (!a) return a;
  suite = s;
  version = v;
  crypto::Replace(secret, std::vector<uint8_t>(sec.begin(), sec.end()));
  return Ok();
}

// Wipes the secret and replaces both protections with empty ones, which frees their contexts. The
// version stays as it was.
void DirectionKeys::Drop() {
  crypto::Cleanse(secret);
  hp = HeaderProtection();
  aead = PacketAEAD();
  suite = 0;
}

// The next secret is as long as the suite's hash output: 32 bytes for SHA-256, 48 for SHA-384.
// Empty means an unsupported suite.
std::vector<uint8_t> NextPhaseSecret(uint16_t suite, std::span<const uint8_t> secret, uint32_t version) {
  const auto* s = Suite13(suite);
  if (!s) return {};
  return crypto::HkdfExpandLabel(s->md, secret, LabelsOf(version).ku, {}, EVP_MD_get_size(s->md));
}

// Prepares the AEAD of the next key phase without touching `keys`, so the current phase still
// works until the caller switches. There is no new header protection, because QUIC keeps that key
// across key updates. *secret is replaced only on success.
Result<PacketAEAD> NextPhaseAEAD(const DirectionKeys& keys, bool seal, std::vector<uint8_t>* secret) {
  auto next = NextPhaseSecret(keys.suite, keys.secret, keys.version);
  if (next.empty()) return errSuite;
  PacketAEAD a;
  auto r = a.Set(keys.suite, next, seal, keys.version);
  if (!r) {
    crypto::Cleanse(next);
    return r.error();
  }
  crypto::Replace(*secret, std::move(next));
  return a;
}

uint64_t ConfidentialityLimit(uint16_t suite) {
  // ChaCha20-Poly1305's limit is above any packet count; AES-GCM's is 2^23 packets.
  return suite == tls::utls::TLS_CHACHA20_POLY1305_SHA256 ? (uint64_t(1) << 62) : (uint64_t(1) << 23);
}

// How many packets may fail authentication under a suite's keys. The order is the reverse of
// ConfidentialityLimit: here ChaCha20-Poly1305 has the lower bound. Any other suite gets the
// AES-GCM value.
uint64_t IntegrityLimit(uint16_t suite) {
  return suite == tls::utls::TLS_CHACHA20_POLY1305_SHA256 ? (uint64_t(1) << 36) : (uint64_t(1) << 52);
}

// Runs after Seal, because the sample must be ciphertext. The mask covers the low bits of the
// first byte and pn_len bytes of packet number, so pn_len must be 1 to 4: mask[0] is taken, and
// four bytes remain.
bool ApplyHeaderProtection(const HeaderProtection& hp, std::span<uint8_t> packet, size_t pn_offset, size_t pn_len) {
  // The sample starts 4 bytes after pn_offset whatever the real packet number length, since the
  // receiver doesn't know that length yet. With pn_offset 18 the packet needs at least 38 bytes.
  if (packet.size() < pn_offset + 4 + 16) return false;
  uint8_t mask[5];
  if (!hp.Mask(packet.data() + pn_offset + 4, mask)) return false;
  // A long header hides its low 4 bits, a short one its low 5. The 0x80 bit that tells them apart
  // is never masked, so the same test works when removing.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; i++) packet[pn_offset + i] ^= mask[1 + i];
  return true;
}

// Undoes ApplyHeaderProtection and must run before Open, which authenticates the header in its
// plain form. It returns the packet number length, 1 to 4, so 0 is free to mean failure.
size_t RemoveHeaderProtection(const HeaderProtection& hp, std::span<uint8_t> packet, size_t pn_offset) {
  if (packet.size() < pn_offset + 4 + 16) return 0;
  uint8_t mask[5];
  if (!hp.Mask(packet.data() + pn_offset + 4, mask)) return 0;
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  // The length can be read only after the first byte is unmasked: low bits 01 mean 2 bytes, and
  // just those 2 are then unmasked.
  const size_t pn_len = (packet[0] & 3) + 1;
  for (size_t i = 0; i < pn_len; i++) packet[pn_offset + i] ^= mask[1 + i];
  return pn_len;
}

}  // namespace engine::component::quic
