// The congestion senders on a lossy long link: 100 Mbit/s, 25 ms and 1 % loss on the data
// side, 25 ms back (50 ms RTT), a 1000-packet limit, between two network namespaces.
// Each round uploads for 20 s with the kernel's TCP CUBIC (iperf3 -C cubic) and, over our
// QUIC client into the quic-go harness's sink, with each sender: "bbr" in its three
// profiles, "bbr_halden_v1", "cubic", "new_reno" and both Brutals at 50 Mbit/s. Figures per
// round: goodput over the kernel CUBIC's of the same round (Brutal: over its rate). After
// the rounds "bbr" runs once more without loss and reports its smoothed RTT (sampled every
// 100 ms after the first 5 s: median, largest, share at 75 ms or more). Medians last;
// the last line is congestion_bbr_over_kernel_cubic. Needs root (namespaces, TUN).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/congestion/link_emulator.h"
#include "bench/rounds.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/hysteria/congestion/brutal.h"
#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/congestion_v2/brutal.h"

// POSIX leaves it to the program to declare this; Spawn hands it on, so each child gets this
// process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace quic = engine::component::quic;
using Clock = std::chrono::steady_clock;

// Shared by both kinds of upload: iperf3 gets it in whole seconds ("-t 20"), Ours compares it with
// its own clock.
constexpr auto kUpload = 20s;
// The Brutal senders are built with bytes per second, so it is divided by 8 there: 50,000,000 / 8
// = 6,250,000.
constexpr uint64_t kBrutalRate = 50'000'000;  // bits per second
constexpr uint16_t kQuicPort = 4433;
constexpr uint16_t kIperfPort = 5201;

// Starts a program found through PATH without waiting for it and returns its pid, or -1 if it
// could not be started. Standard output goes to `out`, standard error is dropped. The caller has
// to reap the child with waitpid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  std::vector<char*> args;
  // These pointers borrow the strings of `argv`, which outlive the spawn call; the cast is there
  // because posix_spawnp takes non-const pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC empties the report of the round before, so a run that writes nothing cannot be read as
  // the earlier figure.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A file that cannot be opened reads as an empty string, which KernelCubic then treats as a report
// without a figure.
std::string ReadFile(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// The receiver's goodput of one iperf3 upload (its JSON report), bits per second; 0 on failure.
double KernelCubic(const zup::bench::LinkEmulator& link, const std::string& dir) {
  const std::string out = dir + "/iperf.json";
  // The client sends from namespace a to the server in b, so the data crosses the lossy forward
  // direction, as our own uploads do.
  pid_t pid = Spawn({"ip", "netns", "exec", link.NamespaceA(), "iperf3", "-c", link.AddressB(), "-p",
                     std::to_string(kIperfPort), "-t", std::to_string(kUpload.count()), "-C", "cubic", "-J"},
                    out);
  if (pid < 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string json = ReadFile(out);
  // "bits_per_second" also stands in the intervals and in the sender's sum, so the search first
  // moves to the receiver's sum and takes the first rate after it.
  size_t at = json.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = json.find("\"bits_per_second\"", at);
  if (at == std::string::npos) return 0;
  return std::atof(json.c_str() + json.find(':', at) + 1);
}

// `ok` turns true only once the sink's count has been read; an upload that stops early keeps a
// goodput of 0 but may already hold RTT samples.
struct Upload {
  double goodput_bps = 0;
  std::vector<double> srtt_ms;  // every 100 ms after the first 5 s
  bool ok = false;
};

// One 20 s upload over our QUIC client into the sink, with the sender `install` puts in.
Upload Ours(const zup::bench::LinkEmulator& link, const std::function<void(quic::Connection&)>& install) {
  Upload u;
  // Blocks until the coroutine has ended, which is what lets it write to `u` and use the arguments
  // by reference.
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    // A socket belongs to the network namespace its thread is in when it is created, so main must
    // have called EnterA before this. Port 0 lets the kernel choose a free one.
    auto udp = engine::ListenUDP(engine::AddrPort(engine::IP::V4(0, 0, 0, 0), 0));
    if (!udp) co_return;
    auto tls = std::make_shared<engine::component::tls::utls::Config>();
    tls->server_name = "localhost";
    tls->insecure_skip_verify = true;  // the benchmark's own throw-away certificate
    tls->next_protos = {"zup-test"};
    auto ip = engine::IP::Parse(link.AddressB());
    engine::NetAddr remote("udp", engine::AddrPort(*ip, kQuicPort));
    auto c = co_await quic::Dial(engine::WithTimeout(engine::Context(), 20s).first, *udp, remote, tls, {},
                                 std::nullopt, true);
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      co_return;
    }
    // Swapped in before the stream is opened, so the upload's data is sent under the chosen sender
    // alone.
    install(**c);
    auto st = co_await (*c)->OpenStreamSync(engine::Context());
    if (!st) co_return;
    std::vector<uint8_t> block(64 * 1024);
    for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i * 7);
    const uint8_t kind = 'k';
    if (!co_await (*st)->Write(std::span<const uint8_t>(&kind, 1))) co_return;
    // The clock starts after the one-byte write, so neither the dial nor the opening of the stream
    // counts towards the goodput.
    const auto t0 = Clock::now();
    auto last_sample = t0;
    // The time is checked only between blocks, so a Write that waits for the sender can run past
    // 20 s; the goodput therefore divides by the measured time.
    while (Clock::now() - t0 < kUpload) {
      if (!co_await (*st)->Write(block)) co_return;
      auto now = Clock::now();
      // A sample is taken only when a Write returns, so a long wait leaves a gap; 15 s at one per
      // 100 ms gives about 150 at most. The division turns nanoseconds into milliseconds.
      if (now - t0 >= 5s && now - last_sample >= 100ms) {
        last_sample = now;
        u.srtt_ms.push_back(double((*c)->RTT().SmoothedRTT()) / 1e6);
      }
    }
    (void)(*st)->CloseWrite();
    // The reply is awaited after the write side is closed, and the clock stops once it has
    // arrived, so the time includes the last blocks' delivery and the way back.
    std::vector<uint8_t> reply(40);
    if (!co_await engine::ReadFull(**st, reply)) co_return;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t count = 0;
    // The last eight of the 40 bytes hold the count, highest byte first: 07 a1 20 00 at the end,
    // after zeros, is 128,000,000 bytes, which over 20.48 s makes 50 Mbit/s.
    for (int i = 0; i < 8; i++) count = count << 8 | reply[32 + i];
    u.goodput_bps = double(count) * 8 / seconds;
    u.ok = true;
    (void)(*c)->CloseWithError(0, "");
    // Waits for the connection to finish closing while the socket it uses is still in scope.
    co_await (*c)->Done();
  });
  return u;
}

// `label` names the sender in the round's lines, `key` names its ratio.
struct Sender {
  const char* label;
  const char* key;
  std::function<void(quic::Connection&)> install;
  bool over_rate = false;  // Brutal: over its rate instead of the kernel's goodput
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "the congestion benchmark needs root (network namespaces, TUN devices)\n");
    return 1;
  }
  const char* peer = std::getenv("ZUP_QUIC_PEER");
  const std::string peer_path = peer ? peer : ZUP_QUIC_PEER_PATH;
  if (access(peer_path.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "the quic-go harness %s was not built (package golang-go)\n", peer_path.c_str());
    return 1;
  }
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char dir_template[] = "/tmp/zup-congestion-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 1;
  const std::string d = dir;
  // The name localhost matches the client's server_name, and -nodes leaves the key without a
  // passphrase, so the sink can load it unattended.
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                   "/key.pem -out " + d + "/cert.pem -subj /CN=localhost -days 2 >/dev/null 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make the certificate\n");
    return 1;
  }

  zup::bench::LinkEmulator link;
  std::string why;
  // Rate in bits per second, delay in nanoseconds, loss as a fraction, limit in packets. At 50 ms
  // RTT the path holds 100,000,000 * 0.05 / 8 = 625,000 bytes.
  const zup::bench::LinkDirection forward{100'000'000, 25'000'000, 0.01, 1000};
  const zup::bench::LinkDirection back{0, 25'000'000, 0, 1000};
  // The remainder keeps the name to eight characters at most, as Linux interface names end at 15:
  // pid 1234567 gives zcc34567.
  const std::string name = "zcc" + std::to_string(getpid() % 100000);
  if (!link.Start(name, 77, forward, back, &why)) {
    std::fprintf(stderr, "link: %s\n", why.c_str());
    return 1;
  }
  pid_t iperf = Spawn({"ip", "netns", "exec", link.NamespaceB(), "iperf3", "-s", "-p", std::to_string(kIperfPort)});
  pid_t sink = Spawn({"ip", "netns", "exec", link.NamespaceB(), peer_path, "-addr",
                      link.AddressB() + ":" + std::to_string(kQuicPort), "-cert", d + "/cert.pem", "-key",
                      d + "/key.pem"});
  // The output of both servers is discarded, so nothing tells when they listen; this second gives
  // them time to start.
  usleep(1'000'000);
  // Our client's sockets live in namespace a.
  if (!link.EnterA(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }

  using engine::transport::tuic::common::SetCongestionController;
  // The returned function keeps the two pointers, not copies of the text; the literals passed
  // below live as long as the program.
  auto named = [](const char* name, const char* profile) {
    return [name, profile](quic::Connection& c) { SetCongestionController(c, name, 0, profile); };
  };
  // The standard "bbr" has to stay first: the end of main takes ratios[0] as the benchmark's own
  // figure.
  const std::vector<Sender> senders = {
      {"bbr", "congestion_bbr_standard_over_kernel_cubic", named("bbr", "")},
      {"bbr conservative", "congestion_bbr_conservative_over_kernel_cubic", named("bbr", "conservative")},
      {"bbr aggressive", "congestion_bbr_aggressive_over_kernel_cubic", named("bbr", "aggressive")},
      {"bbr_halden_v1", "congestion_bbr_halden_v1_over_kernel_cubic", named("bbr_halden_v1", "")},
      {"cubic", "congestion_cubic_over_kernel_cubic", named("cubic", "")},
      {"new_reno", "congestion_new_reno_over_kernel_cubic", named("new_reno", "")},
      {"brutal (hysteria) 50 Mbit/s", "congestion_brutal_hysteria_over_rate",
       [](quic::Connection& c) {
         c.ReplaceCongestionController(engine::transport::hysteria::congestion::NewBrutalSender(kBrutalRate / 8));
       },
       true},
      {"brutal (second) 50 Mbit/s", "congestion_brutal_v2_over_rate",
       [](quic::Connection& c) {
         c.ReplaceCongestionController(engine::transport::tuic::congestion_v2::NewBrutalSender(kBrutalRate / 8));
       },
       true},
  };
  // Runs parallel to `senders`: ratios[i] collects the rounds of senders[i].
  std::vector<zup::bench::RatioRounds> ratios;
  for (const auto& s : senders) ratios.emplace_back(s.key);
  int status = 0;
  // A round is nine uploads of 20 s, the kernel's and eight of ours, so three rounds take at least
  // nine minutes.
  const int rounds = std::getenv("ZUP_BENCH_ROUNDS") ? zup::bench::RoundCount() : 3;
  for (int round = 0; round < rounds && status == 0; round++) {
    const double kernel = KernelCubic(link, d);
    if (kernel <= 0) {
      std::fprintf(stderr, "round %d: iperf3 gave no figure\n", round + 1);
      status = 1;
      break;
    }
    std::printf("round %d: kernel TCP CUBIC %.2f Mbit/s\n", round + 1, kernel / 1e6);
    for (size_t i = 0; i < senders.size(); i++) {
      const Sender& s = senders[i];
      Upload u = Ours(link, s.install);
      if (!u.ok) {
        std::fprintf(stderr, "round %d: %s upload failed\n", round + 1, s.label);
        status = 1;
        // Leaves only the inner loop; the status set above ends the outer one, and the clean-up
        // below still runs.
        break;
      }
      // At 45 Mbit/s a Brutal scores 45 / 50 = 0.90 whatever the kernel reached, while "cubic" at
      // 45 against a kernel at 30 scores 1.50.
      const double base = s.over_rate ? double(kBrutalRate) : kernel;
      ratios[i].Add(u.goodput_bps / base, "%s %.2f Mbit/s over %s %.2f Mbit/s", s.label, u.goodput_bps / 1e6,
                    s.over_rate ? "its rate" : "kernel CUBIC", base / 1e6);
    }
  }
  if (status == 0) {
    link.SetForwardLoss(0);
    Upload u = Ours(link, named("bbr", ""));
    const double max_srtt = u.srtt_ms.empty() ? 0 : *std::max_element(u.srtt_ms.begin(), u.srtt_ms.end());
    // 75 ms is the link's 50 ms plus 25 ms of added delay, so the share shows how often the
    // smoothed RTT was half as long again as the bare path's.
    const double over = double(std::count_if(u.srtt_ms.begin(), u.srtt_ms.end(), [](double v) { return v >= 75; }));
    std::printf("bbr without loss: %.2f Mbit/s; smoothed RTT after 5 s: median %.1f ms, largest %.1f ms, %.0f %% of "
                "the samples at 75 ms or more\n",
                u.goodput_bps / 1e6, zup::bench::Median(u.srtt_ms), max_srtt,
                u.srtt_ms.empty() ? 0 : 100 * over / double(u.srtt_ms.size()));
    std::printf("congestion_bbr_srtt_ms_without_loss: median %.1f, largest %.1f\n", zup::bench::Median(u.srtt_ms),
                max_srtt);
    if (!u.ok) status = 1;
  }
  kill(iperf, SIGTERM);
  kill(sink, SIGTERM);
  waitpid(iperf, nullptr, 0);
  waitpid(sink, nullptr, 0);
  link.Stop();
  std::system(("rm -rf " + d).c_str());
  // A failed run returns here, after the clean-up and before any median is printed.
  if (status) return status;
  for (size_t i = 1; i < ratios.size(); i++) ratios[i].PrintMedian();
  ratios[0].PrintMedian();
  // The standard profile's figure again as the benchmark's own figure, last.
  std::printf("congestion_bbr_over_kernel_cubic: %.2f\n", ratios[0].Median());
  return 0;
}
