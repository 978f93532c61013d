#include "core/engine/common/pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace engine::common::pool {
namespace {

TEST(Allocator, SizeClasses) {
  struct Case {
    int64_t size;
    size_t cap;
    int cls;  // -1: not pooled
  };
  const Case cases[] = {
      {1, 64, 0},         {64, 64, 0},         {65, 128, 1},        {128, 128, 1},     {129, 256, 2},
      {4096, 4096, 6},    {8193, 16384, 8},    {16384, 16384, 8},   {32769, 65536, 10}, {65536, 65536, 10},
      {65537, 65537, -1},
  };
  auto a = NewAllocator();
  auto& d = dynamic_cast<defaultAllocator&>(*a);
  for (const auto& c : cases) {
    Bytes b = a->Get(c.size);
    EXPECT_EQ(b.size(), size_t(c.size)) << c.size;
    EXPECT_EQ(b.capacity(), c.cap) << c.size;
    EXPECT_TRUE(std::all_of(b.full().begin(), b.full().end(), [](uint8_t x) { return x == 0; })) << c.size;
    size_t before = c.cls >= 0 ? d.Idle(c.cls) : 0;
    EXPECT_FALSE(a->Put(std::move(b))) << c.size;
    EXPECT_EQ(b.capacity(), 0u) << "a put array is gone from its handle, " << c.size;
    if (c.cls >= 0) {
      EXPECT_EQ(d.Idle(c.cls), before + 1) << c.size;
    }
  }
  EXPECT_EQ(ClassIndex(64), 0);
  EXPECT_EQ(ClassIndex(65536), 10);
}

TEST(Allocator, PutIsKeyedByCapacity) {
  auto a = NewAllocator();
  auto& d = dynamic_cast<defaultAllocator&>(*a);
  struct Case {
    size_t cap, len;
    bool err;
    int cls;
  };
  const Case cases[] = {
      {4096, 10, false, 6},  // the whole array returns, whatever its length
      {3000, 3000, true, -1},
      {32, 32, false, -1},
      {131072, 1, false, -1},
      {1024, 0, false, 4},  // a class size is accepted even when Get did not make it
  };
  for (const auto& c : cases) {
    size_t before = c.cls >= 0 ? d.Idle(c.cls) : 0;
    Error e = a->Put(Bytes::Allocate(c.cap, c.len));
    EXPECT_EQ(bool(e), c.err) << c.cap;
    if (e) {
      EXPECT_EQ(e.Message(), "allocator Put() incorrect buffer size");
    }
    if (c.cls >= 0) {
      EXPECT_EQ(d.Idle(c.cls), before + 1) << c.cap;
    }
  }
  Bytes empty = a->Get(0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(a->Put(std::move(empty)));
  // Two errors are distinct values.
  EXPECT_FALSE(a->Put(Bytes::Allocate(3000, 1)) == a->Put(Bytes::Allocate(3000, 1)));
}

TEST(Allocator, ReusedArraysComeBackCleared) {
  auto a = NewAllocator();
  Bytes b = a->Get(16384);
  uint8_t* first = b.data();
  std::fill(b.full().begin(), b.full().end(), 0xAB);
  b.resize(10);
  ASSERT_FALSE(a->Put(std::move(b)));
  Bytes again = a->Get(9000);
  EXPECT_EQ(again.data(), first) << "the idle array is reused";
  EXPECT_TRUE(std::all_of(again.full().begin(), again.full().end(), [](uint8_t x) { return x == 0; }))
      << "no byte of the previous user survives";
}

// Put clears only the prefix an array handed out; each way of writing further must widen it.
TEST(Allocator, EveryWrittenByteIsClearedOnReturn) {
  struct Case {
    const char* name;
    void (*write)(Bytes& b);  // fills with 0xAB what this way of use may write
  };
  const Case cases[] = {
      {"within the length", [](Bytes& b) { std::fill(b.span().begin(), b.span().end(), 0xAB); }},
      {"through full", [](Bytes& b) { std::fill(b.full().begin(), b.full().end(), 0xAB); }},
      {"grown, written, shrunk",
       [](Bytes& b) {
         b.resize(b.capacity());
         std::fill(b.span().begin(), b.span().end(), 0xAB);
         b.resize(1);
       }},
      {"released and adopted",
       [](Bytes& b) {
         size_t cap = b.capacity();
         uint8_t* p = b.release();
         std::memset(p, 0xAB, cap);
         b = Bytes::Adopt(p, 0, cap);
       }},
      {"moved to another handle",
       [](Bytes& b) {
         b.resize(b.capacity());
         std::fill(b.span().begin(), b.span().end(), 0xAB);
         b.resize(3);
         Bytes other = std::move(b);
         b = std::move(other);
       }},
  };
  auto a = NewAllocator();
  for (const auto& c : cases) {
    Bytes b = a->Get(5000);  // 8192-byte class, 5000 handed out
    uint8_t* array = b.data();
    c.write(b);
    ASSERT_FALSE(a->Put(std::move(b))) << c.name;
    Bytes again = a->Get(8192);
    ASSERT_EQ(again.data(), array) << c.name;
    const auto all = again.full();
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), ptrdiff_t(all.size())) << c.name;
    ASSERT_FALSE(a->Put(std::move(again))) << c.name;
  }
}

// An array taken for overwriting is not cleared, yet the bytes it still holds are cleared for
// the next ordinary user, however little of it the overwriting user touched.
TEST(Allocator, OverwriteUsersSkipTheClearingAndLeaveNothingToTheNext) {
  struct Case {
    const char* name;
    size_t overwrite_len;  // what the overwriting user asks for
    void (*use)(Bytes& b);
  };
  const Case cases[] = {
      {"untouched", 5000, [](Bytes&) {}},
      {"written within its length", 5000, [](Bytes& b) { std::fill(b.span().begin(), b.span().end(), 0xCD); }},
      {"whole class, shrunk", 8192,
       [](Bytes& b) {
         std::fill(b.span().begin(), b.span().end(), 0xCD);
         b.resize(1);
       }},
  };
  auto a = NewAllocator();
  for (const auto& c : cases) {
    Bytes b = a->Get(8192);
    uint8_t* array = b.data();
    std::fill(b.full().begin(), b.full().end(), 0xAB);
    ASSERT_FALSE(a->Put(std::move(b))) << c.name;

    Bytes over = a->GetForOverwrite(c.overwrite_len);
    ASSERT_EQ(over.data(), array) << c.name;
    EXPECT_EQ(over.size(), c.overwrite_len) << c.name;
    // The previous user's bytes are still there (past the free list's two words): nothing
    // was spent on clearing them.
    EXPECT_EQ(over.data()[8191], 0xAB) << c.name;
    c.use(over);
    ASSERT_FALSE(a->Put(std::move(over))) << c.name;

    Bytes again = a->Get(5000);
    ASSERT_EQ(again.data(), array) << c.name;
    const auto all = again.full();
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), ptrdiff_t(all.size())) << c.name;
    ASSERT_FALSE(a->Put(std::move(again))) << c.name;
  }
}

TEST(Allocator, DroppedBytesReturnToTheSharedPoolOnce) {
  auto& d = dynamic_cast<defaultAllocator&>(Shared());
  size_t before = 0;
  {
    Bytes b = Get(300);
    // Counted after the Get, which may have taken an idle array left by an earlier run.
    before = d.Idle(3);
    {
      Bytes moved = std::move(b);  // only one handle owns the array now
      EXPECT_EQ(b.data(), nullptr);
      EXPECT_EQ(moved.capacity(), 512u);
    }
    EXPECT_EQ(d.Idle(3), before + 1);
  }
  EXPECT_EQ(d.Idle(3), before + 1) << "the emptied handle returns nothing";
  Bytes c = Get(512);
  Bytes other = Get(500);
  size_t mid = d.Idle(3);
  c = std::move(other);  // assigning over a handle releases the old array
  EXPECT_EQ(d.Idle(3), mid + 1);
  Put(std::move(c));
  Put(std::move(c));  // the second put finds nothing to release
  EXPECT_EQ(d.Idle(3), mid + 2);
}

TEST(Allocator, ConcurrentGetPut) {
  auto a = NewAllocator();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&a, t] {
      for (int i = 0; i < 2000; i++) {
        Bytes b = a->Get(64 << ((i + t) % 11));
        b[0] = 1;
        a->Put(std::move(b));
      }
    });
  }
  for (auto& t : ts) t.join();
  auto& d = dynamic_cast<defaultAllocator&>(*a);
  for (int i = 0; i < kClassCount; i++) EXPECT_LE(d.Idle(i), 4u) << i;
}

TEST(Allocator, NegativeSizeStops) { EXPECT_DEATH(Get(-1), "alloc.Get: len out of range"); }

TEST(BufferPool, PutBufferResets) {
  auto b = GetBuffer();
  b->WriteString("hello");
  uint8_t out[2];
  EXPECT_EQ(b->Read(out), 2u);
  size_t cap = b->Cap();
  ByteBuffer* raw = b.get();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(again->Cap(), cap);
  again->WriteByte('x');
  EXPECT_EQ(again->Bytes()[0], 'x');
}

}  // namespace
}  // namespace engine::common::pool
