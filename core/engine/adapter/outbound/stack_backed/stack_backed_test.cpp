// The stack-backed outbounds' dial surface over a real tunnel stack: which address the SYN
// goes to (read from the stack's output), the errors of each step, and the weak adapter the
// outbound's own name servers send through.

#include "core/engine/adapter/outbound/stack_backed.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/packet.h"

namespace engine::adapter::outbound {
namespace {

using component::resolver::Resolver;
using component::resolver::ResolverPtr;

// Answers from a fixed table of names, so a test can tell by the address which resolver was asked.
class MapResolver final : public Resolver {
 public:
  explicit MapResolver(std::map<std::string, std::string> names) : names_(std::move(names)) {}
  void ClearCache() override {}
  awaitable<Result<component::resolver::Msg>> ExchangeContext(Context, component::resolver::Msg) override {
    co_return NewError("unused");
  }
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string host) override { co_return Find(host, 0); }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string host) override { co_return Find(host, 4); }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string host) override { co_return Find(host, 6); }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return NewError("unused"); }
  int lookups = 0;

 private:
  // `family` is 0 for either family, 4 or 6 for just that one. The counter goes up on each call,
  // also when the lookup fails.
  Result<std::vector<IP>> Find(const std::string& host, int family) {
    ++lookups;
    // An address stands for itself, as the engine's resolvers have it.
    if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
    auto it = names_.find(host);
    if (it == names_.end()) return Errorf("no such host %s", host);
    IP ip = IP::MustParse(it->second);
    // A known name of the wrong family differs from an unknown name: six.test holds fd00::7, so
    // family 4 gives ErrIPNotFound, while nowhere.test gives "no such host".
    if ((family == 4 && !ip.Is4()) || (family == 6 && ip.Is4())) return component::resolver::ErrIPNotFound;
    return std::vector<IP>{ip};
  }
  std::map<std::string, std::string> names_;
};

// The smallest concrete outbound: its stack, resolver and start error are public, so a test can
// swap them between calls and play a failed start or an ended session.
class TunnelOutbound final : public StackBackedAdapter {
 public:
  TunnelOutbound(std::shared_ptr<ipstack::Stack> s, ResolverPtr r)
      : StackBackedAdapter(Base("tunnel", "192.0.2.1:51820", constant::AdapterType::WireGuard, "provider", true, false,
                                false, false, "eth9", 7, DNSPrefer::DualStack),
                           "front"),
        stack(std::move(s)),
        resolver(std::move(r)) {}
  std::shared_ptr<ipstack::Stack> stack;
  ResolverPtr resolver;
  Error start_error;
  int starts = 0;

 protected:
  awaitable<Result<void>> EnsureStarted(Context) override {
    // Counted before the error is looked at, so a failed start counts as well.
    ++starts;
    if (start_error) co_return start_error;
    co_return Ok();
  }
  std::shared_ptr<ipstack::Stack> CurrentStack() override { return stack; }
  ResolverPtr TunnelResolver() override { return resolver; }
};

std::shared_ptr<ipstack::Stack> NewStack() {
  // One address of each family, so that both IPv4 and IPv6 destinations can be dialled from the
  // stack.
  auto s = ipstack::NewIPStack("auto", "", {*Prefix::Parse("10.0.0.2/24"), *Prefix::Parse("fd00::2/64")}, 1420);
  EXPECT_TRUE(s) << s.error().Message();
  EXPECT_TRUE((*s)->Start());
  return *s;
}

MetadataPtr Meta(const char* host, const char* ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->Host = host;
  // An empty string leaves DstIP invalid, which is how a case says that only the name is known.
  if (*ip) m->DstIP = IP::MustParse(ip);
  m->DstPort = port;
  return m;
}

// The destination of the first packet the stack sends (the dial's SYN); an error when the
// dial ended first or nothing came within 2 s.
awaitable<Result<AddrPort>> SynDestination(ipstack::Stack& s, const common::net::deadline::Event& dial_done) {
  std::vector<uint8_t> mem(2000);
  std::span<uint8_t> buf(mem);
  size_t size = 0;
  Result<size_t> n = size_t{0};
  // 200 rounds with a 10 ms pause make up the 2 s limit.
  for (int i = 0; i < 200; ++i) {
    n = s.Read(std::span<const std::span<uint8_t>>(&buf, 1), std::span<size_t>(&size, 1), 0);
    // Tested after the read, so a packet already queued still counts when the dial has ended in
    // the same round.
    if (!n || *n == 1 || dial_done.Fired()) break;
    // The wait hands the loop back; the dial runs on the same loop and could not send its SYN if
    // this coroutine kept spinning.
    boost::asio::steady_timer t(Loop());
    t.expires_after(std::chrono::milliseconds(10));
    (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (!n || *n != 1) co_return NewError("no packet before the dial ended");
  listener::tun::packet::View v;
  // Only the `size` bytes that the read filled are parsed, not the whole 2000-byte buffer.
  if (!listener::tun::packet::Parse(std::span<uint8_t>(mem.data(), size), v)) co_return NewError("unparsable");
  if (v.protocol != listener::tun::packet::kProtoTCP) co_return NewError("not TCP");
  co_return AddrPort(v.dst, v.dst_port);
}

TEST(StackBackedAdapterTest, WhereTheDialGoes) {
  auto engine_resolver = std::make_shared<MapResolver>(std::map<std::string, std::string>{{"example.test", "10.0.0.5"}});
  // The default resolver and the IPv6 switch are process-wide, so their old values are kept here
  // and put back at the end for the tests that follow.
  auto previous = component::resolver::DefaultResolver();
  component::resolver::SetDefaultResolver(engine_resolver);
  const bool ipv6_was_off = component::resolver::DisableIPv6();
  // The cases with fd00:: destinations need IPv6 on, whatever an earlier test left behind.
  component::resolver::SetDisableIPv6(false);
  struct Case {
    const char* name;
    const char* host;
    const char* ip;
    bool tunnel_resolver;
    const char* want;
  } cases[] = {
      // The tunnel resolver's answer beats the IP the engine already holds.
      {"tunnel resolver beats the engine's IP", "example.test", "10.0.0.9", true, "10.0.0.7:443"},
      {"tunnel resolver, IPv6 answer", "six.test", "10.0.0.9", true, "[fd00::7]:443"},
      {"tunnel resolver, address only", "", "10.0.0.9", true, "10.0.0.9:443"},
      {"name only: the engine's resolver", "example.test", "", false, "10.0.0.5:443"},
      {"address: straight to the stack", "example.test", "10.0.0.9", false, "10.0.0.9:443"},
      {"mapped IPv4 is dialled as IPv4", "", "::ffff:10.0.0.9", false, "10.0.0.9:443"},
      {"IPv6 address", "", "fd00::9", false, "[fd00::9]:443"},
  };
  RunUntilComplete([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto stack = NewStack();
      ResolverPtr tunnel;
      if (c.tunnel_resolver)
        tunnel = std::make_shared<MapResolver>(
            std::map<std::string, std::string>{{"example.test", "10.0.0.7"}, {"six.test", "fd00::7"}});
      auto out = std::make_shared<TunnelOutbound>(stack, tunnel);
      auto [ctx, cancel] = WithCancel(Context());
      auto done = std::make_shared<common::net::deadline::Event>();
      // Shared with the spawned coroutine, and preset to an error so that the failure message
      // below can read it while the dial is still pending.
      auto result = std::make_shared<Result<constant::ConnPtr>>(NewError("not finished"));
      // The lambda captures nothing and takes its state as parameters, because a coroutine copies
      // parameters into its frame, while captures would die with the temporary lambda at the end
      // of this statement.
      Spawn([](std::shared_ptr<TunnelOutbound> out, Context ctx, MetadataPtr m,
               std::shared_ptr<Result<constant::ConnPtr>> result,
               std::shared_ptr<common::net::deadline::Event> done) -> awaitable<void> {
        *result = co_await out->DialContext(ctx, m);
        done->Fire();
      }(out, ctx, Meta(c.host, c.ip, 443), result, done));
      // Nothing answers the SYN, so the dial hangs by design and its first packet has to be read
      // while it is in flight.
      auto dst = co_await SynDestination(*stack, *done);
      EXPECT_TRUE(dst) << (dst ? "" : dst.error().Message()) << "; the dial: "
                       << (*result ? "connected" : result->error().Message());
      if (dst) {
        EXPECT_EQ(dst->String(), c.want);
      }
      // Cancelling is what ends the pending dial; without it the wait on the next line would last
      // until the dial gave up by itself.
      cancel();
      // The dial must be over before its result is read and its stack is closed.
      co_await common::net::deadline::WaitAny(done.get());
      EXPECT_FALSE(*result) << "the open was given up";
      // One dial runs the start step exactly once, also when it goes through the engine dialer.
      EXPECT_EQ(out->starts, 1);
      (void)stack->Close();
    }
  });
  component::resolver::SetDefaultResolver(previous);
  component::resolver::SetDisableIPv6(ipv6_was_off);
}

TEST(StackBackedAdapterTest, ErrorsAndInfo) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto stack = NewStack();
    auto tunnel = std::make_shared<MapResolver>(std::map<std::string, std::string>{{"example.test", "10.0.0.7"}});
    auto out = std::make_shared<TunnelOutbound>(stack, tunnel);
    EXPECT_TRUE(out->IsL3Protocol(Metadata{}));
    // DialerProxy comes from the adapter's own constructor argument, the other values from the
    // Base it was given.
    auto info = out->ProxyInfo();
    EXPECT_EQ(info.DialerProxy, "front");
    EXPECT_EQ(info.Interface, "eth9");
    EXPECT_EQ(info.RoutingMark, 7);
    EXPECT_EQ(info.ProviderName, "provider");

    // The start's error comes back unchanged from every operation that starts.
    out->start_error = NewError("tunnel down");
    auto d = co_await out->DialContext(Context(), Meta("", "10.0.0.9", 80));
    EXPECT_FALSE(d);
    if (!d) {
      EXPECT_EQ(d.error().Message(), "tunnel down");
    }
    auto l = co_await out->ListenPacketContext(Context(), Meta("", "10.0.0.9", 80));
    EXPECT_FALSE(l);
    if (!l) {
      EXPECT_EQ(l.error().Message(), "tunnel down");
    }
    // An empty error makes the next start succeed, which the listens below depend on.
    out->start_error = Error();

    // UDP resolution: with a tunnel resolver the name is resolved again through it.
    auto m = Meta("example.test", "10.0.0.9", 53);
    EXPECT_TRUE(co_await out->ResolveUDP(Context(), m));
    EXPECT_EQ(m->DstIP, IP::MustParse("10.0.0.7"));
    auto no_host = Meta("", "10.0.0.9", 53);
    EXPECT_TRUE(co_await out->ResolveUDP(Context(), no_host));
    EXPECT_EQ(no_host->DstIP, IP::MustParse("10.0.0.9")) << "no host name: left as it is";
    // The tunnel's table holds only example.test, so the start succeeds and the listen fails in
    // its resolve step. The message shows the lookup's error wrapped and not replaced.
    auto unknown = Meta("nowhere.test", "", 53);
    auto bad = co_await out->ListenPacketContext(Context(), unknown);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().Message(), "can't resolve ip: no such host nowhere.test");
    }

    // A listen gives a stack socket wrapped with the outbound in its chain.
    auto pc = co_await out->ListenPacketContext(Context(), Meta("example.test", "", 53));
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (pc) {
      const std::vector<std::string>& chain = (*pc)->Chains();
      EXPECT_EQ(chain, std::vector<std::string>{"tunnel"});
      const char msg[] = "query";
      // The length of 5 leaves out the terminating zero of the literal.
      auto w = co_await (*pc)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg), 5),
                                       NetAddr("udp", *AddrPort::Parse("10.0.0.7:53")));
      EXPECT_TRUE(w);
      // Shows that the datagram came out of the stack as a packet, and was not merely accepted by
      // the socket.
      EXPECT_TRUE(co_await stack->WaitOutput());
      (void)(*pc)->Close();
    }
    // A closed session's stack fails the dial with the closed-connection error.
    out->stack = nullptr;
    auto gone = co_await out->DialContext(Context(), Meta("", "10.0.0.9", 80));
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_TRUE(IsClosed(gone.error())) << gone.error().Message();
    }
    (void)stack->Close();
  });
}

TEST(StackBackedAdapterTest, NameServersHoldTheOutboundWeakly) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto stack = NewStack();
    // Needs no resolver, since the dials below use an address and stop at the start step.
    auto out = std::make_shared<TunnelOutbound>(stack, nullptr);
    auto weak = NewWeakProxyAdapter(std::weak_ptr<constant::ProxyAdapter>(out));
    EXPECT_EQ(weak->Name(), "tunnel");
    EXPECT_EQ(weak->Type(), constant::AdapterType::WireGuard);
    EXPECT_TRUE(weak->IsL3Protocol(Metadata{}));
    EXPECT_EQ(weak->ProxyInfo().DialerProxy, "front");
    // A dial through it reaches the outbound.
    out->start_error = NewError("tunnel down");
    auto r = co_await weak->DialContext(Context(), Meta("", "10.0.0.9", 80));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "tunnel down");
    }
    EXPECT_EQ(out->starts, 1);
    // Watches the outbound without owning it. After the reset it expires only if neither the weak
    // adapter nor the finished dial still holds a reference.
    std::weak_ptr<TunnelOutbound> alive = out;
    out.reset();
    EXPECT_TRUE(alive.expired()) << "the name server's adapter does not keep the outbound";
    // The lock now fails, so the adapter answers with the closed-connection error and touches
    // neither the freed outbound nor the stack, which is still open.
    auto after = co_await weak->DialContext(Context(), Meta("", "10.0.0.9", 80));
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_TRUE(IsClosed(after.error())) << after.error().Message();
    }
    auto pc = co_await weak->ListenPacketContext(Context(), Meta("", "10.0.0.9", 80));
    EXPECT_FALSE(pc);
    (void)stack->Close();
  });
}

}  // namespace
}  // namespace engine::adapter::outbound
