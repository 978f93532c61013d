#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/adapters/cpu_time.h"
#include "bench/async_rounds.h"
#include "bench/child_process.h"
#include "core/engine/adapter/outbound/shadowsocksr.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/core/interop/peer.h"
#include "core/engine/transport/ssr/testserver/testserver.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;
using engine::transport::shadowsocks::interop::FreePort;
using engine::transport::shadowsocks::interop::Peer;
namespace testserver = engine::transport::ssr::testserver;

namespace {

constexpr size_t kBody = 256u << 20;
// Shared by the adapter options, the ss-server and ss-local commands and ServeHalf, which must all
// agree on the cipher.
constexpr const char* kMethod = "aes-256-cfb";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
// Turns the CPU seconds of one whole body into milliseconds per MiB: 1.28 s over 256 MiB gives 5.
double CpuMsPerMiB(double cpu) { return cpu * 1000 / double(kBody >> 20); }

// A default Fetch, with mbps 0, means that the download failed; the round callbacks test for it
// before dividing.
struct Fetch {
  double mbps = 0, cpu = 0;
};

// The password must stay the same as in the ss-server command and in ServeHalf; port, obfs and
// protocol choose which server is met.
ShadowSocksROption Opt(uint16_t port, std::string obfs, std::string protocol) {
  ShadowSocksROption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "bench";
  o.Cipher = kMethod;
  o.Obfs = std::move(obfs);
  o.Protocol = std::move(protocol);
  return o;
}

// One download of the body through an adapter: throughput and this process's CPU per MiB.
awaitable<Fetch> Download(std::shared_ptr<ShadowSocksR> a, uint16_t target) {
  auto m = std::make_shared<Metadata>();
  // An IPv4 address, not a host name: HalfServer reads a target of exactly seven bytes, which fits
  // only this form.
  m->DstIP = IP::MustParse("127.0.0.1");
  m->DstPort = target;
  // Read before the dial, so the handshakes of the protocol and obfs are part of both figures.
  double cpu0 = zup::bench::SelfCPU();
  auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, m);
  if (!c) co_return Fetch{};
  size_t got = co_await zup::bench::FetchHttpBody(*c);
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  // An incomplete body would give a false speed, so it is reported as a failure.
  if (got < kBody) co_return Fetch{};
  co_return Fetch{kBody / s / 1e6, CpuMsPerMiB(zup::bench::SelfCPU() - cpu0)};
}

awaitable<bool> AgainstSsLocal(uint16_t target, zup::bench::RatioRounds& rate, zup::bench::RatioRounds& cpu) {
  uint16_t ssPort = FreePort(), localPort = FreePort();
  Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench", "-m", kMethod}, ssPort);
  std::string why;
  // Declared before local and so destroyed after it, which keeps the log's directory in place
  // while ss-local runs.
  zup::interop::dialer::TempDir logs;
  auto local = zup::interop::dialer::Peer::Start({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-b",
                                                  "127.0.0.1", "-l", std::to_string(localPort), "-k", "bench", "-m",
                                                  kMethod},
                                                 "127.0.0.1", localPort, logs.path() + "/ss-local.log", &why);
  if (!ss.Ready() || !local) {
    std::printf("ss-server or ss-local did not start\n");
    co_return false;
  }
  // With plain and origin the adapter speaks to an ordinary ss-server, so both sides of the
  // comparison can share one server.
  auto a = NewShadowSocksR(Opt(ssPort, "plain", "origin"));
  if (!a) co_return false;
  auto ours = [&]() -> awaitable<Fetch> { co_return co_await Download(*a, target); };
  const std::string cmd = "curl -s -o /dev/null --socks5 127.0.0.1:" + std::to_string(localPort) +
                          " http://127.0.0.1:" + std::to_string(target) + "/";
  auto ssLocal = [&]() -> awaitable<Fetch> {
    // ss-local has no plug-in here, so its own process is all there is to count; curl's CPU time
    // is left out.
    double lcpu0 = zup::bench::ProcessCPU(local->pid());
    auto t1 = std::chrono::steady_clock::now();
    // Only the pointer goes to the other thread; cmd stays alive because this coroutine waits for
    // the command to end.
    const char* line = cmd.c_str();
    int rc = co_await RunBlocking([line] { return std::system(line); });
    double s = Seconds(std::chrono::steady_clock::now() - t1);
    if (rc != 0) co_return Fetch{};
    co_return Fetch{kBody / s / 1e6, CpuMsPerMiB(zup::bench::ProcessCPU(local->pid()) - lcpu0)};
  };
  auto round = [&](const Fetch& o, const Fetch& t) {
    if (o.mbps == 0 || t.mbps == 0) {
      std::printf("a fetch failed (ssr adapter %.1f MB/s, ss-local %.1f MB/s)\n", o.mbps, t.mbps);
      return false;
    }
    // Ours over ss-local's, so 1.2 means the adapter moved the body 1.2 times as fast.
    rate.Add(o.mbps / t.mbps, "%s ssr adapter (plain/origin) %.1f MB/s, ss-local %.1f MB/s (%zu MiB)", kMethod, o.mbps,
             t.mbps, kBody >> 20);
    // ss-local's over ours, so above 1 means the adapter used less CPU. If our reading is zero the
    // ratio is set to 0 to avoid dividing by it.
    cpu.Add(o.cpu > 0 ? t.cpu / o.cpu : 0.0, "%s ssr adapter %.2f ms CPU per MiB, ss-local %.2f ms CPU per MiB",
            kMethod, o.cpu, t.cpu);
    return true;
  };
  co_return co_await zup::bench::AlternateAsync(ours, ssLocal, round);
}

// The test server half on a loopback port: each stream's target is dialled and relayed.
struct HalfServer {
  std::shared_ptr<TCPListener> ln;
  // Stays 0 if listening failed, which is how ServeHalf notices it.
  uint16_t port = 0;
  HalfServer(testserver::Config cfg, uint16_t at) {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), at));
    if (!l) return;
    ln = std::move(*l);
    port = ln->Addr().Port();
    // The listener and the configuration are passed as parameters, not captured: a coroutine keeps
    // its parameters in its frame, while captures would go with the temporary lambda at the end of
    // this statement.
    Spawn([](std::shared_ptr<TCPListener> ln, testserver::Config cfg) -> awaitable<void> {
      for (;;) {
        auto c = co_await ln->Accept();
        if (!c) co_return;
        // Each stream gets its own task, so a slow handshake or a long relay does not hold up the
        // next accept.
        Spawn([](ConnPtr raw, testserver::Config cfg) -> awaitable<void> {
          auto s = co_await testserver::Serve(raw, cfg);
          if (!s) co_return;
          // One byte of address type, four of IPv4 address and two of port.
          std::vector<uint8_t> target(7);
          if (!co_await ReadFull(*s->conn, target)) co_return;
          // The address bytes are ignored and loopback is always dialled; only the port is used,
          // high byte first: 0x1f, 0x90 gives 31 * 256 + 144 = 8080.
          auto up = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), uint16_t(target[5] << 8 | target[6])));
          if (!up) co_return;
          co_await common::net::Relay(s->conn, *up);
        }(*c, cfg));
      }
    }(ln, std::move(cfg)));
  }
  ~HalfServer() {
    // The accepting task holds its own reference to the listener, so the object stays valid for it
    // after this destructor.
    if (ln) (void)ln->Close();
  }
};

// The server half runs in a child process of its own (this program with --server-half), so
// the figures are the client's: the loop of this process runs nothing but the adapter.
struct HalfProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  // The parent picks the port and passes it on the command line, so it knows where to connect
  // without hearing from the child.
  HalfProcess(const std::string& obfs, const std::string& protocol) : port(FreePort()) {
    pid = zup::bench::SpawnQuiet({"/proc/self/exe", "--server-half", std::to_string(port), obfs, protocol});
  }
  ~HalfProcess() {
    // The check matters: kill with pid -1 would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child, so no zombie is left and its port is free once the destructor returns.
      waitpid(pid, nullptr, 0);
    }
  }
};

awaitable<bool> Accepting(uint16_t port) {
  // Up to 200 attempts with 25 ms between them, so a child has about 5 s to start listening, plus
  // the time of the attempts.
  for (int i = 0; i < 200; ++i) {
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (c) {
      (void)(*c)->Close();
      co_return true;
    }
    co_await SleepFor(25ms);
  }
  co_return false;
}

awaitable<bool> ThroughServerHalf(uint16_t target, zup::bench::RatioRounds& rate) {
  // Both children run through all rounds and end when this function returns. Their obfs and
  // protocol names must match the options of pa and ca below.
  HalfProcess plain("plain", "origin"), chain("tls1.2_ticket_auth", "auth_chain_a");
  if (plain.pid < 0 || chain.pid < 0 || !co_await Accepting(plain.port) || !co_await Accepting(chain.port)) {
    std::printf("the server half did not start\n");
    co_return false;
  }
  auto pa = NewShadowSocksR(Opt(plain.port, "plain", "origin"));
  auto ca = NewShadowSocksR(Opt(chain.port, "tls1.2_ticket_auth", "auth_chain_a"));
  if (!pa || !ca) co_return false;
  auto withChain = [&]() -> awaitable<Fetch> { co_return co_await Download(*ca, target); };
  auto withPlain = [&]() -> awaitable<Fetch> { co_return co_await Download(*pa, target); };
  auto round = [&](const Fetch& c, const Fetch& p) {
    if (c.mbps == 0 || p.mbps == 0) {
      std::printf("a fetch failed (auth_chain_a/tls %.1f MB/s, plain/origin %.1f MB/s)\n", c.mbps, p.mbps);
      return false;
    }
    // The share of the plain speed that is left with the chained protocol: 150 against 300 MB/s
    // gives 0.5.
    rate.Add(c.mbps / p.mbps,
             "auth_chain_a over tls1.2_ticket_auth %.1f MB/s (%.2f ms client CPU per MiB), plain/origin %.1f MB/s "
             "(%.2f ms client CPU per MiB)",
             c.mbps, c.cpu, p.mbps, p.cpu);
    return true;
  };
  co_return co_await zup::bench::AlternateAsync(withChain, withPlain, round);
}

int ServeHalf(uint16_t port, std::string obfs, std::string protocol) {
  testserver::Config cfg;
  cfg.cipher = kMethod;
  cfg.password = "bench";
  cfg.obfs = std::move(obfs);
  cfg.protocol = std::move(protocol);
  RunFor(3600s, [&]() -> awaitable<void> {
    HalfServer s(cfg, port);
    // If the port could not be taken, the child ends here, and the parent sees it as Accepting
    // returning false.
    if (!s.port) co_return;
    // Keeps s alive: leaving this coroutine would run its destructor and close the listener. The
    // child normally stays here until the parent's SIGTERM.
    for (;;) co_await SleepFor(1h);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else, so a child neither writes a body nor starts nginx. The five
  // arguments are the program, the flag, the port, the obfs and the protocol.
  if (argc == 5 && std::string(argv[1]) == "--server-half") return ServeHalf(uint16_t(std::atoi(argv[2])), argv[3], argv[4]);
  zup::interop::dialer::TempDir dir;
  {
    // The stream closes with the enclosing block, so the file is complete before nginx can serve
    // it.
    std::ofstream f(dir.path() + "/body", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t i = 0; i < (kBody >> 20); i++) f.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string why;
  uint16_t port = FreePort();
  engine::transport::carrier_interop::NginxFront nginx(
      "SSR Bench Body Root",
      " sendfile on;\n keepalive_timeout 0;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " +
          dir.path() + ";\n  location / { try_files /body =404; }\n }\n",
      port, &why);
  if (!nginx.peer) {
    std::printf("nginx: %s\n", why.c_str());
    return 1;
  }
  zup::bench::RatioRounds rate("ssr_adapter_vs_ss_local_aes256cfb"), cpu("ssr_cpu_ss_local_over_ours");
  zup::bench::RatioRounds chain("ssr_auth_chain_tls_over_plain_origin");
  bool complete = false;
  bool ok = RunFor(900s, [&]() -> awaitable<void> {
    // Returning here leaves complete false, so a failure of the first comparison also ends the
    // program with an error.
    if (!co_await AgainstSsLocal(port, rate, cpu)) co_return;
    complete = co_await ThroughServerHalf(port, chain);
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  rate.PrintMedian();
  chain.PrintMedian();
  cpu.PrintMedian();
  return 0;
}
