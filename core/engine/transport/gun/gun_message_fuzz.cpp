// gRPC messages from the peer through the gun reader, with the body handed out in short
// reads. The first byte picks the read sizes.

#include "core/engine/transport/gun/gun.h"
#include "tests/fuzz/fuzz_conn.h"

namespace gun = engine::transport::gun;
using engine::awaitable;

namespace gun_fuzz {
// Lets the scripted input connection serve as the message body that gun::Conn reads from.
class InputBody final : public gun::BodyReader {
 public:
  explicit InputBody(std::shared_ptr<engine::fuzzing::InputConn> c) : c_(std::move(c)) {}
  awaitable<engine::Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  engine::Result<void> Close() override { return c_->Close(); }

 private:
  std::shared_ptr<engine::fuzzing::InputConn> c_;
};
// Implements neither Closer nor Flusher, so the connection's casts to those give null and both
// steps are skipped.
class NullWriter final : public gun::BodyWriter {
 public:
  awaitable<engine::Result<void>> Write(std::span<const uint8_t>) override { co_return engine::Ok(); }
};
}  // namespace gun_fuzz

static int GunMessageFuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  // The upper six bits give a size of 1 to 64 and the lowest bit picks the buffer below: 0x0D
  // gives 4 and a 3-byte buffer, so payloads are also split across calls.
  auto input = std::make_shared<engine::fuzzing::InputConn>(in, 1 + (data[0] >> 2));
  auto body = std::make_shared<gun_fuzz::InputBody>(input);
  auto conn = std::make_shared<gun::Conn>(
      [body](engine::common::httputils::NetAddr*) -> awaitable<engine::Result<gun::BodyReaderPtr>> { co_return body; },
      std::make_shared<gun_fuzz::NullWriter>());
  std::vector<uint8_t> buf(data[0] & 1 ? 3 : 4096);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    // The bound ends the run even if reads keep succeeding; otherwise the first error, such as the
    // end of the input, stops it.
    for (int i = 0; i < 4096; i++) {
      auto r = co_await conn->Read(buf);
      if (!r) break;
    }
  });
  (void)conn->Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return GunMessageFuzzOne(data, size); }
