/*
 * Seals and opens the tokens by which a server recognises a client address it has heard from
 * before, and derives stateless-reset tokens. SealRetry and SealNewToken build a plaintext that
 * starts with the issue time, and Seal turns it into kind, nonce, ciphertext and tag. Open goes
 * the other way: the kind byte picks the rules, Unseal authenticates the bytes together with the
 * client's address, and only then are the time and the IDs read. A NEW_TOKEN token must also pass
 * the register of used IDs, which Open changes.
 */
#include "core/engine/component/quic/server_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "core/engine/component/tls/utls/crypto.h"

namespace engine::component::quic {

namespace {

constexpr uint8_t kKindRetry = 0x52, kKindNewToken = 0x4e;
// The layout is kind (1), nonce (12), ciphertext, tag (16), so a token is 29 bytes longer than its
// plaintext.
constexpr size_t kNonceLen = 12, kTagLen = 16;
// A NEW_TOKEN token made a little in the future still counts (clocks of a cluster's
// listeners); a Retry token comes back within a round trip of the same listener.
constexpr int64_t kClockSkewMs = 60'000;

// Highest byte first, the order in which GetU64 reads it back.
void PutU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 7; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

void PutCID(std::vector<uint8_t>& b, const ConnectionID& id) {
  b.push_back(id.len);
  b.insert(b.end(), id.bytes.begin(), id.bytes.begin() + id.len);
}

// Takes one ID off the front of the input, so that successive calls read successive IDs. The size
// test counts the length byte too: an ID of 8 needs 9 bytes. On false neither argument has
// changed.
bool GetCID(std::span<const uint8_t>& in, ConnectionID* id) {
  if (in.empty() || in[0] > kMaxConnectionIDLen || in.size() < size_t(1) + in[0]) return false;
  *id = ConnectionID(in.subspan(1, in[0]));
  in = in.subspan(size_t(1) + in[0]);
  return true;
}

// The associated data of a token: the client's IP, and for a Retry token its port.
std::vector<uint8_t> AddressData(const AddrPort& client, bool with_port) {
  const auto ip = client.Addr().Unmap().As16();
  std::vector<uint8_t> ad(ip.begin(), ip.end());
  // A NEW_TOKEN token comes back on a later connection, where the client's port may differ, so
  // only a Retry token binds it.
  if (with_port) {
    ad.push_back(uint8_t(client.Port() >> 8));
    ad.push_back(uint8_t(client.Port()));
  }
  return ad;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool UsedTokenRegister::Use(std::span<const uint8_t> id, int64_t expires_ms, int64_t now_ms) {
  // Expired IDs go first, so that their places are free before the capacity test. The set is
  // ordered by expiry, so the loop stops at the first ID still alive.
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now_ms) {
    ids_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
  std::string key(reinterpret_cast<const char*>(id.data()), id.size());
  // A full register refuses the new ID and forgets none, for a forgotten ID would let its token
  // count twice.
  if (ids_.count(key) || ids_.size() >= capacity_) return false;
  ids_.insert(key);
  by_expiry_.emplace(expires_ms, std::move(key));
  return true;
}

ServerTokens::ServerTokens(size_t max_used_tokens) : used_(max_used_tokens) { RAND_bytes(key_.data(), int(key_.size())); }

ServerTokens::~ServerTokens() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::vector<uint8_t> ServerTokens::Seal(uint8_t kind, std::span<const uint8_t> plain, std::span<const uint8_t> ad) const {
  std::vector<uint8_t> out(1 + kNonceLen + plain.size() + kTagLen);
  out[0] = kind;
  RAND_bytes(out.data() + 1, int(kNonceLen));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // GCM fixes the order: associated data (null output) before plaintext, and the tag only after
  // the final call. The kind byte is authenticated too, so changing it makes the token fail to
  // open.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data() + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, out.data(), 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), int(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + 1 + kNonceLen, &n, plain.data(), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 1 + kNonceLen + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), out.data() + out.size() - kTagLen) != 1) {
    return {};
  }
  return out;
}

bool ServerTokens::Unseal(std::span<const uint8_t> token, std::span<const uint8_t> ad, std::vector<uint8_t>* plain) const {
  // This also keeps the subtraction below from wrapping. Exactly 29 bytes is an empty plaintext,
  // which Open refuses by its own size test.
  if (token.size() < 1 + kNonceLen + kTagLen) return false;
  const size_t len = token.size() - 1 - kNonceLen - kTagLen;
  plain->resize(len);
  std::array<uint8_t, kTagLen> tag;
  std::copy_n(token.end() - kTagLen, kTagLen, tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // The plaintext is written before the tag is checked, so after false its content must not be
  // used.
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), token.data() + 1) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, token.data(), 1) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), int(ad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), plain->data(), &n, token.data() + 1 + kNonceLen, int(len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain->data() + n, &n) == 1;
}

// The server stores nothing for a Retry: both IDs travel in the token and come back through Open.
std::vector<uint8_t> ServerTokens::SealRetry(const AddrPort& client, const ConnectionID& original_dcid,
                                             const ConnectionID& retry_scid, int64_t now_ms) const {
  std::vector<uint8_t> p;
  PutU64(p, uint64_t(now_ms));
  PutCID(p, original_dcid);
  PutCID(p, retry_scid);
  return Seal(kKindRetry, p, AddressData(client, true));
}

std::vector<uint8_t> ServerTokens::SealNewToken(const IP& client, int64_t now_ms) const {
  std::vector<uint8_t> p;
  PutU64(p, uint64_t(now_ms));
  return Seal(kKindNewToken, p, AddressData(AddrPort(client, 0), false));
}

OpenedToken ServerTokens::Open(std::span<const uint8_t> token, const AddrPort& client, std::span<const uint8_t> dcid,
                               int64_t now_ms) {
  OpenedToken out;
  if (token.empty() || (token[0] != kKindRetry && token[0] != kKindNewToken)) return out;
  const bool retry = token[0] == kKindRetry;
  // Set ahead of the checks, so that each early return below reports a bad Retry token, while a
  // bad NEW_TOKEN token stays kNone.
  if (retry) out.kind = OpenedToken::kInvalidRetry;
  // The address is bound in as associated data: another address does not open.
  std::vector<uint8_t> plain;
  if (!Unseal(token, AddressData(client, retry), &plain) || plain.size() < 8) return out;
  const int64_t issued = int64_t(GetU64(plain.data()));
  std::span<const uint8_t> rest = std::span<const uint8_t>(plain).subspan(8);
  if (retry) {
    // No clock skew is allowed here: an age of 0 to 10,000 ms passes, 10,001 does not.
    if (issued > now_ms || now_ms - issued > kRetryTokenLifetimeMs) return out;
    // The IDs are read in the order SealRetry wrote them. They may be filled in even when the
    // result is kInvalidRetry, so callers must look at the kind first.
    if (!GetCID(rest, &out.original_dcid) || !GetCID(rest, &out.retry_scid) || !rest.empty() ||
        !(out.retry_scid == ConnectionID(dcid))) {
      return out;
    }
    out.kind = OpenedToken::kRetry;
    return out;
  }
  // Use comes last in the condition below because it records the ID: a token refused for its times
  // or for extra bytes takes no place in the register.
  const int64_t expires = issued + kNewTokenLifetimeMs;
  // The random nonce is the token's ID.
  if (issued > now_ms + kClockSkewMs || now_ms >= expires || !rest.empty() ||
      !used_.Use(token.subspan(1, kNonceLen), expires, now_ms)) {
    return out;
  }
  out.kind = OpenedToken::kNewToken;
  return out;
}

std::array<uint8_t, 16> StatelessResetToken(std::span<const uint8_t> key, std::span<const uint8_t> id) {
  // The key schedule's HMAC, whose libcrypto context is kept: a server makes several of
  // these per connection (one for each connection ID it issues).
  auto mac = tls::utls::crypto::Hmac(EVP_sha256(), key, id);
  std::array<uint8_t, 16> out;
  std::copy_n(mac.begin(), 16, out.begin());
  // Only half of the 32-byte MAC is handed out; the whole is wiped here.
  tls::utls::crypto::Cleanse(mac);
  return out;
}

}  // namespace engine::component::quic
