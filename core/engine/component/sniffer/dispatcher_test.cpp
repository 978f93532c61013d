/*
 * Exercises the dispatcher from outside, through its configuration, the metadata it changes and
 * the lines it logs. TCP cases go through RunSniff, which plays client segments over a real
 * loopback connection, so the one-second waits pass in real time. Only the skip list's ages follow
 * a fake clock. UDP cases call UDPSniff directly and tell a sniffed session by the sender it
 * returns. The log capture is shared by the whole program, so tests that look for a line clear it
 * first.
 */
#include "core/engine/component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/sniffer/testutil_test.h"
#include "core/engine/log/log.h"

namespace engine::component::sniffer {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::Str;

// Matches whole names exactly, with case and without subdomains, so a test lists the very name it
// expects to be matched.
struct Domains final : constant::DomainMatcher {
  explicit Domains(std::set<std::string> n) : names(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return names.count(std::string(d)) != 0; }
  std::set<std::string> names;
};
struct Addr final : constant::IpMatcher {
  explicit Addr(IP i) : ip(i) {}
  bool MatchIp(const IP& x) const override { return x == ip; }
  IP ip;
};

// Debug lines of the engine log, captured for the whole program.
struct LogCapture {
  // Guards lines, which the log callback appends to while tests search them.
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    log::SetLevel(log::LogLevel::kDebug);
    // The callback captures nothing and gets the object through the pointer passed beside it, so
    // the capture has to live as long as the log writer stays installed.
    log::SetConsoleWriter(
        [](void* self, std::string_view line) {
          auto* c = static_cast<LogCapture*>(self);
          std::lock_guard lk(c->mu);
          c->lines.emplace_back(line);
        },
        this);
  }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Printed when an expectation fails, to show what was logged instead.
  std::string All() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
};
// The first call installs the writer. A test must therefore call this before the action whose
// lines it wants to find, which the opening Clear() does.
LogCapture& Logs() {
  static LogCapture c;
  return c;
}

// A fake wall clock for the skip list's ages.
struct FakeClock {
  // Shared rather than plain, so that advancing it in the test also moves the time seen by the
  // function already handed to the dispatcher.
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1'700'000'000));
  common::lru::Clock Fn() const {
    return [now = now] { return *now; };
  }
};

constant::MetadataPtr Meta(std::string dst, uint16_t port, std::string host = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = IP::MustParse("10.0.0.2");
  m->SrcPort = 50000;
  m->DstIP = IP::MustParse(dst);
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

// ParsePureIp is on so that metadata with an empty host gets past shouldOverride without further
// settings.
Config Sniff(std::initializer_list<std::pair<Type, SnifferConfig>> sniffers) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  for (const auto& [k, v] : sniffers) c.Sniffers[k] = v;
  return c;
}

struct Segment {
  Bytes data;
  // Counted from the end of the previous write, so the delays of several segments add up.
  Duration delay;  // before it is written
};

// Kept bytes show whether sniffing consumed anything, and the time shows whether it waited.
struct Outcome {
  bool sniffed = false;
  Bytes kept;  // what the buffered connection holds afterwards
  Duration took{};
};

// Parameters by value: the task may outlive the sniff that started it.
awaitable<void> WriteSegments(TCPConnPtr client, std::vector<Segment> segments, bool close_after) {
  for (const auto& s : segments) {
    co_await SleepFor(s.delay);
    co_await client->Write(s.data);
  }
  if (close_after) client->Close();
}

// TCPSniff on the accepted end of a loopback pair while the other end writes the segments
// (and then closes, when asked).
Outcome RunSniff(const DispatcherPtr& d, const constant::MetadataPtr& m, std::vector<Segment> segments,
                 bool close_after = false) {
  Outcome out;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // Port 0 lets the system choose a free port. The metadata's destination is a separate, made-up
    // address that is never dialed.
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln.has_value());
    if (!ln) co_return;
    // Dialing before accepting works in one task because the system completes the handshake for a
    // listening socket and queues the connection.
    auto dialed = co_await DialTCP(Context(), (*ln)->Addr().AddrPortValue());
    auto accepted = co_await (*ln)->Accept();
    EXPECT_TRUE(dialed && accepted);
    if (!dialed || !accepted) co_return;
    TCPConnPtr client = *dialed;
    // Runs beside the sniff. Awaiting the writer here would let its delays pass before sniffing
    // had begun.
    Spawn(WriteSegments(client, segments, close_after));
    auto conn = common::net::NewBufferedConn(*accepted);
    const auto started = SteadyClock::now();
    out.sniffed = co_await d->TCPSniff(conn, m);
    out.took = SteadyClock::now() - started;
    // Copied before the connection closes, since the span only views the reader's buffer.
    auto kept = conn->Reader()->BufferedBytes();
    out.kept.assign(kept.begin(), kept.end());
    client->Close();
    conn->Close();
  }));
  return out;
}

// The first 1000 bytes end inside the hello, so the sniffer has to ask for more, and the rest
// arrives after 300 ms, within the one-second budget.
TEST(Dispatcher, HelloInTwoSegmentsOverridesDestination) {
  Logs().Clear();
  auto [d, err] = NewDispatcher(Sniff({{Type::TLS, {true, {}}}}));
  ASSERT_FALSE(err);
  // A large hello (as with post-quantum key shares) in two records, over two segments.
  Bytes hello = testutil::Records(testutil::ClientHello("Split.Example.com", {.padding = 1700}), 1200);
  auto m = Meta("192.0.2.10", 443);
  // Any mode but Normal would do; it shows that the reset below really happens.
  m->DNSMode = constant::DNSMode::FakeIP;
  auto got = RunSniff(d, m, {{Bytes(hello.begin(), hello.begin() + 1000), 0ms},
                             {Bytes(hello.begin() + 1000, hello.end()), 300ms}});
  EXPECT_TRUE(got.sniffed);
  EXPECT_EQ(m->Host, "Split.Example.com");
  EXPECT_EQ(m->SniffHost, "Split.Example.com");
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
  // Sniffing only peeked: every byte is still there for the relay.
  EXPECT_EQ(got.kept, hello);
  // The empty old host and the original address in this line show that it was logged before the
  // metadata was overwritten.
  EXPECT_TRUE(Logs().Has("[Sniffer] Sniff tcp [10.0.0.2:50000]-->[192.0.2.10:443] success, replace domain []-->"
                         "[Split.Example.com]"))
      << Logs().All();
}

// The name is found and TCPSniff reports success, but the host stays empty and the address stays
// valid. Only SniffHost and the DNS mode change.
TEST(Dispatcher, OverrideOffOnlyRecords) {
  auto [d, err] = NewDispatcher(Sniff({{Type::TLS, {false, {}}}}));
  auto m = Meta("192.0.2.11", 443);
  m->DNSMode = constant::DNSMode::Mapping;
  auto got = RunSniff(d, m, {{testutil::Records(testutil::ClientHello("kept.example")), 0ms}});
  EXPECT_TRUE(got.sniffed);
  EXPECT_EQ(m->SniffHost, "kept.example");
  EXPECT_EQ(m->Host, "");
  EXPECT_EQ(m->DstIP, IP::MustParse("192.0.2.11"));
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
}

// TLS and HTTP on one port: the TLS sniffer rejects a plain request, the HTTP one reads it.
TEST(Dispatcher, HTTPAfterTLSRejects) {
  auto [d, err] = NewDispatcher(Sniff({{Type::TLS, {true, {{8080, 8080}}}}, {Type::HTTP, {true, {{8080, 8080}}}}}));
  auto m = Meta("192.0.2.12", 8080);
  auto got = RunSniff(d, m, {{Str("GET / HTTP/1.1\r\nHost: Web.Example:8080\r\n\r\n"), 0ms}});
  EXPECT_TRUE(got.sniffed);
  // Lower case and without the port, because HTTP names go through parseHost. The TLS name in the
  // first test kept its capitals.
  EXPECT_EQ(m->Host, "web.example");
  // Port 443 has no sniffer in this configuration.
  auto other = Meta("192.0.2.12", 443);
  EXPECT_FALSE(RunSniff(d, other, {{testutil::Records(testutil::ClientHello("x.example")), 0ms}}).sniffed);
}

// The two names fail at different stages. ads.example is found and then refused by the skip-domain
// list, while the address is not accepted as a name at all and so ends as a failed sniff. The
// metadata must stay untouched in both cases.
TEST(Dispatcher, RefusedNames) {
  Logs().Clear();
  Config c = Sniff({{Type::TLS, {true, {}}}});
  c.SkipDomain = {std::make_shared<Domains>(std::set<std::string>{"ads.example"})};
  auto [d, err] = NewDispatcher(c);
  struct Case {
    const char* sni;
    const char* log;
  };
  for (const auto& cs : {Case{"ads.example", "[Sniffer] Skip sni[ads.example]"},
                         Case{"203.0.113.9", "[Sniffer] All sniffing sniff failed with from [10.0.0.2:50000] to "
                                             "[192.0.2.13:443]"}}) {
    auto m = Meta("192.0.2.13", 443);
    auto got = RunSniff(d, m, {{testutil::Records(testutil::ClientHello(cs.sni)), 0ms}});
    EXPECT_FALSE(got.sniffed) << cs.sni;
    EXPECT_EQ(m->Host, "") << cs.sni;
    EXPECT_EQ(m->SniffHost, "") << cs.sni;
    EXPECT_EQ(m->DstIP, IP::MustParse("192.0.2.13")) << cs.sni;
    EXPECT_TRUE(Logs().Has(cs.log)) << cs.log;
  }
}

// 50 bytes are too few for the hello, and the rest comes after 1400 ms, past the single second
// allowed after the first byte. The attempt counts as one failure.
TEST(Dispatcher, LateSecondSegmentFails) {
  auto [d, err] = NewDispatcher(Sniff({{Type::TLS, {true, {}}}}));
  Bytes hello = testutil::Records(testutil::ClientHello("late.example"));
  auto m = Meta("192.0.2.14", 443);
  auto got = RunSniff(d, m, {{Bytes(hello.begin(), hello.begin() + 50), 0ms},
                             {Bytes(hello.begin() + 50, hello.end()), 1400ms}});
  EXPECT_FALSE(got.sniffed);
  EXPECT_EQ(m->Host, "");
  EXPECT_EQ(d->SkipCount(AddrPort(IP::MustParse("192.0.2.14"), 443)), (std::pair<uint8_t, bool>{1, true}));
}

// A protocol in which the server speaks first costs the 1 s wait until six failures put the
// destination on the skip list; it stays there 600 s after the sixth failure.
TEST(Dispatcher, SkipListAfterSixFailures) {
  Logs().Clear();
  FakeClock clock;
  Config c = Sniff({{Type::TLS, {true, {}}}});
  c.ForceDomain = {std::make_shared<Domains>(std::set<std::string>{"forced.example"})};
  auto [d, err] = NewDispatcher(c, clock.Fn());
  const AddrPort key(IP::MustParse("192.0.2.1"), 443);
  // Seen through an IPv4-mapped address too: one skip key.
  auto silent = RunSniff(d, Meta("::ffff:192.0.2.1", 443), {});
  EXPECT_FALSE(silent.sniffed);
  // A little under the one-second wait, to allow for timer tolerance.
  EXPECT_GE(silent.took, 900ms);
  EXPECT_TRUE(Logs().Has("[Sniffer] [::ffff:192.0.2.1] the data length not enough, error: ")) << Logs().All();
  EXPECT_TRUE(Logs().Has("i/o timeout")) << Logs().All();
  // Starts at 2 because the silent attempt above already counted 1. The peer closes at once here,
  // so each failure comes without the one-second wait. The clock moves 500 s in all, less than the
  // age limit.
  for (int i = 2; i <= 6; i++) {
    *clock.now += std::chrono::seconds(100);
    EXPECT_FALSE(RunSniff(d, Meta("192.0.2.1", 443), {}, true).sniffed);
    EXPECT_EQ(d->SkipCount(key), (std::pair<uint8_t, bool>{static_cast<uint8_t>(i), true}));
  }
  // A valid hello is on offer, so failing here can only come from the skip list and not from the
  // data.
  auto skipped = RunSniff(d, Meta("192.0.2.1", 443), {{testutil::Records(testutil::ClientHello("x.example")), 0ms}});
  EXPECT_FALSE(skipped.sniffed);
  EXPECT_TRUE(Logs().Has("[Sniffer] Skip sniffing[192.0.2.1:443] due to multiple failures"));
  // A skipped attempt is not a new failure, so the count stays at 6.
  EXPECT_EQ(d->SkipCount(key).first, 6);

  // A forced host neither consults nor feeds the skip list.
  auto forced = Meta("192.0.2.1", 443, "forced.example");
  // The failed attempt leaves the host unchanged, so the same metadata is still forced in the next
  // sniff.
  EXPECT_FALSE(RunSniff(d, forced, {}, true).sniffed);
  EXPECT_EQ(d->SkipCount(key).first, 6);
  EXPECT_TRUE(RunSniff(d, forced, {{testutil::Records(testutil::ClientHello("real.example")), 0ms}}).sniffed);
  EXPECT_EQ(forced->Host, "real.example");
  // Its success clears the count like any other.
  EXPECT_FALSE(d->SkipCount(key).second);
  // Builds the count up again from nothing, with the clock standing still, so that the age is
  // measured from this moment.
  for (int i = 0; i < 6; i++) EXPECT_FALSE(RunSniff(d, Meta("192.0.2.1", 443), {}, true).sniffed);

  *clock.now += std::chrono::seconds(599);
  // Still present at 599 s. Reading the count must not renew its age, or the sniff at 601 s would
  // be skipped.
  EXPECT_TRUE(d->SkipCount(key).second);
  *clock.now += std::chrono::seconds(2);
  auto later = Meta("192.0.2.1", 443);
  EXPECT_TRUE(RunSniff(d, later, {{testutil::Records(testutil::ClientHello("back.example")), 0ms}}).sniffed);
  EXPECT_FALSE(d->SkipCount(key).second);
}

// Three failures are below the limit, so sniffing goes on. The success then removes the entry
// altogether instead of setting it to 0.
TEST(Dispatcher, SuccessClearsFailureCount) {
  auto [d, err] = NewDispatcher(Sniff({{Type::TLS, {true, {}}}}));
  const AddrPort key(IP::MustParse("192.0.2.2"), 443);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(RunSniff(d, Meta("192.0.2.2", 443), {}, true).sniffed);
  EXPECT_EQ(d->SkipCount(key).first, 3);
  EXPECT_TRUE(RunSniff(d, Meta("192.0.2.2", 443), {{testutil::Records(testutil::ClientHello("ok.example")), 0ms}})
                  .sniffed);
  EXPECT_FALSE(d->SkipCount(key).second);
}

// Whether a session is sniffed at all, seen through UDPSniff: a sniffed session gets the QUIC
// wrapper instead of its own sender.
TEST(Dispatcher, WhichConnectionsAreSniffed) {
  struct Case {
    const char* name;
    std::string host;
    // Goes into ParsePureIp, which only matters while the host is empty.
    bool pure_ip;
    constant::DNSMode mode;
    bool force_mapping;
    bool skip_src, skip_dst;
    bool want;
  };
  using constant::DNSMode;
  // The cases follow the order of checks in shouldOverride. For "redir-host without
  // force-dns-mapping", the host is set, the mapping flag is off and mapped.example is not forced,
  // so each rule in turn says no.
  const Case cases[] = {
      {"address only, parse-pure-ip", "", true, DNSMode::Normal, false, false, false, true},
      {"address only, parse-pure-ip off", "", false, DNSMode::Normal, false, false, false, false},
      {"redir-host with force-dns-mapping", "", false, DNSMode::Mapping, true, false, false, true},
      {"redir-host without force-dns-mapping", "mapped.example", false, DNSMode::Mapping, false, false, false, false},
      {"host from the client", "client.example", true, DNSMode::Normal, false, false, false, false},
      {"host matches force-domain", "forced.example", false, DNSMode::Normal, false, false, false, true},
      {"skipped source beats force-domain", "forced.example", true, DNSMode::Normal, false, true, false, false},
      {"skipped destination", "", true, DNSMode::Normal, false, false, true, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Enable = true;
    cfg.Sniffers[Type::QUIC] = {true, {}};
    cfg.ParsePureIp = c.pure_ip;
    cfg.ForceDnsMapping = c.force_mapping;
    cfg.ForceDomain = {std::make_shared<Domains>(std::set<std::string>{"forced.example"})};
    if (c.skip_src) cfg.SkipSrcAddress = {std::make_shared<Addr>(IP::MustParse("10.0.0.2"))};
    if (c.skip_dst) cfg.SkipDstAddress = {std::make_shared<Addr>(IP::MustParse("192.0.2.20"))};
    auto [d, err] = NewDispatcher(cfg);
    auto m = Meta("192.0.2.20", 443, c.host);
    m->NetWork = constant::NetWork::UDP;
    m->DNSMode = c.mode;
    auto inner = std::make_shared<testutil::RecordingSender>();
    // The three bytes need not be valid QUIC, because UDPSniff returns the wrapper without reading
    // the packet.
    auto got = d->UDPSniff(testutil::Packet({1, 2, 3}, m), inner);
    // Compares the pointers: getting the same sender back means that no wrapper was put around it.
    EXPECT_EQ(got != inner, c.want) << c.name;
    // The TCP path agrees (no data arrives, so a sniffed connection fails after its wait).
  }
  // Another port: no sniffer applies, the sender is kept.
  Config cfg;
  cfg.Enable = true;
  cfg.ParsePureIp = true;
  cfg.Sniffers[Type::QUIC] = {true, {}};
  auto [d, err] = NewDispatcher(cfg);
  // With no ports configured, the QUIC sniffer takes 443 in the cases above but not 8443.
  auto m = Meta("192.0.2.20", 8443);
  auto inner = std::make_shared<testutil::RecordingSender>();
  EXPECT_EQ(d->UDPSniff(testutil::Packet({1}, m), inner), inner);
}

// The QUIC wrapper's name goes through the dispatcher's checks and override flag.
TEST(Dispatcher, QUICSessionName) {
  struct Case {
    const char* sni;
    bool override_dest;
    std::string host, sniff_host;
  };
  // In order: accepted and replacing the host, accepted but only recorded, and found but refused
  // by the skip-domain list.
  const Case cases[] = {
      {"video.example", true, "video.example", "video.example"},
      {"video.example", false, "", "video.example"},
      {"ads.example", true, "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Enable = true;
    cfg.ParsePureIp = true;
    cfg.Sniffers[Type::QUIC] = {c.override_dest, {}};
    cfg.SkipDomain = {std::make_shared<Domains>(std::set<std::string>{"ads.example"})};
    auto [d, err] = NewDispatcher(cfg);
    auto m = Meta("192.0.2.30", 443);
    m->NetWork = constant::NetWork::UDP;
    Bytes initial = testutil::SealInitial(
        {&testutil::Version(1), testutil::Hex("5152535455565758"), 0,
         testutil::Crypto(0, testutil::ClientHello(c.sni)), 1162});
    auto inner = std::make_shared<testutil::RecordingSender>();
    auto packet = testutil::Packet(initial, m);
    auto sender = d->UDPSniff(packet, inner);
    // Stops the test here, since the steps below would prove nothing with the plain inner sender.
    ASSERT_NE(sender, inner);
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      // The packet has to be sent before DoSniff, because the wrapper finds the name in the
      // datagrams passed through it.
      co_await sender->Send(packet);
      auto r = co_await sender->DoSniff(m);
      // Also holds for the refused name: refusing it is no error for the session.
      EXPECT_TRUE(r.has_value());
    }));
    EXPECT_EQ(m->Host, c.host) << c.sni << c.override_dest;
    EXPECT_EQ(m->SniffHost, c.sniff_host) << c.sni << c.override_dest;
    // The wrapper passes both the packet and the DoSniff call on to the inner sender, once each.
    EXPECT_EQ(inner->sent.size(), 1u);
    EXPECT_EQ(inner->sniffs, 1);
  }
}

TEST(Dispatcher, Building) {
  Logs().Clear();
  // Type 9 is not in the list of known kinds. TLS is built, the unknown one is left over, and the
  // size comparison in NewDispatcher reports it.
  Config c = Sniff({{Type::TLS, {true, {}}}, {static_cast<Type>(9), {true, {}}}});
  auto [d, err] = NewDispatcher(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(err.Message(), "unsupported sniffer");
  // The error comes with a fresh dispatcher, so neither the Enable flag nor the TLS sniffer
  // survives.
  EXPECT_FALSE(d->Enable());
  EXPECT_TRUE(Logs().Has("Sniffer name[Unknown] is error"));
  // Nothing is sniffed by the empty dispatcher.
  auto m = Meta("192.0.2.40", 443);
  EXPECT_FALSE(RunSniff(d, m, {{testutil::Records(testutil::ClientHello("x.example")), 0ms}}).sniffed);

  auto [ok, ok_err] = NewDispatcher(Sniff({{Type::QUIC, {}}, {Type::HTTP, {}}, {Type::TLS, {}}}));
  EXPECT_FALSE(ok_err);
  EXPECT_TRUE(Enabled(ok));
  EXPECT_FALSE(Enabled(nullptr));
}

TEST(Dispatcher, DomainValidity) {
  const std::string label63(63, 'a');
  struct Case {
    std::string host;
    bool valid;
  };
  // The last two hosts differ only in length. Dots at 60, 120, 180 and 240 keep their labels at 60
  // characters or fewer, so 253 against 254 characters decides the result.
  const Case cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"_srv.example", true},
      {"a-b.example", true},
      {"localhost", true},
      {".", false},
      {"", false},
      {"1.2.3.4", false},
      {"::1", false},
      {"-a.example", false},
      {"a.-b.example", false},
      {"a-.example", false},
      {"a..example", false},
      {".example", false},
      {"example-", false},
      {"exa mple.com", false},
      {label63 + ".example", true},
      {label63 + "a.example", false},
      {std::string(253, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".").replace(240, 1, "."), true},
      {std::string(254, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".").replace(240, 1, "."), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidSniffHost(c.host), c.valid) << c.host;
}

}  // namespace
}  // namespace engine::component::sniffer
