// The client's reading side: the response header (AEAD and legacy) and the body chunks of
// every security, with masking, padding and authenticated lengths. The first byte picks the
// settings. Raw inputs reach what is read before any tag is checked (lengths, the legacy
// header); sealed inputs are split into payloads that the server half seals the way a server
// would, so the chunk parser sees authenticated lengths and payloads the input chose.

#include <cstring>

#include "core/engine/transport/vmessproto/conn.h"
#include "core/engine/transport/vmessproto/testserver.h"
#include "tests/fuzz/fuzz_conn.h"

namespace vp = engine::transport::vmessproto;
using engine::awaitable;

namespace {

// Collects what the server half writes.
class FuzzCaptureConn final : public engine::Conn {
 public:
  awaitable<engine::Result<size_t>> Read(std::span<uint8_t>) override { co_return engine::ErrEOF; }
  awaitable<engine::Result<size_t>> Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
  engine::Result<void> Close() override { return engine::Ok(); }
  engine::NetAddr LocalAddr() const override { return {}; }
  engine::NetAddr RemoteAddr() const override { return {}; }
  engine::Result<void> SetReadDeadline(engine::SteadyTime) override { return engine::Ok(); }
  engine::Result<void> SetWriteDeadline(engine::SteadyTime) override { return engine::Ok(); }
  std::vector<uint8_t> bytes;
};

constexpr vp::Security kFuzzSecurities[] = {vp::Security::kAES128CFB, vp::Security::kAES128GCM,
                                            vp::Security::kChacha20Poly1305, vp::Security::kNone, vp::Security::kZero};

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  vp::RequestKeys keys;
  for (int i = 0; i < 16; ++i) {
    keys.key[size_t(i)] = uint8_t(i * 17 + 3);
    keys.iv[size_t(i)] = uint8_t(i * 29 + 5);
  }
  keys.responseAuth = 0x5a;
  keys.command = (sel & 0x80) ? vp::Command::kUDP : vp::Command::kTCP;
  vp::Security sec = kFuzzSecurities[(sel & 7) % 5];
  uint8_t option = vp::kOptChunkStream;
  if (sec != vp::Security::kAES128CFB) option |= vp::kOptChunkMasking;
  if (sel & 0x10) option |= vp::kOptGlobalPadding;
  if (sel & 0x20) option |= vp::kOptAuthenticatedLength;
  if (sec == vp::Security::kZero) {
    sec = vp::Security::kNone;
    option = 0;
  }
  keys.option = option;
  keys.security = sec;
  const bool aead = (sel & 8) != 0;
  auto respKey = vp::ResponseKey(keys.key, aead);
  auto respIV = vp::ResponseKey(keys.iv, aead);

  std::vector<uint8_t> wire;
  if (sel & 0x40) {
    // Sealed: each payload is a length byte and that many input bytes.
    auto capture = std::make_shared<FuzzCaptureConn>();
    vp::testserver::Request req;
    req.keys = keys;
    req.aead = aead;
    req.respKey = respKey;
    req.respIV = respIV;
    auto server = vp::testserver::ServerConn::New(capture, req);
    if (!server) return 0;
    engine::RunUntilComplete([&]() -> awaitable<void> {
      size_t at = 0;
      while (at < in.size()) {
        size_t n = std::min<size_t>(size_t(in[at]) * 64, in.size() - at - 1);
        std::vector<uint8_t> payload(in.begin() + long(at + 1), in.begin() + long(at + 1 + n));
        at += 1 + n;
        if (payload.empty()) continue;
        (void)co_await (*server)->Write(payload);
      }
    });
    wire = std::move(capture->bytes);
  } else {
    wire.assign(in.begin(), in.end());
  }

  auto w = vp::ChunkWriter::New(keys, keys.key, keys.iv);
  auto r = vp::ChunkReader::New(keys, respKey, respIV);
  if (!w || !r) return 0;
  auto input = std::make_shared<engine::fuzzing::InputConn>(wire, 1 + (size % 61));
  auto conn = std::make_shared<vp::StreamConn>(input, std::vector<uint8_t>{}, keys, aead, respKey, respIV, std::move(*w),
                                               std::move(*r), engine::NetAddr());
  std::vector<uint8_t> buf((sel & 0x80) ? 70000 : 1000);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    for (int i = 0; i < 256; ++i) {
      // No co_await inside ?: (GCC 12 destroys its temporaries twice).
      engine::Result<size_t> n = size_t(0);
      if (sel & 0x80) {
        n = co_await conn->ReadPacket(buf);
      } else {
        n = co_await conn->Read(buf);
      }
      if (!n) break;
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
