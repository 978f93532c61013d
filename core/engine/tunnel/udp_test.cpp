/*
 * Feeds fake client datagrams to HandleUDPPacket, lets them travel over real loopback sockets to
 * an echo server, and checks the replies, the number of dials and the end of each datagram. The
 * fixture's direct proxy hands out OutPacketConn objects that record lookups and destinations,
 * while FakePacket writes the client's view into a ClientLog. Test bodies run as coroutines inside
 * RunFor and wait on the log's channel or on short sleeps. The NAT table, host mapper and idle
 * timeout are shared by the whole process, so each flow test has its own client port and changed
 * settings are put back. The last test checks PreHandleMetadata alone, without a flow.
 */
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/statistic/manager.h"
#include "core/engine/tunnel/testing_test.h"

namespace engine::tunnel {
namespace {

namespace res = component::resolver;

// What one client saw: the replies written back to it and how many of its datagrams ended.
struct ClientLog {
  std::vector<std::pair<std::string, NetAddr>> replies;
  // Gets one token per reply so that a test can wait for it; the content is in replies.
  Channel<int> got{256};
  // Counts successful datagrams too, since a datagram is dropped once it has been sent on.
  int drops = 0;
};

class FakePacket final : public constant::UDPPacket {
 public:
  FakePacket(std::shared_ptr<ClientLog> log, std::string data, NetAddr local)
      : log_(std::move(log)), data_(std::move(data)), local_(std::move(local)) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  void Drop() override { log_->drops++; }
  NetAddr LocalAddr() const override { return local_; }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    // The bytes are copied because b points into the connection's buffer, which the next read
    // overwrites. The reply is stored before the token goes out, so a woken waiter finds it.
    log_->replies.emplace_back(std::string(b.begin(), b.end()), addr);
    log_->got.TrySend(1);
    co_return b.size();
  }

 private:
  std::shared_ptr<ClientLog> log_;
  std::string data_;
  NetAddr local_;
};

// An outbound flow over a real UDP socket; names resolve through a small table.
class OutPacketConn final : public constant::PacketConn {
 public:
  explicit OutPacketConn(UDPConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    sent_to.push_back(addr);
    return c_->WriteTo(b, std::move(addr));
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  // Counts failed lookups as well, and writes the address into the metadata it was given, which is
  // where ProcessPacket looks for it afterwards.
  awaitable<Result<void>> ResolveUDP(Context, constant::MetadataPtr m) override {
    resolves++;
    auto it = names.find(m->Host);
    if (it == names.end()) co_return NewError("no such host");
    m->DstIP = it->second;
    co_return Ok();
  }
  awaitable<Result<Packet>> WaitReadFrom() override {
    auto d = co_await c_->ReadFrom(buf_);
    if (!d) co_return d.error();
    // The span points into buf_ and holds only until the next call, so the reader must finish with
    // one packet before it asks for another. The null release takes the path in HandleUDPToLocal
    // where there is nothing to hand back.
    co_return Packet{std::span<const uint8_t>(buf_, d->n), nullptr, d->addr};
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return provider_; }
  std::string RemoteDestination() const override { return ""; }

  std::map<std::string, IP> names;
  int resolves = 0;
  std::vector<NetAddr> sent_to;

 private:
  UDPConnPtr c_;
  uint8_t buf_[2048];
  constant::Chain chain_{"DIRECT"}, provider_;
};

// Echoes every datagram back prefixed with "echo:".
awaitable<void> UDPEcho(UDPConnPtr c) {
  uint8_t buf[2048];
  for (;;) {
    // Reads 5 bytes into the buffer to leave room for the prefix, so nothing has to be moved:
    // "ping0" arrives at offset 5 and leaves as the 10 bytes "echo:ping0". The loop ends when the
    // read fails, as it does once TearDown has closed the socket.
    auto d = co_await c->ReadFrom(std::span<uint8_t>(buf + 5, sizeof(buf) - 5));
    if (!d) co_return;
    memcpy(buf, "echo:", 5);
    co_await c->WriteTo(std::span<const uint8_t>(buf, d->n + 5), d->addr);
  }
}

// The fake-IP range 198.18.0.0/16, with the names the test gives it.
class FakeMapper final : public res::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  // Looks in hosts alone, whatever the range, so a test can also give a name to an ordinary
  // address; IsFakeIP then tells the two kinds apart. An address in the range without an entry
  // stands for a forgotten one.
  std::pair<std::string, bool> FindHostByIP(const IP& ip) const override {
    auto it = hosts.find(ip);
    if (it == hosts.end()) return {"", false};
    return {it->second, true};
  }
  awaitable<Result<void>> FlushFakeIP() override { co_return Ok(); }
  bool IsFakeIP(const IP& ip) const override { return Prefix::Parse("198.18.0.0/16")->Contains(ip); }
  bool MappingEnabled() const override { return true; }
  awaitable<void> StoreFakePoolState() override { co_return; }
  std::map<IP, std::string> hosts;
};

class UDPTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    echo_ = *ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
    echo_addr_ = echo_->LocalAddr().AddrPortValue();
    direct_ = P("DIRECT");
    // Each dial opens a fresh socket on a free port. names is copied at that moment, so a test
    // must fill it before its first datagram. outs keeps the connection for later checks and for
    // TearDown.
    direct_->listen = [this](constant::MetadataPtr) -> awaitable<Result<constant::PacketConnPtr>> {
      auto c = ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
      if (!c) co_return c.error();
      auto out = std::make_shared<OutPacketConn>(*c);
      out->names = names;
      outs.push_back(out);
      co_return constant::PacketConnPtr(out);
    };
    Install({direct_}, {});
  }
  void TearDown() override {
    // Closing the sockets makes the reads that still wait on them fail, so the echo loop and the
    // flows' reply loops can end.
    echo_->Close();
    for (auto& o : outs) o->Close();
    res::SetDefaultHostMapper(nullptr);
    TunnelTest::TearDown();
  }

  // The empty host leaves the address as the only destination, as for a client that has resolved
  // the name itself.
  constant::MetadataPtr UDPMeta(IP dst, uint16_t port, uint16_t src_port) {
    auto m = Meta("", constant::NetWork::UDP);
    m->DstIP = dst;
    m->DstPort = port;
    m->SrcPort = src_port;
    return m;
  }
  constant::UDPPacketPtr Packet(const std::shared_ptr<ClientLog>& log, std::string data, uint16_t src_port) {
    return std::make_shared<FakePacket>(log, std::move(data),
                                        NetAddr("udp", AddrPort(IP::MustParse("127.0.0.1"), src_port)));
  }
  // Waits for n replies (or 3 s).
  static awaitable<int> Replies(ClientLog& log, int n) {
    // One limit of 3 s covers all n replies, not each of them. Tokens are used up, so a second
    // call counts just the replies since the first; a result below n means the time ran out.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    int got = 0;
    while (got < n) {
      if (!co_await log.got.Receive(ctx)) break;
      got++;
    }
    cancel();
    co_return got;
  }

  UDPConnPtr echo_;
  AddrPort echo_addr_;
  std::shared_ptr<FakeProxy> direct_;
  std::map<std::string, IP> names;
  std::vector<std::shared_ptr<OutPacketConn>> outs;
};

TEST(UDPWorkers, CountFollowsProcessors) {
  EXPECT_EQ(UDPWorkerCount(8), 8u);
  EXPECT_EQ(UDPWorkerCount(2), 4u);
  // 0 is what hardware_concurrency gives when it can't tell.
  EXPECT_EQ(UDPWorkerCount(0), 4u);
}

TEST_F(UDPTest, FlowDialsOnceAndRepliesCarryTheServerAddress) {
  auto log = std::make_shared<ClientLog>();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn(UDPEcho(echo_));
    // The three calls follow one another without a suspension, so they reach the flow while it has
    // yet to dial and have to share one connection. The checks by index below also rely on one
    // worker and one Process loop keeping their order.
    for (int i = 0; i < 3; i++) {
      HandleUDPPacket(Packet(log, "ping" + std::to_string(i), 50001), UDPMeta(echo_addr_.Addr(), echo_addr_.Port(), 50001));
    }
    EXPECT_EQ(co_await Replies(*log, 3), 3);
    EXPECT_EQ(statistic::GlobalManager().Snapshot().Connections.size(), 1u);
  }));
  EXPECT_EQ(direct_->listens, 1);
  ASSERT_EQ(log->replies.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(log->replies[i].first, "echo:ping" + std::to_string(i));
    EXPECT_EQ(log->replies[i].second.AddrPortValue(), echo_addr_);
  }
  EXPECT_EQ(log->drops, 3);  // every datagram ends once it is sent
  // The idle timeout has not run out, so the flow must still be in the table.
  EXPECT_NE(NatTable()->getEntry("127.0.0.1:50001"), nullptr);
}

TEST_F(UDPTest, FakeIPFlowDialsTheNameAndRepliesFromTheFakeAddress) {
  auto mapper = std::make_shared<FakeMapper>();
  const IP fake = IP::MustParse("198.18.0.5");
  mapper->hosts[fake] = "echo.test";
  res::SetDefaultHostMapper(mapper);
  // Both names lead to the echo server, so the second one reuses a real address that already maps
  // back to the fake one.
  names["echo.test"] = echo_addr_.Addr();
  names["other.test"] = echo_addr_.Addr();
  auto log = std::make_shared<ClientLog>();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn(UDPEcho(echo_));
    HandleUDPPacket(Packet(log, "a", 50002), UDPMeta(fake, echo_addr_.Port(), 50002));
    EXPECT_EQ(co_await Replies(*log, 1), 1);
    // A new name on the same flow: no new rule match or dial; resolved once by the flow, then mapped.
    auto m2 = Meta("other.test", constant::NetWork::UDP);
    m2->DstPort = echo_addr_.Port();
    HandleUDPPacket(Packet(log, "b", 50002), m2);
    auto m3 = Meta("other.test", constant::NetWork::UDP);
    m3->DstPort = echo_addr_.Port();
    HandleUDPPacket(Packet(log, "c", 50002), m3);
    EXPECT_EQ(co_await Replies(*log, 2), 2);
  }));
  EXPECT_EQ(direct_->listens, 1);
  ASSERT_EQ(direct_->dialed_hosts.size(), 1u);
  EXPECT_EQ(direct_->dialed_hosts[0], "echo.test");
  ASSERT_EQ(outs.size(), 1u);
  // The third datagram has the same metadata as the second, so ProcessPacket finds its address in
  // the map and asks for no lookup.
  EXPECT_EQ(outs[0]->resolves, 2);  // the first name, then "other.test" once
  ASSERT_EQ(log->replies.size(), 3u);
  // The first reply comes from the real server and is written back from the fake address.
  EXPECT_EQ(log->replies[0].second.AddrPortValue(), AddrPort(fake, echo_addr_.Port()));
  EXPECT_EQ(log->replies[2].first, "echo:c");
}

// The address lies in the fake range but has no name, so PreHandleMetadata fails on the probe in
// HandleUDPConn. That comes before GetOrCreate, hence neither a table entry nor a dial.
TEST_F(UDPTest, DatagramToAForgottenFakeAddressIsDropped) {
  res::SetDefaultHostMapper(std::make_shared<FakeMapper>());
  auto log = std::make_shared<ClientLog>();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    HandleUDPPacket(Packet(log, "x", 50003), UDPMeta(IP::MustParse("198.18.0.9"), 53, 50003));
    co_await Sleep(Context::Background(), 50ms);
  }));
  EXPECT_EQ(log->drops, 1);
  EXPECT_EQ(direct_->listens, 0);
  EXPECT_EQ(NatTable()->getEntry("127.0.0.1:50003"), nullptr);
}

TEST_F(UDPTest, FailedDialDropsQueuedDatagramsAndTheNextDialsAgain) {
  auto stop = NewError("udp refused for the test");
  // Registered so that Retry gives up after the first attempt; further attempts would raise the
  // count of dials checked at the end.
  RegisterStopRetryError(stop);
  auto working = direct_->listen;
  // A dial that takes a while, so the burst queues behind it.
  direct_->listen = [&](constant::MetadataPtr) -> awaitable<Result<constant::PacketConnPtr>> {
    co_await Sleep(Context::Background(), 50ms);
    co_return stop;
  };
  auto log = std::make_shared<ClientLog>();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    for (int i = 0; i < 5; i++) HandleUDPPacket(Packet(log, "q", 50004), UDPMeta(echo_addr_.Addr(), echo_addr_.Port(), 50004));
    // The dial fails after 50 ms, so at 100 ms RunFlow has closed the sender and deleted the key.
    // All five count as dropped, the one that started the flow included, because it waits in the
    // same queue.
    co_await Sleep(Context::Background(), 100ms);
    EXPECT_EQ(log->drops, 5);
    EXPECT_EQ(NatTable()->getEntry("127.0.0.1:50004"), nullptr);
    direct_->listen = working;
    Spawn(UDPEcho(echo_));
    HandleUDPPacket(Packet(log, "again", 50004), UDPMeta(echo_addr_.Addr(), echo_addr_.Port(), 50004));
    EXPECT_EQ(co_await Replies(*log, 1), 1);
  }));
  // One failed dial for the burst and one that worked for "again".
  EXPECT_EQ(direct_->listens, 2);
}

TEST_F(UDPTest, SilentFlowEndsAndTheNextDatagramStartsANewOne) {
  // Set before the first datagram, as a deadline already given to a connection would not change.
  internal::SetUDPIdleTimeout(150ms);
  auto log = std::make_shared<ClientLog>();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn(UDPEcho(echo_));
    HandleUDPPacket(Packet(log, "one", 50006), UDPMeta(echo_addr_.Addr(), echo_addr_.Port(), 50006));
    EXPECT_EQ(co_await Replies(*log, 1), 1);
    EXPECT_NE(NatTable()->getEntry("127.0.0.1:50006"), nullptr);
    EXPECT_EQ(statistic::GlobalManager().Snapshot().Connections.size(), 1u);
    // Well past the 150 ms that run from the last datagram in either direction, so the reply loop
    // has timed out, closed the tracker and deleted the key.
    co_await Sleep(Context::Background(), 400ms);
    EXPECT_EQ(NatTable()->getEntry("127.0.0.1:50006"), nullptr);
    EXPECT_EQ(statistic::GlobalManager().Snapshot().Connections.size(), 0u);
    HandleUDPPacket(Packet(log, "two", 50006), UDPMeta(echo_addr_.Addr(), echo_addr_.Port(), 50006));
    EXPECT_EQ(co_await Replies(*log, 1), 1);
  }));
  // Back to the initial value, since the timeout outlives this test. The body uses EXPECT rather
  // than ASSERT, so a failed check still gets here.
  internal::SetUDPIdleTimeout(60s);
  EXPECT_EQ(direct_->listens, 2);
}

TEST_F(UDPTest, FullWorkerQueueDropsWithoutWaiting) {
  OnSuspend();  // the workers drop what they take; only the queue limit matters here
  auto log = std::make_shared<ClientLog>();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // The first call may have to start the workers. After the pause this datagram has been taken
    // and dropped, so the count can start again from an empty queue.
    HandleUDPPacket(Packet(log, "warm", 50005), UDPMeta(echo_addr_.Addr(), 9, 50005));
    co_await Sleep(Context::Background(), 20ms);
    log->drops = 0;
    // Nothing runs between these calls, so the flow's worker holds 64 and the 65th is dropped.
    for (int i = 0; i < 65; i++) HandleUDPPacket(Packet(log, "x", 50005), UDPMeta(echo_addr_.Addr(), 9, 50005));
    EXPECT_EQ(log->drops, 1);
    co_await Sleep(Context::Background(), 50ms);
    // The one refused at the full queue plus the 64 the worker took and dropped.
    EXPECT_EQ(log->drops, 65);
  }));
  EXPECT_EQ(direct_->listens, 0);
}

class PreHandleTest : public TunnelTest {};

TEST_F(PreHandleTest, MapsFakeAndRememberedAddresses) {
  auto mapper = std::make_shared<FakeMapper>();
  mapper->hosts[IP::MustParse("198.18.0.1")] = "fake.test";
  mapper->hosts[IP::MustParse("203.0.113.7")] = "pinned.test";
  mapper->hosts[IP::MustParse("203.0.113.8")] = "alias.test";
  res::SetDefaultHostMapper(mapper);
  auto trie = std::make_shared<res::DomainTrie<res::HostValue>>();
  trie->Insert("pinned.test", *res::NewHostValue({"10.9.9.9"}));
  trie->Insert("alias.test", *res::NewHostValueByDomain("target.test"));
  trie->Insert("short.test", *res::NewHostValueByDomain("long.test"));
  res::SetDefaultHosts(res::Hosts(trie));
  struct Case {
    std::string host, dst;
    std::string want_host, want_dst;
    constant::DNSMode want_mode;
    std::string want_err;
  };
  // "invalid IP" is how an unset address prints: a fake address is cleared once its name is known,
  // since it means nothing outside this process. In the error case the metadata has to come back
  // unchanged.
  const Case cases[] = {
      {"", "198.18.0.1", "fake.test", "invalid IP", constant::DNSMode::FakeIP, ""},
      {"", "198.18.0.2", "", "198.18.0.2", constant::DNSMode::Normal, "fake DNS record 198.18.0.2 missing"},
      {"", "203.0.113.7", "pinned.test", "10.9.9.9", constant::DNSMode::Mapping, ""},
      {"", "203.0.113.8", "target.test", "203.0.113.8", constant::DNSMode::Mapping, ""},
      {"", "192.0.2.1", "", "192.0.2.1", constant::DNSMode::Normal, ""},
      {"short.test", "", "long.test", "invalid IP", constant::DNSMode::Normal, ""},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (!c.dst.empty()) m.DstIP = IP::MustParse(c.dst);
    auto r = PreHandleMetadata(m);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want_err) << c.host << c.dst;
    EXPECT_EQ(m.Host, c.want_host) << c.host << c.dst;
    EXPECT_EQ(m.DstIP.String(), c.want_dst) << c.host << c.dst;
    EXPECT_EQ(m.DNSMode, c.want_mode) << c.host << c.dst;
  }
  // Both settings are shared by the process, and this fixture, unlike UDPTest, has no TearDown of
  // its own to reset the mapper.
  res::SetDefaultHosts(res::Hosts());
  res::SetDefaultHostMapper(nullptr);
}

}  // namespace
}  // namespace engine::tunnel
