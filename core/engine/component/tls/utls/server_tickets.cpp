// Session tickets of the server half: the session's state sealed with AES-256-GCM.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/server.h"

namespace engine::component::tls::utls {

namespace {

// First byte of the sealed plaintext. Open refuses any other value, so change it whenever the
// field layout in Seal changes.
constexpr uint8_t kTicketFormat = 2;
constexpr size_t kNonceLen = 12, kTagLen = 16;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

TicketState::~TicketState() {
  crypto::Cleanse(psk);
}

// Each sealer draws its own random key, so a ticket sealed under another sealer's key fails the
// tag check in Open.
TicketSealer::TicketSealer() { RAND_bytes(key_.data(), int(key_.size())); }
TicketSealer::~TicketSealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Gives nonce (12) | ciphertext | tag (16), or an empty vector on failure. Open reads the fields
// back in this same order and with the same widths, so change both together.
std::vector<uint8_t> TicketSealer::Seal(const TicketState& t) const {
  crypto::Bytes plain;
  crypto::Writer w(plain);
  w.U8(kTicketFormat);
  w.U16(t.cipher_suite);
  // The signed 64-bit time goes out as two 32-bit halves, high half first.
  w.U32(uint32_t(uint64_t(t.issued_ms) >> 32));
  w.U32(uint32_t(t.issued_ms));
  w.U32(t.age_add);
  w.Put(t.id);
  w.U8(t.early_data ? 1 : 0);
  w.Block(1, t.alpn);
  w.Block(2, t.server_name);
  w.Block(1, t.psk);
  w.Block(2, t.app_data);
  auto chain = w.Begin(3);
  for (const auto& der : t.client_chain) w.Block(3, der);
  w.End(chain);
  if (w.Overflowed()) {
    crypto::Cleanse(plain);
    return {};
  }
  std::vector<uint8_t> out(kNonceLen + plain.size() + kTagLen);
  // A fresh nonce for each ticket: GCM breaks down if one repeats under the same key.
  RAND_bytes(out.data(), int(kNonceLen));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // GCM ciphertext is as long as the plaintext, so 100 bytes of state make a 128-byte ticket with
  // the tag at offset 112.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &n, plain.data(), int(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + n, &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), out.data() + kNonceLen + plain.size()) == 1;
  crypto::Cleanse(plain);
  if (!ok) return {};
  return out;
}

std::optional<TicketState> TicketSealer::Open(std::span<const uint8_t> ticket) const {
  // Under 29 bytes there is no room for nonce, tag and one byte of state, and the subtraction
  // below could wrap.
  if (ticket.size() < kNonceLen + kTagLen + 1) return std::nullopt;
  const size_t len = ticket.size() - kNonceLen - kTagLen;
  crypto::Bytes plain(len);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  std::array<uint8_t, kTagLen> tag{};
  std::copy(ticket.end() - kTagLen, ticket.end(), tag.begin());
  // The tag has to be set before the final call, which is what checks it.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), ticket.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ticket.data() + kNonceLen, int(len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) == 1;
  if (!ok) {
    // The update call has already written plaintext that failed authentication, so it is wiped
    // too.
    crypto::Cleanse(plain);
    return std::nullopt;
  }
  crypto::Reader r(plain);
  TicketState t;
  uint8_t format = 0, early = 0;
  uint32_t hi = 0, lo = 0;
  std::span<const uint8_t> id, alpn, name, psk, app, chain;
  // Stops at the first field that fails; trailing bytes or an empty PSK also refuse the ticket.
  bool parsed = r.U8(&format) && format == kTicketFormat && r.U16(&t.cipher_suite) && r.U32(&hi) && r.U32(&lo) &&
                r.U32(&t.age_add) && r.Bytes(t.id.size(), &id) && r.U8(&early) && r.Block(1, &alpn) &&
                r.Block(2, &name) && r.Block(1, &psk) && r.Block(2, &app) && r.Block(3, &chain) && r.Empty() &&
                !psk.empty();
  for (crypto::Reader c(chain); parsed && !c.Empty();) {
    std::span<const uint8_t> der;
    parsed = c.Block(3, &der);
    if (parsed) t.client_chain.emplace_back(der.begin(), der.end());
  }
  if (parsed) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined: hi 1 and lo 5
    // give 0x100000005.
    t.issued_ms = int64_t(uint64_t(hi) << 32 | lo);
    std::copy(id.begin(), id.end(), t.id.begin());
    t.early_data = early == 1;
    t.alpn.assign(alpn.begin(), alpn.end());
    t.server_name.assign(name.begin(), name.end());
    t.psk.assign(psk.begin(), psk.end());
    t.app_data.assign(app.begin(), app.end());
  }
  // The spans above point into this buffer, so it is wiped only after their bytes are copied out.
  crypto::Cleanse(plain);
  if (!parsed) return std::nullopt;
  return t;
}

}  // namespace engine::component::tls::utls
