// Loads a 20,000-proxy JSON list, applies one override expression to every mapping and writes
// JSON; then times jq doing the same rewrite of the same file. Best of several runs each.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/engine/adapter/provider/override/override.h"
#include "core/engine/common/structure/json.h"

namespace {

using namespace engine::adapter::provider;
using Clock = std::chrono::steady_clock;

constexpr int kProxies = 20000;
constexpr int kRuns = 5;
constexpr const char* kExpr =
    ".udp = true | .name |= upcase | (select(.type == \"ss\") | .plugin) = \"obfs\" | del(.tfo)";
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
  std::ofstream(path) << json;

  auto expr = OverrideExpression::Parse(kExpr);
  if (!expr) {
    std::fprintf(stderr, "parse: %s\n", expr.error().Message().c_str());
    return 1;
  }
  double ours = 1e9;
  size_t out_size = 0;
  for (int run = 0; run < kRuns; run++) {
    auto start = Clock::now();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = engine::common::structure::LoadJSON(ss.str());
    if (!v || !v->IsList()) return 1;
    for (auto& proxy : v->AsList()) {
      if (auto r = expr->Apply(proxy.AsMap()); !r) {
        std::fprintf(stderr, "apply: %s\n", r.error().Message().c_str());
        return 1;
      }
    }
    auto text = engine::common::structure::ToJSON(*v);
    if (!text) return 1;
    out_size = text->size();
    ours = std::min(ours, Seconds(Clock::now() - start));
  }

  double jq = 1e9;
  std::string cmd = std::string("jq -c '") + kJQ + "' " + path + " > /dev/null";
  for (int run = 0; run < kRuns; run++) {
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "jq failed\n");
      return 1;
    }
    jq = std::min(jq, Seconds(Clock::now() - start));
  }
  std::remove(path);

  std::printf("proxies: %d, input %zu bytes, output %zu bytes\n", kProxies, json.size(), out_size);
  std::printf("override load+apply+write: %.1f ms (best of %d)\n", ours * 1e3, kRuns);
  std::printf("jq: %.1f ms (best of %d)\n", jq * 1e3, kRuns);
  std::printf("override_vs_jq: %.2f\n", jq / ours);
  return 0;
}
