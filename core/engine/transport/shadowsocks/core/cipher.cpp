/*
 * Turns a method name into a Cipher that wraps connections. PickCipher upper-cases the name,
 * resolves one alias, then searches the AEAD table and after it the stream table; the entry found
 * gives the key size and the factory. The key bytes come from the caller or from Kdf, and the same
 * bytes go to the factory and into the returned object.
 */
#include "core/engine/transport/shadowsocks/core/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/engine/transport/shadowsocks/shadowaead/conn.h"

namespace engine::transport::shadowsocks::core {

const Error ErrCipherNotSupported = NewError("cipher not supported");

namespace {

struct AeadEntry {
  // Key length in bytes. PickCipher rejects any other length before it calls make, so a factory
  // listed for several sizes, such as AESGCM with 16, 24 and 32, can tell them apart by the span.
  size_t key;
  Result<shadowaead::CipherPtr> (*make)(std::span<const uint8_t>);
};
struct StreamEntry {
  size_t key;
  Result<shadowstream::CipherPtr> (*make)(std::span<const uint8_t>);
};

// Filled once at first use and only read afterwards.
const std::unordered_map<std::string, AeadEntry>& AeadList() {
  // Names here must be upper case, because PickCipher upper-cases its input and then needs an
  // exact match.
  static const std::unordered_map<std::string, AeadEntry> m = {
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, shadowaead::Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, shadowaead::XChacha8Poly1305}},
      {"AEAD_AES_128_CCM", {16, shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, shadowaead::AESCCM}},
      {"AES-128-GCM-SIV", {16, shadowaead::AESGCMSIV}},
      {"AES-256-GCM-SIV", {32, shadowaead::AESGCMSIV}},
      {"LEA-128-GCM", {16, shadowaead::LEAGCM}},
      {"LEA-192-GCM", {24, shadowaead::LEAGCM}},
      {"LEA-256-GCM", {32, shadowaead::LEAGCM}},
      {"RABBIT128-POLY1305", {16, shadowaead::Rabbit128Poly1305}},
      {"AEGIS-128L", {16, shadowaead::AEGIS128L}},
      {"AEGIS-256", {32, shadowaead::AEGIS256}},
      {"ASCON128", {16, shadowaead::Ascon128}},
      {"ASCON128A", {16, shadowaead::Ascon128a}},
      {"DEOXYS-II-256-128", {32, shadowaead::DeoxysII256}},
      {"AEZ-384", {48, shadowaead::AEZ384}},
  };
  return m;
}

const std::unordered_map<std::string, StreamEntry>& StreamList() {
  static const std::unordered_map<std::string, StreamEntry> m = {
      {"RC4-MD5", {16, shadowstream::RC4MD5}},       {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},   {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},   {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},   {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}}, {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return m;
}

const std::unordered_map<std::string, std::string>& Aliases() {
  // Each value must be a name in AeadList, since the result is not looked up here again. For
  // example "aes-128-gcm" becomes "AES-128-GCM" and then "AEAD_AES_128_GCM".
  static const std::unordered_map<std::string, std::string> m = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  return m;
}

}  // namespace

PacketConnPtr AeadCipher::PacketConn(PacketConnPtr pc) const {
  // The connection is moved into the wrapper, but cipher is not, so one AeadCipher can wrap many
  // connections.
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), cipher);
}
ConnPtr AeadCipher::StreamConn(ConnPtr c) const { return std::make_shared<shadowaead::Conn>(std::move(c), cipher); }
PacketConnPtr StreamCipher::PacketConn(PacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), cipher);
}
ConnPtr StreamCipher::StreamConn(ConnPtr c) const { return std::make_shared<shadowstream::Conn>(std::move(c), cipher); }

std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen) {
  std::vector<uint8_t> out;
  // Rounds add 16 bytes until keyLen is reached, so the overshoot is at most 15 and the buffer
  // never reallocates.
  out.reserve(keyLen + 16);
  uint8_t prev[16];
  std::vector<uint8_t> in;
  while (out.size() < keyLen) {
    in.clear();
    // The first round has no earlier digest, and prev is still uninitialised then.
    if (!out.empty()) in.insert(in.end(), prev, prev + 16);
    in.insert(in.end(), password.begin(), password.end());
    EVP_Digest(in.data(), in.size(), prev, nullptr, EVP_md5(), nullptr);
    out.insert(out.end(), prev, prev + 16);
  }
  // Cuts the last digest to fit: a 24-byte key takes two rounds, 32 bytes, and drops the final 8.
  out.resize(keyLen);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
  std::string n(name);
  // The unsigned char parameter matters, as toupper is undefined for negative char values.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  // Returns before any key handling, so key and password are ignored.
  if (n == "DUMMY") return CipherPtr(std::make_shared<dummy>());
  if (auto a = Aliases().find(n); a != Aliases().end()) n = a->second;

  auto keyFor = [&](size_t size) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> k = key.empty() ? Kdf(password, size) : std::vector<uint8_t>(key.begin(), key.end());
    // Only a caller's key can fail here, because Kdf returns exactly size bytes.
    if (k.size() != size) return shadowaead::KeySizeError(size);
    return k;
  };
  if (auto e = AeadList().find(n); e != AeadList().end()) {
    auto k = keyFor(e->second.key);
    if (!k) return k.error();
    auto c = e->second.make(*k);
    if (!c) return c.error();
    // The key is moved only now, after make has read it through a span.
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*c), std::move(*k)));
  }
  if (auto e = StreamList().find(n); e != StreamList().end()) {
    auto k = keyFor(e->second.key);
    if (!k) return k.error();
    auto c = e->second.make(*k);
    if (!c) return c.error();
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*c), std::move(*k)));
  }
  return ErrCipherNotSupported;
}

}  // namespace engine::transport::shadowsocks::core
