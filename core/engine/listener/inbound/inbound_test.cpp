/*
 * Exercises the inbound helpers from the outside: how a stream or datagram becomes a metadata
 * record, whom the access lists admit, which listen addresses are accepted and when the head bound
 * closes a stream. The metadata tests use in-memory connections with fixed addresses, while the
 * listen test binds real sockets on port 0. Lists, switches and the head clock are process-wide,
 * so a test that changes them puts usable values back before it ends.
 */
#include "core/engine/listener/inbound/inbound.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"

namespace engine::listener::inbound {
namespace {

namespace socks5 = transport::socks5;

// Each parse result is dereferenced unchecked, so the texts must be valid prefixes.
std::vector<Prefix> PrefixesOf(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (const char* t : texts) out.push_back(*Prefix::Parse(t));
  return out;
}

// A stream with fixed addresses, for the constructors.
class AddrConn final : public Conn {
 public:
  AddrConn(NetAddr local, NetAddr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  // Reads end at once and writes claim full success, because the constructors under test only ask
  // for the two addresses: the remote one becomes the record's source, the local one its inbound
  // side.
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  NetAddr local_, remote_;
};

// A datagram without the in-address interface. Its LocalAddr is the client's address, which
// NewPacket takes as the record's source.
class PlainPacket : public constant::UDPPacket {
 public:
  explicit PlainPacket(NetAddr local) : local_(std::move(local)) {}
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  NetAddr LocalAddr() const override { return local_; }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }

 private:
  NetAddr local_;
};
// Adds the second interface, so NewPacket can also fill the inbound side of the record.
class InAddrPacket final : public PlainPacket, public constant::UDPPacketInAddr {
 public:
  InAddrPacket(NetAddr local, NetAddr in) : PlainPacket(std::move(local)), in_(std::move(in)) {}
  NetAddr InAddr() const override { return in_; }

 private:
  NetAddr in_;
};

NetAddr TCP(const char* text) { return NetAddr("tcp", *AddrPort::Parse(text)); }

TEST(InboundMetadata, SocksTargets) {
  struct Case {
    socks5::Addr target;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  const Case cases[] = {
      {socks5::ParseAddr("1.2.3.4:80"), "", "1.2.3.4", 80},
      {socks5::ParseAddr("example.com..:443"), "example.com", "", 443},
      {socks5::ParseAddr("Example.COM.:443"), "Example.COM", "", 443},
      {socks5::ParseAddr("[2001:db8::1]:53"), "", "2001:db8::1", 53},
      {socks5::Addr{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 22}, "", "10.0.0.1", 22},
      {socks5::Addr{9, 1, 2}, "", "", 0},
  };
  auto conn = std::make_shared<AddrConn>(TCP("127.0.0.1:7890"), TCP("192.168.1.5:40000"));
  for (const auto& c : cases) {
    auto [out, m] = NewSocket(c.target, conn, constant::Type::SOCKS5, {WithInName("in")});
    EXPECT_EQ(out, conn);
    EXPECT_EQ(m->Host, c.host) << c.host << c.ip;
    // An unset IP is compared as empty text, so a host row also proves that no IP was filled in.
    EXPECT_EQ(m->DstIP.IsValid() ? m->DstIP.String() : "", c.ip) << c.host << c.ip;
    EXPECT_EQ(m->DstPort, c.port) << c.host << c.ip;
    EXPECT_EQ(m->Type, constant::Type::SOCKS5);
    EXPECT_EQ(m->SrcIP.String(), "192.168.1.5");
    EXPECT_EQ(m->SrcPort, 40000);
    EXPECT_EQ(m->InIP.String(), "127.0.0.1");
    EXPECT_EQ(m->InPort, 7890);
    EXPECT_EQ(m->InName, "in");
    // NewSocket leaves both raw addresses empty, unlike the HTTP constructors tested below.
    EXPECT_FALSE(m->RawSrcAddr);
    EXPECT_FALSE(m->RawDstAddr);
  }
}

TEST(InboundMetadata, HTTPConstructors) {
  // The mapped IPv4 remote address must come out unmapped, as 10.1.1.1.
  auto client = std::make_shared<AddrConn>(TCP("127.0.0.1:7890"), TCP("[::ffff:10.1.1.1]:5000"));
  // The pipe end has no addresses of its own, so a correct source in the record can only come from
  // the client connection.
  auto pipe = std::make_shared<AddrConn>(NetAddr(), NetAddr());
  auto [c1, m1] = NewHTTP(socks5::ParseAddr("example.org:80"), *client, pipe, {WithInUser("alice")});
  EXPECT_EQ(c1, pipe);
  EXPECT_EQ(m1->Type, constant::Type::HTTP);
  EXPECT_EQ(m1->Host, "example.org");
  EXPECT_EQ(m1->SrcIP.String(), "10.1.1.1");
  EXPECT_EQ(m1->InUser, "alice");
  EXPECT_TRUE(m1->RawSrcAddr);
  EXPECT_TRUE(m1->RawDstAddr);

  struct Case {
    std::string host;
    std::string want_ip, want_host;
    uint16_t port;
  };
  // A missing port becomes 80, with or without an IP literal. 99999 does not fit in 16 bits, so
  // the port ends as 0 while the host is kept.
  const Case cases[] = {
      {"[2001:db8::1]:8443", "2001:db8::1", "", 8443},
      {"example.com", "", "example.com", 80},
      {"example.com.:443", "", "example.com", 443},
      {"1.2.3.4", "1.2.3.4", "", 80},
      {"host:99999", "", "host", 0},
  };
  for (const auto& c : cases) {
    auto [c2, m2] = NewHTTPS(c.host, client, {});
    EXPECT_EQ(m2->Type, constant::Type::HTTPS) << c.host;
    EXPECT_EQ(m2->DstIP.IsValid() ? m2->DstIP.String() : "", c.want_ip) << c.host;
    EXPECT_EQ(m2->Host, c.want_host) << c.host;
    EXPECT_EQ(m2->DstPort, c.port) << c.host;
    EXPECT_TRUE(m2->RawSrcAddr) << c.host;
  }
}

TEST(InboundMetadata, PacketsAndAdditionOrder) {
  NetAddr client("udp", *AddrPort::Parse("192.168.0.9:5353"));
  auto plain = std::make_shared<PlainPacket>(client);
  // "a" and "b" set the same field with another addition between them, which shows that order
  // decides and that unrelated additions and the placeholder disturb nothing.
  auto [p1, m1] = NewPacket(socks5::ParseAddr("8.8.8.8:53"), plain, constant::Type::SOCKS5,
                            {WithInName("a"), WithSpecialProxy("p1"), WithInName("b"), Placeholder()});
  EXPECT_EQ(m1->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m1->InName, "b");  // a later addition wins
  EXPECT_EQ(m1->SpecialProxy, "p1");
  EXPECT_EQ(m1->SrcPort, 5353);
  EXPECT_FALSE(m1->InIP.IsValid());  // no InAddr offered
  EXPECT_EQ(m1->RawDstAddr.String(), "8.8.8.8:53");

  // Same client, but now with an in-address and a host name as target, the reverse of both
  // conditions above.
  auto in = std::make_shared<InAddrPacket>(client, NetAddr("udp", *AddrPort::Parse("127.0.0.1:7891")));
  auto [p2, m2] = NewPacket(socks5::ParseAddr("dns.example:53"), in, constant::Type::TUNNEL, {});
  EXPECT_EQ(m2->InPort, 7891);
  EXPECT_EQ(m2->Host, "dns.example");
  EXPECT_FALSE(m2->RawDstAddr);  // no IP destination
}

TEST(InboundAccess, Lists) {
  struct Case {
    std::vector<Prefix> allowed, disallowed;
    std::string client;
    bool want;
  };
  const Case cases[] = {
      {PrefixesOf({"0.0.0.0/0", "::/0"}), {}, "[::ffff:192.168.1.5]:1", true},
      {PrefixesOf({"192.168.0.0/16"}), {}, "[::ffff:192.168.1.5]:1", true},
      {{}, {}, "127.0.0.1:1", false},  // an empty allowed list admits nobody
      {PrefixesOf({"192.168.0.0/16"}), PrefixesOf({"192.168.1.0/24"}), "192.168.1.7:1", false},
      {PrefixesOf({"192.168.0.0/16"}), PrefixesOf({"192.168.1.0/24"}), "192.168.2.7:1", true},
      {PrefixesOf({"fe80::/10"}), {}, "[fe80::1%eth0]:1", true},
      {PrefixesOf({"::/0"}), {}, "10.0.0.1:1", false},  // family-strict
  };
  for (const auto& c : cases) {
    SetAllowedIPs(c.allowed);
    SetDisAllowedIPs(c.disallowed);
    auto addr = NetAddr::Parse("tcp", c.client);
    ASSERT_TRUE(addr) << c.client;
    EXPECT_EQ(IsRemoteAddrDisAllowed(*addr), c.want) << c.client;
  }
  // An address without an IP cannot be matched against a prefix and is refused.
  EXPECT_FALSE(IsRemoteAddrDisAllowed(NetAddr()));
  SetSkipAuthPrefixes(PrefixesOf({"127.0.0.0/8"}));
  EXPECT_TRUE(SkipAuthRemoteAddr(TCP("127.0.0.1:9")));
  EXPECT_FALSE(SkipAuthRemoteAddr(TCP("10.0.0.1:9")));
  // A host name is not resolved for the check, so it never skips authentication.
  EXPECT_FALSE(SkipAuthRemoteAddr(NetAddr::Host("tcp", "example.com", 80)));
  // Leaves no skipped prefixes and admits both families again, so later tests in this process are
  // not refused by the last case.
  SetSkipAuthPrefixes({});
  SetAllowedIPs(PrefixesOf({"0.0.0.0/0", "::/0"}));
  SetDisAllowedIPs({});
}

TEST(InboundListen, PreResolve) {
  struct Case {
    std::string network, address, want;
    bool ok;
  };
  // The network picks the loopback literal: "tcp6" gives [::1], plain "tcp" gives 127.0.0.1. The
  // name match is case-sensitive, so "LOCALHOST" is refused like any other host name. "nonsense"
  // has no port to split off and passes through unchanged.
  const Case cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890", true},
      {"tcp6", "localhost:7890", "[::1]:7890", true},
      {"udp6", "localhost:53", "[::1]:53", true},
      {"tcp", ":7890", ":7890", true},
      {"tcp", "0.0.0.0:1", "0.0.0.0:1", true},
      {"unix", "example.com:1", "example.com:1", true},
      {"tcp", "nonsense", "nonsense", true},
      {"tcp", "example.com:7890", "", false},
      {"udp", "LOCALHOST:53", "", false},
  };
  for (const auto& c : cases) {
    auto r = preResolve(c.network, c.address);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.network << " " << c.address;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.network << " " << c.address;
    } else {
      EXPECT_EQ(r.error().Message(), "invalid network address: " + c.address);
    }
  }
}

TEST(InboundListen, ListensOnWhatPreResolveGives) {
  ListenConfig lc;
  // Port 0 lets the system choose a free port, so the test cannot clash with a running service.
  auto l = lc.Listen({}, "tcp", "localhost:0");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Addr().IPValue().String(), "127.0.0.1");
  auto any = lc.Listen({}, "tcp", ":0");
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_TRUE((*any)->Addr().IPValue().IsUnspecified());
  auto bad = lc.Listen({}, "tcp", "example.com:0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid network address: example.com:0");
  auto pc = lc.ListenPacket({}, "udp", "localhost:0");
  ASSERT_TRUE(pc) << pc.error().Message();
  // Unmapped first, since a dual-stack socket may report its IPv4 address in mapped form.
  EXPECT_EQ((*pc)->LocalAddr().IPValue().Unmap().String(), "127.0.0.1");
  // The switches change the next socket only, and a listen with them still works.
  SetMPTCP(true);
  SetTfo(true);
  auto both = lc.Listen({}, "tcp", "127.0.0.1:0");
  // Switched off before the result is checked, so the sockets of later tests open with the
  // defaults.
  SetMPTCP(false);
  SetTfo(false);
  EXPECT_TRUE(both) << both.error().Message();
}

using testing::FakeHeadClock;

TEST(InboundHeadGuard, ClosesOnlyWhenTheBoundPasses) {
  auto clock = std::make_shared<FakeHeadClock>();
  SetHeadClock(clock);
  SetHeadTimeout(std::chrono::seconds(60));
  // The outer limit is real time, while the guard's bound runs on the fake clock and passes
  // without waiting.
  EXPECT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
    auto [a, b] = common::net::deadline::Pipe();
    {
      HeadGuard stopped(a);
      clock->Advance(std::chrono::seconds(59));
      // Advancing the clock only makes a sleeper due; the yield gives the guard's task its turn to
      // act.
      co_await Yield();
      stopped.Stop();
    }
    // The fake clock is now 179 seconds past the start of the stopped guard, well beyond its 60.
    clock->Advance(std::chrono::seconds(120));
    co_await Yield();
    // The stopped guard left the stream open: a read ends by its own deadline.
    uint8_t one[1];
    (void)a->SetReadDeadline(SteadyClock::now() + std::chrono::milliseconds(20));
    auto open = co_await a->Read(one);
    EXPECT_TRUE(!open && IsTimeout(open.error()));
    // The bound counts from construction, so this guard starts afresh: open after 59 seconds,
    // closed after one more.
    HeadGuard guard(a);
    clock->Advance(std::chrono::seconds(59));
    co_await Yield();
    (void)a->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(5));
    clock->Advance(std::chrono::seconds(1));
    // The five second deadline is a fallback: if the guard failed to close the stream, the read
    // would end in a timeout and the check below would tell the two apart.
    auto r = co_await a->Read(one);
    EXPECT_FALSE(r);
    EXPECT_FALSE(IsTimeout(r.error())) << r.error().Message();  // closed by the guard, not the deadline
  }));
  // Takes the fake clock out, or guards in later tests would wait on a clock nobody advances.
  SetHeadClock(nullptr);
}

}  // namespace
}  // namespace engine::listener::inbound
