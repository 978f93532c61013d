// Incoming requests through the XHTTP handler: the request line, header fields (cookies,
// padding, session and sequence fields, payload chunks) and a body come from the input; the
// first byte picks the placements. The handler must answer every request without fault,
// with one of the statuses it has, and a request outside the configured path with 404.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/transport/xhttp/server.h"
#include "core/engine/transport/xhttp/testing.h"

using namespace engine;
using namespace engine::transport::xhttp;

namespace {

// Spreads the bits of one byte over the settings: bits 0-1 place the session, 2-3 the sequence,
// 4-5 the data, 6 switches the obfs mode and 7 the padding style. For 0x9B that is "header",
// "cookie", "auto", mode off, and "header" with "tokenish".
Config ConfigFor(uint8_t pick) {
  static const char* kPlacements[] = {"path", "query", "cookie", "header"};
  static const char* kData[] = {"body", "auto", "header", "cookie"};
  Config c;
  c.Path = "/x";
  c.SessionPlacement = kPlacements[pick & 3];
  c.SeqPlacement = kPlacements[(pick >> 2) & 3];
  c.UplinkDataPlacement = kData[(pick >> 4) & 3];
  c.UplinkDataKey = "d";
  c.XPaddingObfsMode = pick & 0x40;
  c.XPaddingKey = "p";
  c.XPaddingHeader = "X-P";
  c.XPaddingPlacement = (pick & 0x80) ? "header" : "queryInHeader";
  c.XPaddingMethod = (pick & 0x80) ? "tokenish" : "";
  c.XPaddingBytes = "1-200";
  // Low limits let short inputs reach the size and buffering checks.
  c.ScMaxEachPostBytes = "64";
  c.ScMaxBufferedPosts = "2";
  return c;
}

// Closes the accepted connection at once, so no tunnel stays open behind a request.
awaitable<void> Drop(ConnPtr c) {
  (void)c->Close();
  co_return;
}

// Fails immediately instead of waiting, so timed steps cost the run no time.
awaitable<Result<void>> NoSleep(Context, Duration) { co_return ErrCanceled; }

awaitable<void> ServeOne(Config cfg, std::string in_text) {
  // The views below point into in_text, which is taken by value so that it lives in the coroutine
  // frame across suspensions.
  std::string_view in = in_text;
  auto h = NewServerHandler(cfg, Drop, nullptr, ServerOptions{NoSleep});
  if (!h) co_return;
  // The first blank line splits head from body. Without one, substr takes the whole input as head
  // and the body is empty.
  size_t end = in.find("\n\n");
  std::string_view head = in.substr(0, end);
  std::string body(end == std::string_view::npos ? std::string_view() : in.substr(end + 2));
  size_t nl = head.find('\n');
  std::string_view line = head.substr(0, nl);
  head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  size_t sp = line.find(' ');
  httpserver::HeaderList fields;
  while (!head.empty()) {
    nl = head.find('\n');
    std::string_view f = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    size_t colon = f.find(':');
    // A line without a colon is skipped rather than ending the head.
    if (colon == std::string_view::npos) continue;
    std::string_view v = f.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    fields.emplace_back(std::string(f.substr(0, colon)), std::string(v));
  }
  httpserver::Request req = testing::NewRequest(std::string(line.substr(0, sp)),
                                                sp == std::string_view::npos ? "/" : std::string(line.substr(sp + 1)),
                                                std::move(fields));
  auto fb = std::make_shared<testing::FakeBody>();
  fb->Feed(body);
  fb->End();
  req.stream = fb;
  // Worked out before the handler receives the request, so the check below does not depend on what
  // it does to it.
  const bool inside = req.path.starts_with(cfg.NormalizedPath());
  auto [ctx, cancel] = WithCancel(Context());
  cancel();  // streaming routes return at once
  req.ctx = ctx;
  testing::FakeWriter w;
  co_await ServerHandler::ServeHTTP(*h, req, w);
  w.Finish();
  static constexpr int kStatuses[] = {200, 400, 404, 409, 413, 500};
  if (std::find(std::begin(kStatuses), std::end(kStatuses), w.status) == std::end(kStatuses)) std::abort();
  // The rule runs one way: a path inside the prefix may get 404 as well.
  if (!inside && w.status != 404) std::abort();
}

}  // namespace

// The first byte is the pick, so an empty input has nothing to run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Config cfg = ConfigFor(data[0]);
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  RunUntilComplete([cfg, in]() { return ServeOne(cfg, in); });
  return 0;
}
