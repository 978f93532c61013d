// Input from a peer through the three parsers of outside bytes: the first byte picks the
// client-frame reader (the server side's), the server-frame reader (the client's) or the
// Basic credentials text. The readers run over the rest in chunks of a drawn size, with a
// datagram buffer of a drawn size, until the input ends.
//
// Every frame read, whole or too long for the buffer, takes exactly its declared length
// and the 4-byte length field off the stream, so the next frame starts aligned. A datagram
// read whole, framed again by our own writer of that side, reads back as the same payload
// from the same address.

#include <algorithm>
#include <cstdlib>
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
    taken_ += n;
    co_return n;
  }
  void Close() override { in_ = {}; }
  size_t Taken() const { return taken_; }

 private:
  std::span<const uint8_t> in_;
  size_t chunk_;
  size_t taken_ = 0;
};

uint32_t Get32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

awaitable<engine::Result<engine::Datagram>> ReadOne(bool from_client, tt::BodyReader& r, std::span<uint8_t> b) {
  if (from_client) co_return co_await tt::ReadPacketFromClient(r, b);
  co_return co_await tt::ReadPacketFromServer(r, b);
}

// Frames payload to or from addr as our own writer of the other side does, and reads it back.
awaitable<void> CheckReframed(bool from_client, std::span<const uint8_t> payload, const engine::NetAddr& addr) {
  std::vector<uint8_t> frame(tt::kClientFrontHeadroom);
  if (from_client) {
    frame.resize(tt::PutClientHeader(frame, payload.size(), addr));
  } else {
    frame.resize(tt::kServerHeader);
    tt::PutServerHeader(std::span<uint8_t, tt::kServerHeader>(frame.data(), tt::kServerHeader), payload.size(), addr);
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  InputBody again(frame, frame.size());
  std::vector<uint8_t> out(payload.size());
  auto d = co_await ReadOne(from_client, again, out);
  if (!d || d->n != payload.size() || !(d->addr == addr) || !std::equal(payload.begin(), payload.end(), out.begin()) ||
      again.Taken() != frame.size()) {
    std::abort();
  }
}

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
  const bool from_client = mode == 0;
  engine::RunUntilComplete([&]() -> awaitable<void> {
    InputBody body(rest, chunk);
    std::vector<uint8_t> buf(room);
    for (int i = 0; i < 4096; i++) {
      const size_t start = body.Taken();
      auto d = co_await ReadOne(from_client, body, buf);
      const bool short_buffer = !d && engine::Is(d.error(), engine::ErrShortBuffer);
      if (!d && !short_buffer) break;
      if (body.Taken() != start + 4 + size_t(Get32(rest.subspan(start, 4)))) std::abort();
      if (d) co_await CheckReframed(from_client, std::span(buf.data(), d->n), d->addr);
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzTrustTunnelFrames(data, size); }
