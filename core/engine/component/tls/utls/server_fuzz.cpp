// The own TLS 1.3 server against a fuzzed client: the input is the first ClientHello message
// (type, 3-byte length, body), then the client's later handshake messages (a second hello
// after a HelloRetryRequest, a Finished), handed over by a record layer that takes every
// secret without encrypting. The server's certificate is one fixed Ed25519 key; it makes
// session tickets and takes early data, so the hello's pre_shared_key is judged too; it
// holds an ECH key (an outer hello's extension is read and tried) and asks for a client
// certificate (the client's Certificate and CertificateVerify are read). The input is also
// taken as an outer hello and an EncodedClientHelloInner, split at its first byte's value.

#include <openssl/evp.h>

#include "core/engine/component/tls/utls/internal.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/utls.h"

namespace utls = engine::component::tls::utls;
using engine::awaitable;
using engine::Result;

namespace {

class ServerScript final : public utls::RecordLayer {
 public:
  explicit ServerScript(std::span<const uint8_t> in) : in_(in) {}
  Result<void> WriteHandshake(std::span<const uint8_t>) override { return engine::Ok(); }
  awaitable<Result<void>> Flush() override { co_return engine::Ok(); }
  awaitable<Result<std::span<const uint8_t>>> ReadHandshake() override { co_return Next(); }
  Result<void> SetReadSecret(utls::Level, uint16_t, std::span<const uint8_t>) override { return engine::Ok(); }
  Result<void> SetWriteSecret(utls::Level, uint16_t, std::span<const uint8_t>) override { return engine::Ok(); }
  awaitable<void> SendAlert(uint8_t) override { co_return; }
  Result<std::span<const uint8_t>> Next() {
    if (in_.size() - pos_ < 4) return engine::ErrEOF;
    const size_t n = size_t(in_[pos_ + 1]) << 16 | size_t(in_[pos_ + 2]) << 8 | in_[pos_ + 3];
    if (in_.size() - pos_ - 4 < n) return engine::ErrUnexpectedEOF;
    auto msg = in_.subspan(pos_, 4 + n);
    pos_ += 4 + n;
    return msg;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

std::shared_ptr<EVP_PKEY> FixedKey() {
  static const uint8_t seed[32] = {7};
  static std::shared_ptr<EVP_PKEY> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed),
                                     EVP_PKEY_free);
  return k;
}

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  auto cfg = std::make_shared<utls::ServerConfig>();
  cfg->next_protos = {"h2", "http/1.1"};
  cfg->rand = [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0x22); };
  static const auto sealer = std::make_shared<utls::TicketSealer>();
  cfg->tickets = sealer;
  cfg->early_data = true;
  cfg->get_certificate = [](const utls::ParsedClientHello&) -> Result<utls::ServerCertificate> {
    utls::ServerCertificate c;
    c.chain = {std::vector<uint8_t>(64, 0x30)};
    c.key = FixedKey();
    return c;
  };
  cfg->client_auth = engine::component::tls::stdtls::ClientAuthType::RequestClientCert;
  cfg->get_encrypted_client_hello_keys = [](const engine::component::tls::stdtls::ClientHelloInfo&) {
    // Config ID 1, X25519, HKDF-SHA256 with AES-128-GCM, public name "p.test".
    engine::component::tls::stdtls::EncryptedClientHelloKey k;
    k.Config = {0xfe, 0x0d, 0x00, 0x35, 0x01, 0x00, 0x20, 0x00, 0x20};
    k.Config.insert(k.Config.end(), 32, 0x09);
    k.Config.insert(k.Config.end(), {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 'p', '.', 't', 'e', 's', 't', 0x00, 0x00});
    k.PrivateKey.assign(32, 0x05);
    k.SendAsRetry = true;
    return Result<std::vector<engine::component::tls::stdtls::EncryptedClientHelloKey>>(std::vector{k});
  };
  if (size > 1) {
    const size_t cut = std::min<size_t>(size - 1, data[0]) + 1;
    (void)utls::internal::RebuildInnerHello(std::span<const uint8_t>(data + 1, cut - 1),
                                            std::span<const uint8_t>(data + cut, size - cut));
  }
  // The input as a ticket of ours too: opened or refused, never read past its end.
  (void)sealer->Open(std::span<const uint8_t>(data, size));
  ServerScript rl(std::span<const uint8_t>(data, size));
  utls::ServerHandshake hs(cfg, rl);
  engine::RunUntilComplete([&]() -> awaitable<void> { (void)co_await hs.Run(); });
  if (hs.State().handshake_complete) {
    (void)hs.NewSessionTicket();
    for (int i = 0; i < 8; i++) {
      auto msg = rl.Next();
      if (!msg) break;
      bool reply = false;
      if (!hs.HandlePostHandshake(*msg, &reply)) break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
