// The server half of the method library: a client stream's request (AEAD: salt, then the
// first chunks; 2022: salt, the fixed and the variable request header) and a client datagram
// (AEAD; 2022 with the AES separate header, and with XChaCha20), read by the service with
// fixed keys. The input is sealed here as a client would seal it, so the readers behind the
// cryptography see chosen plaintext: chunk lengths, header lengths, addresses, padding. The
// first byte picks method and form; the second the read size of streams. The handler closes
// every stream and datagram flow it is given.

#include <openssl/evp.h>

#include <chrono>
#include <cstring>

#include "core/engine/transport/shadowsocks/blake3/blake3.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/shadowsocks/method/service.h"
#include "core/engine/transport/shadowsocks/method/ss2022.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "tests/fuzz/fuzz_conn.h"

namespace ss = engine::transport::shadowsocks;
namespace method = ss::method;
using engine::awaitable;
using Bytes = std::vector<uint8_t>;

namespace {

const char* const kMethods[][2] = {
    {"aes-128-gcm", "fuzz-password"},
    {"chacha20-ietf-poly1305", "fuzz-password"},
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"none", ""},
};
constexpr size_t kMethodCount = std::size(kMethods);

std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
}

class Closer final : public method::ServiceHandler {
 public:
  awaitable<engine::Result<void>> NewConnection(engine::Context, engine::ConnPtr conn, method::ServiceMetadata) override {
    (void)conn->Close();
    co_return engine::Ok();
  }
  void NewPacket(engine::Context, method::PacketSessionPtr, engine::common::buf::Buffer payload,
                 method::ServiceMetadata) override {
    payload.Release();
  }
};

// Discards replies.
class NullPacketConn final : public engine::PacketConn {
 public:
  awaitable<engine::Result<engine::Datagram>> ReadFrom(std::span<uint8_t>) override { co_return engine::ErrNetClosing; }
  awaitable<engine::Result<size_t>> WriteTo(std::span<const uint8_t> b, engine::NetAddr) override { co_return b.size(); }
  engine::Result<void> Close() override { return engine::Ok(); }
  engine::NetAddr LocalAddr() const override { return engine::NetAddr("udp", engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 8388)); }
  engine::Result<void> SetReadDeadline(engine::SteadyTime) override { return engine::Ok(); }
  engine::Result<void> SetWriteDeadline(engine::SteadyTime) override { return engine::Ok(); }
};

// A salt of its own per input: the service refuses a salt it has seen.
Bytes FreshSalt(size_t n) {
  static uint64_t counter = 0;
  Bytes salt(n, 0x5a);
  uint64_t c = ++counter;
  std::memcpy(salt.data(), &c, std::min(n, sizeof c));
  return salt;
}

void PutU16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// Seals b[at, end) in place under aead with the nonce, appending the tag.
void SealTail(ss::shadowaead::AEAD& aead, uint8_t* nonce, Bytes& b, size_t at) {
  size_t n = b.size() - at;
  b.resize(b.size() + ss::shadowaead::kTagSize);
  (void)aead.Seal(nonce, b.data() + at, n);
  ss::shadowaead::Increment(nonce, aead.NonceSize());
}

ss::shadowaead::CipherPtr AEADCipher(const char* name, const char* password) {
  auto c = ss::core::PickCipher(name, {}, password);
  if (!c) return nullptr;
  auto* a = dynamic_cast<const ss::core::AeadCipher*>(c->get());
  return a ? a->cipher : nullptr;
}

std::shared_ptr<ss::shadowaead::AEAD> SessionAEAD(const method::Config2022& cfg, std::span<const uint8_t> salt) {
  uint8_t sub[32];
  ss::blake3::DeriveKey2("shadowsocks 2022 session subkey", cfg.UserKey(), salt, std::span(sub, cfg.keySize));
  auto a = cfg.NewAEAD(std::span(sub, cfg.keySize));
  if (!a) return nullptr;
  return std::shared_ptr<ss::shadowaead::AEAD>(std::move(*a));
}

// AEAD stream: the input as pieces of up to 255 bytes (a length byte, then bytes), each one chunk.
Bytes AEADStream(const ss::shadowaead::Cipher& c, std::span<const uint8_t> in) {
  Bytes out = FreshSalt(c.SaltSize());
  auto aead = c.Decrypter(std::span<const uint8_t>(out.data(), out.size()));
  if (!aead) return out;
  uint8_t nonce[ss::shadowaead::kMaxNonceSize] = {};
  size_t at = 0;
  while (at < in.size()) {
    const size_t want = in[at++];
    size_t n = std::min(want, in.size() - at);
    size_t head = out.size();
    PutU16(out, n);
    SealTail(**aead, nonce, out, head);
    head = out.size();
    out.insert(out.end(), in.begin() + at, in.begin() + at + n);
    SealTail(**aead, nonce, out, head);
    at += n;
  }
  return out;
}

// 2022 stream: salt, the fixed header (client type, the fixed time, the variable part's
// length) and the input as the variable header.
Bytes Stream2022(const method::Config2022& cfg, std::span<const uint8_t> in) {
  Bytes out = FreshSalt(cfg.keySize);
  auto aead = SessionAEAD(cfg, out);
  if (!aead) return out;
  uint8_t nonce[12] = {};
  size_t head = out.size();
  out.push_back(0);
  PutU64(out, 1700000000);
  PutU16(out, in.size());
  SealTail(*aead, nonce, out, head);
  head = out.size();
  out.insert(out.end(), in.begin(), in.end());
  SealTail(*aead, nonce, out, head);
  return out;
}

// One AEAD datagram: salt and the sealed input.
Bytes AEADPacket(const ss::shadowaead::Cipher& c, std::span<const uint8_t> in) {
  Bytes out = FreshSalt(c.SaltSize());
  auto aead = c.Decrypter(std::span<const uint8_t>(out.data(), out.size()));
  if (!aead) return out;
  uint8_t nonce[ss::shadowaead::kMaxNonceSize] = {};
  size_t head = out.size();
  out.insert(out.end(), in.begin(), in.end());
  SealTail(**aead, nonce, out, head);
  return out;
}

// One 2022 datagram from client session 1 with packet id 0: the client type and the fixed time,
// then the input (padding length, padding, address, payload).
Bytes Packet2022(const method::Config2022& cfg, std::span<const uint8_t> in) {
  Bytes hdr;
  PutU64(hdr, 1);
  PutU64(hdr, 0);
  Bytes body;
  if (!cfg.aes) body = hdr;
  body.push_back(0);
  PutU64(body, 1700000000);
  body.insert(body.end(), in.begin(), in.end());
  Bytes out;
  if (cfg.aes) {
    out.resize(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, cfg.UserKey().data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, hdr.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    auto aead = SessionAEAD(cfg, std::span<const uint8_t>(hdr.data(), 8));
    if (!aead) return out;
    uint8_t nonce[12];
    std::memcpy(nonce, hdr.data() + 4, 12);
    size_t head = out.size();
    out.insert(out.end(), body.begin(), body.end());
    SealTail(*aead, nonce, out, head);
  } else {
    out.assign(24, 0x44);
    auto aead = ss::shadowaead::NewXChacha20Poly1305(cfg.UserKey());
    if (!aead) return out;
    Bytes nonce(out.begin(), out.end());
    size_t head = out.size();
    out.insert(out.end(), body.begin(), body.end());
    SealTail(**aead, nonce.data(), out, head);
  }
  return out;
}

struct Fixture {
  method::ServicePtr services[kMethodCount];
  ss::shadowaead::CipherPtr aead[2];
  std::shared_ptr<const method::Config2022> cfg[2];
  Fixture() {
    auto handler = std::make_shared<Closer>();
    for (size_t i = 0; i < kMethodCount; ++i) {
      method::ServiceOptions o;
      o.now = FixedNow;
      // Every sweep ends every session; the target sweeps after each datagram.
      o.udpTimeout = engine::Duration::zero();
      o.sweepEvery = engine::Duration::zero();
      services[i] = *method::NewService(kMethods[i][0], kMethods[i][1], handler, o);
    }
    for (size_t i = 0; i < 2; ++i) {
      aead[i] = AEADCipher(kMethods[i][0], kMethods[i][1]);
      cfg[i] = *method::Parse2022(kMethods[2 + i][0], kMethods[2 + i][1], FixedNow);
    }
  }
};

}  // namespace

static int FuzzService(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Fixture f;
  const size_t which = data[0] % kMethodCount;
  const bool datagram = data[0] & 0x80;
  const size_t chunk = 1 + (data[1] & 0x3F) * 8;
  std::span<const uint8_t> in(data + 2, size - 2);
  Bytes wire;
  switch (which) {
    case 0:
    case 1: wire = datagram ? AEADPacket(*f.aead[which], in) : AEADStream(*f.aead[which], in); break;
    case 2:
    case 3: wire = datagram ? Packet2022(*f.cfg[which - 2], in) : Stream2022(*f.cfg[which - 2], in); break;
    default: wire.assign(in.begin(), in.end()); break;
  }
  auto& service = f.services[which];
  engine::RunUntilComplete([&]() -> awaitable<void> {
    const engine::NetAddr client("udp", engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 40000));
    if (datagram) {
      auto b = engine::common::buf::Buffer::FromPool(wire.size() + 1);
      b.Write(wire);
      method::ServiceMetadata m;
      m.protocol = "shadowsocks";
      m.source = client;
      service->NewPacket(engine::Context(), std::make_shared<NullPacketConn>(), std::move(b), std::move(m));
      // The datagram reached the handler before NewPacket returned; end its session.
      service->SweepIdle();
      co_return;
    }
    auto conn = std::make_shared<engine::fuzzing::InputConn>(wire, chunk);
    method::ServiceMetadata m;
    m.protocol = "shadowsocks";
    m.source = conn->RemoteAddr();
    (void)co_await service->NewConnection(engine::Context(), conn, std::move(m));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzService(data, size); }
