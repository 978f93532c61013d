/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation on top of OpenSSL's SHA-3
 * functions. Polynomials have 256 coefficients modulo 3329 and are multiplied in NTT form, so the
 * code keeps track of which values are transformed. Key generation expands a seed into a matrix
 * and small secrets; encapsulation hashes a random message into the shared key and the encryption
 * randomness. Decapsulation recovers the message, encrypts it again and compares the result with
 * what arrived. That works because PKEEncrypt draws nothing itself and depends only on its
 * arguments.
 */
#include "core/engine/common/crypto/mlkem/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace engine::common::crypto::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
// kDu and kDv are the bits kept per coefficient in the two ciphertext parts: 3 * 320 bytes for u
// and 128 for v make 1088.
constexpr int kEta1 = 2, kEta2 = 2, kDu = 10, kDv = 4;
// 256 coefficients of 12 bits each.
constexpr size_t kPolyBytes = 384;

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

// ---- hashing ----

void Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out, size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  // Only the SHAKE functions honour out_len. The fixed-length hashes write their full digest, so
  // out must have room for it.
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out, out_len);
  } else {
    EVP_DigestFinal_ex(ctx, out, nullptr);
  }
  EVP_MD_CTX_free(ctx);
}
std::array<uint8_t, 32> H(std::span<const uint8_t> s) {
  std::array<uint8_t, 32> o;
  Digest(EVP_sha3_256(), {s}, o.data(), 32);
  return o;
}
std::array<uint8_t, 64> G(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 64> o;
  Digest(EVP_sha3_512(), {a, b}, o.data(), 64);
  return o;
}

// ---- arithmetic ----

uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(x % kQ); }
uint16_t Add(uint16_t a, uint16_t b) { return Reduce(uint32_t(a) + b); }
// Adding kQ first keeps the unsigned value from wrapping: 0 - 1 becomes 3328. This relies on b
// being at most kQ.
uint16_t Sub(uint16_t a, uint16_t b) { return Reduce(uint32_t(a) + kQ - b); }
uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t(a) * b); }

struct Tables {
  uint16_t zetas[128];   // 17^BitRev7(i)
  uint16_t gammas[128];  // 17^(2*BitRev7(i)+1)
  Tables() {
    auto pow = [](uint32_t e) {
      uint32_t r = 1;
      for (uint32_t i = 0; i < e; i++) r = r * 17 % kQ;
      return static_cast<uint16_t>(r);
    };
    for (int i = 0; i < 128; i++) {
      int rev = 0;
      // Reverses the seven bits of i, so i = 1 gives 64 and zetas[1] is 17^64 mod 3329 = 1729.
      for (int b = 0; b < 7; b++) rev |= ((i >> b) & 1) << (6 - b);
      zetas[i] = pow(rev);
      gammas[i] = pow(2 * rev + 1);
    }
  }
};
const Tables& T() {
  // Built on first use; C++ guarantees that this happens once even with several threads.
  static const Tables t;
  return t;
}

// Transforms in place. It stops at blocks of two, leaving 128 pairs that MulNTT treats as
// polynomials of degree one. The seven layers use zetas 1 to 127 in order.
void NTT(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = T().zetas[i++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

// Undoes NTT by running the layers backwards, with the zetas from 127 down to 1.
void InvNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = T().zetas[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubles the values, so a factor of 128 has to be removed: 128 * 3303
  // = 422784 = 127 * 3329 + 1.
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// Multiplies pair by pair modulo X^2 - gamma, which is why a1 * b1 folds back into the constant
// term. Both inputs must already be in NTT form.
Poly MulNTT(const Poly& f, const Poly& g) {
  Poly h;
  for (int i = 0; i < 128; i++) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    h[2 * i] = Add(Mul(a0, b0), Mul(Mul(a1, b1), T().gammas[i]));
    h[2 * i + 1] = Add(Mul(a0, b1), Mul(a1, b0));
  }
  return h;
}

void AddTo(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; i++) a[i] = Add(a[i], b[i]);
}

// ---- encodings ----

void ByteEncode(const Poly& f, int d, uint8_t* out) {
  // The bits below are only ORed in, so the output has to start at zero.
  std::memset(out, 0, 32 * d);
  int bit = 0;
  for (int i = 0; i < kN; i++) {
    uint32_t a = f[i];
    for (int j = 0; j < d; j++, bit++) {
      if ((a >> j) & 1) out[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
  }
}

Poly ByteDecode(const uint8_t* in, int d) {
  Poly f{};
  int bit = 0;
  for (int i = 0; i < kN; i++) {
    uint32_t a = 0;
    for (int j = 0; j < d; j++, bit++) a |= uint32_t((in[bit / 8] >> (bit % 8)) & 1) << j;
    // Twelve bits can hold up to 4095, so values from 3329 are reduced here. ValidEncapsulationKey
    // depends on this to spot them.
    f[i] = d == 12 ? Reduce(a) : static_cast<uint16_t>(a);
  }
  return f;
}

// Scales x from [0, q) to d bits with rounding. For d = 1, 833 to 2496 give 1 and the rest give 0;
// the mask turns 3328, which rounds up to 2, back into 0.
uint16_t Compress(uint16_t x, int d) {
  uint32_t v = ((uint32_t(x) << (d + 1)) + kQ) / (2 * kQ);
  return static_cast<uint16_t>(v & ((1u << d) - 1));
}
// The rounded inverse of Compress: for d = 1, a 1 becomes 6660 >> 2 = 1665, about half of q.
uint16_t Decompress(uint16_t y, int d) { return static_cast<uint16_t>((uint32_t(y) * kQ * 2 + (1u << d)) >> (d + 1)); }

// ---- sampling ----

Poly SampleNTT(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  uint8_t in[34];
  std::memcpy(in, rho.data(), 32);
  in[32] = j;
  in[33] = i;
  // The XOF's output is read in one piece, longer when the rejections need more.
  std::vector<uint8_t> buf;
  // 840 bytes hold 560 candidates for 256 places. A retry hashes again from the start, and since a
  // longer SHAKE output begins with the shorter one, the buffer size does not affect the result.
  for (size_t len = 168 * 5;; len *= 2) {
    buf.resize(len);
    Digest(EVP_shake128(), {std::span<const uint8_t>(in, 34)}, buf.data(), len);
    Poly a{};
    int n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes make two 12-bit candidates. Those of 3329 or more are dropped and not reduced,
      // which keeps the coefficients uniform.
      uint16_t d1 = buf[p] | (uint16_t(buf[p + 1] & 15) << 8);
      uint16_t d2 = (buf[p + 1] >> 4) | (uint16_t(buf[p + 2]) << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;
  }
}

Poly CBD(std::span<const uint8_t> b, int eta) {
  Poly f{};
  auto bit = [&](int i) { return (b[i / 8] >> (i % 8)) & 1; };
  for (int i = 0; i < kN; i++) {
    int x = 0, y = 0;
    for (int j = 0; j < eta; j++) {
      x += bit(2 * i * eta + j);
      y += bit(2 * i * eta + eta + j);
    }
    // The difference lies between -eta and eta. kQ is added before the remainder, which would
    // otherwise stay negative; -1 is stored as 3328.
    f[i] = static_cast<uint16_t>((x - y + kQ) % kQ);
  }
  return f;
}

Poly PRFPoly(std::span<const uint8_t, 32> s, uint8_t b, int eta) {
  uint8_t out[64 * 3];
  uint8_t nb = b;
  Digest(EVP_shake256(), {s, std::span<const uint8_t>(&nb, 1)}, out, 64 * eta);
  return CBD(std::span<const uint8_t>(out, 64 * eta), eta);
}

// ---- K-PKE ----

struct Matrix {
  Poly a[kK][kK];  // a[i][j] = SampleNTT(rho || j || i)
};
Matrix Expand(std::span<const uint8_t, 32> rho) {
  Matrix m;
  for (int i = 0; i < kK; i++) {
    for (int j = 0; j < kK; j++) m.a[i][j] = SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  }
  return m;
}

void PKEKeyGen(std::span<const uint8_t, 32> d, std::vector<uint8_t>& ek, std::vector<uint8_t>& dk) {
  uint8_t k = kK;
  auto rs = G(d, std::span<const uint8_t>(&k, 1));
  std::span<const uint8_t, 32> rho(rs.data(), 32), sigma(rs.data() + 32, 32);
  Matrix A = Expand(rho);
  uint8_t n = 0;
  Vec s, e;
  // n runs on from s into e, giving the six polynomials the distinct bytes 0 to 5. Repeating one
  // would make two of them equal.
  for (auto& p : s) p = PRFPoly(sigma, n++, kEta1);
  for (auto& p : e) p = PRFPoly(sigma, n++, kEta1);
  for (auto& p : s) NTT(p);
  for (auto& p : e) NTT(p);
  ek.assign(kPolyBytes * kK + 32, 0);
  dk.assign(kPolyBytes * kK, 0);
  for (int i = 0; i < kK; i++) {
    // Computes t = A * s + e entirely in NTT form. Both t and s are stored that way, so encryption
    // and decryption need not transform them.
    Poly t = e[i];
    for (int j = 0; j < kK; j++) AddTo(t, MulNTT(A.a[i][j], s[j]));
    ByteEncode(t, 12, ek.data() + kPolyBytes * i);
    ByteEncode(s[i], 12, dk.data() + kPolyBytes * i);
  }
  std::memcpy(ek.data() + kPolyBytes * kK, rho.data(), 32);
}

std::vector<uint8_t> PKEEncrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                                std::span<const uint8_t, 32> r) {
  Vec t;
  for (int i = 0; i < kK; i++) t[i] = ByteDecode(ek.data() + kPolyBytes * i, 12);
  std::span<const uint8_t, 32> rho(ek.data() + kPolyBytes * kK, 32);
  Matrix A = Expand(rho);
  uint8_t n = 0;
  Vec y, e1;
  for (auto& p : y) p = PRFPoly(r, n++, kEta1);
  for (auto& p : e1) p = PRFPoly(r, n++, kEta2);
  Poly e2 = PRFPoly(r, n, kEta2);
  for (auto& p : y) NTT(p);
  std::vector<uint8_t> c(kCiphertextSize768);
  for (int i = 0; i < kK; i++) {
    Poly u{};
    // The indices are swapped compared with key generation, because encryption uses the transpose
    // of A.
    for (int j = 0; j < kK; j++) AddTo(u, MulNTT(A.a[j][i], y[j]));
    // e1 was never transformed, so the sum has to leave NTT form before it is added.
    InvNTT(u);
    AddTo(u, e1[i]);
    for (auto& x : u) x = Compress(x, kDu);
    ByteEncode(u, kDu, c.data() + 32 * kDu * i);
  }
  Poly v{};
  for (int j = 0; j < kK; j++) AddTo(v, MulNTT(t[j], y[j]));
  InvNTT(v);
  AddTo(v, e2);
  // Each of the message's 256 bits becomes one coefficient, 0 or 1665, far enough apart to survive
  // the added noise.
  Poly mu = ByteDecode(m.data(), 1);
  for (auto& x : mu) x = Decompress(x, 1);
  AddTo(v, mu);
  for (auto& x : v) x = Compress(x, kDv);
  ByteEncode(v, kDv, c.data() + 32 * kDu * kK);
  return c;
}

std::array<uint8_t, 32> PKEDecrypt(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  Poly w{};
  for (int i = 0; i < kK; i++) {
    Poly u = ByteDecode(c.data() + 32 * kDu * i, kDu);
    for (auto& x : u) x = Decompress(x, kDu);
    NTT(u);
    Poly s = ByteDecode(dk.data() + kPolyBytes * i, 12);
    AddTo(w, MulNTT(s, u));
  }
  InvNTT(w);
  Poly v = ByteDecode(c.data() + 32 * kDu * kK, kDv);
  for (auto& x : v) x = Decompress(x, kDv);
  // v minus s * u leaves the message plus small noise, and compressing to one bit picks the nearer
  // of 0 and 1665.
  for (int i = 0; i < kN; i++) w[i] = Compress(Sub(v[i], w[i]), 1);
  std::array<uint8_t, 32> m;
  ByteEncode(w, 1, m.data());
  return m;
}

bool ValidEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize768) return false;
  uint8_t again[kPolyBytes];
  for (int i = 0; i < kK; i++) {
    // Decoding reduces modulo q, so a coefficient of 3329 or more comes back as different bytes
    // and the key is refused.
    ByteEncode(ByteDecode(ek.data() + kPolyBytes * i, 12), 12, again);
    if (std::memcmp(again, ek.data() + kPolyBytes * i, kPolyBytes) != 0) return false;
  }
  return true;
}

}  // namespace

KeyPair768 KeyGenInternal768(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z) {
  KeyPair768 kp;
  std::vector<uint8_t> dk_pke;
  PKEKeyGen(d, kp.ek, dk_pke);
  auto h = H(kp.ek);
  // Lays out dk as the 1152-byte secret, the 1184-byte ek, the hash of ek and z. Decaps768 cuts it
  // at the same offsets.
  kp.dk = std::move(dk_pke);
  kp.dk.insert(kp.dk.end(), kp.ek.begin(), kp.ek.end());
  kp.dk.insert(kp.dk.end(), h.begin(), h.end());
  kp.dk.insert(kp.dk.end(), z.begin(), z.end());
  return kp;
}

KeyPair768 KeyFromSeed768(std::span<const uint8_t, kSeedSize> seed) {
  return KeyGenInternal768(seed.subspan<0, 32>(), seed.subspan<32, 32>());
}

KeyPair768 GenerateKey768() {
  std::array<uint8_t, kSeedSize> seed;
  RAND_bytes(seed.data(), seed.size());
  auto kp = KeyFromSeed768(seed);
  // Unlike a plain memset on a dying array, this wipe is not optimised away.
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Result<Encapsulation> EncapsInternal768(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m) {
  if (!ValidEncapsulationKey(ek)) return NewError("mlkem: invalid encapsulation key");
  auto h = H(ek);
  // Hashing in h ties the result to this key. The first half is the shared key, the second the
  // encryption randomness.
  auto kr = G(m, h);
  Encapsulation out;
  std::memcpy(out.key.data(), kr.data(), 32);
  out.ciphertext = PKEEncrypt(ek, m, std::span<const uint8_t, 32>(kr.data() + 32, 32));
  return out;
}

Result<Encapsulation> Encaps768(std::span<const uint8_t> ek) {
  std::array<uint8_t, 32> m;
  RAND_bytes(m.data(), m.size());
  return EncapsInternal768(ek, m);
}

Result<SharedKey> Decaps768(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  if (dk.size() != kDecapsulationKeySize768) return NewError("mlkem: invalid decapsulation key length");
  if (c.size() != kCiphertextSize768) return NewError("mlkem: invalid ciphertext length");
  auto dk_pke = dk.subspan(0, kPolyBytes * kK);
  auto ek = dk.subspan(kPolyBytes * kK, kEncapsulationKeySize768);
  auto h = dk.subspan(kPolyBytes * kK + kEncapsulationKeySize768, 32);
  auto z = dk.subspan(kPolyBytes * kK + kEncapsulationKeySize768 + 32, 32);
  auto stored = H(ek);
  // Catches a dk whose embedded ek no longer matches its stored hash.
  if (CRYPTO_memcmp(stored.data(), h.data(), 32) != 0) return NewError("mlkem: invalid decapsulation key");
  auto m = PKEDecrypt(dk_pke, c);
  auto kr = G(m, h);
  auto again = PKEEncrypt(ek, m, std::span<const uint8_t, 32>(kr.data() + 32, 32));
  SharedKey reject;
  // A well-sized but altered ciphertext is not reported as an error. The caller gets this key
  // derived from z and c, which will not match the sender's.
  Digest(EVP_shake256(), {z, c}, reject.data(), 32);
  SharedKey out;
  // Chosen without a branch on the secret comparison.
  uint8_t mask = static_cast<uint8_t>(-(CRYPTO_memcmp(again.data(), c.data(), c.size()) != 0));
  for (int i = 0; i < 32; i++) out[i] = static_cast<uint8_t>((kr[i] & ~mask) | (reject[i] & mask));
  return out;
}

}  // namespace engine::common::crypto::mlkem
