// DialQuic and quicNetConn: the five texts of the stream operations, a failed handshake's
// socket closed, and a dial to the quic-go peer that keeps exactly the one socket it opened.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/transport/tuic/common/dial.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::tuic::common {
namespace {

using namespace std::chrono_literals;
namespace quic = component::quic;

// Null handles are enough because the five refused operations return their errors without touching
// them; Close and the address getters would dereference conn_.
TEST(QuicNetConn, StreamOperationsRefused) {
  quicNetConn c(nullptr, nullptr);
  uint8_t b[4];
  struct Case {
    const char* what;
    Error got;
    const char* want;
  };
  // Both start as errors with an empty text, so a call that did not run would fail the comparison
  // below instead of passing unnoticed.
  Result<size_t> r = NewError(""), w = NewError("");
  RunUntilComplete([&]() -> awaitable<void> {
    r = co_await c.Read(b);
    w = co_await c.Write(b);
  });
  const Case cases[] = {
      {"Read", r.error(), "should not call Read on quicNetConn"},
      {"Write", w.error(), "should not call Write on quicNetConn"},
      {"SetDeadline", c.SetDeadline(SteadyTime()).error(), "should not call SetDeadline on quicNetConn"},
      {"SetReadDeadline", c.SetReadDeadline(SteadyTime()).error(), "should not call SetReadDeadline on quicNetConn"},
      {"SetWriteDeadline", c.SetWriteDeadline(SteadyTime()).error(), "should not call SetWriteDeadline on quicNetConn"},
  };
  for (const auto& cs : cases) EXPECT_EQ(cs.got.Message(), cs.want) << cs.what;
}

// A packet conn that notes its Close.
class NotedPacketConn final : public PacketConn {
 public:
  // closes points at a counter owned by the dialer, so the dialer must outlive the packet conns it
  // hands out.
  NotedPacketConn(PacketConnPtr inner, int* closes) : inner_(std::move(inner)), closes_(closes) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return inner_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr a) override { return inner_->WriteTo(b, std::move(a)); }
  // Counts sockets closed: a second Close of the same one is not counted.
  Result<void> Close() override {
    if (!closed_) ++*closes_;
    closed_ = true;
    return inner_->Close();
  }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }

 private:
  PacketConnPtr inner_;
  int* closes_;
  bool closed_ = false;
};

// Stands in for an adapter and counts the sockets opened and closed through it. Stream dials are
// refused, since DialQuic asks for packet sockets.
class CountingDialer final : public constant::Dialer {
 public:
  int listens = 0, closes = 0;
  AddrPort last;
  awaitable<Result<ConnPtr>> DialContext(Context, std::string, std::string) override { co_return ErrUnsupported; }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort r) override {
    // Counted before the socket is made, so a listen that fails is counted as an attempt too.
    listens++;
    last = r;
    // The local socket takes the loopback address of the remote's family, with a port picked by
    // the system. Unmap makes an IPv4 address written in IPv6 form count as IPv4.
    auto u = ListenUDP(AddrPort(r.Addr().Unmap().Is4() ? IP::V4(127, 0, 0, 1) : IP::MustParse("::1"), 0));
    if (!u) co_return u.error();
    co_return std::make_shared<NotedPacketConn>(*u, &closes);
  }
};

std::shared_ptr<component::tls::utls::Config> TLS() {
  auto c = std::make_shared<component::tls::utls::Config>();
  c->server_name = "localhost";
  // The certificate is made afresh by each test that starts a peer, so its chain is not checked.
  c->insecure_skip_verify = true;
  c->next_protos = {"zup-test"};
  return c;
}

// With no peer to answer, the handshake can only time out. The attempt must then close the socket
// it opened and hand the timeout error through the engine dialer in a form that As still finds.
TEST(DialQuic, FailedHandshakeClosesItsSocket) {
  auto pd = std::make_shared<CountingDialer>();
  const uint16_t port = zup::interop::dialer::FreePort();  // nobody answers there
  quic::Config cfg;
  // A short timeout lets the dial fail well inside the 20 s allowed for the whole run.
  cfg.handshake_idle_timeout = 500ms;
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto r = co_await DialQuic(Context(), "127.0.0.1:" + std::to_string(port), {}, pd, TLS(), cfg, {});
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(As<quic::IdleTimeoutError>(r.error()), nullptr) << r.error().Message();
    }
  }));
  EXPECT_EQ(pd->listens, 1);
  // One conn counts its Close once, so with a single listen this amounts to exactly one closed
  // socket.
  EXPECT_GE(pd->closes, 1);
  // ListenPacket is given the remote address, so the port it saw must be the one dialed.
  EXPECT_EQ(pd->last.Port(), port);
}

// The address has no port, so the dial must fail before the packet dialer is asked for a socket.
TEST(DialQuic, NotAnAddress) {
  auto pd = std::make_shared<CountingDialer>();
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto r = co_await DialQuic(Context(), "127.0.0.1", {}, pd, TLS(), {}, {});
    EXPECT_FALSE(r);
  }));
  EXPECT_EQ(pd->listens, 0);
}

// Tells whether a peer is up by trying to take its UDP port on IPv4 loopback; a bind that fails is
// read as "bound". The probe socket is closed at once, so a free port stays free for the peer that
// is starting.
bool PortBound(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return bound;
}

// A dial to one address must open one socket and leave it open for the caller. The test then uses
// a stream, closes the pair and checks the recorded reason.
TEST(DialQuic, ToThePeerKeepsOneSocket) {
  const char* peer_path = std::getenv("ZUP_QUIC_PEER");
  ZUP_NEED_PEER(peer_path && access(peer_path, X_OK) == 0, "the QUIC Go peer was not built (package golang-go)");
  zup::interop::dialer::TempDir dir;
  auto cert = zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr);
  const uint16_t port = zup::interop::dialer::FreePort();
  std::string why;
  auto peer = zup::interop::dialer::Peer::Start(
      {peer_path, "-addr", "127.0.0.1:" + std::to_string(port), "-cert", dir.Write("c.pem", cert.cert_pem), "-key",
       dir.Write("k.pem", cert.key_pem)},
      [port] { return PortBound(port); }, "the UDP port bound", dir.path() + "/peer.log", &why);
  ZUP_NEED_PEER(peer != nullptr, why);
  auto pd = std::make_shared<CountingDialer>();
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // Twenty bytes is the longest connection ID that QUIC version 1 allows, so the option is tried
    // at its upper end.
    auto r = co_await DialQuic(Context(), "127.0.0.1:" + std::to_string(port), {}, pd, TLS(), {},
                               {.Early = false, .ConnectionIDLength = 20});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) co_return;
    auto& [pc, conn] = *r;
    EXPECT_TRUE(pc && conn);
    auto st = co_await conn->OpenStreamSync(Context());
    EXPECT_TRUE(st);
    if (!st) co_return;
    // Three bytes go out and two are read back; the reply must begin with 'h', the second byte
    // sent.
    const uint8_t msg[] = {'e', 'h', 'i'};
    EXPECT_TRUE(co_await (*st)->Write(msg));
    uint8_t back[2];
    EXPECT_TRUE(co_await ReadFull(**st, back));
    EXPECT_EQ(back[0], 'h');
    // The socket must still be open here: returning the pair and dropping the dialer's wrapper
    // must not have closed it.
    EXPECT_EQ(pd->closes, 0);
    // Closing the pair: code 0, then the socket.
    quicNetConn pair(conn, pc);
    EXPECT_TRUE(pair.Close());
    // The close reason is read once the connection reports that it is done; it must show code 0
    // and the local side as the one that closed.
    co_await conn->Done();
    const auto* a = As<quic::ApplicationError>(conn->CloseReason());
    EXPECT_TRUE(a && a->code == 0 && !a->remote) << conn->CloseReason().Message();
  }));
  EXPECT_EQ(pd->listens, 1);
  // Closing the pair must have closed the one socket the dialer handed out.
  EXPECT_GE(pd->closes, 1);
}

// A name with an IPv4 and an IPv6 loopback address.
class DualStackResolver final : public component::resolver::Resolver {
 public:
  void ClearCache() override {}
  awaitable<Result<component::resolver::Msg>> ExchangeContext(Context, component::resolver::Msg) override {
    co_return ErrUnsupported;
  }
  // "Invalid" answers whether the resolver may be used.
  bool Invalid() const override { return true; }
  // The answer ignores the name, so the test's host name needs no real DNS. The IPv4 and IPv6
  // lookups each return their half of this list.
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string) override {
    co_return std::vector<IP>{IP::V4(127, 0, 0, 1), IP::MustParse("::1")};
  }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string) override {
    co_return std::vector<IP>{IP::V4(127, 0, 0, 1)};
  }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string) override {
    co_return std::vector<IP>{IP::MustParse("::1")};
  }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return ErrUnsupported; }
};

// A name with two addresses makes two attempts compete. One pair must come back usable, and the
// other attempt must give up its socket without harming the one kept.
TEST(DialQuic, DualStackNameKeepsOneConnection) {
  const char* peer_path = std::getenv("ZUP_QUIC_PEER");
  ZUP_NEED_PEER(peer_path && access(peer_path, X_OK) == 0, "the QUIC Go peer was not built (package golang-go)");
  zup::interop::dialer::TempDir dir;
  auto cert = zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr);
  const uint16_t port = zup::interop::dialer::FreePort();
  std::string why;
  // One dual-stack socket answers both families.
  auto peer = zup::interop::dialer::Peer::Start(
      {peer_path, "-addr", "[::]:" + std::to_string(port), "-cert", dir.Write("c.pem", cert.cert_pem), "-key",
       dir.Write("k.pem", cert.key_pem)},
      [port] { return PortBound(port); }, "the UDP port bound", dir.path() + "/peer.log", &why);
  ZUP_NEED_PEER(peer != nullptr, why);
  auto pd = std::make_shared<CountingDialer>();
  // IPv6 answers are used only when the engine allows them; put the setting back after.
  const bool was = component::resolver::DisableIPv6();
  component::resolver::SetDisableIPv6(false);
  // A destructor puts the setting back even when the ASSERT below returns from the test early.
  struct Restore {
    bool v;
    ~Restore() { component::resolver::SetDisableIPv6(v); }
  } restore{was};
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    std::vector<component::dialer::Option> opts = {component::dialer::WithResolver(std::make_shared<DualStackResolver>())};
    auto r = co_await DialQuic(Context(), "quic.test:" + std::to_string(port), opts, pd, TLS(), {}, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) co_return;
    auto& [pc, conn] = *r;
    // Both families were tried; the attempt that lost is closed, socket and all, once it ends.
    for (int i = 0; i < 100 && pd->listens == 2 && pd->closes == 0; i++) co_await SleepFor(50ms);
    // The wait above lasts at most 100 * 50 ms = 5 s and ends at once if there were not two
    // attempts. Tearing down the loser must not have closed the connection that was returned.
    EXPECT_FALSE(conn->CloseReason()) << conn->CloseReason().Message();
    auto st = co_await conn->OpenStreamSync(Context());
    EXPECT_TRUE(st);
    if (st) {
      // A round trip after the loser is gone shows that the kept connection still works, beyond
      // having no close reason.
      const uint8_t msg[] = {'e', 'o', 'k'};
      EXPECT_TRUE(co_await (*st)->Write(msg));
      uint8_t back[2];
      EXPECT_TRUE(co_await ReadFull(**st, back));
    }
    EXPECT_EQ(pd->listens, 2) << "one attempt per family";
    // This must be checked before the cleanup below, which closes the kept socket and would raise
    // the count to 2.
    EXPECT_EQ(pd->closes, 1) << "the losing attempt's socket is closed, the kept one's is not";
    (void)conn->CloseWithError(0, "");
    co_await conn->Done();
    (void)pc->Close();
  }));
}

}  // namespace
}  // namespace engine::transport::tuic::common
