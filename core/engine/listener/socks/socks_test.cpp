/*
 * Runs real SOCKS clients over loopback against the listeners and checks what a fake tunnel
 * receives from them. The TCP tests cover a SOCKS4a request, a non-SOCKS request and SOCKS5
 * passwords; the UDP tests cover which source ports an association admits and when it ends.
 * Dropped datagrams leave no trace of their own, so the UDP tests send a valid one afterwards and
 * check that it is the next to arrive. The address filters and the association table are shared by
 * the process, so tests set the filters first and close their control streams at the end.
 */
#include "core/engine/listener/socks/socks.h"

#include <gtest/gtest.h>

#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::socks {
namespace {

using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;
using testing::ReadN;

// Opens the address filters to all of IPv4 and IPv6 and empties the skip-auth list, so that a test
// does not depend on filters left behind by another one.
void AllowEveryone() {
  inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  inbound::SetDisAllowedIPs({});
  inbound::SetSkipAuthPrefixes({});
}

// The text must parse: the result is dereferenced unchecked.
AddrPort AddrOf(const std::string& text) { return *AddrPort::Parse(text); }

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// SOCKS4a CONNECT to port 443 with the marker IP 0.0.0.1 and the user id "bob".
const std::vector<uint8_t> kSocks4aHead = Bytes({4, 1, 1, 0xbb, 0, 0, 0, 1, 'b', 'o', 'b', 0});
// A reply from 1.2.3.4 port 53: 00 00 00, type 1, the address, the port, then the data.
const std::vector<uint8_t> kFramedReply = Bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 0x35, 'o', 'n', 'e'});
// Shorter than the three bytes that precede the address in a SOCKS UDP header, so it cannot
// decode.
const std::vector<uint8_t> kTooShort = Bytes({0, 0});

// Follows the host name and user id of a SOCKS4a request into the metadata, then shows that a
// connection with another first byte is closed.
TEST(SocksTCP, Socks4aHostAndUserAndHttpRefused) {
  AllowEveryone();
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    auto l = New("127.0.0.1:0", t);
    EXPECT_TRUE(l);
    // The ASSERT macros expand to a plain return, which a coroutine may not contain, so a check is
    // followed by co_return instead.
    if (!l) co_return;
    AddrPort at = AddrOf((*l)->Address());
    // SOCKS4a: port 443, IP 0.0.0.1, user id "bob", host name.
    auto c = co_await DialTCP({}, at);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto req = kSocks4aHead;
    // The name is sent with a trailing dot, and the metadata is expected to hold it without one. A
    // zero byte must end it, as one already ended the user id.
    for (char ch : std::string_view("example.org.")) req.push_back(static_cast<uint8_t>(ch));
    req.push_back(0);
    (void)co_await (*c)->Write(req);
    // A SOCKS4 reply is 8 bytes long, and its second byte is 90 when the request is granted.
    std::string reply = co_await ReadN(**c, 8);
    EXPECT_EQ(reply.size(), 8u);
    if (reply.size() == 8) {
      EXPECT_EQ(static_cast<uint8_t>(reply[1]), 90);
    }
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->metadata->Type, constant::Type::SOCKS4);
      EXPECT_EQ(seen->metadata->Host, "example.org");
      EXPECT_EQ(seen->metadata->DstPort, 443);
      EXPECT_EQ(seen->metadata->InUser, "bob");
      EXPECT_EQ(seen->metadata->InName, "DEFAULT-SOCKS");
      (void)seen->conn->Close();
    }
    // An HTTP request on a SOCKS port is closed without an answer.
    auto h = co_await DialTCP({}, at);
    EXPECT_TRUE(h);
    if (!h) co_return;
    (void)co_await (*h)->Write(AsBytes("GET / HTTP/1.1\r\n\r\n"));
    uint8_t b[1];
    // 'G' is 71, neither 4 nor 5, so the connection is closed without a handshake and the read
    // fails instead of returning a byte.
    auto r = co_await (*h)->Read(b);
    EXPECT_FALSE(r);
    (void)(*l)->Close();
  }));
}

struct Socks5UserCase {
  std::string user, pass;
  bool ok;
};
// The user is the same in both cases, so only the password decides the outcome.
const Socks5UserCase kSocks5Users[] = {{"carol", "pw", true}, {"carol", "wrong", false}};

TEST(SocksTCP, Socks5UserNameReachesTheRecord) {
  AllowEveryone();
  // Built outside the coroutine: GCC 12 frees braced temporaries inside one twice.
  config::AuthServer s;
  s.Listen = "127.0.0.1:0";
  s.AuthStore = auth::NewAuthStore(component::auth::NewAuthenticator({{"carol", "pw"}}));
  // Must replace the default name: the test expects "mine" in the metadata, not DEFAULT-SOCKS.
  Additions mine{inbound::WithInName("mine")};
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    auto l = NewWithConfig(inbound::ListenConfig(), s, t, mine);
    EXPECT_TRUE(l);
    if (!l) co_return;
    AddrPort at = AddrOf((*l)->Address());
    // Both cases use the same listener, so the refused login also runs after a successful one.
    for (const auto& cs : kSocks5Users) {
      auto c = co_await DialTCP({}, at);
      EXPECT_TRUE(c);
      if (!c) co_return;
      auto dst = transport::socks5::ParseAddr("10.9.8.7:22");
      std::optional<transport::socks5::Credentials> creds;
      creds.emplace();
      creds->user = cs.user;
      creds->password = cs.pass;
      auto r = co_await transport::socks5::ClientHandshake(**c, dst, transport::socks5::kCmdConnect, creds);
      EXPECT_EQ(static_cast<bool>(r), cs.ok) << cs.pass;
      // A refused handshake hands nothing to the tunnel, so waiting for a connection makes sense
      // only in the accepted case.
      if (cs.ok) {
        auto seen = co_await NextOf(t->tcp);
        EXPECT_TRUE(seen);
        if (seen) {
          EXPECT_EQ(seen->metadata->InUser, "carol");
          EXPECT_EQ(seen->metadata->InName, "mine");
          EXPECT_EQ(seen->metadata->DstIP.String(), "10.9.8.7");
          (void)seen->conn->Close();
        }
      }
      (void)(*c)->Close();
    }
    (void)(*l)->Close();
  }));
}

// One UDP ASSOCIATE client: the TCP stream holding the association and its datagram socket.
struct Associated {
  TCPConnPtr control;
  UDPConnPtr udp;
};

awaitable<std::optional<Associated>> Associate(AddrPort tcp_at, uint16_t named_port) {
  auto c = co_await DialTCP({}, tcp_at);
  if (!c) co_return std::nullopt;
  auto named = transport::socks5::AddrFromStdAddrPort(AddrPort(IP::V4(0, 0, 0, 0), named_port));
  auto r = co_await transport::socks5::ClientHandshake(**c, named, transport::socks5::kCmdUDPAssociate, std::nullopt);
  if (!r) co_return std::nullopt;
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!u) co_return std::nullopt;
  co_return Associated{*c, *u};
}

std::vector<uint8_t> SocksDatagram(std::string_view target, std::string_view payload, uint8_t frag = 0) {
  auto addr = transport::socks5::ParseAddr(target);
  std::vector<uint8_t> d{0, 0, frag};
  d.insert(d.end(), addr.begin(), addr.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// Walks one association from before it exists until after its stream has closed, with datagrams
// that must be dropped sent between those that must pass.
TEST(SocksUDP, AssociationAdmitsItsEndpointForItsLifetime) {
  AllowEveryone();
  EXPECT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->echo_udp = true;
    t->reply_from = NetAddr("udp", AddrOf("1.2.3.4:53"));
    auto tcp = New("127.0.0.1:0", t);
    EXPECT_TRUE(tcp);
    if (!tcp) co_return;
    // TCP and UDP ports are separate, so the relay can bind the same address and port number the
    // TCP listener already has.
    auto relay = NewUDP((*tcp)->Address(), t);
    EXPECT_TRUE(relay) << (relay ? "" : relay.error().Message());
    if (!relay) co_return;
    NetAddr relay_at("udp", AddrOf((*relay)->Address()));
    // Has the client's IP but its own port, so only the port check can tell it from the associated
    // socket.
    auto stray = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(stray);
    if (!stray) co_return;
    // Nothing is associated yet: dropped.
    (void)co_await (*stray)->WriteTo(SocksDatagram("8.8.8.8:53", "early"), relay_at);
    auto a = co_await Associate(AddrOf((*tcp)->Address()), 0);
    EXPECT_TRUE(a);
    if (!a) co_return;
    // Data on the control stream is discarded; the stream stays.
    (void)co_await a->control->Write(AsBytes("ignored"));
    // The first datagram ties the association to its port; another port of the same IP is
    // dropped, and so is a fragment and a datagram that does not decode.
    (void)co_await a->udp->WriteTo(SocksDatagram("8.8.8.8:53", "one"), relay_at);
    (void)co_await (*stray)->WriteTo(SocksDatagram("8.8.8.8:53", "other-port"), relay_at);
    (void)co_await a->udp->WriteTo(SocksDatagram("8.8.8.8:53", "frag", 1), relay_at);
    (void)co_await a->udp->WriteTo(kTooShort, relay_at);
    (void)co_await a->udp->WriteTo(SocksDatagram("dns.example:53", "two"), relay_at);
    // Receiving "one" and then "two" shows that the three datagrams sent between them were
    // dropped.
    auto p1 = co_await NextOf(t->udp);
    auto p2 = co_await NextOf(t->udp);
    EXPECT_TRUE(p1 && p2);
    if (!p1 || !p2) co_return;
    EXPECT_EQ(std::string(p1->data.begin(), p1->data.end()), "one");
    EXPECT_EQ(p1->metadata->DstIP.String(), "8.8.8.8");
    EXPECT_EQ(p1->metadata->InName, "DEFAULT-SOCKS");
    EXPECT_EQ(std::string(p2->data.begin(), p2->data.end()), "two");
    EXPECT_EQ(p2->metadata->Host, "dns.example");
    EXPECT_EQ(p2->metadata->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(t->udp.Size(), 0u);
    // Replies are framed with the source they came from.
    std::vector<uint8_t> buf(512);
    (void)a->udp->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(10));
    auto r = co_await a->udp->ReadFrom(buf);
    EXPECT_TRUE(r);
    if (r) {
      std::vector<uint8_t> got(buf.begin(), buf.begin() + r->n);
      EXPECT_EQ(got, kFramedReply);
    }
    // Still 1 after the "ignored" bytes, so data on the control stream did not end the
    // association.
    EXPECT_EQ(AssociationCount(IP::V4(127, 0, 0, 1)), 1u);
    // The association ends with its stream; later datagrams are dropped.
    (void)a->control->Close();
    // The server notices the close in its own coroutine, so the count is polled, for up to 400 x 5
    // ms = 2 seconds, instead of being read once.
    for (int i = 0; i < 400 && AssociationCount(IP::V4(127, 0, 0, 1)) != 0; i++)
      co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_EQ(AssociationCount(IP::V4(127, 0, 0, 1)), 0u);
    (void)co_await a->udp->WriteTo(SocksDatagram("8.8.8.8:53", "late"), relay_at);
    // A fresh association proves the late one was dropped: only its datagram arrives.
    auto b = co_await Associate(AddrOf((*tcp)->Address()), 0);
    EXPECT_TRUE(b);
    if (!b) co_return;
    (void)co_await b->udp->WriteTo(SocksDatagram("8.8.8.8:53", "fresh"), relay_at);
    auto p3 = co_await NextOf(t->udp);
    EXPECT_TRUE(p3);
    if (p3) {
      EXPECT_EQ(std::string(p3->data.begin(), p3->data.end()), "fresh");
    }
    (void)b->control->Close();
    (void)(*relay)->Close();
    (void)(*tcp)->Close();
  }));
}

// Covers the other way to tie an association: the port is fixed by the request, so the order in
// which datagrams arrive must not matter.
TEST(SocksUDP, NamedPortIsTheOnlyOneAdmitted) {
  AllowEveryone();
  EXPECT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    auto tcp = New("127.0.0.1:0", t);
    auto relay = NewUDP("127.0.0.1:0", t);
    EXPECT_TRUE(tcp && relay);
    if (!tcp || !relay) co_return;
    NetAddr relay_at("udp", AddrOf((*relay)->Address()));
    auto named = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto other = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(named && other);
    if (!named || !other) co_return;
    // The socket is bound beforehand so that its real port can be named. The entry starts with
    // that port instead of 0, which leaves nothing for another port to claim.
    auto a = co_await Associate(AddrOf((*tcp)->Address()), (*named)->LocalAddr().Port());
    EXPECT_TRUE(a);
    if (!a) co_return;
    (void)co_await (*other)->WriteTo(SocksDatagram("8.8.8.8:53", "first-but-unnamed"), relay_at);
    (void)co_await (*named)->WriteTo(SocksDatagram("8.8.8.8:53", "named"), relay_at);
    // The datagram from the unnamed port was sent first and would have been first in the queue had
    // it been admitted.
    auto p = co_await NextOf(t->udp);
    EXPECT_TRUE(p);
    if (p) {
      EXPECT_EQ(std::string(p->data.begin(), p->data.end()), "named");
    }
    EXPECT_EQ(t->udp.Size(), 0u);
    (void)a->control->Close();
    (void)(*relay)->Close();
    (void)(*tcp)->Close();
  }));
}

}  // namespace
}  // namespace engine::listener::socks
