#pragma once
// Both sides of the TLS handshake benchmarks: the openssl s_server they reach, with a fresh
// certificate, and the reference openssl s_time -new for one round, timed from outside.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace zup::bench {

// openssl s_server (TLS 1.3 only, with `extra` arguments) on a free loopback port, serving a
// leaf for 127.0.0.1 under a fresh root; its files live in dir. Null, with the reason
// printed, when it does not start.
struct SServer {
  std::unique_ptr<interop::dialer::Peer> peer;
  uint16_t port = 0;
  interop::dialer::TestCert leaf;
};
inline SServer StartSServer(interop::dialer::TempDir& dir, const std::vector<std::string>& extra = {}) {
  using namespace interop::dialer;
  SServer s;
  LeafSpec spec;
  spec.common_name = "bench";
  spec.dns = {"127.0.0.1"};
  TestCert ca = MakeCA("Bench Root");
  s.leaf = MakeCert(spec, &ca);
  std::string cert = dir.Write("cert.pem", s.leaf.cert_pem);
  std::string key = dir.Write("key.pem", s.leaf.key_pem);
  s.port = FreePort();
  std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-tls1_3"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-accept");
  argv.push_back("127.0.0.1:" + std::to_string(s.port));
  argv.insert(argv.end(), {"-cert", cert, "-key", key});
  std::string why;
  s.peer = Peer::Start(argv, "127.0.0.1", s.port, dir.path() + "/s_server.log", &why);
  if (!s.peer) std::fprintf(stderr, "openssl s_server: %s\n", why.c_str());
  return s;
}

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
