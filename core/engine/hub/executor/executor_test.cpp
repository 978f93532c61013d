/*
 * Runs real applies of the default raw configuration on the event loop and checks what can be seen
 * from outside: step order and tunnel status, the wait for the UI updater, the route of NTP
 * queries, and the general settings read back as JSON. Observers and fake proxies record events
 * during the run, and the assertions mostly follow once the loop has returned. Hooks, tunnel
 * tables, the NTP service and the console writer are process-wide, so each test takes back what it
 * installed before its locals go away or the next case starts.
 */
#include "core/engine/hub/executor/executor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/config/raw.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp/service.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::executor {
namespace {

// Collects log lines through a plain function pointer plus a void* argument, which is why Write is
// static and casts arg back. The mutex covers lines written from a thread other than the test's.
struct ConsoleCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  static void Write(void* arg, std::string_view line) {
    auto* self = static_cast<ConsoleCapture*>(arg);
    std::lock_guard lock(self->mu);
    // Stores an owned string, since the view need not stay valid after the call.
    self->lines.emplace_back(line);
  }
  // Matches a part of any line gathered since the last clear, so callers empty lines first when
  // earlier output could match.
  bool Has(std::string_view text) {
    std::lock_guard lock(mu);
    for (auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Taken when a step is announced, before its work is done, so status shows the effect of the steps
// before it.
struct Seen {
  std::string step;
  tunnel::TunnelStatus status;
  bool applying;
};

TEST(Executor, AppliesItsStepsInOrderUnderTheLock) {
  config::InitNameServerListParser();
  std::vector<Seen> seen;
  // The observer writes to the local seen by reference, so it has to be removed before this test
  // returns.
  SetStepObserver([&](std::string_view step) { seen.push_back({std::string(step), tunnel::Status(), Applying()}); });
  bool done = RunFor(std::chrono::seconds(120), [&]() -> awaitable<void> {
    auto parsed = co_await config::ParseRawConfig(config::DefaultRawConfig());
    EXPECT_TRUE(parsed.has_value());
    // The ASSERT macros expand to a plain return, which a coroutine may not contain; hence EXPECT
    // followed by co_return.
    if (!parsed) co_return;
    auto cfg = std::make_shared<const config::Config>(std::move(*parsed));
    // Two applies at once run one after the other.
    WaitGroup wg;
    wg.Add(2);
    for (int i = 0; i < 2; i++) {
      // Configuration and wait group go in as parameters because captures would not outlive the
      // temporary lambda. The raw WaitGroup pointer stays valid because wg.Wait() below holds the
      // enclosing frame until both applies are done.
      Spawn([](std::shared_ptr<const config::Config> c, WaitGroup* w) -> awaitable<void> {
        co_await ApplyConfig(c, true);
        w->Done();
      }(cfg, &wg));
    }
    co_await wg.Wait();
  });
  SetStepObserver(nullptr);
  // The groups go now, not in the static destructors after the error constants they use.
  RunUntilComplete(std::function<awaitable<void>()>([]() -> awaitable<void> {
    tunnel::UpdateProxies(std::make_shared<const tunnel::ProxyTable>(),
                          std::make_shared<const adapter::provider::ProxyProviderMap>());
    tunnel::UpdateRules(std::make_shared<const std::vector<constant::RulePtr>>(), nullptr,
                        std::make_shared<const adapter::provider::RuleProviderMap>());
    co_return;
  }));
  // Checked only after the observer and the tables are cleared, so a failed run still leaves no
  // dangling hook behind.
  ASSERT_TRUE(done);
  const std::vector<std::string> order = {
      "log-level", "suspend",   "certificates",    "experimental", "users",          "proxies",
      "rules",     "sniffer",   "hosts",           "general",      "dns",            "ntp",
      "tunnels",   "inner",     "inner-tcp",       "proxy-providers", "profile",     "rule-providers",
      "reclaim",   "running",   "updater",         "reset-dns"};
  // Two applies of 22 steps each make 44 entries.
  ASSERT_EQ(seen.size(), order.size() * 2);
  for (size_t i = 0; i < seen.size(); i++) {
    // The index wraps at 22, so entry 22 has to be "log-level" again. Interleaved applies would
    // put some other step there and fail.
    EXPECT_EQ(seen[i].step, order[i % order.size()]) << i;
    EXPECT_TRUE(seen[i].applying) << seen[i].step;
  }
  // Gives the first match, which belongs to the first of the two applies. The fallback differs
  // from Suspend and Inner, so a missing step fails those two checks below.
  auto statusAt = [&](std::string_view step) {
    for (auto& s : seen) {
      if (s.step == step) return s.status;
    }
    return tunnel::TunnelStatus::Running;
  };
  // Each status is read at a step after the one that sets it, because the observer is called
  // before the step's work: at "suspend" itself the old status would still show.
  EXPECT_EQ(statusAt("certificates"), tunnel::TunnelStatus::Suspend);
  EXPECT_EQ(statusAt("inner-tcp"), tunnel::TunnelStatus::Inner);
  EXPECT_EQ(statusAt("updater"), tunnel::TunnelStatus::Running);
  EXPECT_FALSE(Applying());
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
}

// The updater step makes the apply's UI updater from the controller settings, and the apply
// ends only after its automatic download has.
TEST(Executor, TheUpdaterStepMakesTheUiUpdaterAndWaitsForIt) {
  config::InitNameServerListParser();
  std::vector<std::string> trace;
  std::string lastStep;
  // lastStep follows every step, but only the two around the download enter the trace, which keeps
  // the expected list short.
  SetStepObserver([&](std::string_view step) {
    lastStep = std::string(step);
    if (step == "updater" || step == "reset-dns") trace.push_back(lastStep);
  });
  SetUiUpdaterMaker([&](const config::Controller& c) -> awaitable<void> {
    // Runs before the first suspension, so lastStep still names the step that called the maker.
    trace.push_back("make " + c.ExternalUI + "|" + c.ExternalUIURL + "|" + c.ExternalUIName + " during " + lastStep);
    // The pause gives an apply that did not wait the time to run ahead; "reset-dns" would then
    // come before "downloaded" in the trace.
    co_await Sleep(Context::Background(), std::chrono::milliseconds(50));
    trace.push_back("downloaded");
  });
  bool done = RunFor(std::chrono::seconds(120), [&]() -> awaitable<void> {
    auto parsed = co_await config::ParseRawConfig(config::DefaultRawConfig());
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) co_return;
    // Not const here, so the controller fields can be filled in before the apply takes it as a
    // pointer to const.
    auto cfg = std::make_shared<config::Config>(std::move(*parsed));
    cfg->Controller.ExternalUI = "dash";
    cfg->Controller.ExternalUIURL = "https://ui.example/dist.zip";
    cfg->Controller.ExternalUIName = "panel";
    co_await ApplyConfig(cfg, true);
    trace.push_back("applied");
  });
  // Both callbacks capture locals by reference, so they are cleared before the ASSERT below can
  // leave the test.
  SetUiUpdaterMaker(nullptr);
  SetStepObserver(nullptr);
  ASSERT_TRUE(done);
  EXPECT_EQ(trace, (std::vector<std::string>{"updater", "make dash|https://ui.example/dist.zip|panel during updater",
                                             "downloaded", "reset-dns", "applied"}));
}

// A proxy whose datagram sockets record where they send and read nothing.
class RecordingPacketConn final : public constant::PacketConn {
 public:
  std::mutex mu;
  std::vector<std::string> sent_to;
  // Every read ends at once, so a query fails soon after its send instead of waiting for a reply.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    std::lock_guard lock(mu);
    // The text form keeps an unresolved name visible: time.example:123 is recorded as such, not as
    // an address.
    sent_to.push_back(addr.String());
    // Reports the whole buffer as written, so the sender sees a complete write.
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  awaitable<Result<void>> ResolveUDP(Context, constant::MetadataPtr) override { co_return Ok(); }
  awaitable<Result<Packet>> WaitReadFrom() override { co_return ErrEOF; }

 private:
  constant::Chain chain_;
};

class RecordingProxy final : public constant::Proxy {
 public:
  // Every listen hands out this one socket, so all the sends of a case end up in one list however
  // often the query is retried.
  std::shared_ptr<RecordingPacketConn> pc = std::make_shared<RecordingPacketConn>();
  // Counts listens apart from sends, which shows whether the proxy was asked at all even if
  // nothing was sent.
  std::atomic<int> listens{0};
  std::string Addr() const override { return "recording:1"; }
  Result<void> Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr) override {
    // Streams fail, leaving datagrams as the only way through this proxy.
    co_return Errorf("no streams");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr) override {
    ++listens;
    co_return constant::PacketConnPtr(pc);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  // Equal to the key the test files it under and to the dialer-proxy name in the cases.
  std::string Name() const override { return "via"; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  // Null is enough here: patchSelectGroup skips a proxy whose adapter does not cast to a
  // selectable group.
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  awaitable<Result<uint16_t>> URLTest(Context, std::string, common::utils::IntRanges<uint16_t>) override {
    co_return uint16_t{0};
  }
};

// The NTP section's dialer-proxy: the queries go out through the proxy of that name, to the
// server as configured (a name stays a name); without one they leave directly.
TEST(Executor, NtpQueriesGoThroughTheDialerProxy) {
  config::InitNameServerListParser();
  struct Case {
    const char* name;
    std::string server, proxy;
    std::vector<std::string> sent;  // where the proxy's socket sent to; empty: no proxy used
  };
  const Case cases[] = {
      {"address through the proxy", "192.0.2.7", "via", {"192.0.2.7:123"}},
      {"name through the proxy", "time.example", "via", {"time.example:123"}},
      {"direct", "127.0.0.1", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each case starts with a zero count and an empty list. This pointer also
    // keeps it alive for the checks after the loop has ended.
    auto proxy = std::make_shared<RecordingProxy>();
    bool done = RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
      auto parsed = co_await config::ParseRawConfig(config::DefaultRawConfig());
      EXPECT_TRUE(parsed.has_value());
      if (!parsed) co_return;
      auto cfg = std::make_shared<config::Config>(std::move(*parsed));
      // Put straight into the parsed configuration, past the parser; the apply then copies it into
      // the tunnel's table, where the dialer finds it by name.
      cfg->Proxies["via"] = proxy;
      cfg->NTP.Enable = true;
      // The port stays as the default configuration has it, which the expected strings give as
      // 123.
      cfg->NTP.Server = c.server;
      cfg->NTP.DialerProxy = c.proxy;
      co_await ApplyConfig(cfg, true);
      // The service queries at once.
      for (int i = 0; i < 100 && proxy->listens == 0; ++i) co_await Sleep(Context::Background(), std::chrono::milliseconds(20));
      if (c.proxy.empty()) co_await Sleep(Context::Background(), std::chrono::milliseconds(200));
      // The same call updateNTP makes for a disabled section, made here so that this case's
      // retries do not run on into the next.
      ntp::ntp::ReCreateNTPService("", 0, {}, false);
      tunnel::UpdateProxies(std::make_shared<const tunnel::ProxyTable>(),
                            std::make_shared<const adapter::provider::ProxyProviderMap>());
    });
    ASSERT_TRUE(done);
    std::lock_guard lock(proxy->pc->mu);
    // A failed query is tried again: every try goes the same way.
    EXPECT_EQ(proxy->pc->sent_to.empty(), c.sent.empty());
    for (const std::string& to : proxy->pc->sent_to) EXPECT_EQ(to, c.sent.front());
    // The direct case must leave the count at 0, which shows that the proxy was not even asked for
    // a socket.
    EXPECT_EQ(proxy->listens > 0, !c.proxy.empty());
  }
}

TEST(Executor, GeneralSnapshot) {
  ConsoleCapture capture;
  log::SetConsoleWriter(&ConsoleCapture::Write, &capture);
  // The want fields hold the names after updateGeneral has normalised them: "memc" comes back as
  // "memconservative", "hybrid" as "mph", and the unknown matcher "foo" as "succinct".
  struct Case {
    std::string loader, matcher;
    int idle, mark;
    std::string wantLoader, wantMatcher;
    bool markLine;
  };
  const Case cases[] = {
      {"memc", "hybrid", 15, 255, "memconservative", "mph", true},
      {"standard", "foo", 0, 0, "standard", "succinct", false},
      {"memconservative", "mph", 30, 0, "memconservative", "mph", false},
  };
  for (const auto& c : cases) {
    {
      // Without this the routing-mark line of the first row would still be found in the second,
      // which expects none.
      std::lock_guard lock(capture.mu);
      capture.lines.clear();
    }
    config::General g;
    g.GeodataLoader = c.loader;
    g.GeositeMatcher = c.matcher;
    g.KeepAliveIdle = c.idle;
    g.KeepAliveInterval = 7;
    g.RoutingMark = c.mark;
    g.TCPConcurrent = true;
    g.Mode = tunnel::TunnelMode::Global;
    g.IPv6 = true;
    // Writes to process-wide settings that GetGeneral reads back below, so each row checks the
    // whole round trip.
    updateGeneral(g, true);
    std::string json;
    ASSERT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
      auto snap = co_await GetGeneral();
      json = GeneralJSON(snap);
    }));
    // ordered_json keeps members as they stand in the text, while the default json type sorts its
    // keys and would make the order check below meaningless.
    auto j = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(j["geodata-loader"], c.wantLoader) << c.loader;
    EXPECT_EQ(j["geosite-matcher"], c.wantMatcher) << c.matcher;
    EXPECT_EQ(j["keep-alive-idle"], c.idle) << c.idle;
    EXPECT_EQ(j["keep-alive-interval"], 7);
    EXPECT_EQ(j["routing-mark"], c.mark);
    EXPECT_EQ(j["mode"], "global");
    EXPECT_EQ(j["ipv6"], true);
    EXPECT_EQ(j["tcp-concurrent"], true);
    // operator[] adds a missing member as null at the end, so this line alone would also pass
    // without one; the comparison of the key list catches that.
    EXPECT_TRUE(j["authentication"].is_null());
    EXPECT_TRUE(capture.Has("Use tcp concurrent"));
    // The hex text fits only the mark 255, which is 0xff. A new row with another non-zero mark
    // would need its own text here.
    EXPECT_EQ(capture.Has("Use routing mark: 0xff"), c.markLine) << c.mark;
    // The shorter text also catches a line logged for mark 0.
    EXPECT_EQ(capture.Has("Use routing mark"), c.markLine) << c.mark;
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    const std::vector<std::string> want = {
        "port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "tun", "tuic-server", "ss-config",
        "vmess-config", "authentication", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips",
        "allow-lan", "bind-address", "inbound-tfo", "inbound-mptcp", "mode", "unified-delay", "log-level", "ipv6",
        "interface-name", "routing-mark", "geox-url", "geo-auto-update", "geo-update-interval", "geodata-mode",
        "geodata-loader", "geosite-matcher", "tcp-concurrent", "find-process-mode", "sniffing", "global-ua",
        "etag-support", "keep-alive-idle", "keep-alive-interval", "disable-keep-alive"};
    EXPECT_EQ(keys, want);
  }
  // Without announcing, nothing is logged.
  {
    std::lock_guard lock(capture.mu);
    capture.lines.clear();
  }
  // Has both settings on that would be logged, so silence can only come from announce being false.
  config::General quiet;
  quiet.TCPConcurrent = true;
  quiet.RoutingMark = 9;
  updateGeneral(quiet, false);
  EXPECT_FALSE(capture.Has("Use tcp concurrent"));
  EXPECT_FALSE(capture.Has("Use routing mark"));
  // Writes default settings over the ones left by the cases, so later tests in this process do not
  // inherit them.
  updateGeneral(config::General(), false);
  // The writer holds a pointer to the local capture and must be removed before that is destroyed.
  log::SetConsoleWriter(nullptr, nullptr);
}

}  // namespace
}  // namespace engine::hub::executor
