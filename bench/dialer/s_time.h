#pragma once
// The reference side of the TLS handshake benchmarks: openssl s_time -new for one round
// against a local server, timed from outside.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace zup::bench {

// TLS 1.3 full handshakes per second of `openssl s_time -new` against 127.0.0.1:port during
// one round of `round`; its output goes to `log`. 0 when it fails or its report is missing.
inline double STimeHandshakeRate(uint16_t port, std::chrono::seconds round, const std::string& log) {
  std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -tls1_3 -time " +
                    std::to_string(round.count()) + " > " + log + " 2>&1";
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) return 0;
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::smatch m;
  std::string text = ss.str();
  if (!std::regex_search(text, m, std::regex(R"((\d+) connections in [0-9.]+ real seconds)")) &&
      !std::regex_search(text, m, std::regex(R"((\d+) connections in)")))
    return 0;
  return std::stod(m[1]) / secs;
}

}  // namespace zup::bench
