/*
 * Measures what the REST API's connection listing costs and how much a download through the mixed
 * port slows while eight WebSocket streams are fed. Server, listener and test clients share one
 * process, so the CPU figure covers both ends. main first fills the global manager with idle
 * tracked connections, then a coroutine starts the API, times snapshots one after another over a
 * single connection, and runs downloads without and with the streams. The coroutine writes its
 * results into main's locals, which are checked only after the event loop returns.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/inbound/direct_download.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/hub/route/route.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/tunnel/statistic/tracker.h"

using namespace engine;

using zup::bench::Curl;
using zup::bench::kDownloadBody;

namespace {

constexpr int kRounds = 3;
constexpr int kTracked = 1000;
constexpr int kSnapshots = 300;

// A tracked stream that never moves a byte: it only fills the connection table.
class IdleConn final : public constant::Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return {}; }
  Result<void> SetWriteDeadline(SteadyTime) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return "93.184.216.34"; }

 private:
  // Chains() and ProviderChains() both return a reference to this member, so it has to live as
  // long as the connection.
  constant::Chain chain_{"DIRECT"};
};

// User plus system time of all threads in the process. Microseconds are summed before dividing, so
// 1 s 700000 us user and 0 s 600000 us system give 2.3.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads one whole reply (Content-Length framing) off a kept-alive connection.
awaitable<bool> ReadReply(TCPConnPtr c, std::string& in) {
  uint8_t buf[65536];
  for (;;) {
    // `in` belongs to the caller and may already hold bytes from an earlier read, so it is
    // searched before the socket is read.
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = in.find("Content-Length: ");
      size_t len = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
      // The 4 is the blank line's "\r\n\r\n": with end = 100 and a 500-byte body the reply is
      // complete at 604 bytes. A reply without the header counts as having no body.
      if (in.size() >= end + 4 + len) {
        // Only this reply is removed; bytes after it stay for the next call.
        in.erase(0, end + 4 + len);
        co_return true;
      }
    }
    Result<size_t> n = co_await c->Read(std::span<uint8_t>(buf));
    if (!n) co_return false;
    in.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A WebSocket client that reads and drops frames until `stop`.
awaitable<void> StreamClient(std::string addr, std::string path, std::shared_ptr<bool> stop) {
  // The coroutine is spawned and outlives the caller's expression, so it takes its strings by
  // value and shares ownership of the flag.
  auto c = co_await DialTCP(Context(), *AddrPort::Parse(addr));
  if (!c) co_return;
  std::string req = "GET " + path +
                    " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  (void)co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  uint8_t buf[65536];
  while (!*stop) {
    (void)(*c)->SetReadDeadline(SteadyClock::now() + std::chrono::milliseconds(500));
    Result<size_t> n = co_await (*c)->Read(std::span<uint8_t>(buf));
    // A timeout only brings the loop back to check `stop`, at most 500 ms after a quiet read
    // began; other errors end the client.
    if (!n && !IsTimeout(n.error())) break;
  }
  (void)(*c)->Close();
}

}  // namespace

int main() {
  zup::bench::BodyServer body;
  if (body.url.empty()) {
    std::printf("nginx did not start: %s\n", body.nginx->Log().c_str());
    return 1;
  }
  engine::listener::inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  const std::string url = body.url;

  std::vector<std::shared_ptr<tunnel::statistic::tcpTracker>> tracked;
  auto& manager = tunnel::statistic::GlobalManager();
  for (int i = 0; i < kTracked; i++) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "host-" + std::to_string(i) + ".example.com";
    m->DstPort = 443;
    // The last octet runs from 1 to 250 and then repeats (i = 250 gives 1 again), while the source
    // port stays unique, 20000 to 20999.
    m->SrcIP = IP::V4(192, 168, 1, static_cast<uint8_t>(i % 250 + 1));
    m->SrcPort = static_cast<uint16_t>(20000 + i);
    tracked.push_back(tunnel::statistic::NewTCPTracker(std::make_shared<IdleConn>(), manager, m, nullptr, 0, 0, false));
  }

  std::vector<double> latencies;
  double cpu_per_snapshot = 0, plain = 0, streamed = 0;
  size_t snapshot_bytes = 0;
  bool ok = RunFor(std::chrono::seconds(1800), [&]() -> awaitable<void> {
    hub::route::Config cfg;
    cfg.Addr = "127.0.0.1:0";
    co_await hub::route::ReCreateServerAndWait(cfg);
    // Port 0 lets the system choose, so the address is asked for only after the server is up.
    const std::string api = hub::route::ServerAddr(hub::route::ServerKind::kTCP);
    auto c = co_await DialTCP(Context(), *AddrPort::Parse(api));
    if (!c) co_return;
    const std::string get = "GET /connections HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string in;
    const double cpu0 = CpuSeconds();
    for (int i = 0; i < kSnapshots; i++) {
      auto t0 = SteadyClock::now();
      (void)co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(get.data()), get.size()));
      size_t before = in.size();
      if (!co_await ReadReply(*c, in)) co_return;
      (void)before;
      latencies.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    // Seconds over all snapshots become milliseconds for one: 0.6 s over 300 gives 2 ms.
    cpu_per_snapshot = (CpuSeconds() - cpu0) / kSnapshots * 1e3;
    // Taken after the CPU figure, so this extra snapshot is not charged to it; the size is the
    // JSON alone, without HTTP headers.
    snapshot_bytes = manager.Snapshot().MarshalJSON().size();

    auto tunnel = std::make_shared<zup::bench::DirectTunnel>();
    auto l = engine::listener::mixed::New("127.0.0.1:0", tunnel);
    if (!l) co_return;
    const std::string mixed = (*l)->Address();
    for (int round = 0; round < kRounds; round++) {
      plain = std::max(plain, co_await Curl("--socks5 " + mixed + " " + url));
      // Each round has its own flag: a client that is slow to notice the end of its round still
      // sees true, not the next round's false.
      auto stop = std::make_shared<bool>(false);
      for (int i = 0; i < 4; i++) {
        Spawn(StreamClient(api, "/connections?interval=100", stop));
        Spawn(StreamClient(api, "/traffic", stop));
      }
      streamed = std::max(streamed, co_await Curl("--socks5 " + mixed + " " + url));
      *stop = true;
    }
    (void)(*l)->Close();
    co_await hub::route::CloseAll();
  });
  // An early co_return leaves latencies short or a rate at zero, so `ok` alone is not enough.
  // These checks also protect the percentile indexes and the division below.
  if (!ok || latencies.size() != kSnapshots || plain == 0 || streamed == 0) {
    std::printf("rest benchmark did not complete (%zu snapshots, %.1f / %.1f MB/s)\n", latencies.size(), plain, streamed);
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("GET /connections, %d tracked (%zu bytes): p50 %.2f ms, p99 %.2f ms, CPU %.2f ms per snapshot\n",
              kTracked, snapshot_bytes, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
              cpu_per_snapshot);
  std::printf("mixed port download:                 %.1f MB/s (best of %d, %zu MiB)\n", plain, kRounds, kDownloadBody >> 20);
  std::printf("same, with 4 /connections and 4 /traffic WebSocket streams: %.1f MB/s\n", streamed);
  // 900 MB/s with streams against 1000 without prints 0.90.
  std::printf("relay_under_rest_streams: %.2f\n", streamed / plain);
  return 0;
}
