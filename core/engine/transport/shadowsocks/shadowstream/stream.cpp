/*
 * Encrypts streams and datagrams with a key stream started from a fresh random IV. The factories
 * check the key and wrap it in a StreamCipher, which keeps no per-stream state and builds a new
 * key stream for each IV. Conn sends its IV before its first data and reads the peer's on the
 * first read; after that one key stream per direction runs on, so bytes must pass through it once
 * and in wire order. PacketConn puts a new IV in front of each datagram instead.
 */
#include "core/engine/transport/shadowsocks/shadowstream/stream.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/chacha.h"

namespace engine::transport::shadowsocks::shadowstream {
namespace {

namespace chacha = ::engine::transport::shadowsocks::chacha;
using shadowaead::KeySizeError;

Error RandError() { return NewError("crypto/rand: random source failed"); }
Error AESKeySizeError(size_t n) { return NewError("crypto/aes: invalid key size " + std::to_string(n)); }

// RC4 as a key stream of the table.
class RC4Stream final : public KeyStream {
 public:
  explicit RC4Stream(const uint8_t key[16]) : rc4_(key) {}
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override { rc4_.XORKeyStream(dst, src, n); }

 private:
  RC4 rc4_;
};

class Evp final : public KeyStream {
 public:
  // OpenSSL gets no lengths here: it reads as many key and IV bytes as alg calls for, so the
  // caller must pick alg by key size and supply a 16-byte IV.
  Evp(const EVP_CIPHER* alg, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool enc) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, alg, nullptr, key.data(), iv.data(), enc);
  }
  ~Evp() override { EVP_CIPHER_CTX_free(ctx_); }
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    while (n > 0) {
      // EVP_CipherUpdate takes an int length, so larger input goes in pieces of 2^30 bytes. CTR
      // and CFB128 put out as many bytes as they take, so dst can move by take.
      int take = int(std::min<size_t>(n, 1 << 30)), len = 0;
      EVP_CipherUpdate(ctx_, dst, &len, src, take);
      dst += take;
      src += take;
      n -= size_t(take);
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class Chacha final : public KeyStream {
 public:
  Chacha(std::span<const uint8_t, 32> key, std::span<const uint8_t> nonce) : s_(key, nonce, 20) {}
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override { s_.XOR(dst, src, n); }

 private:
  chacha::Stream s_;
};

// Selects both the IV size and the construction. A new kind left out of IVSize would fall to its
// default of 16.
enum class Kind { kRC4MD5, kCTR, kCFB, kChacha, kChachaIETF, kXChacha };

class StreamCipher final : public Cipher {
 public:
  StreamCipher(Kind k, std::span<const uint8_t> key) : kind_(k), key_(key.begin(), key.end()) {}
  KeyStreamPtr Decrypter(std::span<const uint8_t> iv) const override { return Make(iv, false); }
  KeyStreamPtr Encrypter(std::span<const uint8_t> iv) const override { return Make(iv, true); }
  size_t IVSize() const override {
    switch (kind_) {
      case Kind::kChacha: return 8;
      case Kind::kChachaIETF: return 12;
      case Kind::kXChacha: return 24;
      default: return 16;
    }
  }

 private:
  const EVP_CIPHER* Aes(bool cfb) const {
    switch (key_.size()) {
      case 16: return cfb ? EVP_aes_128_cfb128() : EVP_aes_128_ctr();
      case 24: return cfb ? EVP_aes_192_cfb128() : EVP_aes_192_ctr();
      default: return cfb ? EVP_aes_256_cfb128() : EVP_aes_256_ctr();
    }
  }
  // iv must hold IVSize() bytes. The direction matters only for CFB, whose feedback is the
  // ciphertext: its output when encrypting, its input when decrypting.
  KeyStreamPtr Make(std::span<const uint8_t> iv, bool enc) const {
    std::span<const uint8_t, 32> k32(key_.data(), 32);
    switch (kind_) {
      case Kind::kRC4MD5: {
        // The RC4 key is the MD5 of key and IV joined, which gives the 16 bytes RC4 needs and a
        // different key stream for each IV.
        std::vector<uint8_t> kv(key_);
        kv.insert(kv.end(), iv.begin(), iv.end());
        uint8_t digest[16];
        EVP_Digest(kv.data(), kv.size(), digest, nullptr, EVP_md5(), nullptr);
        return std::make_unique<RC4Stream>(digest);
      }
      case Kind::kCTR: return std::make_unique<Evp>(Aes(false), key_, iv, true);
      case Kind::kCFB: return std::make_unique<Evp>(Aes(true), key_, iv, enc);
      case Kind::kChacha:
      case Kind::kChachaIETF: return std::make_unique<Chacha>(k32, iv);
      case Kind::kXChacha: {
        // The first 16 bytes of the 24-byte IV and the key make a subkey; the last 8 bytes are the
        // nonce under it. The subkey may be wiped only once the stream has been set up from it.
        uint8_t sub[32];
        chacha::HChaCha20(sub, k32, iv.data());
        auto s = std::make_unique<Chacha>(std::span<const uint8_t, 32>(sub, 32), iv.subspan(16, 8));
        OPENSSL_cleanse(sub, sizeof sub);
        return s;
      }
    }
    return nullptr;
  }
  Kind kind_;
  std::vector<uint8_t> key_;
};

Result<CipherPtr> Make(Kind k, std::span<const uint8_t> key) { return CipherPtr(std::make_shared<StreamCipher>(k, key)); }

}  // namespace

// Starts from 0..255 in order and only swaps, so the table stays a permutation. In the first round
// j becomes key[0], and entries 0 and key[0] change places.
RC4::RC4(const uint8_t key[16]) {
  for (uint32_t i = 0; i < 256; ++i) s_[i] = i;
  uint32_t j = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    j = (j + s_[i] + key[i % 16]) & 0xff;
    std::swap(s_[i], s_[j]);
  }
}

// i_ and j_ are stored back at the end so the next call goes on where this one stopped. The output
// lookup must follow the swap. dst may equal src, as each byte is read before it is written.
void RC4::XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  uint32_t i = i_, j = j_;
  uint32_t* s = s_;
  for (size_t k = 0; k < n; ++k) {
    i = (i + 1) & 0xff;
    const uint32_t a = s[i];
    j = (j + a) & 0xff;
    const uint32_t b = s[j];
    s[i] = b;
    s[j] = a;
    dst[k] = uint8_t(src[k] ^ s[(a + b) & 0xff]);
  }
  i_ = i;
  j_ = j;
}

// Takes a key of any length, since it is only hashed.
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key) { return Make(Kind::kRC4MD5, key); }
// The size check belongs here because Aes() treats any size but 16 and 24 as a 256-bit key.
Result<CipherPtr> AESCTR(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return AESKeySizeError(key.size());
  return Make(Kind::kCTR, key);
}
Result<CipherPtr> AESCFB(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return AESKeySizeError(key.size());
  return Make(Kind::kCFB, key);
}
// The ChaCha forms read exactly 32 key bytes, so the size has to be settled before the cipher is
// built.
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Make(Kind::kChacha, key);
}
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Make(Kind::kChachaIETF, key);
}
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Make(Kind::kXChacha, key);
}

// Writes the IV, then the ciphertext: 100 bytes under a 16-byte IV give 116. The IV is written
// before plaintext is read, so plaintext must not overlap the first IVSize() bytes of dst.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& c) {
  size_t iv = c.IVSize();
  if (dst.size() < iv + plaintext.size()) return ErrShortBuffer;
  if (RAND_bytes(dst.data(), int(iv)) != 1) return RandError();
  if (!plaintext.empty()) c.Encrypter(dst.first(iv))->XORKeyStream(dst.data() + iv, plaintext.data(), plaintext.size());
  return dst.first(iv + plaintext.size());
}

// The result is a view into pkt, valid as long as that buffer is.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& c) {
  static const Error short_packet = NewError("short packet");
  size_t iv = c.IVSize();
  if (pkt.size() < iv) return short_packet;
  auto rest = pkt.subspan(iv);
  if (!rest.empty()) c.Decrypter(pkt.first(iv))->XORKeyStream(rest.data(), rest.data(), rest.size());
  return rest;
}

// Makes the IV once and then returns the stored one. It is filled in a local first, so a failed
// random source leaves writeIV unset.
Result<std::span<const uint8_t>> Conn::ObtainWriteIV() {
  if (writeIV.size() == cipher_->IVSize()) return std::span<const uint8_t>(writeIV);
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (RAND_bytes(iv.data(), int(iv.size())) != 1) return RandError();
  writeIV = std::move(iv);
  return std::span<const uint8_t>(writeIV);
}

awaitable<Result<std::span<const uint8_t>>> Conn::ObtainReadIV() {
  if (readIV.size() == cipher_->IVSize()) co_return std::span<const uint8_t>(readIV);
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (auto r = co_await ReadFull(*c_, iv); !r) co_return r.error();
  readIV = std::move(iv);
  co_return std::span<const uint8_t>(readIV);
}

// w_ is set only after the IV has gone out; if that write fails, the next call comes back here and
// sends the same stored IV. Once w_ is set, wbuf_ exists too, and Write and ReadFrom rely on that.
awaitable<Result<void>> Conn::InitWriter() {
  auto iv = ObtainWriteIV();
  if (!iv) co_return iv.error();
  if (auto w = co_await c_->Write(*iv); !w) co_return w.error();
  w_ = cipher_->Encrypter(*iv);
  wbuf_ = std::make_unique<uint8_t[]>(kBufSize);
  co_return Ok();
}

awaitable<Result<void>> Conn::InitReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return iv.error();
  r_ = cipher_->Decrypter(*iv);
  co_return Ok();
}

// Setup comes before the empty check, so an empty first write still sends the IV. b is const and
// is therefore encrypted into another buffer.
awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!w_) {
    if (auto r = co_await InitWriter(); !r) co_return r.error();
  }
  // One write below for each write here: a framing layer underneath (the ShadowsocksR
  // plug-ins) sees every frame whole.
  if (b.empty()) co_return size_t(0);
  if (b.size() <= kBufSize) {
    w_->XORKeyStream(wbuf_.get(), b.data(), b.size());
    auto w = co_await c_->Write(std::span<const uint8_t>(wbuf_.get(), b.size()));
    if (!w) co_return w.error();
    co_return b.size();
  }
  // Too large for wbuf_, so a pooled buffer keeps it one write. It goes back to the pool before
  // the result is checked, on success and failure alike.
  auto big = common::pool::GetForOverwrite(int64_t(b.size()));
  w_->XORKeyStream(big.data(), b.data(), b.size());
  auto w = co_await c_->Write(std::span<const uint8_t>(big.data(), b.size()));
  (void)common::pool::Put(std::move(big));
  if (!w) co_return w.error();
  co_return b.size();
}

// Reads into wbuf_ and encrypts there, sharing buffer and key stream with Write, so the two must
// not overlap on one Conn. The end of src is a success and sends nothing.
awaitable<Result<int64_t>> Conn::ReadFrom(engine::Conn& src) {
  if (!w_) {
    if (auto r = co_await InitWriter(); !r) co_return r.error();
  }
  int64_t total = 0;
  for (;;) {
    auto rd = co_await src.Read(std::span(wbuf_.get(), kBufSize));
    if (!rd) {
      if (Is(rd.error(), ErrEOF)) co_return total;
      co_return rd.error();
    }
    total += int64_t(*rd);
    w_->XORKeyStream(wbuf_.get(), wbuf_.get(), *rd);
    if (auto w = co_await c_->Write(std::span<const uint8_t>(wbuf_.get(), *rd)); !w) co_return w.error();
  }
}

// Decrypts in the caller's buffer and advances the key stream by the bytes received, not by
// b.size(): a read of 5 and then one of 3 use key stream bytes 0-4 and 5-7.
awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!r_) {
    if (auto r = co_await InitReader(); !r) co_return r.error();
  }
  auto n = co_await c_->Read(b);
  if (!n) co_return n.error();
  r_->XORKeyStream(b.data(), b.data(), *n);
  co_return *n;
}

// Shares r_ with Read, so either can carry on where the other stopped. The buffer is made on first
// use, as Read needs none.
awaitable<Result<int64_t>> Conn::WriteTo(engine::Conn& dst) {
  if (!r_) {
    if (auto r = co_await InitReader(); !r) co_return r.error();
  }
  if (!rbuf_) rbuf_ = std::make_unique<uint8_t[]>(kBufSize);
  int64_t total = 0;
  for (;;) {
    auto n = co_await c_->Read(std::span(rbuf_.get(), kBufSize));
    if (!n) {
      if (Is(n.error(), ErrEOF)) co_return total;
      co_return n.error();
    }
    r_->XORKeyStream(rbuf_.get(), rbuf_.get(), *n);
    auto w = co_await dst.Write(std::span<const uint8_t>(rbuf_.get(), *n));
    if (!w) co_return w.error();
    total += int64_t(*w);
  }
}

// Returns the plaintext size, not the packet's. The 65536-byte buffer also holds the IV, so with a
// 16-byte IV more than 65520 bytes give ErrShortBuffer. pkt points into buf, which may go back to
// the pool only after the send.
awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  auto buf = common::pool::Get(int64_t(65536));
  auto pkt = Pack(buf.full().first(65536), b, *cipher_);
  Result<size_t> out = b.size();
  if (!pkt) {
    out = pkt.error();
  } else if (auto w = co_await pc_->WriteTo(*pkt, addr); !w) {
    out = w.error();
  }
  (void)common::pool::Put(std::move(buf));
  co_return out;
}

// b must have room for the IV as well as the payload, since the raw datagram lands in it first.
awaitable<Result<Datagram>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto d = co_await pc_->ReadFrom(b);
  if (!d) co_return d.error();
  auto pt = UnpackInplace(b.first(d->n), *cipher_);
  if (!pt) co_return pt.error();
  // Moves the plaintext to the front, where callers expect it: with a 16-byte IV and 100 bytes of
  // payload, bytes 16-115 go to 0-99. The ranges overlap, so memcpy would not do.
  std::memmove(b.data(), pt->data(), pt->size());
  co_return Datagram{pt->size(), d->addr};
}

}  // namespace engine::transport::shadowsocks::shadowstream
