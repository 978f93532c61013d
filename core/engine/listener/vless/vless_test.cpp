/*
 * Checks the VLESS server from several levels: a listener opened on loopback, the request service
 * called directly on a socket pair, the response wrapper over a recording connection, and the
 * configuration path from a YAML entry to a running listener. Most requests are built byte by byte
 * by small helpers rather than by the project's own client, so a mistake shared by client and
 * server would still show. A fake tunnel stands behind the server and hands accepted streams and
 * datagrams to the test, which checks their metadata and answers through them. The last two tests
 * use the project's client instead and carry an inner TLS session to an openssl process. Tests
 * that replace the "vless" constructor reset it at their end, because that registration is shared.
 */
#include "core/engine/listener/vless/vless.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/testutil_test.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::vless {
namespace {

using namespace std::chrono_literals;
using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;
using testing::ReadN;

// Serves both as the configured id text and, through Id, as the 16 bytes sent in a request.
constexpr std::string_view kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
// The name-based id of the text "word" (version 5 under the nil namespace), computed apart.
constexpr std::string_view kWordId = "a5f3ee82-f32b-57f8-8210-79f2863ef9b8";

// Takes ints so that values such as 0xBB need no cast at the call. Appending one at a time also
// keeps zero bytes, which a C string literal would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int x : b) out.push_back(static_cast<char>(x));
  return out;
}
// The 16 raw bytes of an id. A plain word is mapped to its name-based UUID here too, so tests can
// name a user such as "vision-user" both in the configuration and in a request.
std::string Id(std::string_view text) {
  auto u = common::utils::UUIDMap(text);
  return std::string(u.bytes.begin(), u.bytes.end());
}
// The request as the published format lays it out, built here byte by byte.
std::string Request(std::string_view id, const std::string& addons, int command, const std::string& dest) {
  // The add-ons length is a single byte, so `addons` must stay within 255 bytes. Alice's request
  // to kLoop9 without add-ons is 1 + 16 + 1 + 1 + 7 = 26 bytes. For command 3 `dest` is passed
  // empty.
  return Bytes({0}) + Id(id) + Bytes({int(addons.size())}) + addons + Bytes({command}) + dest;
}
// The second byte is the length of the flow name, 16 characters here, so the add-ons are 18 bytes
// in total; that is the number Request then writes in front of them.
std::string VisionAddons() { return Bytes({0x0A, 16}) + "xtls-rprx-vision"; }
std::string FlowAddons(std::string_view flow) { return Bytes({0x0A, int(flow.size())}) + std::string(flow); }
// Port first, then type 1 IPv4, 2 name, 3 IPv6.
const std::string kExample443 = Bytes({0x01, 0xBB, 2, 11}) + "example.com";
// The port is big-endian, so 0, 9 is port 9. An IPv4 or IPv6 address has a fixed size and follows
// its type directly, while the name above needs its own length byte, 11, in front.
const std::string kLoop9 = Bytes({0, 9, 1, 127, 0, 0, 1});
const std::string kV6Port80 = Bytes({0, 80, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// A configuration that starts without any security layer. AllowInsecure is what makes that
// possible: without it New fails with kUnprotected. Port 0 lets the system pick a free port, so
// callers have to read the real address back from the listener.
config::VlessServer Insecure(std::vector<config::VlessUser> users) {
  config::VlessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = std::move(users);
  s.AllowInsecure = true;
  return s;
}

// Uses the listener's first address, which holds the real port only once New has returned.
awaitable<Result<ConnPtr>> DialServer(const config::MultiAddrListener& l) {
  co_return co_await DialTCP({}, *AddrPort::Parse(l.AddrList().at(0)));
}

// Runs complete requests through an open listener, with the first payload directly behind the
// header in the same write. A request reader that took too many or too few bytes would spoil the
// "hello" the tunnel side reads.
TEST(VlessServer, HandBuiltRequestsReachTheTunnelWithTheirUser) {
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {},
               Insecure({{"alice", std::string(kAlice), ""}, {"wordy", "word", "xtls-rprx-vision"}}));
  ASSERT_TRUE(s) << s.error().Message();
  // Either `host` or `ip` is set. A name is expected in Host with `ip` left invalid, which also
  // skips the DstIP check in the loop; an address is expected in DstIP with Host empty.
  struct Case {
    std::string_view id;
    std::string dest;
    const char* user;
    const char* host;
    IP ip;
    uint16_t port;
  };
  // A user configured with a word is reached by the name-based id of that word; a user with
  // the Vision flow may still send a request without a flow.
  const std::vector<Case> cases{Case{kAlice, kExample443, "alice", "example.com", IP(), 443},
                                Case{kWordId, kLoop9, "wordy", "", IP::V4(127, 0, 0, 1), 9},
                                Case{kAlice, kV6Port80, "alice", "", *IP::Parse("2001:db8::1"), 80}};
  // Two header bytes and eight of payload, the 10 read below. Were the header sent again before
  // the second write, the same read would return 0, 0, "back", 0, 0, "mo".
  const std::string answer = Bytes({0, 0}) + "backmore";
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    for (const Case& c : cases) {
      auto conn = co_await DialServer(**s);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      const std::string request = Request(c.id, "", 1, c.dest) + "hello";
      (void)co_await (*conn)->Write(AsBytes(request));
      // Waits until the server has parsed the request and passed the stream on; the answers below
      // are written into that stream.
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen) << c.user;
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->Host, c.host);
      if (c.ip.IsValid()) {
        EXPECT_EQ(seen->metadata->DstIP, c.ip);
      }
      EXPECT_EQ(seen->metadata->DstPort, c.port);
      EXPECT_EQ(seen->metadata->InUser, c.user);
      // New was given empty additions, so the listener's default name appears; an entry with a
      // name of its own reports that name instead, as AllowInsecureAloneServesPlainVless shows.
      EXPECT_EQ(seen->metadata->InName, "DEFAULT-VLESS");
      EXPECT_EQ(seen->metadata->Type, constant::Type::VLESS);
      EXPECT_EQ(seen->metadata->SrcIP, IP::V4(127, 0, 0, 1));
      EXPECT_EQ(co_await ReadN(*seen->conn, 5), "hello");
      // The response header (version 0, no add-ons) comes once, in front of the first answer.
      (void)co_await seen->conn->Write(AsBytes("back"));
      (void)co_await seen->conn->Write(AsBytes("more"));
      EXPECT_EQ(co_await ReadN(**conn, 10), answer);
      (void)(*conn)->Close();
      (void)seen->conn->Close();
    }
  }));
  EXPECT_TRUE((*s)->Close());
}

// Command 3 carries no address: the stream is a Mux.Cool session whose sub-sessions reach the
// tunnel under the request's user, the response header in front of the first frame.
TEST(VlessServer, Command3IsAMuxCoolSession) {
  // The request ends after the command byte, so whatever follows is read as frames and not as an
  // address.
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Insecure({{"alice", std::string(kAlice), ""}}));
  ASSERT_TRUE(s);
  // New (1) with data (1), TCP to 192.0.2.1:80, then the data "hi".
  const std::string request = Request(kAlice, "", 3, "") + Bytes({0, 12, 0, 1, 1, 1, 1, 0, 80, 1, 192, 0, 2, 1, 0, 2}) +
                              "hi";
  // Keep (2) with data for sub-session 1.
  const std::string answer = Bytes({0, 0, 0, 4, 0, 1, 2, 1, 0, 2}) + "rr";
  // The first frame announces 12 bytes of metadata: id 0, 1, then New, data flag and TCP (three
  // bytes), port 0, 80, address type 1 and the four bytes of 192.0.2.1. Then comes the data length
  // 0, 2. The answer needs only 4 metadata bytes, since a Keep frame repeats no address.
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto conn = co_await DialServer(**s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    (void)co_await (*conn)->Write(AsBytes(request));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    // The destination comes from the frame, while the user below comes from the request that
    // opened the session.
    EXPECT_EQ(seen->metadata->DstIP, IP::V4(192, 0, 2, 1));
    EXPECT_EQ(seen->metadata->DstPort, 80);
    EXPECT_EQ(seen->metadata->InUser, "alice");
    EXPECT_EQ(co_await ReadN(*seen->conn, 2), "hi");
    (void)co_await seen->conn->Write(AsBytes("rr"));
    // 12 bytes in all: the response header (2), the metadata length (2), the metadata (4), the
    // data length (2) and "rr" (2).
    EXPECT_EQ(co_await ReadN(**conn, answer.size()), answer);
    (void)(*conn)->Close();
  }));
  EXPECT_TRUE((*s)->Close());
}

// The service's own errors, over a loopback pair: what HandleConn closes the connection for.
class ServiceTest : public ::testing::Test {
 protected:
  // Builds the service without a listener, so a refusal's error can be read directly rather than
  // seen only as a closed connection. The tunnel is ready by then, because its member initializer
  // runs when the fixture is constructed.
  void SetUp() override {
    inboundhandler::ListenerConfig hc;
    hc.Tunnel = tunnel;
    hc.Type = constant::Type::VLESS;
    service = std::make_shared<Service>(*inboundhandler::NewListenerHandler(hc));
    // Two users with one name: each keeps its own flow.
    service->UpdateUsers({"plain", "vision", "odd", "plain"},
                         {std::string(kAlice), "vision-user", "odd-user", "second-plain"},
                         {"", "xtls-rprx-vision", "other-flow", ""});
  }
  // The error of one request (empty when it was accepted).
  std::string ErrorOf(const std::string& request) {
    // An empty result means the request was accepted, so the start value must be neither empty nor
    // a real error. If the pair cannot be made, the caller sees "not run" instead of a false
    // success.
    std::string out = "not run";
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // A connected socket pair lets one coroutine play both sides: the small request waits in the
      // socket buffer until NewConnection reads it.
      auto [client, server] = co_await common::net::testutil::TCPPair();
      EXPECT_TRUE(client && server);
      if (!client || !server) co_return;
      (void)co_await client->Write(AsBytes(request));
      inboundhandler::UpstreamMetadata m;
      m.Protocol = "vless";
      auto r = co_await service->NewConnection(Context(), server, m);
      out = r ? std::string() : r.error().Message();
      (void)client->Close();
      (void)server->Close();
    }));
    // Both ends are closed by now, so each call starts from a new pair and no bytes of one request
    // reach the next.
    return out;
  }
  // Kept in the fixture so that a test can also check that nothing reached the tunnel.
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::shared_ptr<Service> service;
};

// Each request has one thing wrong, so the expected text shows which check stopped it. In the
// "odd-user" case the requested flow equals the configured one: it passes the mismatch check and
// fails only as an unknown flow. The Vision case on plain TCP has matching flows too, and fails
// because no TLS or encryption layer lies beneath.
TEST_F(ServiceTest, RefusalsNameTheirCause) {
  struct Case {
    const char* what;
    std::string request;
    std::string error;
  };
  // Already a well-formed UUID, so the id sent and the one printed in the error have the same
  // text.
  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  for (const Case& c : std::initializer_list<Case>{
           {"version 1", Bytes({1}) + Id(kAlice) + Bytes({0, 1}) + kLoop9, "unknown version: 1"},
           {"unknown id", Request(unknown, "", 1, kLoop9), "unknown UUID: " + unknown},
           {"vision asked by a user without flow", Request(kAlice, VisionAddons(), 1, kLoop9),
            "flow mismatch: expected none, but got xtls-rprx-vision"},
           {"another flow than the user's", Request("vision-user", FlowAddons("other-flow"), 1, kLoop9),
            "flow mismatch: expected xtls-rprx-vision, but got other-flow"},
           {"the user's own flow that is no Vision", Request("odd-user", FlowAddons("other-flow"), 1, kLoop9),
            "unknown flow: other-flow"},
           {"vision over plain TCP", Request("vision-user", VisionAddons(), 1, kLoop9),
            "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
           {"command 9", Request(kAlice, "", 9, kLoop9), "unknown command: 9"},
       }) {
    // Messages are compared whole, so a change of wording in the service shows up here.
    EXPECT_EQ(ErrorOf(c.request), c.error) << c.what;
  }
  // Asked once after the loop: none of the refused requests may have handed a stream to the
  // tunnel.
  EXPECT_FALSE(tunnel->tcp.TryReceive());
}

// Looks users up by id rather than by name. Two entries share the name "plain", and a table keyed
// by name would have kept just one of them.
TEST_F(ServiceTest, UsersAreKeptByIdWithTheirOwnFlow) {
  ASSERT_NE(service->UserOf(common::utils::UUIDMap("second-plain").bytes), nullptr);
  EXPECT_EQ(service->UserOf(common::utils::UUIDMap(kAlice).bytes)->flow, "");
  EXPECT_EQ(service->UserOf(common::utils::UUIDMap("vision-user").bytes)->flow, "xtls-rprx-vision");
  // Both ids named "plain" get in, neither with the other's flow.
  EXPECT_EQ(service->UserOf(common::utils::UUIDMap("second-plain").bytes)->name, "plain");
  EXPECT_EQ(service->UserOf(common::utils::UUIDMap(kAlice).bytes)->name, "plain");
  // The word maps to a valid UUID that no user has, and the lookup answers null instead of adding
  // an entry.
  EXPECT_EQ(service->UserOf(common::utils::UUIDMap("nobody").bytes), nullptr);
}

// A user's request for UDP: every datagram carries its 2-byte length both ways, the first
// answer behind the response header.
TEST(VlessServer, UDPDatagramsAreLengthFramedBothWays) {
  // The user is configured with the Vision flow but the request carries no add-ons, which the
  // server accepts. Two datagrams are sent in one write, so their borders can come only from the
  // length prefixes.
  auto t = std::make_shared<FakeTunnel>();
  // Makes the tunnel send each datagram back, which produces the answer read at the end.
  t->echo_udp = true;
  auto s = New(inbound::ListenConfig(), t, {}, Insecure({{"alice", std::string(kAlice), "xtls-rprx-vision"}}));
  ASSERT_TRUE(s);
  const std::string request = Request(kAlice, "", 2, kLoop9) + Bytes({0, 3}) + "one" + Bytes({0, 5}) + "three";
  // The leading 0, 0 is the response header and appears once. The 0, 3 and 0, 5 after it are
  // datagram lengths.
  const std::string answer = Bytes({0, 0, 0, 3}) + "one" + Bytes({0, 5}) + "three";
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto conn = co_await DialServer(**s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    (void)co_await (*conn)->Write(AsBytes(request));
    // Datagrams are taken in the order they were sent; the checks below rely on "one" coming
    // first.
    auto first = co_await NextOf(t->udp);
    auto second = co_await NextOf(t->udp);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "one");
    EXPECT_EQ(std::string(second->data.begin(), second->data.end()), "three");
    EXPECT_EQ(first->metadata->DstPort, 9);
    EXPECT_EQ(first->metadata->InUser, "alice");
    EXPECT_EQ(first->metadata->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(co_await ReadN(**conn, answer.size()), answer);
    (void)(*conn)->Close();
  }));
  EXPECT_TRUE((*s)->Close());
}

// A datagram read into a short space is consumed whole: the next one is read from its length.
TEST(VlessServer, ShortReadConsumesTheDatagram) {
  // A 200-byte datagram followed by a 4-byte one. The first is read into 100 bytes, so half of it
  // does not fit.
  const std::string stream = Bytes({0, 200}) + std::string(200, 'b') + Bytes({0, 4}) + "good";
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto [client, server] = co_await common::net::testutil::TCPPair();
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return;
    // The packet layer sits on the response wrapper, as for a real UDP request. Only reads happen
    // here, so no response header is sent.
    auto sc = std::make_shared<serverConn>(common::buf::ToExtended(server));
    transport::vless::PacketConn pc(sc, NetAddr::Host("udp", "example.com", 53));
    (void)co_await client->Write(AsBytes(stream));
    std::vector<uint8_t> small(100);
    auto r = co_await pc.ReadFrom(small);
    // A datagram that does not fit is reported as an error and not returned cut short.
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "short buffer");
    }
    std::vector<uint8_t> room(1000);
    // If the 100 bytes that did not fit were still in the stream, this read would take "bb" (0x62,
    // 0x62) for a length of 25186. Getting "good" proves that the failed read went past the whole
    // datagram.
    auto g = co_await pc.ReadFrom(room);
    EXPECT_TRUE(g);
    if (g) {
      EXPECT_EQ(std::string(room.begin(), room.begin() + g->n), "good");
      // The frames carry no address, so the one given to the constructor is reported as the
      // source.
      EXPECT_EQ(g->addr.String(), "example.com:53");
    }
    (void)client->Close();
    (void)server->Close();
  }));
}

// The response header and the first payload leave in one write, by either path.
class CountingConn final : public common::buf::ExtendedConn {
 public:
  // One element for each Write call, so a test can see how bytes were grouped and not just which
  // bytes were sent.
  std::vector<std::string> writes;
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  // Takes the whole span at once. WriteBuffer is not overridden, so a buffer passed down is
  // recorded only when it ends up here.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

// A header sent in a write of its own would make three recorded writes instead of two. Once it is
// out, the wrapper must ask for no more front room and allow its writer to be bypassed; before
// that, bypassing it would lose the header.
TEST(VlessServer, ResponseAndFirstPayloadInOneWrite) {
  const std::vector<std::string> expected{Bytes({0, 0}) + "first", "second"};
  RunUntilComplete([&]() -> awaitable<void> {
    // Run 0 writes a buffer without reserved front room, run 1 a buffer with it, and run 2 a plain
    // span. All three must leave the same two writes.
    for (int withHeadroom = 0; withHeadroom < 3; ++withHeadroom) {
      auto c = std::make_shared<CountingConn>();
      serverConn sc(c);
      EXPECT_EQ(sc.FrontHeadroom(), 2u);
      if (withHeadroom == 2) {
        (void)co_await sc.Write(AsBytes("first"));
      } else {
        auto b = common::buf::Buffer::FromPool(64);
        // Has to come before the payload is added: start and end both move to 2, leaving the two
        // bytes in front where the header can go without a copy.
        if (withHeadroom) b.Resize(sc.FrontHeadroom(), sc.FrontHeadroom());
        b.Write(AsBytes("first"));
        (void)co_await sc.WriteBuffer(std::move(b));
      }
      // The state changes with the first write, so "second" goes through unchanged.
      EXPECT_EQ(sc.FrontHeadroom(), 0u);
      EXPECT_TRUE(sc.WriterReplaceable());
      (void)co_await sc.Write(AsBytes("second"));
      EXPECT_EQ(c->writes, expected) << withHeadroom;
    }
  });
}

// Each case changes one setting of a configuration that otherwise starts, which the last part of
// the test confirms. AllowInsecure stays on in all cases but the first, so the other errors cannot
// come from the missing protection.
TEST(VlessServer, StartRefusals) {
  struct Case {
    const char* what;
    std::function<void(config::VlessServer&)> change;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no protection", [](config::VlessServer& s) { s.AllowInsecure = false; }, std::string(kUnprotected)},
           {"empty uuid", [](config::VlessServer& s) { s.Users.push_back({"nobody", "", ""}); },
            "vless user \"nobody\" has an empty uuid"},
           {"decryption", [](config::VlessServer& s) { s.Decryption = "mlkem768x25519plus.native.0rtt.key"; },
            "invaild vless decryption value: mlkem768x25519plus.native.0rtt.key"},
           {"decryption without keys", [](config::VlessServer& s) { s.Decryption = "mlkem768x25519plus.native.600s.100-35-35"; },
            "failed to use decryption: empty nfsSKeysBytes"},
           {"bad xhttp mode", [](config::VlessServer& s) { s.XHTTPConfig.Mode = "stream-sideways"; },
            "unsupported xhttp mode"},
           {"xhttp by mode alone", [](config::VlessServer& s) { s.XHTTPConfig.Mode = "stream-up"; },
            "xhttp is not available in this build"},
       }) {
    // Built anew for each case, so one change does not carry over into the next.
    auto cfg = Insecure({{"alice", std::string(kAlice), ""}});
    c.change(cfg);
    auto s = New(inbound::ListenConfig(), std::make_shared<FakeTunnel>(), {}, cfg);
    EXPECT_FALSE(s) << c.what;
    if (!s) {
      EXPECT_EQ(s.error().Message(), c.error) << c.what;
    }
  }
  // Only path, host or mode turn XHTTP on; "none" is no decryption.
  auto cfg = Insecure({{"alice", std::string(kAlice), ""}});
  // Padding is set while path, host and mode stay empty. Unlike the "stream-up" case above, this
  // must not count as a request for XHTTP.
  cfg.XHTTPConfig.XPaddingBytes = "100-1000";
  cfg.Decryption = "none";
  auto s = New(inbound::ListenConfig(), std::make_shared<FakeTunnel>(), {}, cfg);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE((*s)->Close());
}


// Takes the same way as a configured entry: YAML text, then a map, then the constructor registered
// for its type. Text that is not valid YAML also fails the test, so a caller expecting a refusal
// can be sure it came from the entry's content.
Result<kinds::InboundListenerPtr> ParseEntry(const std::string& yaml) {
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return NewError("bad yaml");
  return manager::ParseListener(v->AsMap());
}

// The entry's keys reach the server record: users in order, every sub-record built; only
// path, host or mode turn XHTTP on.
TEST(VlessKind, EntriesBuildTheServerRecord) {
  // Filled by the inner lambda when Listen is called, not while the entry is parsed. The lambdas
  // hold it by reference, so it must outlive the registration.
  config::VlessServer seen;
  kinds::SetKindConstructor("vless", [&](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    // Decoding happens during parsing, so a bad entry is refused before anything tries to listen.
    auto option = kinds::DecodeOption<kinds::VlessOption>(entry);
    if (!option) return option.error();
    return kinds::NewVless(std::move(*option), [&](const inbound::ListenConfig&, TunnelPtr, inbound::Additions,
                                                   config::VlessServer s) -> Result<kinds::MultiAddrListenerPtr> {
      // Keeps the finished record and then fails on purpose, so no socket is opened.
      seen = s;
      return NewError("recorded");
    });
  });
  auto l = ParseEntry(
      "{type: vless, name: vl, listen: 127.0.0.1, port: 7001, decryption: none, ws-path: /w, grpc-service-name: g,"
      " allow-insecure: true, certificate: c, private-key: k, client-auth-type: request, client-auth-cert: ca,"
      " ech-key: e, xhttp-config: {x-padding-bytes: 100-1000, no-sse-header: true, sc-max-each-post-bytes: '1000'},"
      " users: [{username: b, uuid: word, flow: xtls-rprx-vision}, {uuid: " +
      std::string(kAlice) + "}]}");
  ASSERT_TRUE(l) << l.error().Message();
  // This call triggers the recording; the failure is the "recorded" error from above. The fields
  // of `seen` mean nothing before it.
  EXPECT_FALSE((*l)->Listen(std::make_shared<FakeTunnel>()));
  EXPECT_TRUE(seen.Enable);
  // The entry's separate address and port arrive joined into one listen string.
  EXPECT_EQ(seen.Listen, "127.0.0.1:7001");
  ASSERT_EQ(seen.Users.size(), 2u);
  EXPECT_EQ(seen.Users[0].Username, "b");
  EXPECT_EQ(seen.Users[0].UUID, "word");
  EXPECT_EQ(seen.Users[0].Flow, "xtls-rprx-vision");
  EXPECT_EQ(seen.Users[1].Username, "");
  EXPECT_EQ(seen.Users[1].UUID, kAlice);
  EXPECT_EQ(seen.Decryption, "none");
  EXPECT_EQ(seen.WsPath, "/w");
  EXPECT_EQ(seen.GrpcServiceName, "g");
  EXPECT_TRUE(seen.AllowInsecure);
  // Joined in a fixed order, so one comparison covers five fields: "c", "k", "request", "ca" and
  // "e". A value stored in the wrong field would change the text.
  EXPECT_EQ(seen.Certificate + seen.PrivateKey + seen.ClientAuthType + seen.ClientAuthCert + seen.EchKey,
            "ckrequestcae");
  EXPECT_EQ(seen.XHTTPConfig.XPaddingBytes, "100-1000");
  EXPECT_TRUE(seen.XHTTPConfig.NoSSEHeader);
  EXPECT_EQ(seen.XHTTPConfig.ScMaxEachPostBytes, "1000");
  EXPECT_TRUE(seen.XHTTPConfig.Path.empty() && seen.XHTTPConfig.Host.empty() && seen.XHTTPConfig.Mode.empty());
  // A user without uuid fails the decoding; users in another order make another entry.
  EXPECT_FALSE(ParseEntry("{type: vless, name: vl, port: 7001, users: [{username: a}]}"));
  auto a = ParseEntry("{type: vless, name: vl, port: 7001, users: [{uuid: x}, {uuid: y}]}");
  auto b = ParseEntry("{type: vless, name: vl, port: 7001, users: [{uuid: y}, {uuid: x}]}");
  ASSERT_TRUE(a && b);
  // The order of users counts in the comparison, so swapping two of them makes the entry a changed
  // one.
  EXPECT_FALSE((*a)->Config()->Equal(*(*b)->Config()));
  // Drops the recording constructor, which still refers to the local `seen`.
  kinds::SetKindConstructor("vless", nullptr);
}

TEST(VlessKind, AllowInsecureAloneServesPlainVless) {
  // Registers the real constructor, so this test goes from YAML to an open socket.
  Install();
  auto l = ParseEntry("{type: vless, name: plain, listen: 127.0.0.1, allow-insecure: true, users: [{username: a, uuid: " +
                      std::string(kAlice) + "}]}");
  ASSERT_TRUE(l) << l.error().Message();
  auto t = std::make_shared<FakeTunnel>();
  ASSERT_TRUE((*l)->Listen(t));
  const std::string request = Request(kAlice, "", 1, kExample443);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // The entry names no port, so the address to dial is known only after Listen has succeeded.
    auto c = co_await DialTCP({}, *AddrPort::Parse((*l)->Address()));
    EXPECT_TRUE(c);
    if (!c) co_return;
    (void)co_await (*c)->Write(AsBytes(request));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (seen) {
      // The entry's name takes the place of the default listener name.
      EXPECT_EQ(seen->metadata->InName, "plain");
      EXPECT_EQ(seen->metadata->InUser, "a");
    }
  }));
  EXPECT_TRUE((*l)->Close());
  // Without it and without any layer the start fails with the protection text.
  auto bare = ParseEntry("{type: vless, name: bare, listen: 127.0.0.1, users: [{uuid: x}]}");
  // An unprotected entry still parses. The protection check belongs to the start, so the error is
  // expected from Listen.
  ASSERT_TRUE(bare);
  auto r = (*bare)->Listen(t);
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().Message(), kUnprotected);
  }
  // A listener that failed to start reports no address.
  EXPECT_EQ((*bare)->Address(), "");
  kinds::SetKindConstructor("vless", nullptr);
}

// Vision end to end: our client's Vision over TLS to the server, whose Vision layer sits on its
// stdtls connection; the tunnel relays to openssl s_server, and an inner TLS client talks to
// it through both. With inner TLS 1.3 both sides go direct; CCM_8 stays framed.
TEST(VlessServer, VisionOverTLSToOpenSSLServer) {
  ZUP_NEED_PROGRAMS("openssl");
  namespace dialer = zup::interop::dialer;
  namespace stdtls = component::tls::stdtls;
  auto ca = dialer::MakeCA("VLESS Vision Root");
  dialer::LeafSpec leaf;
  leaf.common_name = "localhost";
  leaf.dns = {"localhost", "127.0.0.1"};
  // One certificate serves twice: for the outer TLS of the VLESS listener and for the inner TLS of
  // the openssl server.
  auto cert = dialer::MakeCert(leaf, &ca);
  // `args` goes to openssl and `suites` to the inner client. For CCM_8 both must name the suite,
  // or the two ends would not agree on it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string suites;
  };
  const std::vector<Case> cases{{"inner TLS 1.3", {"-tls1_3"}, ""},
                                {"inner TLS 1.3 CCM_8",
                                 {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"},
                                 "TLS_AES_128_CCM_8_SHA256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the peer and so destroyed after it; the certificate files and the log stay
    // in place while openssl may use them.
    dialer::TempDir dir;
    const uint16_t port = dialer::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   dir.Write("cert.pem", cert.cert_pem), "-key",
                                     dir.Write("key.pem", cert.key_pem), "-www", "-quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string why;
    auto peer = dialer::Peer::Start(argv, "127.0.0.1", port, dir.path() + "/s_server.log", &why);
    ZUP_NEED_PEER(peer, why);
    auto t = std::make_shared<FakeTunnel>();
    // Lets the tunnel connect to the requested destination itself instead of handing the stream to
    // the test.
    t->direct = true;
    // AllowInsecure is not set: the certificate alone meets the start check.
    config::VlessServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = {{"v", std::string(kAlice), "xtls-rprx-vision"}};
    cfg.Certificate = cert.cert_pem;
    cfg.PrivateKey = cert.key_pem;
    auto s = New(inbound::ListenConfig(), t, {}, cfg);
    ASSERT_TRUE(s) << s.error().Message();
    std::string page;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto tcp = co_await DialServer(**s);
      EXPECT_TRUE(tcp);
      if (!tcp) co_return;
      // Verification is off, so the client does not need to know the test root. The test is about
      // the framing and not about trust.
      auto ocfg = std::make_shared<stdtls::Config>();
      ocfg->server_name = "localhost";
      ocfg->insecure_skip_verify = true;
      auto outer = co_await stdtls::ClientTLS({}, *tcp, ocfg);
      EXPECT_TRUE(outer);
      if (!outer) co_return;
      transport::vless::Client client;
      client.uuid = common::utils::UUIDMap(kAlice).bytes;
      client.addons = transport::vless::Addons{std::string(transport::vless::XRV), {}};
      auto dst = transport::vless::MakeDstAddr(false, false, "", IP::V4(127, 0, 0, 1), port);
      // Vision is given the outer TLS connection itself and not the TCP socket, since it needs
      // that layer beneath it; the server refuses the flow over plain TCP.
      auto v = transport::vless::NewConn(*outer, client, *dst);
      EXPECT_TRUE(v) << (v ? "" : v.error().Message());
      if (!v) co_return;
      auto icfg = std::make_shared<stdtls::Config>();
      icfg->server_name = "localhost";
      icfg->insecure_skip_verify = true;
      icfg->tls13_cipher_suites = c.suites;
      // This handshake ends at openssl, not at the VLESS server. It passes through Vision on both
      // sides, so it already proves that the path carries data both ways.
      auto inner = co_await stdtls::ClientTLS({}, *v, icfg);
      EXPECT_TRUE(inner) << (inner ? "" : inner.error().Message());
      if (!inner) co_return;
      const std::string req = "GET / HTTP/1.0\r\n\r\n";
      EXPECT_TRUE(co_await (*inner)->Write(AsBytes(req)));
      std::vector<uint8_t> buf(4096);
      // With HTTP/1.0 the server closes after its page, and the failing read ends the loop. The
      // page may arrive in several pieces, so they are collected.
      for (;;) {
        auto n = co_await (*inner)->Read(buf);
        if (!n) break;
        page.append(buf.begin(), buf.begin() + long(*n));
      }
      (void)(*inner)->Close();
    }));
    // Checked outside the coroutine, so an early co_return leaves the page empty and fails here
    // too.
    EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page.substr(0, 200);
    EXPECT_TRUE((*s)->Close());
  }
}

// The inbound with `decryption`: every connection runs the encryption handshake first, then
// the VLESS request and Vision over the records, here to openssl s_server with inner TLS 1.3.
// A hello for another key is refused and the connection closed unanswered.
TEST(VlessServer, VisionOverEncryptionToOpenSSLServer) {
  ZUP_NEED_PROGRAMS("openssl");
  namespace dialer = zup::interop::dialer;
  namespace stdtls = component::tls::stdtls;
  namespace enc = transport::vless::encryption;
  auto ca = dialer::MakeCA("VLESS Enc Root");
  dialer::LeafSpec leaf;
  leaf.common_name = "localhost";
  leaf.dns = {"localhost"};
  auto cert = dialer::MakeCert(leaf, &ca);
  dialer::TempDir dir;
  const uint16_t port = dialer::FreePort();
  // One openssl process serves the whole test, while the loop below opens a new VLESS connection
  // for each case.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert",   dir.Write("cert.pem", cert.cert_pem), "-key",
                                   dir.Write("key.pem", cert.key_pem), "-www", "-quiet", "-tls1_3"};
  std::string why;
  auto peer = dialer::Peer::Start(argv, "127.0.0.1", port, dir.path() + "/s_server.log", &why);
  ZUP_NEED_PEER(peer, why);
  // X25519 private key 1..32 and its public key, base64url.
  const std::string priv = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  const std::string pub = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  config::VlessServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"v", std::string(kAlice), "xtls-rprx-vision"}};
  // The last field is the X25519 private key whose public half ends the accepted client strings.
  // There is no certificate and no AllowInsecure: the encryption itself counts as the protection
  // New asks for.
  cfg.Decryption = "mlkem768x25519plus.random.600s.100-35-300." + priv;
  auto s = New(inbound::ListenConfig(), t, {}, cfg);
  ASSERT_TRUE(s) << s.error().Message();
  struct Case {
    std::string encryption;
    bool ok;
  };
  const Case cases[] = {
      {"mlkem768x25519plus.random.0rtt." + pub, true},
      {"mlkem768x25519plus.random.0rtt." + pub, true},  // the ticket of the first: 0-RTT
      {"mlkem768x25519plus.random.1rtt.AgIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", false},
  };
  // The first two cases must use the same client object, because it holds the ticket from the
  // first handshake. A new client in the second case would have nothing to resume.
  auto shared = *enc::NewClient(cases[0].encryption);
  // The order matters: case 0 earns the ticket, case 1 spends it, and case 2 uses a key the server
  // does not have.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto ci = c.ok ? shared : *enc::NewClient(c.encryption);
    std::string page;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto tcp = co_await DialServer(**s);
      EXPECT_TRUE(tcp);
      if (!tcp) co_return;
      // Runs directly on the TCP connection, before any VLESS byte; the request below goes through
      // the records it sets up.
      auto e = co_await ci->Handshake({}, *tcp);
      if (!c.ok) {
        // The server closed without an answer: the client waits for its key block in vain.
        EXPECT_FALSE(e);
        // Nothing else can run on a refused connection, so the page stays empty and the check
        // after the loop is limited to the accepted cases.
        co_return;
      }
      EXPECT_TRUE(e) << (e ? "" : e.error().Message());
      if (!e) co_return;
      // Tells the two handshakes apart. The first has nothing held back for the first write; the
      // resumed one has bytes waiting in PreWrite. An empty PreWrite in case 1 would mean that a
      // full handshake was run again.
      EXPECT_EQ((*e)->PreWrite.empty(), i == 0);
      transport::vless::Client client;
      client.uuid = common::utils::UUIDMap(kAlice).bytes;
      client.addons = transport::vless::Addons{std::string(transport::vless::XRV), {}};
      auto dst = transport::vless::MakeDstAddr(false, false, "", IP::V4(127, 0, 0, 1), port);
      // The encrypted connection takes the place that outer TLS has in the previous test; Vision
      // accepts either as its lower layer.
      auto v = transport::vless::NewConn(*e, client, *dst);
      EXPECT_TRUE(v) << (v ? "" : v.error().Message());
      if (!v) co_return;
      auto icfg = std::make_shared<stdtls::Config>();
      icfg->server_name = "localhost";
      icfg->insecure_skip_verify = true;
      auto inner = co_await stdtls::ClientTLS({}, *v, icfg);
      EXPECT_TRUE(inner) << (inner ? "" : inner.error().Message());
      if (!inner) co_return;
      EXPECT_TRUE(co_await (*inner)->Write(AsBytes("GET / HTTP/1.0\r\n\r\n")));
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await (*inner)->Read(buf);
        if (!n) break;
        page.append(buf.begin(), buf.begin() + long(*n));
      }
      (void)(*inner)->Close();
    }));
    if (c.ok) EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page.substr(0, 200);
  }
  // One listener served all the cases, so it is closed after the loop; the refused client must not
  // have stopped it.
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace engine::listener::vless
