/*
 * Runs the server on loopback against clients built from the same method library and checks what
 * arrives at a fake tunnel. A server test makes a Record, passes it to New, talks to the bound
 * addresses inside RunFor and reads the result from the tunnel's channels. The recorders keep raw
 * bytes, so a test can send the same ones twice. Other tests drive the service, the packet window
 * or the salt filter directly, and the last two go through the listener kinds. Constructor and
 * option slots are process-wide, so tests that put fakes into them clear them afterwards.
 */
#include "core/engine/listener/shadowsocks/shadowsocks.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/interop/dialer/peer.h"

namespace engine::listener::shadowsocks {
namespace {

using namespace std::chrono_literals;
using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;
using testing::ReadN;
namespace method = transport::shadowsocks::method;
namespace socks5 = transport::socks5;
namespace dialer = zup::interop::dialer;

constexpr const char* kPassword = "ss-server-pass";
// 16 and 32 bytes of Base64 keys for the 2022 methods.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Port 0 lets the system choose, so servers do not collide. TCP and UDP are then bound separately,
// and their ports have to be read back with TCPAddr and UDPAddr.
config::ShadowsocksServer Record(std::string cipher, std::string password) {
  config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Cipher = std::move(cipher);
  r.Password = std::move(password);
  r.Udp = true;
  return r;
}

// The 2022 methods need a key of an exact length, told here by "128" in the name:
// 2022-blake3-aes-128-gcm gets the 16-byte key, 2022-blake3-chacha20-poly1305 the 32-byte one.
// Other methods take a plain password.
std::string PasswordOf(std::string_view cipher) {
  if (cipher.starts_with("2022-")) return cipher.find("128") != std::string_view::npos ? kKey16 : kKey32;
  return kPassword;
}

// Success becomes an empty string, so a table can list expected errors and expected successes in
// one column.
std::string ErrorOf(const Result<MultiAddrListenerPtr>& r) { return r ? std::string() : r.error().Message(); }

// Null if the listener is of another class, as one from a different constructor would be.
std::shared_ptr<Listener> Ours(const MultiAddrListenerPtr& l) { return std::dynamic_pointer_cast<Listener>(l); }

// Relies on AddrList giving the stream listeners first.
AddrPort TCPAddr(const config::MultiAddrListener& l) { return *AddrPort::Parse(l.AddrList().at(0)); }
// Gives a UDP address only when the record has UDP on; without it the last entry is a stream
// listener.
AddrPort UDPAddr(const config::MultiAddrListener& l) { return *AddrPort::Parse(l.AddrList().back()); }

// A stream that keeps a copy of everything written to it.
class Recorder final : public Conn {
 public:
  explicit Recorder(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Kept before the write, so the copy holds the whole span even if the inner stream fails or
    // takes less.
    written.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return co_await c_->Write(b);
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  std::string written;

 private:
  ConnPtr c_;
};

// A datagram socket that keeps a copy of every datagram written.
class PacketRecorder final : public PacketConn {
 public:
  explicit PacketRecorder(PacketConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { co_return co_await c_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    // One entry for each datagram keeps the boundaries, so a single one can be sent again exactly
    // as it was.
    written.emplace_back(b.begin(), b.end());
    co_return co_await c_->WriteTo(b, std::move(addr));
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  std::vector<std::vector<uint8_t>> written;

 private:
  PacketConnPtr c_;
};

const socks5::Addr kTarget = socks5::ParseAddr("example.com:443");

// Opens a stream to the server through our own method library and writes hello.
awaitable<Result<std::shared_ptr<Recorder>>> Dial(AddrPort server, const std::string& cipher,
                                                  method::TimeFunc now = {}) {
  // The now argument lets a test give the client a shifted clock, which the 2022 methods stamp
  // into their requests.
  auto m = method::CreateMethod(cipher, PasswordOf(cipher), std::move(now));
  if (!m) co_return m.error();
  auto tcp = co_await DialTCP({}, server);
  if (!tcp) co_return tcp.error();
  // The recorder sits beneath the method, so it holds the bytes as they go over the wire, which is
  // what Replay needs.
  auto rec = std::make_shared<Recorder>(*tcp);
  auto c = co_await (*m)->DialConn(rec, kTarget);
  if (!c) co_return c.error();
  if (auto w = co_await (*c)->Write(AsBytes("hello")); !w) co_return w.error();
  // Callers want the raw bytes and a way to close the socket, so the recorder is returned and the
  // method's own stream is let go.
  co_return rec;
}

// What a replayed copy of bytes gets: the server's answer (nothing) before it closes.
awaitable<std::string> Replay(AddrPort server, const std::string& bytes) {
  auto c = co_await DialTCP({}, server);
  // A text instead of an empty string, so that a failed dial cannot pass for a silent server.
  if (!c) co_return "dial failed";
  (void)co_await (*c)->Write(AsBytes(bytes));
  (void)(*c)->SetReadDeadline(SteadyClock::now() + 5s);
  std::string got;
  uint8_t b[256];
  // Reads until the server closes or the five-second deadline passes. An empty result therefore
  // shows that nothing was answered, not which of the two ended the wait.
  for (;;) {
    auto n = co_await (*c)->Read(b);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(b), *n);
  }
  (void)(*c)->Close();
  co_return got;
}

// Checks which names the service takes and which go to the legacy constructor. A name the service
// knows stays with it even when the password is bad, so the error text tells who handled it.
TEST(ShadowsocksServer, DispatchByExactName) {
  std::vector<std::string> legacy;
  SetLegacyConstructor([&](const inbound::ListenConfig&, config::ShadowsocksServer r, TunnelPtr,
                           inbound::Additions additions) -> Result<MultiAddrListenerPtr> {
    legacy.push_back(r.Cipher);
    // The default additions are made before the hand-over.
    EXPECT_EQ(additions.size(), 2u);
    // Failing on purpose makes the hand-over visible in the result and leaves no server to close.
    return NewError("legacy reached");
  });
  struct Case {
    std::string cipher, password, error;
  };
  // The first three names are not the service's: one differs only in case, two are unknown to it.
  // The next three fail on their password or key, such as a 32-byte key where 16 are required, and
  // the rest start, "none" even with an empty password.
  const Case cases[] = {
      {"AES-128-GCM", kPassword, "legacy reached"},
      {"rc4-md5", kPassword, "legacy reached"},
      {"dummy", kPassword, "legacy reached"},
      {"aes-128-gcm", "", "missing password"},
      {"2022-blake3-aes-128-gcm", kKey32, "bad key length, required 16, got 32"},
      {"2022-blake3-aes-256-gcm", "not base64!", "decode key"},
      {"none", "", ""},
      {"aes-256-gcm", kPassword, ""},
      {"xchacha20-ietf-poly1305", kPassword, ""},
      {"aez-384", kPassword, ""},
      {"2022-blake3-chacha20-poly1305", kKey32, ""},
  };
  auto t = std::make_shared<FakeTunnel>();
  for (const auto& c : cases) {
    auto l = New(inbound::ListenConfig(), Record(c.cipher, c.password), t, {});
    EXPECT_EQ(ErrorOf(l), c.error) << c.cipher;
    if (l) EXPECT_TRUE((*l)->Close());
  }
  // Exactly the three foreign names, in table order; had a bad password fallen through to the
  // legacy server, it would show up here.
  EXPECT_EQ(legacy, (std::vector<std::string>{"AES-128-GCM", "rc4-md5", "dummy"}));
  // Empties the slot, which shows the error for a missing legacy server and also drops the lambda
  // that refers to this test's local vector.
  SetLegacyConstructor({});
  EXPECT_EQ(ErrorOf(New(inbound::ListenConfig(), Record("rc4-md5", kPassword), t, {})),
            "legacy shadowsocks server is not available in this build");
}

// A layer entry of the frame's table that passes every connection and names a user.
class FakeLayer final : public frame::Layer {
 public:
  explicit FakeLayer(std::string user) : user_(std::move(user)) {}
  // Passing the inner listener through means the client needs no layer of its own.
  common::net::ListenerPtr NewListener(common::net::ListenerPtr inner) override { return inner; }
  std::optional<std::string> UserFromConn(const ConnPtr&) const override { return user_; }

 private:
  std::string user_;
};

// Starts from a record that works and changes one setting group in each case, so the error can
// come only from that change.
TEST(ShadowsocksServer, LayersObfsAndCarriersChecks) {
  auto t = std::make_shared<FakeTunnel>();
  struct Case {
    std::function<void(config::ShadowsocksServer&)> edit;
    std::string error;
  };
  // The second case enables jls before res-tls, yet the message lists them in a fixed order. A
  // single layer passes the exclusivity check and fails because no builder is set, so this depends
  // on other tests clearing theirs. A wrong simple-obfs mode is ignored while simple-obfs is off.
  const Case cases[] = {
      {[](auto& r) { r.ShadowTLS.Enable = r.ResTLS.Enable = true; },
       "security modes are mutually exclusive: shadow-tls, res-tls"},
      {[](auto& r) { r.ShadowTLS.Enable = r.JLSConfig.Enable = r.ResTLS.Enable = true; },
       "security modes are mutually exclusive: shadow-tls, res-tls, jls"},
      {[](auto& r) { r.ShadowTLS.Enable = true; }, "shadow-tls server is not available in this build"},
      {[](auto& r) { r.JLSConfig.Enable = true; }, "jls server is not available in this build"},
      {[](auto& r) { r.SimpleObfs = {true, "HTTP"}; }, "unsupported simple obfs mode: HTTP"},
      {[](auto& r) { r.SimpleObfs = {true, ""}; }, "unsupported simple obfs mode: "},
      {[](auto& r) { r.SimpleObfs = {false, "HTTP"}; }, ""},
      {[](auto& r) { r.KcpTun.Enable = true; }, "kcp-tun is not available in this build"},
  };
  for (const auto& c : cases) {
    // A new record each time, so the edits of one case do not carry over into the next.
    auto r = Record("aes-128-gcm", kPassword);
    c.edit(r);
    auto l = New(inbound::ListenConfig(), r, t, {});
    EXPECT_EQ(ErrorOf(l), c.error);
    if (l) EXPECT_TRUE((*l)->Close());
  }
}

// Sends one stream with each method and checks both the metadata and the first payload bytes at
// the tunnel.
TEST(ShadowsocksServer, StreamsOfEveryGroupReachTheTunnel) {
  for (std::string cipher : {"none", "aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-ccm", "2022-blake3-aes-128-gcm",
                             "2022-blake3-aes-256-ccm", "2022-blake3-chacha8-poly1305"}) {
    // A fresh tunnel for each method, so a stream left over from the one before cannot be mistaken
    // for this one.
    auto t = std::make_shared<FakeTunnel>();
    auto l = New(inbound::ListenConfig(), Record(cipher, PasswordOf(cipher)), t, {});
    ASSERT_TRUE(l) << cipher << ": " << ErrorOf(l);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto c = co_await Dial(TCPAddr(**l), cipher);
      // Checks inside the coroutine use EXPECT, because ASSERT contains a plain return, which a
      // coroutine may not have. Where going on makes no sense, co_return follows.
      EXPECT_TRUE(c) << cipher;
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen) << cipher;
      if (!seen) co_return;
      const auto& m = *seen->metadata;
      EXPECT_EQ(m.Type, constant::Type::SHADOWSOCKS);
      EXPECT_EQ(m.Host, "example.com");
      EXPECT_EQ(m.DstPort, 443);
      // New was given no additions, so this name comes from the defaults it fills in.
      EXPECT_EQ(m.InName, "DEFAULT-SHADOWSOCKS");
      EXPECT_EQ(m.SrcIP, IP::V4(127, 0, 0, 1));
      // The target address went ahead of the payload in the same stream; reading exactly "hello"
      // shows it was taken off first.
      EXPECT_EQ(co_await ReadN(*seen->conn, 5), "hello") << cipher;
      (void)seen->conn->Close();
      if (c) (void)(*c)->Close();
    })) << cipher;
    EXPECT_TRUE((*l)->Close());
  }
}

// Plays a recorded stream a second time and expects neither an answer nor a second connection at
// the tunnel.
TEST(ShadowsocksServer, RepeatedStreamsAreClosedUnanswered) {
  for (std::string cipher : {"aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    auto t = std::make_shared<FakeTunnel>();
    auto l = New(inbound::ListenConfig(), Record(cipher, PasswordOf(cipher)), t, {});
    ASSERT_TRUE(l) << ErrorOf(l);
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto c = co_await Dial(TCPAddr(**l), cipher);
      EXPECT_TRUE(c);
      if (!c) co_return;
      // The original has to arrive first; otherwise the replay could be the one that is accepted.
      auto first = co_await NextOf(t->tcp);
      EXPECT_TRUE(first);
      // The same bytes again: refused after the first chunk opened, nothing written back.
      EXPECT_EQ(co_await Replay(TCPAddr(**l), (*c)->written), "") << cipher;
      // Absence can only be shown by waiting, here for one second; a longer wait would slow each
      // method without changing the result.
      EXPECT_FALSE(co_await NextOf(t->tcp, 1s)) << cipher << ": the tunnel saw the repeat";
      (void)(*c)->Close();
    }));
    EXPECT_TRUE((*l)->Close());
  }
}

// Shifts the client's clock against the server's and checks which streams still reach the tunnel.
TEST(ShadowsocksServer, Timestamps2022OutsideThirtySecondsAreRefused) {
  const std::string cipher = "2022-blake3-aes-128-gcm";
  auto t = std::make_shared<FakeTunnel>();
  auto l = New(inbound::ListenConfig(), Record(cipher, kKey16), t, {});
  ASSERT_TRUE(l) << ErrorOf(l);
  struct Case {
    Duration skew;
    bool served;
  };
  // The cases stay clear of the 30-second limit: 31 s must fail either way, and 28 s leaves about
  // two seconds for rounding and for the test's own running time.
  for (const Case& k : {Case{31s, false}, Case{-31s, false}, Case{28s, true}, Case{-28s, true}}) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // Whole seconds, a forward skew from the next one: the server's clock reads later.
      auto c = co_await Dial(TCPAddr(**l), cipher, [skew = k.skew] {
        auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        // The server's clock moves on while the bytes travel, which shrinks a forward skew. At 0.9
        // s past a second, 31 s plus the extra second gives a stamp 31.1 s ahead; without that
        // second it would be 30.1 s and could slip inside the limit. A backward skew grows with
        // delay and needs no such help.
        return t + skew + (skew > Duration::zero() ? 1s : 0s);
      });
      // Dial only writes, so it succeeds even for a stamp the server refuses; the refusal shows in
      // the tunnel seeing nothing.
      EXPECT_TRUE(c);
      // A stream that should come gets up to ten seconds, while one that should not is waited for
      // briefly.
      auto seen = co_await NextOf(t->tcp, k.served ? 10s : 1s);
      EXPECT_EQ(bool(seen), k.served) << k.skew.count();
      if (c) (void)(*c)->Close();
    }));
  }
  EXPECT_TRUE((*l)->Close());
}

// Checks that the user a security layer reports ends up in the connection's metadata, for two
// different layers.
TEST(ShadowsocksServer, LayerUserBecomesTheInboundUser) {
  // The builders are replaced by ones that return a FakeLayer, so enabling a layer in the record
  // is enough to choose the user.
  frame::SetShadowTLSLayer([](TunnelPtr, const config::ShadowTLS&) -> Result<frame::LayerPtr> {
    return frame::LayerPtr(std::make_shared<FakeLayer>("st-user"));
  });
  frame::SetJLSLayer([](TunnelPtr, const config::JLSConfig&) -> Result<frame::LayerPtr> {
    return frame::LayerPtr(std::make_shared<FakeLayer>("jls-user"));
  });
  struct Case {
    bool jls;
    std::string user;
  };
  for (const Case& k : {Case{false, "st-user"}, Case{true, "jls-user"}}) {
    auto t = std::make_shared<FakeTunnel>();
    auto r = Record("aes-128-gcm", kPassword);
    (k.jls ? r.JLSConfig.Enable : r.ShadowTLS.Enable) = true;
    // The caller's own name is passed here and must win over DEFAULT-SHADOWSOCKS.
    auto l = New(inbound::ListenConfig(), r, t, {inbound::WithInName("ss-in")});
    ASSERT_TRUE(l) << ErrorOf(l);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto c = co_await Dial(TCPAddr(**l), "aes-128-gcm");
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (seen) {
        EXPECT_EQ(seen->metadata->InUser, k.user);
        EXPECT_EQ(seen->metadata->InName, "ss-in");
      }
      if (c) (void)(*c)->Close();
    }));
    EXPECT_TRUE((*l)->Close());
  }
  // LayersObfsAndCarriersChecks expects these builders to be missing, so they must not outlive
  // this test, whatever the order of the tests.
  frame::SetShadowTLSLayer({});
  frame::SetJLSLayer({});
}

// Makes the second of two addresses fail and then binds each port again to show that New left
// nothing open.
TEST(ShadowsocksServer, AFailingAddressClosesWhatWasOpened) {
  auto t = std::make_shared<FakeTunnel>();
  // Holds the TCP port of the second address. UDP on the same number is still free, so that socket
  // opens before TCP fails and has to be closed as well.
  auto busy = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(busy);
  // The number must be known beforehand, because a failed New returns no listener to ask for its
  // address.
  const uint16_t port = dialer::FreePort();
  auto r = Record("aes-128-gcm", kPassword);
  r.Listen = "127.0.0.1:" + std::to_string(port) + "," + (*busy)->Addr().String();
  auto l = New(inbound::ListenConfig(), r, t, {});
  EXPECT_FALSE(l);
  // The first address's TCP listener and both UDP sockets are closed again.
  EXPECT_TRUE(ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), port)));
  EXPECT_TRUE(ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), port)));
  // Covers the failing address itself: its UDP socket was opened just before its TCP listener was
  // refused.
  EXPECT_TRUE(ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), (*busy)->Addr().Port())));
}

// Uses fixed ports, so that the order of AddrList can be compared entry by entry.
TEST(ShadowsocksServer, AddressesTCPFirstThenUDP) {
  auto t = std::make_shared<FakeTunnel>();
  auto r = Record("aes-128-gcm", kPassword);
  const uint16_t a = dialer::FreePort(), b = dialer::FreePort();
  r.Listen = "127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b);
  auto l = New(inbound::ListenConfig(), r, t, {});
  ASSERT_TRUE(l) << ErrorOf(l);
  const std::string A = "127.0.0.1:" + std::to_string(a), B = "127.0.0.1:" + std::to_string(b);
  // Grouped by kind, not by address: A and B over TCP, then A and B over UDP.
  EXPECT_EQ((*l)->AddrList(), (std::vector<std::string>{A, B, A, B}));
  EXPECT_TRUE((*l)->Close());
  r.Udp = false;
  // Binds the same two ports again, which also relies on the Close above having released them.
  l = New(inbound::ListenConfig(), r, t, {});
  ASSERT_TRUE(l) << ErrorOf(l);
  EXPECT_EQ((*l)->AddrList(), (std::vector<std::string>{A, B}));
  EXPECT_NE((*l)->Config().find(R"("Udp":false)"), std::string::npos) << (*l)->Config();
  EXPECT_TRUE((*l)->Close());
}

// A client datagram socket with our own method on it.
struct UDPClient {
  // The socket beneath pc. It holds the datagrams as sent and can send one again directly, past
  // the method.
  std::shared_ptr<PacketRecorder> raw;
  PacketConnPtr pc;
};
// Each client binds a port of its own and so counts as a NAT session of its own at the server.
Result<UDPClient> NewUDPClient(AddrPort server, const std::string& cipher, method::TimeFunc now = {}) {
  auto m = method::CreateMethod(cipher, PasswordOf(cipher), std::move(now));
  if (!m) return m.error();
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!u) return u.error();
  UDPClient c;
  c.raw = std::make_shared<PacketRecorder>(*u);
  auto pc = (*m)->DialPacketConn(c.raw, NetAddr("udp", server));
  if (!pc) return pc.error();
  c.pc = *pc;
  return c;
}

awaitable<std::string> ReadReply(PacketConn& pc, NetAddr* from = nullptr) {
  (void)pc.SetReadDeadline(SteadyClock::now() + 5s);
  // No UDP payload is larger than this, so a reply cannot be cut short.
  std::vector<uint8_t> b(65536);
  auto d = co_await pc.ReadFrom(b);
  // The failure comes back as text, so a comparison with the expected reply fails and prints the
  // cause.
  if (!d) co_return "read failed: " + d.error().Message();
  if (from) *from = d->addr;
  co_return std::string(reinterpret_cast<const char*>(b.data()), d->n);
}

// Sends datagrams through each kind of method and checks the echoed replies, the sender they name
// and the metadata at the tunnel.
TEST(ShadowsocksServer, DatagramsBothWaysWithTheSocketsInAddress) {
  for (std::string cipher : {"none", "aes-256-gcm", "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm",
                             "2022-blake3-chacha20-poly1305"}) {
    auto t = std::make_shared<FakeTunnel>();
    t->echo_udp = true;
    // The client never wrote to this address. Reading it back as the sender shows that the reply
    // carries its own source, not a copy of the datagram's target.
    t->reply_from = NetAddr("udp", *AddrPort::Parse("10.1.2.3:53"));
    auto l = New(inbound::ListenConfig(), Record(cipher, PasswordOf(cipher)), t, {});
    ASSERT_TRUE(l) << ErrorOf(l);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto c = NewUDPClient(UDPAddr(**l), cipher);
      EXPECT_TRUE(c);
      if (!c) co_return;
      // Datagram after datagram on one session: each has a salt (and so a key) of its own.
      for (const char* text : {"ping", "second ping", "third"}) {
        auto w = co_await c->pc->WriteTo(AsBytes(text), NetAddr("udp", *AddrPort::Parse("192.0.2.7:5353")));
        EXPECT_TRUE(w) << cipher;
        NetAddr from;
        EXPECT_EQ(co_await ReadReply(*c->pc, &from), text) << cipher;
        EXPECT_EQ(from.String(), "10.1.2.3:53") << cipher;
      }
      // The tunnel has seen three datagrams by now; the first of them is enough for the metadata.
      auto seen = co_await NextOf(t->udp);
      EXPECT_TRUE(seen);
      if (seen) {
        EXPECT_EQ(seen->metadata->DstIP, IP::V4(192, 0, 2, 7));
        EXPECT_EQ(seen->metadata->DstPort, 5353);
        // The in-address must be the server's UDP socket, and the source port the one the system
        // gave the client's socket.
        EXPECT_EQ(seen->metadata->InIP, IP::V4(127, 0, 0, 1));
        EXPECT_EQ(seen->metadata->InPort, UDPAddr(**l).Port());
        EXPECT_EQ(seen->metadata->SrcPort, c->raw->LocalAddr().Port());
        EXPECT_EQ(seen->metadata->InName, "DEFAULT-SHADOWSOCKS");
      }
      (void)c->pc->Close();
    })) << cipher;
    EXPECT_TRUE((*l)->Close());
  }
}

// The idle clock of the next server's NAT sessions; sweeping is left to the test.
struct FakeSteady {
  SteadyTime now = SteadyTime() + 1h;
  FakeSteady() {
    // The edit and the clock it installs both point to this object, so it must outlive the servers
    // made while it exists; tests declare it before their loop for that reason.
    SetServiceOptionsForTest([this](method::ServiceOptions& o) {
      o.steadyNow = [this] { return now; };
      // Zero turns periodic sweeping off, so a session ends for idleness exactly when a test calls
      // SweepIdle.
      o.sweepEvery = Duration::zero();
    });
  }
  // Takes the edit out of the slot before the object it points to is gone.
  ~FakeSteady() { SetServiceOptionsForTest({}); }
};

// Checks that sessions are counted by client port and that each ends on its own idle time, with a
// clock the test moves by hand.
TEST(ShadowsocksServer, NatSessionPerClientPortEndsAfterThreeHundredIdleSeconds) {
  FakeSteady clock;
  for (std::string cipher : {"aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    auto t = std::make_shared<FakeTunnel>();
    t->echo_udp = true;
    auto l = New(inbound::ListenConfig(), Record(cipher, PasswordOf(cipher)), t, {});
    ASSERT_TRUE(l) << ErrorOf(l);
    auto service = Ours(*l)->Service();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto a = NewUDPClient(UDPAddr(**l), cipher);
      auto b = NewUDPClient(UDPAddr(**l), cipher);
      EXPECT_TRUE(a && b);
      if (!a || !b) co_return;
      const NetAddr to("udp", *AddrPort::Parse("192.0.2.1:7"));
      // Several datagrams from one port must still make a single session, so with b below the
      // count is 2, not 4.
      for (int i = 0; i < 3; ++i) {
        (void)co_await a->pc->WriteTo(AsBytes("a"), to);
        EXPECT_EQ(co_await ReadReply(*a->pc), "a");
      }
      (void)co_await b->pc->WriteTo(AsBytes("b"), to);
      EXPECT_EQ(co_await ReadReply(*b->pc), "b");
      EXPECT_EQ(service->Sessions(), 2u) << cipher;
      // Each flow is a source of its own for the tunnel.
      std::set<std::string> sources;
      // Three datagrams from a and one from b make four packets, which must name just two sources.
      for (int i = 0; i < 4; ++i) {
        auto seen = co_await NextOf(t->udp);
        if (seen) sources.insert(seen->packet->LocalAddr().String());
      }
      EXPECT_EQ(sources.size(), 2u);

      // Using b at 200 s restarts its idle time, while a has been idle since the start.
      clock.now += 200s;
      (void)co_await b->pc->WriteTo(AsBytes("b"), to);
      EXPECT_EQ(co_await ReadReply(*b->pc), "b");
      clock.now += 100s;  // a: 300 s idle, b: 100 s
      // The limit includes its end: a, at exactly 300 s, goes, and b, at 100 s, stays.
      service->SweepIdle();
      EXPECT_EQ(service->Sessions(), 1u) << cipher;
      // Brings b to 299 s, one short of the limit; the second added next reaches 300 and ends it.
      clock.now += 199s;
      service->SweepIdle();
      EXPECT_EQ(service->Sessions(), 1u) << cipher;
      clock.now += 1s;
      service->SweepIdle();
      EXPECT_EQ(service->Sessions(), 0u) << cipher;
      // A new datagram opens a new session.
      (void)co_await a->pc->WriteTo(AsBytes("again"), to);
      EXPECT_EQ(co_await ReadReply(*a->pc), "again");
      // One session again, a's new one; b has sent nothing since its session ended.
      EXPECT_EQ(service->Sessions(), 1u);
      (void)a->pc->Close();
      (void)b->pc->Close();
    })) << cipher;
    EXPECT_TRUE((*l)->Close());
  }
}

// Answers each datagram with its payload after letting go of the datagram's buffer, and then
// hands the packet (which can still write back) to the test.
class AnsweringTunnel final : public constant::Tunnel, public std::enable_shared_from_this<AnsweringTunnel> {
 public:
  Channel<constant::UDPPacketPtr> answered{64};

  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    // The pointers are passed as parameters so that they live in the coroutine's frame after this
    // function returns. The packet goes to the channel only once the reply has been written, so
    // whoever receives it knows the exchange is finished on the tunnel's side.
    Spawn([](std::shared_ptr<AnsweringTunnel> self, constant::UDPPacketPtr p, NetAddr from) -> awaitable<void> {
      // Copied first, because Drop on the next line gives up the buffer that Data refers to.
      std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
      p->Drop();
      (void)co_await p->WriteBackTo(data, from);
      (void)self->answered.TrySend(p);
    }(shared_from_this(), std::move(p), NetAddr("udp", AddrPort(m->DstIP, m->DstPort))));
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

// The pooled arrays handed out and not returned, per size class.
std::vector<int64_t> PooledInUse() {
  // A cast to a reference throws if the shared allocator is of another type, so the counts cannot
  // silently come from the wrong place.
  auto& pool = dynamic_cast<common::pool::defaultAllocator&>(common::pool::Shared());
  std::vector<int64_t> n;
  // Kept apart by size class, so an array held in one class is not hidden by one returned in
  // another.
  for (int i = 0; i < common::pool::kClassCount; ++i) n.push_back(pool.InUse(i));
  return n;
}

// Opens nine sessions, lets them fall idle and compares the pool's counts from before and after;
// then checks that the timeout still works and what becomes of late replies.
TEST(ShadowsocksServer, IdleSessionsHoldNoPooledBufferAndStillTimeOut) {
  FakeSteady clock;
  for (std::string cipher : {"none", "aes-128-gcm", "2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto t = std::make_shared<AnsweringTunnel>();
    auto l = New(inbound::ListenConfig(), Record(cipher, PasswordOf(cipher)), t, {});
    ASSERT_TRUE(l) << ErrorOf(l);
    auto service = Ours(*l)->Service();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      const NetAddr to("udp", *AddrPort::Parse("192.0.2.1:7"));
      std::vector<UDPClient> clients;
      std::vector<constant::UDPPacketPtr> kept;
      // A datagram and its answer; afterwards nothing of it is on its way anywhere.
      auto exchange = [&](UDPClient& c, std::string text) -> awaitable<bool> {
        if (!co_await c.pc->WriteTo(AsBytes(text), to)) co_return false;
        // Waiting for the tunnel to finish, and then for the reply, leaves no buffer in transit
        // when the pool is counted.
        auto p = co_await NextOf(t->answered);
        if (!p) co_return false;
        // Holding the packets allows late replies further down, and it shows that a held packet
        // ties up no pooled array once its data was dropped.
        kept.push_back(*p);
        co_return co_await ReadReply(*c.pc) == text;
      };
      // The first session, so that what the socket's reading holds is counted before.
      auto first = NewUDPClient(UDPAddr(**l), cipher);
      EXPECT_TRUE(first);
      if (!first) co_return;
      clients.push_back(*first);
      EXPECT_TRUE(co_await exchange(clients[0], "first"));
      const auto before = PooledInUse();
      // Texts differ by client and round: client 1 sends d10 to d12, client 8 sends d80 to d82. A
      // reply that went to the wrong client would not match.
      for (int i = 1; i <= 8; ++i) {
        auto c = NewUDPClient(UDPAddr(**l), cipher);
        EXPECT_TRUE(c);
        if (!c) co_return;
        clients.push_back(*c);
        // A few datagrams each, so the session has sent and received more than once.
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(co_await exchange(clients.back(), "d" + std::to_string(10 * i + k)));
      }
      // The first session and the eight from the loop.
      EXPECT_EQ(service->Sessions(), 9u) << cipher;
      EXPECT_EQ(PooledInUse(), before) << cipher << ": idle sessions hold pooled buffers";

      // The timeout still ends them: the first one is used again after 200 s, the others not.
      clock.now += 200s;
      EXPECT_TRUE(co_await exchange(clients[0], "again"));
      // Now 300 s idle for the eight others and 100 s for the first client, so a single session
      // remains.
      clock.now += 100s;
      service->SweepIdle();
      EXPECT_EQ(service->Sessions(), 1u) << cipher;
      // A reply the tunnel still tries for an ended session goes nowhere.
      const NetAddr from("udp", *AddrPort::Parse("192.0.2.1:7"));
      EXPECT_FALSE(co_await kept.at(1)->WriteBackTo(AsBytes("late"), from)) << cipher;
      // The last kept packet is the "again" of the first client, whose session is still open;
      // kept.at(1) above belongs to the second client, whose session has ended.
      EXPECT_TRUE(co_await kept.back()->WriteBackTo(AsBytes("late but alive"), from)) << cipher;
      EXPECT_EQ(co_await ReadReply(*clients[0].pc), "late but alive") << cipher;
      // Enough to end the first session whether or not the late reply counted as use.
      clock.now += 300s;
      service->SweepIdle();
      EXPECT_EQ(service->Sessions(), 0u) << cipher;
      // A client of an ended session starts a new one.
      EXPECT_TRUE(co_await exchange(clients[3], "new session"));
      EXPECT_EQ(service->Sessions(), 1u) << cipher;
      for (auto& c : clients) (void)c.pc->Close();
    })) << cipher;
    EXPECT_TRUE((*l)->Close());
  }
}

// A client socket that keeps the datagrams written to it.
class SentDatagrams final : public PacketConn {
 public:
  // Nothing arrives on this socket; a reader gets an error at once instead of waiting.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrNetClosing; }
  // Reports the whole datagram as sent, so the sender sees success without a network.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override {
    sent.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 40000)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<std::vector<uint8_t>> sent;
};

// Remembers the sessions it was given without keeping them.
class SessionWatcher final : public method::ServiceHandler {
 public:
  awaitable<Result<void>> NewConnection(Context, ConnPtr, method::ServiceMetadata) override {
    co_return NewError("no streams here");
  }
  void NewPacket(Context, method::PacketSessionPtr s, common::buf::Buffer payload, method::ServiceMetadata m) override {
    // Found by the client's address and port as text. The pointer is weak, so it expires as soon
    // as the service and the test have both let go.
    sessions[m.source.String()] = s;
    // The bytes are copied, since the payload's buffer ends with this call.
    payloads.emplace_back(payload.Bytes().begin(), payload.Bytes().end());
  }
  std::map<std::string, std::weak_ptr<method::PacketSession>> sessions;
  std::vector<std::vector<uint8_t>> payloads;
};

// Drives the service without sockets to see when a session object is really released, not just
// removed from the count.
TEST(ShadowsocksServer, EndedSessionsAreFreed) {
  for (std::string cipher : {"aes-256-gcm", "2022-blake3-aes-256-gcm"}) {
    SteadyTime now = SteadyTime() + 1h;
    method::ServiceOptions o;
    // The service reads the test's variable through this reference; now is declared before the
    // service and so outlives it.
    o.steadyNow = [&now] { return now; };
    o.sweepEvery = Duration::zero();
    auto watcher = std::make_shared<SessionWatcher>();
    auto service = method::NewService(cipher, PasswordOf(cipher), watcher, o);
    ASSERT_TRUE(service) << service.error().Message();
    auto m = method::CreateMethod(cipher, PasswordOf(cipher), {});
    ASSERT_TRUE(m);
    // wire collects what the client sends, and socket collects what the service writes back to
    // clients.
    auto wire = std::make_shared<SentDatagrams>();
    auto socket = std::make_shared<SentDatagrams>();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      const NetAddr to("udp", *AddrPort::Parse("192.0.2.1:7"));
      auto pc = (*m)->DialPacketConn(wire, NetAddr("udp", *AddrPort::Parse("127.0.0.1:8388")));
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      // The client's datagrams, each delivered as if from client port a or b.
      auto deliver = [&](uint16_t port, std::string text) -> awaitable<void> {
        (void)co_await (*pc)->WriteTo(AsBytes(text), to);
        const auto& d = wire->sent.back();
        // The service takes ownership of a buffer, so the stored datagram is copied into one from
        // the pool, leaving the copy in wire as it was.
        auto b = common::buf::Buffer::FromPool(d.size());
        b.Write(d);
        (*service)->NewPacket(Context(), socket, std::move(b),
                              {"shadowsocks", NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), port)), {}});
      };
      co_await deliver(1001, "a");
      co_await deliver(1002, "b");
      // Both datagrams come from one client object. Two sessions show that the source port tells
      // them apart.
      EXPECT_EQ((*service)->Sessions(), 2u);
      EXPECT_EQ(watcher->payloads.size(), 2u);
      // b's session is held (as a tunnel's flow would hold it) until after it ended.
      auto heldB = watcher->sessions["127.0.0.1:1002"].lock();
      EXPECT_TRUE(heldB);
      // Port 1001 is used again at 299 s; one second later port 1002 has been idle for 300 s and
      // 1001 for one, so the sweep ends just the second.
      now += 299s;
      co_await deliver(1001, "a again");
      now += 1s;
      (*service)->SweepIdle();
      EXPECT_EQ((*service)->Sessions(), 1u) << cipher;
      if (heldB) {
        // Holding the pointer keeps the object but not the session: it is marked closed and
        // refuses to write.
        EXPECT_TRUE(heldB->Closed());
        EXPECT_FALSE(co_await heldB->WriteTo(AsBytes("late"), to)) << cipher;
      }
      // This was the last strong pointer if the service kept none, which the next check confirms.
      heldB.reset();
      EXPECT_TRUE(watcher->sessions["127.0.0.1:1002"].expired()) << cipher << ": an ended session was kept";
      auto a = watcher->sessions["127.0.0.1:1001"].lock();
      EXPECT_TRUE(a && !a->Closed());
      if (a) {
        // Counted before the write, so that exactly one datagram is seen going out to the client.
        const size_t sent = socket->sent.size();
        EXPECT_TRUE(co_await a->WriteTo(AsBytes("answer"), to)) << cipher;
        EXPECT_EQ(socket->sent.size(), sent + 1);
      }
      // Given up before the service closes; otherwise this pointer would keep the session alive
      // and the final check would fail.
      a.reset();
      (*service)->Close();
      EXPECT_EQ((*service)->Sessions(), 0u);
      EXPECT_TRUE(watcher->sessions["127.0.0.1:1001"].expired()) << cipher;
    })) << cipher;
  }
}

// Sends a recorded datagram again from the same port and expects the tunnel to see it once.
TEST(ShadowsocksServer, RepeatedDatagramsAreDropped) {
  for (std::string cipher : {"aes-128-gcm", "2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto t = std::make_shared<FakeTunnel>();
    auto l = New(inbound::ListenConfig(), Record(cipher, PasswordOf(cipher)), t, {});
    ASSERT_TRUE(l) << ErrorOf(l);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto c = NewUDPClient(UDPAddr(**l), cipher);
      EXPECT_TRUE(c);
      if (!c) co_return;
      const NetAddr to("udp", *AddrPort::Parse("192.0.2.1:7"));
      (void)co_await c->pc->WriteTo(AsBytes("once"), to);
      // Waits until the original has passed, so the copy is surely the second to arrive.
      EXPECT_TRUE(co_await NextOf(t->udp));
      // The very same datagram again, from the same port.
      auto copy = c->raw->written.at(0);
      (void)co_await c->raw->WriteTo(copy, NetAddr("udp", UDPAddr(**l)));
      EXPECT_FALSE(co_await NextOf(t->udp, 1s)) << cipher << ": the repeat reached the tunnel";
      (void)co_await c->pc->WriteTo(AsBytes("twice"), to);
      // Reading "twice" next shows that dropping the repeat did not disturb the session and that
      // no copy was queued late.
      auto next = co_await NextOf(t->udp);
      EXPECT_TRUE(next);
      if (next) EXPECT_EQ(std::string(next->data.begin(), next->data.end()), "twice");
      (void)c->pc->Close();
    })) << cipher;
    EXPECT_TRUE((*l)->Close());
  }
}

// Feeds ids to one window in sequence, so each result depends on the steps before it.
TEST(ShadowsocksServer, PacketIdWindow) {
  method::PacketWindow w;
  struct Step {
    uint64_t id;
    bool accepted;
  };
  const uint64_t W = method::kPacketWindow;
  // An id is refused if seen before or if it lies W or more below the highest. After W + 4, id 4
  // is exactly W behind and refused although new, 5 was seen, and 6 is W - 2 behind and accepted.
  // After 10 * W the lowest accepted id is 9 * W + 1; 10 * W + 2 moves that up, so 9 * W + 2 is
  // then too old. 10 * W + 1 comes late but inside the window, and only once.
  const Step steps[] = {
      {0, true},          {0, false},         {5, true},      {3, true},           {3, false},
      {W + 4, true},      {4, false},         {5, false},     {6, true},           {W + 4, false},
      {10 * W, true},     {9 * W, false},     {9 * W + 1, true}, {10 * W - 1, true}, {10 * W + 2, true},
      {10 * W + 1, true}, {10 * W + 1, false}, {9 * W + 2, false},
  };
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.id), s.accepted) << s.id;
}

// Shows how long a salt is remembered, with generations of four so that they fill up quickly.
TEST(ShadowsocksServer, SaltGenerationsRotate) {
  method::SaltFilter f(4);
  // Sixteen equal bytes, so each number stands for a different salt.
  auto salt = [](int i) { return std::vector<uint8_t>(16, uint8_t(i)); };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.Add(salt(i)));
  // A refused salt takes up no room: after these four repeats the next generation still has space
  // for 4 to 7.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.Add(salt(i)));
  // Four more fill a second generation; the first four are still remembered.
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(f.Add(salt(i)));
  EXPECT_FALSE(f.Add(salt(0)));
  // The ninth starts a third generation: the oldest four are forgotten.
  EXPECT_TRUE(f.Add(salt(8)));
  // Salt 1 went with the oldest generation and is taken as new. 5 is in the previous generation
  // and 8 in the current one, so both are still refused.
  EXPECT_TRUE(f.Add(salt(1)));
  EXPECT_FALSE(f.Add(salt(5)));
  EXPECT_FALSE(f.Add(salt(8)));
}

// ---- the kinds ----

Result<kinds::InboundListenerPtr> Parse(const std::string& yaml) {
  // The kind is looked up by the entry's type, so Install must have run before this is called.
  auto v = common::structure::LoadYAML(yaml);
  if (!v) return v.error();
  return manager::ParseListener(v->AsMap());
}

// Covers the "shadowsocks" kind from its text form to a running server, including which mistakes
// show at parsing and which at starting.
TEST(ShadowsocksKinds, UDPByDefaultAndEveryAddressTwice) {
  Install();
  auto t = std::make_shared<FakeTunnel>();
  const uint16_t a = dialer::FreePort();
  auto l = Parse("{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(a) +
                 ", password: pw, cipher: aes-128-gcm}");
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE((*l)->Listen(t));
  const std::string A = "127.0.0.1:" + std::to_string(a);
  // With a fixed port, TCP and UDP have the same address, so it is listed once for each.
  EXPECT_EQ((*l)->Address(), A + "," + A);
  EXPECT_TRUE((*l)->Close());

  auto tcpOnly = Parse("{name: ss-in, type: shadowsocks, port: 0, udp: false, password: pw, cipher: aes-128-gcm}");
  ASSERT_TRUE(tcpOnly) << tcpOnly.error().Message();
  ASSERT_TRUE((*tcpOnly)->Listen(t));
  // One address over TCP alone leaves nothing to separate with a comma.
  EXPECT_EQ((*tcpOnly)->Address().find(','), std::string::npos) << (*tcpOnly)->Address();
  EXPECT_TRUE((*tcpOnly)->Close());

  // Without a cipher the entry is refused while parsing, before a listener exists.
  auto missing = Parse("{name: ss-in, type: shadowsocks, port: 0, password: pw}");
  EXPECT_FALSE(missing);
  // The wrong mode passes parsing and is found only when Listen reaches New.
  auto obfs = Parse("{name: ss-in, type: shadowsocks, port: 0, password: pw, cipher: aes-128-gcm, "
                    "simple-obfs: {enable: true, mode: HTTP}}");
  ASSERT_TRUE(obfs);
  auto started = (*obfs)->Listen(t);
  EXPECT_EQ(started ? "" : started.error().Message(), "unsupported simple obfs mode: HTTP");
}

// Checks which versions the "snell" kind accepts, what it makes of a missing one, and that the
// server is taken from its slot.
TEST(ShadowsocksKinds, SnellVersions) {
  Install();
  struct Case {
    std::string version;  // empty: the key is absent
    std::string error;
  };
  const Case cases[] = {{"", ""},  {"0", ""}, {"4", ""}, {"5", ""}, {"1", ""},
                        {"6", "snell inbound version 6 is not supported"},
                        {"-1", "snell inbound version -1 is not supported"}};
  std::vector<kinds::InboundListenerPtr> built;
  for (const auto& c : cases) {
    std::string yaml = "{name: sn, type: snell, port: 0, psk: key";
    // An empty version leaves the key out of the text entirely, which is a different case from
    // writing 0.
    if (!c.version.empty()) yaml += ", version: " + c.version;
    yaml += "}";
    auto l = Parse(yaml);
    EXPECT_EQ(l ? "" : l.error().Message(), c.error) << c.version;
    if (l) built.push_back(*l);
  }
  // Refused entries are not stored, so the indices follow the accepted cases: 0 is the absent
  // version, 1 is "0", 2 is "4" and 3 is "5".
  ASSERT_GE(built.size(), 3u);
  // Absent, 0 and 4 all run as 4.
  EXPECT_TRUE(built[0]->Config()->Equal(*built[1]->Config()));
  EXPECT_TRUE(built[0]->Config()->Equal(*built[2]->Config()));
  EXPECT_FALSE(built[0]->Config()->Equal(*built[3]->Config()));
  // The Snell server itself comes through its slot.
  auto t = std::make_shared<FakeTunnel>();
  // Install provides the kind but no Snell server, so starting fails although parsing worked.
  auto r = built[0]->Listen(t);
  EXPECT_EQ(r ? "" : r.error().Message(), "snell server is not available in this build");
  config::SnellServer seen;
  kinds::SetSnellConstructor([&](const inbound::ListenConfig&, TunnelPtr, inbound::Additions additions,
                                 config::SnellServer s) -> Result<kinds::MultiAddrListenerPtr> {
    seen = s;
    EXPECT_EQ(additions.size(), 3u);
    return NewError("fake snell");
  });
  // The same listener as before now reaches the fake, so the slot is read at each start and not
  // when the entry is parsed.
  r = built[0]->Listen(t);
  EXPECT_EQ(r ? "" : r.error().Message(), "fake snell");
  // The entry had no version and no UDP setting; the record handed on carries 4 and UDP on.
  EXPECT_EQ(seen.Version, 4);
  EXPECT_EQ(seen.Psk, "key");
  EXPECT_TRUE(seen.UDP);
  // The fake refers to local variables of this test and must not stay in the slot.
  kinds::SetSnellConstructor({});
}

}  // namespace
}  // namespace engine::listener::shadowsocks
