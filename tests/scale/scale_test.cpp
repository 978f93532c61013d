// The memory mechanics behind the engine's figures at scale, on real loopback sockets: a
// relayed pair that has gone quiet holds no splice pipe and no pooled I/O buffer (whatever
// path its copies took), and a connection abandoned half-way is closed on both sides and
// leaves the tracker once the relay's time-out passes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/rules/common/parse.h"
#include "core/engine/rules/parser.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/statistic/manager.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::scale_test {
namespace {

using namespace std::chrono_literals;
namespace socks5 = transport::socks5;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Stream-sized pooled arrays handed out and not returned.
int64_t StreamBuffersInUse() {
  auto& pool = dynamic_cast<common::pool::defaultAllocator&>(common::pool::Shared());
  return pool.InUse(common::pool::ClassIndex(common::buf::kBufferSize)) +
         pool.InUse(common::pool::ClassIndex(common::buf::kBufferSize * 2));
}

size_t Tracked() { return tunnel::statistic::GlobalManager().Snapshot().Connections.size(); }

// Polls `cond` on the loop until it holds or `limit` passes; whether it held.
awaitable<bool> Eventually(std::function<bool()> cond, Duration limit = 5s) {
  const auto until = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() >= until) co_return false;
    co_await SleepFor(5ms);
  }
  co_return true;
}

awaitable<std::string> ReadExactly(ConnPtr c, size_t n) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < n) {
    auto r = co_await c->Read(std::span<uint8_t>(buf, std::min(sizeof buf, n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  co_return out;
}

// Accepts connections and keeps them for the test; each is read and written by the test.
struct Server {
  std::shared_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  std::shared_ptr<Channel<TCPConnPtr>> accepted = std::make_shared<Channel<TCPConnPtr>>(16);
  uint16_t Port() const { return ln->Addr().Port(); }
  static awaitable<void> Run(std::shared_ptr<TCPListener> ln, std::shared_ptr<Channel<TCPConnPtr>> out) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      co_await out->Send(*c);
    }
  }
  void Start() { Spawn(Run(ln, accepted)); }
  awaitable<TCPConnPtr> Next() {
    auto c = co_await accepted->Receive();
    co_return c ? *c : nullptr;
  }
};

// The mixed port with the real tunnel behind it, routing everything to the real DIRECT.
class ScaleTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    listener::inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
    listener::inbound::SetDisAllowedIPs({});
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::SetFindProcessMode(component::process::FindProcessMode::kOff);
    auto table = std::make_shared<tunnel::ProxyTable>();
    (*table)["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel::UpdateProxies(table);
    auto p = rules::common::ParseRulePayload("MATCH,DIRECT", true);
    auto rule = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
    ASSERT_TRUE(rule.has_value());
    tunnel::UpdateRules(std::make_shared<std::vector<tunnel::RulePtr>>(std::vector<tunnel::RulePtr>{*rule}), nullptr);
    tunnel::OnRunning();
    auto l = listener::mixed::New("127.0.0.1:0", tunnel::DefaultTunnel());
    ASSERT_TRUE(l.has_value());
    mixed_ = *l;
    mixedPort_ = AddrPort::Parse(mixed_->Address())->Port();
  }
  void TearDown() override {
    if (mixed_) (void)mixed_->Close();
    tunnel::internal::SetTCPRelayTimeouts(30min, 60s);
  }

  // A client through the mixed port's SOCKS5 to 127.0.0.1:port.
  awaitable<ConnPtr> Connect(uint16_t port) {
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), mixedPort_));
    if (!c) co_return nullptr;
    auto r = co_await socks5::ClientHandshake(**c, socks5::ParseAddr("127.0.0.1:" + std::to_string(port)),
                                              socks5::kCmdConnect, std::nullopt);
    if (!r) co_return nullptr;
    co_return ConnPtr(*c);
  }

  listener::http::ListenerPtr mixed_;
  uint16_t mixedPort_ = 0;
};

// A layer that changes what is written (so no copy may write around it) and reads through.
class FlipLayer final : public common::buf::WrapperConn<> {
 public:
  using WrapperConn::WrapperConn;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    std::vector<uint8_t> out(b.begin(), b.end());
    for (auto& x : out) x ^= 0x5a;
    co_return co_await c_->Write(out);
  }
  bool WriterReplaceable() const override { return false; }
};

std::string Flipped(std::string s) {
  for (auto& c : s) c = char(c ^ 0x5a);
  return s;
}

// Each pair moves bytes both ways, then goes quiet: it must hold nothing. While its far end
// refuses to read, the same pair does hold its pipe or buffer (the measure sees it).
TEST_F(ScaleTunnel, QuietPairsHoldNoPipeAndNoBuffer) {
  struct Case {
    const char* name;
    bool through_tunnel;  // the mixed port, the tunnel, its tracker and DIRECT; else a bare relay
    bool flip;            // the far side's writer transforms, so the upload is copied through a buffer
  };
  const Case cases[] = {
      {"SOCKS5 through the tunnel to DIRECT (spliced both ways)", true, false},
      {"relay whose destination transforms (socket read into a buffer)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Server far;
      far.Start();
      const int64_t buffersBefore = StreamBuffersInUse();
      ConnPtr client;
      Server near;  // the bare relay's inbound side
      if (c.through_tunnel) {
        client = co_await Connect(far.Port());
      } else {
        near.Start();
        auto d = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), near.Port()));
        if (d) client = *d;
        auto in = co_await near.Next();
        auto out = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), far.Port()));
        if (in && out) {
          ConnPtr right = *out;
          if (c.flip) right = std::make_shared<FlipLayer>(common::buf::ToExtended(right));
          Spawn(common::net::Relay(in, right));
        }
      }
      EXPECT_TRUE(client);
      if (!client) co_return;
      auto server = co_await far.Next();
      EXPECT_TRUE(server);
      if (!server) co_return;

      const std::string up = "a request from the client", down = "and the server's answer";
      std::string want = up;
      if (c.flip) want = Flipped(up);
      (void)co_await client->Write(Bytes(up));
      std::string got = co_await ReadExactly(server, up.size());
      EXPECT_EQ(got, want);
      (void)co_await server->Write(Bytes(down));
      got = co_await ReadExactly(client, down.size());
      EXPECT_EQ(got, down);
      if (c.through_tunnel) {
        EXPECT_EQ(Tracked(), 1u);
      }

      EXPECT_TRUE(co_await Eventually([&] {
        return common::net::SplicePipesInUse() == 0 && StreamBuffersInUse() == buffersBefore;
      })) << "pipes " << common::net::SplicePipesInUse() << ", stream buffers " << StreamBuffersInUse() - buffersBefore;

      // The control: 16 MiB toward a far end that does not read stall in the pair.
      auto flood = [](ConnPtr c) -> awaitable<void> {
        std::vector<uint8_t> big(16 << 20, 'x');
        (void)co_await c->Write(big);
      };
      Spawn(flood(client));
      EXPECT_TRUE(co_await Eventually([&] {
        return c.flip ? StreamBuffersInUse() > buffersBefore : common::net::SplicePipesInUse() > 0;
      })) << "a stalled pair showed nothing held";
      (void)client->Close();
      (void)server->Close();
      EXPECT_TRUE(co_await Eventually([&] {
        return common::net::SplicePipesInUse() == 0 && StreamBuffersInUse() == buffersBefore && Tracked() == 0;
      }));
      (void)far.ln->Close();
      (void)near.ln->Close();
    }));
  }
}

// The relay that parks its waits moves large bodies both ways at once, byte for byte, and a
// clean end of one side reaches the other as a half-close while the answer still flows.
TEST_F(ScaleTunnel, ParkedRelayMovesBodiesAndPassesHalfClose) {
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Server far;
    far.Start();
    ConnPtr client = co_await Connect(far.Port());
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto server = co_await far.Next();
    EXPECT_TRUE(server);
    if (!server) co_return;
    std::string up(6 << 20, 0), down(5 << 20, 0);
    for (size_t i = 0; i < up.size(); i++) up[i] = char(i * 131 + i / 7);
    for (size_t i = 0; i < down.size(); i++) down[i] = char(i * 17 + i / 3);
    // Both bodies in flight together: each side writes in a task of its own while it reads.
    auto send = [](ConnPtr c, std::string body, bool close_write) -> awaitable<void> {
      (void)co_await c->Write(Bytes(body));
      if (close_write) (void)c->CloseWrite();
    };
    Spawn(send(client, up, true));
    Spawn(send(server, down, false));
    std::string atServer = co_await ReadExactly(server, up.size());
    std::string atClient = co_await ReadExactly(client, down.size());
    EXPECT_TRUE(atServer == up) << "upload differs (" << atServer.size() << " bytes)";
    EXPECT_TRUE(atClient == down) << "download differs (" << atClient.size() << " bytes)";
    // The client's half-close arrives as the server's end of stream; the server can still answer.
    uint8_t b[16];
    auto eof = co_await server->Read(b);
    EXPECT_TRUE(!eof && Is(eof.error(), ErrEOF));
    const std::string last = "after your end";
    (void)co_await server->Write(Bytes(last));
    std::string got = co_await ReadExactly(client, last.size());
    EXPECT_EQ(got, last);
    (void)server->Close();
    auto end = co_await client->Read(b);
    EXPECT_FALSE(end.has_value());
    EXPECT_TRUE(co_await Eventually([] { return Tracked() == 0 && common::net::SplicePipesInUse() == 0; }));
    (void)client->Close();
    (void)far.ln->Close();
  }));
}

// The inodes of this process's open sockets.
std::set<ino_t> SocketInodes() {
  std::set<ino_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st{};
    if (::stat(e.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) out.insert(st.st_ino);
  }
  return out;
}

ino_t InodeOf(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A client that sends half a body and then goes silent (or closes its sending side) to a
// server that never answers: the tunnel closes both of its sockets and drops the tracker
// when the idle (or half-close) time-out has passed since the last byte moved.
TEST_F(ScaleTunnel, AbandonedConnectionIsReleasedWithinTheTimeout) {
  struct Case {
    const char* name;
    bool close_write;  // the client shuts its sending side after the half body
    Duration idle, half_close;
  };
  const Case cases[] = {
      {"client silent, idle time-out", false, 400ms, 10s},
      {"client half-closed, half-close time-out", true, 10s, 400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::internal::SetTCPRelayTimeouts(c.idle, c.half_close);
    const Duration limit = c.close_write ? c.half_close : c.idle;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Server far;
      far.Start();
      const auto before = SocketInodes();
      ConnPtr client = co_await Connect(far.Port());
      EXPECT_TRUE(client);
      if (!client) co_return;
      auto server = co_await far.Next();
      EXPECT_TRUE(server);
      if (!server) co_return;
      const std::string half(100000, 'h');
      // The engine moves the last byte after this: its time-out runs from a later moment.
      const auto sentAt = SteadyClock::now();
      (void)co_await client->Write(Bytes(half));
      std::string got = co_await ReadExactly(server, half.size());
      EXPECT_EQ(got.size(), half.size());
      if (c.close_write) (void)client->CloseWrite();
      EXPECT_EQ(Tracked(), 1u);

      // The engine's own sockets: the accepted inbound and the dialled outbound.
      const ino_t mine[] = {InodeOf(std::dynamic_pointer_cast<TCPConn>(client)->NativeHandle()),
                            InodeOf(server->NativeHandle())};
      std::set<ino_t> engineSockets;
      for (ino_t i : SocketInodes()) {
        if (!before.contains(i) && i != mine[0] && i != mine[1]) engineSockets.insert(i);
      }
      EXPECT_EQ(engineSockets.size(), 2u);

      // Both peers see their end close: the client's read and the server's read end.
      uint8_t b[16];
      (void)client->SetReadDeadline(SteadyClock::now() + limit + 10s);
      auto cr = co_await client->Read(b);
      EXPECT_FALSE(cr.has_value());
      (void)server->SetReadDeadline(SteadyClock::now() + 10s);
      auto sr = co_await server->Read(b);
      EXPECT_FALSE(sr.has_value());
      if (!cr) {
        EXPECT_FALSE(IsTimeout(cr.error())) << "the engine never closed the client side";
      }
      const auto closed = SteadyClock::now();
      EXPECT_GE(closed - sentAt, limit) << "closed before the time-out";
      EXPECT_LT(closed - sentAt, limit + 5s);

      EXPECT_TRUE(co_await Eventually([] { return Tracked() == 0; }));
      const auto after = SocketInodes();
      for (ino_t i : engineSockets) EXPECT_FALSE(after.contains(i)) << "socket " << i << " still open";
      (void)client->Close();
      (void)server->Close();
      (void)far.ln->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::scale_test
