// Answers to the delay tests' HEAD request, read for their status code (ConnClient::Head).
// The first byte picks the stream's read sizes.

#include "core/engine/component/http/http.h"
#include "tests/fuzz/fuzz_conn.h"

namespace http = engine::component::http;
using engine::awaitable;

static int HeadAnswerFuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(in, size_t(1) + data[0]);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    http::ConnClient client(conn, nullptr, std::chrono::seconds(5));
    auto first = co_await client.Head({}, "http://fuzz.example/", false);
    if (first) (void)co_await client.Head({}, "http://fuzz.example/", true);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return HeadAnswerFuzzOne(data, size); }
