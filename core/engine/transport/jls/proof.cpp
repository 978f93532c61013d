// The proofs both halves compute: the sealed randoms and what they are bound to.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/engine/transport/jls/internal.h"

namespace engine::transport::jls::internal {

namespace {

// Seals a 16-byte seed into 32 bytes that fill the random of a TLS hello, and opens such a random
// again to tell whether its sender knew the user and password. Both directions first take the
// hello with its random zeroed and hash it with the password into the key and with the user name
// into the nonce, so a proof fits one hello only. A server tries its users in turn until one
// opens. The ALPN edit stands apart and works on the hello's extension list before a hello is
// built.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// The last 8 bytes a ServerHello random may not end in (RFC 8446 4.1.3), nor one of ours.
constexpr uint8_t kDowngrade12[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
constexpr uint8_t kDowngrade11[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
constexpr uint8_t kRetryTail[8] = {0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Needs at least 8 bytes, since last(8) has no check of its own. It is given the 32 sealed ones.
bool SpecialTail(std::span<const uint8_t> r) {
  auto tail = r.last(8);
  for (const uint8_t* t : {kDowngrade12, kDowngrade11, kRetryTail}) {
    if (std::equal(tail.begin(), tail.end(), t)) return true;
  }
  return false;
}

Result<Bytes> AuthData(std::span<const uint8_t> msg, uint8_t type, std::string_view what) {
  // More than 37 bytes means the random at offsets 6 to 37 is complete, so the fill below stays
  // inside. The length field leaves out its own 4-byte header: 100 stands for a 104-byte message.
  if (msg.size() <= 37 || msg[0] != type ||
      (size_t(msg[1]) << 16 | size_t(msg[2]) << 8 | msg[3]) + 4 != msg.size()) {
    return Errorf("jls: invalid %s", what);
  }
  Bytes out(msg.begin(), msg.end());
  // The random is the result of the sealing and cannot be part of its input. With zeros here the
  // sender and the checker hash the same bytes.
  std::fill(out.begin() + 6, out.begin() + 38, 0);
  return out;
}

}  // namespace

std::array<uint8_t, 32> jlsHash(std::string_view text, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  // The text goes in before the data with nothing between them. Both ends must keep this order.
  EVP_DigestUpdate(c, text.data(), text.size());
  EVP_DigestUpdate(c, data.data(), data.size());
  EVP_DigestFinal_ex(c, out.data(), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

JLSAEAD newJLSAEAD(std::string_view username, std::string_view password, std::span<const uint8_t> authData) {
  return JLSAEAD{jlsHash(password, authData), jlsHash(username, authData)};
}

// The output is 16 bytes of ciphertext followed by the 16-byte tag, together the size of a hello
// random.
Result<std::array<uint8_t, 32>> JLSAEAD::Seal(std::span<const uint8_t> plaintext) const {
  if (plaintext.size() != 16) return NewError("jls: random seed must be 16 bytes");
  CipherCtx x;
  std::array<uint8_t, 32> out;
  int n = 0;
  // The order matters: the nonce is a 32-byte hash while GCM expects 12 bytes by default, so its
  // length has to be set after the cipher is chosen and before key and nonce go in.
  if (!x.c || EVP_EncryptInit_ex(x.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(x.c, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(x.c, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(x.c, out.data(), &n, plaintext.data(), 16) != 1 || n != 16 ||
      EVP_EncryptFinal_ex(x.c, out.data() + 16, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(x.c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16) != 1) {
    return NewError("jls: sealing the random failed");
  }
  return out;
}

// A wrong size, a failed tag and a library error all give nullopt, so a caller cannot tell them
// apart.
std::optional<std::array<uint8_t, 16>> JLSAEAD::Open(std::span<const uint8_t> sealed) const {
  if (sealed.size() != 32) return std::nullopt;
  CipherCtx x;
  std::array<uint8_t, 16> out;
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + 16, 16);
  int n = 0, f = 0;
  // The tag has to be set before the final call, which does the comparison. Until that succeeds
  // the bytes in out are unverified, so they are returned only after it.
  if (!x.c || EVP_DecryptInit_ex(x.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(x.c, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(x.c, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(x.c, out.data(), &n, sealed.data(), 16) != 1 ||
      EVP_CIPHER_CTX_ctrl(x.c, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 || EVP_DecryptFinal_ex(x.c, out.data() + n, &f) != 1 ||
      n + f != 16) {
    return std::nullopt;
  }
  return out;
}

Result<void> SystemRandom(std::span<uint8_t> b) {
  if (RAND_bytes(b.data(), int(b.size())) != 1) return NewError("jls: random source failed");
  return Ok();
}

Result<std::array<uint8_t, 32>> jlsBuildFakeRandom(std::string_view username, std::string_view password,
                                                   std::span<const uint8_t> seed, const RandomSource& rand,
                                                   std::span<const uint8_t> authData) {
  if (seed.size() != 16) return NewError("jls: random seed must be 16 bytes");
  const JLSAEAD aead = newJLSAEAD(username, password, authData);
  std::array<uint8_t, 16> plain;
  std::copy(seed.begin(), seed.end(), plain.begin());
  // A random that ends like a sentinel would tell a TLS 1.3 peer something it does not mean.
  for (;;) {
    auto sealed = aead.Seal(plain);
    if (!sealed) return sealed.error();
    if (!SpecialTail(*sealed)) return *sealed;
    // Replaces all 16 bytes of the seed and seals again. A failing source ends the loop with its
    // own error.
    if (auto r = rand(plain); !r) return r.error();
  }
}

bool jlsCheckFakeRandom(std::string_view username, std::string_view password, std::span<const uint8_t> random,
                        std::span<const uint8_t> authData) {
  if (random.size() != 32) return false;
  // The opened seed is thrown away: that it opened is the whole proof.
  return newJLSAEAD(username, password, authData).Open(random).has_value();
}

Result<Bytes> jlsClientHelloAuthData(std::span<const uint8_t> msg) { return AuthData(msg, 1, "ClientHello"); }
Result<Bytes> jlsServerHelloAuthData(std::span<const uint8_t> msg) { return AuthData(msg, 2, "ServerHello"); }

// Changes the spec in place and keeps the order of what remains. The application settings stay
// only when h2 is in the list, and an empty list removes ALPN as well.
void overrideHelloALPN(utls::HelloSpec& spec, const std::vector<std::string>& alpn) {
  const bool h2 = std::find(alpn.begin(), alpn.end(), "h2") != alpn.end();
  std::vector<utls::Ext> out;
  bool had = false;
  for (auto& e : spec.extensions) {
    if (e.type == utls::kExtALPN) {
      had = true;
      if (alpn.empty()) continue;
      e.raw = false;
      e.protos = alpn;
    } else if ((e.type == utls::kExtALPS || e.type == utls::kExtALPSOld) && !h2) {
      continue;
    }
    out.push_back(std::move(e));
  }
  // A spec without ALPN gets it at the end, unless the list is empty.
  if (!had && !alpn.empty()) out.push_back(utls::Ext{.type = utls::kExtALPN, .protos = alpn});
  spec.extensions = std::move(out);
}

Result<size_t> checkClientHello(std::span<const uint8_t> msg, const std::vector<User>& users) {
  auto ad = jlsClientHelloAuthData(msg);
  if (!ad) return ad.error();
  // The auth data check has already refused anything under 38 bytes, so this range exists.
  auto random = msg.subspan(6, 32);
  for (size_t i = 0; i < users.size(); i++) {
    // The first user that opens wins, so of two equal entries the lower index is returned.
    if (jlsCheckFakeRandom(users[i].Username, users[i].Password, random, *ad)) return i;
  }
  return errJLSAuthFailed;
}

}  // namespace engine::transport::jls::internal
