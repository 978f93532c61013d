#pragma once
// openvpn 2.6 as a server for the tests that run in a network namespace of their own:
// `server 10.8.0.0 255.255.255.0`, topology subnet, a kernel tun, on the namespace's loopback,
// with the test PKI and static key of peer_fixture_test.h.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/transport/openvpn/peer_fixture_test.h"
#include "tests/interop/dialer/peer.h"

namespace engine::transport::openvpn::testing {

// Moves the program into a fresh network namespace once; false (with the reason) without
// root or when unshare fails.
inline bool EnterNamespace(std::string* why) {
  static int state = 0;
  static std::string reason;
  if (state == 0) {
    if (::geteuid() != 0) {
      reason = "the openvpn server test needs root (network namespace and tun)";
      state = -1;
    } else if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      state = -1;
    } else if (std::system("ip link set lo up") != 0) {
      reason = "ip link set lo up failed";
      state = -1;
    } else {
      state = 1;
    }
  }
  *why = reason;
  return state == 1;
}

inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An ICMP echo request from `from` to `to` with identifier and sequence.
inline Bytes EchoRequest(const IP& from, const IP& to, uint16_t id, uint16_t seq) {
  Bytes p(20 + 8 + 32);
  p[0] = 0x45;
  PutBE16(p.data() + 2, uint16_t(p.size()));
  p[8] = 64;
  p[9] = 1;
  std::memcpy(p.data() + 12, from.Bytes().data(), 4);
  std::memcpy(p.data() + 16, to.Bytes().data(), 4);
  PutBE16(p.data() + 10, Checksum(p.data(), 20));
  uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;
  PutBE16(icmp + 4, id);
  PutBE16(icmp + 6, seq);
  for (size_t i = 0; i < 32; ++i) icmp[8 + i] = uint8_t('a' + i % 26);
  PutBE16(icmp + 2, Checksum(icmp, 40));
  return p;
}

struct ServerSpec {
  std::string name;  // names the log file
  bool tcp = false;
  uint16_t port = 0;
  std::string data_ciphers = "AES-128-GCM";
  std::string auth;        // empty: openvpn's default
  std::string protection;  // "", "tls-crypt", "tls-auth"
  std::string server_cert = "server";
  std::vector<std::string> extra;  // more options
};

struct Server {
  std::unique_ptr<zup::interop::dialer::Peer> peer;
  std::string log;
  std::string why;
};

// Starts the server and waits for its initialisation to complete.
inline Server StartServer(const ServerSpec& s) {
  namespace itd = zup::interop::dialer;
  Server out;
  const Material& m = TestMaterial();
  if (!m.why.empty()) {
    out.why = m.why;
    return out;
  }
  out.log = itd::TempDir::Lasting().path() + "/openvpn-server-" + s.name + ".log";
  std::vector<std::string> argv = {"openvpn", "--dev", "tun", "--dev-type", "tun",
                                   "--server", "10.8.0.0", "255.255.255.0", "--topology", "subnet",
                                   "--proto", s.tcp ? "tcp-server" : "udp4", "--local", "127.0.0.1",
                                   "--port", std::to_string(s.port), "--ca", m.dir + "/ca.crt",
                                   "--cert", m.dir + "/" + s.server_cert + ".crt", "--key",
                                   m.dir + "/" + s.server_cert + ".key", "--dh", "none",
                                   "--data-ciphers", s.data_ciphers, "--verb", "3", "--log", out.log};
  if (!s.auth.empty()) argv.insert(argv.end(), {"--auth", s.auth});
  if (s.protection == "tls-crypt") argv.insert(argv.end(), {"--tls-crypt", m.dir + "/ta.key"});
  if (s.protection == "tls-auth") argv.insert(argv.end(), {"--tls-auth", m.dir + "/ta.key", "0"});
  argv.insert(argv.end(), s.extra.begin(), s.extra.end());
  const std::string log = out.log;
  out.peer = itd::Peer::Start(
      argv, [log] { return ReadFile(log).find("Initialization Sequence Completed") != std::string::npos; },
      "Initialization Sequence Completed", "/dev/null", &out.why);
  return out;
}

// One command on openvpn's management interface (on 127.0.0.1:port); what it answered.
// Sends one command to the management interface and returns what it printed up to the
// command's last line ("SUCCESS:", "ERROR:" or "END"), waiting up to 10 s for it, so a loaded
// server's late answer is not cut off.
inline std::string Manage(uint16_t port, const std::string& cmd) {
  return itd::CommandOutput("timeout 15 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                            "; printf \"%s\\n\" \"" + cmd +
                            "\" >&3; while IFS= read -r -t 10 line <&3; do printf \"%s\\n\" \"$line\"; "
                            "case \"$line\" in SUCCESS:*|ERROR:*|END*) break;; esac; done; "
                            "printf \"quit\\n\" >&3' 2>&1");
}

// The "Client ID" of the first client in the management interface's status table ("" when
// none is listed after a few tries).
inline std::string ManagedClientID(uint16_t port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::istringstream status(Manage(port, "status 2"));
    std::string line;
    int column = -1;
    while (std::getline(status, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
      if (f.size() > 1 && f[0] == "HEADER" && f[1] == "CLIENT_LIST") {
        for (size_t i = 0; i < f.size(); ++i)
          if (f[i] == "Client ID") column = int(i) - 1;
      } else if (!f.empty() && f[0] == "CLIENT_LIST" && column > 0 && size_t(column) < f.size()) {
        return f[size_t(column)];
      }
    }
    ::usleep(200000);
  }
  return "";
}

}  // namespace engine::transport::openvpn::testing
