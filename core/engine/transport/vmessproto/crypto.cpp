/*
 * Implements the hashes, key derivation and ciphers of the protocol, partly by hand and partly
 * through OpenSSL. SHAKE128, FNV-1a, CRC-32 and the nested HMAC are written out here; the digests,
 * AES and the AEADs wrap EVP calls. Key derivation runs from KDF down through NestedHash to
 * SHA256. Shake128 and CfbStream carry state from call to call, so both ends must use them in the
 * same order, while Aead keeps its key and takes a fresh nonce for each message.
 */
#include "core/engine/transport/vmessproto/crypto.h"

#include <openssl/hmac.h>

#include <cstring>

namespace engine::transport::vmessproto {

// Open gives this for input too short to hold a tag as well as for a failed check, which keeps bad
// data apart from a cipher setup failure.
const Error ErrAuth = NewError("vmess: message authentication failed");

namespace {

const Error ErrVmessCrypto = NewError("vmess: cipher operation failed");

// Entry i goes into lane 0 at the end of round i, so the order matters.
constexpr uint64_t kKeccakRC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Paired by index with kKeccakPi: step i rotates the carried lane by this amount and puts it at
// that position. Lane 0 is in neither walk, as it does not move.
constexpr int kKeccakRot[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kKeccakPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
// In bytes: 21 of the 25 lanes. The other four are never output. It must equal the size of out_.
constexpr size_t kShakeRate = 168;

// n has to be 1 to 63, because 0 would shift right by 64, which is undefined. The callers pass 1
// to 62.
inline uint64_t Rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

constexpr std::string_view kKDFRoot = "VMess AEAD KDF";

// HMAC with the hash of the level below (SHA-256 at the bottom); keys[0] keys the lowest HMAC.
void NestedHash(const std::span<const uint8_t>* keys, int level, std::span<const uint8_t> msg, uint8_t out[32]) {
  // Below the lowest HMAC lies plain SHA-256, which ends the recursion.
  if (level < 0) {
    auto d = SHA256(msg);
    std::memcpy(out, d.data(), 32);
    return;
  }
  uint8_t k[64] = {};
  // HMAC's key rule for a 64-byte block: a longer key is replaced by its 32-byte hash, taken with
  // the level below, and a shorter one is padded with zeros.
  if (keys[level].size() > 64) {
    NestedHash(keys, level - 1, keys[level], k);
  } else if (!keys[level].empty()) {
    std::memcpy(k, keys[level].data(), keys[level].size());
  }
  // Messages are short: a key, or one pad block and a digest per level above.
  uint8_t buf[64 + 512];
  size_t n = std::min(msg.size(), sizeof(buf) - 64);
  for (int i = 0; i < 64; ++i) buf[i] = uint8_t(k[i] ^ 0x36);
  if (n > 0) std::memcpy(buf + 64, msg.data(), n);  // an empty key has no bytes to copy
  uint8_t inner[32];
  // Each level calls the one below twice, for the inner and the outer hash. Starting at level 1
  // with short keys therefore costs four SHA-256 runs.
  NestedHash(keys, level - 1, std::span<const uint8_t>(buf, 64 + n), inner);
  for (int i = 0; i < 64; ++i) buf[i] = uint8_t(k[i] ^ 0x5c);
  // Overwrites the message copy, which the inner hash has already consumed; the outer input is 64
  // pad bytes and this digest, 96 in all.
  std::memcpy(buf + 64, inner, 32);
  NestedHash(keys, level - 1, std::span<const uint8_t>(buf, 96), out);
}

}  // namespace

// Absorbs the seed as a single padded block. A 16-byte seed puts 0x1F at index 16 and 0x80 at
// index 167.
Shake128::Shake128(std::span<const uint8_t> seed) {
  uint8_t block[kShakeRate] = {};
  size_t n = std::min(seed.size(), kShakeRate - 1);
  if (n > 0) std::memcpy(block, seed.data(), n);
  block[n] ^= 0x1F;
  // XOR, not assignment: with 167 seed bytes both padding marks fall on this byte and must combine
  // to 0x9F.
  block[kShakeRate - 1] ^= 0x80;
  for (size_t i = 0; i < kShakeRate / 8; ++i) {
    uint64_t lane = 0;
    // Lanes are little-endian, so the loop runs from the last byte down and block[i * 8] ends up
    // lowest.
    for (int j = 7; j >= 0; --j) lane = (lane << 8) | block[i * 8 + size_t(j)];
    st_[i] ^= lane;
  }
  Permute();
  pos_ = 0;
}

// Runs the 24 Keccak rounds on st_, then refills out_ with the next 168 bytes. It leaves pos_
// alone, so the caller must reset it.
void Shake128::Permute() {
  uint64_t bc[5];
  for (int round = 0; round < 24; ++round) {
    // Column parities, all taken before any lane changes, since each column is mixed with the
    // parities of its two neighbours.
    for (int i = 0; i < 5; ++i) bc[i] = st_[i] ^ st_[i + 5] ^ st_[i + 10] ^ st_[i + 15] ^ st_[i + 20];
    for (int i = 0; i < 5; ++i) {
      uint64_t t = bc[(i + 4) % 5] ^ Rotl64(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st_[j + i] ^= t;
    }
    // Moves the lanes along one cycle with a single spare value: lane 1 goes to 10, the old 10 to
    // 7, and so on until the last step fills lane 1.
    uint64_t t = st_[1];
    for (int i = 0; i < 24; ++i) {
      int j = kKeccakPi[i];
      uint64_t tmp = st_[j];
      st_[j] = Rotl64(t, kKeccakRot[i]);
      t = tmp;
    }
    for (int j = 0; j < 25; j += 5) {
      // The row is copied first because each lane needs its neighbours' old values.
      for (int i = 0; i < 5; ++i) bc[i] = st_[j + i];
      for (int i = 0; i < 5; ++i) st_[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st_[0] ^= kKeccakRC[round];
  }
  for (size_t i = 0; i < kShakeRate / 8; ++i)
    for (int j = 0; j < 8; ++j) out_[i * 8 + size_t(j)] = uint8_t(st_[i] >> (8 * j));
}

// Joins two bytes with the first one high: 0x12 then 0x34 gives 0x1234. A block yields 84 values.
// Nothing can be put back, so one extra or missing call shifts all later values.
uint16_t Shake128::Next() {
  uint8_t b[2];
  for (auto& x : b) {
    if (pos_ == kShakeRate) {
      Permute();
      pos_ = 0;
    }
    x = out_[pos_++];
  }
  return uint16_t((b[0] << 8) | b[1]);
}

// The XOR comes before the multiply, which is what makes it FNV-1a, and the product wraps modulo
// 2^32. Empty input returns the starting value.
uint32_t Fnv1a32(std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32(std::span<const uint8_t> b) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t c : b) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Despite its name, key is the message being hashed; the HMAC keys are the root label and the path
// elements. One path element gives n = 2, so hashing starts at level 1, keyed by that element,
// with the root label at level 0.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  std::span<const uint8_t> keys[8];
  int n = 0;
  keys[n++] = Bytes(kKDFRoot);
  for (auto p : path) {
    if (n < 8) keys[n++] = p;
  }
  std::array<uint8_t, 32> out{};
  NestedHash(keys, n - 1, key, out.data());
  return out;
}

// Keeps the first 16 of the 32 bytes, the size of an AES-128 key.
std::array<uint8_t, 16> KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  auto full = KDF(key, path);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

// Hashes a and b as one run of bytes, without a separator or length between them.
std::array<uint8_t, 16> MD5(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 16> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  return out;
}

std::array<uint8_t, 32> SHA256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  HMAC(EVP_md5(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

Result<void> AES128Block(std::span<const uint8_t, 16> key, std::span<uint8_t, 16> block, bool encrypt) {
  EvpCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return ErrVmessCrypto;
  // With padding on, OpenSSL holds back the last block when decrypting, and no final call follows
  // here to release it.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  if (EVP_CipherUpdate(c.get(), block.data(), &len, block.data(), 16) != 1) return ErrVmessCrypto;
  return Ok();
}

Result<Aead> Aead::New(Kind kind, std::span<const uint8_t> key) {
  const EVP_CIPHER* alg = kind == Kind::kAES128GCM ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  // EVP_CipherInit_ex takes a bare pointer and reads the full key length, so a short key has to be
  // stopped here.
  if (key.size() != size_t(EVP_CIPHER_get_key_length(alg))) return NewError("vmess: bad key size");
  Aead a;
  a.enc_.reset(EVP_CIPHER_CTX_new());
  a.dec_.reset(EVP_CIPHER_CTX_new());
  // Each direction has its own context, so Seal and Open do not disturb each other. The cipher is
  // chosen first, then the nonce length, then the key; the nonce itself is left to each message.
  for (auto* c : {a.enc_.get(), a.dec_.get()}) {
    int enc = c == a.enc_.get() ? 1 : 0;
    if (!c || EVP_CipherInit_ex(c, alg, nullptr, nullptr, nullptr, enc) != 1) return ErrVmessCrypto;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, int(kNonceSize), nullptr) != 1) return ErrVmessCrypto;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, enc) != 1) return ErrVmessCrypto;
  }
  return a;
}

Result<void> Aead::Seal(const uint8_t* nonce, uint8_t* buf, size_t n, std::span<const uint8_t> aad) {
  auto* c = enc_.get();
  int len = 0;
  // Passing only the nonce starts a new message and keeps the cipher and key. A nonce must not be
  // used twice for sealing under one key.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return ErrVmessCrypto;
  // A null output marks the data as authenticated only, and it has to come before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1) return ErrVmessCrypto;
  if (n > 0 && EVP_EncryptUpdate(c, buf, &len, buf, int(n)) != 1) return ErrVmessCrypto;
  if (EVP_EncryptFinal_ex(c, buf + n, &len) != 1) return ErrVmessCrypto;
  // The tag exists only after the final call. It is written after the n bytes, so the buffer needs
  // n + 16.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), buf + n) != 1) return ErrVmessCrypto;
  return Ok();
}

// Decrypts before the tag is checked, so after an error buf may be changed and must not be used.
// An 18-byte input gives 2 bytes of plaintext; a 16-byte one is a bare tag, still checked, and
// gives 0.
Result<size_t> Aead::Open(const uint8_t* nonce, uint8_t* buf, size_t n, std::span<const uint8_t> aad) {
  if (n < kTagSize) return ErrAuth;
  size_t m = n - kTagSize;
  auto* c = dec_.get();
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return ErrVmessCrypto;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1) return ErrVmessCrypto;
  if (m > 0 && EVP_DecryptUpdate(c, buf, &len, buf, int(m)) != 1) return ErrAuth;
  // Must come before the final call, which compares this tag with the computed one.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), buf + m) != 1) return ErrVmessCrypto;
  if (EVP_DecryptFinal_ex(c, buf + m, &len) != 1) return ErrAuth;
  return m;
}

// Stretches a 16-byte key to the 32 bytes that Aead::New requires for ChaCha20-Poly1305.
std::array<uint8_t, 32> ChachaKey(std::span<const uint8_t, 16> key) {
  std::array<uint8_t, 32> out{};
  auto a = MD5(key);
  auto b = MD5(a);
  std::memcpy(out.data(), a.data(), 16);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

// The direction is fixed here because CFB feeds ciphertext back into its state, and that is the
// output when encrypting but the input when decrypting.
Result<CfbStream> CfbStream::New(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv, bool encrypt) {
  CfbStream s;
  s.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!s.ctx_ ||
      EVP_CipherInit_ex(s.ctx_.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    return ErrVmessCrypto;
  return s;
}

// Any length will do, even in the middle of a block: 4 bytes and then 10 give the same result as
// 14 at once. Each byte must pass through exactly once, in stream order.
void CfbStream::XorInPlace(uint8_t* b, size_t n) {
  int len = 0;
  if (n > 0) EVP_CipherUpdate(ctx_.get(), b, &len, b, int(n));
}

}  // namespace engine::transport::vmessproto
