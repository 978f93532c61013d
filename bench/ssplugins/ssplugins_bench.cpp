/*
 * Downloads a 256 MiB body from a local nginx through one ss-server with its WebSocket plug-in,
 * once by the adapter in this process and once by curl through ss-local, and compares throughput
 * and CPU time. main writes the body, starts nginx and hands its port to Run, which starts the
 * Shadowsocks processes and lets AlternateAsync drive the two kinds of download. Each download
 * yields a Fetch, whose zero throughput stands for failure. The medians are printed only if Run
 * returned true.
 */
#include <dirent.h>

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
#include "core/engine/transport/shadowsocks/core/interop/peer.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;
using engine::transport::shadowsocks::interop::FreePort;
using engine::transport::shadowsocks::interop::Peer;

namespace {

// Serves both as the size of the file written for nginx and as the least an adapter download must
// deliver to count.
constexpr size_t kBody = 256u << 20;
constexpr const char* kMethod = "chacha20-ietf-poly1305";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes CPU seconds for one whole body: 0.512 s over 256 MiB gives 2 ms per MiB.
double CpuMsPerMiB(double cpu) { return cpu * 1000 / double(kBody >> 20); }

// utime + stime of pid and of every live process below it (ss-local runs its plug-in as a
// child, which does the WebSocket work).
double TreeCPU(pid_t pid) {
  double t = zup::bench::ProcessCPU(pid);
  // Linux lists children per thread, under the thread that created them, so each thread of the
  // process has to be read to find them all.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  // If the process has gone or its directory cannot be read, its own time is still returned,
  // without children.
  if (!d) return t;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The file holds child pids separated by spaces; each one is followed recursively. A
    // difference between two calls is meaningful only while the same processes live through both.
    std::ifstream f(tasks + "/" + e->d_name + "/children");
    for (pid_t child; f >> child;) t += TreeCPU(child);
  }
  closedir(d);
  return t;
}

// mbps is in 10^6 bytes per second and cpu in milliseconds per MiB. A default Fetch, with mbps 0,
// reports a failed download.
struct Fetch {
  double mbps = 0, cpu = 0;
};

// Our adapter and ss-local (through curl) alternate over one ss-server with the plug-in; each
// round's throughput ratio goes to rate and its CPU ratio (ss-local's over ours) to cpu.
awaitable<bool> Run(uint16_t target, zup::bench::RatioRounds& rate, zup::bench::RatioRounds& cpu) {
  const uint16_t ssPort = FreePort(), localPort = FreePort();
  // The path and host given to the plug-in here must agree with those of ss-local and of the
  // adapter below, since both connect to this server.
  Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench", "-m", kMethod, "--plugin",
           "ss-v2ray-plugin", "--plugin-opts", "server;path=/ws;host=h.test"},
          ssPort);
  std::string why;
  // Declared before local, so the directory is removed only after the process logging into it has
  // been destroyed.
  zup::interop::dialer::TempDir logs;
  auto local = zup::interop::dialer::Peer::Start(
      {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-b", "127.0.0.1", "-l", std::to_string(localPort),
       "-k", "bench", "-m", kMethod, "--plugin", "ss-v2ray-plugin", "--plugin-opts", "path=/ws;host=h.test"},
      "127.0.0.1", localPort, logs.path() + "/ss-local.log", &why);
  if (!ss.Ready() || !local) {
    std::printf("ss-server or ss-local with v2ray-plugin did not start: %s %s\n", ss.Why().c_str(), why.c_str());
    co_return false;
  }
  ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = ssPort;
  o.Cipher = kMethod;
  o.Password = "bench";
  o.Plugin = "v2ray-plugin";
  o.PluginOpts = {{"mode", "websocket"}, {"host", "h.test"}, {"path", "/ws"}};
  auto a = NewShadowSocks(o);
  if (!a) {
    std::printf("adapter: %s\n", a.error().Message().c_str());
    co_return false;
  }
  auto adapter = [&]() -> awaitable<Fetch> {
    auto m = std::make_shared<Metadata>();
    m->DstIP = IP::MustParse("127.0.0.1");
    m->DstPort = target;
    // CPU and clock are read before the dial, so connection set-up counts here as it does in
    // curl's run.
    double cpu0 = zup::bench::SelfCPU();
    auto t0 = std::chrono::steady_clock::now();
    auto c = co_await (*a)->DialContext({}, m);
    if (!c) co_return Fetch{};
    size_t got = co_await zup::bench::FetchHttpBody(*c);
    double s = Seconds(std::chrono::steady_clock::now() - t0);
    (void)(*c)->Close();
    // A body cut short would make the speed look too high, so it counts as a failure.
    if (got < kBody) co_return Fetch{};
    co_return Fetch{kBody / s / 1e6, CpuMsPerMiB(zup::bench::SelfCPU() - cpu0)};
  };
  const std::string cmd = "curl -s -o /dev/null --socks5 127.0.0.1:" + std::to_string(localPort) +
                          " http://127.0.0.1:" + std::to_string(target) + "/";
  const pid_t localPid = local->pid();
  auto ssLocal = [&]() -> awaitable<Fetch> {
    // curl is started by this process and not by ss-local, so its CPU time stays out of this
    // figure, though its start-up is in the wall time.
    double lcpu0 = TreeCPU(localPid);
    auto t1 = std::chrono::steady_clock::now();
    const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
    // std::system blocks until curl ends, so it runs off the loop. cmd outlives the call because
    // this coroutine waits for the result.
    int rc = co_await RunBlocking([line] { return std::system(line); });
    double s = Seconds(std::chrono::steady_clock::now() - t1);
    if (rc != 0) co_return Fetch{};
    co_return Fetch{kBody / s / 1e6, CpuMsPerMiB(TreeCPU(localPid) - lcpu0)};
  };
  auto round = [&](const Fetch& ours, const Fetch& theirs) {
    // Checked before the divisions below, so a failed download neither enters the rounds nor
    // becomes a divisor.
    if (ours.mbps == 0 || theirs.mbps == 0) {
      std::printf("a fetch failed (ss adapter %.1f MB/s, ss-local %.1f MB/s)\n", ours.mbps, theirs.mbps);
      return false;
    }
    // Above 1 means the adapter is faster: 300 against 200 MB/s gives 1.5.
    rate.Add(ours.mbps / theirs.mbps, "v2ray-plugin mux: ss adapter %.1f MB/s, ss-local %.1f MB/s (%zu MiB)",
             ours.mbps, theirs.mbps, kBody >> 20);
    // Turned round against the throughput ratio, so above 1 again favours the adapter: 3 ms for
    // ss-local against 2 ms gives 1.5. A zero reading for the adapter gives 0 instead of a
    // division by zero.
    cpu.Add(ours.cpu > 0 ? theirs.cpu / ours.cpu : 0.0,
            "v2ray-plugin mux: ss adapter %.2f ms CPU per MiB, ss-local with its plug-in %.2f ms CPU per MiB",
            ours.cpu, theirs.cpu);
    return true;
  };
  co_return co_await zup::bench::AlternateAsync(adapter, ssLocal, round);
}

}  // namespace

int main() {
  // The body comes from nginx (sendfile), so the CPU of this process is the client's alone.
  zup::interop::dialer::TempDir dir;
  {
    // The enclosing block closes the stream, so the whole body is flushed to disk before nginx
    // starts.
    std::ofstream f(dir.path() + "/body", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t i = 0; i < (kBody >> 20); i++) f.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string why;
  uint16_t port = FreePort();
  engine::transport::carrier_interop::NginxFront nginx(
      "SS Plugins Bench Body Root",
      " sendfile on;\n keepalive_timeout 0;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " +
          dir.path() + ";\n  location / { try_files /body =404; }\n }\n",
      port, &why);
  if (!nginx.peer) {
    std::printf("nginx: %s\n", why.c_str());
    return 1;
  }
  zup::bench::RatioRounds rate("v2ray_plugin_ss_adapter_vs_ss_local"), cpu("v2ray_plugin_cpu_ss_local_over_ours");
  bool complete = false;
  // complete becomes true only when Run has gone through to its end, so a run that stops early
  // cannot reach the medians.
  bool ok = RunFor(900s, [&]() -> awaitable<void> { complete = co_await Run(port, rate, cpu); });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  rate.PrintMedian();
  cpu.PrintMedian();
  return 0;
}
