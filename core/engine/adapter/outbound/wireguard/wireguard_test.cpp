// The WireGuard outbound without a peer: construction and its failure texts, the
// configuration text in both forms, which set-up failures are final and which are tried
// again, the endpoint refresh on a clock the test turns, and the parser's row.

#include "core/engine/adapter/outbound/wireguard.h"

#include <gtest/gtest.h>

#include <map>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/dns/client.h"
#include "core/engine/transport/wireguard/noise.h"

namespace engine::adapter::outbound {
namespace {

namespace wg = transport::wireguard;
using namespace std::chrono_literals;

std::string B64(std::span<const uint8_t> b) { return common::encoding::base64::StdEncoding.EncodeToString(b); }
// Lower-case hex is the key form used in the expected configuration texts, while the proxy entries
// carry the same keys in base64.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The high half of the byte goes first: 0xa7 gives d[10] = 'a' and then d[7] = '7'. Two digits
  // are written even for small values, so 0x05 becomes "05" and a 32-byte key gives 64 characters.
  for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
  return s;
}

// The keys are made anew in each process, so expected texts are built from them and not written
// out. The private halves of both peers are dropped at once, so nothing in these tests could
// answer a handshake.
struct Keys {
  wg::Key priv = wg::NewPrivateKey(), peer = wg::PublicKey(wg::NewPrivateKey()), peer2 = wg::PublicKey(wg::NewPrivateKey()),
          psk = wg::NewPrivateKey();
};
// The function-local static gives the whole process one set of keys. Entry writes them into the
// YAML and the tests build the expected text from them, so both sides must see the same values.
const Keys& K() {
  static const Keys k;
  return k;
}

// Names the proxy-server resolver knows; tests change them as they go.
class NameTable final : public component::resolver::Resolver {
 public:
  std::map<std::string, std::string> names;
  void ClearCache() override {}
  awaitable<Result<component::resolver::Msg>> ExchangeContext(Context, component::resolver::Msg) override {
    co_return NewError("unused");
  }
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string host) override { co_return Find(host); }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string host) override { co_return Find(host); }
  // Names in the table lead to one address through LookupIP or LookupIPv4; a lookup for IPv6 alone
  // reports that there is none.
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string) override {
    co_return component::resolver::ErrIPNotFound;
  }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return NewError("unused"); }

 private:
  // A literal address answers for itself and needs no row in the table. A name without a row is an
  // error, which lets a test make resolution fail by clearing the table and succeed again by
  // adding the row.
  Result<std::vector<IP>> Find(const std::string& host) {
    if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
    auto it = names.find(host);
    if (it == names.end()) return Errorf("no such host %s", host);
    return std::vector<IP>{IP::MustParse(it->second)};
  }
};

// The table is created and registered as the proxy-server resolver on the first call; later calls
// give back the same object with its rows cleared, so names left by one test do not resolve in the
// next.
std::shared_ptr<NameTable> InstallNames() {
  static auto t = [] {
    auto n = std::make_shared<NameTable>();
    component::resolver::SetProxyServerHostResolver(n);
    return n;
  }();
  t->names.clear();
  return t;
}

// A proxy entry with the test's keys put in: $PRIV, $PUB, $PUB2, $PSK.
std::string Entry(std::string yaml) {
  auto put = [&](const std::string& k, const std::string& v) {
    // The search starts from the beginning after each replacement. It ends because the values put
    // in are base64, which has no '$' and so cannot contain a placeholder again.
    for (size_t at; (at = yaml.find(k)) != std::string::npos;) yaml.replace(at, k.size(), v);
  };
  put("$PRIV", B64(K().priv));
  // $PUB2 has to go before $PUB, which is its prefix. The other way round, "$PUB2" would turn into
  // the first peer's key followed by a stray "2".
  put("$PUB2", B64(K().peer2));
  put("$PUB", B64(K().peer));
  put("$PSK", B64(K().psk));
  return yaml;
}

// Runs an entry through YAML, option decoding and construction, and returns the first error, so a
// case can match a failure of either later stage. Text that is not YAML also fails the test
// itself, because then the case is written wrongly.
Result<std::shared_ptr<WireGuard>> Make(const std::string& yaml) {
  auto v = common::structure::LoadYAML(Entry(yaml));
  EXPECT_TRUE(v) << yaml;
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<WireGuardOption>(*v);
  if (!o) return o.error();
  return NewWireGuard(*o);
}

// The closing brace is left off so that a case can append options before adding it. The
// Construction test also uses kOne + 1, which skips the opening brace, to put a type field in
// front for the parser.
const char* kOne = "{name: w, server: 192.0.2.1, port: 51820, ip: 10.0.0.2, private-key: '$PRIV', public-key: '$PUB'";

TEST(WireGuardOutbound, Construction) {
  InstallNames();
  dns::SetNameServerListParser([](const std::vector<std::string>& s) -> Result<std::vector<dns::NameServer>> {
    if (s[0] == "bad") return NewError("DNS NameServer[0] format error: bad");
    return std::vector<dns::NameServer>{dns::NameServer{.Net = "udp", .Addr = "10.7.0.1:53"}};
  });
  struct Case {
    std::string yaml;
    std::string error;  // empty: constructs; else the start of the message
  };
  const std::string one = kOne;
  const Case cases[] = {
      {one + "}", ""},
      {one + ", reserved: [1, 2]}", "invalid reserved value, required 3 bytes, got 2"},
      {one + ", reserved: AQID}", ""},  // base64 of 01 02 03
      {"{name: w, ip: 10.0.0.2, private-key: '$PRIV', peers: [{server: 192.0.2.1, port: 1, public-key: '$PUB', "
       "allowed-ips: [0.0.0.0/0]}, {server: 192.0.2.2, port: 1, public-key: '$PUB2', allowed-ips: [10.0.0.0/8], "
       "reserved: [1, 2, 3, 4]}]}",
       "invalid reserved value for peer 1, required 3 bytes, got 4"},
      {"{name: w, ip: 10.0.0.2, private-key: '$PRIV', peers: [{server: 192.0.2.1, port: 1, public-key: '$PUB'}]}",
       "missing allowed_ips for peer 0"},
      {"{name: w, ip: 10.0.0.2, private-key: '$PRIV', peers: [{server: 192.0.2.1, port: 1, public-key: 'no!', "
       "allowed-ips: [0.0.0.0/0]}]}",
       "decode public key for peer 0: "},
      {"{name: w, ip: 10.0.0.2, private-key: '$PRIV', peers: [{server: 192.0.2.1, port: 1, public-key: '$PUB', "
       "allowed-ips: [0.0.0.0/0]}, {server: h, port: 1, public-key: '$PUB2', pre-shared-key: '%%', allowed-ips: [::/0]}]}",
       "decode pre shared key for peer 1: "},
      {"{name: w, server: 192.0.2.1, port: 1, ip: 10.0.0.300, private-key: '$PRIV', public-key: '$PUB'}", "ip address parse error: "},
      {"{name: w, server: 192.0.2.1, port: 1, ipv6: 'fd00::x', private-key: '$PRIV', public-key: '$PUB'}", "ipv6 address parse error: "},
      {"{name: w, server: 192.0.2.1, port: 1, private-key: '$PRIV', public-key: '$PUB'}", "missing local address"},
      {"{name: w, server: 192.0.2.1, port: 1, ip: 10.0.0.2, private-key: '*', public-key: '$PUB'}", "decode private key: "},
      {"{name: w, server: 192.0.2.1, port: 1, ip: 10.0.0.2, private-key: '$PRIV', public-key: '*'}", "decode peer public key: "},
      {one + ", pre-shared-key: '*'}", "decode pre shared key: "},
      {one + ", amnezia-wg-option: {header-protection-key: '*'}}", "decode header protection key: "},
      {one + ", ip-stack: {mode: system}}", "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {one + ", ip-stack: {mode: GVISOR, congestion-controller: BBR2}}",
       "invalid IP stack congestion controller \"bbr2\"; expected cubic, reno, bbr, or bbr3"},
      {one + ", ip-stack: {mode: GVISOR}}", ""},
      {one + ", mtu: 40}", "create WireGuard stack: "},
      {one + ", remote-dns-resolve: true, dns: [bad]}", "DNS NameServer[0] format error: bad"},
      {one + ", remote-dns-resolve: true, dns: [10.7.0.1]}", ""},
  };
  for (const auto& c : cases) {
    auto w = Make(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(w) << c.yaml << ": " << (w ? "" : w.error().Message());
      if (w) (void)(*w)->Close();
    } else {
      ASSERT_FALSE(w) << c.yaml;
      // The start of the message is compared, because a decoding failure carries the cause behind
      // the fixed part: "decode private key: " is checked and what follows it is free.
      EXPECT_EQ(w.error().Message().substr(0, c.error.size()), c.error) << c.yaml << ": " << w.error().Message();
    }
  }
  // Local prefixes keep the address as written, IPv4 first.
  auto w = Make(std::string(kOne).replace(std::string(kOne).find("ip: 10.0.0.2"), 12, "ipv6: fd00::2, ip: 10.0.0.2/24") + "}");
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_EQ((*w)->LocalPrefixes().size(), 2u);
  EXPECT_EQ((*w)->LocalPrefixes()[0].String(), "10.0.0.2/24");
  // An address written without a length becomes a host prefix, here /128, while the IPv4 one above
  // keeps the /24 it was written with.
  EXPECT_EQ((*w)->LocalPrefixes()[1].String(), "fd00::2/128");
  EXPECT_EQ((*w)->Type(), AdapterType::WireGuard);
  EXPECT_EQ((*w)->Addr(), "192.0.2.1:51820");
  EXPECT_TRUE((*w)->IsL3Protocol(Metadata{}));
  (void)(*w)->Close();
  // Through the parser's row as well.
  auto v = common::structure::LoadYAML(Entry(std::string("{type: wireguard, ") + (kOne + 1) + "}"));
  ASSERT_TRUE(v);
  auto p = parser::ParseProxy(*v);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
}

// Returns the configuration text that genIpcConf makes: the full text when update is false, and
// what has changed since when it is true. A failure is reported and gives an empty string, so look
// at the first failed check when an empty update was expected.
std::string Gen(WireGuard& w, bool update) {
  std::string out;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto t = co_await w.genIpcConf(Context(), update);
    // Inside a coroutine the checks are EXPECT with a guard behind them, because a failing ASSERT
    // does a plain return, which a coroutine may not contain.
    EXPECT_TRUE(t) << (t ? "" : t.error().Message());
    if (t) out = *t;
  }));
  return out;
}

TEST(WireGuardOutbound, ConfigurationText) {
  InstallNames();
  const std::string priv = Hex(K().priv), pub = Hex(K().peer), pub2 = Hex(K().peer2), psk = Hex(K().psk);
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  // The order of lines is part of each expectation: private key, AmneziaWG lines, then per peer
  // the endpoint, pre-shared key, allowed addresses and keep-alive. The single-peer form ignores
  // its allowed-ips and routes everything for the families it has a local address in. With a peers
  // list the top-level keep-alive of 5 is repeated for each peer. Reserved bytes do not show in
  // the text.
  const Case cases[] = {
      {"one IPv4 peer", std::string(kOne) + "}",
       "private_key=" + priv + "\npublic_key=" + pub + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {"with ipv6, a pre-shared key and keep-alive",
       std::string(kOne) + ", ipv6: 'fd00::2', pre-shared-key: '$PSK', persistent-keepalive: 25, allowed-ips: [1.1.1.1/32]}",
       "private_key=" + priv + "\npublic_key=" + pub + "\nendpoint=192.0.2.1:51820\npreshared_key=" + psk +
           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
      {"two peers",
       "{name: w, ip: 10.0.0.2, private-key: '$PRIV', persistent-keepalive: 5, peers: [{server: 192.0.2.1, port: 1, "
       "public-key: '$PUB', allowed-ips: [10.7.0.0/24, 'fd07::/64']}, {server: '2001:db8::7', port: 2, public-key: '$PUB2', "
       "pre-shared-key: '$PSK', reserved: [1, 2, 3], allowed-ips: [10.8.0.0/24]}]}",
       "private_key=" + priv + "\npublic_key=" + pub +
           "\nendpoint=192.0.2.1:1\nallowed_ip=10.7.0.0/24\nallowed_ip=fd07::/64\npersistent_keepalive_interval=5\npublic_key=" +
           pub2 + "\nendpoint=[2001:db8::7]:2\npreshared_key=" + psk + "\nallowed_ip=10.8.0.0/24\npersistent_keepalive_interval=5\n"},
      {"jc right after the private key", std::string(kOne) + ", amnezia-wg-option: {jc: 4}}",
       "private_key=" + priv + "\njc=4\nrandom_trailers=1\ndisable_cookies=1\npublic_key=" + pub +
           "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {"every AmneziaWG line in order",
       std::string(kOne) +
           ", amnezia-wg-option: {disable-cookies: true, max-handshake-attempts: '7', keepalive-timeout: '9', "
           "reject-after-time: '170', rekey-timeout: '4', rekey-after-time: '100', itime: 12, j3: '<r 1>', j2: '<r 2>', "
           "j1: '<r 3>', i5: '<b 0x05>', i4: '<b 0x04>', i3: '<b 0x03>', i2: '<b 0x02>', i1: '<b 0x01>', h4: '44', "
           "h3: '33', h2: '22', h1: '11', s4: 4, s3: 3, s2: 2, s1: 1, jmax: 9, jmin: 8, jc: 7}}",
       "private_key=" + priv +
           "\njc=7\njmin=8\njmax=9\ns1=1\ns2=2\ns3=3\ns4=4\nh1=11\nh2=22\nh3=33\nh4=44\ni1=<b 0x01>\ni2=<b 0x02>\n"
           "i3=<b 0x03>\ni4=<b 0x04>\ni5=<b 0x05>\nj1=<r 3>\nj2=<r 2>\nj3=<r 1>\nitime=12\nrekey_after_time=100\n"
           "rekey_timeout=4\nreject_after_time=170\nkeepalive_timeout=9\nmax_handshake_attempts=7\nrandom_trailers=1\n"
           "disable_cookies=1\npublic_key=" +
           pub + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"},
  };
  for (const auto& c : cases) {
    auto w = Make(c.yaml);
    ASSERT_TRUE(w) << c.name << ": " << w.error().Message();
    // The full text is asked for first and the update second, on the same object, so the update is
    // measured against the endpoints just resolved.
    EXPECT_EQ(Gen(**w, false), c.want) << c.name;
    // Nothing moved: the update is empty.
    EXPECT_EQ(Gen(**w, true), "") << c.name;
    (void)(*w)->Close();
  }
  // The bind: one connected socket for fewer than two peers, reserved bytes per endpoint.
  auto two = Make(std::string(cases[2].yaml));
  // cases[2] is the entry with two peers, so a case inserted above it in the table would change
  // what is tested here.
  ASSERT_TRUE(two);
  EXPECT_FALSE((*two)->BindForTest()->ConnectMode());
  auto single = Make(std::string(kOne) + "}");
  ASSERT_TRUE(single);
  EXPECT_TRUE((*single)->BindForTest()->ConnectMode());
  // No configuration text was requested from this object, so the connect address is known from
  // construction alone when the server is a literal address.
  EXPECT_EQ((*single)->BindForTest()->ConnectAddr().String(), "192.0.2.1:51820");
}

TEST(WireGuardOutbound, SetupFailuresFinalOrRetried) {
  auto names = InstallNames();
  // A private key of 16 bytes decodes but the device refuses it: final, and not tried again
  // (the next attempt would otherwise fail on the name that no longer resolves).
  std::vector<uint8_t> short_key(16, 7);
  auto bad = Make(std::string("{name: w, server: later.test, port: 51820, ip: 10.0.0.2, private-key: '") + B64(short_key) +
                  "', public-key: '$PUB'}");
  // Construction succeeds because it checks the private key's base64 form and not its length; 16
  // bytes are refused later, when the device is configured.
  ASSERT_TRUE(bad);
  names->names["later.test"] = "192.0.2.1";
  std::string first, second;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await (*bad)->init(Context());
    EXPECT_FALSE(r);
    if (!r) first = r.error().Message();
    // With the name gone, a real second attempt would report "resolve endpoint domain: ". Getting
    // the first message again shows that the stored failure was returned.
    names->names.clear();
    r = co_await (*bad)->init(Context());
    EXPECT_FALSE(r);
    if (!r) second = r.error().Message();
  }));
  EXPECT_EQ(first.rfind("setup wireguard: ", 0), 0u) << first;
  EXPECT_EQ(second, first);
  (void)(*bad)->Close();
  // A name that resolves later: the first start fails on it, a later one configures.
  auto later = Make(std::string("{name: w, server: later.test, port: 51820, ip: 10.0.0.2, private-key: '$PRIV', public-key: '$PUB'}"));
  ASSERT_TRUE(later);
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await (*later)->init(Context());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message().rfind("resolve endpoint domain: ", 0), 0u) << r.error().Message();
    }
    // The name is added between two calls on the same object. A resolution failure must therefore
    // leave the outbound ready for another attempt, unlike the refused key above.
    names->names["later.test"] = "192.0.2.1";
    r = co_await (*later)->init(Context());
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    EXPECT_TRUE((*later)->initOk);
  }));
  (void)(*later)->Close();
  // The current generation of AmneziaWG is refused by its device.
  auto v3 = Make(std::string(kOne) + ", amnezia-wg-option: {version: 3, jc: 1}}");
  ASSERT_TRUE(v3);
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto m = std::make_shared<Metadata>();
    m->DstIP = IP::MustParse("10.0.0.1");
    m->DstPort = 80;
    // The destination is an address, so the dial needs no name lookup and the error can come from
    // the set-up. DialContext reports it with the same prefix as init.
    auto c = co_await (*v3)->DialContext(Context(), m);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Message().rfind("setup wireguard: ", 0), 0u) << c.error().Message();
    }
  }));
  (void)(*v3)->Close();
}

TEST(WireGuardOutbound, EndpointRefreshOnUse) {
  auto names = InstallNames();
  names->names["peer.test"] = "192.0.2.1";
  auto w = Make(std::string("{name: w, server: peer.test, port: 51820, ip: 10.0.0.2, private-key: '$PRIV', public-key: '$PUB', "
                            "refresh-server-ip-interval: 60}"));
  ASSERT_TRUE(w);
  // The clock given to the outbound reads this variable by reference, so each addition to now
  // below is seen at the next init without any real waiting.
  SteadyTime now = SteadyClock::now();
  (*w)->SetClockForTest([&now] { return now; });
  const std::string pub = Hex(K().peer);
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await (*w)->init(Context()));
    EXPECT_EQ((*w)->BindForTest()->ConnectAddr().String(), "192.0.2.1:51820");
    names->names["peer.test"] = "192.0.2.7";
    now += 60s;  // not more than the interval: nothing happens
    EXPECT_TRUE(co_await (*w)->init(Context()));
    EXPECT_TRUE((*w)->UpdatesForTest().empty());
    now += 1s;
    EXPECT_TRUE(co_await (*w)->init(Context()));
    // 61 seconds have passed since the first set-up, which is more than 60, so the name is
    // resolved again and one update is recorded. At exactly 60 nothing was.
    EXPECT_EQ((*w)->UpdatesForTest().size(), 1u);
    if (!(*w)->UpdatesForTest().empty()) {
      EXPECT_EQ((*w)->UpdatesForTest().back(), "public_key=" + pub + "\nupdate_only=true\nendpoint=192.0.2.7:51820\n");
    }
    // The text sent to the device is not enough in connected mode: the bind's own address has to
    // move to the new endpoint too.
    EXPECT_EQ((*w)->BindForTest()->ConnectAddr().String(), "192.0.2.7:51820");
    // Unchanged: an empty update, and the time renewed.
    now += 61s;
    EXPECT_TRUE(co_await (*w)->init(Context()));
    // An update without text still counts as one, so the list grows to two although the device's
    // endpoint stays as it was.
    EXPECT_EQ((*w)->UpdatesForTest().size(), 2u);
    if ((*w)->UpdatesForTest().size() == 2) {
      EXPECT_EQ((*w)->UpdatesForTest().back(), "");
    }
    // The interval now runs from the refresh at 122 seconds, so at 152 just 30 have passed and the
    // count stays at two.
    now += 30s;
    EXPECT_TRUE(co_await (*w)->init(Context()));
    EXPECT_EQ((*w)->UpdatesForTest().size(), 2u);
    // A name that stops resolving: a warning, the time kept, and tried on the next use.
    names->names.clear();
    now += 31s;
    EXPECT_TRUE(co_await (*w)->init(Context()));
    EXPECT_EQ((*w)->UpdatesForTest().size(), 2u);
    names->names["peer.test"] = "192.0.2.8";
    // The clock has not moved since the failed lookup at 183 seconds, 61 after the last refresh.
    // Because the failure kept the old time, this call is still due and records the third update.
    EXPECT_TRUE(co_await (*w)->init(Context()));
    EXPECT_EQ((*w)->UpdatesForTest().size(), 3u);
  }));
  (void)(*w)->Close();
}

}  // namespace
}  // namespace engine::adapter::outbound
