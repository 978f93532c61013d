#pragma once
// The QUIC peers of the interop tests (ngtcp2's server, the quic-go harness), each started on
// a loopback UDP port picked free: a port another program took between the pick and the
// peer's bind (the peer then fails, or somebody else answers) makes another try on another
// port.

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/component/quic/interop/udp_port.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic::udppeer {

using zup::interop::dialer::Peer;
using zup::interop::dialer::TempDir;

// Runs argv_for(port) until the peer itself holds the UDP port. *port: the port to use when
// keep_port (a restart that must stay where it was; the old process may still be letting go
// of it), otherwise set to the port picked. Null with the reason in *why when it never works.
inline std::unique_ptr<Peer> StartOnFreePort(const std::function<std::vector<std::string>(uint16_t)>& argv_for, uint16_t* port,
                                   bool keep_port, const std::string& log, std::string* why) {
  for (int attempt = 0; attempt < 5; attempt++) {
    if (!keep_port) *port = zup::interop::dialer::FreePort();
    const uint16_t p = *port;
    auto peer = Peer::Start(argv_for(p), [p] { return udpport::Bound(p); }, "the UDP port bound", log, why);
    if (peer) {
      // Bound by the peer, or by a stranger while the peer fails to bind: give it a moment to
      // show which.
      for (int i = 0; i < 50 && !udpport::HeldBy(peer->pid(), p); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (udpport::HeldBy(peer->pid(), p)) return peer;
      *why = "the UDP port " + std::to_string(p) + " was held by another program";
      peer.reset();
    } else if (why->find("already in use") == std::string::npos && why->find("Could not bind") == std::string::npos) {
      // Another failure than a port taken meanwhile (gtlsserver says "Could not bind").
      return nullptr;
    }
    if (keep_port) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return nullptr;
}


// ngtcp2's GnuTLS server (gtlsserver, package ngtcp2-server) serving the files of its folder.
struct Ngtcp2Server {
  TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<Peer> peer;
  std::string why;
  std::map<std::string, std::vector<uint8_t>> files;

  void AddFile(const std::string& name, size_t size) {
    std::vector<uint8_t> d(size);
    RAND_bytes(d.data(), int(d.size()));
    std::ofstream(dir.path() + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
    files[name] = std::move(d);
  }
  bool Start(std::vector<std::string> extra = {}) {
    auto cert = zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr);
    const std::string key = dir.Write("key.pem", cert.key_pem), crt = dir.Write("cert.pem", cert.cert_pem);
    auto argv_for = [&](uint16_t p) {
      std::vector<std::string> argv = {"gtlsserver", "-q", "-d", dir.path()};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.insert(argv.end(), {"127.0.0.1", std::to_string(p), key, crt});
      return argv;
    };
    peer = StartOnFreePort(argv_for, &port, false, dir.path() + "/server.log", &why);
    return peer != nullptr;
  }
};

inline std::string PeerPath() {
  const char* p = std::getenv("ZUP_QUIC_PEER");
  return p ? p : "";
}

// The quic-go harness (quicpeer/), its program named by ZUP_QUIC_PEER.
struct GoPeer {
  TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<Peer> peer;
  std::string why;
  std::string key, crt;
  bool started = false;
  GoPeer() {
    auto cert = zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr);
    key = dir.Write("key.pem", cert.key_pem);
    crt = dir.Write("cert.pem", cert.cert_pem);
  }
  bool Start(std::vector<std::string> extra = {}) {
    if (PeerPath().empty() || access(PeerPath().c_str(), X_OK) != 0) {
      why = "the QUIC Go peer was not built (package golang-go)";
      return false;
    }
    auto argv_for = [&](uint16_t p) {
      std::vector<std::string> argv = {PeerPath(), "-addr", "127.0.0.1:" + std::to_string(p), "-cert", crt, "-key", key};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return argv;
    };
    // A restart keeps its port.
    peer = StartOnFreePort(argv_for, &port, started, dir.path() + "/peer.log", &why);
    started = started || peer != nullptr;
    return peer != nullptr;
  }
  void Stop() { peer.reset(); }
};

}  // namespace engine::component::quic::udppeer
