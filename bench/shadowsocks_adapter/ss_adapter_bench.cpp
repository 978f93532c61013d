#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/adapters/cpu_time.h"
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
constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Throughput (best of the rounds) and client CPU per MiB (least of the rounds): our whole
// process, ss-local's utime + stime (curl not counted).
struct Figures {
  double ours = 0, local = 0;
  double oursCpu = 1e99, localCpu = 1e99;
};

double CpuMsPerMiB(double cpu) { return cpu * 1000 / double(kBody >> 20); }

awaitable<Figures> Run(std::string method, uint16_t target) {
  Figures f;
  uint16_t ssPort = FreePort(), localPort = FreePort();
  Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench", "-m", method}, ssPort);
  std::string why;
  zup::interop::dialer::TempDir logs;
  auto local = zup::interop::dialer::Peer::Start({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-b",
                                                  "127.0.0.1", "-l", std::to_string(localPort), "-k", "bench", "-m", method},
                                                 "127.0.0.1", localPort, logs.path() + "/ss-local.log", &why);
  if (!ss.Ready() || !local) {
    std::printf("%s: ss-server or ss-local did not start\n", method.c_str());
    co_return f;
  }
  ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = ssPort;
  o.Cipher = method;
  o.Password = "bench";
  auto a = NewShadowSocks(o);
  if (!a) co_return f;
  {
    for (int round = 0; round < kRounds; ++round) {
      auto m = std::make_shared<Metadata>();
      m->DstIP = IP::MustParse("127.0.0.1");
      m->DstPort = target;
      double cpu0 = zup::bench::SelfCPU();
      auto t0 = std::chrono::steady_clock::now();
      auto c = co_await (*a)->DialContext({}, m);
      if (!c) co_return f;
      size_t got = co_await zup::bench::FetchHttpBody(*c);
      double s = Seconds(std::chrono::steady_clock::now() - t0);
      if (got >= kBody) {
        f.ours = std::max(f.ours, kBody / s / 1e6);
        f.oursCpu = std::min(f.oursCpu, CpuMsPerMiB(zup::bench::SelfCPU() - cpu0));
      }

      std::string cmd = "curl -s -o /dev/null --socks5 127.0.0.1:" + std::to_string(localPort) +
                        " http://127.0.0.1:" + std::to_string(target) + "/";
      double lcpu0 = zup::bench::ProcessCPU(local->pid());
      auto t1 = std::chrono::steady_clock::now();
      const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
      int rc = co_await RunBlocking([line] { return std::system(line); });
      double s2 = Seconds(std::chrono::steady_clock::now() - t1);
      if (rc == 0) {
        f.local = std::max(f.local, kBody / s2 / 1e6);
        f.localCpu = std::min(f.localCpu, CpuMsPerMiB(zup::bench::ProcessCPU(local->pid()) - lcpu0));
      }
    }
  }
  std::printf("%s ss adapter: %.1f MB/s, %.2f ms CPU per MiB; ss-local: %.1f MB/s, %.2f ms CPU per MiB (best of %d, %zu MiB)\n",
              method.c_str(), f.ours, f.oursCpu, f.local, f.localCpu, kRounds, kBody >> 20);
  co_return f;
}

}  // namespace

int main() {
  // The body comes from nginx (sendfile), so the CPU of this process is the client's alone.
  zup::interop::dialer::TempDir dir;
  {
    std::ofstream f(dir.path() + "/body", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t i = 0; i < (kBody >> 20); i++) f.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string why;
  uint16_t port = FreePort();
  engine::transport::carrier_interop::NginxFront nginx(
      "SS Bench Body Root",
      " sendfile on;\n keepalive_timeout 0;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " +
          dir.path() + ";\n  location / { try_files /body =404; }\n }\n",
      port, &why);
  if (!nginx.peer) {
    std::printf("nginx: %s\n", why.c_str());
    return 1;
  }
  Figures chacha, aes;
  bool ok = RunFor(900s, [&]() -> awaitable<void> {
    std::string c = "chacha20-ietf-poly1305", g = "aes-128-gcm";
    chacha = co_await Run(c, port);
    aes = co_await Run(g, port);
  });
  if (!ok || aes.ours == 0 || aes.local == 0 || chacha.ours == 0 || chacha.local == 0) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  std::printf("ss_adapter_vs_ss_local_chacha20poly1305: %.2f\n", chacha.ours / chacha.local);
  std::printf("ss_adapter_vs_ss_local_aes128gcm: %.2f\n", aes.ours / aes.local);
  std::printf("ss_aes128gcm_cpu_ss_local_over_ours: %.2f\n", aes.localCpu / aes.oursCpu);
  return 0;
}
