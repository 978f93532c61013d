#pragma once
// What the benchmarks of the layer-3 tunnel outbounds share: the engine side's fixed-target
// listener handing every connection to one outbound, shell commands run for their output,
// a process's CPU time, and an iperf3 run with the CPU a tunnel end spent per MiB.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/common/net/relay.h"
#include "core/engine/constant/adapters.h"

namespace zup::bench::tunnel {

// What a shell command printed, trailing blanks and newlines cut.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char b[4096];
  while (size_t n = std::fread(b, 1, sizeof b, f)) out.append(b, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Every connection of the listener goes to the outbound.
class ToOutbound final : public engine::constant::Tunnel {
 public:
  explicit ToOutbound(std::shared_ptr<engine::constant::ProxyAdapter> a) : a_(std::move(a)) {}
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, engine::constant::MetadataPtr metadata) override {
    engine::Spawn([](std::shared_ptr<engine::constant::ProxyAdapter> a, engine::ConnPtr conn,
                     engine::constant::MetadataPtr m) -> engine::awaitable<void> {
      auto c = co_await a->DialContext(engine::Context(), m);
      if (!c) {
        std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
        (void)conn->Close();
        co_return;
      }
      co_await engine::common::net::Relay(conn, *c);
    }(a_, std::move(conn), std::move(metadata)));
  }
  void HandleUDPPacket(engine::constant::UDPPacketPtr, engine::constant::MetadataPtr) override {}
  std::shared_ptr<engine::constant::NatTable> NatTable() override { return nullptr; }

 private:
  std::shared_ptr<engine::constant::ProxyAdapter> a_;
};

// CPU seconds (user and system) a process has used so far.
inline double CpuSeconds(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  for (size_t sp; (sp = stat.find(' ', at)) != std::string::npos; at = sp + 1) fields.push_back(stat.substr(at, sp - at));
  if (fields.size() < 13) return 0;
  return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

struct Figure {
  double bps = 0;
  double mib = 0;
  double cpu_per_mib = 0;  // of the client's tunnel end
};

// One iperf3 TCP run from namespace `ns` to `target` ("host -p port" or a host), with the CPU
// that the process `tunnel_pid` spent meanwhile per MiB received.
inline Figure Iperf(const std::string& ns, const std::string& target, const std::string& extra, int seconds,
                    const std::string& tunnel_pid) {
  const double cpu0 = CpuSeconds(tunnel_pid);
  const std::string out = Run("ip netns exec " + ns + " timeout 60 iperf3 -J -c " + target + " -t " +
                              std::to_string(seconds) + " " + extra + " 2>/dev/null");
  const double cpu1 = CpuSeconds(tunnel_pid);
  Figure f;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return f;
  f.bps = j["end"]["sum_received"].value("bits_per_second", 0.0);
  f.mib = j["end"]["sum_received"].value("bytes", 0.0) / double(1 << 20);
  if (f.mib > 0) f.cpu_per_mib = (cpu1 - cpu0) / f.mib;
  return f;
}

}  // namespace zup::bench::tunnel
