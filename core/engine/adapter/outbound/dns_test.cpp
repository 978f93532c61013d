/*
 * Drives the dns outbound against a fake DNS service, over the packet flow and over the in-memory
 * TCP stream. The fixture installs the fake as the default service, and replies are matched to
 * queries by message id, since the answering tasks may finish in either order. RunFor bounds each
 * test at 5 s, so a hanging read fails the test instead of blocking the run. Inside the coroutines
 * the checks are EXPECT with an explicit co_return, because gtest's ASSERT macros use a plain
 * return, which a coroutine may not contain.
 */
#include "core/engine/adapter/outbound/dns.h"

#include <gtest/gtest.h>

#include "core/engine/component/resolver/resolver.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace msg = dns::msg;
using Bytes = std::vector<uint8_t>;

// Answers every A query with 192.0.2.N, N counting the queries; "slow." waits until released
// or its context ends.
class FakeService final : public component::resolver::Service {
 public:
  int served = 0;
  bool release = false;
  WaitQueue gate;
  awaitable<Result<msg::Msg>> ServeMsg(Context ctx, msg::Msg m) override {
    if (m.question.empty()) co_return NewError("no question");
    if (m.question[0].name == "slow.") {
      // The flag is checked again after a wake-up, so release must be set before NotifyAll. A
      // query whose context ends first leaves with that error and does not count in served.
      while (!release) {
        if (auto r = co_await gate.Wait(ctx); !r) co_return r.error();
      }
    }
    msg::Msg reply;
    reply.SetReply(m);
    ++served;
    // served has been raised by now, so the first reply carries 192.0.2.1.
    reply.answer.push_back(msg::NewA(m.question[0].name, 60, IP::MustParse("192.0.2." + std::to_string(served))));
    co_return reply;
  }
};

Bytes Query(const std::string& name, uint16_t id) {
  auto q = msg::Msg::Query(name, msg::TypeA);
  q.id = id;
  return *msg::Pack(q);
}

// The id and first answer address of a reply.
std::pair<uint16_t, std::string> Read(std::span<const uint8_t> wire) {
  // Id 0 stands for a reply that does not unpack or has no answer; the tests number their queries
  // from 1 up, so the two cannot be confused.
  auto m = msg::Unpack(wire);
  if (!m || m->answer.empty()) return {0, ""};
  return {m->id, msg::RRAddress(m->answer[0]).String()};
}

// The default service is shared state outside the fixture, so it is set before each test and
// cleared after it; the fake and its counter start fresh with each fixture object.
class DnsAdapter : public ::testing::Test {
 protected:
  void SetUp() override { component::resolver::SetDefaultService(service); }
  void TearDown() override { component::resolver::SetDefaultService(nullptr); }
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
};

TEST_F(DnsAdapter, PacketQueriesAnsweredInTurn) {
  DnsOption o;
  o.Name = "dns-out";
  auto a = NewDnsWithOption(o);
  EXPECT_EQ(a->Type(), AdapterType::Dns);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto m = std::make_shared<Metadata>();
    m->Host = "resolver.test";
    m->DstPort = 53;
    auto pc = co_await a->ListenPacketContext({}, m);
    EXPECT_TRUE(pc.has_value());
    if (!pc) co_return;
    // Listening filled in the address, as the metadata came with a host name alone.
    EXPECT_EQ(m->DstIP.String(), "127.0.0.2");
    EXPECT_EQ((*pc)->Chains(), (constant::Chain{"dns-out"}));
    EXPECT_EQ((*pc)->LocalAddr().Raw()->String(), "127.0.0.1:53");
    NetAddr to1("udp", AddrPort(IP::MustParse("10.0.0.1"), 53)), to2("udp", AddrPort(IP::MustParse("10.0.0.2"), 53));
    // Two queries back to back: both answered, the second waits in its task for the reader.
    auto q1 = Query("one.test.", 11), q2 = Query("two.test.", 22);
    auto w1 = co_await (*pc)->WriteTo(q1, to1);
    auto w2 = co_await (*pc)->WriteTo(q2, to2);
    EXPECT_TRUE(w1 && *w1 == q1.size() && w2 && *w2 == q2.size());
    std::map<uint16_t, std::string> from;
    Bytes buf(512);
    auto r = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(r.has_value());
    if (r) from[Read(std::span(buf.data(), r->n)).first] = r->addr.String();
    auto p = co_await (*pc)->WaitReadFrom();  // without a copy
    EXPECT_TRUE(p.has_value());
    if (p) {
      // The bytes lie in the pooled buffer, so they must be read before release gives it back.
      from[Read(p->data).first] = p->addr.String();
      p->release();
    }
    EXPECT_EQ(from, (std::map<uint16_t, std::string>{{11, to1.String()}, {22, to2.String()}}));
    EXPECT_EQ(service->served, 2);
    (void)(*pc)->Close();
  }));
}

TEST_F(DnsAdapter, OversizedQueryIsAnErrorAndClosedFlowRefuses) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto pc = std::make_shared<DnsPacketConn>();
    NetAddr to("udp", AddrPort(IP::MustParse("10.0.0.1"), 53));
    // One byte above kDnsBufferSize is refused while exactly 2048 bytes are accepted below, which
    // fixes the limit as inclusive.
    Bytes big(2049, 0);
    auto w = co_await pc->WriteTo(big, to);
    EXPECT_TRUE(!w && Is(w.error(), ErrDnsQueryTooLarge));
    Bytes fits(2048, 0);  // not a valid message: accepted, never answered
    auto ok = co_await pc->WriteTo(fits, to);
    EXPECT_TRUE(ok && *ok == 2048);
    EXPECT_TRUE(pc->Close());
    // Closing twice must succeed as well; from then on both reads and the write report
    // ErrNetClosing.
    EXPECT_TRUE(pc->Close());
    Bytes buf(64);
    auto r = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(!r && Is(r.error(), ErrNetClosing));
    auto wr = co_await pc->WaitReadFrom();
    EXPECT_TRUE(!wr && Is(wr.error(), ErrNetClosing));
    auto w2 = co_await pc->WriteTo(Query("x.test.", 1), to);
    EXPECT_TRUE(!w2 && Is(w2.error(), ErrNetClosing));
  }));
}

// Closes the flow after a pause, so that a read with nothing to come ends.
awaitable<void> CloseLater(std::shared_ptr<DnsPacketConn> pc, Duration d) {
  co_await SleepFor(d);
  (void)pc->Close();
}

TEST_F(DnsAdapter, AnswersGiveUpAfterTheQueryTimeOut) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // By about 150 ms the three queries have expired: slow. was still at the gate, and of the
    // other two, one answer sits in the one-place queue while the other gave up waiting for room.
    // The gate opens after 400 ms, too late for slow., so a single answer is left to read.
    auto pc = std::make_shared<DnsPacketConn>(150ms);
    NetAddr to("udp", AddrPort(IP::MustParse("10.0.0.1"), 53));
    // A query slower than the time-out gets no answer; of two answers nobody reads, the one
    // waiting for room in the queue is dropped at the time-out instead of waiting forever.
    (void)co_await pc->WriteTo(Query("slow.", 1), to);
    (void)co_await pc->WriteTo(Query("a.test.", 2), to);
    (void)co_await pc->WriteTo(Query("b.test.", 3), to);
    co_await SleepFor(400ms);
    service->release = true;
    service->gate.NotifyAll();
    Bytes buf(512);
    auto first = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(first.has_value());
    if (first) {
      uint16_t id = Read(std::span(buf.data(), first->n)).first;
      EXPECT_TRUE(id == 2 || id == 3) << id;
    }
    // With nothing left to come, the next read waits until this close ends it. An answer that had
    // outlived its time-out would turn up there instead.
    Spawn(CloseLater(pc, 200ms));
    auto second = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(!second && Is(second.error(), ErrNetClosing));
  }));
}

TEST_F(DnsAdapter, TCPServedOverAnInMemoryStream) {
  auto a = NewDnsWithOption(DnsOption{{}, "dns-out"});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto c = co_await a->DialContext({}, std::make_shared<Metadata>());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    // Two queries on one connection: the stream must stay open after the first reply.
    for (uint16_t id : {7, 8}) {
      auto q = Query("tcp.test.", id);
      // DNS over TCP puts a two-byte big-endian length before the message: 300 bytes are announced
      // as 1 and 44, and read back as 1 * 256 + 44.
      Bytes framed{static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
      framed.insert(framed.end(), q.begin(), q.end());
      EXPECT_TRUE(co_await (*c)->Write(framed));
      uint8_t len[2];
      EXPECT_TRUE(co_await ReadFull(**c, len));
      Bytes reply(size_t(len[0]) << 8 | len[1]);
      EXPECT_TRUE(co_await ReadFull(**c, reply));
      EXPECT_EQ(Read(reply).first, id);
    }
    (void)(*c)->Close();
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
