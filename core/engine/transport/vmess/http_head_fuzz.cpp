// HTTP/1.1 heads from the peer: the bounded line reader, then the response head (the
// carriers' answers) or the request head (the WebSocket server side). The first byte picks the
// parser and the read sizes.

#include "core/engine/transport/vmess/head.h"
#include "tests/fuzz/fuzz_conn.h"

namespace vmess = engine::transport::vmess;
using engine::awaitable;

static int HttpHeadFuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(in, 1 + (data[0] >> 2));
  engine::common::net::BufReader r(conn);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto lines = co_await vmess::ReadHeadLines(r, data[0] & 2 ? 512 : vmess::kMaxHeadBytes);
    if (!lines) co_return;
    if (data[0] & 1) (void)vmess::ParseRequestHead(*lines);
    else (void)vmess::ParseResponseHead(*lines);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return HttpHeadFuzzOne(data, size); }
