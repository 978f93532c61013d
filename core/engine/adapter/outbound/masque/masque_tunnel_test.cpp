// The MASQUE outbound against the test server half of the MASQUE client: UDP through the IP
// tunnel to an echo on a second user-space stack behind the server, a tunnel that the server
// ends and the next packet listen on a new tunnel over the same stack, layer-4 streams,
// the refused login, and the lazy start's time-out and Close.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/adapter/outbound/masque/udp_echo_test.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/transport/masque/test_server.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace tp = transport::masque::testpeer;
namespace masque = transport::masque;
namespace quic = component::quic;
using Bytes = std::vector<uint8_t>;

Result<std::shared_ptr<Masque>> Make(const tp::Server& s, const std::string& extra) {
  const std::string yaml = "{name: m, server: 127.0.0.1, port: " + std::to_string(s.addr.Port()) +
                           ", private-key: '" + tp::KeyB64(tp::ClientKey().get(), true) + "', public-key: '" +
                           tp::KeyB64(tp::ServerKey().get(), false) + "', uri: 'https://masque.test/', sni: masque.test" +
                           extra + "}";
  auto v = common::structure::LoadYAML(yaml);
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<MasqueOption>(*v);
  if (!o) return o.error();
  return NewMasque(*o);
}

// The network behind the server: a stack at 10.0.0.1 with a UDP echo on port 7; the
// tunnel's datagrams go into it, and what it sends goes to the latest tunnel.
struct Behind {
  std::shared_ptr<ipstack::Stack> stack;
  quic::ConnectionPtr current;
  uint64_t stream_id = 0;

  void Start() {
    auto s = ipstack::NewIPStack("auto", "", {*Prefix::Parse("10.0.0.1/32")}, 1280);
    ASSERT_TRUE(s);
    stack = *s;
    ASSERT_TRUE(stack->Start());
    Spawn([](Behind* self) -> awaitable<void> {
      auto pc = co_await self->stack->ListenUDP(Context(), "udp", AddrPort(IP::V4(10, 0, 0, 1), 7));
      if (!pc) co_return;
      Bytes buf(2048);
      for (;;) {
        auto d = co_await (*pc)->ReadFrom(buf);
        if (!d) co_return;
        (void)co_await (*pc)->WriteTo(std::span(buf).first(d->n), d->addr);
      }
    }(this));
    Spawn([](Behind* self) -> awaitable<void> {
      Bytes buf(2048);
      for (;;) {
        std::span<uint8_t> bufs[1] = {std::span<uint8_t>(buf).subspan(16)};
        size_t sizes[1] = {0};
        auto n = self->stack->Read(bufs, sizes, 0);
        if (!n) co_return;
        if (*n == 0) {
          if (!co_await self->stack->WaitOutput()) co_return;
          continue;
        }
        if (!self->current) continue;
        uint8_t prefix[16];
        const size_t h = masque::PutHTTPDatagramPrefix(prefix, self->stream_id, 0);
        std::copy(prefix, prefix + h, buf.begin() + 16 - h);
        (void)self->current->SendDatagram(std::span(buf).subspan(16 - h, h + sizes[0]));
      }
    }(this));
  }

  tp::Behaviour Route() {
    tp::Behaviour b;
    b.route = [this](quic::ConnectionPtr c, uint64_t sid) {
      current = c;
      stream_id = sid;
      Spawn([](Behind* self, quic::ConnectionPtr c) -> awaitable<void> {
        for (;;) {
          auto d = co_await c->ReceiveDatagram(Context());
          if (!d) co_return;
          auto h = masque::ParseHTTPDatagram(*d);
          if (!h || h->context_id != 0) continue;
          Bytes p(h->payload.begin(), h->payload.end());
          std::span<uint8_t> bufs[1] = {std::span<uint8_t>(p)};
          (void)self->stack->Write(bufs, 0);
        }
      }(this, c));
    };
    return b;
  }
};

MetadataPtr UDPTo(IP ip, uint16_t port) {
  auto md = std::make_shared<Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->DstIP = ip;
  md->DstPort = port;
  return md;
}

awaitable<Result<std::string>> Echo(Masque& m, const std::string& text) {
  return masque_testing::UdpEcho(m, AddrPort(IP::V4(10, 0, 0, 1), 7), text);
}

TEST(MasqueOutboundTunnel, UDPThroughTheIPTunnelAndANewTunnelAfterTheServerEndedOne) {
  Behind behind;
  tp::Seen seen;
  tp::Server s;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    behind.Start();
    s = tp::StartServer(tp::ServerKey(), behind.Route(), &seen);
    auto m = Make(s, ", ip: 10.0.0.2, udp: true");
    if (!m) {
      ADD_FAILURE() << m.error().Message();
      co_return;
    }
    auto r = co_await Echo(**m, "through the tunnel");
    EXPECT_TRUE(r && *r == "through the tunnel") << (r ? *r : r.error().Message());
    EXPECT_TRUE((*m)->Running());
    EXPECT_EQ(seen.connections, 1);
    // The server ends the tunnel: the pumps end, the outbound notices, and the next packet
    // listen opens a new tunnel over a new QUIC connection on the same stack.
    (void)seen.conns.back()->CloseWithError(0x100, "");
    for (int i = 0; i < 300 && (*m)->Running(); i++) (void)co_await Sleep(Context(), 100ms);
    EXPECT_FALSE((*m)->Running());
    auto again = co_await Echo(**m, "second tunnel");
    EXPECT_TRUE(again && *again == "second tunnel") << (again ? *again : again.error().Message());
    EXPECT_EQ(seen.connections, 2);
    EXPECT_EQ((*m)->TunnelsOpened(), 2);
    (void)(*m)->Close();
    // Once closed no tunnel opens.
    auto late = co_await (*m)->ListenPacketContext(Context(), UDPTo(IP::V4(10, 0, 0, 1), 7));
    EXPECT_FALSE(late);
    EXPECT_EQ(seen.connections, 2);
  }));
  (void)s.ln->Close();
  (void)s.udp->Close();
  if (behind.stack) (void)behind.stack->Close();
}

TEST(MasqueOutboundTunnel, LayerFourStreams) {
  tp::Seen seen;
  tp::Server s;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    s = tp::StartServer(tp::ServerKey(), {.l4 = true}, &seen);
    auto m = Make(s, ", network: h3-l4proxy");
    if (!m) {
      ADD_FAILURE() << m.error().Message();
      co_return;
    }
    auto md = std::make_shared<Metadata>();
    md->DstIP = IP::V4(192, 0, 2, 80);
    md->DstPort = 8080;
    auto c = co_await (*m)->DialContext(WithTimeout(Context(), 30s).first, md);
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      co_return;
    }
    const std::string msg = "layer four";
    EXPECT_TRUE(co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    Bytes got(64);
    auto n = co_await (*c)->Read(got);
    EXPECT_TRUE(n && std::string(got.begin(), got.begin() + *n) == msg);
    std::string authority;
    for (const auto& f : seen.head)
      if (f.name == ":authority") authority = f.value;
    EXPECT_EQ(authority, "192.0.2.80:8080");
    EXPECT_FALSE((*m)->Running());  // no tunnel in this mode
    (void)(*c)->Close();
    (void)(*m)->Close();
  }));
  (void)s.ln->Close();
  (void)s.udp->Close();
}

TEST(MasqueOutboundTunnel, StartFailuresAndTimeOuts) {
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    {
      tp::Seen seen;
      auto s = tp::StartServer(tp::ServerKey(), {.refuse_login = true}, &seen);
      auto m = Make(s, ", ip: 10.0.0.2, udp: true");
      auto pc = co_await (*m)->ListenPacketContext(WithTimeout(Context(), 30s).first, UDPTo(IP::V4(10, 0, 0, 1), 7));
      EXPECT_FALSE(pc);
      if (!pc) {
        EXPECT_EQ(pc.error().Message(), masque::ErrLoginFailed.Message());
      }
      (void)(*m)->Close();
      (void)s.ln->Close();
      (void)s.udp->Close();
    }
    {
      // A server that never answers: a 1 s caller gives up after 1 s although the start may
      // take 10 s in the background; Close ends that start, and later dials fail at once.
      tp::Seen seen;
      auto s = tp::StartServer(tp::ServerKey(), {.hold = true}, &seen);
      auto m = Make(s, ", ip: 10.0.0.2, udp: true, handshake-timeout: 10");
      const auto t0 = SteadyClock::now();
      auto pc = co_await (*m)->ListenPacketContext(WithTimeout(Context(), 1s).first, UDPTo(IP::V4(10, 0, 0, 1), 7));
      const auto took = SteadyClock::now() - t0;
      EXPECT_FALSE(pc);
      EXPECT_LT(took, 8s);
      EXPECT_GE(took, 900ms);
      (void)(*m)->Close();
      const auto t1 = SteadyClock::now();
      auto late = co_await (*m)->ListenPacketContext(WithTimeout(Context(), 30s).first, UDPTo(IP::V4(10, 0, 0, 1), 7));
      EXPECT_FALSE(late);
      EXPECT_LT(SteadyClock::now() - t1, 5s);
      EXPECT_FALSE((*m)->Running());
      (void)s.ln->Close();
      (void)s.udp->Close();
    }
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
