// Loads a 20,000-proxy JSON list, applies one override expression to every mapping and writes
// JSON; then times jq doing the same rewrite of the same file, in alternating rounds (each
// round printed, the median ratio last).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/rounds.h"
#include "core/engine/adapter/provider/override/override.h"
#include "core/engine/common/structure/json.h"

namespace {

using namespace engine::adapter::provider;
using Clock = std::chrono::steady_clock;

// Puts one generated list through two pipelines that should do the same work. The ours closure
// reads the file, parses it, rewrites each mapping in place and serializes the result; the jq
// closure starts a child through the shell. main writes the temporary file both read, runs each
// closure once untimed, then lets Alternate call them in turn and hand each pair of times to a
// callback that records a ratio. A negative time marks a failed run and leads to exit status 1.
constexpr int kProxies = 20000;
constexpr const char* kExpr =
    ".udp = true | .name |= upcase | (select(.type == \"ss\") | .plugin) = \"obfs\" | del(.tfo)";
// Must stay the same rewrite as kExpr, or the ratio compares different work. Entry 1, of type ss,
// becomes NODE-1 HK PREMIUM with udp true, plugin obfs and no tfo; entry 0, a vmess, gets no
// plugin. It may hold no single quote, since main wraps it in single quotes for the shell.
constexpr const char* kJQ =
    "map(.udp = true | .name |= ascii_upcase | if .type == \"ss\" then .plugin = \"obfs\" else . end | del(.tfo))";

std::string MakeProxies() {
  std::string out = "[";
  for (int i = 0; i < kProxies; i++) {
    if (i) out += ',';
    const char* type = i % 3 == 0 ? "vmess" : i % 3 == 1 ? "ss" : "trojan";
    out += "{\"name\":\"node-" + std::to_string(i) + " hk premium\",\"type\":\"" + type + "\",\"server\":\"s" +
           std::to_string(i) + ".example.com\",\"port\":" + std::to_string(10000 + i % 50000) +
           ",\"cipher\":\"aes-128-gcm\",\"password\":\"p" + std::to_string(i * 7919) +
           "\",\"udp\":false,\"tfo\":true,\"skip-cert-verify\":false,\"tags\":[\"a\",\"b\"],\"ws-opts\":{\"path\":\"/\"}}";
  }
  out += "]";
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  std::string json = MakeProxies();
  char path[] = "/tmp/override-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before either side reads it.
  std::ofstream(path) << json;

  // Parsed once, outside the clock, whereas jq compiles its filter in every run.
  auto expr = OverrideExpression::Parse(kExpr);
  if (!expr) {
    std::fprintf(stderr, "parse: %s\n", expr.error().Message().c_str());
    return 1;
  }
  size_t out_size = 0;
  // A negative time: the run failed (its message printed).
  auto ours = [&]() -> double {
    auto start = Clock::now();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = engine::common::structure::LoadJSON(ss.str());
    if (!v || !v->IsList()) {
      std::fprintf(stderr, "the proxy list did not load\n");
      return -1;
    }
    for (auto& proxy : v->AsList()) {
      // Works on the mapping inside v, so the ToJSON call below writes the changed list.
      if (auto r = expr->Apply(proxy.AsMap()); !r) {
        std::fprintf(stderr, "apply: %s\n", r.error().Message().c_str());
        return -1;
      }
    }
    auto text = engine::common::structure::ToJSON(*v);
    if (!text) return -1;
    out_size = text->size();
    return Seconds(Clock::now() - start);
  };
  const std::string cmd = std::string("jq -c '") + kJQ + "' " + path + " > /dev/null";
  auto jq = [&]() -> double {
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "jq failed\n");
      return -1;
    }
    return Seconds(Clock::now() - start);
  };
  bool failed = ours() < 0 || jq() < 0;  // the first runs warm the caches
  zup::bench::RatioRounds rounds("override_vs_jq");
  zup::bench::Alternate(ours, jq, [&](double o, double j) {
    if (o < 0 || j < 0) {
      failed = true;
      return;
    }
    // Above 1 means ours is faster: 100 ms against 300 ms for jq gives 3.0.
    rounds.Add(j / o, "override load+apply+write %.1f ms, jq %.1f ms", o * 1e3, j * 1e3);
  });
  std::remove(path);
  if (failed) return 1;
  std::printf("proxies: %d, input %zu bytes, output %zu bytes\n", kProxies, json.size(), out_size);
  rounds.PrintMedian();
  return 0;
}
