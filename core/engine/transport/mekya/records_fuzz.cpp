// Request and response bodies from a peer: the records of a whole body as the server parses
// them, and the same bytes read record by record as the client does from a stream.

#include "core/engine/transport/mekya/records.h"

namespace mk = engine::transport::mekya;

static int FuzzMekyaRecords(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  size_t whole = 0;
  (void)mk::ParseBundles(body, [&](std::span<const uint8_t> d) { whole += d.size() + 2; });
  size_t off = 0;
  mk::ReadExactly read = [&](std::span<uint8_t> b) -> engine::awaitable<engine::Result<void>> {
    if (off == size) co_return engine::ErrEOF;
    if (size - off < b.size()) {
      off = size;
      co_return engine::ErrUnexpectedEOF;
    }
    std::copy_n(data + off, b.size(), b.begin());
    off += b.size();
    co_return engine::Ok();
  };
  size_t streamed = 0;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    for (;;) {
      auto d = co_await mk::ReadPacketBundle(read);
      if (!d) break;
      streamed += d->size() + 2;
    }
  });
  // Both readings agree on the whole records.
  if (streamed != whole) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzMekyaRecords(data, size); }
