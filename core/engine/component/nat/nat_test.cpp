/*
 * Checks the table's identity rules and the proxy's switching with stub objects, so no real socket
 * is opened. The table tests run synchronously, while the proxy test needs a loop to drive its
 * coroutines.
 */
#include "core/engine/component/nat/nat.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"

namespace engine::component::nat {
namespace {

using namespace std::chrono_literals;

// Does nothing; the tests care only about which instance the table returns.
class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  awaitable<Result<void>> DoSniff(constant::MetadataPtr) override { co_return Ok(); }
  awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  IP RestoreReadFrom(const IP& ip) const override { return ip; }
  awaitable<void> Send(constant::PacketAdapterPtr) override { co_return; }
};

// Counts calls and reports the full length as written, so a test can tell which target a proxy
// used.
class RecordingWriteBack final : public constant::WriteBack {
 public:
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr) override {
    writes++;
    co_return b.size();
  }
  int writes = 0;
};

TEST(NatTable, OneSenderPerKeyUntilDeleted) {
  auto t = New();
  int made = 0;
  auto maker = [&] {
    made++;
    return std::make_shared<NullSender>();
  };
  auto [s1, loaded1] = t->GetOrCreate("127.0.0.1:5000", maker);
  auto [s2, loaded2] = t->GetOrCreate("127.0.0.1:5000", maker);
  EXPECT_FALSE(loaded1);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(s1, s2);
  // The second call found the entry, so maker ran only once.
  EXPECT_EQ(made, 1);
  t->Delete("127.0.0.1:5000");
  EXPECT_EQ(t->getEntry("127.0.0.1:5000"), nullptr);
  auto [s3, loaded3] = t->GetOrCreate("127.0.0.1:5000", maker);
  EXPECT_FALSE(loaded3);
  // s1 still owns the first sender, so its address cannot be reused and the inequality proves a
  // new object.
  EXPECT_NE(s3, s1);
}

TEST(NatTable, LocalConnsBelongToTheirEntry) {
  auto t = New();
  // Without an entry nothing is stored or visited.
  EXPECT_FALSE(t->AddForLocalConn("k", "1.1.1.1:53", nullptr));
  t->GetOrCreate("k", [] { return std::make_shared<NullSender>(); });
  // A null connection is stored like any other value, which lets the test follow addresses without
  // making sockets.
  EXPECT_TRUE(t->AddForLocalConn("k", "1.1.1.1:53", nullptr));
  EXPECT_TRUE(t->AddForLocalConn("k", "8.8.8.8:53", nullptr));
  std::vector<std::string> seen;
  t->RangeForLocalConn("k", [&](const std::string& a, const constant::PacketConnPtr&) {
    seen.push_back(a);
    return true;
  });
  // The order is certain because the entry keeps its sockets in a std::map sorted by address
  // string: "1" comes before "8".
  EXPECT_EQ(seen, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));
  t->DeleteForLocalConn("k", "1.1.1.1:53");
  seen.clear();
  t->RangeForLocalConn("k", [&](const std::string& a, const constant::PacketConnPtr&) {
    seen.push_back(a);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"8.8.8.8:53"}));
  auto l1 = t->GetOrCreateLockForLocalConn("k", "8.8.8.8:53");
  EXPECT_EQ(l1, t->GetOrCreateLockForLocalConn("k", "8.8.8.8:53"));
  t->DeleteLockForLocalConn("k", "8.8.8.8:53");
  // Holding l1 keeps the old object allocated, so a different pointer means a newly made condition
  // variable.
  EXPECT_NE(l1, t->GetOrCreateLockForLocalConn("k", "8.8.8.8:53"));
}

// One write goes out before the update and two after it, so a must count 1 and b must count 2. The
// proxy object stays the same throughout.
TEST(WriteBackProxy, WritesThroughTheLatestTarget) {
  auto a = std::make_shared<RecordingWriteBack>(), b = std::make_shared<RecordingWriteBack>();
  auto p = NewWriteBackProxy(a);
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    co_await p->WriteBackTo(data, NetAddr());
    p->UpdateWriteBack(b);
    co_await p->WriteBackTo(data, NetAddr());
    co_await p->WriteBackTo(data, NetAddr());
  }));
  EXPECT_EQ(a->writes, 1);
  EXPECT_EQ(b->writes, 2);
}

}  // namespace
}  // namespace engine::component::nat
