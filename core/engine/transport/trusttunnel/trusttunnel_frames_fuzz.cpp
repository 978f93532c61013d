// Input from a peer through the three parsers of outside bytes: the first byte picks the
// client-frame reader (the server side's), the server-frame reader (the client's) or the
// Basic credentials text. The readers run over the rest in chunks of a drawn size, with a
// datagram buffer of a drawn size, until the input ends.

#include <algorithm>
#include <vector>

#include "core/engine/transport/trusttunnel/conn.h"
#include "core/engine/transport/trusttunnel/service.h"

namespace tt = engine::transport::trusttunnel;
using engine::awaitable;

namespace {

class InputBody final : public tt::BodyReader {
 public:
  InputBody(std::span<const uint8_t> in, size_t chunk) : in_(in), chunk_(chunk) {}
  awaitable<engine::Result<size_t>> Read(std::span<uint8_t> b) override {
    if (in_.empty()) co_return engine::ErrEOF;
    size_t n = std::min({b.size(), in_.size(), chunk_});
    std::copy_n(in_.begin(), n, b.begin());
    in_ = in_.subspan(n);
    co_return n;
  }
  void Close() override { in_ = {}; }

 private:
  std::span<const uint8_t> in_;
  size_t chunk_;
};

int FuzzTrustTunnelFrames(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
  const size_t chunk = 1 + (data[1] & 0x3f);
  const size_t room = size_t(data[1] >> 6) * 700 + 1;
  std::span<const uint8_t> rest(data + 2, size - 2);
  if (mode == 2) {
    (void)tt::ParseBasicAuth(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
  }
  engine::RunUntilComplete([&]() -> awaitable<void> {
    InputBody body(rest, chunk);
    std::vector<uint8_t> buf(room);
    for (int i = 0; i < 4096; i++) {
      engine::Result<engine::Datagram> d = engine::ErrEOF;
      if (mode == 0) {
        d = co_await tt::ReadPacketFromClient(body, buf);
      } else {
        d = co_await tt::ReadPacketFromServer(body, buf);
      }
      if (!d && !engine::Is(d.error(), engine::ErrShortBuffer)) break;
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzTrustTunnelFrames(data, size); }
