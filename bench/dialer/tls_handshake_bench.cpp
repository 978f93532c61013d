// TLS 1.3 full handshakes per second against one openssl s_server: our TLS layer (a fresh
// TCP connection and handshake each time, one after another) and openssl s_time -new, in
// alternating rounds of the same length, in the same run (each round printed, the median
// ratio last).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/dialer/openssl_peers.h"
#include "bench/rounds.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace zup::interop::dialer;
namespace stdtls = engine::component::tls::stdtls;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRound = std::chrono::seconds(3);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Handshakes of our client during one round.
double OurRate(uint16_t port) {
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->insecure_skip_verify = true;
  cfg->min_version = stdtls::VersionTLS13;
  long count = 0, failed = 0;
  auto start = Clock::now();
  RunUntilComplete([&]() -> awaitable<void> {
    auto until = Clock::now() + kRound;
    while (Clock::now() < until) {
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      if (!raw) {
        failed++;
        continue;
      }
      auto c = co_await stdtls::ClientTLS({}, *raw, cfg);
      if (!c) {
        failed++;
        continue;
      }
      (void)(*c)->Close();
      count++;
    }
  });
  double secs = Seconds(Clock::now() - start);
  if (failed) std::fprintf(stderr, "our client: %ld failed handshakes\n", failed);
  return count / secs;
}

}  // namespace

int main() {
  TempDir dir;
  auto server = zup::bench::StartSServer(dir);
  if (!server.peer) return 1;
  const uint16_t port = server.port;
  zup::bench::RatioRounds rounds("tls_handshake_vs_openssl");
  bool failed = false;
  zup::bench::Alternate([&] { return OurRate(port); },
                        [&] { return zup::bench::STimeHandshakeRate(port, kRound, dir.path() + "/s_time.log"); },
                        [&](double ours, double theirs) {
                          if (theirs <= 0) {
                            failed = true;
                            return;
                          }
                          rounds.Add(ours / theirs, "stdtls %.0f handshakes/s, openssl s_time %.0f handshakes/s", ours,
                                     theirs);
                        });
  if (failed) {
    std::fprintf(stderr, "openssl s_time gave no figure\n");
    return 1;
  }
  rounds.PrintMedian();
  return 0;
}
