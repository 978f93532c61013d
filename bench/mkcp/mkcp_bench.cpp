// VMess over mKCP: our VMess adapter against v2ray 4.34's own client (SOCKS inbound, VMess
// outbound over "kcp"), both through one v2ray 4.34 server to a body server that sends 256 MiB
// to every TCP client. Both sides use the same mKCP settings: seed set, capacities raised so
// they cap neither side. Two paths: plain loopback, and through a relay that drops 1 % of the
// datagrams each way and delays each by 20 ms (this kernel has no netem qdisc, so the relay
// stands in for `netem loss 1% delay 20ms` on a veth). Alternating rounds per path; throughput
// and CPU per MiB (our process; the v2ray client's utime + stime) each round, the medians
// last, and last of all "mkcp_vmess_vs_v2ray: N", the smaller of the two paths' throughput
// ratios (ours / v2ray's).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/adapters/cpu_time.h"
#include "bench/rounds.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
namespace dialer = zup::interop::dialer;
using Clock = std::chrono::steady_clock;

namespace {

// One id goes into the server's client list, the v2ray client's outbound and our adapter's uuid,
// so a single server inbound accepts both sides.
constexpr const char* kUser = "7c1e9a3b-2d4f-4b6a-8e0c-5f1a2b3c4d5e";
// Spliced unescaped into a JSON string and a single-quoted YAML string, so it must hold no quotes
// or backslashes.
constexpr const char* kSeed = "bench seed";

// The shift turns MiB into bytes: the default 256 becomes 268435456. The body server's argument
// and both sides' expected size come from here, so they agree on when a transfer is complete.
uint64_t Bytes() {
  const char* v = std::getenv("ZUP_MKCP_BENCH_MIB");
  return (v ? std::strtoull(v, nullptr, 10) : 256) << 20;
}

// A file that can't be opened reads as an empty string; StartGo's readiness check relies on this
// while the log does not exist yet.
std::string ReadAll(const std::string& f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint16_t ListenPort(const std::string& log) {
  auto s = ReadAll(log);
  auto at = s.find("listening ");
  if (at == std::string::npos) return 0;
  auto line = s.substr(at, s.find('\n', at) - at);
  return uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));
}

// The caller passes no port to the Go helper; the helper's log tells which one it listens on, so
// the port is read only after the readiness check has seen that line. A failed start ends the
// program, so callers need no null check.
std::unique_ptr<dialer::Peer> StartGo(std::vector<std::string> args, uint16_t* port, const std::string& name) {
  const std::string log = dialer::TempDir::Lasting().path() + "/" + name + ".log";
  args.insert(args.begin(), ZUP_KCP_PEER);
  std::string why;
  auto p = dialer::Peer::Start(args, [log] { return ReadAll(log).find("listening ") != std::string::npos; },
                               "its listening line", log, &why);
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
    std::exit(1);
  }
  *port = ListenPort(log);
  return p;
}

// The same mKCP settings on every side.
const std::string kV2rayKcp =
    "\"kcpSettings\": {\"mtu\": 1350, \"tti\": 20, \"uplinkCapacity\": 1000, \"downlinkCapacity\": 1000, "
    "\"congestion\": false, \"readBufferSize\": 64, \"writeBufferSize\": 64, \"header\": {\"type\": \"none\"}, "
    "\"seed\": \"" + std::string(kSeed) + "\"}";
// The buffers match the v2ray side: 67108864 bytes is 64 * 1048576, and v2ray takes its 64 in
// megabytes. A change to one string needs the same change in the other, or the comparison is no
// longer even.
const std::string kOurKcp = "{mtu: 1350, tti: 20, uplink-capacity: 1000, downlink-capacity: 1000, write-buffer: 67108864, "
                            "read-buffer: 67108864, seed: '" + std::string(kSeed) + "'}";

// The probe has to be a TCP port, and mKCP runs over UDP, so the server passes an extra inbound's
// port and the client its SOCKS port. The name picks both the config and the log file, so two
// instances must not share one.
std::unique_ptr<dialer::Peer> StartV2ray(const std::string& name, const std::string& conf, uint16_t probe) {
  const std::string file = dialer::TempDir::Lasting().Write(name + ".json", conf);
  std::string why;
  auto p = dialer::Peer::Start({"v2ray", "-config", file}, "127.0.0.1", probe,
                               dialer::TempDir::Lasting().path() + "/" + name + ".log", &why);
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
    std::exit(1);
  }
  return p;
}

// Rates are in MiB (2^20 bytes) per second; CPU is in seconds per MiB and is multiplied by 1000
// only for printing.
struct Figures {
  double mibps = 0, cpu_per_mib = 0;
};

// Counts bytes and discards them, reusing one buffer. The deadline is set once, so ten minutes
// bound the whole transfer and not each read. A read error or end of stream isn't reported as
// such: the caller sees it as a count below want.
awaitable<uint64_t> Drain(ConnPtr c, uint64_t want) {
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0;
  (void)c->SetReadDeadline(Clock::now() + std::chrono::minutes(10));
  while (got < want) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

// Goes from YAML text to a VmessOption to the adapter, and ends the program if decoding or
// construction fails. The port is either the server's kcp inbound or the relay in front of it.
std::shared_ptr<adapter::outbound::Vmess> OurAdapter(uint16_t port) {
  auto v = common::structure::LoadYAML("{name: bench, server: 127.0.0.1, port: " + std::to_string(port) +
                                       ", uuid: " + kUser + ", alterId: 0, cipher: aes-128-gcm, network: mkcp, mkcp-opts: " +
                                       kOurKcp + "}");
  auto o = adapter::outbound::option::DecodeProxyOption<adapter::outbound::VmessOption>(*v);
  if (!o) {
    std::fprintf(stderr, "option: %s\n", o.error().Message().c_str());
    std::exit(1);
  }
  auto a = adapter::outbound::NewVmess(std::move(*o));
  if (!a) {
    std::fprintf(stderr, "adapter: %s\n", a.error().Message().c_str());
    std::exit(1);
  }
  return *a;
}

// The v2ray server's freedom outbound connects to this address, so the loopback IP means the body
// server as seen from that process.
constant::MetadataPtr Target(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = IP::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// Each round builds a new adapter, before the clocks start, so option parsing is not measured. The
// dial is measured, as the SOCKS dial is in Theirs.
Figures Ours(uint16_t kcp_port, uint16_t body_port) {
  Figures f;
  const uint64_t want = Bytes();
  auto a = OurAdapter(kcp_port);
  RunUntilComplete([&]() -> awaitable<void> {
    const double cpu0 = zup::bench::SelfCPU();
    const auto t0 = Clock::now();
    auto c = co_await a->DialContext(Context(), Target(body_port));
    if (!c) {
      std::fprintf(stderr, "ours: %s\n", c.error().Message().c_str());
      std::exit(1);
    }
    const uint64_t got = co_await Drain(*c, want);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Uses the bytes that arrived, not the bytes wanted: 268435456 bytes make 256 MiB, and over 2
    // s that is 128 MiB/s. A short transfer still gives figures, with a warning on stderr.
    const double mib = double(got) / (1 << 20);
    f.mibps = mib / secs;
    f.cpu_per_mib = (zup::bench::SelfCPU() - cpu0) / mib;
    if (got < want) std::fprintf(stderr, "ours: only %llu bytes\n", (unsigned long long)got);
    (void)(*c)->Close();
    // Keeps the loop running for a while after Close, before RunUntilComplete returns. Both clocks
    // have been read by now, so the pause does not count.
    co_await SleepFor(std::chrono::milliseconds(200));
  });
  return f;
}

awaitable<Result<ConnPtr>> Socks5(uint16_t proxy, uint16_t port) {
  auto c = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), proxy));
  if (!c) co_return c.error();
  ConnPtr conn = *c;
  // Version 5, one method offered, method 0 (no authentication).
  const uint8_t hello[] = {5, 1, 0};
  if (auto w = co_await conn->Write(hello); !w) co_return w.error();
  uint8_t reply[10];
  if (auto r = co_await ReadFull(*conn, std::span(reply, 2)); !r) co_return r.error();
  // Version, CONNECT, reserved, address type IPv4, address, then the port in network order: 8080
  // (0x1F90) goes out as 31, 144.
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  if (auto w = co_await conn->Write(req); !w) co_return w.error();
  // A reply with an IPv4 bound address is 4 + 4 + 2 = 10 bytes. Any left unread would be counted
  // as body bytes by Drain.
  if (auto r = co_await ReadFull(*conn, std::span(reply, 10)); !r) co_return r.error();
  if (reply[1] != 0) co_return NewError("socks refused");
  co_return conn;
}

// The tunnel work happens in the v2ray process, so its CPU is measured and not ours. That process
// serves all rounds of a path, hence the difference between two readings.
Figures Theirs(pid_t client_pid, uint16_t socks_port, uint16_t body_port) {
  Figures f;
  const uint64_t want = Bytes();
  RunUntilComplete([&]() -> awaitable<void> {
    const double cpu0 = zup::bench::ProcessCPU(client_pid);
    const auto t0 = Clock::now();
    auto c = co_await Socks5(socks_port, body_port);
    if (!c) {
      std::fprintf(stderr, "v2ray client: %s\n", c.error().Message().c_str());
      std::exit(1);
    }
    const uint64_t got = co_await Drain(*c, want);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double mib = double(got) / (1 << 20);
    f.mibps = mib / secs;
    f.cpu_per_mib = (zup::bench::ProcessCPU(client_pid) - cpu0) / mib;
    if (got < want) std::fprintf(stderr, "v2ray client: only %llu bytes\n", (unsigned long long)got);
    (void)(*c)->Close();
    co_await SleepFor(std::chrono::milliseconds(200));
  });
  return f;
}

}  // namespace

int main() {
  setenv("SAFE_PATHS", dialer::TempDir::Lasting().path().c_str(), 1);
  uint16_t body_port = 0, relay_port = 0;
  auto body = StartGo({"body", std::to_string(Bytes())}, &body_port, "mkcp-bench-body");
  const uint16_t kcp = dialer::FreePort(), probe = dialer::FreePort();
  const std::string users = "{\"clients\": [{\"id\": \"" + std::string(kUser) + "\", \"alterId\": 0}]}";
  // The dokodemo-door inbound is there only to give StartV2ray a TCP port to probe; the measured
  // traffic enters through the kcp inbound.
  auto server = StartV2ray(
      "mkcp-bench-server",
      "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
          std::to_string(kcp) + ", \"protocol\": \"vmess\", \"settings\": " + users +
          ", \"streamSettings\": {\"network\": \"kcp\", " + kV2rayKcp +
          "}}, {\"listen\": \"127.0.0.1\", \"port\": " + std::to_string(probe) +
          ", \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"127.0.0.1\", \"port\": 9, \"network\": "
          "\"tcp\"}}], \"outbounds\": [{\"protocol\": \"freedom\"}]}",
      probe);
  // The kcp inbound binds beside the probe: give it a moment.
  usleep(300 * 1000);
  // The arguments are the loss share and the delay in milliseconds. With 20 ms each way the relay
  // adds 40 ms to a round trip.
  auto relay = StartGo({"relay", "127.0.0.1:" + std::to_string(kcp), "0.01", "20"}, &relay_port, "mkcp-bench-relay");

  struct Path {
    const char* name;
    uint16_t target;
  };
  // Both paths end at the same server inbound; only the port that the clients send to differs.
  const Path paths[] = {{"plain", kcp}, {"loss 1% delay 20ms", relay_port}};
  std::vector<double> medians;
  for (const auto& p : paths) {
    // The v2ray client's target is fixed in its config, so each path needs its own client and
    // SOCKS port. The port in the name keeps the two clients' files apart.
    const uint16_t socks = dialer::FreePort();
    auto client = StartV2ray(
        std::string("mkcp-bench-client-") + std::to_string(socks),
        "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
            std::to_string(socks) +
            ", \"protocol\": \"socks\", \"settings\": {\"udp\": false}}], \"outbounds\": [{\"protocol\": \"vmess\", "
            "\"settings\": {\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " +
            std::to_string(p.target) + ", \"users\": [{\"id\": \"" + kUser +
            "\", \"alterId\": 0, \"security\": \"aes-128-gcm\"}]}]}, \"streamSettings\": {\"network\": \"kcp\", " +
            kV2rayKcp + "}}]}",
        socks);
    zup::bench::RatioRounds rounds(std::string("throughput ratio (") + p.name + ")");
    std::vector<double> our_cpu, their_cpu;
    // The callback takes our figures first and the v2ray client's second, in the order of the two
    // measuring lambdas.
    zup::bench::Alternate([&] { return Ours(p.target, body_port); },
                          [&] { return Theirs(client->pid(), socks, body_port); },
                          [&](const Figures& a, const Figures& b) {
                            our_cpu.push_back(a.cpu_per_mib * 1000);
                            their_cpu.push_back(b.cpu_per_mib * 1000);
                            // Above 1 means that we are faster: 300 against 200 MiB/s adds 1.5.
                            rounds.Add(a.mibps / b.mibps,
                                       "%s: ours %.1f MiB/s %.2f ms CPU/MiB, v2ray client %.1f MiB/s %.2f ms CPU/MiB",
                                       p.name, a.mibps, a.cpu_per_mib * 1000, b.mibps, b.cpu_per_mib * 1000);
                          });
    std::printf("%s: CPU per MiB median: ours %.2f ms, v2ray client %.2f ms\n", p.name, zup::bench::Median(our_cpu),
                zup::bench::Median(their_cpu));
    rounds.PrintMedian();
    medians.push_back(rounds.Median());
  }
  // Reads exactly two medians, in the order of paths, so a path added there must be added here
  // too. Medians of 1.20 and 0.90 print 0.90.
  std::printf("mkcp_vmess_vs_v2ray: %.2f\n", std::min(medians[0], medians[1]));
  return 0;
}
