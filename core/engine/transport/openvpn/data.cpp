/*
 * Encrypts and decrypts tunnel payloads as data packets, in an AEAD or a CBC-plus-HMAC format
 * chosen once in DataChannel::New from the cipher name. EncryptTo takes a fresh packet id and
 * hands over to the format's encoder; Decrypt authenticates and decrypts in place, then checks the
 * id against a 64-entry replay window. Cipher contexts are keyed at set-up and reused, so a packet
 * only sets a new nonce or IV. Separately, lzo1xDecompressSafe expands a payload according to its
 * leading byte.
 */
#include "core/engine/transport/openvpn/data.h"

#include <lzo/lzo1x.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace engine::transport::openvpn {

const Error ErrDataRekeyThreshold = NewError("openvpn data packet id reached rekey threshold");
const Error ErrLZODecompression = NewError("lzo decompression failed");

namespace {
constexpr size_t kTagSize = 16;
constexpr size_t kBlock = 16;
// Holds 2048 IVs of 16 bytes, so the random generator is called once per 2048 CBC packets.
constexpr size_t kRandBufSize = 32768;

const EVP_CIPHER* AEADCipher(std::string_view name) {
  if (name == "AES-128-GCM") return EVP_aes_128_gcm();
  if (name == "AES-192-GCM") return EVP_aes_192_gcm();
  if (name == "AES-256-GCM") return EVP_aes_256_gcm();
  if (name == "CHACHA20-POLY1305") return EVP_chacha20_poly1305();
  return nullptr;
}
bool IsCBCName(std::string_view name) {
  return name == "AES-CBC" || name == "AES-128-CBC" || name == "AES-192-CBC" || name == "AES-256-CBC";
}
// The key length alone selects the AES variant; the name passed to newDataChannelCBC only has to
// be one of the accepted CBC names.
const EVP_CIPHER* CBCForKey(size_t len) {
  switch (len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

Result<void> newDataChannelAEAD(std::string_view name, std::span<const uint8_t> key, bool encrypt,
                                internal::CipherCtx* out) {
  const EVP_CIPHER* c = AEADCipher(name);
  if (!c) return Errorf("unsupported openvpn cipher %q", name);
  if (name == "CHACHA20-POLY1305" && key.size() != 32)
    return Errorf("chacha20poly1305: bad key length %d", key.size());
  if (size_t(EVP_CIPHER_get_key_length(c)) != key.size())
    return Errorf("crypto/aes: invalid key size %d", key.size());
  out->ctx = EVP_CIPHER_CTX_new();
  // Three stages: cipher, then the 12-byte nonce length, then the key. The nonce is left out here
  // and set for each packet with a null key, which keeps the key loaded now.
  if (!out->ctx || EVP_CipherInit_ex(out->ctx, c, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(out->ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(out->ctx, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return NewError("openvpn cipher set-up failed");
  return Ok();
}

Result<void> newDataChannelCBC(std::string_view name, std::span<const uint8_t> key, bool encrypt,
                               internal::CipherCtx* out) {
  if (!IsCBCName(name)) return Errorf("unsupported openvpn cipher %q", name);
  const EVP_CIPHER* c = CBCForKey(key.size());
  if (!c) return Errorf("crypto/aes: invalid key size %d", key.size());
  out->ctx = EVP_CIPHER_CTX_new();
  // Padding is turned off because encryptCBC and pkcs7Unpad handle it themselves. OpenSSL then
  // holds no block back, so one Update call yields the whole output and no Final call is needed.
  if (!out->ctx || EVP_CipherInit_ex(out->ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(out->ctx, 0) != 1)
    return NewError("openvpn cipher set-up failed");
  return Ok();
}

EVP_MAC* HMACAlg() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Returns the length without padding. A 16-byte input ending in five bytes of 5 gives 11; a final
// block of sixteen 16s is dropped whole.
Result<size_t> pkcs7Unpad(std::span<const uint8_t> data) {
  if (data.empty() || data.size() % kBlock != 0) return NewError("invalid openvpn CBC padding length");
  const size_t n = data.back();
  if (n == 0 || n > kBlock || n > data.size()) return NewError("invalid openvpn CBC padding");
  uint8_t diff = 0;
  // Differences are collected over all padding bytes instead of stopping at the first mismatch, so
  // the loop's length does not show where the mismatch is.
  for (size_t i = data.size() - n; i < data.size(); ++i) diff |= uint8_t(data[i] ^ n);
  if (diff) return NewError("invalid openvpn CBC padding");
  return data.size() - n;
}

// hmacAppend: the HMAC of data into out with a pooled state.
void hmacAppend(internal::MACPool& pool, std::span<const uint8_t> data, uint8_t* out, size_t size) {
  EVP_MAC_CTX* m = pool.Get();
  size_t n = 0;
  // A null key restarts the MAC with the key already in the context, which saves setting up the
  // key for every packet.
  EVP_MAC_init(m, nullptr, 0, nullptr);
  EVP_MAC_update(m, data.data(), data.size());
  EVP_MAC_final(m, out, &n, size);
  pool.Put(m);
}
}  // namespace

namespace internal {
CipherCtx::~CipherCtx() {
  if (ctx) EVP_CIPHER_CTX_free(ctx);
}
MACPool::~MACPool() {
  for (auto* c : free_) EVP_MAC_CTX_free(c);
  if (keyed_) EVP_MAC_CTX_free(keyed_);
}
// Must succeed before the first Get, which duplicates the context prepared here.
Result<void> MACPool::Init(const EVP_MD* md, std::span<const uint8_t> key) {
  keyed_ = EVP_MAC_CTX_new(HMACAlg());
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
  params[1] = OSSL_PARAM_construct_end();
  if (!keyed_ || EVP_MAC_init(keyed_, key.data(), key.size(), params) != 1) return NewError("openvpn HMAC set-up failed");
  return Ok();
}
EVP_MAC_CTX* MACPool::Get() {
  if (!free_.empty()) {
    auto* c = free_.back();
    free_.pop_back();
    return c;
  }
  // keyed_ itself is not handed out; it stays a freshly keyed template for further copies.
  return EVP_MAC_CTX_dup(keyed_);
}
}  // namespace internal

Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial* km, std::string_view cipher,
                                                      std::string_view auth, uint32_t peer_id, uint8_t key_id) {
  if (!km) return NewError("nil openvpn key material");
  // Owned from the start, so an early error return also frees the cipher and MAC contexts created
  // so far.
  std::unique_ptr<DataChannel> d(new DataChannel());
  // Any name that is not an AEAD cipher takes the CBC branch, where an unknown one is rejected.
  // The auth argument matters only there.
  if (AEADCipher(cipher)) {
    d->aead_ = true;
    if (auto r = newDataChannelAEAD(cipher, km->SendCipherKey, true, &d->send_); !r)
      return Errorf("create send cipher: %w", r.error());
    if (auto r = newDataChannelAEAD(cipher, km->RecvCipherKey, false, &d->recv_); !r)
      return Errorf("create recv cipher: %w", r.error());
    if (km->SendHMACKey.size() < 8 || km->RecvHMACKey.size() < 8)
      return NewError("openvpn implicit IV keys are too short");
    // For AEAD the first 8 bytes of the HMAC keys fill nonce bytes 4-11; bytes 0-3 are left for
    // the packet id.
    std::memcpy(d->send_implicit_iv_.data() + 4, km->SendHMACKey.data(), 8);
    std::memcpy(d->recv_implicit_iv_.data() + 4, km->RecvHMACKey.data(), 8);
  } else {
    if (auto r = newDataChannelCBC(cipher, km->SendCipherKey, true, &d->send_); !r)
      return Errorf("create send cipher: %w", r.error());
    if (auto r = newDataChannelCBC(cipher, km->RecvCipherKey, false, &d->recv_); !r)
      return Errorf("create recv cipher: %w", r.error());
    auto a = newDataChannelAuth(auth);
    if (!a) return a.error();
    d->auth_hash_ = a->md;
    d->auth_size_ = a->size;
    // Longer keys are fine: just the first a->size bytes are used.
    if (km->SendHMACKey.size() < a->size || km->RecvHMACKey.size() < a->size)
      return NewError("openvpn HMAC keys are too short");
    d->send_hmac_key_.assign(km->SendHMACKey.begin(), km->SendHMACKey.begin() + a->size);
    d->recv_hmac_key_.assign(km->RecvHMACKey.begin(), km->RecvHMACKey.begin() + a->size);
    if (auto r = d->send_mac_pool_.Init(a->md, d->send_hmac_key_); !r) return r.error();
    if (auto r = d->recv_mac_pool_.Init(a->md, d->recv_hmac_key_); !r) return r.error();
  }
  // The key id shares its byte with the opcode and has three bits, so 9 would be stored as 1.
  d->key_id_ = key_id & 7;
  d->peer_id_ = peer_id;
  if (peer_id == kNoPeerID) {
    d->header_[0] = uint8_t(P_DATA_V1 << 3 | d->key_id_);
    d->header_len_ = 1;
  } else {
    d->header_[0] = uint8_t(P_DATA_V2 << 3 | d->key_id_);
    // The peer id travels as 24 bits, high byte first: 0x010203 becomes 01 02 03, and bits above
    // those are dropped.
    d->header_[1] = uint8_t(peer_id >> 16);
    d->header_[2] = uint8_t(peer_id >> 8);
    d->header_[3] = uint8_t(peer_id);
    d->header_len_ = 4;
  }
  return d;
}

DataChannel::~DataChannel() {
  // Part of the buffer may be IVs not yet used, so it is wiped before the memory is released.
  if (!rand_buf_.empty()) OPENSSL_cleanse(rand_buf_.data(), rand_buf_.size());
}

size_t DataChannel::Overhead() const {
  // An upper bound. AEAD with a 4-byte header adds exactly 4 + 4 + 16 = 24. CBC with SHA1 adds up
  // to 4 + 20 + 16 + 4 + 16 = 60, counting a full block of padding.
  return aead_ ? header_len_ + 4 + kTagSize : header_len_ + auth_size_ + kBlock + 4 + kBlock;
}

Result<uint32_t> DataChannel::nextPacketID() {
  // At the limit the counter stops moving and every further call fails, so an id is never reused
  // under the same keys by wrapping round.
  if (send_packet_id_ >= kMaxDataPacketID) return ErrDataRekeyThreshold;
  return ++send_packet_id_;
}

Result<size_t> DataChannel::EncryptTo(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  // Checked before an id is drawn, so a short buffer does not use one up. An id drawn below stays
  // spent even if encryption fails, since repeating an AEAD nonce would break the cipher.
  if (out.size() < payload.size() + Overhead()) return ErrShortBuffer;
  auto pid = nextPacketID();
  if (!pid) return pid.error();
  return aead_ ? encryptAEAD(*pid, payload, out) : encryptCBC(*pid, payload, out);
}

Result<Packet> DataChannel::Encrypt(std::span<const uint8_t> payload) {
  // Allocates for the worst case; Extend then exposes only the bytes actually written, which for
  // CBC can be fewer.
  Packet p = Packet::FromPoolForOverwrite(payload.size() + Overhead());
  auto n = EncryptTo(payload, p.FreeBytes());
  if (!n) return n.error();
  p.Extend(*n);
  return p;
}

// Wire layout: header, packet id (4), tag (16), ciphertext. With a 4-byte header and a 100-byte
// payload the tag is at 8, the ciphertext at 24, and the total is 124.
Result<size_t> DataChannel::encryptAEAD(uint32_t pid, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const size_t h = header_len_;
  uint8_t* p = out.data();
  std::memcpy(p, header_.data(), h);
  PutBE32(p + h, pid);
  uint8_t nonce[12];
  std::memcpy(nonce, send_implicit_iv_.data(), 12);
  PutBE32(nonce, pid);  // bytes 0-3 of the implicit IV are zero
  EVP_CIPHER_CTX* c = send_.ctx;
  int n = 0;
  // The additional data: header and packet id for P_DATA_V2, the packet id alone for V1.
  const uint8_t* ad = h == 4 ? p : p + h;
  const int ad_len = h == 4 ? 8 : 4;
  // The order is fixed: nonce, additional data, payload, final step, and only then can the tag be
  // read. The context keeps its key, since cipher and key are passed as null.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 || EVP_EncryptUpdate(c, nullptr, &n, ad, ad_len) != 1 ||
      (!payload.empty() && EVP_EncryptUpdate(c, p + h + 20, &n, payload.data(), int(payload.size())) != 1) ||
      EVP_EncryptFinal_ex(c, p + h + 20 + payload.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), p + h + 4) != 1)
    return NewError("openvpn data encryption failed");
  return h + 20 + payload.size();
}

Result<void> DataChannel::fillCBCIV(uint8_t* iv) {
  if (rand_buf_.empty()) rand_buf_.resize(kRandBufSize);
  // Offset 0 means that the buffer is new or used up, so it is refilled. Offsets move in steps of
  // 16 and return to 0 at the end, so no IV bytes are handed out twice.
  if (rand_offset_ == 0 || rand_offset_ + kBlock > rand_buf_.size()) {
    if (RAND_bytes(rand_buf_.data(), int(rand_buf_.size())) != 1) return NewError("openvpn: reading random bytes failed");
    rand_offset_ = 0;
  }
  std::memcpy(iv, rand_buf_.data() + rand_offset_, kBlock);
  rand_offset_ += kBlock;
  if (rand_offset_ >= rand_buf_.size()) rand_offset_ = 0;
  return Ok();
}

Result<size_t> DataChannel::encryptCBC(uint32_t pid, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const size_t h = header_len_, a = auth_size_;
  uint8_t* p = out.data();
  std::memcpy(p, header_.data(), h);
  uint8_t* iv = p + h + a;
  if (auto r = fillCBCIV(iv); !r) return r.error();
  // The plaintext (packet id, payload, padding) is assembled here and then encrypted over itself.
  uint8_t* ct = iv + kBlock;
  PutBE32(ct, pid);
  if (!payload.empty()) std::memcpy(ct + 4, payload.data(), payload.size());
  const size_t plain = 4 + payload.size();
  // Always 1 to 16, never 0. A 100-byte payload gives plain = 104 and pad = 8; a 12-byte one gives
  // plain = 16 and a whole extra block, so the receiver can always read the padding length from
  // the last byte.
  const size_t pad = kBlock - plain % kBlock;
  std::memset(ct + plain, int(pad), pad);
  const size_t ct_len = plain + pad;
  EVP_CIPHER_CTX* c = send_.ctx;
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 || EVP_EncryptUpdate(c, ct, &n, ct, int(ct_len)) != 1)
    return NewError("openvpn data encryption failed");
  // Computed last, over the IV and the ciphertext. The packet header is not part of the HMAC
  // input.
  hmacAppend(send_mac_pool_, std::span<const uint8_t>(iv, kBlock + ct_len), p + h, a);
  return h + a + kBlock + ct_len;
}

Result<size_t> dataPacketHeaderSize(std::span<const uint8_t> packet) {
  if (packet.empty()) return NewError("empty openvpn data packet");
  const Opcode op = OpcodeOf(packet[0]);
  if (op == P_DATA_V1) return size_t(1);
  if (op == P_DATA_V2) {
    // Checks just that the header is complete; the decrypt methods check the rest of the length.
    if (packet.size() <= 3) return NewError("openvpn P_DATA_V2 packet missing peer id");
    return size_t(4);
  }
  return Errorf("not an openvpn data packet: %s", OpcodeString(op));
}

// Works inside the caller's buffer: the returned span points into packet and lives only as long as
// it does. The packet cannot be decrypted a second time.
Result<std::span<uint8_t>> DataChannel::Decrypt(std::span<uint8_t> packet) {
  auto h = dataPacketHeaderSize(packet);
  if (!h) return h.error();
  return aead_ ? decryptAEAD(packet, *h) : decryptCBC(packet, *h);
}

Result<std::span<uint8_t>> DataChannel::decryptAEAD(std::span<uint8_t> packet, size_t h) {
  // 21 is the packet id (4), the tag (16) and at least one byte of ciphertext.
  if (packet.size() < h + 21) return NewError("openvpn data packet too short");
  uint8_t* p = packet.data();
  const uint32_t pid = BE32(p + h);
  uint8_t nonce[12];
  std::memcpy(nonce, recv_implicit_iv_.data(), 12);
  PutBE32(nonce, pid);
  // Must select the same bytes as encryptAEAD, or the tag will not verify.
  const uint8_t* ad = h == 4 ? p : p + h;
  const int ad_len = h == 4 ? 8 : 4;
  uint8_t* ct = p + h + 20;
  const size_t ct_len = packet.size() - h - 20;
  EVP_CIPHER_CTX* c = recv_.ctx;
  int n = 0;
  // Plaintext overwrites the ciphertext before the final step verifies the tag, so after a failure
  // the buffer's contents must not be used.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), p + h + 4) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &n, ad, ad_len) != 1 || EVP_DecryptUpdate(c, ct, &n, ct, int(ct_len)) != 1 ||
      EVP_DecryptFinal_ex(c, ct + ct_len, &n) != 1)
    return NewError("cipher: message authentication failed");
  // Authentication comes first: a forged packet never moves the window.
  if (auto r = acceptPacketID(pid); !r) return r.error();
  return std::span<uint8_t>(ct, ct_len);
}

Result<std::span<uint8_t>> DataChannel::decryptCBC(std::span<uint8_t> packet, size_t h) {
  const size_t a = auth_size_;
  // 32 is the IV plus one cipher block, the least that can hold a packet id and padding.
  if (packet.size() < h + a + 32) return NewError("openvpn CBC data packet too short");
  uint8_t* p = packet.data();
  uint8_t want[64];
  // The HMAC is checked before anything is decrypted, so the padding errors further down can arise
  // only for packets that passed authentication.
  hmacAppend(recv_mac_pool_, packet.subspan(h + a), want, a);
  if (CRYPTO_memcmp(want, p + h, a) != 0) return NewError("openvpn CBC data packet HMAC authentication failed");
  uint8_t* iv = p + h + a;
  uint8_t* ct = iv + kBlock;
  const size_t ct_len = packet.size() - h - a - kBlock;
  if (ct_len == 0 || ct_len % kBlock != 0) return NewError("invalid openvpn CBC ciphertext length");
  EVP_CIPHER_CTX* c = recv_.ctx;
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 || EVP_DecryptUpdate(c, ct, &n, ct, int(ct_len)) != 1)
    return NewError("openvpn data decryption failed");
  auto plain = pkcs7Unpad(std::span<const uint8_t>(ct, ct_len));
  if (!plain) return plain.error();
  if (*plain < 4) return NewError("openvpn CBC plaintext missing packet id");
  // The id lies inside the encrypted part, so the replay check can only come after decryption and
  // unpadding.
  if (auto r = acceptPacketID(BE32(ct)); !r) return r.error();
  return std::span<uint8_t>(ct + 4, *plain - 4);
}

// Bit d of recv_window_ records that id recv_highest_ - d was accepted. After 10 and 12 the window
// is binary 101; a late 11 has d = 1, finds its bit clear and makes it 111; a second 11 is
// refused.
Result<void> DataChannel::acceptPacketID(uint32_t p) {
  // The first packet sets the starting point, whatever its id.
  if (!recv_seen_) {
    recv_highest_ = p;
    recv_window_ = 1;
    recv_seen_ = true;
    return Ok();
  }
  if (p > recv_highest_) {
    const uint32_t d = p - recv_highest_;
    // A jump of 64 or more leaves no old entry in the window, and shifting a 64-bit value that far
    // would be undefined, so the window restarts with only the new id.
    recv_window_ = d < 64 ? (recv_window_ << d) | 1 : 1;
    recv_highest_ = p;
    return Ok();
  }
  const uint32_t d = recv_highest_ - p;
  // Ids too old to be tracked are refused even if they never arrived: with 100 as the highest, 37
  // can still pass but 36 cannot.
  if (d >= 64 || (recv_window_ >> d) & 1) return Errorf("openvpn replayed data packet id %d", p);
  recv_window_ |= uint64_t(1) << d;
  return Ok();
}

// The result points either into payload (leading 0xFA) or into out (leading 0x66), so both must
// outlive it, and reusing out overwrites an earlier result.
Result<std::span<const uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> payload, std::vector<uint8_t>* out) {
  if (payload.empty()) return ErrLZODecompression;
  if (payload[0] == 0xFA) return payload.subspan(1);
  if (payload[0] != 0x66) return ErrLZODecompression;
  if (payload.size() == 1) return std::span<const uint8_t>();
  // The library is initialized once, on the first compressed payload, and the outcome is
  // remembered for later calls.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) return ErrLZODecompression;
  // A few compressed bytes can claim megabytes: the output is bounded by the largest IP packet.
  out->resize(kMaxLZOOutput);
  // In: the capacity that the decompressor may not exceed. Out: the length produced. The vector
  // itself keeps its full size, so only the returned span tells the real length.
  lzo_uint n = out->size();
  const int r = lzo1x_decompress_safe(payload.data() + 1, lzo_uint(payload.size() - 1), out->data(), &n, nullptr);
  if (r != LZO_E_OK) return ErrLZODecompression;
  return std::span<const uint8_t>(out->data(), n);
}

}  // namespace engine::transport::openvpn
