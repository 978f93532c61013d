#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/adapters/cpu_time.h"
#include "bench/rounds.h"
#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/common/runtime/loop.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace engine::adapter;
using namespace std::chrono_literals;
namespace peers = zup::interop::dialer;

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<constant::ProxyPtr> Directs(int n) {
  std::vector<constant::ProxyPtr> ps;
  for (int i = 0; i < n; i++) {
    outbound::DirectOption o;
    o.Name = "direct-" + std::to_string(i);
    ps.push_back(NewProxy(outbound::NewDirectWithOption(o)));
  }
  return ps;
}

outboundgroup::GroupCommonOption Common(const std::string& name, const std::string& url) {
  outboundgroup::GroupCommonOption o;
  o.Name = name;
  o.URL = url;
  o.ExpectedStatus = "*";
  return o;
}

provider::ProxyProviderPtr Provider(const std::string& name, const std::vector<constant::ProxyPtr>& ps) {
  auto hc = provider::NewHealthCheck(ps, "", 5000, 0, true, {});
  return *provider::NewCompatibleProvider(name, ps, hc);
}

// Nanoseconds per touching choice, the way a connection asks the group for its member.
double ChoiceCost(const std::shared_ptr<outboundgroup::ProxyGroup>& g) {
  constant::Metadata m;
  const int rounds = 200000;
  for (int i = 0; i < 1000; i++) g->Unwrap(m, true);
  // The best of five rounds: other work on a shared machine only ever adds time.
  double best = 1e18;
  for (int round = 0; round < 5; round++) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
      auto p = g->Unwrap(m, true);
      if (!p) std::abort();
    }
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start) * 1e9 / rounds);
  }
  return best;
}

// ab's "Time taken for tests" in seconds, or a negative value when it did not run.
double AbSeconds(const std::string& url, std::string* out) {
  *out = peers::CommandOutput("ab -q -i -n 1000 -c 50 " + url + " 2>&1");
  auto at = out->find("Time taken for tests:");
  if (at == std::string::npos) return -1;
  return std::strtod(out->c_str() + at + std::string("Time taken for tests:").size(), nullptr);
}

}  // namespace

int main() {
  if (!peers::HaveProgram("nginx") || !peers::HaveProgram("ab")) {
    std::fprintf(stderr, "urltest_1000_vs_ab: nginx or ab is not installed (scripts/install-deps installs them)\n");
    return 1;
  }
  peers::TempDir dir;
  const std::string d = dir.path();
  const uint16_t port = peers::FreePort();
  dir.Write("nginx.conf", "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nworker_rlimit_nofile 8192;\n"
                          "events { worker_connections 4096; }\nhttp {\n access_log off;\n client_body_temp_path " + d +
                          "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " + d +
                          "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " + d +
                          "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                          " backlog=1024;\n  location = /204 { return 204; }\n }\n}\n");
  std::string why;
  auto nginx = peers::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                                  "127.0.0.1", port, d + "/nginx.out", &why);
  if (!nginx) {
    std::fprintf(stderr, "urltest_1000_vs_ab: nginx did not start: %s\n", why.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/204";

  // ZUP_GROUPS_PROFILE_RUNS=N runs only N delay tests, for a profile of that path alone.
  const char* profileRuns = std::getenv("ZUP_GROUPS_PROFILE_RUNS");
  const int delayRuns = profileRuns ? std::max(1, std::atoi(profileRuns)) : 3;

  // Choice cost per connection.
  double cost[2][2] = {};
  const int sizes[2] = {10, 1000};
  for (int s = 0; s < 2 && !profileRuns; s++) {
    auto ps = Directs(sizes[s]);
    auto sel = *outboundgroup::NewSelector("direct-" + std::to_string(sizes[s] / 2), ps.front(),
                                           {Provider("sel", ps)}, Common("sel", url));
    auto ut = *outboundgroup::NewURLTest(Common("ut", url), 0, ps.front(), {Provider("ut", ps)});
    cost[0][s] = ChoiceCost(sel);
    cost[1][s] = ChoiceCost(ut);
  }
  if (!profileRuns) {
    std::printf("select_choice_ns_10: %.1f\nselect_choice_ns_1000: %.1f\n", cost[0][0], cost[0][1]);
    std::printf("urltest_choice_ns_10: %.1f\nurltest_choice_ns_1000: %.1f\n", cost[1][0], cost[1][1]);
    std::printf("select_1000_vs_10: %.2f\nurltest_1000_vs_10: %.2f\n", cost[0][1] / cost[0][0],
                cost[1][1] / cost[1][0]);
    std::printf("urltest_vs_select_1000: %.2f\n", cost[1][1] / cost[0][1]);
  }

  // The delay test of 1,000 direct members (50 at once) beside ab, in alternating rounds.
  auto ps = Directs(1000);
  auto group = *outboundgroup::NewURLTest(Common("bench", url), 0, ps.front(), {Provider("bench", ps)});
  struct Run {
    double seconds = 0, cpu = 0, nginxCPU = 0;
    size_t answered = 0;
  };
  auto delayTest = [&] {
    Run out;
    RunUntilComplete([&]() -> awaitable<void> {
      // As the API runs it (GET /group/<name>/delay?timeout=5000, a dashboard's default): the
      // whole test bounded by the caller's 5 s, so a member's request needs no limit of its own.
      auto [ctx, cancel] = WithTimeout(Context(), 5s);
      auto start = std::chrono::steady_clock::now();
      double cpu = zup::bench::SelfCPU();
      double peerCpu = zup::bench::ProcessCPU(nginx->pid());
      auto r = co_await group->URLTest(ctx, url, {});
      out.seconds = Seconds(std::chrono::steady_clock::now() - start);
      out.cpu = zup::bench::SelfCPU() - cpu;
      out.nginxCPU = zup::bench::ProcessCPU(nginx->pid()) - peerCpu;
      cancel();
      out.answered = r ? r->size() : 0;
    });
    return out;
  };
  if (profileRuns) {
    Run best{1e9};
    for (int run = 0; run < delayRuns; run++) {
      Run r = delayTest();
      if (r.seconds < best.seconds) best = r;
    }
    std::printf("urltest_1000_members_answered: %zu\nurltest_1000_seconds: %.4f (own cpu %.4f)\n", best.answered,
                best.seconds, best.cpu);
    return 0;
  }
  std::string abOut;
  auto abRun = [&]() -> Run {
    Run out;
    double peerCpu = zup::bench::ProcessCPU(nginx->pid());
    out.seconds = AbSeconds(url, &abOut);
    out.nginxCPU = zup::bench::ProcessCPU(nginx->pid()) - peerCpu;
    return out;
  };
  (void)delayTest();  // the first run makes the pools and caches every later run reuses
  // One test of 1,000 takes about a tenth of a second, as long as a time slice on a busy
  // machine: a round adds up several of each side, taken in turns, so one preemption weighs
  // on a part of a round only.
  constexpr int kPairs = 4;
  zup::bench::RatioRounds rounds("urltest_1000_vs_ab");
  const int n = zup::bench::RoundCount();
  for (int round = 0; round < n; round++) {
    Run ours, ab;
    size_t answered = 1000;
    for (int pair = 0; pair < kPairs; pair++) {
      Run o, a;
      // The side that goes first alternates, so a drift of the machine's load weighs on both.
      if ((round * kPairs + pair) % 2 == 0) {
        o = delayTest();
        a = abRun();
      } else {
        a = abRun();
        o = delayTest();
      }
      if (a.seconds < 0) {
        std::fprintf(stderr, "urltest_1000_vs_ab: ab failed: %s\n", abOut.c_str());
        return 1;
      }
      ours.seconds += o.seconds;
      ours.cpu += o.cpu;
      ours.nginxCPU += o.nginxCPU;
      answered = std::min(answered, o.answered);
      ab.seconds += a.seconds;
      ab.nginxCPU += a.nginxCPU;
    }
    rounds.Add(ab.seconds / ours.seconds,
               "%d delay tests %.4f s (at least %zu answered each, own cpu %.4f, nginx cpu %.4f), %d times ab -n 1000 -c 50 "
               "%.4f s (nginx cpu %.4f)",
               kPairs, ours.seconds, answered, ours.cpu, ours.nginxCPU, kPairs, ab.seconds, ab.nginxCPU);
  }
  rounds.PrintMedian();
  return 0;
}
