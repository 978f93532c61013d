// Runs the redirect and TPROXY listeners inside a network namespace for the namespace tests:
//   inbound_netns_helper <redir|tproxy|named-redir|named-tproxy> <listen address>
// prints "ready" once listening ("named-": the kind of a `listeners` entry, built by the
// listener factory). Its tunnel answers each stream with "dst=<destination>\n" and
// then echoes, and each datagram with "dst=<destination> <payload>" sent back through the
// listener (from the original destination, for TPROXY).

#include <cstdio>
#include <string>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/listener/redir/redir.h"
#include "core/engine/listener/tproxy/tproxy.h"

namespace {

using namespace engine;

// Both handlers only spawn a coroutine and return, so one slow client does not hold up the
// listener. The coroutines are static and own their arguments through shared pointers, so they do
// not depend on the tunnel object.
class AnsweringTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr m) override {
    Spawn(Serve(conn, m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override { Spawn(Answer(p, m)); }
  // No table is kept: a datagram is answered through its own packet.
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

 private:
  // Taken from the metadata, so the text sent back shows the destination the listener recovered
  // for the connection.
  static std::string Dst(const constant::Metadata& m) { return AddrPort(m.DstIP, m.DstPort).String(); }
  static awaitable<void> Serve(ConnPtr c, constant::MetadataPtr m) {
    std::string hello = "dst=" + Dst(*m) + " type=" + std::string(constant::ToString(m->Type)) + "\n";
    (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span<const uint8_t>(buf, *n))) break;
    }
    (void)c->Close();
  }
  static awaitable<void> Answer(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    // The payload is copied into the reply before the packet is dropped; the string lives in the
    // coroutine frame until the write is done.
    std::string reply = "dst=" + Dst(*m) + " " + std::string(p->Data().begin(), p->Data().end());
    auto r = co_await p->WriteBackTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                                     NetAddr("udp", AddrPort(m->DstIP, m->DstPort)));
    // Goes to stderr because stdout carries the ready and error lines.
    if (!r) std::fprintf(stderr, "write back: %s\n", r.error().Message().c_str());
    std::fflush(stderr);
    p->Drop();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [named-]redir|[named-]tproxy <address>\n", argv[0]);
    return 2;
  }
  std::string kind = argv[1], addr = argv[2];
  auto tunnel = std::make_shared<AnsweringTunnel>();
  int rc = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    // Declared outside the branches so that the listeners live as long as the endless loop below,
    // not just until their branch ends.
    std::shared_ptr<listener::redir::Listener> r;
    std::shared_ptr<listener::tproxy::Listener> tl;
    std::shared_ptr<listener::tproxy::UDPListener> tu;
    std::shared_ptr<constant::InboundListener> named;
    if (kind.starts_with("named-")) {
      auto hp = SplitHostPort(addr);
      // Six is the length of "named-": "named-tproxy" gives the type "tproxy" and the name
      // "netns-tproxy".
      common::structure::Map entry{{"name", "netns-" + kind.substr(6)}, {"type", kind.substr(6)}};
      if (hp) {
        entry.Set("listen", hp->first);
        entry.Set("port", hp->second);
      }
      auto l = listener::manager::ParseListener(entry);
      // A parse error is turned into the same result type as a listen error, so one check reports
      // both.
      Result<void> listening = l ? (*l)->Listen(tunnel) : Result<void>(l.error());
      if (!listening) {
        std::printf("error %s\n", listening.error().Message().c_str());
        rc = 1;
        co_return;
      }
      named = *l;
    } else if (kind == "redir") {
      auto l = listener::redir::New(addr, tunnel);
      if (!l) {
        std::printf("error %s\n", l.error().Message().c_str());
        rc = 1;
        co_return;
      }
      r = *l;
    } else {
      auto l = listener::tproxy::New(addr, tunnel);
      auto u = listener::tproxy::NewUDP(addr, tunnel);
      // Streams and datagrams have separate listeners on the same address, and "ready" is printed
      // only if both opened.
      if (!l || !u) {
        std::printf("error %s\n", (!l ? l.error() : u.error()).Message().c_str());
        rc = 1;
        co_return;
      }
      tl = *l;
      tu = *u;
    }
    std::printf("ready\n");
    // Stdout to a pipe is buffered and this process does not exit by itself, so without the flush
    // a waiting reader would not see "ready".
    std::fflush(stdout);
    // Serves until killed.
    for (;;) co_await SleepFor(std::chrono::hours(1));
  });
  // Reached only after a failed start, since the loop above has no end.
  return rc;
}
