/*
 * Runs the multiplexing wrapper against an in-process mux server. HarnessAdapter plays the wrapped
 * adapter: its dials become carriers to the Harness, and it records what the wrapper asked of it.
 * The tests cover decoding of the option block, the brutal rates, a full TCP and UDP round trip
 * with its closing order, and the tracking of carriers. Trackers are process-wide state, so the
 * test that installs them also removes them.
 */
#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/transport/mux/testserver_test.h"

namespace engine::adapter::outbound {
namespace singmux_stack_test {

using namespace std::chrono_literals;
using common::structure::LoadYAML;
using common::structure::Value;
using transport::mux::testserver::Harness;

// Text that does not parse is reported here and yields a default Value, so the caller carries on
// with its own checks.
Value MuxYaml(std::string_view text) {
  auto v = LoadYAML(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// An adapter without UDP whose every stream is a carrier to the harness; it records the
// destinations it was asked for and whether its Close came after the client's reset.
class HarnessAdapter final : public BaseAdapter {
 public:
  explicit HarnessAdapter(std::shared_ptr<Harness> h)
      : BaseAdapter(Base("under", "127.0.0.1:1", AdapterType::Socks5, "", false, false, false, false, "", 0,
                         DNSPrefer::DualStack)),
        h_(std::move(h)) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override {
    auto self = shared_from_this();
    // Recorded before the dial, so a failed attempt is listed too.
    dialled.push_back(metadata->RemoteAddress());
    auto dialer = h_->Dialer();
    // The destination handed to the harness is empty, since each carrier ends at the same server
    // whatever address was asked for. The dialer stays in a named local so that it outlives the
    // suspended call.
    auto c = co_await dialer(ctx, NetAddr());
    if (!c) co_return c.error();
    co_return NewConn(*c, *self);
  }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, MetadataPtr) override {
    co_return NewError("the adapter's own packet connection");
  }
  Result<void> Close() override {
    // The hook runs at the very moment of closing, which lets it observe the client's state then.
    // Without a hook the flag is false.
    closed_after_reset = on_close ? on_close() : false;
    return Ok();
  }

  std::vector<std::string> dialled;
  std::function<bool()> on_close;
  bool closed_after_reset = false;

 private:
  std::shared_ptr<Harness> h_;
};

// DstIP is left unset, so the wrapper has to pass the destination on by name.
MetadataPtr TcpTo(std::string host, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Walks the block through its outcomes: ignored, refused or wrapped. An unknown protocol is an
// error only once the block is enabled, as the two "mux" rows show. An expected error that starts
// with "~" is a fragment to be found in the message; others must match whole.
TEST(SingMux, OptionStep) {
  auto h = std::make_shared<Harness>();
  struct Case {
    std::string_view yaml;
    bool wrapped;
    std::string err;
    // The value the client ends up with, not the one configured. A min-streams of 4 on its own
    // still gives 8; the row that expects 4 also sets max-streams.
    int min_streams = 0;
  };
  const Case cases[] = {
      {"{enabled: false, protocol: smux}", false, ""},
      {"[enabled]", false, ""},
      {"{protocol: mux}", false, ""},
      {"{enabled: true, protocol: mux}", false, "unknown protocol: mux"},
      {"{enabled: true}", true, "", 8},
      {"{enabled: true, min-streams: 4}", true, "", 8},
      {"{enabled: true, protocol: smux}", true, "", 8},
      {"{enabled: true, protocol: smux, min-streams: 4}", true, "", 8},
      {"{enabled: true, protocol: yamux, min-streams: 4, max-streams: 16}", true, "", 4},
      {"{enabled: true, protocol: smux, max-connections: [1]}", false, "~max-connections"},
  };
  for (const auto& c : cases) {
    // A new adapter for each row, because a successful step moves it into the wrapper.
    auto inner = std::make_shared<HarnessAdapter>(h);
    Value v = MuxYaml(c.yaml);
    auto r = ApplySingMux(&v, inner);
    if (!c.err.empty()) {
      EXPECT_FALSE(r) << c.yaml;
      if (!r && c.err[0] == '~') {
        EXPECT_NE(r.error().Message().find(c.err.substr(1)), std::string::npos) << c.yaml << ": " << r.error().Message();
      } else if (!r) {
        EXPECT_EQ(r.error().Message(), c.err) << c.yaml;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
    auto mux = std::dynamic_pointer_cast<SingMux>(*r);
    EXPECT_EQ(mux != nullptr, c.wrapped) << c.yaml;
    EXPECT_EQ((*r)->ProxyInfo().SMUX, c.wrapped) << c.yaml;
    if (mux) {
      EXPECT_EQ(mux->MuxClient()->Options().min_streams, c.min_streams) << c.yaml;
      // Rows whose text never mentions a protocol also check the client's default, h2mux.
      const bool bare = c.yaml.find("protocol") == std::string_view::npos;
      if (bare) {
        EXPECT_EQ(mux->MuxClient()->ProtocolValue(), transport::mux::Protocol::kH2Mux) << c.yaml;
      }
    }
  }
  // A proxy with no block at all passes a null pointer and must succeed.
  EXPECT_TRUE(ApplySingMux(nullptr, std::make_shared<HarnessAdapter>(h)));
}

// Rates are written in bits and held in bytes per second: "100 Mbps" is 100,000,000 / 8 =
// 12,500,000, and a bare 50 counts as megabits, giving 6,250,000. The unit is case-sensitive: "100
// mbps" becomes 0 without an error, and the wrapper is still built.
TEST(SingMux, BrutalRates) {
  auto h = std::make_shared<Harness>();
  struct Case {
    std::string_view yaml;
    uint64_t up, down;
  };
  const Case cases[] = {
      {"{enabled: true, protocol: smux, brutal-opts: {enabled: true, up: 100 Mbps, down: 50}}", 12500000, 6250000},
      {"{enabled: true, protocol: smux, brutal-opts: {enabled: true, up: 100 mbps, down: ''}}", 0, 0},
  };
  for (const auto& c : cases) {
    Value v = MuxYaml(c.yaml);
    auto r = ApplySingMux(&v, std::make_shared<HarnessAdapter>(h));
    ASSERT_TRUE(r) << c.yaml;
    auto mux = std::dynamic_pointer_cast<SingMux>(*r);
    ASSERT_TRUE(mux);
    EXPECT_TRUE(mux->MuxClient()->Options().brutal.enabled);
    EXPECT_EQ(mux->MuxClient()->Options().brutal.send_bps, c.up) << c.yaml;
    EXPECT_EQ(mux->MuxClient()->Options().brutal.receive_bps, c.down) << c.yaml;
  }
}

// TCP and UDP through the wrapper over an adapter without UDP: carriers are the adapter's
// own dials to the reserved name, the chain names the adapter; with only-tcp UDP is the
// adapter's own; closing resets the client before the adapter closes.
TEST(SingMux, StreamsPacketsAndClose) {
  for (bool only_tcp : {false, true}) {
    SCOPED_TRACE(only_tcp);
    auto h = std::make_shared<Harness>();
    auto inner = std::make_shared<HarnessAdapter>(h);
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = "yamux";
    o.OnlyTcp = only_tcp;
    auto made = NewSingMux(inner, o);
    ASSERT_TRUE(made);
    auto mux = *made;
    EXPECT_EQ(mux->SupportUDP(), !only_tcp);
    // Held weakly because the hook is stored in the adapter, which the client's dialer leads back
    // to; a strong reference there could keep the client alive for good.
    std::weak_ptr<transport::mux::Client> client = mux->MuxClient();
    inner->on_close = [client] {
      auto c = client.lock();
      // True only if the client still exists and has dropped its carriers by the time the adapter
      // closes. Closing in the other order would leave carriers to count and make this false.
      return c && c->NumCarriers() == 0;
    };
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto c = co_await mux->DialContext(Context{}, TcpTo("echo.example", 80));
      EXPECT_TRUE(c);
      if (!c) co_return;
      // The chain shows the adapter's name and no entry for the wrapper, which forwards Name to
      // the adapter it holds.
      EXPECT_EQ((*c)->Chains(), constant::Chain{"under"});
      const uint8_t data[] = {1, 2, 3, 4, 5};
      EXPECT_TRUE(co_await (*c)->Write(data));
      std::array<uint8_t, 5> back;
      EXPECT_TRUE(co_await ReadFull(**c, back));
      EXPECT_TRUE(std::equal(back.begin(), back.end(), data));

      auto m = std::make_shared<Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = IP::V4(9, 9, 9, 9);
      m->DstPort = 53;
      auto pc = co_await mux->ListenPacketContext(Context{}, m);
      if (only_tcp) {
        EXPECT_FALSE(pc);
        if (!pc) {
          // This text comes only from HarnessAdapter, so it proves that the call reached the
          // adapter and not the client.
          EXPECT_EQ(pc.error().Message(), "the adapter's own packet connection");
        }
      } else {
        EXPECT_TRUE(pc);
        if (!pc) co_return;
        NetAddr to("udp", AddrPort(IP::V4(9, 9, 9, 9), 53));
        EXPECT_TRUE(co_await (*pc)->WriteTo(data, to));
        std::array<uint8_t, 64> buf;
        auto r = co_await (*pc)->ReadFrom(buf);
        // The harness echoes the datagram, and the reply must carry the address it was sent to.
        EXPECT_TRUE(r && r->n == 5 && r->addr.String() == "9.9.9.9:53");
        (void)(*pc)->Close();
      }
      (void)(*c)->Close();
      EXPECT_TRUE(mux->Close());
      // Gives coroutines woken by the reset some turns to finish before the loop stops.
      for (int i = 0; i < 20; ++i) co_await Yield();
    }));
    ASSERT_FALSE(inner->dialled.empty());
    // The first dial goes to the reserved name and not to echo.example:80, because the real target
    // travels inside the stream.
    EXPECT_EQ(inner->dialled[0], "sp.mux.sing-box.arpa:444");
    EXPECT_TRUE(inner->closed_after_reset);
  }
}

// With statistic set, every carrier is handed to the statistics trackers; without, none.
TEST(SingMux, StatisticRegistersCarriers) {
  for (bool statistic : {false, true}) {
    SCOPED_TRACE(statistic);
    int tracked = 0;
    component::proxydialer::Trackers t;
    // Counts through a reference to a local of this loop pass, so the tracker must be removed
    // before the pass ends. It returns the connection unchanged, and the carrier works as it would
    // untracked.
    t.tcp = [&tracked](constant::ConnPtr conn, constant::MetadataPtr metadata) -> ConnPtr {
      ++tracked;
      EXPECT_EQ(int(metadata->Type), 20);
      return conn;
    };
    component::proxydialer::SetTrackers(t);
    auto h = std::make_shared<Harness>();
    auto inner = std::make_shared<HarnessAdapter>(h);
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = "smux";
    o.Statistic = statistic;
    auto mux = NewSingMux(inner, o);
    ASSERT_TRUE(mux);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto c = co_await (*mux)->DialContext(Context{}, TcpTo("echo.example", 80));
      EXPECT_TRUE(c);
      if (c) {
        (void)(*c)->Close();
      }
      (void)(*mux)->Close();
      for (int i = 0; i < 20; ++i) co_await Yield();
    }));
    // Clears the trackers while the counter they refer to still exists, and keeps them from
    // leaking into later tests.
    component::proxydialer::SetTrackers({});
    // A single dial needs a single carrier, so the count is 1 with the flag and 0 without it.
    EXPECT_EQ(tracked, statistic ? 1 : 0);
  }
}

}  // namespace singmux_stack_test
}  // namespace engine::adapter::outbound
