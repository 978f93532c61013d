// Through one v2ray 4.34 VMess server: 256 MiB from nginx (a file, sent with sendfile) fetched
// by our VMess adapter and by a v2ray 4.34 client (its SOCKS inbound, driven by
// curl --socks5-hostname), for aes-128-gcm and chacha20-poly1305; throughput and the client's
// CPU per MiB (our whole process; the v2ray client's utime + stime, curl not counted). Then
// the median set-up time over 200 dials through a WebSocket inbound: from the dial until the
// first byte of a small answer, ours against curl's time to the first byte through the v2ray
// client; and ours for a gRPC stream on a warm pool (nginx and a grpcio bridge in front of
// the TCP inbound; v2ray 4.34 has no gRPC transport to compare with). The figures beside v2ray
// alternate with it in rounds (each printed); the medians of the rounds' ratios come last.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/adapters/cpu_time.h"
#include "bench/async_rounds.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;

namespace {

// 256 MiB is 268435456 bytes. Fetch::Of accepts nothing shorter, and because the size is a whole
// number of MiB, shifting it right by 20 gives exactly 256 with no remainder.
constexpr size_t kBody = 256u << 20;
constexpr int kSetupDials = 200;
constexpr const char* kUser = "3f7c2a1e-5b4d-4c6e-9a8f-1e2d3c4b5a69";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One fetch of the body: throughput and the client's CPU per MiB; zero throughput when it
// failed.
struct Fetch {
  double mbps = 0, cpu_ms_per_mib = 0;
  // Throughput is in decimal megabytes, CPU time in binary MiB. 256 MiB in 0.5 s of wall time with
  // 0.128 s of CPU gives 268435456 / 0.5 / 1e6, about 536.9 MB/s, and 0.128 * 1000 / 256 = 0.5 ms
  // per MiB.
  static Fetch Of(size_t bytes, double wall, double cpu) {
    // A short body or a zero duration yields the default zeros, which Ok() reports as a failure;
    // it also keeps the divisions below away from zero.
    if (bytes < kBody || wall <= 0) return {};
    return {double(bytes) / wall / 1e6, cpu * 1000 / double(bytes >> 20)};
  }
  bool Ok() const { return mbps > 0; }
};

// The name becomes both the configuration file and the log file in dir, so processes that share
// the directory need different names. The process belongs to the returned pointer, which has to be
// held for as long as the port is used.
std::unique_ptr<idl::Peer> StartV2ray(const idl::TempDir& dir, const std::string& name, uint16_t port,
                                      const std::string& conf, std::string* why) {
  return idl::Peer::Start({"v2ray", "-config", dir.Write(name + ".json", conf)}, "127.0.0.1", port,
                          dir.path() + "/" + name + ".log", why);
}

// The stream argument is pasted in unquoted as the value of streamSettings, so it must be a
// complete JSON object such as {"network": "tcp"}.
std::string ClientConf(uint16_t socks, uint16_t server, const std::string& security, const std::string& stream) {
  return "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
         std::to_string(socks) +
         ", \"protocol\": \"socks\", \"settings\": {\"udp\": false}}], \"outbounds\": [{\"protocol\": \"vmess\", "
         "\"settings\": {\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " +
         std::to_string(server) + ", \"users\": [{\"id\": \"" + kUser + "\", \"alterId\": 0, \"security\": \"" +
         security + "\"}]}]}, \"streamSettings\": " + stream + "}]}";
}

// The extra text lands inside the braces of the YAML mapping straight after the cipher, so it is
// either empty or starts with a comma, as in ", network: ws, ws-opts: {path: /ws}".
std::shared_ptr<Vmess> Adapter(uint16_t port, const std::string& cipher, const std::string& extra) {
  auto v = common::structure::LoadYAML("{name: bench, server: 127.0.0.1, port: " + std::to_string(port) +
                                       ", uuid: " + kUser + ", alterId: 0, cipher: " + cipher + extra + "}");
  // Each step hands the previous step's error on, so the single check below covers parsing,
  // decoding and construction alike. Callers get null and must test for it.
  auto o = v ? option::DecodeProxyOption<VmessOption>(*v) : Result<VmessOption>(v.error());
  auto a = o ? NewVmess(*o) : Result<std::shared_ptr<Vmess>>(o.error());
  if (!a) {
    std::printf("adapter: %s\n", a.error().Message().c_str());
    return nullptr;
  }
  return *a;
}

// The CPU figure is the growth of the v2ray client's own counter across the run, so client must be
// the pid of the process that listens on the socks port. The wall time also includes starting the
// shell and curl.
awaitable<Fetch> CurlRound(uint16_t socks, uint16_t body, pid_t client) {
  std::string cmd = "curl -s -f -o /dev/null --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                    " http://127.0.0.1:" + std::to_string(body) + "/";
  const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
  double cpu0 = zup::bench::ProcessCPU(client);
  auto t0 = std::chrono::steady_clock::now();
  // std::system blocks until curl exits, so it runs through RunBlocking and the coroutine just
  // waits. cmd lives in the coroutine's frame until then, which keeps the captured pointer valid.
  int rc = co_await RunBlocking([line] { return std::system(line); });
  double wall = Seconds(std::chrono::steady_clock::now() - t0);
  double cpu = zup::bench::ProcessCPU(client) - cpu0;
  // With -f curl exits non-zero on an HTTP error status, so an exit code of 0 stands for the whole
  // body and kBody is used without counting bytes.
  co_return rc == 0 ? Fetch::Of(kBody, wall, cpu) : Fetch{};
}

// The clock starts before the dial, so connecting counts towards the throughput here just as it
// does in curl's run.
awaitable<Fetch> OurRound(std::shared_ptr<Vmess> a, uint16_t body) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = IP::MustParse("127.0.0.1");
  m->DstPort = body;
  double cpu0 = zup::bench::SelfCPU();
  auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, m);
  if (!c) {
    std::printf("dial: %s\n", c.error().Message().c_str());
    co_return Fetch{};
  }
  size_t got = co_await zup::bench::FetchHttpBody(*c);
  // Whatever was read beyond kBody is cut off, so extra bytes cannot raise the figure; a short
  // read becomes 0 bytes and thereby a failed Fetch.
  co_return Fetch::Of(got >= kBody ? kBody : 0, Seconds(std::chrono::steady_clock::now() - t0), zup::bench::SelfCPU() - cpu0);
}

// Dial, send a request and wait for the first answer byte.
awaitable<double> OurSetup(std::shared_ptr<Vmess> a, uint16_t small) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = IP::MustParse("127.0.0.1");
  m->DstPort = small;
  auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, m);
  if (!c) co_return -1;
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::vector<uint8_t> buf(4096);
  auto n = co_await (*c)->Read(buf);
  // Taken before Close, so that tearing the connection down is not part of the set-up time.
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  (void)(*c)->Close();
  co_return n ? s : -1;
}

// curl measures time_starttransfer itself, from the start of its transfer, so launching the shell
// and the curl process is left out of the figure, unlike in CurlRound.
awaitable<double> CurlSetup(uint16_t socks, uint16_t small) {
  std::string cmd = "curl -s -f -o /dev/null -w '%{time_starttransfer}' --socks5-hostname 127.0.0.1:" +
                    std::to_string(socks) + " http://127.0.0.1:" + std::to_string(small) + "/";
  const char* line = cmd.c_str();
  auto out = co_await RunBlocking([line] { return idl::CommandOutput(line); });
  // std::stod throws when the output is empty or not a number; that turns into the same -1 that
  // OurSetup uses for a failure.
  try {
    co_return std::stod(out);
  } catch (...) {
    co_return -1;
  }
}

}  // namespace

int main() {
  for (const char* p : {"v2ray", "nginx", "curl"}) {
    if (!idl::HaveProgram(p)) {
      std::printf("%s is not installed\n", p);
      return 1;
    }
  }
  idl::TempDir dir;
  {
    // The inner scope closes the stream, which flushes the last of the 256 chunks to disk before
    // nginx is started on the directory.
    std::ofstream f(dir.path() + "/body", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t i = 0; i < (kBody >> 20); i++) f.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string why;
  const uint16_t body = idl::FreePort(), small = idl::FreePort();
  // try_files answers a request for "/" with the body file, so both clients can ask for the plain
  // root path. keepalive_timeout 0 makes nginx close each connection after its answer. The second
  // server returns a tiny fixed reply for the set-up timings.
  engine::transport::carrier_interop::NginxFront nginx(
      "VMess Bench Body Root",
      " sendfile on;\n keepalive_timeout 0;\n server {\n  listen 127.0.0.1:" + std::to_string(body) + ";\n  root " +
          dir.path() + ";\n  location / { try_files /body =404; }\n }\n server {\n  listen 127.0.0.1:" +
          std::to_string(small) + ";\n  location / { return 200 'ok'; }\n }\n",
      body, &why);
  if (!nginx.peer) {
    std::printf("nginx: %s\n", why.c_str());
    return 1;
  }
  const uint16_t tcpPort = idl::FreePort(), wsPort = idl::FreePort();
  // A fragment without outer braces, pasted into both inbound objects, so that the TCP and the
  // WebSocket port accept the same user.
  const std::string inbound = "\"protocol\": \"vmess\", \"settings\": {\"clients\": [{\"id\": \"" + std::string(kUser) +
                              "\", \"alterId\": 0}]}";
  const std::string serverConf = "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
                                 std::to_string(tcpPort) + ", " + inbound +
                                 "}, {\"listen\": \"127.0.0.1\", \"port\": " + std::to_string(wsPort) + ", " + inbound +
                                 ", \"streamSettings\": {\"network\": \"ws\", \"wsSettings\": {\"path\": \"/ws\"}}}], "
                                 "\"outbounds\": [{\"protocol\": \"freedom\"}]}";
  auto server = StartV2ray(dir, "server", tcpPort, serverConf, &why);
  if (!server) {
    std::printf("v2ray server: %s\n", why.c_str());
    return 1;
  }

  struct Security {
    std::string name, key;
    zup::bench::RatioRounds throughput, cpu;
  };
  // The two ratios are turned opposite ways, ours over v2ray for throughput and v2ray over ours
  // for CPU, so that above 1 favours our adapter in both.
  Security secs[] = {{"aes-128-gcm", "aes128gcm", zup::bench::RatioRounds("vmess_aes128gcm_throughput_ours_over_v2ray"),
                      zup::bench::RatioRounds("vmess_aes128gcm_cpu_v2ray_over_ours")},
                     {"chacha20-poly1305", "chacha20poly1305",
                      zup::bench::RatioRounds("vmess_chacha20poly1305_throughput_ours_over_v2ray"),
                      zup::bench::RatioRounds("vmess_chacha20poly1305_cpu_v2ray_over_ours")}};
  zup::bench::RatioRounds setup("vmess_ws_setup_v2ray_over_ours");
  // Set only once both ciphers and all WebSocket rounds are through. Each earlier co_return leaves
  // it false and main then exits with 1, whereas trouble in the later gRPC part does not undo it.
  bool complete = false;
  // gRPC: the bridge turns each stream into a TCP connection to the plain inbound.
  const uint16_t py = idl::FreePort(), grpcPort = idl::FreePort();
  auto bridge = idl::Peer::Start({"/usr/bin/python3", idl::SourcePath("core/engine/adapter/outbound/trojan_interop/grpc_bridge.py"),
                                  std::to_string(py), "vm", std::to_string(tcpPort)},
                                 "127.0.0.1", py, dir.path() + "/bridge.log", &why, 30s);
  std::unique_ptr<engine::transport::carrier_interop::NginxFront> grpcFront;
  if (bridge) {
    grpcFront = std::make_unique<engine::transport::carrier_interop::NginxFront>(
        "VMess Bench gRPC Root",
        " server {\n  listen 127.0.0.1:" + std::to_string(grpcPort) +
            " ssl http2;\n  location /vm/Tun { grpc_pass grpc://127.0.0.1:" + std::to_string(py) +
            "; grpc_read_timeout 60s; }\n }\n",
        grpcPort, &why);
    // The adapter checks nginx's certificate, so its root has to be added to this process's CAs
    // first. If either step fails the front is dropped, and the null pointer is what later skips
    // the gRPC part.
    if (!grpcFront->peer || !component::ca::AddCertificate(grpcFront->root.cert_pem)) grpcFront.reset();
  }
  if (!grpcFront) std::printf("gRPC front not started (%s): no gRPC figure\n", why.c_str());
  std::vector<double> grpcSetup;
  bool ok = RunFor(3600s, [&]() -> awaitable<void> {
    for (auto& s : secs) {
      const uint16_t socks = idl::FreePort();
      std::string err;
      // A new client process for each cipher, because the cipher is fixed in its configuration; it
      // goes away at the end of the iteration.
      auto client = StartV2ray(dir, "client-" + s.key, socks, ClientConf(socks, tcpPort, s.name, "{\"network\": \"tcp\"}"), &err);
      auto a = Adapter(tcpPort, s.name, "");
      if (!client || !a) {
        std::printf("%s: %s\n", s.name.c_str(), err.c_str());
        co_return;
      }
      auto ours = [&] { return OurRound(a, body); };
      auto v2ray = [&] { return CurlRound(socks, body, client->pid()); };
      // Failed fetches are turned away before the ratios are formed, since their zeros would
      // otherwise be divided by.
      auto round = [&](const Fetch& o, const Fetch& v) {
        if (!o.Ok() || !v.Ok()) return false;
        s.throughput.Add(o.mbps / v.mbps, "%s: vmess adapter %.1f MB/s, v2ray 4.34 client %.1f MB/s (%zu MiB)",
                         s.name.c_str(), o.mbps, v.mbps, kBody >> 20);
        // v2ray's cost is on top here: 1.2 ms against our 0.8 ms gives 1.5.
        s.cpu.Add(v.cpu_ms_per_mib / o.cpu_ms_per_mib,
                  "%s: vmess adapter %.2f ms CPU per MiB, v2ray 4.34 client %.2f ms CPU per MiB", s.name.c_str(),
                  o.cpu_ms_per_mib, v.cpu_ms_per_mib);
        return true;
      };
      if (!co_await zup::bench::AlternateAsync(ours, v2ray, round)) co_return;
    }
    const uint16_t socks = idl::FreePort();
    std::string err;
    auto client = StartV2ray(dir, "client-ws", socks,
                             ClientConf(socks, wsPort, "aes-128-gcm", "{\"network\": \"ws\", \"wsSettings\": {\"path\": \"/ws\"}}"),
                             &err);
    auto a = Adapter(wsPort, "aes-128-gcm", ", network: ws, ws-opts: {path: /ws}");
    if (!client || !a) co_return;
    // The set-up times in rounds of their own: each round's ratio is that of its two medians.
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; ++round) {
      std::vector<double> ourSetup, v2Setup;
      // Spreads the dials over the rounds, rounding up past the division: with 5 rounds, 200 / 5 +
      // 1 = 41 dials per side each. The added 1 also leaves at least one dial when there are more
      // rounds than dials.
      for (int i = 0; i < kSetupDials / n + 1; ++i) {
        double o = 0, v = 0;
        // Who goes first swaps with every dial and also with every round: round 0 starts with
        // ours, round 1 with curl. Neither side thus keeps the advantage or cost of running
        // second.
        if ((round + i) % 2 == 0) {
          o = co_await OurSetup(a, small);
          v = co_await CurlSetup(socks, small);
        } else {
          v = co_await CurlSetup(socks, small);
          o = co_await OurSetup(a, small);
        }
        // Failed dials are left out instead of entering the median as -1, so the two lists may
        // differ in length.
        if (o > 0) ourSetup.push_back(o);
        if (v > 0) v2Setup.push_back(v);
      }
      if (ourSetup.empty() || v2Setup.empty()) co_return;
      const double os = zup::bench::Median(ourSetup), vs = zup::bench::Median(v2Setup);
      setup.Add(vs / os, "WebSocket set-up to the first answer byte, median of %zu: ours %.3f ms, v2ray %.3f ms",
                ourSetup.size(), os * 1000, vs * 1000);
    }
    complete = true;
    if (!grpcFront) co_return;
    // The service name vm has to agree with the nginx location /vm/Tun and with the name given to
    // the bridge; localhost is the name the TLS certificate is checked against.
    auto g = Adapter(grpcPort, "aes-128-gcm",
                     ", tls: true, servername: localhost, network: grpc, grpc-opts: {grpc-service-name: vm}");
    if (!g) co_return;
    (void)co_await OurSetup(g, small);  // warms the pool: one HTTP/2 connection
    for (int i = 0; i < kSetupDials; ++i) {
      double o = co_await OurSetup(g, small);
      if (o > 0) grpcSetup.push_back(o);
    }
    (void)g->Close();
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  if (!grpcSetup.empty())
    std::printf("gRPC stream on a warm pool, set-up to the first answer byte, median of %d: ours %.3f ms\n",
                kSetupDials, zup::bench::Median(grpcSetup) * 1000);
  // The closing figure is the worse of the two ciphers' CPU medians, not a throughput: medians of
  // 1.40 and 1.10 print 1.10.
  double smaller = 1e99;
  for (auto& s : secs) {
    s.throughput.PrintMedian();
    s.cpu.PrintMedian();
    smaller = std::min(smaller, s.cpu.Median());
  }
  setup.PrintMedian();
  std::printf("vmess_adapter_vs_v2ray: %.2f\n", smaller);
  return 0;
}
