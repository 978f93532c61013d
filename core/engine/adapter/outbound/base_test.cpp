/*
 * Checks the shared adapter base: the dial options a Base yields, the dialer a BasicOption picks,
 * how destinations are resolved and encoded, how chains grow and when a wrapped adapter closes.
 * The proxy table, tunnel, resolver and adapters behind it are small in-memory fakes, and
 * coroutine bodies run inside RunFor while the test body waits. The tests that resolve names
 * install their fakes as process-wide resolvers, so they clear them at the end to keep later tests
 * independent. The closing test depends on ownership: a connection holds the wrapper, and the
 * wrapper's destructor triggers the counted Close.
 */
#include "core/engine/adapter/outbound/base.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outbound/reject.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/component/proxydialer/proxydialer.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using K = DialOption::Kind;
using Bytes = std::vector<uint8_t>;

// Fixes everything the dial options do not depend on, so a case varies only interface, mark, IP
// preference, TFO and MPTCP.
Base MakeBase(std::string iface, int mark, DNSPrefer prefer, bool tfo, bool mptcp) {
  return Base("n", "example.com:443", AdapterType::Http, "pd", true, false, tfo, mptcp, std::move(iface), mark, prefer);
}

// The comparison covers order as well as content: interface, routing mark, IP version, then TFO
// and MPTCP. An empty interface, a zero mark, DualStack and a false flag each add nothing, so the
// first case gives an empty list. The unknown texts "both" and "1" must behave like DualStack, and
// "IPV6-Prefer" shows that letter case does not matter.
TEST(Base, DialOptionsTable) {
  struct Case {
    Base base;
    DialOptions want;
  } cases[] = {
      {MakeBase("", 0, DNSPrefer::DualStack, false, false), {}},
      {MakeBase("eth0", 7, DNSPrefer::IPv4Only, false, false),
       {{K::Interface, "eth0"}, {K::RoutingMark, {}, 7}, {K::OnlySingleStack, {}, 4}}},
      {MakeBase("", 0, DNSPrefer::IPv6Only, false, false), {{K::OnlySingleStack, {}, 6}}},
      {MakeBase("", 0, DNSPrefer::IPv4Prefer, false, false), {{K::PreferIPv4}}},
      {MakeBase("", 0, constant::ParseDNSPrefer("IPV6-Prefer"), false, false), {{K::PreferIPv6}}},
      {MakeBase("", 0, constant::ParseDNSPrefer("both"), false, false), {}},
      {MakeBase("", 0, constant::ParseDNSPrefer("1"), false, false), {}},
      {MakeBase("", 0, DNSPrefer::DualStack, true, true), {{K::TFO}, {K::MPTCP}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.base.GetDialOptions(), c.want);
}

// An adapter kept in the proxy table, forwarding to the adapter.
class TableProxy final : public constant::Proxy {
 public:
  explicit TableProxy(constant::ProxyAdapterPtr a) : a_(std::move(a)) {}
  std::string Addr() const override { return a_->Addr(); }
  Result<void> Close() override { return a_->Close(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr m) override {
    return a_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const Metadata& m) const override { return a_->IsL3Protocol(m); }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr m) override {
    return a_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  Result<std::string> MarshalJSON() const override { return a_->MarshalJSON(); }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return a_->ProxyInfo(); }
  bool SupportUDP() const override { return a_->SupportUDP(); }
  bool SupportUOT() const override { return a_->SupportUOT(); }
  AdapterType Type() const override { return a_->Type(); }
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return a_; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  awaitable<Result<uint16_t>> URLTest(Context, std::string, common::utils::IntRanges<uint16_t>) override {
    co_return uint16_t{0};
  }

 private:
  constant::ProxyAdapterPtr a_;
};

// Only Proxies gives anything real; the traffic handlers drop what they get, as the dialer test
// needs nothing but the name lookup.
class TableTunnel final : public component::proxydialer::Tunnel {
 public:
  // Public so that a test can add a proxy after the dialer was built; Proxies returns a copy, so
  // an entry shows up from the next call on.
  std::map<std::string, constant::ProxyPtr> table;
  void HandleTCPConn(std::shared_ptr<engine::Conn>, MetadataPtr) override {}
  void HandleUDPPacket(constant::UDPPacketPtr, MetadataPtr) override {}
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() override { return table; }
};

// Walks the order of precedence in NewDialer: first the named proxy, then a caller's dialer set on
// top of it.
TEST(Base, DialerChoice) {
  auto tunnel = std::make_shared<TableTunnel>();
  BasicOption o;
  o.Interface = "eth0";
  o.DialerProxy = "other";
  o.TunnelForAPI = tunnel;
  // The tunnel's table is still empty here, and building the dialer must succeed all the same.
  auto viaProxy = o.NewDialer({{K::Interface, "eth0"}});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // The named proxy is looked up at dial time, so the name may be defined later; the
    // interface option does not reach a connection that goes through another proxy.
    auto r = co_await viaProxy->DialContext({}, "tcp", "1.2.3.4:80");
    EXPECT_TRUE(!r && r.error().Message() == "proxyName[other] not found");
    // The same dialer object is used again, so success now proves that the name was not resolved
    // or cached as missing when the dialer was made.
    tunnel->table["other"] = std::make_shared<TableProxy>(NewReject());
    auto ok = co_await viaProxy->DialContext({}, "tcp", "1.2.3.4:80");
    EXPECT_TRUE(ok.has_value());
  }));
  auto given = component::dialer::NewDialer();
  // DialerProxy is still "other", so getting the very same pointer back shows that the caller's
  // dialer wins over the named proxy.
  o.DialerForAPI = given;
  EXPECT_EQ(o.NewDialer({}), given);
}

// The JSON is compared as exact text, which pins the key order (id before type) and the absence of
// spaces. The id differs per adapter, so it is taken from the adapter and checked only for the 36
// characters of a textual UUID.
TEST(Base, JSONAndInfo) {
  auto d = NewDirect();
  auto j = d->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, "{\"id\":\"" + d->base().Id() + "\",\"type\":\"Direct\"}");
  EXPECT_EQ(d->base().Id().size(), 36u);
  auto info = MakeBase("eth0", 3, DNSPrefer::DualStack, true, false).ProxyInfo();
  EXPECT_TRUE(info.TFO && !info.MPTCP && !info.SMUX);
  EXPECT_EQ(info.Interface, "eth0");
  EXPECT_EQ(info.RoutingMark, 3);
  EXPECT_EQ(info.ProviderName, "pd");
  // Base has no constructor argument for a dialer proxy, so the info it builds leaves this field
  // empty.
  EXPECT_EQ(info.DialerProxy, "");
}

// The encoding is a type byte (1 IPv4, 3 name, 4 IPv6), the address, then the port in big-endian
// order. A name carries a length byte first: "a.b" with port 443 gives 3, 3, the three letters,
// then 1 and 0xBB, since 443 = 1 * 256 + 187. With neither name nor IP the result is a name of
// length zero, not an error.
TEST(Util, SerializesSocksAddr) {
  struct Case {
    std::string host, ip;
    uint16_t port;
    Bytes want;
  } cases[] = {
      {"a.b", "", 443, {3, 3, 'a', '.', 'b', 1, 0xBB}},
      {"", "10.0.0.1", 53, {1, 10, 0, 0, 1, 0, 53}},
      {"", "", 80, {3, 0, 0, 80}},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (!c.ip.empty()) m.DstIP = IP::MustParse(c.ip);
    m.DstPort = c.port;
    auto r = SerializesSocksAddr(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  // An IPv4-mapped address keeps its IPv6 form instead of being shortened to four bytes: 1 type
  // byte + 16 address bytes + 2 port bytes = 19.
  Metadata mapped;
  mapped.DstIP = IP::MustParse("::ffff:10.0.0.1");
  mapped.DstPort = 1;
  auto r = SerializesSocksAddr(mapped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 19u);
  EXPECT_EQ((*r)[0], 4);
  // The length has to fit in one byte, so 255 is the longest name and 256 must be refused rather
  // than wrap to 0.
  Metadata tooLong;
  tooLong.Host = std::string(256, 'a');
  EXPECT_FALSE(SerializesSocksAddr(tooLong));
}

// A resolver with fixed answers that counts its lookups.
class FakeResolver final : public component::resolver::Resolver {
 public:
  std::vector<IP> answer;
  int lookups = 0;
  void ClearCache() override {}
  awaitable<Result<component::resolver::Msg>> ExchangeContext(Context, component::resolver::Msg) override {
    co_return NewError("no exchange");
  }
  bool Invalid() const override { return true; }
  // The per-family lookups below go through here too, so one query raises the counter by one
  // whichever entry point is used, and "bad.test" fails for all three.
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string host) override {
    ++lookups;
    if (host == "bad.test") co_return NewError("no such host");
    co_return answer;
  }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context ctx, std::string host) override {
    auto all = co_await LookupIP(std::move(ctx), std::move(host));
    if (!all) co_return all;
    std::vector<IP> v4;
    for (const auto& ip : *all)
      if (ip.Is4()) v4.push_back(ip);
    co_return v4;
  }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context ctx, std::string host) override {
    auto all = co_await LookupIP(std::move(ctx), std::move(host));
    if (!all) co_return all;
    std::vector<IP> v6;
    for (const auto& ip : *all)
      if (!ip.Is4()) v6.push_back(ip);
    co_return v6;
  }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return NewError("none"); }
};

// Follows one metadata record through the cases: IP already set, IPv6 preferred, then dual stack,
// and last a failing name.
TEST(Base, ResolveUDP) {
  auto fake = std::make_shared<FakeResolver>();
  // The IPv6 address comes first on purpose, so that choosing the IPv4 one cannot be an accident
  // of answer order.
  fake->answer = {IP::MustParse("2001:db8::1"), IP::MustParse("192.0.2.1")};
  component::resolver::SetDefaultResolver(fake);
  // The IPv6 switch is process-wide. Its old value is saved and restored at the end, and it is
  // turned off here because the IPv6Prefer case needs IPv6 answers.
  bool ipv6Off = component::resolver::DisableIPv6();
  component::resolver::SetDisableIPv6(false);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Base b = MakeBase("", 0, DNSPrefer::IPv6Prefer, false, false);
    auto m = std::make_shared<Metadata>();
    m->Host = "x.test";
    m->DstIP = IP::MustParse("1.1.1.1");
    EXPECT_TRUE(co_await b.ResolveUDP({}, m));
    EXPECT_EQ(fake->lookups, 0);  // an IP already set is kept
    // Clearing the IP makes the record a name-only destination again; otherwise the next call
    // would return early without a lookup.
    m->DstIP = IP();
    EXPECT_TRUE(co_await b.ResolveUDP({}, m));
    EXPECT_EQ(m->DstIP.String(), "2001:db8::1");
    EXPECT_EQ(m->Host, "x.test");
    Base v4 = MakeBase("", 0, DNSPrefer::DualStack, false, false);
    m->DstIP = IP();
    EXPECT_TRUE(co_await v4.ResolveUDP({}, m));
    EXPECT_EQ(m->DstIP.String(), "192.0.2.1");
    auto bad = std::make_shared<Metadata>();
    bad->Host = "bad.test";
    // The resolver's error is kept behind a prefix, and the record stays without an IP, so a
    // failed lookup leaves no half-filled destination.
    auto r = co_await v4.ResolveUDP({}, bad);
    EXPECT_TRUE(!r && r.error().Message() == "can't resolve ip: no such host");
    EXPECT_FALSE(bad->DstIP.IsValid());
  }));
  component::resolver::SetDefaultResolver(nullptr);
  component::resolver::SetDisableIPv6(ipv6Off);
}

// Contrasts the direct adapter with the plain Base rule that an existing IP is kept: here that
// holds only until a separate direct resolver is set. Two fakes with different answers and
// counters show which one was asked.
TEST(Direct, ResolveUDPThroughTheDirectResolver) {
  auto def = std::make_shared<FakeResolver>();
  def->answer = {IP::MustParse("192.0.2.1")};
  component::resolver::SetDefaultResolver(def);
  auto d = NewDirect();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // Without a direct resolver of its own an IP found earlier stays.
    auto m = std::make_shared<Metadata>();
    m->Host = "x.test";
    m->DstIP = IP::MustParse("198.51.100.7");
    EXPECT_TRUE(co_await d->ResolveUDP({}, m));
    EXPECT_EQ(m->DstIP.String(), "198.51.100.7");
    EXPECT_EQ(def->lookups, 0);
    // A separate direct resolver answers again, even over an existing IP.
    auto direct = std::make_shared<FakeResolver>();
    direct->answer = {IP::MustParse("203.0.113.9")};
    component::resolver::SetDirectHostResolver(direct);
    EXPECT_TRUE(co_await d->ResolveUDP({}, m));
    EXPECT_EQ(m->DstIP.String(), "203.0.113.9");
    EXPECT_EQ(direct->lookups, 1);
    // Without a host name there is nothing to look up again, so the given IP must stay and the
    // counter must not move.
    auto noHost = std::make_shared<Metadata>();
    noHost->DstIP = IP::MustParse("10.0.0.1");
    EXPECT_TRUE(co_await d->ResolveUDP({}, noHost));
    EXPECT_EQ(direct->lookups, 1);
  }));
  component::resolver::SetDirectHostResolver(nullptr);
  component::resolver::SetDefaultResolver(nullptr);
}

// A named adapter with a provider, to see chains grow.
class Named final : public BaseAdapter {
 public:
  Named(std::string name, std::string pd)
      : BaseAdapter(Base(std::move(name), "", AdapterType::Selector, std::move(pd), false, false, false, false, "", 0,
                         DNSPrefer::DualStack)) {}
};

// Chains grow at the end: the adapter that made the stream comes first and each outer group
// follows. The provider chain runs in parallel, with an empty string for an adapter without a
// provider, so equal indexes belong together.
TEST(ProxiedConn, ChainsAndPacketAddress) {
  auto reject = NewReject();
  auto c = NewConn(NewNopConn(), *reject);
  EXPECT_EQ(c->Chains(), (constant::Chain{"REJECT"}));
  EXPECT_EQ(c->ProviderChains(), (constant::Chain{""}));
  c->AppendToChains(Named("group", "prov"));
  EXPECT_EQ(c->Chains(), (constant::Chain{"REJECT", "group"}));
  EXPECT_EQ(c->ProviderChains(), (constant::Chain{"", "prov"}));
  EXPECT_TRUE(c->ReaderReplaceable() && c->WriterReplaceable());
  EXPECT_TRUE(c->Upstream() != nullptr);

  // Two flows of one adapter must still be told apart, so the address carries the adapter's name
  // as network and a different 36-character id per flow as host. The address of the wrapped flow
  // stays reachable through Raw.
  auto p1 = NewPacketConn(NewNopPacketConn(), reject);
  auto p2 = NewPacketConn(NewNopPacketConn(), reject);
  EXPECT_EQ(p1->LocalAddr().Network(), "REJECT");
  EXPECT_EQ(p1->LocalAddr().HostText().size(), 36u);
  EXPECT_NE(p1->LocalAddr().HostText(), p2->LocalAddr().HostText());
  ASSERT_TRUE(p1->LocalAddr().Raw());
  EXPECT_EQ(p1->LocalAddr().Raw()->String(), "0.0.0.0:0");
}

// Counts Close calls in an int owned by the test. The int must outlive the adapter, because the
// wrapper's destructor may be what calls Close; the tests therefore declare the counter first.
class CountingClose final : public BaseAdapter {
 public:
  explicit CountingClose(int* closes)
      : BaseAdapter(Base("c", "", AdapterType::Reject, "", true, false, false, false, "", 0, DNSPrefer::DualStack)),
        closes_(closes) {}
  Result<void> Close() override {
    ++*closes_;
    // Returning an error rather than success lets the test see that the first result is stored and
    // given again.
    return NewError("closed once");
  }
  awaitable<Result<constant::ConnPtr>> DialContext(Context, MetadataPtr) override {
    co_return NewConn(NewNopConn(), *this);
  }

 private:
  int* closes_;
};

TEST(AutoClose, ClosesOnceAfterLastConnection) {
  int closes = 0;
  auto w = NewAutoCloseProxyAdapter(std::make_shared<CountingClose>(&closes));
  // The second call must not reach the adapter, yet it reports the same error as the first.
  auto r1 = w->Close(), r2 = w->Close();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(!r1 && !r2 && r1.error() == r2.error());

  int closes2 = 0;
  auto w2 = NewAutoCloseProxyAdapter(std::make_shared<CountingClose>(&closes2));
  // Declared outside the coroutine so that the connection outlives it and becomes the only
  // remaining owner once w2 is reset.
  constant::ConnPtr conn;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto c = co_await w2->DialContext({}, std::make_shared<Metadata>());
    EXPECT_TRUE(c.has_value());
    if (c) conn = *c;
  }));
  EXPECT_EQ(conn->Chains(), (constant::Chain{"c"}));  // the wrapper adds nothing
  w2.reset();  // the last other owner goes; the connection keeps the adapter open
  EXPECT_EQ(closes2, 0);
  conn.reset();
  EXPECT_EQ(closes2, 1);
}

}  // namespace
}  // namespace engine::adapter::outbound
