// Two of our devices back to back over an in-memory bind: the configuration text's checks,
// a handshake and datagrams through both stacks, cryptokey routing on the way in, and the
// AmneziaWG datagrams as they leave (checked against bytes written out by hand).

#include "core/engine/transport/wireguard/device.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/ipstack/device.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/transport/wireguard/noise.h"

namespace engine::transport::wireguard {
namespace {

namespace ipstack = adapter::outbound::ipstack;
using namespace std::chrono_literals;

// One end of an in-memory UDP path; what it sends arrives at its partner from its address.
class PipeBind final : public Bind {
 public:
  explicit PipeBind(AddrPort self) : self_(self) {}
  PipeBind* partner = nullptr;
  std::vector<std::vector<uint8_t>> sent;  // everything sent, as it left
  bool deliver = true;

  awaitable<Result<void>> Send(std::span<uint8_t> d, AddrPort) override {
    sent.emplace_back(d.begin(), d.end());
    if (deliver && partner && !partner->closed_) {
      partner->queue_.push_back({std::vector<uint8_t>(d.begin(), d.end()), self_});
      partner->arrived_.Notify();
    }
    co_return Ok();
  }
  awaitable<Result<Received>> Receive(std::span<uint8_t> buf) override {
    while (queue_.empty()) {
      if (closed_) co_return ErrNetClosing;
      co_await common::net::deadline::WaitAny(&arrived_, &closed_event_);
    }
    auto [d, from] = std::move(queue_.front());
    queue_.pop_front();
    std::memcpy(buf.data(), d.data(), d.size());
    co_return Received{d.size(), from};
  }
  Result<void> Close() override {
    closed_ = true;
    closed_event_.Fire();
    return Ok();
  }

 private:
  AddrPort self_;
  bool closed_ = false;
  std::deque<std::pair<std::vector<uint8_t>, AddrPort>> queue_;
  common::net::deadline::Event arrived_, closed_event_;
};

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : k) s += d[x >> 4], s += d[x & 15];
  return s;
}

struct Side {
  Key priv = NewPrivateKey();
  std::shared_ptr<ipstack::Stack> stack;
  std::shared_ptr<ipstack::wireguardDevice> tun;
  std::shared_ptr<PipeBind> bind;
  DevicePtr device;
  Side(const char* addr, AddrPort ep, Flavor flavor = Flavor::WireGuard) {
    auto s = ipstack::NewIPStack("auto", "", {*Prefix::Parse(addr)}, 1420);
    EXPECT_TRUE(s);
    stack = *s;
    auto t = ipstack::newWireguardDevice(stack);
    EXPECT_TRUE(t);
    tun = *t;
    bind = std::make_shared<PipeBind>(ep);
    device = NewDevice(tun, bind, Logger{}, 0, flavor);
  }
  ~Side() { (void)device->Close(); }
};

const AddrPort kClientEp(IP::MustParse("192.0.2.2"), 40000);
const AddrPort kServerEp(IP::MustParse("192.0.2.1"), 51820);

TEST(WireguardDevice, ConfigurationText) {
  Side side("10.7.0.2/32", kClientEp);
  const std::string key = Hex(NewPrivateKey());
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"private_key=" + key + "\n", true},
      {"private_key=" + key.substr(0, 62) + "\n", false},         // 31 bytes
      {"private_key=" + key + "00\n", false},                     // 33 bytes
      {"private_key=" + std::string(64, 'g') + "\n", false},      // not hex
      {"public_key=" + key + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n", true},
      {"public_key=" + key + "\nendpoint=[2001:db8::1]:51820\nallowed_ip=::/0\npreshared_key=" + key + "\n", true},
      {"public_key=" + key + "\nupdate_only=true\nendpoint=192.0.2.9:1\n", true},
      {"public_key=" + key + "\nendpoint=nowhere\n", false},
      {"public_key=" + key + "\nallowed_ip=10.0.0.0/33\n", false},
      {"public_key=" + key + "\npersistent_keepalive_interval=70000\n", false},
      {"listen_port=51820\n", false},  // only the keys the outbound writes
      {"replace_peers=true\n", false},
      {"jc=4\n", false},  // junk is AmneziaWG's
      {"private_key\n", false},
  };
  for (const auto& c : cases) {
    auto r = side.device->IpcSet(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    // The refusal never repeats a value: it may be a private key.
    if (!r) {
      EXPECT_EQ(r.error().Message().find(key.substr(0, 16)), std::string::npos) << r.error().Message();
    }
  }
  Side awg("10.7.0.2/32", kClientEp, Flavor::Amnezia);
  const Case amnezia[] = {
      {"jc=4\njmin=10\njmax=50\ns1=15\ns2=20\nh1=100\nh2=200\nh3=300\nh4=400\n", true},
      {"h4=400-500\n", true},
      {"i1=<b 0xf00d><r 8><rc 4><rd 4><t><c>\n", true},
      {"i1=<x 1>\n", false},
      {"jmin=60\njmax=50\n", false},
      {"h1=5\nh2=5\n", false},
      {"rekey_after_time=30\nrekey_timeout=2\nreject_after_time=60\nkeepalive_timeout=3\nmax_handshake_attempts=4\n", true},
      {"rekey_timeout=0\n", false},
      {"random_trailers=1\ndisable_cookies=1\n", true},
      {"header_protection_key=" + key + "\n", false},
      {"content_padding_addition=8\n", false},
  };
  for (const auto& c : amnezia) EXPECT_EQ(bool(awg.device->IpcSet(c.text)), c.ok) << c.text;
  Side v3("10.7.0.2/32", kClientEp, Flavor::AmneziaCurrent);
  auto r = v3.device->IpcSet("private_key=" + key + "\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("version 3"), std::string::npos);
}

// A server side answering initiations, and a client that sends UDP through it.
struct Tunnel {
  Side client{"10.7.0.2/32", kClientEp};
  Side server{"10.7.0.1/32", kServerEp};
  Tunnel(const std::string& server_allows, const std::string& psk_line) {
    client.bind->partner = server.bind.get();
    server.bind->partner = client.bind.get();
    const std::string cpub = Hex(PublicKey(client.priv)), spub = Hex(PublicKey(server.priv));
    EXPECT_TRUE(client.device->IpcSet("private_key=" + Hex(client.priv) + "\npublic_key=" + spub +
                                      "\nendpoint=192.0.2.1:51820\n" + psk_line + "allowed_ip=10.7.0.0/24\n"));
    EXPECT_TRUE(server.device->IpcSet("private_key=" + Hex(server.priv) + "\npublic_key=" + cpub + "\n" + psk_line +
                                      "allowed_ip=" + server_allows + "\n"));
    EXPECT_TRUE(client.tun->Start());
    EXPECT_TRUE(server.tun->Start());
  }
};

// Sends `text` from the client's stack to the server's port 7 until it arrives (the first
// ones wait for the handshake) or 10 s pass; the text received, empty when none.
awaitable<std::string> Exchange(Tunnel& t, std::string text) {
  Context ctx;
  auto srv = co_await t.server.stack->ListenUDP(ctx, "udp", AddrPort(IP(), 7));
  EXPECT_TRUE(srv);
  if (!srv) co_return "";
  auto cli = co_await t.client.stack->DialUDP(ctx, "udp", AddrPort(), AddrPort(IP::MustParse("10.7.0.1"), 7));
  EXPECT_TRUE(cli);
  if (!cli) co_return "";
  std::string got;
  std::vector<uint8_t> buf(2000);
  for (int i = 0; i < 20 && got.empty(); ++i) {
    (void)co_await (*cli)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    (void)(*srv)->SetReadDeadline(SteadyClock::now() + 500ms);
    auto d = co_await (*srv)->ReadFrom(buf);
    if (d) {
      got.assign(reinterpret_cast<char*>(buf.data()), d->n);
      EXPECT_EQ(d->addr.IPValue(), IP::MustParse("10.7.0.2"));
    }
  }
  (void)(*cli)->Close();
  (void)(*srv)->Close();
  co_return got;
}

TEST(WireguardDevice, HandshakeAndDataBetweenTwoDevices) {
  Key psk = NewPrivateKey();
  struct Case {
    const char* name;
    std::string allows;
    std::string psk_line;
    bool arrives;
  };
  const Case cases[] = {
      {"plain", "10.7.0.2/32", "", true},
      {"pre-shared key", "10.7.0.2/32", "preshared_key=" + Hex(psk) + "\n", true},
      // The server's peer may not speak for 10.7.0.2: the datagram is dropped after opening.
      {"source outside the allowed IPs", "10.7.0.99/32", "", false},
  };
  for (const auto& c : cases) {
    Tunnel t(c.allows, c.psk_line);
    std::string got;
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> { got = co_await Exchange(t, "over the tunnel"); })) << c.name;
    EXPECT_EQ(got, c.arrives ? "over the tunnel" : "") << c.name;
    EXPECT_GE(t.client.device->GetStats().handshakes, 1u) << c.name;
    // Every data message on the wire: a 16-byte header and a payload padded to 16 plus the tag.
    for (const auto& d : t.client.bind->sent) {
      if (d[0] != kTypeTransport) continue;
      EXPECT_EQ(d[1] | d[2] | d[3], 0) << c.name;
      EXPECT_EQ((d.size() - 32) % 16, 0u) << c.name << " " << d.size();
    }
  }
}

TEST(WireguardDevice, AmneziaDatagramsAsTheyLeave) {
  Side c("10.7.0.2/32", kClientEp, Flavor::Amnezia);
  const Key server = NewPrivateKey();
  // h1 = 0x0a0b0c0d goes out little-endian behind the 15 random bytes of s1.
  ASSERT_TRUE(c.device->IpcSet("private_key=" + Hex(c.priv) +
                               "\njc=3\njmin=40\njmax=45\ns1=15\ns2=18\nh1=168496141\nh2=2\nh3=3\nh4=4\n"
                               "i1=<b 0xc0ffee><c>\n"
                               "public_key=" + Hex(PublicKey(server)) +
                               "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=1\n"));
  c.bind->deliver = false;
  ASSERT_TRUE(c.tun->Start());
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    for (int i = 0; i < 400 && c.bind->sent.size() < 5; ++i) co_await SleepFor(10ms);
  }));
  ASSERT_GE(c.bind->sent.size(), 5u);
  const auto& s = c.bind->sent;
  // The signature datagram: c0 ff ee and the counter 0 (4 bytes, big-endian).
  EXPECT_EQ(s[0], (std::vector<uint8_t>{0xc0, 0xff, 0xee, 0, 0, 0, 0}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(s[i].size(), 40u);
    EXPECT_LE(s[i].size(), 45u);
  }
  ASSERT_EQ(s[4].size(), 15u + kInitiationSize);
  EXPECT_EQ(std::vector<uint8_t>(s[4].begin() + 15, s[4].begin() + 19), (std::vector<uint8_t>{0x0d, 0x0c, 0x0b, 0x0a}));
  // mac1 covers the message as sent, with its own type.
  Identity srv;
  srv.Set(server);
  EXPECT_TRUE(CheckMac1(srv.mac1_key, std::span<const uint8_t>(s[4].data() + 15, kInitiationSize)));
  std::array<uint8_t, kInitiationSize> m;
  std::memcpy(m.data(), s[4].data() + 15, m.size());
  auto in = ConsumeInitiation(srv, m);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer_public, PublicKey(c.priv));
}

TEST(WireguardDevice, RetriesThenGivesUp) {
  Side c("10.7.0.2/32", kClientEp, Flavor::Amnezia);
  c.bind->deliver = false;
  // One packet waits for a peer that never answers: an initiation every rekey time-out
  // (1 s, scaled to 20 ms), three attempts, then nothing more until new traffic.
  ASSERT_TRUE(c.device->IpcSet("private_key=" + Hex(c.priv) + "\nrekey_timeout=1\nmax_handshake_attempts=3\npublic_key=" +
                               Hex(PublicKey(NewPrivateKey())) + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"));
  c.device->ScaleTimeForTest(50);
  ASSERT_TRUE(c.tun->Start());
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Context ctx;
    auto u = co_await c.stack->DialUDP(ctx, "udp", AddrPort(), AddrPort(IP::MustParse("10.7.0.1"), 7));
    EXPECT_TRUE(u);
    if (!u) co_return;
    const uint8_t one[1] = {1};
    (void)co_await (*u)->Write(one);
    co_await SleepFor(1500ms);
    (void)(*u)->Close();
  }));
  EXPECT_EQ(c.device->GetStats().initiations_sent, 3u);
  EXPECT_EQ(c.device->GetStats().handshakes, 0u);
}

}  // namespace
}  // namespace engine::transport::wireguard
