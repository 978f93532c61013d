// The engine's own TLS client against a scripted server: the input is the server's
// handshake messages (type, 3-byte length, body) in plaintext, handed over by a record layer
// that takes every secret without encrypting, so ServerHello, HelloRetryRequest,
// EncryptedExtensions, (compressed) Certificate, CertificateRequest, CertificateVerify and
// the TLS 1.2 messages reach the client's parsers directly. Messages left after the
// handshake stopped go to the post-handshake reader (NewSessionTicket, KeyUpdate) when the
// version is known. The first byte picks the hello profile. The client's randomness is
// fixed, so its session id (32 bytes of 0x11) and key shares are the same on every run.

#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"

namespace utls = engine::component::tls::utls;
using engine::awaitable;
using engine::Result;

namespace {

class ScriptedRecordLayer final : public utls::RecordLayer {
 public:
  explicit ScriptedRecordLayer(std::span<const uint8_t> in) : in_(in) {}

  Result<void> WriteHandshake(std::span<const uint8_t>) override { return engine::Ok(); }
  awaitable<Result<void>> Flush() override { co_return engine::Ok(); }
  awaitable<Result<std::span<const uint8_t>>> ReadHandshake() override { co_return Next(); }
  Result<void> SetReadSecret(utls::Level, uint16_t, std::span<const uint8_t>) override { return engine::Ok(); }
  Result<void> SetWriteSecret(utls::Level, uint16_t, std::span<const uint8_t>) override { return engine::Ok(); }
  awaitable<void> SendAlert(uint8_t) override { co_return; }
  Result<void> SetKeys12(uint16_t, std::span<const uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>,
                         std::span<const uint8_t>) override {
    keys12_ = true;
    return engine::Ok();
  }
  // The server's change_cipher_spec is taken to come with its keys.
  bool PeerChangedCipherSpec() const override { return keys12_; }

  Result<std::span<const uint8_t>> Next() {
    if (in_.size() - pos_ < 4) return engine::ErrEOF;
    size_t n = size_t(in_[pos_ + 1]) << 16 | size_t(in_[pos_ + 2]) << 8 | in_[pos_ + 3];
    if (in_.size() - pos_ - 4 < n) return engine::ErrUnexpectedEOF;
    auto msg = in_.subspan(pos_, 4 + n);
    pos_ += 4 + n;
    return msg;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool keys12_ = false;
};

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto profiles = utls::KnownProfiles();
  auto cfg = std::make_shared<utls::Config>();
  cfg->server_name = "fuzz.test";
  cfg->insecure_skip_verify = true;
  cfg->rand = [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0x11); };
  cfg->client_session_cache = std::make_shared<utls::ClientSessionCache>();
  const size_t pick = data[0] % (profiles.size() + 1);
  Result<utls::HelloSpec> spec = pick == 0 ? utls::DefaultSpec(*cfg) : utls::SpecFor(profiles[pick - 1]);
  if (!spec) return 0;
  auto hello = utls::BuildHello(*spec, *cfg);
  if (!hello) return 0;
  ScriptedRecordLayer rl(std::span<const uint8_t>(data + 1, size - 1));
  utls::ClientHandshake hs(cfg, rl, *hello, nullptr);
  engine::RunUntilComplete([&]() -> awaitable<void> { (void)co_await hs.Run(); });
  if (hs.State().version == utls::VersionTLS13) {
    for (int i = 0; i < 16; i++) {
      auto msg = rl.Next();
      if (!msg) break;
      bool reply = false;
      if (!hs.HandlePostHandshake(*msg, &reply)) break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
