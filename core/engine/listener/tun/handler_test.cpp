/*
 * Feeds datagrams and connection requests straight into the TUN handler, with no device or stack,
 * and watches where they come out. A hijacked DNS query must surface in a recording packet writer,
 * while other traffic must surface in a fake tunnel. The DNS test installs its resolver service as
 * the default before the first packet and takes it away at the end. The ping test needs no event
 * loop, since PrepareConnection returns its result directly.
 */
#include "core/engine/listener/tun/handler.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/dns/msg/msg.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"

namespace engine::listener::tun {
namespace {

using namespace std::chrono_literals;

// Answers A questions with 192.0.2.1; a question for "slow." waits until released.
class HandlerTestService final : public component::resolver::Service {
 public:
  WaitQueue release;
  bool released = false;
  awaitable<Result<dns::msg::Msg>> ServeMsg(Context ctx, dns::msg::Msg m) override {
    if (!m.question.empty() && m.question[0].name == "slow.") {
      while (!released) (void)co_await release.Wait(ctx);
    }
    dns::msg::Msg r;
    r.SetReply(m);
    r.answer.push_back(dns::msg::NewA(m.question[0].name, 60, *IP::Parse("192.0.2.1")));
    co_return r;
  }
};

// Records each reply with the address it claims to come from. The bytes are copied because the
// span belongs to the caller, and the channel lets a test wait for a reply instead of polling.
struct HandlerTestWriter final : inboundhandler::PacketWriter {
  Channel<std::pair<std::vector<uint8_t>, NetAddr>> out{16};
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, NetAddr from) override {
    (void)out.TrySend({std::vector<uint8_t>(b.begin(), b.end()), from});
    co_return b.size();
  }
};

// Packs an A question (type 1) into a 512-byte buffer and trims it to the packed length. If
// packing fails the result is empty, so the caller would send an empty datagram.
std::vector<uint8_t> Query(std::string name) {
  auto m = dns::msg::Msg::Query(name, 1);
  std::vector<uint8_t> b(512);
  auto n = dns::msg::PackInto(m, b);
  b.resize(n ? *n : 0);
  return b;
}

// Sends three queries with the same source and content, so that only the destination decides
// between a local answer and the tunnel.
TEST(TunHandler, HijackedDatagramAnsweredLocally) {
  auto service = std::make_shared<HandlerTestService>();
  component::resolver::SetDefaultService(service);
  auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
  inboundhandler::ListenerConfig c;
  c.Tunnel = tunnel;
  c.Type = constant::Type::TUN;
  auto h = std::make_shared<ListenerHandler>(*inboundhandler::NewListenerHandler(c),
                                             std::vector<AddrPort>{*AddrPort::Parse("192.0.2.53:53"),
                                                                   *AddrPort::Parse("198.18.0.2:53")},
                                             std::vector<Prefix>{*Prefix::Parse("198.18.0.1/30")},
                                             std::vector<Prefix>{}, false);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    struct Case {
      std::string dst;
      bool local;
    };
    // The last case also uses port 53 but is not in the handler's DNS list, which shows that the
    // port alone does not cause a hijack.
    for (const Case k : {Case{"192.0.2.53:53", true}, Case{"198.18.0.2:53", true}, Case{"203.0.113.1:53", false}}) {
      auto writer = std::make_shared<HandlerTestWriter>();
      auto q = Query("example.com.");
      auto buf = common::buf::Buffer::FromPool(4096);
      buf.Write(q);
      inboundhandler::UpstreamMetadata m;
      m.Source = inboundhandler::Socksaddr::From(NetAddr("udp", *AddrPort::Parse("198.18.0.1:4000")));
      m.Destination = inboundhandler::Socksaddr::From(NetAddr("udp", *AddrPort::Parse(k.dst)));
      h->NewPacket(Context(), *AddrPort::Parse("198.18.0.1:4000"), std::move(buf), [writer] { return writer; }, m);
      if (k.local) {
        auto got = co_await writer->out.Receive(Context());
        EXPECT_TRUE(got.has_value()) << k.dst;
        // The ASSERT macros contain a plain return, which a coroutine may not use. The check above
        // therefore only records the failure, and this line keeps an empty result from being
        // dereferenced.
        if (!got) continue;
        EXPECT_EQ(got->second.String(), k.dst) << "the answer comes from the queried address";
        auto a = dns::msg::Unpack(got->first);
        EXPECT_TRUE(a.has_value() && a->answer.size() == 1) << k.dst;
        // Checked after the answer has arrived, so the handler has already made its choice: a
        // hijacked query must not reach the tunnel as well.
        EXPECT_FALSE(tunnel->udp.TryReceive().has_value()) << k.dst;
      } else {
        auto seen = co_await tunnel->udp.Receive(Context());
        EXPECT_TRUE(seen.has_value()) << "an ordinary flow reaches the tunnel";
        if (seen) {
          EXPECT_EQ(seen->packet->LocalAddr().String(), "198.18.0.1:4000");
          // The test sends no reply through this packet, so it ends the packet itself.
          seen->packet->Drop();
        }
      }
    }
    // A query the relay cannot decode gets no answer.
    auto writer = std::make_shared<HandlerTestWriter>();
    auto buf = common::buf::Buffer::FromPool(64);
    // Three bytes are shorter than the fixed 12-byte DNS header, so decoding fails whatever their
    // values are.
    const std::vector<uint8_t> junk(3, 0xff);
    buf.Write(junk);
    inboundhandler::UpstreamMetadata m;
    m.Destination = inboundhandler::Socksaddr::From(NetAddr("udp", *AddrPort::Parse("198.18.0.2:53")));
    h->NewPacket(Context(), *AddrPort::Parse("198.18.0.1:4001"), std::move(buf), [writer] { return writer; }, m);
    // The absence of an answer cannot be awaited, as Receive would just wait. Fifty yields give
    // the spawned work its turns before the writer is checked.
    for (int i = 0; i < 50; ++i) co_await Yield();
    EXPECT_FALSE(writer->out.TryReceive().has_value());
  }));
  // The default service outlives this test's scope, so it is cleared to keep later tests from
  // using it.
  component::resolver::SetDefaultService(nullptr);
}

// A result that holds a null route is a success, not an error, so each check first asks for a
// value and then compares the pointer.
TEST(TunHandler, FakeOrDirectPing) {
  inboundhandler::ListenerConfig c;
  c.Type = constant::Type::TUN;
  auto shared = *inboundhandler::NewListenerHandler(c);
  ListenerHandler h(shared, {}, {*Prefix::Parse("198.18.0.1/30")}, {*Prefix::Parse("fdfe:dcba:9876::1/126")}, false);
  for (const char* own : {"198.18.0.2", "fdfe:dcba:9876::2"}) {
    auto r = h.PrepareConnection("icmp", AddrPort(*IP::Parse("198.18.0.1"), 0), AddrPort(*IP::Parse(own), 0), {});
    EXPECT_TRUE(r.has_value() && *r == nullptr) << own << ": the adapter's own network gets a fake echo";
  }
  // With no prefixes configured, the null route below can only come from the disabled forwarding.
  ListenerHandler off(shared, {}, {}, {}, true);
  auto r = off.PrepareConnection("icmp", AddrPort(*IP::Parse("198.18.0.1"), 0), AddrPort(*IP::Parse("203.0.113.1"), 0), {});
  EXPECT_TRUE(r.has_value() && *r == nullptr) << "with forwarding disabled every echo is faked";
  // Back to the handler with forwarding enabled, and to a target outside its prefixes, so the
  // network name is what leads to the null route here.
  r = h.PrepareConnection("tcp", AddrPort(*IP::Parse("198.18.0.1"), 0), AddrPort(*IP::Parse("203.0.113.1"), 0), {});
  EXPECT_TRUE(r.has_value() && *r == nullptr) << "other networks pass on";
}

}  // namespace
}  // namespace engine::listener::tun
