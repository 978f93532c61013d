#pragma once
// The namespaces, iperf3 runs and engine side shared by the TUN benchmarks: an engine
// namespace with a veth to a peer namespace whose iperf3 server listens on 203.0.113.10, and
// the benchmark program itself run with --engine inside the engine namespace.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zup::bench::netns {

inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The two namespaces, named after `tag`, and the iperf3 server; removed when this goes.
class Namespaces {
 public:
  explicit Namespaces(std::string tag) : tag_(std::move(tag)), e_(tag_ + "e"), p_(tag_ + "p") {
    const std::string setup =
        "set -e; ip netns add " + e_ + "; ip netns add " + p_ + "; ip link add " + tag_ + "a netns " + e_ +
        " type veth peer name " + tag_ + "b netns " + p_ + "; ip -n " + e_ + " addr add 10.99.0.1/24 dev " + tag_ +
        "a; ip -n " + p_ + " addr add 10.99.0.2/24 dev " + tag_ + "b; ip -n " + p_ +
        " addr add 203.0.113.10/32 dev lo; ip -n " + e_ + " link set lo up; ip -n " + p_ + " link set lo up; ip -n " +
        e_ + " link set " + tag_ + "a up; ip -n " + p_ + " link set " + tag_ + "b up; ip -n " + e_ +
        " route add default via 10.99.0.2; ip -n " + p_ + " route add 198.18.0.0/30 via 10.99.0.1; ip netns exec " +
        e_ + " sysctl -qw net.ipv4.conf.all.rp_filter=0; ip netns exec " + p_ +
        " iperf3 -s -D -B 203.0.113.10 -I /tmp/" + tag_ + ".iperf.pid";
    ok_ = std::system(setup.c_str()) == 0;
  }
  ~Namespaces() {
    (void)std::system(("kill $(cat /tmp/" + tag_ + ".iperf.pid) 2>/dev/null; rm -f /tmp/" + tag_ +
                       ".iperf.pid; ip netns del " + e_ + " 2>/dev/null; ip netns del " + p_ + " 2>/dev/null")
                          .c_str());
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  bool ok() const { return ok_; }
  const std::string& tag() const { return tag_; }
  // The engine's namespace, where iperf3's client and the TUN run.
  const std::string& engine() const { return e_; }

 private:
  std::string tag_, e_, p_;
  bool ok_ = false;
};

// One iperf3 TCP run: the receiver's bits per second and the sender's smoothed round trip in
// microseconds, its mean and its least (over its streams; 0 when it gave none). Zero when the
// run failed.
struct IperfFigures {
  double bps = 0;
  double rtt_us = 0;
  double min_rtt_us = 0;
};

inline IperfFigures IperfRun(const std::string& ns, int seconds, const std::string& extra = "") {
  std::string out = Run("ip netns exec " + ns + " timeout 60 iperf3 -J -c 203.0.113.10 -t " + std::to_string(seconds) +
                        " " + extra + " 2>/dev/null");
  auto j = nlohmann::json::parse(out, nullptr, false);
  IperfFigures f;
  if (j.is_discarded() || !j.contains("end")) return f;
  f.bps = j["end"]["sum_received"].value("bits_per_second", 0.0);
  double sum = 0;
  int n = 0;
  if (j["end"].contains("streams"))
    for (const auto& s : j["end"]["streams"]) {
      if (!s.contains("sender") || !s["sender"].contains("mean_rtt")) continue;
      sum += s["sender"]["mean_rtt"].get<double>();
      const double least = s["sender"].value("min_rtt", 0.0);
      if (least > 0 && (f.min_rtt_us == 0 || least < f.min_rtt_us)) f.min_rtt_us = least;
      ++n;
    }
  if (n > 0) f.rtt_us = sum / n;
  return f;
}

// The receiver's bits per second of an iperf3 TCP run from `ns`, 0 when it failed.
inline double Iperf(const std::string& ns, int seconds, const std::string& extra = "") {
  return IperfRun(ns, seconds, extra).bps;
}

// Starts `self --engine <engine_args>` in the engine namespace, measures through it once it is
// ready and stops it, waiting until it has gone so its routes are gone too. Empty when the
// engine side did not start.
inline std::optional<IperfFigures> ThroughEngineRun(const char* self, const Namespaces& ns, const std::string& name,
                                                    const std::string& engine_args, int seconds,
                                                    const std::string& iperf_extra = "") {
  const std::string log = "/tmp/" + ns.tag() + "." + name + ".log";
  (void)std::system(("ip netns exec " + ns.engine() + " " + self + " --engine " + engine_args + " > " + log +
                     " 2>&1 & echo $! > " + log + ".pid")
                        .c_str());
  bool ready = false;
  for (int i = 0; i < 400 && !ready; ++i) {
    ready = Run("grep -c '^ready' " + log).starts_with("1");
    if (!ready) ::usleep(50000);
  }
  IperfFigures f = ready ? IperfRun(ns.engine(), seconds, iperf_extra) : IperfFigures{};
  (void)std::system(("pid=$(cat " + log + ".pid); kill $pid 2>/dev/null; while kill -0 $pid 2>/dev/null; do sleep 0.1; "
                     "done; rm -f " + log + ".pid " + log)
                        .c_str());
  if (!ready) return std::nullopt;
  return f;
}

inline std::optional<double> ThroughEngine(const char* self, const Namespaces& ns, const std::string& name,
                                           const std::string& engine_args, int seconds,
                                           const std::string& iperf_extra = "") {
  auto f = ThroughEngineRun(self, ns, name, engine_args, seconds, iperf_extra);
  if (!f) return std::nullopt;
  return f->bps;
}

}  // namespace zup::bench::netns
