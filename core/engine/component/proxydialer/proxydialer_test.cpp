/*
 * Tests the dialers against a fake adapter that opens nothing and records the metadata it is
 * handed. What a dialer did is judged from those records, from the fake packet connection's state
 * and from a counting tracker. The first test covers dialing by adapter, for streams, datagrams
 * and tracking. The second stacks the wrappers on a by-name dialer and changes the tunnel's table
 * between dials. The coroutines run under RunFor, so a dial that hangs fails the test.
 */
#include "core/engine/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

namespace engine::component::proxydialer {
namespace {

using namespace std::chrono_literals;

// A connection with nothing behind it: reads end at once and writes claim that every byte was
// sent.
class FakeConn final : public constant::Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }

 private:
  constant::Chain chain_;
};

// Records where datagrams go and whether it was closed, and can be told to fail when resolving.
class FakePacketConn final : public constant::PacketConn {
 public:
  std::vector<std::string> sent_to;
  // Never reset, so a test must check it after the first step that is expected to close.
  bool closed = false;
  // Empty at first, which ResolveUDP treats as success.
  Error resolve_err;
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    sent_to.push_back(addr.String());
    co_return b.size();
  }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  awaitable<Result<void>> ResolveUDP(Context, constant::MetadataPtr m) override {
    if (resolve_err) co_return resolve_err;
    // Writes into the caller's metadata, where ProxyDialer looks for the destination afterwards.
    // Any host resolves to this one address.
    m->DstIP = IP::MustParse("192.0.2.53");
    co_return Ok();
  }
  awaitable<Result<Packet>> WaitReadFrom() override { co_return ErrEOF; }

 private:
  constant::Chain chain_;
};

// Stands in for an outbound adapter. Only the two methods that open connections do something; the
// others return fixed values to satisfy the interface.
class FakeProxy final : public constant::Proxy {
 public:
  // Copies taken at the time of the call, so they show what the adapter was given and not what
  // resolving later added.
  std::vector<constant::Metadata> dials, listens;
  // One packet connection serves every listen, so its records and its closed flag carry over from
  // one dial to the next.
  std::shared_ptr<FakePacketConn> pc = std::make_shared<FakePacketConn>();
  std::string Addr() const override { return "fake:1"; }
  Result<void> Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr m) override {
    dials.push_back(*m);
    co_return constant::ConnPtr(std::make_shared<FakeConn>());
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr m) override {
    listens.push_back(*m);
    co_return constant::PacketConnPtr(pc);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return "fake"; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  awaitable<Result<uint16_t>> URLTest(Context, std::string, common::utils::IntRanges<uint16_t>) override {
    co_return uint16_t{0};
  }
};

// Derives directly from the general tunnel and has no proxy table, which makes the by-name lookup
// fail at its cast.
class PlainTunnel : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn>, constant::MetadataPtr) override {}
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

// The table is public, so a test can change it between dials. Proxies hands out a copy, as the
// lookup expects.
class TableTunnel final : public Tunnel {
 public:
  std::map<std::string, constant::ProxyPtr> table;
  void HandleTCPConn(std::shared_ptr<engine::Conn>, constant::MetadataPtr) override {}
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() override { return table; }
};

TEST(ProxyDialer, StreamsDatagramsAndTracking) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto proxy = std::make_shared<FakeProxy>();
    int tracked = 0;
    // Only the stream tracker is set. It counts and passes the connection through, so tracking
    // shows in the counter alone.
    SetTrackers({[&](constant::ConnPtr c, constant::MetadataPtr) -> ConnPtr {
                   tracked++;
                   return c;
                 },
                 {}});
    // Built without statistics, so the counter must stay at zero although a tracker is installed.
    auto untracked = New(proxy, false);
    auto c = co_await untracked->DialContext({}, "tcp", "example.com:80");
    EXPECT_TRUE(c.has_value());
    EXPECT_EQ(tracked, 0);
    EXPECT_EQ(proxy->dials.back().Type, constant::Type::INNER);
    // A name is kept for the adapter to deal with. An IP literal, as in the next dial, lands in
    // DstIP.
    EXPECT_EQ(proxy->dials.back().Host, "example.com");
    EXPECT_EQ(proxy->dials.back().DstPort, 80);
    auto t = co_await New(proxy, true)->DialContext({}, "tcp", "1.2.3.4:443");
    EXPECT_TRUE(t.has_value());
    EXPECT_EQ(tracked, 1);
    EXPECT_EQ(proxy->dials.back().DstIP.String(), "1.2.3.4");
    // The address has no port to split off, so the dial fails while the metadata is being filled
    // in.
    auto bad = co_await untracked->DialContext({}, "tcp", "no-port");
    EXPECT_FALSE(bad.has_value());

    // A "udp" stream: the host is resolved through the packet connection.
    auto u = co_await untracked->DialContext({}, "udp", "dns.test:53");
    EXPECT_TRUE(u.has_value());
    // Set before the adapter was called, as the recorded copy shows.
    EXPECT_EQ(proxy->listens.back().NetWork, constant::NetWork::UDP);
    const std::string q = "q";
    (void)co_await (*u)->Write(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()));
    EXPECT_EQ(proxy->pc->sent_to, std::vector<std::string>{"192.0.2.53:53"});
    // Set only now, because the same packet connection had to resolve successfully for the dial
    // above.
    proxy->pc->resolve_err = NewError("resolve failed");
    auto uf = co_await untracked->DialContext({}, "udp", "dns.test:53");
    EXPECT_EQ(uf.error().Message(), "resolve failed");
    // Nothing has closed the shared connection before this point, so the flag comes from the
    // failed resolve.
    EXPECT_TRUE(proxy->pc->closed);

    size_t before = proxy->listens.size();
    auto lp = co_await untracked->ListenPacket({}, "tcp", "", AddrPort());
    EXPECT_EQ(lp.error().Message(), "proxyDialer only support udp network, but got: tcp");
    // The refusal must come before the adapter is asked, so the number of listens stays the same.
    EXPECT_EQ(proxy->listens.size(), before);
    // The address text plays no part; the destination recorded below comes from the last argument.
    auto lp2 = co_await untracked->ListenPacket({}, "udp", "ignored", AddrPort(IP::MustParse("9.9.9.9"), 53));
    EXPECT_TRUE(lp2.has_value());
    EXPECT_EQ(proxy->listens.back().DstIP.String(), "9.9.9.9");
    // The tracker holds a reference to the local counter, so it must be removed before this
    // coroutine ends.
    SetTrackers({});
  }));
}

TEST(ProxyDialer, ByNameSlowDownAndAddr) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto plain = NewByName("p", std::make_shared<PlainTunnel>());
    auto e = co_await plain->DialContext({}, "tcp", "a:1");
    // Only the fixed part is compared, because the rest is a type name whose spelling is not the
    // test's concern.
    EXPECT_NE(e.error().Message().find("tunnel is invalid, must be proxydialer.Tunnel, but got: *"), std::string::npos)
        << e.error().Message();
    auto tunnel = std::make_shared<TableTunnel>();
    auto proxy = std::make_shared<FakeProxy>();
    tunnel->table["p"] = proxy;
    auto byname = NewByName("p", tunnel);
    // Built before the table is cleared and used again afterwards, so the two results show that
    // the dialer does not remember the adapter it found.
    EXPECT_TRUE((co_await byname->DialContext({}, "tcp", "a:1")).has_value());
    tunnel->table.clear();  // a configuration apply dropped it
    auto gone = co_await byname->DialContext({}, "tcp", "a:1");
    EXPECT_EQ(gone.error().Message(), "proxyName[p] not found");

    SlowDownDialer slow(byname, slowdown::New());
    auto s = co_await slow.DialContext({}, "tcp", "a:1");
    // The inner dialer's error comes through the wrapper unchanged.
    EXPECT_EQ(s.error().Message(), "proxyName[p] not found");
    // One failed dial raises the error count by exactly one.
    EXPECT_EQ(slow.Slowdown->errTimes.load(), 1);

    // The by-name dialer works again as soon as its entry is back, without being rebuilt.
    tunnel->table["p"] = proxy;
    auto ad = NewAddrDialer(byname);
    // With a name set, the address part may stay empty: the destination becomes host.test:8443,
    // and the inner dialer splits it again.
    Socksaddr host{IP(), "host.test", 8443};
    auto a = co_await ad->DialContext({}, "tcp", host);
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(proxy->dials.back().Host, "host.test");
    Socksaddr ip{IP::MustParse("2001:db8::5"), "", 5353};
    auto p = co_await ad->ListenPacket({}, ip);
    EXPECT_TRUE(p.has_value());
    // The port travels as part of an AddrPort here, not as text that has to be parsed.
    EXPECT_EQ(proxy->listens.back().DstPort, 5353);
  }));
}

}  // namespace
}  // namespace engine::component::proxydialer
