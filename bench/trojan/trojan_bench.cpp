// Download through one trojan 1.16 server: 256 MiB from nginx (a file, sent with sendfile)
// fetched by our Trojan adapter, by the trojan 1.16 client (its SOCKS5 port, driven by
// curl) and by v2ray 4.34's Trojan outbound (its SOCKS5 inbound, driven by curl), in the same
// run. Figures: throughput of each and the client's CPU time per MiB (our whole process; the
// client program's own process for the others, curl not counted). The three alternate in
// rounds (each printed); the medians of the rounds' ratios come last.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/rounds.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "bench/trojan/trojan_fixture.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;

namespace {

// StartBodyFront writes the file in whole MiB chunks and Side::Of rejects fewer bytes than this,
// so the size has to stay a multiple of 1 MiB. Here it is 268,435,456 bytes.
constexpr size_t kBody = 256u << 20;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system time of all threads of this process since it started, so a caller takes two
// readings and subtracts. Child processes such as curl are not part of RUSAGE_SELF. For example, 2
// s and 500,000 us give 2.5.
double SelfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system seconds of another process, from /proc/<pid>/stat.
double ProcessCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or a ')'.
  // Parsing therefore starts after the last ')', and skipping two characters lands on field 3.
  size_t close = all.rfind(')');
  // A stat file that cannot be opened, as when the process has gone, leaves the string empty and
  // gives 0.
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  // The counter follows the numbering of the proc format: 14 is user time and 15 is system time,
  // both in clock ticks. Reading stops there.
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i == 14 || i == 15) ticks += std::stod(field);
  // With 100 ticks per second, 250 ticks are 2.5 s.
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// One fetch of the body: throughput and the client's CPU per MiB; zero throughput when it
// failed.
struct Side {
  double mbps = 0, cpu_ms_per_mib = 0;
  static Side Of(size_t bytes, double wall, double cpu) {
    // A short transfer counts as a failure, not as a slower result: the default Side has zero
    // throughput, which Ok() rejects.
    if (bytes < kBody || wall <= 0) return {};
    // Throughput is in decimal megabytes and CPU is per binary MiB. The full body in 0.5 s gives
    // 536.9 MB/s, and 0.128 s of CPU over 256 MiB gives 0.5 ms per MiB.
    return {double(bytes) / wall / 1e6, cpu * 1000 / double(bytes >> 20)};
  }
  bool Ok() const { return mbps > 0; }
};

// curl through a SOCKS5 port; the wall time and the CPU the client program spent.
awaitable<Side> CurlRound(uint16_t socks, uint16_t body, pid_t client) {
  // With -f an HTTP error status makes curl exit non-zero, so an error page cannot pass for the
  // body. The string is a local of the coroutine and so outlives the wait on the pool thread
  // below.
  std::string cmd = "curl -s -f -o /dev/null --socks5 127.0.0.1:" + std::to_string(socks) + " http://127.0.0.1:" +
                    std::to_string(body) + "/";
  const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
  // The CPU readings lie outside the wall-clock interval, so reading /proc does not add to the
  // measured time.
  double cpu0 = ProcessCPU(client);
  auto t0 = std::chrono::steady_clock::now();
  // std::system blocks until curl exits, which would hold up the event loop if it ran there. The
  // wall time includes starting the shell and curl.
  int rc = co_await RunBlocking([line] { return std::system(line); });
  double wall = Seconds(std::chrono::steady_clock::now() - t0);
  double cpu = ProcessCPU(client) - cpu0;
  // Curl reports no byte count here, so exit status 0 stands for the whole body.
  co_return rc == 0 ? Side::Of(kBody, wall, cpu) : Side{};
}

}  // namespace

int main() {
  if (!zup::bench::HavePrograms({"trojan", "v2ray", "nginx", "curl"})) return 1;
  zup::bench::TrojanPKI pki("Trojan Bench Root", "trojan");
  idl::TempDir& dir = pki.dir;
  const idl::TestCert& root = pki.root;
  const std::string &cert = pki.cert, &key = pki.key, &ca = pki.ca;
  uint16_t body = 0;
  auto nginx = zup::bench::StartBodyFront(dir.path(), "Trojan Bench Body Root", kBody, &body);
  if (!nginx) return 1;
  std::string why;
  const uint16_t server_port = idl::FreePort();
  // The remote address is where a trojan server sends traffic that is not Trojan. The fetches name
  // the same nginx port as their destination themselves.
  const std::string server_conf = "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " +
                                  std::to_string(server_port) + ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " +
                                  std::to_string(body) + ", \"password\": [\"bench\"], \"log_level\": 2, \"ssl\": " +
                                  "{\"cert\": \"" + cert + "\", \"key\": \"" + key + "\"}}";
  auto server = idl::Peer::Start({"trojan", "-c", dir.Write("server.json", server_conf)}, "127.0.0.1", server_port,
                                 dir.path() + "/server.log", &why);
  if (!server) {
    std::printf("trojan server: %s\n", why.c_str());
    return 1;
  }
  const uint16_t tj_socks = idl::FreePort();
  // In client mode the remote address is the trojan server. The SNI has to be "localhost", the
  // leaf's one DNS name, because verify_hostname is on and the root comes from ca.pem.
  const std::string client_conf = "{\"run_type\": \"client\", \"local_addr\": \"127.0.0.1\", \"local_port\": " +
                                  std::to_string(tj_socks) + ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " +
                                  std::to_string(server_port) + ", \"password\": [\"bench\"], \"log_level\": 2, " +
                                  "\"ssl\": {\"verify\": true, \"verify_hostname\": true, \"cert\": \"" + ca +
                                  "\", \"sni\": \"localhost\"}}";
  auto tj_client = idl::Peer::Start({"trojan", "-c", dir.Write("client.json", client_conf)}, "127.0.0.1", tj_socks,
                                    dir.path() + "/client.log", &why);
  if (!tj_client) {
    std::printf("trojan client: %s\n", why.c_str());
    return 1;
  }
  const uint16_t v2_socks = idl::FreePort();
  // The SOCKS inbound feeds the single outbound, so no routing rules are needed. With
  // allowInsecure set, this client needs no path to the root.
  const std::string v2_conf =
      "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
      std::to_string(v2_socks) +
      ", \"protocol\": \"socks\", \"settings\": {\"udp\": false}}], \"outbounds\": [{\"protocol\": \"trojan\", "
      "\"settings\": {\"servers\": [{\"address\": \"127.0.0.1\", \"port\": " +
      std::to_string(server_port) +
      ", \"password\": \"bench\"}]}, \"streamSettings\": {\"network\": \"tcp\", \"security\": \"tls\", "
      "\"tlsSettings\": {\"serverName\": \"localhost\", \"allowInsecure\": true}}}]}";
  auto v2_client = idl::Peer::Start({"v2ray", "-config", dir.Write("v2ray.json", v2_conf)}, "127.0.0.1", v2_socks,
                                    dir.path() + "/v2ray.log", &why);
  if (!v2_client) {
    std::printf("v2ray: %s\n", why.c_str());
    return 1;
  }

  // The adapter's options below neither name a certificate nor turn verification off, so the test
  // root is registered in this process before the adapter is built.
  if (!component::ca::AddCertificate(root.cert_pem)) return 1;
  auto v = common::structure::LoadYAML("{name: bench, server: 127.0.0.1, port: " + std::to_string(server_port) +
                                       ", password: bench, sni: localhost}");
  // Each step passes on the error of the one before it, so the single check on the adapter reports
  // a failure in parsing, decoding or construction.
  auto o = v ? option::DecodeProxyOption<TrojanOption>(*v) : Result<TrojanOption>(v.error());
  auto adapter = o ? NewTrojan(*o) : Result<std::shared_ptr<Trojan>>(o.error());
  if (!adapter) {
    std::printf("adapter: %s\n", adapter.error().Message().c_str());
    return 1;
  }

  // The clocks start before the dial, so connecting and the TLS handshake count here as they do in
  // a curl round.
  auto oursRound = [&]() -> awaitable<Side> {
    auto m = std::make_shared<Metadata>();
    m->DstIP = IP::MustParse("127.0.0.1");
    m->DstPort = body;
    double cpu0 = SelfCPU();
    auto t0 = std::chrono::steady_clock::now();
    auto c = co_await (*adapter)->DialContext({}, m);
    if (!c) {
      std::printf("dial: %s\n", c.error().Message().c_str());
      co_return Side{};
    }
    size_t got = co_await zup::bench::FetchHttpBody(*c);  // head and body
    // The count includes the response head, so a full fetch exceeds kBody. It is cut to kBody to
    // put the same byte count in all three figures, and anything shorter becomes 0, which marks
    // the round as failed.
    co_return Side::Of(got >= kBody ? kBody : 0, Seconds(std::chrono::steady_clock::now() - t0), SelfCPU() - cpu0);
  };
  // Throughput ratios are ours over theirs and CPU ratios are theirs over ours, so above 1 favours
  // our adapter in all four. The label trojan_adapter_vs_v2ray carries the CPU ratio.
  zup::bench::RatioRounds vsClient("trojan_throughput_ours_over_trojan_client"),
      vsV2ray("trojan_throughput_ours_over_v2ray"), cpuClient("trojan_cpu_trojan_client_over_ours"),
      cpuV2ray("trojan_adapter_vs_v2ray");
  // A failed round leaves the coroutine by a plain co_return, so this flag is what tells that
  // apart from a full run.
  bool complete = false;
  bool ok = RunFor(1800s, [&]() -> awaitable<void> {
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; ++round) {
      Side ours, trojan_client, v2ray;
      // Odd rounds run in reverse order, so a steady drift in machine speed does not favour
      // whichever of our adapter and v2ray would otherwise go first. The trojan client stays in
      // the middle.
      if (round % 2 == 0) {
        ours = co_await oursRound();
        trojan_client = co_await CurlRound(tj_socks, body, tj_client->pid());
        v2ray = co_await CurlRound(v2_socks, body, v2_client->pid());
      } else {
        v2ray = co_await CurlRound(v2_socks, body, v2_client->pid());
        trojan_client = co_await CurlRound(tj_socks, body, tj_client->pid());
        ours = co_await oursRound();
      }
      // One failed side ends the whole run before any ratio of this round is added, which also
      // keeps zero throughput out of the divisions.
      if (!ours.Ok() || !trojan_client.Ok() || !v2ray.Ok()) co_return;
      vsClient.Add(ours.mbps / trojan_client.mbps,
                   "trojan adapter %.1f MB/s, trojan 1.16 client %.1f MB/s, v2ray 4.34 client %.1f MB/s (%zu MiB)",
                   ours.mbps, trojan_client.mbps, v2ray.mbps, kBody >> 20);
      vsV2ray.Add(ours.mbps / v2ray.mbps, "trojan adapter %.1f MB/s, v2ray 4.34 client %.1f MB/s", ours.mbps, v2ray.mbps);
      cpuClient.Add(trojan_client.cpu_ms_per_mib / ours.cpu_ms_per_mib,
                    "trojan adapter %.2f ms CPU per MiB, trojan 1.16 client %.2f ms CPU per MiB", ours.cpu_ms_per_mib,
                    trojan_client.cpu_ms_per_mib);
      cpuV2ray.Add(v2ray.cpu_ms_per_mib / ours.cpu_ms_per_mib,
                   "trojan adapter %.2f ms CPU per MiB, v2ray 4.34 client %.2f ms CPU per MiB", ours.cpu_ms_per_mib,
                   v2ray.cpu_ms_per_mib);
    }
    complete = true;
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  vsClient.PrintMedian();
  vsV2ray.PrintMedian();
  cpuClient.PrintMedian();
  cpuV2ray.PrintMedian();
  return 0;
}
