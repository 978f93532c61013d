// The reuse manager's lending rules, on fake round trippers and a fake clock.

#include <gtest/gtest.h>

#include "core/engine/transport/xhttp/reuse.h"

namespace engine::transport::xhttp {
namespace {

using namespace std::chrono_literals;

struct FakeTripper final : RoundTripper, common::httputils::TransportCloser {
  int id = 0;
  int closes = 0;
  awaitable<Result<Response>> RoundTrip(Context, std::shared_ptr<OutgoingRequest>, std::shared_ptr<ReadCloser>) override {
    co_return NewError("not used");
  }
  void Close() override { closes++; }
};

struct Rig {
  std::vector<std::shared_ptr<FakeTripper>> made;
  SteadyTime now = SteadyTime{} + 1000s;
  std::unique_ptr<ReuseManager> m;
  explicit Rig(ReuseConfig rc) {
    auto r = NewReuseManager(&rc, [this] {
      auto t = std::make_shared<FakeTripper>();
      t->id = static_cast<int>(made.size());
      made.push_back(t);
      return t;
    }, [this] { return now; });
    EXPECT_TRUE(r) << r.error().Message();
    if (r) m = std::move(*r);
  }
  // Which entry (by the order its round tripper was made) a loan uses.
  int Of(const RoundTripperPtr& loan) const {
    auto* rt = dynamic_cast<ReuseTransport*>(loan.get());
    return static_cast<FakeTripper*>(rt->Entry()->transport.get())->id;
  }
  static void End(const RoundTripperPtr& loan) { common::httputils::CloseTransport(loan.get()); }
};

TEST(XhttpReuse, SettingsAndErrors) {
  auto none = NewReuseManager(nullptr, [] { return RoundTripperPtr(); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get(), nullptr);
  struct Case {
    ReuseConfig rc;
    std::string want;
  };
  const Case cases[] = {
      {{"x", "", "", "", ""}, "invalid max-concurrency: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"", "3-1", "", "", ""}, "invalid max-connections: invalid range: 3-1"},
      {{"", "", "-", "", ""}, "invalid c-max-reuse-times: strconv.ParseInt: parsing \"\": invalid syntax"},
      {{"", "", "", "a", "b"}, "invalid h-max-request-times: strconv.ParseInt: parsing \"a\": invalid syntax"},
      {{"", "", "", "", "9-2"}, "invalid h-max-reusable-secs: invalid range: 9-2"},
  };
  for (const auto& c : cases) {
    auto r = NewReuseManager(&c.rc, [] { return RoundTripperPtr(); });
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  Rig drawn({"4", "2-2", "", "", ""});
  EXPECT_EQ(drawn.m->MaxConcurrency(), 4);
  EXPECT_EQ(drawn.m->MaxConnections(), 2);
}

TEST(XhttpReuse, Lending) {
  {
    // All zero: one round tripper serves every connection.
    Rig r({});
    std::vector<RoundTripperPtr> loans;
    for (int i = 0; i < 5; i++) loans.push_back(r.m->GetTransport());
    EXPECT_EQ(r.made.size(), 1u);
    for (auto& l : loans) Rig::End(l);
    EXPECT_EQ(r.m->GetTransport() != nullptr, true);
    EXPECT_EQ(r.made.size(), 1u);
    EXPECT_EQ(r.made[0]->closes, 0);
    EXPECT_EQ(r.m->Entries().front()->leftRequests, (1 << 30) - 1 - 6);
  }
  {
    // max-connections 3: three entries first, even while the first is idle; then the least
    // used, the earliest on a tie.
    Rig r({"", "3", "", "", ""});
    auto a = r.m->GetTransport();
    Rig::End(a);
    auto b = r.m->GetTransport();
    auto c = r.m->GetTransport();
    EXPECT_EQ(r.made.size(), 3u);
    EXPECT_EQ(r.Of(b), 1);
    EXPECT_EQ(r.Of(c), 2);
    auto d = r.m->GetTransport();
    EXPECT_EQ(r.Of(d), 0) << "entry 0 has no open loan";
    auto e = r.m->GetTransport();
    EXPECT_EQ(r.Of(e), 0) << "all hold one: the earliest";
    auto f = r.m->GetTransport();
    EXPECT_EQ(r.Of(f), 1);
    EXPECT_EQ(r.made.size(), 3u);
  }
  {
    // max-concurrency 2: an entry with two open loans is passed over.
    Rig r({"2", "", "", "", ""});
    auto a = r.m->GetTransport();
    auto b = r.m->GetTransport();
    EXPECT_EQ(r.made.size(), 1u);
    auto c = r.m->GetTransport();
    EXPECT_EQ(r.made.size(), 2u);
    EXPECT_EQ(r.Of(c), 1);
    Rig::End(a);
    auto d = r.m->GetTransport();
    EXPECT_EQ(r.Of(d), 0) << "one open loan each: the earliest";
  }
  {
    // h-max-request-times 1: one loan per entry, closed when it ends.
    Rig r({"", "", "", "1", ""});
    auto a = r.m->GetTransport();
    auto b = r.m->GetTransport();
    EXPECT_EQ(r.made.size(), 2u);
    Rig::End(a);
    EXPECT_EQ(r.made[0]->closes, 1);
    EXPECT_EQ(r.made[1]->closes, 0);
    auto c = r.m->GetTransport();
    EXPECT_EQ(r.Of(c), 2);
    EXPECT_EQ(r.m->Entries().size(), 2u) << "the closed entry is dropped at the next lending";
  }
  {
    // c-max-reuse-times 2: handed out three times in all, then closed once idle.
    Rig r({"", "", "2", "", ""});
    std::vector<RoundTripperPtr> loans;
    for (int i = 0; i < 3; i++) loans.push_back(r.m->GetTransport());
    EXPECT_EQ(r.made.size(), 1u);
    auto fourth = r.m->GetTransport();
    EXPECT_EQ(r.Of(fourth), 1);
    for (auto& l : loans) Rig::End(l);
    EXPECT_EQ(r.made[0]->closes, 1);
    EXPECT_EQ(r.made[1]->closes, 0);
  }
  {
    // h-max-reusable-secs 60: a busy entry keeps lending past its age; an idle one is closed
    // at the next lending, or when its last loan ends.
    Rig r({"", "", "", "", "60"});
    auto a = r.m->GetTransport();
    r.now += 61s;
    auto b = r.m->GetTransport();
    EXPECT_EQ(r.Of(b), 0) << "busy entries stay eligible";
    Rig::End(a);
    EXPECT_EQ(r.made[0]->closes, 0);
    Rig::End(b);
    EXPECT_EQ(r.made[0]->closes, 1) << "closed as its last loan ends";
    auto c = r.m->GetTransport();
    EXPECT_EQ(r.Of(c), 1);
    Rig::End(c);
    r.now += 30s;
    auto d = r.m->GetTransport();
    EXPECT_EQ(r.Of(d), 1) << "30 s old: still reusable";
    Rig::End(d);
    r.now += 31s;
    auto e = r.m->GetTransport();
    EXPECT_EQ(r.Of(e), 2);
    EXPECT_EQ(r.made[1]->closes, 1);
  }
  {
    // A loan closed twice lowers the open count once; the manager's Close closes every entry.
    Rig r({});
    auto a = r.m->GetTransport();
    auto b = r.m->GetTransport();
    Rig::End(a);
    Rig::End(a);
    EXPECT_EQ(r.m->Entries().front()->openUsage, 1);
    r.m->Close();
    EXPECT_EQ(r.made[0]->closes, 1);
    EXPECT_TRUE(r.m->Entries().empty());
    Rig::End(b);
    EXPECT_EQ(r.made[0]->closes, 1) << "an entry is closed once";
  }
}

}  // namespace
}  // namespace engine::transport::xhttp
