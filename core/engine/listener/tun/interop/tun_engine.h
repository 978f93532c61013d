/*
 * Turns command-line texts into a TUN configuration, runs the listener until a signal arrives, and
 * reports progress as lines on standard output. Main installs the DNS service first and then
 * blocks on Run, which creates the listener around a DirectTunnel. TCP flows each get their own
 * relay and share no state. UDP flows live in a map keyed by source address, which SendUDP fills
 * and ReadBack empties.
 */
#pragma once
// The engine side of the TUN peer test and benchmark: one TUN listener with the system stack
// whose tunnel dials every flow DIRECT through the engine's dialer (so auto-detect-interface
// binds the sockets to the namespace's outer interface), and a DNS service that answers every
// A question with 10.99.0.2. Prints "ready <description>" once the listener runs, "tcp <dst>"
// and "udp <dst>" per flow, and "closed" after SIGTERM closed it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <map>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/dns/msg/msg.h"
#include "core/engine/listener/tun/tun.h"

namespace engine::listener::tun::netns {

// Standard output is fully buffered when it is a pipe, so without the flush a script waiting for a
// line would not see it until much later.
inline void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Questions of another type get a reply with no records: an AAAA query (type 28) succeeds but
// yields no address, which leaves the client with the A answer.
class AnswerAll final : public component::resolver::Service {
 public:
  awaitable<Result<dns::msg::Msg>> ServeMsg(Context, dns::msg::Msg m) override {
    dns::msg::Msg r;
    r.SetReply(m);
    if (!m.question.empty() && m.question[0].qtype == 1)
      r.answer.push_back(dns::msg::NewA(m.question[0].name, 60, *IP::Parse("10.99.0.2")));
    co_return r;
  }
};

// Must be owned by a shared_ptr, because HandleUDPPacket hands shared_from_this() to coroutines
// that can outlast the call.
class DirectTunnel final : public constant::Tunnel, public std::enable_shared_from_this<DirectTunnel> {
 public:
  // Returns at once and leaves the dial to the spawned coroutine. The line is printed before
  // dialing, so it appears even for a flow whose dial then fails.
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr m) override {
    Say("tcp " + m->RemoteAddress());
    Spawn(Relay(conn, m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Say("udp " + m->RemoteAddress());
    Spawn(SendUDP(shared_from_this(), p, m));
  }
  // No table is offered; the UDP state of this tunnel is kept in flows_.
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

 private:
  static awaitable<void> Relay(ConnPtr conn, constant::MetadataPtr m) {
    auto out = co_await component::dialer::DialContext(Context(), "tcp", AddrPort(m->DstIP, m->DstPort).String());
    if (!out) {
      Say("dial error " + out.error().Message());
      (void)conn->Close();
      co_return;
    }
    // The qualified name matters: a bare Relay would find this class's own member.
    co_await common::net::Relay(conn, *out);
  }
  // One outbound socket per client source. last is the newest packet from that source, kept
  // undropped because replies travel back through its WriteBackTo.
  struct Flow {
    PacketConnPtr conn;
    constant::UDPPacketPtr last;
  };
  static awaitable<void> SendUDP(std::shared_ptr<DirectTunnel> self, constant::UDPPacketPtr p, constant::MetadataPtr m) {
    const std::string key = p->LocalAddr().String();
    AddrPort dst(m->DstIP, m->DstPort);
    auto it = self->flows_.find(key);
    if (it == self->flows_.end()) {
      auto pc = co_await component::dialer::ListenPacket(Context(), "udp", "", dst);
      if (!pc) {
        Say("listen error " + pc.error().Message());
        // No flow has taken the packet yet, so it is dropped here. Nothing was stored, so the next
        // datagram from this source tries again.
        p->Drop();
        co_return;
      }
      it = self->flows_.emplace(key, Flow{*pc, p}).first;
      Spawn(ReadBack(self, key, *pc));
    } else {
      // The flow holds one packet at a time: the old one is released before the new one takes its
      // place.
      if (it->second.last) it->second.last->Drop();
      it->second.last = p;
    }
    // The socket pointer and the payload are copied before the wait below. While it is suspended,
    // ReadBack may erase the flow, or a newer datagram may replace and drop p.
    auto conn = it->second.conn;
    std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
    (void)co_await conn->WriteTo(data, NetAddr("udp", dst));
  }
  // Carries replies to the client until a read fails or stays quiet for 30 seconds, then removes
  // the flow. The deadline is renewed before each read, so replies extend it but outgoing
  // datagrams do not.
  static awaitable<void> ReadBack(std::shared_ptr<DirectTunnel> self, std::string key, PacketConnPtr conn) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      auto r = co_await conn->ReadFrom(buf);
      if (!r) break;
      // Looked up again after each read, since a newer datagram may have changed last during the
      // wait.
      auto it = self->flows_.find(key);
      if (it == self->flows_.end()) break;
      auto p = it->second.last;
      (void)co_await p->WriteBackTo(std::span<const uint8_t>(buf.data(), r->n), r->addr);
    }
    if (auto it = self->flows_.find(key); it != self->flows_.end()) {
      if (it->second.last) it->second.last->Drop();
      self->flows_.erase(it);
    }
    (void)conn->Close();
  }
  std::map<std::string, Flow> flows_;
};

inline awaitable<void> Run(std::map<std::string, std::string> args) {
  config::Tun cfg;
  cfg.Enable = true;
  config::PrefixText v4;
  (void)v4.UnmarshalText("198.18.0.1/30");
  cfg.Inet4Address = {v4};
  cfg.Stack = constant::TUNStack::System;
  cfg.MTU = 1500;
  if (args.count("exclude-uid-range")) cfg.ExcludeUIDRange = std::vector<std::string>{args["exclude-uid-range"]};
  if (args.count("strict")) cfg.StrictRoute = true;
  if (args.count("disable-icmp")) cfg.DisableICMPForwarding = true;
  if (args.count("mtu")) cfg.MTU = uint32_t(std::stoul(args["mtu"]));
  if (args.count("stack")) {
    const std::string& k = args["stack"];
    // An unknown name falls through to the system stack, the same as giving no stack at all.
    cfg.Stack = k == "gvisor"  ? constant::TUNStack::GVisor
                : k == "mixed" ? constant::TUNStack::Mixed
                : k == "mips"  ? constant::TUNStack::Mips
                               : constant::TUNStack::System;
  }
  if (args.count("inet6")) {
    // The engine's IPv6 switch is off by default: the DIRECT dials need it.
    component::resolver::SetDisableIPv6(false);
    config::PrefixText v6;
    (void)v6.UnmarshalText(args["inet6"]);
    cfg.Inet6Address = {v6};
  }
  if (args.count("eim")) cfg.EndpointIndependentNat = true;
  if (args.count("udp-timeout")) cfg.UDPTimeout = std::stoll(args["udp-timeout"]);
  if (args.count("congestion-controller")) cfg.CongestionController = args["congestion-controller"];
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(cfg, tunnel, {});
  if (!l) {
    Say("error " + l.error().Message());
    // The printed line is the only sign of this failure, because Main returns 0 either way.
    co_return;
  }
  Say("ready " + (*l)->Address());
  // While this set exists, SIGTERM and SIGINT complete the wait below instead of ending the
  // process, which leaves time to close the listener.
  boost::asio::signal_set signals(Loop(), SIGTERM, SIGINT);
  (void)co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto r = (*l)->Close();
  Say(r ? "closed" : "close error " + r.error().Message());
}

}  // namespace engine::listener::tun::netns

namespace engine::listener::tun::netns {
// Runs the engine side until SIGTERM; args as key=value texts.
inline int Main(int argc, char** argv, int first) {
  // As the engine program does: a peer that reset a stream must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> args;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    // Splits at the first equals sign: "mtu=9000" stores "9000" under "mtu", while a bare "strict"
    // stores "1". A repeated key keeps its last value.
    args[a.substr(0, eq)] = eq == std::string::npos ? "1" : a.substr(eq + 1);
  }
  component::resolver::SetDefaultService(std::make_shared<AnswerAll>());
  // Capturing args by reference works because this call does not return before Run has finished.
  RunUntilComplete([&]() -> awaitable<void> { co_await Run(args); });
  return 0;
}
}  // namespace engine::listener::tun::netns
