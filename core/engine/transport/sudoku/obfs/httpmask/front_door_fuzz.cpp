// The tunnel server's front door on arbitrary first bytes, with and without
// pass-through on reject, in every server mode.
//
// A connection handed on replays exactly the bytes the client sent, in order;
// one the front door answered got one complete HTTP/1.1 response head first.

#include <cstdlib>
#include <string_view>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/obfs/httpmask/server.h"

namespace httpmask = engine::transport::sudoku::httpmask;

namespace {

// Time passes at once: sessions the input opened are reaped as soon as their
// reaper looks.
struct InstantClock {
  engine::SteadyTime t = engine::SteadyClock::now();
  httpmask::Clock clock{[this] { return t; },
                        [this](engine::SteadyTime until, httpmask::Signal) -> engine::awaitable<void> {
                          if (until > t) t = until;
                          co_await engine::Yield();
                        }};
};

// One input through the front door; the checks abort on a broken promise.
engine::awaitable<void> runOne(httpmask::TunnelServerPtr ts, std::vector<uint8_t> input, bool passThrough) {
  auto c = std::make_shared<engine::ScriptedConn>(input);
  auto r = co_await ts->HandleConn(c);
  if (r.outcome == httpmask::HandleOutcome::OutcomePassThrough) {
    if (!r.conn || r.err) std::abort();
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await r.conn->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf, buf + *n);
    }
    if (got != input) std::abort();
    if (httpmask::IsHTTPMaskRejected(r.conn.get()) && !passThrough) std::abort();
  } else if (r.outcome == httpmask::HandleOutcome::OutcomeConsumed && !c->output.empty()) {
    const std::string_view out(reinterpret_cast<const char *>(c->output.data()), c->output.size());
    if (!out.starts_with("HTTP/1.1 ") || out.find("\r\n\r\n") == std::string_view::npos) std::abort();
  } else if (r.outcome == httpmask::HandleOutcome::OutcomeTunnel) {
    if (!r.conn) std::abort();
    (void)r.conn->Close();
  }
  // Let reapers and downloads the input started finish.
  for (int i = 0; i < 8; ++i) co_await engine::Yield();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static const char *kModes[] = {"stream", "poll", "auto", "legacy"};
  const uint8_t ctl = data[0];
  std::vector<uint8_t> input(data + 1, data + size);
  static InstantClock clock;
  httpmask::TunnelServerSettings s;
  s.mode = kModes[ctl & 3];
  s.pathRoot = (ctl & 4) ? "edge" : "";
  s.passThroughOnReject = (ctl & 8) != 0;
  s.pullReadTimeout = std::chrono::milliseconds(1);
  s.clock = &clock.clock;
  auto ts = httpmask::NewTunnelServer(s);
  const bool passThrough = s.passThroughOnReject;
  engine::RunUntilComplete([ts, &input, passThrough] { return runOne(ts, input, passThrough); });
  return 0;
}
