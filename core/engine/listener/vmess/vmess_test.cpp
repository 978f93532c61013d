#include "core/engine/listener/vmess/vmess.h"

#include <gtest/gtest.h>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/vmessproto/client.h"
#include "core/engine/transport/vmessproto/conn.h"
#include "tests/interop/dialer/peer.h"

namespace engine::listener::vmess {
namespace {

using namespace std::chrono_literals;
using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;
using testing::ReadN;
namespace vp = transport::vmessproto;

constexpr std::string_view kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kBob = "6ba4b4c2-3f0c-4a22-9b0b-0c4b1bc8e5a7";
constexpr std::string_view kCarol = "c3a5c2b0-13f4-4a7e-8f7e-2f52a4c4d9e1";

config::VmessServer Plain(std::vector<config::VmessUser> users) {
  config::VmessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = std::move(users);
  return s;
}

AddrPort FirstAddr(const config::MultiAddrListener& l) { return *AddrPort::Parse(l.AddrList().at(0)); }

// The bytes a client writes, kept; reads end at once.
class RecordingConn final : public Conn {
 public:
  std::string bytes;
  size_t writes = 0;
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    bytes.append(b.begin(), b.end());
    ++writes;
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr("tcp", *AddrPort::Parse("127.0.0.1:1")); }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", *AddrPort::Parse("127.0.0.1:2")); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

struct Flavour {
  const char* security;
  int alterId;
  bool padding;
  bool authLength;
};

// Our client under every security, both headers and the request options: the stream reaches
// the tunnel under the user's name, and answers come back.
TEST(VmessServer, StreamsOfEverySecurityAndHeader) {
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Plain({{"alice", std::string(kAlice), 4}}));
  ASSERT_TRUE(s) << s.error().Message();
  const std::vector<Flavour> flavours{
      {"aes-128-gcm", 0, false, false}, {"chacha20-poly1305", 0, true, false}, {"aes-128-gcm", 0, true, true},
      {"chacha20-poly1305", 0, false, true}, {"none", 0, false, false},        {"none", 0, true, false},
      {"zero", 0, false, false},          {"aes-128-gcm", 4, false, false},    {"chacha20-poly1305", 4, true, false},
      {"aes-128-cfb", 4, false, false},   {"none", 4, false, false},           {"zero", 4, false, false}};
  const std::string big(100000, 'x');
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    for (const auto& f : flavours) {
      const std::string what = std::string(f.security) + " alter " + std::to_string(f.alterId) +
                               (f.padding ? " padding" : "") + (f.authLength ? " authlen" : "");
      auto client = vp::Client::New(kAlice, f.security, f.alterId, {f.padding, f.authLength, nullptr});
      EXPECT_TRUE(client) << what;
      if (!client) co_return;
      auto carrier = co_await DialTCP({}, FirstAddr(**s));
      EXPECT_TRUE(carrier);
      if (!carrier) co_return;
      auto conn = co_await (*client)->DialConn(*carrier, NetAddr::Host("tcp", "example.com", 443));
      EXPECT_TRUE(conn) << what;
      if (!conn) co_return;
      (void)co_await (*conn)->Write(AsBytes("hello"));
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen) << what;
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->Host, "example.com") << what;
      EXPECT_EQ(seen->metadata->DstPort, 443);
      EXPECT_EQ(seen->metadata->InUser, "alice");
      EXPECT_EQ(seen->metadata->InName, "DEFAULT-VMESS");
      EXPECT_EQ(seen->metadata->Type, constant::Type::VMESS);
      EXPECT_EQ(co_await ReadN(*seen->conn, 5), "hello") << what;
      (void)co_await seen->conn->Write(AsBytes(big));
      EXPECT_EQ(co_await ReadN(**conn, big.size()), big) << what;
      (void)(*conn)->Close();
      (void)seen->conn->Close();
    }
  }));
  EXPECT_TRUE((*s)->Close());
}

TEST(VmessServer, UDPIsOneDatagramPerChunk) {
  auto t = std::make_shared<FakeTunnel>();
  t->echo_udp = true;
  auto s = New(inbound::ListenConfig(), t, {}, Plain({{"alice", std::string(kAlice), 0}}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto client = vp::Client::New(kAlice, "aes-128-gcm", 0, {});
    auto carrier = co_await DialTCP({}, FirstAddr(**s));
    EXPECT_TRUE(client && carrier);
    if (!client || !carrier) co_return;
    const NetAddr dest("udp", *AddrPort::Parse("127.0.0.1:53"));
    auto pc = co_await (*client)->DialPacketConn(*carrier, dest);
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    (void)co_await (*pc)->WriteTo(AsBytes("one"), dest);
    (void)co_await (*pc)->WriteTo(AsBytes("three"), dest);
    auto first = co_await NextOf(t->udp);
    auto second = co_await NextOf(t->udp);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "one");
    EXPECT_EQ(std::string(second->data.begin(), second->data.end()), "three");
    EXPECT_EQ(first->metadata->DstPort, 53);
    EXPECT_EQ(first->metadata->InUser, "alice");
    std::vector<uint8_t> buf(2048);
    auto d = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(d);
    if (d) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + d->n), "one");
    }
    (void)(*pc)->Close();
  }));
  EXPECT_TRUE((*s)->Close());
}

// What a client wrote (header and first chunk), replayed later: closed with nothing written,
// the tunnel sees nothing.
awaitable<std::string> Recorded(std::string_view id, int alterId) {
  auto client = vp::Client::New(id, "aes-128-gcm", alterId, {});
  if (!client) co_return std::string();
  auto rec = std::make_shared<RecordingConn>();
  auto conn = co_await (*client)->DialConn(rec, NetAddr::Host("tcp", "example.com", 80));
  if (!conn) co_return std::string();
  (void)co_await (*conn)->Write(AsBytes("GET /"));
  co_return rec->bytes;
}

// Sends bytes on a new connection; true when the server answered or handed the stream on.
awaitable<bool> Served(const config::MultiAddrListener& l, FakeTunnel& t, std::string bytes) {
  auto c = co_await DialTCP({}, FirstAddr(l));
  if (!c) co_return false;
  (void)co_await (*c)->Write(AsBytes(bytes));
  auto seen = co_await NextOf(t.tcp, 2s);
  if (seen) {
    (void)seen->conn->Close();
    (void)(*c)->Close();
    co_return true;
  }
  // Refused: closed without a byte.
  uint8_t b[1];
  auto r = co_await (*c)->Read(b);
  EXPECT_FALSE(r) << "the server answered a refused request";
  (void)(*c)->Close();
  co_return false;
}

TEST(VmessServer, ReplaysAndOldRequestsAreRefusedSilently) {
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Plain({{"alice", std::string(kAlice), 2}}));
  ASSERT_TRUE(s);
  auto logs = *log::Subscribe();
  const std::vector<int> alterIds{0, 2};
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    for (int alterId : alterIds) {
      std::string req = co_await Recorded(kAlice, alterId);
      EXPECT_FALSE(req.empty());
      EXPECT_TRUE(co_await Served(**s, *t, req)) << alterId;
      EXPECT_FALSE(co_await Served(**s, *t, req)) << "replay, alter " << alterId;
    }
  }));
  EXPECT_TRUE((*s)->Close());
  while (auto e = logs->TryReceive()) {
    EXPECT_EQ(e->Payload.find("vmess"), std::string::npos) << e->Payload;
  }
  log::UnSubscribe(logs);
}

// The service's clock is moved: a request outside the 120 s window is refused, one inside is
// served (the legacy client picks its second within 30 s of its clock); a replay within the
// stores' times is refused.
TEST(VmessServer, TimeWindowOnAFakeClock) {
  auto offset = std::make_shared<std::chrono::seconds>(0);
  auto clock = [offset] { return std::chrono::system_clock::now() + *offset; };
  auto t = std::make_shared<FakeTunnel>();
  auto p = Prepare(t, {}, Plain({{"alice", std::string(kAlice), 1}}), clock);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Open(inbound::ListenConfig(), frame::SettingsOf((*p)->Settings()), nullptr));
  auto& l = **p;
  struct Case {
    int alterId;
    int offset;
    bool served;
  };
  const std::vector<Case> cases{{0, 122, false}, {0, -122, false}, {0, 118, true}, {0, -118, true},
                                {1, 152, false}, {1, -152, false}, {1, 88, true},  {1, -88, true}};
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      *offset = std::chrono::seconds(c.offset);
      l.service()->RefreshLegacy();
      std::string req = co_await Recorded(kAlice, c.alterId);
      EXPECT_EQ(co_await Served(l, *t, req), c.served) << "alter " << c.alterId << " off " << c.offset;
      // Later, still inside the window: a replay all the same.
      *offset = std::chrono::seconds(c.offset / 2);
      l.service()->RefreshLegacy();
      if (c.served) {
        EXPECT_FALSE(co_await Served(l, *t, req)) << "kept, alter " << c.alterId << " off " << c.offset;
      }
    }
  }));
  EXPECT_TRUE(l.service()->RefreshRunning());
  EXPECT_TRUE(l.Close());
}

TEST(VmessServer, ReplayStoresExpireByTime) {
  vp::ReplayStore store(120s);
  const auto t0 = std::chrono::system_clock::time_point() + 1000h;
  EXPECT_TRUE(store.Add("a", t0));
  EXPECT_FALSE(store.Add("a", t0 + 119s));
  EXPECT_TRUE(store.Add("b", t0 + 119s));
  EXPECT_TRUE(store.Add("a", t0 + 121s)) << "forgotten after its time";
  EXPECT_FALSE(store.Add("b", t0 + 200s));
  EXPECT_TRUE(store.Add("c", t0 + 1000s));
  EXPECT_EQ(store.Size(), 1u) << "expired keys are dropped";
}

TEST(VmessServer, UsersById) {
  auto t = std::make_shared<FakeTunnel>();
  // Three unnamed users: each id gets in (keyed by name, only the last would).
  auto s = New(inbound::ListenConfig(), t, {},
               Plain({{"", std::string(kAlice), 0}, {"", std::string(kBob), 0}, {"", std::string(kCarol), 0},
                      {"wordy", "word", 0}}));
  ASSERT_TRUE(s) << s.error().Message();
  const std::vector<std::string_view> ids{kAlice, kBob, kCarol};
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    for (std::string_view id : ids) {
      std::string req = co_await Recorded(id, 0);
      EXPECT_TRUE(co_await Served(**s, *t, req)) << id;
    }
    // A word is the name-based id of that word, which our client makes of it alike; the
    // server's metadata names the user.
    auto client = vp::Client::New("word", "aes-128-gcm", 0, {});
    auto carrier = co_await DialTCP({}, FirstAddr(**s));
    EXPECT_TRUE(client && carrier);
    if (!client || !carrier) co_return;
    auto conn = co_await (*client)->DialConn(*carrier, NetAddr::Host("tcp", "example.com", 80));
    (void)co_await (*conn)->Write(AsBytes("x"));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->metadata->InUser, "wordy");
    }
    // An id no user has.
    std::string stranger = co_await Recorded("00000000-0000-4000-8000-000000000009", 0);
    EXPECT_FALSE(co_await Served(**s, *t, stranger));
  }));
  EXPECT_TRUE((*s)->Close());
}

TEST(VmessServer, StartRefusals) {
  struct Case {
    const char* what;
    std::function<void(config::VmessServer&)> change;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"empty uuid", [](config::VmessServer& s) { s.Users.push_back({"nobody", "", 0}); },
            "vmess user \"nobody\" has an empty uuid"},
           {"mekya with mkcp",
            [](config::VmessServer& s) {
              s.MekyaConfig.Enable = true;
              s.MKCPConfig.Enable = true;
            },
            "mkcp-config is unavailable in mekya"},
           {"mekya with ws",
            [](config::VmessServer& s) {
              s.MekyaConfig.Enable = true;
              s.WsPath = "/ws";
            },
            "ws and grpc are unavailable in mekya"},
           {"mekya with grpc",
            [](config::VmessServer& s) {
              s.MekyaConfig.Enable = true;
              s.GrpcServiceName = "g";
            },
            "ws and grpc are unavailable in mekya"},
           {"mkcp with shadow-tls",
            [](config::VmessServer& s) {
              s.MKCPConfig.Enable = true;
              s.ShadowTLS.Enable = true;
            },
            "ShadowTLS only supports TCP transports"},
           {"mkcp with restls",
            [](config::VmessServer& s) {
              s.MKCPConfig.Enable = true;
              s.ResTLS.Enable = true;
            },
            "Restls only supports TCP transports"},
           {"mkcp with jls",
            [](config::VmessServer& s) {
              s.MKCPConfig.Enable = true;
              s.JLSConfig.Enable = true;
            },
            "JLS only supports TCP transports"},
           {"mkcp", [](config::VmessServer& s) { s.MKCPConfig.Enable = true; }, "mkcp is not available in this build"},
           {"mekya", [](config::VmessServer& s) { s.MekyaConfig.Enable = true; },
            "mekya is not available in this build"},
           {"tls mirror", [](config::VmessServer& s) { s.TLSMirrorConfig.PrimaryKey = "a2V5"; },
            "tlsmirror server is not available in this build"},
           {"tls mirror with reality",
            [](config::VmessServer& s) {
              s.TLSMirrorConfig.PrimaryKey = "a2V5";
              s.RealityConfig.PrivateKey = "k";
            },
            "security modes are mutually exclusive: reality, tlsmirror"},
       }) {
    auto cfg = Plain({{"alice", std::string(kAlice), 1}});
    c.change(cfg);
    auto s = New(inbound::ListenConfig(), std::make_shared<FakeTunnel>(), {}, cfg);
    EXPECT_FALSE(s) << c.what;
    if (!s) {
      EXPECT_EQ(s.error().Message(), c.error) << c.what;
    }
  }
}

// A New that fails after the service started closes it: its table task ends.
TEST(VmessServer, FailedStartClosesTheService) {
  auto cfg = Plain({{"alice", std::string(kAlice), 1}});
  cfg.MKCPConfig.Enable = true;
  std::weak_ptr<vp::Server> service;
  {
    auto p = Prepare(std::make_shared<FakeTunnel>(), {}, cfg);
    EXPECT_FALSE(p);
  }
  auto taken = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(taken);
  cfg.MKCPConfig.Enable = false;
  cfg.Listen = (*taken)->Addr().String();
  auto p = Prepare(std::make_shared<FakeTunnel>(), {}, cfg);
  ASSERT_TRUE(p);
  service = (*p)->service();
  EXPECT_TRUE((*p)->service()->RefreshRunning());
  EXPECT_FALSE((*p)->Open(inbound::ListenConfig(), frame::SettingsOf((*p)->Settings()), nullptr));
  EXPECT_TRUE((*p)->Close());
  p = NewError("dropped");
  EXPECT_TRUE(RunFor(15s, [&]() -> awaitable<void> {
    // The task holds the service only weakly and ends at its next turn.
    co_await SleepFor(11s);
  }));
  EXPECT_TRUE(service.expired());
}

// The response header and the first chunk leave in one write.
TEST(VmessServer, ResponseAndFirstPayloadInOneWrite) {
  auto rec = std::make_shared<RecordingConn>();
  vp::RequestKeys keys;
  keys.responseAuth = 0x5A;
  keys.option = vp::kOptChunkStream | vp::kOptChunkMasking;
  keys.security = vp::Security::kAES128GCM;
  auto respKey = vp::ResponseKey(keys.key, true), respIV = vp::ResponseKey(keys.iv, true);
  auto w = vp::ChunkWriter::New(keys, respKey, respIV);
  auto r = vp::ChunkReader::New(keys, keys.key, keys.iv);
  ASSERT_TRUE(w && r);
  auto header = vp::ResponseHeader(keys, true, respKey, respIV, *w);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->size(), 2u + 16 + 4 + 16);
  auto stream = vp::StreamConn::ServerSide(rec, *header, keys, std::move(*w), std::move(*r));
  RunUntilComplete([&]() -> awaitable<void> {
    (void)co_await stream->Write(AsBytes("first"));
    (void)co_await stream->Write(AsBytes("second"));
  });
  EXPECT_EQ(rec->writes, 2u);
  // Header, then the masked length (2), the sealed payload and its tag.
  EXPECT_EQ(rec->bytes.size(), header->size() + 2 + 5 + 16 + 2 + 6 + 16);
  EXPECT_EQ(rec->bytes.substr(0, header->size()), std::string(header->begin(), header->end()));
}

Result<kinds::InboundListenerPtr> ParseEntry(const std::string& yaml) {
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return NewError("bad yaml");
  return manager::ParseListener(v->AsMap());
}

TEST(VmessKind, EntriesBuildTheServerRecord) {
  config::VmessServer seen;
  kinds::SetKindConstructor("vmess", [&](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<kinds::VmessOption>(entry);
    if (!option) return option.error();
    return kinds::NewVmess(std::move(*option), [&](const inbound::ListenConfig&, TunnelPtr, inbound::Additions,
                                                   config::VmessServer s) -> Result<kinds::MultiAddrListenerPtr> {
      seen = s;
      return NewError("recorded");
    });
  });
  auto l = ParseEntry(
      "{type: vmess, name: vm, listen: 127.0.0.1, port: 7002, ws-path: /w,"
      " mkcp-config: {enable: true, mtu: 1350, tti: 20, uplink-capacity: 5, downlink-capacity: 20, congestion: true,"
      "  write-buffer: 2, read-buffer: 3, seed: s, header: wechat-video},"
      " mekya-config: {enable: false, url: 'https://x/', h2-pool-size: 4, max-write-delay: 5, max-request-size: 6,"
      "  polling-interval-initial: 7, max-write-size: 8, max-write-duration-ms: 9,"
      "  max-simultaneous-write-connection: 10, packet-writing-buffer: 11, kcp: {mtu: 1200}},"
      " tlsmirror-config: {primary-key: pk, dest: 'a:443', proxy: p, explicit-nonce-ciphersuites: [49195, 49196],"
      "  defer-instance-derived-write-time: {base-nanoseconds: 1, uniform-random-multiplier-nanoseconds: 2},"
      "  transport-layer-padding: {enabled: true}, sequence-watermarking-enabled: true},"
      " users: [{username: b, uuid: word, alterId: 4}, {uuid: " +
      std::string(kAlice) + "}]}");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_FALSE((*l)->Listen(std::make_shared<FakeTunnel>()));
  EXPECT_TRUE(seen.Enable);
  EXPECT_EQ(seen.Listen, "127.0.0.1:7002");
  ASSERT_EQ(seen.Users.size(), 2u);
  EXPECT_EQ(seen.Users[0].Username, "b");
  EXPECT_EQ(seen.Users[0].UUID, "word");
  EXPECT_EQ(seen.Users[0].AlterID, 4);
  EXPECT_EQ(seen.Users[1].AlterID, 0);
  EXPECT_EQ(seen.WsPath, "/w");
  const auto& k = seen.MKCPConfig;
  EXPECT_TRUE(k.Enable && k.Congestion);
  EXPECT_EQ(std::vector<uint32_t>({k.MTU, k.TTI, k.UplinkCapacity, k.DownlinkCapacity, k.WriteBuffer, k.ReadBuffer}),
            std::vector<uint32_t>({1350, 20, 5, 20, 2, 3}));
  EXPECT_EQ(k.Seed + "/" + k.Header, "s/wechat-video");
  const auto& m = seen.MekyaConfig;
  EXPECT_EQ(m.URL, "https://x/");
  EXPECT_EQ(std::vector<int>({m.H2PoolSize, m.MaxWriteDelay, m.MaxRequestSize, m.PollingIntervalInitial,
                              m.MaxWriteSize, m.MaxWriteDurationMs, m.MaxSimultaneousWriteConnection,
                              m.PacketWritingBuffer}),
            std::vector<int>({4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(m.KCP.MTU, 1200u);
  const auto& tm = seen.TLSMirrorConfig;
  EXPECT_EQ(tm.PrimaryKey + tm.Dest + tm.Proxy, "pka:443p");
  EXPECT_EQ(tm.ExplicitNonceCipherSuites, (std::vector<uint16_t>{49195, 49196}));
  EXPECT_EQ(tm.DeferInstanceDerivedWriteTime.BaseNanoseconds, 1u);
  EXPECT_EQ(tm.DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds, 2u);
  EXPECT_TRUE(tm.TransportLayerPadding.Enabled && tm.SequenceWatermarkingEnabled);
  EXPECT_FALSE(tm.ConnectionEnrolment.has_value()) << "an absent enrolment stays absent";
  auto e = ParseEntry("{type: vmess, name: vm, port: 7002, users: [{uuid: x}],"
                      " tlsmirror-config: {primary-key: pk, connection-enrolment: {primary-ingress-outbound: in,"
                      " primary-egress-outbound: out}}}");
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)->Listen(std::make_shared<FakeTunnel>()));
  ASSERT_TRUE(seen.TLSMirrorConfig.ConnectionEnrolment.has_value());
  EXPECT_EQ(seen.TLSMirrorConfig.ConnectionEnrolment->PrimaryIngressOutbound, "in");
  EXPECT_EQ(seen.TLSMirrorConfig.ConnectionEnrolment->PrimaryEgressOutbound, "out");
  EXPECT_FALSE(ParseEntry("{type: vmess, name: vm, port: 7002, users: [{username: a}]}"));
  kinds::SetKindConstructor("vmess", nullptr);
}

TEST(VmessKind, ServesThroughTheFactoryAndTheTopLevelURL) {
  Install();
  auto l = ParseEntry("{type: vmess, name: vm, listen: 127.0.0.1, users: [{username: a, uuid: " + std::string(kAlice) +
                      "}]}");
  ASSERT_TRUE(l) << l.error().Message();
  auto t = std::make_shared<FakeTunnel>();
  ASSERT_TRUE((*l)->Listen(t));
  auto logs = *log::Subscribe();
  // The top-level URL: user name and id from the URL's user information, alter id 1.
  struct Case {
    std::string url;
    bool serves;
  };
  const uint16_t port = zup::interop::dialer::FreePort();
  const std::vector<Case> urls{{"vmess://bob:" + std::string(kBob) + "@127.0.0.1:" + std::to_string(port), true},
                               {"vmess://127.0.0.1:" + std::to_string(port), false},
                               {"vmess://bob:%zz@127.0.0.1:" + std::to_string(port), false}};
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto client = vp::Client::New(kAlice, "auto", 0, {});
    auto carrier = co_await DialTCP({}, *AddrPort::Parse((*l)->Address()));
    EXPECT_TRUE(client && carrier);
    if (!client || !carrier) co_return;
    auto conn = co_await (*client)->DialConn(*carrier, NetAddr::Host("tcp", "example.com", 80));
    (void)co_await (*conn)->Write(AsBytes("x"));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->metadata->InName, "vm");
      EXPECT_EQ(seen->metadata->InUser, "a");
    }
    for (const Case& c : urls) {
      co_await manager::ReCreateVmess(c.url, t);
      auto dial = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      EXPECT_EQ(bool(dial), c.serves) << c.url;
      if (!dial) continue;
      auto legacy = vp::Client::New(kBob, "aes-128-gcm", 1, {});
      auto sc = co_await (*legacy)->DialConn(*dial, NetAddr::Host("tcp", "example.com", 80));
      (void)co_await (*sc)->Write(AsBytes("y"));
      auto got = co_await NextOf(t->tcp);
      EXPECT_TRUE(got) << c.url;
      if (got) {
        EXPECT_EQ(got->metadata->InUser, "bob");
      }
    }
    co_await manager::ReCreateVmess("", t);
  }));
  bool refusedEmpty = false;
  while (auto e = logs->TryReceive()) {
    if (e->Payload.find("Start Vmess server error: vmess user \"\" has an empty uuid") != std::string::npos)
      refusedEmpty = true;
  }
  EXPECT_TRUE(refusedEmpty);
  log::UnSubscribe(logs);
  EXPECT_TRUE((*l)->Close());
  kinds::SetKindConstructor("vmess", nullptr);
  kinds::SetVmessConstructor(nullptr);
}

}  // namespace
}  // namespace engine::listener::vmess
