/*
 * Drives trackers over fake connections and compares three sets of figures: the tracker's own
 * record, the manager's totals and the manager's per-tick blips. The fakes return fixed sizes
 * without using a socket, so each expected sum can be worked out by hand. Each test builds its own
 * Manager, which keeps the counts of one test out of the next. The request hook is process-wide
 * instead, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/rules/common/domain.h"
#include "core/engine/tunnel/statistic/tracker.h"

namespace engine::tunnel::statistic {
namespace {

using namespace std::chrono_literals;

// A stream that returns a fixed count (and optionally an error) and records closes.
class FakeConn final : public constant::Conn {
 public:
  explicit FakeConn(constant::Chain chain) : chain_(std::move(chain)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // A 64-byte buffer yields 10 and a 4-byte one yields 4; the buffer's contents are left as they
    // were, since only the count matters here.
    co_return std::min<size_t>(b.size(), 10);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Lets a test show that a write ending in an error adds nothing to the upload figures.
    if (fail_write) co_return NewError("broken pipe");
    co_return b.size();
  }
  Result<void> Close() override {
    // Counts calls instead of latching a flag, so a test can see that a second Close on the
    // tracker reaches the connection again.
    closes++;
    return {};
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return {}; }
  Result<void> SetWriteDeadline(SteadyTime) override { return {}; }
  // Names go on at the back, so the front entry, the one LastOf reads, stays the one given to the
  // constructor.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return provider_; }
  std::string RemoteDestination() const override { return "1.2.3.4"; }
  int closes = 0;
  bool fail_write = false;

 private:
  constant::Chain chain_;
  constant::Chain provider_;
};

// A flow whose reads give 7-byte datagrams and whose writes send everything.
class FakePacketConn final : public constant::PacketConn {
 public:
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    co_return Datagram{std::min<size_t>(b.size(), 7), NetAddr("udp", AddrPort(IP::V4(1, 2, 3, 4), 53))};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }
  awaitable<Result<Packet>> WaitReadFrom() override {
    // The span points into data_, so the packet is usable only while this fake lives. Its 5 bytes
    // differ from the 7 of ReadFrom, which lets a sum show which path was counted.
    co_return Packet{std::span<const uint8_t>(data_, 5), nullptr, NetAddr("udp", AddrPort(IP::V4(1, 2, 3, 4), 53))};
  }
  awaitable<Result<void>> ResolveUDP(Context, constant::MetadataPtr) override { co_return Ok(); }
  Result<void> Close() override {
    closes++;
    return {};
  }
  NetAddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime t) override {
    // Stored so the test can check that a deadline set on the tracker arrives at the wrapped
    // connection.
    read_deadline = t;
    return {};
  }
  Result<void> SetWriteDeadline(SteadyTime) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return "1.2.3.4"; }
  int closes = 0;
  SteadyTime read_deadline = kNoDeadline;

 private:
  uint8_t data_[5] = {};
  constant::Chain chain_{"node"};
};

// Makes a fresh record per call, because creating a tracker writes RemoteDst into the record and
// keeps a pointer to it.
constant::MetadataPtr Meta() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "a.test";
  m->DstPort = 443;
  return m;
}

TEST(Statistic, EmptySnapshot) {
  Manager m;
  // The snapshot is taken before Memory() is first called and still shows 0 for it; an empty table
  // is written as null, not as an empty array.
  EXPECT_EQ(m.Snapshot().MarshalJSON(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  EXPECT_GT(m.Memory(), 0u);
}

TEST(Statistic, ProxiedOrDirect) {
  struct Case {
    constant::Chain chain;
    bool proxied;
  };
  // Only the front of the chain decides. DIRECT in front means direct, DIRECT further back still
  // counts as proxied, and an empty chain gives LastOf an empty view, which counts as proxied too.
  const Case cases[] = {
      {{"DIRECT", "Group"}, false},
      {{"node-1", "DIRECT"}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    Manager m;
    auto conn = std::make_shared<FakeConn>(c.chain);
    auto t = NewTCPTracker(conn, m, Meta(), nullptr, 0, 0, true);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      uint8_t buf[64] = {};
      auto r = co_await t->Read(buf);
      EXPECT_EQ(*r, 10u);
      auto w = co_await t->Write(std::span<const uint8_t>(buf, 30));
      EXPECT_EQ(*w, 30u);
    }));
    // Pairs are ordered upload first, then download: 30 bytes written and 10 read give {30, 10}.
    EXPECT_EQ(m.Total(false), (std::pair<int64_t, int64_t>{30, 10})) << c.chain.size();
    using Pair = std::pair<int64_t, int64_t>;
    EXPECT_EQ(m.Total(true), c.proxied ? Pair(30, 10) : Pair(0, 0));
    EXPECT_EQ(t->Info()->UploadTotal.load(), 30);
    EXPECT_EQ(t->Info()->DownloadTotal.load(), 10);
    // Blips hold the last whole tick.
    EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
    // The first tick moves the 30 and 10 into the blips and leaves the temp counters at zero. The
    // second tick, with no traffic in between, therefore brings the blips back to zero.
    m.Tick();
    EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{30, 10}));
    EXPECT_EQ(m.Current(true).first, c.proxied ? 30 : 0);
    m.Tick();
    EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_TRUE(t->Close().has_value());
  }
}

// Streams may be bypassed by a copy (which reports through the counter); datagrams are counted
// only here, so the packet tracker must stay in the way.
TEST(Statistic, WrapperProtocol) {
  Manager m;
  auto conn = std::make_shared<FakeConn>(constant::Chain{"node"});
  auto t = NewTCPTracker(conn, m, Meta(), nullptr, 0, 0, true);
  EXPECT_EQ(t->Upstream(), conn);
  EXPECT_TRUE(t->ReaderReplaceable());
  EXPECT_TRUE(t->WriterReplaceable());
  // Bytes read from the connection are download and bytes written are upload, so 4 read and 6
  // written show up as {6, 4}.
  t->CountRead(4);
  t->CountWrite(6);
  EXPECT_EQ(m.Total(false), (std::pair<int64_t, int64_t>{6, 4}));

  auto pc = std::make_shared<FakePacketConn>();
  auto u = NewUDPTracker(pc, m, Meta(), nullptr, 0, 0, true);
  EXPECT_EQ(u->Upstream(), pc);
  EXPECT_FALSE(u->ReaderReplaceable());
  EXPECT_FALSE(u->WriterReplaceable());
  auto at = std::chrono::steady_clock::now() + 1h;
  EXPECT_TRUE(u->SetDeadline(at).has_value());
  EXPECT_EQ(pc->read_deadline, at);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    uint8_t buf[64] = {};
    auto r = co_await u->ReadFrom(buf);
    EXPECT_EQ(r->n, 7u);
    auto p = co_await u->WaitReadFrom();
    EXPECT_EQ(p->data.size(), 5u);
    auto w = co_await u->WriteTo(std::span<const uint8_t>(buf, 20), NetAddr("udp", AddrPort(IP::V4(1, 2, 3, 4), 53)));
    EXPECT_EQ(*w, 20u);
  }));
  // Both read paths add to the same figure: 7 from ReadFrom plus 5 from WaitReadFrom make 12.
  EXPECT_EQ(u->Info()->DownloadTotal.load(), 12);
  EXPECT_EQ(u->Info()->UploadTotal.load(), 20);
  // The stream tracker pushed to the same manager earlier: 6 + 20 = 26 up and 4 + 12 = 16 down.
  EXPECT_EQ(m.Total(false), (std::pair<int64_t, int64_t>{26, 16}));
  EXPECT_TRUE(u->Close().has_value());
  EXPECT_EQ(pc->closes, 1);
  EXPECT_EQ(m.Get(u->ID()), nullptr);
  EXPECT_TRUE(t->Close().has_value());
}

TEST(Statistic, TrackersAndTable) {
  Manager m;
  std::vector<std::string> notified;
  // The hook captures locals by reference, so it has to be cleared before this test returns. It
  // runs inside NewTCPTracker, which is why clearing it right after that call still leaves one ID
  // recorded.
  SetRequestNotify([&](const TrackerPtr& t) {
    notified.push_back(t->ID());
    EXPECT_EQ(t->Info()->UploadTotal.load(), 120);  // the hook sees the initial totals
  });
  auto conn = std::make_shared<FakeConn>(constant::Chain{"node"});
  auto rule = rules::common::NewDomainSuffix("a.test", "P");
  auto meta = Meta();
  auto t = NewTCPTracker(conn, m, meta, rule.get(), 120, 0, true);
  SetRequestNotify(nullptr);
  EXPECT_EQ(notified, std::vector<std::string>{t->ID()});
  EXPECT_EQ(meta->RemoteDst, "1.2.3.4");
  EXPECT_EQ(m.Total(false).first, 120);
  EXPECT_EQ(m.Get(t->ID()), t);

  // ordered_json keeps the keys in the order they were written, whereas plain json would sort them
  // and hide a change of order.
  auto j = nlohmann::ordered_json::parse(t->Info()->MarshalJSON());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                            "providerChains", "rule", "rulePayload"}));
  // The text form of a UUID is 32 hex digits and 4 dashes.
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(j["upload"], 120);
  EXPECT_EQ(j["rule"], "DomainSuffix");
  EXPECT_EQ(j["rulePayload"], "a.test");
  EXPECT_EQ(j["chains"], nlohmann::json::array({"node"}));

  // Push off: own totals move, the process-wide ones do not; still listed.
  auto quiet_conn = std::make_shared<FakeConn>(constant::Chain{"node"});
  quiet_conn->fail_write = true;
  auto quiet = NewTCPTracker(quiet_conn, m, Meta(), nullptr, 0, 0, false);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    uint8_t buf[16];
    co_await quiet->Read(buf);
    auto w = co_await quiet->Write(buf);
    EXPECT_FALSE(w.has_value());
  }));
  EXPECT_EQ(quiet->Info()->DownloadTotal.load(), 10);
  // The 120 is the starting upload of the first tracker; the 10 bytes read by the quiet one are
  // missing here on purpose.
  EXPECT_EQ(m.Total(false), (std::pair<int64_t, int64_t>{120, 0}));
  auto snap = nlohmann::json::parse(m.Snapshot().MarshalJSON());
  EXPECT_EQ(snap["connections"].size(), 2u);
  EXPECT_EQ(snap["uploadTotal"], 120);

  // A reset clears the manager's totals only. The tracker's record keeps its 120, so the two no
  // longer add up afterwards.
  m.ResetStatistic();
  EXPECT_EQ(m.Total(false), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(t->Info()->UploadTotal.load(), 120);

  EXPECT_TRUE(t->Close().has_value());
  // A second Close must be harmless to the table: the tracker is already gone from it, yet the
  // call is still forwarded, giving 2 closes.
  EXPECT_TRUE(t->Close().has_value());
  EXPECT_EQ(conn->closes, 2);
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  quiet->Close();
  EXPECT_EQ(m.Snapshot().Connections.size(), 0u);
}

}  // namespace
}  // namespace engine::tunnel::statistic
