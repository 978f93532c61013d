#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/core/interop/peer.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;
using engine::transport::shadowsocks::interop::FreePort;
using engine::transport::shadowsocks::interop::Peer;

namespace {

constexpr size_t kBody = 256u << 20;
constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
  double ours = 0, local = 0;
};

awaitable<Figures> Run(std::string method, uint16_t target) {
  Figures f;
  uint16_t ssPort = FreePort(), localPort = FreePort();
  Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench", "-m", method}, ssPort);
  Peer local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-b", "127.0.0.1", "-l",
              std::to_string(localPort), "-k", "bench", "-m", method},
             localPort);
  if (!ss.Ready() || !local.Ready()) {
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
      auto t0 = std::chrono::steady_clock::now();
      auto c = co_await (*a)->DialContext({}, m);
      if (!c) co_return f;
      size_t got = co_await zup::bench::FetchHttpBody(*c);
      double s = Seconds(std::chrono::steady_clock::now() - t0);
      if (got >= kBody) f.ours = std::max(f.ours, kBody / s / 1e6);

      std::string cmd = "curl -s -o /dev/null --socks5 127.0.0.1:" + std::to_string(localPort) +
                        " http://127.0.0.1:" + std::to_string(target) + "/";
      auto t1 = std::chrono::steady_clock::now();
      const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
      int rc = co_await RunBlocking([line] { return std::system(line); });
      double s2 = Seconds(std::chrono::steady_clock::now() - t1);
      if (rc == 0) f.local = std::max(f.local, kBody / s2 / 1e6);
    }
  }
  std::printf("%s ss adapter: %.1f MB/s, ss-local: %.1f MB/s (best of %d, %zu MiB)\n", method.c_str(), f.ours,
              f.local, kRounds, kBody >> 20);
  co_return f;
}

}  // namespace

int main() {
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  if (!lr) return 1;
  std::shared_ptr<TCPListener> l = std::move(*lr);
  uint16_t port = l->Addr().Port();
  Figures chacha, aes;
  bool ok = RunFor(900s, [&]() -> awaitable<void> {
    Spawn(zup::bench::ServeHttpBody(l, kBody));
    std::string c = "chacha20-ietf-poly1305", g = "aes-128-gcm";
    chacha = co_await Run(c, port);
    aes = co_await Run(g, port);
  });
  (void)l->Close();
  if (!ok || aes.ours == 0 || aes.local == 0 || chacha.ours == 0 || chacha.local == 0) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  std::printf("ss_adapter_vs_ss_local_chacha20poly1305: %.2f\n", chacha.ours / chacha.local);
  std::printf("ss_adapter_vs_ss_local_aes128gcm: %.2f\n", aes.ours / aes.local);
  return 0;
}
