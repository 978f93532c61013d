#include "core/engine/component/loopback/loopback.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/engine/common/socket/tcp.h"

namespace engine::component::loopback {
namespace {

using namespace std::chrono_literals;

constant::Metadata From(IP src, uint16_t port, std::string host, uint16_t dport) {
  constant::Metadata m;
  m.SrcIP = src;
  m.SrcPort = port;
  m.Host = std::move(host);
  m.DstPort = dport;
  return m;
}

TEST(Loopback, StreamLoopRefusedUntilClosed) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    internal::SetDisabled(false);
    auto d = NewDetector();
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    uint16_t port = (*ln)->Addr().Port();
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    auto out = d.NewConn(*raw);
    // The layer sits right on the socket and hides nothing from copies.
    EXPECT_EQ(out->Upstream(), ConnPtr(*raw));
    EXPECT_TRUE(out->ReaderReplaceable());
    EXPECT_TRUE(out->WriterReplaceable());
    auto in = co_await (*ln)->Accept();
    // The inbound side sees our outgoing socket as its source.
    auto src = (*in)->RemoteAddr().AddrPortValue();
    AddrPort listener(IP::V4(127, 0, 0, 1), port);
    AddrPort elsewhere(IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port == 1 ? 2 : port - 1));
    struct Case {
      const char* name;
      IP ip;
      std::optional<AddrPort> in;   // where the request arrived
      std::optional<AddrPort> dst;  // where it was going, as an address
      std::string want;
    };
    const std::string refused = "reject loopback connection to: example.test:7890";
    const std::vector<Case> cases = {
        {"no arrival address", src.Addr(), {}, {}, refused},
        {"mapped source", IP::From16(src.Addr().As16()), {}, {}, refused},
        {"other source", IP::MustParse("10.0.0.1"), {}, {}, ""},
        {"arrived where our stream went", src.Addr(), listener, {}, refused},
        // Linux gives one local port to connections with different destinations: a client
        // of ours reusing our stream's local end is not our stream.
        {"same local end, other listener", src.Addr(), elsewhere, {}, ""},
        // Intercepted on its way (a TUN device): the destination names our stream's peer.
        {"intercepted on its way", src.Addr(), AddrPort(IP::V4(198, 18, 0, 1), 53), listener, refused},
        {"intercepted, other peer", src.Addr(), AddrPort(IP::V4(198, 18, 0, 1), 53), elsewhere, ""},
    };
    for (const auto& c : cases) {
      auto m = From(c.ip, src.Port(), "example.test", 7890);
      if (c.in) {
        m.InIP = c.in->Addr();
        m.InPort = c.in->Port();
      }
      if (c.dst) {
        m.DstIP = c.dst->Addr();
        m.DstPort = c.dst->Port();
      }
      auto r = d.CheckConn(m);
      std::string want = c.want;
      if (c.dst && !want.empty()) want = "reject loopback connection to: example.test:" + std::to_string(c.dst->Port());
      EXPECT_EQ(r ? "" : r.error().Message(), want) << c.name;
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrReject));
      }
    }
    // A half-close reaches the socket: the other end sees the end of the stream.
    EXPECT_TRUE(out->CloseWrite().has_value());
    uint8_t one[1];
    auto eof = co_await (*in)->Read(one);
    EXPECT_TRUE(!eof && Is(eof.error(), ErrEOF));
    EXPECT_TRUE(out->Close().has_value());
    EXPECT_TRUE(d.CheckConn(From(src.Addr(), src.Port(), "example.test", 7890)).has_value());
    // A second close does not run the callback again.
    (void)out->Close();
  }));
}

// A stream whose two ends are given, so that streams sharing a local end can be made.
class EndsConn final : public Conn {
 public:
  EndsConn(AddrPort local, AddrPort remote) : local_("tcp", local), remote_("tcp", remote) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override {
    closes++;
    return Ok();
  }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  int closes = 0;

 private:
  NetAddr local_, remote_;
};

// Streams are entered in the detector at the first check after they were made: every check
// must still see exactly the live ones, whether a stream closed before any check, after
// one, twice, or had its layer dropped unclosed (its socket may live on under a relay).
TEST(Loopback, StreamsSeenByEveryCheck) {
  internal::SetDisabled(false);
  auto d = NewDetector();
  const IP lo = IP::V4(127, 0, 0, 1);
  auto at = [&](uint16_t port) { return AddrPort(lo, port); };
  std::map<std::string, ConnPtr> live;
  std::map<std::string, std::shared_ptr<EndsConn>> sockets;
  auto make = [&](const std::string& name, uint16_t local, uint16_t remote) {
    auto raw = std::make_shared<EndsConn>(at(local), at(remote));
    sockets[name] = raw;
    live[name] = d.NewConn(raw);
  };
  // A request from a local port, arriving at the given port (0: no arrival address).
  auto refused = [&](uint16_t from, uint16_t arrived) {
    auto m = From(lo, from, "example.test", 80);
    if (arrived != 0) {
      m.InIP = lo;
      m.InPort = arrived;
    }
    return !d.CheckConn(m).has_value();
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    uint16_t from, arrived;
    bool want_refused;
  };
  const std::vector<Step> steps = {
      {"closed before any check",
       [&] {
         make("a", 40001, 80);
         make("b", 40002, 80);
         make("c", 40001, 81);  // the same local end as a, another destination
         (void)live["b"]->Close();
       },
       40002, 0, false},
      {"live, never checked before", [] {}, 40001, 0, true},
      {"live stream's own destination", [] {}, 40001, 80, true},
      {"one of two streams on a local end closed",
       [&] { (void)live["a"]->Close(); },
       40001, 0, true},
      {"the closed one's destination", [] {}, 40001, 80, false},
      {"the other one's destination", [] {}, 40001, 81, true},
      {"closed twice counts once",
       [&] {
         make("e", 40003, 80);
         make("f", 40003, 82);
         (void)refused(1, 0);  // enters both
         (void)live["e"]->Close();
         (void)live["e"]->Close();
       },
       40003, 0, true},
      {"the last on the local end closed", [&] { (void)live["c"]->Close(); }, 40001, 0, false},
      {"layer dropped unclosed before any check", [&] {
         make("g", 40004, 80);
         live.erase("g");
       },
       40004, 0, true},
      {"layer dropped unclosed after a check",
       [&] {
         make("h", 40005, 80);
         (void)refused(1, 0);
         live.erase("h");
       },
       40005, 0, true},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(refused(s.from, s.arrived), s.want_refused) << s.what;
  }
  // Each Close reached the socket, the repeated one too.
  EXPECT_EQ(sockets["a"]->closes, 1);
  EXPECT_EQ(sockets["e"]->closes, 2);
  EXPECT_EQ(sockets["g"]->closes, 0);
}

TEST(Loopback, PacketsAndSwitch) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    internal::SetDisabled(false);
    auto d = NewDetector();
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    uint16_t port = (*u)->LocalAddr().Port();
    auto wrapped = d.NewPacketConn(*u);
    EXPECT_EQ(wrapped->Upstream(), PacketConnPtr(*u));
    EXPECT_TRUE(wrapped->ReaderReplaceable());
    EXPECT_TRUE(wrapped->WriterReplaceable());
    EXPECT_FALSE(d.CheckPacketConn(From(IP::MustParse("127.0.0.1"), port, "", 53)).has_value());
    // The same port from a remote host is someone else's socket.
    EXPECT_TRUE(d.CheckPacketConn(From(IP::MustParse("8.8.8.8"), port, "", 53)).has_value());
    (void)wrapped->Close();
    EXPECT_TRUE(d.CheckPacketConn(From(IP::MustParse("127.0.0.1"), port, "", 53)).has_value());

    internal::SetDisabled(true);
    auto off = NewDetector();
    EXPECT_FALSE(static_cast<bool>(off));
    auto u2 = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    PacketConnPtr p2 = *u2;
    EXPECT_EQ(off.NewPacketConn(p2), p2);
    EXPECT_TRUE(off.CheckPacketConn(From(IP::MustParse("127.0.0.1"), (*u2)->LocalAddr().Port(), "", 53)).has_value());
    internal::SetDisabled(false);
    co_return;
  }));
}

}  // namespace
}  // namespace engine::component::loopback
