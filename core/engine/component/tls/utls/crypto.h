#pragma once
// The libcrypto primitives the client is made of: hashes, HMAC, the TLS 1.3 key schedule
// functions, the TLS 1.2 PRF, key exchange and signatures.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls::crypto {

using Bytes = std::vector<uint8_t>;

struct SuiteInfo {
  uint16_t id = 0;
  bool tls13 = false;
  const EVP_MD* md = nullptr;
  size_t key_len = 0;
  size_t iv_len = 0;  // TLS 1.3 / ChaCha20: 12; TLS 1.2 GCM: the 4-byte salt
  bool chacha = false;
  bool ecdsa = false;  // TLS 1.2: the certificate key type the suite asks for
};
// The suites this client can negotiate; null for others.
const SuiteInfo* Suite(uint16_t id);

void Random(std::span<uint8_t> out, const Config* cfg = nullptr);

// Wipes key material before its memory is let go or reused.
inline void Cleanse(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}
// A secret that is wiped when its last holder lets it go (the exporters keep one).
struct KeptSecret {
  explicit KeptSecret(Bytes b) : bytes(std::move(b)) {}
  ~KeptSecret() { Cleanse(bytes); }
  KeptSecret(const KeptSecret&) = delete;
  KeptSecret& operator=(const KeptSecret&) = delete;
  Bytes bytes;
};
// Replaces a secret, wiping the old value.
inline void Replace(Bytes& old, Bytes next) {
  Cleanse(old);
  old = std::move(next);
}

Bytes Hash(const EVP_MD* md, std::span<const uint8_t> data);
Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Bytes HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length);
// Derive-Secret with a ready transcript hash.
Bytes DeriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                   std::span<const uint8_t> transcript_hash);
// The RFC 8446 exporter over an exporter master secret, which the returned function keeps
// (and wipes when it goes).
std::function<Result<std::vector<uint8_t>>(std::string_view, std::span<const uint8_t>, size_t)> Exporter13(
    const EVP_MD* md, std::span<const uint8_t> exporter_master);
// The next application traffic secret after a KeyUpdate.
Bytes NextTrafficSecret(const EVP_MD* md, std::span<const uint8_t> secret);
// Lower-case hex, as key log lines write secrets.
std::string Hex(std::span<const uint8_t> b);

Bytes Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
            size_t length);

// A fresh ephemeral key for a group; an error for groups we cannot make.
Result<KeyShareKey> GenerateKeyShare(uint16_t group);
// The shared secret of our key and the peer's share (TLS 1.3 key_share or TLS 1.2 point).
Result<Bytes> SharedSecret(const KeyShareKey& key, std::span<const uint8_t> peer);
Result<Bytes> X25519Shared(std::span<const uint8_t, 32> priv, std::span<const uint8_t> peer);
// The X25519 secret of a key share's own X25519 key (the one made with it, else its raw bytes).
Result<Bytes> X25519Shared(const KeyShareKey& key, std::span<const uint8_t> peer);

// Signature checks of handshake signatures with the leaf's key.
bool SchemeSupported(uint16_t scheme);
Result<void> VerifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> signed_data,
                             std::span<const uint8_t> sig);
// The scheme our key signs with among the peer's; 0 when none fits.
uint16_t PickScheme(EVP_PKEY* key, std::span<const uint16_t> peer_schemes, bool tls13);
Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> data);

// Byte writer with 8/16/24-bit length-prefixed blocks. A block longer than its prefix can
// say is remembered: Overflowed() then tells the encoding is wrong and must not be sent.
class Writer {
 public:
  // Room for a small message from the start: grown from nothing byte by byte, a message of a
  // few hundred bytes went through eight or nine allocations.
  explicit Writer(Bytes& out) : b_(out) {
    if (b_.capacity() < 256) b_.reserve(256);
  }
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) {
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
  }
  void U24(uint32_t v) {
    b_.push_back(uint8_t(v >> 16));
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void Put(std::span<const uint8_t> d) { b_.insert(b_.end(), d.begin(), d.end()); }
  void Put(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Starts a block with an n-byte length; End fills it in.
  size_t Begin(int n) {
    size_t at = b_.size();
    for (int i = 0; i < n; i++) b_.push_back(0);
    return at | (size_t(n) << 56);
  }
  void End(size_t mark) {
    int n = int(mark >> 56);
    size_t at = mark & ((size_t(1) << 56) - 1);
    size_t len = b_.size() - at - n;
    if (len >> (8 * n) != 0) overflow_ = true;
    for (int i = 0; i < n; i++) b_[at + i] = uint8_t(len >> (8 * (n - 1 - i)));
  }
  // A block with an n-byte length prefix.
  void Block(int n, std::span<const uint8_t> d) {
    auto m = Begin(n);
    Put(d);
    End(m);
  }
  void Block(int n, std::string_view d) {
    auto m = Begin(n);
    Put(d);
    End(m);
  }
  size_t Size() const { return b_.size(); }
  bool Overflowed() const { return overflow_; }

 private:
  Bytes& b_;
  bool overflow_ = false;
};

// Byte reader; every read fails once the input is short, and Ok() tells.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool U8(uint8_t* v) {
    if (d_.size() < 1) return Fail();
    *v = d_[0];
    d_ = d_.subspan(1);
    return true;
  }
  bool U16(uint16_t* v) {
    if (d_.size() < 2) return Fail();
    *v = uint16_t(d_[0] << 8 | d_[1]);
    d_ = d_.subspan(2);
    return true;
  }
  bool U24(uint32_t* v) {
    if (d_.size() < 3) return Fail();
    *v = uint32_t(d_[0]) << 16 | uint32_t(d_[1]) << 8 | d_[2];
    d_ = d_.subspan(3);
    return true;
  }
  bool U32(uint32_t* v) {
    uint16_t a, b;
    if (!U16(&a) || !U16(&b)) return false;
    *v = uint32_t(a) << 16 | b;
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>* out) {
    if (d_.size() < n) return Fail();
    *out = d_.first(n);
    d_ = d_.subspan(n);
    return true;
  }
  // A block with an n-byte length prefix.
  bool Block(int n, std::span<const uint8_t>* out) {
    uint32_t len = 0;
    bool ok = n == 1 ? [&] { uint8_t v = 0; bool r = U8(&v); len = v; return r; }()
            : n == 2 ? [&] { uint16_t v = 0; bool r = U16(&v); len = v; return r; }()
                     : U24(&len);
    return ok && Bytes(len, out);
  }
  bool Empty() const { return d_.empty(); }
  std::span<const uint8_t> Rest() const { return d_; }

 private:
  bool Fail() {
    d_ = {};
    return false;
  }
  std::span<const uint8_t> d_;
};

}  // namespace engine::component::tls::utls::crypto
