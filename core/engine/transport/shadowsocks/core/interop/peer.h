#pragma once
// Black-box peers (ss-server, obfs-server, obfs-local) on free loopback ports, started and
// stopped by the test that needs them, and the echo targets the tests reach through them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/interop/dialer/peer.h"

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::transport::shadowsocks::interop {

// Free for TCP and UDP alike, below the ephemeral range.
inline uint16_t FreePort(int /*type*/ = SOCK_STREAM) { return zup::interop::dialer::FreePort(); }

class Peer {
 public:
  // argv[0] is looked up on PATH; the peer must listen on `port` (TCP) to count as ready.
  Peer(std::vector<std::string> argv, uint16_t port)
      : port_(port),
        log_((std::filesystem::temp_directory_path() /
              ("zup-peer-" + std::to_string(::getpid()) + "-" + std::to_string(port) + ".log"))
                 .string()) {
    peer_ = zup::interop::dialer::Peer::Start(argv, "127.0.0.1", port_, log_, &why_);
  }
  ~Peer() {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool Ready() const { return peer_ != nullptr; }
  // Why the peer is not ready (a missing program, or its exit or silence with its log's
  // tail), for ZUP_NEED_PEER.
  const std::string& Why() const { return why_; }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
  std::string log_;
  std::unique_ptr<zup::interop::dialer::Peer> peer_;
  std::string why_;
};

// ss-server of shadowsocks-libev on a free port for one method and password; with udp it
// relays datagrams too.
class SsServer : public Peer {
 public:
  SsServer(const std::string& method, const std::string& password, bool udp = false) : SsServer(FreePort(), method, password, udp) {}

 private:
  SsServer(uint16_t port, const std::string& method, const std::string& password, bool udp)
      : Peer(Args(port, method, password, udp), port) {}
  static std::vector<std::string> Args(uint16_t port, const std::string& method, const std::string& password, bool udp) {
    std::vector<std::string> a{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method};
    if (udp) a.push_back("-u");
    return a;
  }
};

// A payload that is no repetition of a short block.
inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// A TCP echo on the loopback (started on the engine loop): each connection, through an
// optional wrapper of the accepted stream, gets back what it sends, then the end of stream.
struct Echo {
  std::shared_ptr<TCPListener> ln;
  uint16_t port = 0;
  explicit Echo(std::function<ConnPtr(ConnPtr)> wrap = nullptr) {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!l) return;
    ln = std::move(*l);
    port = ln->Addr().Port();
    Spawn(Serve(ln, std::move(wrap)));
  }
  ~Echo() {
    if (ln) (void)ln->Close();
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  static awaitable<void> Serve(std::shared_ptr<TCPListener> ln, std::function<ConnPtr(ConnPtr)> wrap) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      ConnPtr s = wrap ? wrap(*c) : ConnPtr(*c);
      Spawn([](ConnPtr c) -> awaitable<void> {
        std::vector<uint8_t> buf(32768);
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          if (!co_await c->Write(std::span(buf).first(*n))) break;
        }
        (void)c->CloseWrite();
        (void)c->Close();
      }(s));
    }
  }
};

// A UDP echo on the loopback (started on the engine loop): each datagram goes back to its
// source. Null when no socket could be had.
inline UDPConnPtr StartUdpEcho() {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!u) return nullptr;
  Spawn([](UDPConnPtr u) -> awaitable<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto d = co_await u->ReadFrom(buf);
      if (!d) co_return;
      (void)co_await u->WriteTo(std::span(buf).first(d->n), d->addr);
    }
  }(*u));
  return *u;
}

}  // namespace engine::transport::shadowsocks::interop
