// Run as root: the program makes two namespaces joined by the user-space link of the
// congestion benchmark (this kernel has no netem qdisc; the link applies rate, delay, loss and
// a 1000-packet limit per direction as netem would), starts itself with --server in one (a
// TCP sink and our Hysteria 2 inbound whose tunnel sinks every stream) and with --client in
// the other once per side, and prints both rates and their ratio last.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/congestion/link_emulator.h"
#include "bench/tun/netns_bench.h"
#include "core/engine/adapter/outbound/hysteria2.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/hysteria2/hysteria2.h"

using namespace engine;
using namespace std::chrono_literals;
namespace netns = zup::bench::netns;

namespace {

// 64 MiB; ZUP_HY2SERVER_BENCH_MIB sets another size for a quick look.
const size_t kTotal = [] {
  // Each process works this out at start, and the server and client processes inherit the variable
  // from the parent, so both ends agree on the size. Unset, non-numeric, zero and negative values
  // give 64, and 64 << 20 is 67,108,864 bytes.
  const char* v = std::getenv("ZUP_HY2SERVER_BENCH_MIB");
  const long n = v ? std::atol(v) : 0;
  return size_t(n > 0 ? n : 64) << 20;
}();
constexpr int kSubnet = 57;
// The server binds this address and both clients dial it, so it has to be the one the link gives
// namespace B for the same kSubnet: here 10.99.57.2.
const std::string kServerIP = "10.99." + std::to_string(kSubnet) + ".2";
constexpr uint16_t kSinkPort = 5301, kHy2Port = 5302;
constexpr const char* kRate = "90 mbps";

// Reads kTotal bytes and answers "ok".
awaitable<void> Sink(ConnPtr c) {
  std::vector<uint8_t> b(256 * 1024);
  size_t got = 0;
  while (got < kTotal) {
    auto r = co_await c->Read(b);
    if (!r) break;
    got += *r;
  }
  const uint8_t ok[] = {'o', 'k'};
  // The answer goes out only after the full count, so an upload cut short leaves the sender
  // without it and that run reports 0.
  if (got >= kTotal) (void)co_await c->Write(ok);
  uint8_t rest[16];
  // Waits for the sender to close first; closing right after the write could cut off the answer
  // while it is still on the lossy link.
  while (co_await c->Read(rest)) {
  }
  (void)c->Close();
}

// The inbound's tunnel: every stream is a sink.
class SinkTunnel final : public constant::Tunnel {
 public:
  // The metadata is ignored, so the destination a client asks for makes no difference and nothing
  // is dialled onward. Sink runs as a task of its own.
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr) override { Spawn(Sink(conn)); }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

// Serves both sides from one process: the TCP listener feeds Sink directly, the inbound feeds it
// through SinkTunnel. If the inbound cannot be made, the reason is printed in place of "ready",
// and main then shows it from the log.
int Server() {
  auto tcp = ListenTCP(*AddrPort::Parse(kServerIP + ":" + std::to_string(kSinkPort)));
  if (!tcp) return 1;
  auto listener = std::move(*tcp);
  listener::hysteria2::Hysteria2Server rec;
  rec.Enable = true;
  rec.Listen = kServerIP + ":" + std::to_string(kHy2Port);
  rec.Users = {{"bench", "bench"}};
  rec.Up = rec.Down = kRate;
  std::shared_ptr<listener::hysteria2::Listener> server;
  RunUntilComplete([&]() -> awaitable<void> {
    auto s = listener::hysteria2::New(listener::inbound::ListenConfig(), rec, std::make_shared<SinkTunnel>());
    if (!s) {
      std::printf("server: %s\n", s.error().Message().c_str());
      std::fflush(stdout);
      co_return;
    }
    server = *s;
    std::printf("ready\n");
    // stdout is a log file here and so block buffered, and the loop below keeps the process
    // running; without the flush main would not see the line it polls for.
    std::fflush(stdout);
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      Spawn(Sink(*c));
    }
  });
  return 0;
}

// Writes kTotal bytes and waits for the sink's answer; Mbit/s.
awaitable<double> Push(ConnPtr c) {
  // The clock starts after the dial and stops at the sink's answer, so it covers delivery of the
  // body and not just handing it to local buffers. kTotal is a whole number of MiB, so the 64 KiB
  // chunks add up to it exactly.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> chunk(64 * 1024, 0x61);
  size_t sent = 0;
  while (sent < kTotal) {
    auto w = co_await c->Write(chunk);
    if (!w) co_return 0;
    sent += chunk.size();
  }
  uint8_t ok[2];
  if (!co_await ReadFull(*c, ok)) co_return 0;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)c->Close();
  // 67,108,864 bytes in 10 s are 536,870,912 bits, about 53.7 Mbit/s. The value 0 is kept for
  // failure.
  co_return double(kTotal) * 8 / s / 1e6;
}

// The plain side: a kernel socket whose sender is cubic whatever the system's default is.
double PushCubic() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  const char cc[] = "cubic";
  // The length leaves out the terminating zero. If the kernel offers no cubic, the run fails with
  // 0 instead of measuring another algorithm under this name.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, sizeof cc - 1) != 0) {
    std::printf("TCP_CONGESTION cubic: %s\n", std::strerror(errno));
    ::close(fd);
    return 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kSinkPort);
  ::inet_pton(AF_INET, kServerIP.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<char> chunk(64 * 1024, 'a');
  size_t sent = 0;
  while (sent < kTotal) {
    const ssize_t w = ::write(fd, chunk.data(), chunk.size());
    if (w <= 0) {
      ::close(fd);
      return 0;
    }
    // write may take only part of the chunk, so the real count is added. The last write can then
    // run past kTotal by less than one chunk, which Sink reads and drops.
    sent += size_t(w);
  }
  char ok[2];
  size_t got = 0;
  while (got < 2) {
    const ssize_t r = ::read(fd, ok + got, 2 - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  return got == 2 ? double(kTotal) * 8 / s / 1e6 : 0;
}

int Client(const std::string& side) {
  double mbit = 0;
  if (side == "tcp") {
    mbit = PushCubic();
  } else {
    auto v = common::structure::LoadYAML("{name: b, server: " + kServerIP +
                                         ", port: " + std::to_string(kHy2Port) +
                                         ", password: bench, skip-cert-verify: true, up: " + kRate + ", down: " + kRate +
                                         "}");
    if (!v) return 1;
    auto o = adapter::outbound::option::DecodeProxyOption<adapter::outbound::Hysteria2Option>(*v);
    if (!o) return 1;
    auto out = adapter::outbound::NewHysteria2(std::move(*o));
    if (!out) {
      std::printf("client: %s\n", out.error().Message().c_str());
      return 1;
    }
    mbit = RunUntilComplete(std::function<awaitable<double>()>([&]() -> awaitable<double> {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::TCP;
      // Address and port are arbitrary, since SinkTunnel does not look at them.
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = 9;
      auto c = co_await (*out)->DialContext(WithTimeout(Context(), 30s).first, m);
      if (!c) {
        std::printf("client: %s\n", c.error().Message().c_str());
        co_return 0;
      }
      co_return co_await Push(*c);
    }));
  }
  // RunClient searches the output for this exact prefix. A failed transfer prints 0.000 and exits
  // with 1.
  std::printf("mbit %.3f\n", mbit);
  return mbit > 0 ? 0 : 1;
}

// Runs one side in the given namespace and reads the rate back from its output. stderr is merged
// in so that the cause can be shown when there is no rate line; a client stopped by the 900 s
// limit ends up there too and counts as 0.
double RunClient(const char* self, const std::string& ns, const std::string& side) {
  const std::string out = netns::Run("ip netns exec " + ns + " timeout 900 " + self + " --client " + side + " 2>&1");
  const size_t at = out.rfind("mbit ");
  if (at == std::string::npos) {
    std::printf("%s: %s\n", side.c_str(), out.c_str());
    return 0;
  }
  return std::atof(out.c_str() + at + 5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--server") return Server();
  if (argc >= 3 && std::string(argv[1]) == "--client") return Client(argv[2]);
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for the zero written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  // Each direction: 100 Mbit/s, 25 ms, 1% loss.
  zup::bench::LinkDirection d;
  d.rate_bps = 100'000'000;
  // 25 ms each way make a 50 ms round trip, so a full 100 Mbit/s link has about 625,000 bytes in
  // flight.
  d.delay_ns = 25'000'000;
  d.loss = 0.01;
  d.limit = 1000;
  zup::bench::LinkEmulator link;
  std::string why;
  if (!link.Start("zh2", kSubnet, d, d, &why)) {
    std::printf("the link could not be made (run as root): %s\n", why.c_str());
    return 1;
  }
  const std::string client = link.NamespaceA(), peer = link.NamespaceB();
  const std::string log = "/tmp/zh2.server.log";
  (void)std::system(("ip netns exec " + peer + " " + self + " --server > " + log + " 2>&1 & echo $! > " + log + ".pid")
                        .c_str());
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    // grep prints the number of matching lines, which is 1 once Server is up. 200 polls with 50 ms
    // pauses give it about 10 s.
    ready = netns::Run("grep -c '^ready' " + log).starts_with("1");
    if (!ready) ::usleep(50000);
  }
  double tcp = 0, hy2 = 0;
  if (ready) {
    // The sides run one after the other, so neither takes bandwidth from the other on the shared
    // link.
    hy2 = RunClient(self, client, "hy2");
    tcp = RunClient(self, client, "tcp");
  } else {
    std::printf("the server did not start: %s\n", netns::Run("tail -5 " + log).c_str());
  }
  (void)std::system(("pid=$(cat " + log + ".pid); kill $pid 2>/dev/null; while kill -0 $pid 2>/dev/null; do sleep 0.1; "
                     "done; rm -f " + log + ".pid")
                        .c_str());
  // Comes after the loop that waits for the server process to disappear, so its sockets are gone
  // before the link is taken down.
  link.Stop();
  std::printf("body_mib: %zu\n", kTotal >> 20);
  std::printf("tcp_cubic_lossy_mbit: %.2f\n", tcp);
  std::printf("hy2_brutal_lossy_mbit: %.2f\n", hy2);
  std::printf("hy2_brutal_lossy_vs_tcp: %.2f\n", tcp > 0 ? hy2 / tcp : 0.0);
  return tcp > 0 && hy2 > 0 ? 0 : 1;
}
