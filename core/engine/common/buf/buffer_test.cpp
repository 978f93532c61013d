/*
 * Tests the buffer's offsets, its ownership rules and its traffic with the pool. Several tests
 * note an array's address, release the buffer and ask the pool for a similar size, expecting the
 * same array back. They therefore depend on the pool reusing a returned array at once.
 */
#include "core/engine/common/buf/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/buf/extended.h"

namespace engine::common::buf {
namespace {

TEST(Buffer, NewPacketIsAnEmptyPooledDatagram) {
  Buffer b = NewPacket();
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Start(), 0u);
  EXPECT_TRUE(b.Owned());
  // Noted before the release, which clears the buffer's pointer.
  uint8_t* array = b.FreeBytes().data();
  b.Release();
  EXPECT_FALSE(b) << "a released buffer keeps no storage";
  b.Release();  // releasing again returns nothing a second time
  // 8193 is just over half of 16384, so the request is rounded up to the same array size as the
  // packet.
  pool::Bytes again = pool::Get(8193);
  EXPECT_EQ(again.data(), array);
  EXPECT_EQ(again.capacity(), 16384u);
}

TEST(Buffer, OffsetsAndRoom) {
  Buffer b = NewSize(64);
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  b.Resize(8, 8);  // front room for a header
  b.Reserve(4);    // rear room for a trailer
  EXPECT_EQ(b.FreeLen(), 64u - 8 - 4);
  EXPECT_EQ(b.Write(hello), 5u);
  // The start moves from 8 to 6, and the two bytes gained sit directly before the text.
  auto head = b.ExtendHeader(2);
  head[0] = '<';
  head[1] = '[';
  // Without giving the four reserved bytes back first, the trailer would have to fit in the room
  // left by the reserve.
  b.OverCap(4);
  std::memcpy(b.FreeBytes().data(), "]>", 2);
  b.Extend(2);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "<[hello]>");
  // Dropping two bytes leaves "hello]>", of which the first three are kept.
  b.Advance(2);
  b.Truncate(3);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "hel");

  // A full buffer takes nothing more.
  Buffer small = NewSize(3);
  EXPECT_EQ(small.Write(hello), 3u);
  EXPECT_TRUE(small.IsFull());
  EXPECT_EQ(small.Write(hello), 0u);
}

// The pool clears a returned array only as far as it was handed out, so a buffer that
// reaches past its requested capacity must say so.
TEST(Buffer, BytesWrittenAnywhereAreClearedOnRelease) {
  struct Case {
    const char* name;
    Buffer (*make)();
  };
  const Case cases[] = {
      {"requested capacity", [] { return NewSize(2500); }},
      {"grown over the capacity",
       [] {
         Buffer b = NewSize(2500);
         // Raises the capacity from 2500 to the array's whole 4096 bytes, so the fill below
         // reaches past the size first requested.
         b.OverCap(4096 - 2500);
         return b;
       }},
      {"owned storage", [] { return Buffer::Own(pool::Get(2500), 0, 0); }},
  };
  for (const auto& c : cases) {
    Buffer b = c.make();
    uint8_t* array = b.FreeBytes().data();
    // Fills all the free room with a nonzero byte, so whatever the release fails to clear is
    // counted below.
    std::memset(b.FreeBytes().data(), 0xAB, b.FreeLen());
    b.Extend(b.FreeLen());
    b.Release();
    pool::Bytes again = pool::Get(4096);
    ASSERT_EQ(again.data(), array) << c.name;
    // Looks at the whole array and not just the requested part, because stale bytes could sit
    // beyond it.
    const auto all = again.full();
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), ptrdiff_t(all.size())) << c.name;
  }
}

TEST(Buffer, ViewsAreNotPooled) {
  uint8_t mem[10] = {1, 2, 3};
  Buffer as = As(std::span(mem, 3));
  EXPECT_EQ(as.Len(), 3u);
  EXPECT_FALSE(as.Owned());
  Buffer with = With(mem);
  EXPECT_EQ(with.Len(), 0u);
  EXPECT_EQ(with.Cap(), 10u);
  std::vector<Buffer> list;
  list.push_back(std::move(as));
  list.push_back(NewSize(100));
  ReleaseMulti(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(mem[0], 1) << "a view leaves its memory alone";
}

// Without an mtu the buffer takes the default 32768 bytes and the headrooms come out of it: 10 and
// 5 leave 32753 free. With an mtu they are added to it: 4 + 1500 + 2 = 1506.
TEST(Buffer, ReadWaitShapes) {
  struct Case {
    ReadWaitOptions o;
    size_t cap, start, free;
  };
  const Case cases[] = {
      {{0, 0, 0}, 32768, 0, 32768},
      {{10, 5, 0}, 32768, 10, 32768 - 15},
      {{4, 2, 1500}, 1506, 4, 1500},
  };
  for (const auto& c : cases) {
    Buffer b = NewReadWaitBuffer(c.o);
    EXPECT_EQ(b.Start(), c.start) << c.o.mtu;
    EXPECT_EQ(b.FreeLen(), c.free) << c.o.mtu;
    // Gives the rear room back, so the capacity can be compared with the full size.
    b.OverCap(size_t(c.o.rear_headroom));
    EXPECT_EQ(b.Cap(), c.cap) << c.o.mtu;
  }
}

TEST(Buffer, MustStopsOnError) {
  Must(Error());
  EXPECT_EQ(Must(Result<int>(7)), 7);
  // The abort happens in a child process, whose stderr must contain the error's message.
  EXPECT_DEATH(Must(NewError("boom")), "boom");
}

}  // namespace
}  // namespace engine::common::buf
