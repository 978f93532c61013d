// The pool's choice of sessions with sessions of the test's own: fewest open streams (newest
// of equals), the idle rule and its exception for the chosen one, the single retry after
// "too many open streams" (wrapped too), and separate lists for TCP and UDP.

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/transport/tuic/tuic.h"

namespace engine::transport::tuic {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// Stands in for a session: a test sets its stream count and dial error by hand. Close only sets a
// flag, so a test can still read a session after the pool has dropped it.
class FakeClient final : public types::Client {
 public:
  explicit FakeClient(int id) : id(id) {}
  int id;
  int64_t open = 0;
  Time last{};
  bool closed = false;
  Error dialErr;
  int dials = 0;
  void Close() override { closed = true; }
  awaitable<Result<ConnPtr>> DialContext(Context, constant::Metadata) override {
    dials++;
    if (dialErr) co_return dialErr;
    // Success hands out one end of an in-memory pipe, which gives the pool a real connection to
    // wrap.
    co_return ConnPtr(common::net::deadline::Pipe().first);
  }
  Time LastVisited() const override { return last; }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context, constant::Metadata) override {
    dials++;
    if (dialErr) co_return dialErr;
    co_return ErrUnsupported;
  }
  int64_t OpenStreams() const override { return open; }
  void SetLastVisited(Time t) override { last = t; }
};

// The pool runs on a clock the test moves through now, and on a maker that is asked before any
// options, so the three null arguments are never used. made holds every session in making order,
// so an id is also its index there. Both lambdas capture this: a Fixture must not be copied or
// moved.
struct Fixture {
  Time now = Time(100000h);
  std::vector<std::shared_ptr<FakeClient>> made;
  std::function<void(FakeClient&)> onMake;
  std::shared_ptr<PoolClient> pool = std::make_shared<PoolClient>(nullptr, nullptr, nullptr);
  Fixture() {
    pool->SetClock([this] { return now; });
    pool->SetMaker([this](bool) {
      auto c = std::make_shared<FakeClient>(int(made.size()));
      // Runs before the pool sees the session, so an error set here already applies to its first
      // dial.
      if (onMake) onMake(*c);
      made.push_back(c);
      return c;
    });
  }
  FakeClient& Get(bool udp) { return static_cast<FakeClient&>(*pool->getClient(udp)); }
};

TEST(TuicPool, ChoosesFewestOpenStreams) {
  struct Case {
    std::vector<int64_t> open;  // oldest first
    int want;                   // index in making order
  };
  // The pool keeps its newest session at the front and replaces its choice only for a strictly
  // lower count. For {2, 1, 1} it looks at index 2 first, and index 1 with an equal count does not
  // displace it.
  const Case cases[] = {
      {{5, 3}, 1},
      {{3, 5}, 0},
      {{3, 3}, 1},
      {{2, 1, 1}, 2},
      {{0, 4, 0}, 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (size_t i = 0; i < c.open.size(); i++) f.pool->newClient(false);
    for (size_t i = 0; i < c.open.size(); i++) f.made[i]->open = c.open[i];
    EXPECT_EQ(f.Get(false).id, c.want) << ::testing::PrintToString(c.open);
    EXPECT_EQ(f.made.size(), c.open.size()) << "no new session when one exists";
  }
}

TEST(TuicPool, IdleSessionsRetired) {
  struct Case {
    std::chrono::minutes idle;
    int64_t open;
    bool retired;
  };
  // The limit is 30 minutes and applies only with no open streams: 31 idle minutes retire a
  // session, 29 do not, and one open stream keeps it even at 31.
  const Case cases[] = {{31min, 0, true}, {29min, 0, false}, {31min, 1, false}};
  for (const auto& c : cases) {
    Fixture f;
    f.pool->newClient(false);  // the idle one
    f.now += c.idle;
    f.pool->newClient(false);  // the chosen one, fresh
    f.made[0]->open = c.open;
    if (c.open) f.made[1]->open = 0;
    // Session 1 wins in each case: as the newer one on a tie at zero, or with 0 streams against 1.
    EXPECT_EQ(f.Get(false).id, 1);
    EXPECT_EQ(f.made[0]->closed, c.retired) << c.idle.count();
    EXPECT_EQ(f.pool->Clients(false).size(), c.retired ? 1u : 2u) << c.idle.count();
  }
  // The chosen session is never retired, however long it was idle.
  Fixture f;
  f.pool->newClient(false);
  f.now += 5h;
  EXPECT_EQ(f.Get(false).id, 0);
  EXPECT_FALSE(f.made[0]->closed);
  EXPECT_EQ(f.made[0]->last, f.now) << "handing it out refreshes it";
}

TEST(TuicPool, RetriesOnceOnTooManyStreams) {
  struct Case {
    const char* what;
    Error first, second;
    bool ok;
    size_t sessions;
  };
  const Case cases[] = {
      {"plain", types::ErrTooManyOpenStreams, Error(), true, 2},
      {"wrapped", Wrap(types::ErrTooManyOpenStreams, "session"), Error(), true, 2},
      {"second fails too", types::ErrTooManyOpenStreams, NewError("dial failed"), false, 2},
      {"other errors are returned", NewError("broken"), Error(), false, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    int n = 0;
    // The first session made fails with c.first; a session made for the retry gets c.second.
    f.onMake = [&](FakeClient& fc) { fc.dialErr = n++ == 0 ? c.first : c.second; };
    Result<ConnPtr> r = NewError("");
    const constant::Metadata target;
    RunUntilComplete([&]() -> awaitable<void> { r = co_await f.pool->DialContext(Context(), target); });
    EXPECT_EQ(bool(r), c.ok) << c.what;
    EXPECT_EQ(f.made.size(), c.sessions) << c.what;
    if (c.sessions == 2) {
      EXPECT_EQ(f.pool->Clients(false).front().get(), f.made[1].get()) << "the new one is first";
    }
    if (!c.ok && c.sessions == 2) {
      // The caller must see the error of the second attempt, not the one that caused the retry.
      EXPECT_EQ(r.error().Message(), "dial failed");
    }
  }
}

TEST(TuicPool, TcpAndUdpNeverShare) {
  Fixture f;
  auto& tcp = f.Get(false);
  // A TCP session already exists here, yet the empty UDP list makes a second one.
  auto& udp = f.Get(true);
  EXPECT_NE(tcp.id, udp.id);
  EXPECT_EQ(f.pool->Clients(false).size(), 1u);
  EXPECT_EQ(f.pool->Clients(true).size(), 1u);
  EXPECT_EQ(f.Get(false).id, tcp.id);
  EXPECT_EQ(f.Get(true).id, udp.id);
}

}  // namespace
}  // namespace engine::transport::tuic
