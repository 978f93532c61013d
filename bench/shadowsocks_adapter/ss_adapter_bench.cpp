/*
 * Compares our in-process Shadowsocks adapter with ss-local driven by curl, both downloading the
 * same nginx file through one ss-server. main writes the file, starts nginx and calls Run once per
 * cipher. Run starts the two Shadowsocks programs and alternates the two kinds of fetch, recording
 * a throughput ratio and a CPU ratio per round. Medians are printed only when both ciphers
 * finished.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/adapters/cpu_time.h"
#include "bench/async_rounds.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/core/interop/peer.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;
using engine::transport::shadowsocks::interop::FreePort;
using engine::transport::shadowsocks::interop::Peer;

namespace {

constexpr size_t kBody = 256u << 20;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes CPU seconds for one whole body: 0.512 s over 256 MiB is 2.0 ms per MiB.
double CpuMsPerMiB(double cpu) { return cpu * 1000 / double(kBody >> 20); }

// One fetch's throughput and client CPU per MiB (our whole process, or ss-local's utime +
// stime; curl not counted); zero throughput when it failed.
struct Fetch {
  double mbps = 0, cpu = 0;
};

// The rounds of one method: our adapter and ss-local (through curl) alternate, each round's
// throughput ratio goes to `rate` and its CPU ratio (ss-local's over ours) to `cpu`. False
// when a side did not start or a fetch failed.
awaitable<bool> Run(std::string method, uint16_t target, zup::bench::RatioRounds& rate, zup::bench::RatioRounds& cpu) {
  uint16_t ssPort = FreePort(), localPort = FreePort();
  Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench", "-m", method}, ssPort);
  std::string why;
  // Declared before the ss-local peer, so the directory holding its log is removed only after the
  // peer is gone.
  zup::interop::dialer::TempDir logs;
  auto local = zup::interop::dialer::Peer::Start({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-b",
                                                  "127.0.0.1", "-l", std::to_string(localPort), "-k", "bench", "-m", method},
                                                 "127.0.0.1", localPort, logs.path() + "/ss-local.log", &why);
  if (!ss.Ready() || !local) {
    std::printf("%s: ss-server or ss-local did not start\n", method.c_str());
    co_return false;
  }
  ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = ssPort;
  o.Cipher = method;
  o.Password = "bench";
  auto a = NewShadowSocks(o);
  if (!a) co_return false;
  // This lambda and the ones below capture Run's locals by reference. That holds because Run
  // awaits them to the end in AlternateAsync, so its frame stays alive meanwhile.
  auto adapter = [&]() -> awaitable<Fetch> {
    auto m = std::make_shared<Metadata>();
    m->DstIP = IP::MustParse("127.0.0.1");
    m->DstPort = target;
    double cpu0 = zup::bench::SelfCPU();
    // Timing starts before the dial, so connecting to ss-server is part of the figure, just as
    // curl's connection is on the other side.
    auto t0 = std::chrono::steady_clock::now();
    auto c = co_await (*a)->DialContext({}, m);
    if (!c) co_return Fetch{};
    size_t got = co_await zup::bench::FetchHttpBody(*c);
    double s = Seconds(std::chrono::steady_clock::now() - t0);
    // A short body is reported as the zero Fetch, which round below turns into a failure.
    if (got < kBody) co_return Fetch{};
    co_return Fetch{kBody / s / 1e6, CpuMsPerMiB(zup::bench::SelfCPU() - cpu0)};
  };
  const std::string cmd = "curl -s -o /dev/null --socks5 127.0.0.1:" + std::to_string(localPort) +
                          " http://127.0.0.1:" + std::to_string(target) + "/";
  auto ssLocal = [&]() -> awaitable<Fetch> {
    // Only ss-local's process is read, before and after the fetch, so the difference is what this
    // download cost it.
    double lcpu0 = zup::bench::ProcessCPU(local->pid());
    auto t1 = std::chrono::steady_clock::now();
    const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
    // std::system blocks until curl exits, so it runs on a pool thread and leaves the event loop
    // free. The elapsed time includes starting the shell and curl.
    int rc = co_await RunBlocking([line] { return std::system(line); });
    double s = Seconds(std::chrono::steady_clock::now() - t1);
    if (rc != 0) co_return Fetch{};
    co_return Fetch{kBody / s / 1e6, CpuMsPerMiB(zup::bench::ProcessCPU(local->pid()) - lcpu0)};
  };
  auto round = [&](const Fetch& ours, const Fetch& theirs) {
    // Checked before either Add, so no division by a zero rate takes place and both series stay
    // equally long.
    if (ours.mbps == 0 || theirs.mbps == 0) {
      std::printf("%s: a fetch failed (ss adapter %.1f MB/s, ss-local %.1f MB/s)\n", method.c_str(), ours.mbps,
                  theirs.mbps);
      return false;
    }
    rate.Add(ours.mbps / theirs.mbps, "%s ss adapter %.1f MB/s, ss-local %.1f MB/s (%zu MiB)", method.c_str(), ours.mbps,
             theirs.mbps, kBody >> 20);
    // The ratio is inverted compared with the throughput one, so above 1 is in our favour in both:
    // 3.0 ms for ss-local over 2.0 ms for ours gives 1.50. If no CPU time was measured for our
    // side, 0 is recorded instead of a division by zero.
    cpu.Add(ours.cpu > 0 ? theirs.cpu / ours.cpu : 0.0, "%s ss adapter %.2f ms CPU per MiB, ss-local %.2f ms CPU per MiB",
            method.c_str(), ours.cpu, theirs.cpu);
    return true;
  };
  co_return co_await zup::bench::AlternateAsync(adapter, ssLocal, round);
}

}  // namespace

int main() {
  // The body comes from nginx (sendfile), so the CPU of this process is the client's alone.
  zup::interop::dialer::TempDir dir;
  {
    // The inner scope closes the stream, and so flushes the file, before nginx starts to serve it.
    // 256 writes of 1 MiB make up kBody.
    std::ofstream f(dir.path() + "/body", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t i = 0; i < (kBody >> 20); i++) f.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string why;
  uint16_t port = FreePort();
  // try_files answers any path with the same file. keepalive_timeout 0 makes nginx close the
  // connection after each response, so a fetch does not leave an idle connection behind.
  engine::transport::carrier_interop::NginxFront nginx(
      "SS Bench Body Root",
      " sendfile on;\n keepalive_timeout 0;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " +
          dir.path() + ";\n  location / { try_files /body =404; }\n }\n",
      port, &why);
  if (!nginx.peer) {
    std::printf("nginx: %s\n", why.c_str());
    return 1;
  }
  zup::bench::RatioRounds chacha("ss_adapter_vs_ss_local_chacha20poly1305"), aes("ss_adapter_vs_ss_local_aes128gcm");
  zup::bench::RatioRounds chachaCpu("ss_chacha20poly1305_cpu_ss_local_over_ours"),
      aesCpu("ss_aes128gcm_cpu_ss_local_over_ours");
  bool complete = false;
  // The ciphers run one after the other, and a failure in the first skips the second. complete
  // becomes true only through the last step, so it covers both.
  bool ok = RunFor(900s, [&]() -> awaitable<void> {
    if (!co_await Run("chacha20-ietf-poly1305", port, chacha, chachaCpu)) co_return;
    complete = co_await Run("aes-128-gcm", port, aes, aesCpu);
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  // The CPU medians come first and the throughput medians last, which leaves the AES throughput
  // ratio as the final line.
  chachaCpu.PrintMedian();
  aesCpu.PrintMedian();
  chacha.PrintMedian();
  aes.PrintMedian();
  return 0;
}
