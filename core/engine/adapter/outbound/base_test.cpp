#include "core/engine/adapter/outbound/base.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outbound/reject.h"
#include "core/engine/adapter/outbound/util.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using K = DialOption::Kind;
using Bytes = std::vector<uint8_t>;

Base MakeBase(std::string iface, int mark, DNSPrefer prefer, bool tfo, bool mptcp) {
  return Base("n", "example.com:443", AdapterType::Http, "pd", true, false, tfo, mptcp, std::move(iface), mark, prefer);
}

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

TEST(Base, DialerChoice) {
  BasicOption o;
  o.Interface = "eth0";
  o.DialerProxy = "other";
  auto viaProxy = o.NewDialer({{K::Interface, "eth0"}});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // The named proxy is looked up at dial time, so the name may be defined later.
    auto r = co_await viaProxy->DialContext({}, "tcp", "1.2.3.4:80");
    EXPECT_TRUE(!r && r.error().Message() == "proxyName[other] not found");
    auto reject = NewReject();
    SetProxyLookup([&](const std::string& name) -> constant::ProxyAdapterPtr {
      return name == "other" ? reject : nullptr;
    });
    auto ok = co_await viaProxy->DialContext({}, "tcp", "1.2.3.4:80");
    EXPECT_TRUE(ok.has_value());
    SetProxyLookup({});
  }));
  auto given = NewSystemDialer({});
  o.DialerForAPI = given;
  EXPECT_EQ(o.NewDialer({}), given);
}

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
  EXPECT_EQ(info.DialerProxy, "");
}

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
  Metadata mapped;
  mapped.DstIP = IP::MustParse("::ffff:10.0.0.1");
  mapped.DstPort = 1;
  auto r = SerializesSocksAddr(mapped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 19u);
  EXPECT_EQ((*r)[0], 4);
  Metadata tooLong;
  tooLong.Host = std::string(256, 'a');
  EXPECT_FALSE(SerializesSocksAddr(tooLong));
}

TEST(Base, ResolveUDP) {
  int lookups = 0;
  SetLookup([&](Context, std::string host) -> awaitable<Result<std::vector<IP>>> {
    ++lookups;
    if (host == "bad.test") co_return NewError("no such host");
    co_return std::vector<IP>{IP::MustParse("2001:db8::1"), IP::MustParse("192.0.2.1")};
  });
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Base b = MakeBase("", 0, DNSPrefer::IPv6Prefer, false, false);
    auto m = std::make_shared<Metadata>();
    m->Host = "x.test";
    m->DstIP = IP::MustParse("1.1.1.1");
    EXPECT_TRUE(co_await b.ResolveUDP({}, m));
    EXPECT_EQ(lookups, 0);  // an IP already set is kept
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
    auto r = co_await v4.ResolveUDP({}, bad);
    EXPECT_TRUE(!r && r.error().Message() == "can't resolve ip: no such host");
    EXPECT_FALSE(bad->DstIP.IsValid());
  }));
  SetLookup({});
}

// A named adapter with a provider, to see chains grow.
class Named final : public BaseAdapter {
 public:
  Named(std::string name, std::string pd)
      : BaseAdapter(Base(std::move(name), "", AdapterType::Selector, std::move(pd), false, false, false, false, "", 0,
                         DNSPrefer::DualStack)) {}
};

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

  auto p1 = NewPacketConn(NewNopPacketConn(), reject);
  auto p2 = NewPacketConn(NewNopPacketConn(), reject);
  EXPECT_EQ(p1->LocalAddr().Network(), "REJECT");
  EXPECT_EQ(p1->LocalAddr().HostText().size(), 36u);
  EXPECT_NE(p1->LocalAddr().HostText(), p2->LocalAddr().HostText());
  ASSERT_TRUE(p1->LocalAddr().Raw());
  EXPECT_EQ(p1->LocalAddr().Raw()->String(), "0.0.0.0:0");
}

class CountingClose final : public BaseAdapter {
 public:
  explicit CountingClose(int* closes)
      : BaseAdapter(Base("c", "", AdapterType::Reject, "", true, false, false, false, "", 0, DNSPrefer::DualStack)),
        closes_(closes) {}
  Result<void> Close() override {
    ++*closes_;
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
  auto r1 = w->Close(), r2 = w->Close();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(!r1 && !r2 && r1.error() == r2.error());

  int closes2 = 0;
  auto w2 = NewAutoCloseProxyAdapter(std::make_shared<CountingClose>(&closes2));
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
