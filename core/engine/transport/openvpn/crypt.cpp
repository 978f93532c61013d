/*
 * Builds and opens protected control packets with keys cut from a 256-byte static key. The factory
 * functions check the key length and pick the send and receive parts, and Wrap and Unwrap then
 * work on fixed offsets without changing the object. Both schemes compute their tags through
 * HMACParts and compare them in constant time, and an Unwrapped result leaves Unwrap only after
 * its tag matched. The v2 variant reuses the tls-crypt code and merely carries the wrapped key
 * along.
 */
#include "core/engine/transport/openvpn/crypt.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace engine::transport::openvpn {

namespace {

EVP_MAC* HMACAlgorithm() {
  // Fetched once and kept for the life of the process; initialization of a local static is
  // thread-safe in C++.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

Bytes Slice(std::span<const uint8_t> key, size_t at, size_t n) { return Bytes(key.begin() + at, key.begin() + at + n); }

template <size_t N>
void Copy(std::array<uint8_t, N>& dst, std::span<const uint8_t> key, size_t at) {
  // The caller must ensure that at + N bytes exist; NewTLSCrypt does so by checking the key size
  // first.
  std::memcpy(dst.data(), key.data() + at, N);
}

// AES-256-CTR over src into dst (same length), with the 16-byte initial counter block.
Result<void> AES256CTR(const std::array<uint8_t, 32>& key, const uint8_t* iv, std::span<const uint8_t> src,
                       uint8_t* dst) {
  // Counter mode XORs a key stream, so this one routine both encrypts for Wrap and decrypts for
  // Unwrap.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return NewError("tls-crypt: cipher context");
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv) == 1 &&
            (src.empty() || EVP_EncryptUpdate(c, dst, &n, src.data(), int(src.size())) == 1);
  EVP_CIPHER_CTX_free(c);
  if (!ok) return NewError("tls-crypt: AES-256-CTR failed");
  return Ok();
}

void PutIDTime(uint8_t* p, uint32_t id, uint32_t time) {
  PutBE32(p, id);
  PutBE32(p + 4, time);
}

}  // namespace

void HMACParts(const EVP_MD* md, std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
               uint8_t* out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HMACAlgorithm());
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
  params[1] = OSSL_PARAM_construct_end();
  size_t n = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  // Feeding the parts in sequence gives the same HMAC as one joined buffer, without the copy. The
  // order of the parts therefore matters, and sender and receiver must agree on it.
  for (auto p : parts)
    if (!p.empty()) EVP_MAC_update(ctx, p.data(), p.size());
  EVP_MAC_final(ctx, out, &n, size_t(EVP_MD_get_size(md)));
  EVP_MAC_CTX_free(ctx);
}

std::string normalizeAuth(std::string_view name) {
  size_t b = 0, e = name.size();
  while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
  std::string s(name.substr(b, e - b));
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (s.empty()) return "SHA256";
  // Only this one hyphenated spelling is mapped. " sha-1 " becomes "SHA1", but "sha-256" becomes
  // "SHA-256", which newDataChannelAuth rejects.
  if (s == "SHA-1") return "SHA1";
  return s;
}

Result<DigestInfo> newDataChannelAuth(std::string_view name) {
  if (name == "MD5") return DigestInfo{EVP_md5(), 16};
  if (name == "SHA1") return DigestInfo{EVP_sha1(), 20};
  if (name == "SHA256") return DigestInfo{EVP_sha256(), 32};
  if (name == "SHA384") return DigestInfo{EVP_sha384(), 48};
  if (name == "SHA512") return DigestInfo{EVP_sha512(), 64};
  return Errorf("unsupported openvpn auth %q", name);
}

// ---- tls-auth ----

Result<std::shared_ptr<TLSAuth>> NewTLSAuth(std::span<const uint8_t> key, std::string_view dir, std::string_view auth) {
  if (key.size() != kStaticKeySize)
    return Errorf("invalid tls-auth static key length %d, expected %d", key.size(), kStaticKeySize);
  if (dir != "" && dir != "0" && dir != "1")
    return Errorf("invalid tls-auth key-direction %q, expected '0', '1', or ''", dir);
  auto d = newDataChannelAuth(normalizeAuth(auth));
  if (!d) return Errorf("tls-auth: %w", d.error());
  auto a = std::make_shared<TLSAuth>();
  a->md_ = d->md;
  a->tag_size_ = d->size;
  // Offsets of the two HMAC keys. Direction "0" sends with 64 and receives with 192, "1" does the
  // reverse, and "" uses 64 both ways. The largest digest takes 64 bytes, and 192 + 64 = 256 just
  // fits the key.
  constexpr size_t kHMAC0 = 64, kHMAC1 = 192;
  const size_t send = dir == "1" ? kHMAC1 : kHMAC0;
  const size_t recv = dir == "0" ? kHMAC1 : kHMAC0;
  a->encrypt_hmac_key_ = Slice(key, send, d->size);
  a->decrypt_hmac_key_ = Slice(key, recv, d->size);
  return a;
}

Result<Bytes> TLSAuth::Wrap(std::span<const uint8_t> header, uint32_t packet_id, uint32_t packet_time,
                            std::span<const uint8_t> body) const {
  if (header.size() != kControlHeaderSize)
    return Errorf("invalid tls-auth header length %d, expected %d", header.size(), kControlHeaderSize);
  // Wire layout: header (9), tag, packet id (4), time (4), body. With SHA1 the body starts at 9 +
  // 20 + 8 = 37.
  Bytes out(kControlHeaderSize + tag_size_ + 8 + body.size());
  uint8_t* p = out.data();
  std::memcpy(p, header.data(), kControlHeaderSize);
  uint8_t* idtime = p + kControlHeaderSize + tag_size_;
  PutIDTime(idtime, packet_id, packet_time);
  if (!body.empty()) std::memcpy(idtime + 8, body.data(), body.size());
  // The HMAC input is not in wire order: id and time come first, then the header, then the body.
  // Unwrap must feed the same order or no tag will match.
  HMACParts(md_, encrypt_hmac_key_, {std::span<const uint8_t>(idtime, 8), header, body}, p + kControlHeaderSize);
  return out;
}

Result<Unwrapped> TLSAuth::Unwrap(std::span<const uint8_t> packet) const {
  // 18 is the 9-byte header, 8 bytes of id and time, and at least one body byte; with SHA1 the
  // shortest accepted packet has 38 bytes.
  if (packet.size() < tag_size_ + 18) return NewError("tls-auth packet too short");
  const uint8_t* tag = packet.data() + kControlHeaderSize;
  auto idtime = packet.subspan(kControlHeaderSize + tag_size_, 8);
  auto header = packet.first(kControlHeaderSize);
  auto body = packet.subspan(kControlHeaderSize + tag_size_ + 8);
  // Room for the largest supported digest, SHA512.
  uint8_t want[64];
  HMACParts(md_, decrypt_hmac_key_, {idtime, header, body}, want);
  if (CRYPTO_memcmp(want, tag, tag_size_) != 0) return NewError("tls-auth authentication failed");
  Unwrapped u;
  u.header.assign(header.begin(), header.end());
  u.packet_id = BE32(idtime.data());
  u.packet_time = BE32(idtime.data() + 4);
  u.body.assign(body.begin(), body.end());
  return u;
}

// ---- tls-crypt ----

Result<std::shared_ptr<TLSCrypt>> NewTLSCrypt(std::span<const uint8_t> key, bool client) {
  if (key.size() != kStaticKeySize)
    return Errorf("invalid tls-crypt static key length %d, expected %d", key.size(), kStaticKeySize);
  auto c = std::make_shared<TLSCrypt>();
  // The client sends with the second half of the key and receives with the first.
  const size_t send = client ? 128 : 0, recv = client ? 0 : 128;
  // Within each 128-byte half the cipher key is at 0 and the HMAC key at 64, 32 bytes each. A
  // client thus sends with bytes 128-159 and 192-223.
  Copy(c->encrypt_cipher_key, key, send);
  Copy(c->encrypt_hmac_key, key, send + 64);
  Copy(c->decrypt_cipher_key, key, recv);
  Copy(c->decrypt_hmac_key, key, recv + 64);
  return c;
}

Result<Bytes> TLSCrypt::Wrap(std::span<const uint8_t> header, uint32_t packet_id, uint32_t packet_time,
                             std::span<const uint8_t> body) const {
  if (header.size() != kControlHeaderSize)
    return Errorf("invalid tls-crypt header length %d, expected %d", header.size(), kControlHeaderSize);
  // Wire layout: header (9), id and time (8), tag (32), encrypted body from offset 49.
  Bytes out(17 + 32 + body.size());
  std::memcpy(out.data(), header.data(), kControlHeaderSize);
  PutIDTime(out.data() + kControlHeaderSize, packet_id, packet_time);
  // The tag covers the plaintext body and has to be written before encrypting, because its first
  // 16 bytes serve as the initial counter block in the next step.
  HMACParts(EVP_sha256(), encrypt_hmac_key, {std::span<const uint8_t>(out.data(), 17), body}, out.data() + 17);
  auto r = AES256CTR(encrypt_cipher_key, out.data() + 17, body, out.data() + 49);
  if (!r) return r.error();
  return out;
}

Result<Unwrapped> TLSCrypt::Unwrap(std::span<const uint8_t> packet) const {
  // Exactly 49 bytes is accepted and gives an empty body.
  if (packet.size() <= 48) return NewError("tls-crypt packet too short");
  Unwrapped u;
  u.body.resize(packet.size() - 49);
  // Decryption has to precede the check, since the tag was made over the plaintext. Until the
  // comparison below succeeds, u.body is unverified and must not be returned.
  auto r = AES256CTR(decrypt_cipher_key, packet.data() + 17, packet.subspan(49), u.body.data());
  if (!r) return r.error();
  uint8_t want[32];
  HMACParts(EVP_sha256(), decrypt_hmac_key, {packet.first(17), u.body}, want);
  if (CRYPTO_memcmp(want, packet.data() + 17, 32) != 0) return NewError("tls-crypt authentication failed");
  u.header.assign(packet.begin(), packet.begin() + kControlHeaderSize);
  u.packet_id = BE32(packet.data() + 9);
  u.packet_time = BE32(packet.data() + 13);
  return u;
}

// ---- tls-crypt-v2 ----

Result<std::shared_ptr<TLSCryptV2>> NewTLSCryptV2(std::span<const uint8_t> kc, std::span<const uint8_t> wkc) {
  if (kc.size() != kStaticKeySize)
    return Errorf("invalid tls-crypt-v2 key material length %d, expected %d", kc.size(), kStaticKeySize);
  if (wkc.empty()) return NewError("missing wrapped tls-crypt-v2 client key");
  auto base = NewTLSCrypt(kc, true);
  if (!base) return base.error();
  auto v2 = std::make_shared<TLSCryptV2>();
  // Copies just the TLSCrypt part, meaning the four keys, into the derived object; the wrapped key
  // is added separately.
  static_cast<TLSCrypt&>(*v2) = **base;
  v2->wrapped_client_key_.assign(wkc.begin(), wkc.end());
  return v2;
}

Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::span<const uint8_t> contents) {
  const Error bad = NewError("invalid tls-crypt-v2 client PEM");
  BIO* bio = BIO_new_mem_buf(contents.data(), int(contents.size()));
  if (!bio) return bad;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool ok = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  BIO_free(bio);
  Result<TLSCryptV2ClientKey> out = bad;
  if (ok && std::strcmp(name, "OpenVPN tls-crypt-v2 client key") == 0) {
    // Equal length is refused too: at least one byte of wrapped key must follow the 256-byte
    // client key.
    if (size_t(len) <= kStaticKeySize) {
      out = NewError("tls-crypt-v2 client PEM missing wrapped key");
    } else {
      TLSCryptV2ClientKey k;
      k.kc.assign(data, data + kStaticKeySize);
      k.wkc.assign(data + kStaticKeySize, data + len);
      out = std::move(k);
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // Wipes the decoded key material before freeing it; k already holds its own copy.
  if (data) OPENSSL_clear_free(data, size_t(len));
  return out;
}

}  // namespace engine::transport::openvpn
