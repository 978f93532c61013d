/*
 * Exercises the concurrent map and the epoch reclaimer beneath it, first on one thread and then
 * under contention. The single-threaded tests pin results, table lengths and the entry counts at
 * which the table grows or shrinks, read through Stats(). The threaded tests start workers, join
 * them, and only then check totals such as how many callers won, so those checks race with
 * nothing. The Epoch tests cover when retired records are freed: not while a Guard is held, and
 * even when freeing one calls back into a map.
 */
#include "core/engine/common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace engine::common::xsync {
namespace {

TEST(Map, ZeroValue) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  EXPECT_EQ(m.Size(), 0);
  int visits = 0;
  // The comma expression counts the visit and then yields true, the value that lets Range go on.
  m.Range([&](const std::string&, int) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(0, false));
  // None of these needed a table.
  EXPECT_EQ(m.Stats().table_len, 0);
}

TEST(Map, StoreLoadReplaceDelete) {
  Map<std::string, std::shared_ptr<int>> m;
  m.Store("a", std::make_shared<int>(1));
  m.Store("b", std::make_shared<int>(2));
  EXPECT_EQ(*m.Load("a").first, 1);
  m.Store("a", std::make_shared<int>(3));
  EXPECT_EQ(*m.Load("a").first, 3);
  EXPECT_EQ(m.Size(), 2);

  // The key already holds 3, so the offered 9 is dropped and the stored value comes back with
  // loaded set to true.
  auto [v, loaded] = m.LoadOrStore("a", std::make_shared<int>(9));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(*v, 3);
  std::tie(v, loaded) = m.LoadOrStore("c", std::make_shared<int>(4));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(*v, 4);

  int made = 0;
  // Counts its own runs, so the check on made proves that the second LoadOrStoreFn, which finds
  // "d" present, never calls the factory.
  auto make = [&] { return ++made, std::make_shared<int>(5); };
  EXPECT_EQ(*m.LoadOrStoreFn("d", make).first, 5);
  EXPECT_TRUE(m.LoadOrStoreFn("d", make).second);
  EXPECT_EQ(made, 1);

  std::tie(v, loaded) = m.LoadAndDelete("a");
  EXPECT_TRUE(loaded);
  EXPECT_EQ(*v, 3);
  EXPECT_FALSE(m.Load("a").second);
  EXPECT_EQ(m.LoadAndDelete("a").second, false);
  m.Delete("b");
  // Four keys were stored in all; "a" and "b" are gone, which leaves "c" and "d".
  EXPECT_EQ(m.Size(), 2);
}

// Uses both ends of the uint16_t range. A map that reserved some key value, such as 0, to mark an
// empty slot would lose an entry here.
TEST(Map, IntegerKeyZero) {
  Map<uint16_t, int> m;
  m.Store(0, 7);
  m.Store(65535, 8);
  EXPECT_EQ(m.Load(0), std::make_pair(7, true));
  EXPECT_EQ(m.Load(65535), std::make_pair(8, true));
  EXPECT_FALSE(m.Load(1).second);
}

// Inserts keys until the table grows, returning the size at that moment.
int64_t FillUntilGrowth(Map<uint32_t, int>& m, uint32_t& next) {
  // The caller's counter is advanced by reference, so repeated calls keep inserting fresh keys.
  // That matters because overwriting an old key would add no entry, and this loop ends only when
  // the table length changes.
  int64_t before = m.Stats().table_len;
  while (true) {
    m.Store(next++, 1);
    if (m.Stats().table_len != before) return m.Size();
  }
}

TEST(Map, GrowsOnlyPastThreshold) {
  Map<uint32_t, int> m;
  uint32_t next = 0;
  m.Store(next++, 1);
  EXPECT_EQ(m.Stats().table_len, 32);
  // Each row is the length reached and the entry count that must be exceeded first. Length 32
  // holds up to 120 entries before it may double, 64 holds 240 and 128 holds 480, so the threshold
  // doubles along with the table.
  const struct {
    int64_t len_after, threshold;
  } steps[] = {{64, 120}, {128, 240}, {256, 480}};
  for (const auto& s : steps) {
    int64_t size = FillUntilGrowth(m, next);
    EXPECT_EQ(m.Stats().table_len, s.len_after);
    // The insert that grew found more than the threshold already present.
    EXPECT_GT(size - 1, s.threshold) << s.len_after;
  }
  EXPECT_EQ(m.Stats().total_growths, 3);
  // Keys 0 to next - 1 were stored in sequence, so this finds any entry lost while the table was
  // being moved.
  for (uint32_t k = 0; k < next; k++) ASSERT_TRUE(m.Load(k).second) << k;
  EXPECT_EQ(m.Size(), next);
}

TEST(Map, ShrinksOnlyAtLowFill) {
  const struct {
    uint32_t fill;
    int64_t len;
    int64_t keep;  // entries that may remain without a shrink
  } cases[] = {{200, 64, 3}, {3000, 1024, 41}};
  for (const auto& c : cases) {
    Map<uint32_t, int> m;
    for (uint32_t k = 0; k < c.fill; k++) m.Store(k, 1);
    ASSERT_EQ(m.Stats().table_len, c.len) << c.fill;
    // Removes the lowest keys until exactly keep are left. For the first case that is keys 0 to
    // 196, leaving 3 entries, and the table must still have its full length.
    for (uint32_t k = 0; k + c.keep < c.fill; k++) m.Delete(k);
    EXPECT_EQ(m.Stats().table_len, c.len) << c.fill;
    EXPECT_EQ(m.Stats().total_shrinks, 0) << c.fill;
    // Takes out the remaining keys, 197 to 199 in the first case. The shrink has to happen
    // somewhere in this last stretch.
    for (uint32_t k = c.fill - c.keep; k < c.fill; k++) m.Delete(k);
    EXPECT_EQ(m.Size(), 0);
    EXPECT_LT(m.Stats().table_len, c.len) << c.fill;
    EXPECT_GE(m.Stats().total_shrinks, 1) << c.fill;
  }
  // The minimum table never shrinks.
  Map<uint32_t, int> m;
  m.Store(1, 1);
  m.Delete(1);
  EXPECT_EQ(m.Stats().table_len, 32);
  EXPECT_EQ(m.Stats().total_shrinks, 0);
}

TEST(Map, RangeStopsAndToleratesDeletes) {
  Map<uint32_t, int> m;
  for (uint32_t k = 0; k < 500; k++) m.Store(k, static_cast<int>(k));
  int visits = 0;
  // Returning false ends the walk, so 500 entries produce a single visit.
  m.Range([&](uint32_t, int) { return ++visits, false; });
  EXPECT_EQ(visits, 1);

  std::set<uint32_t> seen;
  // Deletes the visited key from inside the callback, so Range must not hold anything that Delete
  // waits for. The set then shows that removing entries mid-walk made Range skip none of the
  // others.
  m.Range([&](uint32_t k, int v) {
    EXPECT_EQ(static_cast<int>(k), v);
    seen.insert(k);
    m.Delete(k);
    return true;
  });
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(m.Size(), 0);
}

TEST(Map, ClearGivesMinimumEmptyTable) {
  Map<std::string, int> m;
  for (int i = 0; i < 1000; i++) m.Store(std::to_string(i), i);
  // Makes sure the table has really grown; otherwise the length of 32 expected after Clear would
  // prove nothing.
  ASSERT_GT(m.Stats().table_len, 32);
  m.Clear();
  EXPECT_EQ(m.Stats().table_len, 32);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.Load("5").second);
  m.Store("5", 5);
  EXPECT_EQ(m.Load("5"), std::make_pair(5, true));
}

TEST(Map, MaxResizeHelpers) {
  // Pairs of parallelism and expected helpers. The result is one less than the parallelism, held
  // between 1 and 31: 8 gives 7, 1 still gives 1, and 64 is capped at 31.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {8, 7}, {32, 31}, {64, 31}};
  for (auto [par, want] : cases) EXPECT_EQ(internal::MaxResizeHelpersFor(par), want) << par;
}

TEST(Map, ConcurrentLoadOrStoreFnRunsOnce) {
  // A fresh map per round repeats the race for the first insert, since one round might happen to
  // run its threads one after another.
  for (int round = 0; round < 20; round++) {
    Map<std::string, int> m;
    std::atomic<int> made{0};
    std::atomic<int> loaded_count{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) {
      ts.emplace_back([&] {
        auto [v, loaded] = m.LoadOrStoreFn("k", [&] { return ++made; });
        EXPECT_EQ(v, 1);
        if (loaded) loaded_count++;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(made.load(), 1);
    // Of the four callers, the one whose factory ran sees loaded as false and the other three see
    // true.
    EXPECT_EQ(loaded_count.load(), 3);
  }
}

TEST(Map, ConcurrentLoadAndDeleteHasOneWinner) {
  Map<uint32_t, int> m;
  for (uint32_t k = 0; k < 2000; k++) m.Store(k, static_cast<int>(k));
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      // Each thread tries the whole key range, so 8000 attempts compete for 2000 entries. A total
      // above 2000 would mean one entry was handed out twice.
      for (uint32_t k = 0; k < 2000; k++) {
        auto [v, ok] = m.LoadAndDelete(k);
        if (ok) {
          EXPECT_EQ(v, static_cast<int>(k));
          wins++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 2000);
  EXPECT_EQ(m.Size(), 0);
}

// Reference counts kept under the key's lock: increments from several threads are never
// lost, and the entry leaves with the last decrement.
TEST(Map, ConcurrentComputeCounts) {
  Map<uint32_t, int64_t> m;
  auto add = [&](uint32_t k, int64_t d) {
    // The callback gets the current count, 0 for a missing key, and returns the new one with the
    // action to take. A count of 1 with d = -1 gives 0, so the entry is deleted rather than kept
    // at zero.
    m.Compute(k, [d](const int64_t& n, bool) -> std::pair<int64_t, ComputeOp> {
      return {n + d, n + d > 0 ? ComputeUpdate : ComputeDelete};
    });
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int r = 0; r < 500; r++)
        for (uint32_t k = 0; k < 64; k++) add(k, 1);
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads times 500 rounds make 2000 increments per key.
  for (uint32_t k = 0; k < 64; k++) EXPECT_EQ(m.Load(k).first, 2000) << k;
  // The decrements start only after the increments have been joined. A decrement that met a
  // missing key would compute -1, choose ComputeDelete and be lost, leaving the later count too
  // high.
  ts.clear();
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int r = 0; r < 500; r++)
        for (uint32_t k = 0; k < 64; k++) add(k, -1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Size(), 0);
  // A cancel on a missing key stores nothing.
  auto [v, loaded] = m.Compute(7, [](const int64_t&, bool) { return std::pair<int64_t, ComputeOp>{5, ComputeCancel}; });
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(m.Load(7).second);
}

// Writers fill and empty their own key ranges again and again, so the table grows and
// shrinks under the readers, who check that every value they see belongs to its key.
template <class K, class MakeKey>
void Stress(MakeKey make_key) {
  // Each value carries the id of its key, which lets a reader detect an entry that pairs a key
  // with another key's value.
  struct Val {
    uint64_t key_id;
    uint64_t version;
  };
  Map<K, std::shared_ptr<const Val>> m;
  constexpr int kWriters = 3, kReaders = 3, kRounds = 12, kPerWriter = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; w++) {
    ts.emplace_back([&, w] {
      for (int round = 0; round < kRounds; round++) {
        for (int i = 0; i < kPerWriter; i++) {
          // Gives each writer its own id range, such as 1500 to 2999 for writer 1. Nobody else
          // removes those keys, so the LoadAndDelete pass below must find each one.
          uint64_t id = static_cast<uint64_t>(w) * kPerWriter + i;
          auto v = std::make_shared<const Val>(Val{id, static_cast<uint64_t>(round)});
          if (i % 3 == 0) {
            m.LoadOrStore(make_key(id), v);
          } else {
            m.Store(make_key(id), v);
          }
          if (i % 7 == 0) m.Store(make_key(id), std::make_shared<const Val>(Val{id, 1000}));
        }
        for (int i = 0; i < kPerWriter; i++) {
          uint64_t id = static_cast<uint64_t>(w) * kPerWriter + i;
          auto [v, ok] = m.LoadAndDelete(make_key(id));
          if (!ok || v->key_id != id) bad++;
        }
      }
    });
  }
  for (int r = 0; r < kReaders; r++) {
    ts.emplace_back([&, r] {
      uint64_t i = static_cast<uint64_t>(r);
      while (!stop.load(std::memory_order_relaxed)) {
        // 7919 shares no factor with the 4500 ids, so the readers jump around the key space yet
        // reach each id in time; i = 1 gives 3419.
        uint64_t id = (i * 7919) % (kWriters * kPerWriter);
        auto [v, ok] = m.Load(make_key(id));
        if (ok && v->key_id != id) bad++;
        if (i % 4096 == 0) {
          m.Range([&](const K& k, const std::shared_ptr<const Val>& v) {
            if (!(k == make_key(v->key_id))) bad++;
            return true;
          });
        }
        i++;
      }
    });
  }
  // Writers occupy the first kWriters slots of ts and finish by themselves. Readers loop until
  // stop is set, so joining one of them before that would hang.
  for (int w = 0; w < kWriters; w++) ts[w].join();
  stop = true;
  for (size_t i = kWriters; i < ts.size(); i++) ts[i].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(m.Size(), 0);
  MapStats s = m.Stats();
  // Without at least one growth and one shrink, the run would not have tested readers against a
  // moving table.
  EXPECT_GT(s.total_growths, 0);
  EXPECT_GT(s.total_shrinks, 0);
  epoch::Drain();
}

TEST(MapStress, IntegerKeysAcrossGrowsAndShrinks) {
  Stress<uint32_t>([](uint64_t id) { return static_cast<uint32_t>(id); });
}

TEST(MapStress, TextKeysAcrossGrowsAndShrinks) {
  Stress<std::string>([](uint64_t id) { return "conn-" + std::to_string(id); });
}

TEST(MapStress, ClearDuringWrites) {
  Map<uint32_t, int> m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 3; w++) {
    ts.emplace_back([&, w] {
      for (uint32_t i = 0; i < 20000; i++) {
        // Each writer cycles through 3000 keys of its own, so at most 9000 distinct keys exist,
        // which is the bound checked at the end.
        uint32_t k = static_cast<uint32_t>(w) * 100000 + i % 3000;
        m.Store(k, static_cast<int>(k));
        auto [v, ok] = m.Load(k);
        // A miss is legal, because Clear may run between the Store and this Load; only a wrong
        // value is an error.
        if (ok) {
          EXPECT_EQ(v, static_cast<int>(k));
        }
      }
    });
  }
  ts.emplace_back([&] {
    while (!stop.load()) m.Clear();
  });
  for (int w = 0; w < 3; w++) ts[w].join();
  stop = true;
  ts.back().join();
  int64_t counted = 0;
  m.Range([&](uint32_t k, int v) {
    EXPECT_EQ(static_cast<int>(k), v);
    return ++counted, true;
  });
  EXPECT_LE(counted, 9000);
}

// A value whose destructor uses another map: freeing records re-enters the reclaimer.
struct Noisy {
  Map<uint32_t, int>* log;
  uint32_t id;
  // Stores and then deletes its own id, so each destructor run leaves the log with no net change.
  ~Noisy() {
    log->Store(id, 1);
    log->Delete(id);
  }
};

TEST(Epoch, DestructorsMayUseMapsWhileRecordsAreFreed) {
  // Declared before the map of Noisy values so that it outlives them; their destructors write to
  // it.
  Map<uint32_t, int> log;
  {
    Map<uint32_t, std::shared_ptr<Noisy>> m;
    for (uint32_t round = 0; round < 20; round++) {
      for (uint32_t i = 0; i < 300; i++) m.Store(i, std::make_shared<Noisy>(Noisy{&log, round * 1000 + i}));
      for (uint32_t i = 0; i < 300; i += 2) m.Delete(i);
    }
    epoch::Drain();
  }
  // Destructors run by one drain may retire further records through the log map, so draining is
  // repeated.
  epoch::Drain();
  epoch::Drain();
  EXPECT_EQ(log.Size(), 0);
}

TEST(Epoch, RetiredRecordsAreFreedOnceReadersLeave) {
  // Static, so that free_rec can use it without a capture. It keeps its value if the test is
  // repeated in one process, hence the reset below.
  static std::atomic<int> freed{0};
  struct Rec : epoch::Retired {};
  auto free_rec = [](epoch::Retired* r) {
    freed++;
    delete static_cast<Rec*>(r);
  };
  std::atomic<bool> entered{false}, release{false};
  std::thread reader([&] {
    epoch::Guard g;
    entered = true;
    while (!release.load()) std::this_thread::yield();
  });
  while (!entered.load()) std::this_thread::yield();
  epoch::Drain();
  freed = 0;
  for (int i = 0; i < 10; i++) epoch::Retire(new Rec, free_rec);
  epoch::Drain();
  EXPECT_EQ(freed.load(), 0);  // the reader may still hold them
  release = true;
  // Joining guarantees that the reader's Guard has been destroyed before the last drain, which
  // must then free the ten records.
  reader.join();
  epoch::Drain();
  EXPECT_EQ(freed.load(), 10);
}

}  // namespace
}  // namespace engine::common::xsync
