#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/wire_conn.h"
#include "core/engine/transport/anytls/client.h"
#include "core/engine/transport/anytls/padding.h"
#include "core/engine/transport/anytls/pipe.h"
#include "core/engine/transport/anytls/session.h"

namespace engine::transport::anytls {
namespace {

using namespace std::chrono_literals;
namespace dl = engine::common::net::deadline;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A frame written by hand from the header layout: command, id, length (big-endian), data.
Bytes Frame(uint8_t cmd, uint32_t sid, const Bytes& data = {}) {
  Bytes f = {cmd, uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid), uint8_t(data.size() >> 8),
             uint8_t(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ParsedFrame {
  uint8_t cmd;
  uint32_t sid;
  Bytes data;
};
// Splits a byte stream into frames; fails the test on a torn frame.
std::vector<ParsedFrame> Frames(const Bytes& b) {
  std::vector<ParsedFrame> out;
  size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i < 7) {
      ADD_FAILURE() << "torn header at " << i;
      break;
    }
    ParsedFrame f{b[i], uint32_t(b[i + 1]) << 24 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 8 | b[i + 4], {}};
    const size_t n = size_t(b[i + 5]) << 8 | b[i + 6];
    if (b.size() - i - 7 < n) {
      ADD_FAILURE() << "torn frame at " << i;
      break;
    }
    f.data.assign(b.begin() + long(i) + 7, b.begin() + long(i + 7 + n));
    out.push_back(std::move(f));
    i += 7 + n;
  }
  return out;
}

PaddingSlotPtr Slot(std::string_view scheme = DefaultPaddingScheme()) {
  auto s = std::make_shared<PaddingSlot>();
  EXPECT_TRUE(UpdatePaddingScheme(std::string(scheme), *s)) << scheme;
  return s;
}

// Lets spawned tasks run.
awaitable<void> Settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) co_await Yield();
}

// Waits for a condition on the loop, failing after a generous limit.
awaitable<bool> Eventually(std::function<bool()> cond) {
  const auto limit = SteadyClock::now() + 10s;
  while (!cond()) {
    if (SteadyClock::now() > limit) co_return false;
    co_await SleepFor(1ms);
  }
  co_return true;
}

void RunLoop(std::function<awaitable<void>()> fn) { ASSERT_TRUE(RunFor(60s, std::move(fn))); }

// ---- the padding scheme ----

TEST(AnyTLSPadding, DefaultScheme) {
  auto text = DefaultPaddingScheme();
  EXPECT_EQ(text.size(), 137u);
  EXPECT_NE(text.back(), '\n');
  auto f = NewPaddingFactory(std::string(text));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->RawScheme(), text);
  EXPECT_EQ(f->Md5().size(), 32u);
  EXPECT_EQ(f->Md5(), Md5Hex(text));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
    auto p1 = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(p1.size(), 1u);
    EXPECT_GE(p1[0], 100);
    EXPECT_LT(p1[0], 400);
    auto p2 = f->GenerateRecordPayloadSizes(2);
    ASSERT_EQ(p2.size(), 9u);
    EXPECT_GE(p2[0], 400);
    EXPECT_LT(p2[0], 500);
    for (size_t k = 1; k < 9; k += 2) {
      EXPECT_EQ(p2[k], kCheckMark);
      EXPECT_GE(p2[k + 1], 500);
      EXPECT_LT(p2[k + 1], 1000);
    }
    auto p3 = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(p3.size(), 2u);
    EXPECT_EQ(p3[0], 9);
    EXPECT_GE(p3[1], 500);
    EXPECT_LT(p3[1], 1000);
    EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
  }
}

TEST(AnyTLSPadding, MD5KnownValue) {
  // MD5 of "abc" from the digest's own test suite.
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(AnyTLSPadding, SchemeTexts) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t stop;
    // Packet 0's possible outcomes: each entry is {lo, hi} inclusive, or {-1,-1} for "c".
    std::vector<std::pair<int64_t, int64_t>> p0;
  };
  const Case cases[] = {
      {"stop=2\n0=100-400", true, 2, {{100, 399}}},
      {"stop=2\n0=400-100", true, 2, {{100, 399}}},
      {"stop=2\n0=30-30", true, 2, {{30, 30}}},
      {"stop=0\n0=30-30", true, 0, {{30, 30}}},
      {"stop=+3\n0=5-6", true, 3, {{5, 5}}},
      {"stop=-1\n0=5-6", true, 0xFFFFFFFFu, {{5, 5}}},
      {"stop=4294967297\n0=5-6", true, 1, {{5, 5}}},
      {"stop=2\n0=-5-3", true, 2, {}},
      {"stop=2\n0= 5-6", true, 2, {}},
      {"stop=2\n0=0-10", true, 2, {}},
      {"stop=2\n0=-3-10", true, 2, {}},
      {"stop=2\n0=a-10", true, 2, {}},
      {"stop=2\n0=x", true, 2, {}},
      {"stop=2\n0=c", true, 2, {{-1, -1}}},
      {"stop=2\n0=c,7-7,C", true, 2, {{-1, -1}, {7, 7}}},
      {"stop=2\n0=70000-70000", true, 2, {{65535, 65535}}},
      {"stop=2\n0=60000-90000", true, 2, {{60000, 65535}}},
      {"stop=2\r\n0=5-5\r\n", false, 0, {}},
      {"stop=2\n0=5-5\r\n1=9-9", true, 2, {}},
      {"0=5-5", false, 0, {}},
      {"stop=x\n0=5-5", false, 0, {}},
      {"stop=\n0=5-5", false, 0, {}},
      {"", false, 0, {}},
      {"garbage", false, 0, {}},
      {"0=1=2\nstop=1", true, 1, {}},
  };
  for (const auto& c : cases) {
    auto f = NewPaddingFactory(c.text);
    ASSERT_EQ(bool(f), c.ok) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->Stop(), c.stop) << c.text;
    for (int i = 0; i < 300; ++i) {
      auto got = f->GenerateRecordPayloadSizes(0);
      ASSERT_EQ(got.size(), c.p0.size()) << c.text;
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_GE(got[k], c.p0[k].first) << c.text;
        EXPECT_LE(got[k], c.p0[k].second) << c.text;
      }
    }
  }
  // Over many draws a range reaches both ends but never its max.
  auto f = NewPaddingFactory("stop=1\n0=3-5");
  std::set<int64_t> seen;
  for (int i = 0; i < 500; ++i) seen.insert(f->GenerateRecordPayloadSizes(0)[0]);
  EXPECT_EQ(seen, (std::set<int64_t>{3, 4}));
}

TEST(AnyTLSPadding, StringMap) {
  struct Case {
    std::string text;
    StringMap want;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"b=2\na=1", {{"a", "1"}, {"b", "2"}}},
      {"a=1\na=2", {{"a", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1\r\n", {{"a", "1\r"}}},
      {" a = 1 ", {{" a ", " 1 "}}},
      {"novalue\nk=v", {{"k", "v"}}},
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(StringMapFromBytes(c.text), c.want) << c.text;
  auto text = ToBytes({{"v", "2"}, {"client", "x"}});
  EXPECT_TRUE(text == "v=2\nclient=x" || text == "client=x\nv=2") << text;
  EXPECT_EQ(StringMapFromBytes(text), (StringMap{{"v", "2"}, {"client", "x"}}));
}

TEST(AnyTLSPadding, SlotAndDigests) {
  auto slot = Slot();
  auto before = slot->Load();
  EXPECT_FALSE(UpdatePaddingScheme("0=1-2", *slot));
  EXPECT_EQ(slot->Load(), before);
  EXPECT_FALSE(UpdatePaddingScheme("stop=8\r\n0=30-30", *slot));
  EXPECT_EQ(slot->Load(), before);
  EXPECT_TRUE(UpdatePaddingScheme("stop=1\n0=5-5", *slot));
  EXPECT_EQ(slot->Load()->Stop(), 1u);
  EXPECT_EQ(before->Stop(), 8u);
  // The same lines in another order: equal maps, different digests.
  auto a = NewPaddingFactory("stop=1\n0=5-5"), b = NewPaddingFactory("0=5-5\nstop=1");
  EXPECT_EQ(a->Scheme(), b->Scheme());
  EXPECT_NE(a->Md5(), b->Md5());
}

// ---- pipe and timers ----

struct PipeCloseCase {
  std::string name;
  bool closeWriter;  // else the reader
  bool readAfter;    // else write after
  Error want;
};

TEST(AnyTLSPipe, Cases) {
  const PipeCloseCase closeCases[] = {
      {"read after writer close", true, true, ErrEOF},
      {"write after writer close", true, false, ErrClosedPipe},
      {"write after reader close", false, false, ErrClosedPipe},
      {"read after reader close", false, true, ErrClosedPipe},
  };
  RunLoop([&]() -> awaitable<void> {
    {
      // A 10-byte write met by 4-byte reads returns after reads of 4, 4 and 2.
      auto [r, w] = Pipe();
      bool done = false;
      Spawn([](std::shared_ptr<PipeWriter> w, bool* done) -> awaitable<void> {
        auto n = co_await w->Write(B("0123456789"));
        EXPECT_TRUE(n && *n == 10);
        *done = true;
      }(w, &done));
      std::vector<size_t> sizes;
      std::string got;
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(done) << "write returned before its bytes were taken";
        std::array<uint8_t, 4> buf{};
        auto n = co_await r->Read(buf);
        EXPECT_TRUE(n);
        if (!n) break;
        sizes.push_back(*n);
        got += S(std::span(buf).first(*n));
      }
      co_await Settle();
      EXPECT_TRUE(done);
      EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
      EXPECT_EQ(got, "0123456789");
    }
    {
      // Close errors as each end sees them.
      for (const auto& c : closeCases) {
        auto [r, w] = Pipe();
        if (c.closeWriter) {
          w->Close();
        } else {
          r->Close();
        }
        std::array<uint8_t, 4> buf{};
        Result<size_t> got = size_t(0);
        if (c.readAfter) {
          got = co_await r->Read(buf);
        } else {
          got = co_await w->Write(B("x"));
        }
        EXPECT_FALSE(got) << c.name;
        if (!got) {
          EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
        }
      }
      // A reader closed with a reason hands it to the writer.
      auto [r, w] = Pipe();
      r->CloseWithError(NewError("reason"));
      auto got = co_await w->Write(B("x"));
      EXPECT_TRUE(!got && got.error().Message() == "reason");
    }
    {
      // A reader closed with a reason for its reads: a read waiting then and every read after
      // give it (the first one given stays), the writer the closed-pipe error; the writer's
      // end-of-stream before does not hide it.
      for (const bool writerClosedFirst : {false, true}) {
        auto [r, w] = Pipe();
        if (writerClosedFirst) w->Close();
        std::array<uint8_t, 4> buf{};
        Result<size_t> parked = size_t(0);
        bool woke = false;
        if (!writerClosedFirst) {
          Spawn([](std::shared_ptr<PipeReader> r, std::span<uint8_t> b, Result<size_t>* got,
                   bool* woke) -> awaitable<void> {
            *got = co_await r->Read(b);
            *woke = true;
          }(r, buf, &parked, &woke));
          co_await Settle();
          EXPECT_FALSE(woke);
        }
        r->CloseForReads(NewError("stream reason"));
        r->CloseForReads(NewError("later reason"));
        if (!writerClosedFirst) {
          EXPECT_TRUE(co_await Eventually([&] { return woke; }));
          EXPECT_TRUE(!parked && parked.error().Message() == "stream reason")
              << (parked ? "bytes" : parked.error().Message());
        }
        auto again = co_await r->Read(buf);
        EXPECT_TRUE(!again && again.error().Message() == "stream reason") << writerClosedFirst;
        auto wr = co_await w->Write(B("x"));
        EXPECT_TRUE(!wr && Is(wr.error(), ErrClosedPipe));
      }
    }
    {
      // A past read deadline fails at once and leaves the pipe usable; clearing it restores
      // blocking reads.
      auto [r, w] = Pipe();
      EXPECT_TRUE(r->SetReadDeadline(SteadyClock::now() - 1s));
      std::array<uint8_t, 4> buf{};
      auto got = co_await r->Read(buf);
      EXPECT_TRUE(!got && IsTimeout(got.error()));
      EXPECT_TRUE(r->SetReadDeadline(kNoDeadline));
      Spawn([](std::shared_ptr<PipeWriter> w) -> awaitable<void> { (void)co_await w->Write(B("ab")); }(w));
      got = co_await r->Read(buf);
      EXPECT_TRUE(got && *got == 2);
      // A deadline that passes while a writer waits ends that write.
      EXPECT_TRUE(w->SetWriteDeadline(SteadyClock::now() + 20ms));
      auto wr = co_await w->Write(B("zz"));
      EXPECT_TRUE(!wr && IsTimeout(wr.error()));
      // An empty write returns at once.
      EXPECT_TRUE(w->SetWriteDeadline(kNoDeadline));
      auto empty = co_await w->Write({});
      EXPECT_TRUE(empty && *empty == 0);
      r->Close();
      EXPECT_FALSE(r->SetReadDeadline(kNoDeadline));
      EXPECT_FALSE(w->SetWriteDeadline(kNoDeadline));
    }
    {
      // A reader blocked when the pipe closes wakes with the close error.
      auto [r, w] = Pipe();
      Spawn([](std::shared_ptr<PipeReader> r) -> awaitable<void> {
        co_await Settle(3);
        r->Close();
      }(r));
      std::array<uint8_t, 4> buf{};
      auto got = co_await r->Read(buf);
      EXPECT_TRUE(!got && Is(got.error(), ErrClosedPipe));
    }
  });
}

TEST(AnyTLSPipe, WaitingReaderLendsItsBuffer) {
  RunLoop([&]() -> awaitable<void> {
    // Writes made while a reader waits go straight into its buffer and return at once; two
    // of them before the reader runs come back as one read, and what does not fit waits for
    // the next read.
    auto [r, w] = Pipe();
    std::vector<std::string> reads;
    Spawn([](std::shared_ptr<PipeReader> r, std::vector<std::string>* reads) -> awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        std::array<uint8_t, 8> buf{};
        auto n = co_await r->Read(buf);
        if (!n) co_return;
        reads->push_back(S(std::span(buf).first(*n)));
      }
    }(r, &reads));
    EXPECT_TRUE(co_await w->WaitRoom());
    EXPECT_EQ(w->Room().size(), 8u);
    auto a = co_await w->Write(B("abc"));
    EXPECT_TRUE(a && *a == 3);
    EXPECT_EQ(w->Room().size(), 5u);
    EXPECT_TRUE(reads.empty());
    auto b = co_await w->Write(B("defghij"));
    EXPECT_TRUE(b && *b == 7);
    EXPECT_EQ(reads, (std::vector<std::string>{"abcdefgh", "ij"}));
  });
  RunLoop([&]() -> awaitable<void> {
    auto [r, w] = Pipe();
    std::array<uint8_t, 8> buf{};
    Result<size_t> got = size_t(0);
    bool read = false;
    Spawn([](std::shared_ptr<PipeReader> r, std::span<uint8_t> b, Result<size_t>* got, bool* read) -> awaitable<void> {
      *got = co_await r->Read(b);
      *read = true;
    }(r, buf, &got, &read));
    EXPECT_TRUE(co_await w->WaitRoom());
    auto a = co_await w->Write(B("abc"));
    EXPECT_TRUE(a && *a == 3);
    EXPECT_FALSE(read);
    // A writer may fill the room itself.
    auto room = w->Room();
    EXPECT_EQ(room.size(), 5u);
    std::memcpy(room.data(), "de", 2);
    w->Commit(2);
    EXPECT_EQ(w->Room().size(), 3u);
    // Bytes given to the reader are its read even when the pipe closes before it runs.
    w->Close();
    EXPECT_TRUE(w->Room().empty());
    EXPECT_TRUE(co_await Eventually([&] { return read; }));
    EXPECT_TRUE(got && *got == 5);
    if (got) {
      EXPECT_EQ(S(std::span(buf).first(*got)), "abcde");
    }
    auto after = co_await r->Read(buf);
    EXPECT_TRUE(!after && Is(after.error(), ErrEOF));
    auto wr = co_await w->WaitRoom();
    EXPECT_TRUE(!wr && Is(wr.error(), ErrClosedPipe));
  });
  RunLoop([&]() -> awaitable<void> {
    {
      // A write larger than the waiting reader's buffer: the rest is taken by later reads.
      auto [r, w] = Pipe();
      std::string got;
      Spawn([](std::shared_ptr<PipeReader> r, std::string* got) -> awaitable<void> {
        for (;;) {
          std::array<uint8_t, 3> buf{};
          auto n = co_await r->Read(buf);
          if (!n) co_return;
          *got += S(std::span(buf).first(*n));
        }
      }(r, &got));
      EXPECT_TRUE(co_await w->WaitRoom());
      auto n = co_await w->Write(B("0123456789"));
      EXPECT_TRUE(n && *n == 10);
      EXPECT_TRUE(co_await Eventually([&] { return got == "0123456789"; })) << got;
      w->Close();
    }
    {
      // WaitRoom ends with the reader's close reason, or the write deadline.
      auto [r, w] = Pipe();
      EXPECT_TRUE(w->SetWriteDeadline(SteadyClock::now() + 20ms));
      auto late = co_await w->WaitRoom();
      EXPECT_TRUE(!late && IsTimeout(late.error()));
      EXPECT_TRUE(w->SetWriteDeadline(kNoDeadline));
      Spawn([](std::shared_ptr<PipeReader> r) -> awaitable<void> {
        co_await Settle(3);
        r->CloseWithError(NewError("gone"));
      }(r));
      auto closed = co_await w->WaitRoom();
      EXPECT_TRUE(!closed && closed.error().Message() == "gone");
    }
    {
      // A reader whose deadline passes while it waits gives its buffer back.
      auto [r, w] = Pipe();
      EXPECT_TRUE(r->SetReadDeadline(SteadyClock::now() + 20ms));
      bool timedOut = false;
      Spawn([](std::shared_ptr<PipeReader> r, bool* timedOut) -> awaitable<void> {
        std::array<uint8_t, 4> buf{};
        auto n = co_await r->Read(buf);
        *timedOut = !n && IsTimeout(n.error());
      }(r, &timedOut));
      EXPECT_TRUE(co_await w->WaitRoom());
      EXPECT_TRUE(co_await Eventually([&] { return timedOut; }));
      EXPECT_TRUE(w->Room().empty());
    }
  });
}

TEST(AnyTLSPipe, WaitsWithoutDeadlineEnd) {
  // A reader that waits with no deadline set, and the writer's waits, end for every change
  // of the other end, and for a deadline set while they wait.
  struct ReaderCase {
    const char* name;
    std::function<awaitable<void>(PipeReader&, PipeWriter&)> act;
    std::string wantData;
    Error wantErr;
  };
  const ReaderCase readerCases[] = {
      {"a write", [](PipeReader&, PipeWriter& w) -> awaitable<void> { (void)co_await w.Write(B("ab")); }, "ab", {}},
      {"bytes committed",
       [](PipeReader&, PipeWriter& w) -> awaitable<void> {
         EXPECT_TRUE(co_await w.WaitRoom());
         std::memcpy(w.Room().data(), "xyz", 3);
         w.Commit(3);
       },
       "xyz",
       {}},
      {"the writer's close", [](PipeReader&, PipeWriter& w) -> awaitable<void> { w.Close(); co_return; }, "", ErrEOF},
      {"the reader's close", [](PipeReader& r, PipeWriter&) -> awaitable<void> { r.Close(); co_return; }, "",
       ErrClosedPipe},
      {"a deadline set later",
       [](PipeReader& r, PipeWriter&) -> awaitable<void> {
         EXPECT_TRUE(r.SetReadDeadline(SteadyClock::now() + 20ms));
         co_return;
       },
       "", ErrDeadlineExceeded},
  };
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : readerCases) {
      auto [r, w] = Pipe();
      bool ended = false;
      Result<size_t> got = size_t(0);
      std::array<uint8_t, 8> buf{};
      Spawn([](std::shared_ptr<PipeReader> r, std::span<uint8_t> b, Result<size_t>* got,
               bool* ended) -> awaitable<void> {
        *got = co_await r->Read(b);
        *ended = true;
      }(r, buf, &got, &ended));
      co_await Settle();
      EXPECT_FALSE(ended) << c.name << ": the read ended before anything changed";
      co_await c.act(*r, *w);
      EXPECT_TRUE(co_await Eventually([&] { return ended; })) << c.name;
      if (c.wantData.empty()) {
        EXPECT_TRUE(!got && Is(got.error(), c.wantErr)) << c.name;
      } else {
        EXPECT_TRUE(got && S(std::span(buf).first(*got)) == c.wantData) << c.name;
      }
      r->Close();
    }
    {
      // A writer's WaitRoom and Write without a deadline end when one is set while they wait.
      auto [r, w] = Pipe();
      Result<void> room = Ok();
      bool roomEnded = false;
      Spawn([](std::shared_ptr<PipeWriter> w, Result<void>* room, bool* ended) -> awaitable<void> {
        *room = co_await w->WaitRoom();
        *ended = true;
      }(w, &room, &roomEnded));
      co_await Settle();
      EXPECT_FALSE(roomEnded);
      EXPECT_TRUE(w->SetWriteDeadline(SteadyClock::now() + 20ms));
      EXPECT_TRUE(co_await Eventually([&] { return roomEnded; }));
      EXPECT_TRUE(!room && IsTimeout(room.error()));
      EXPECT_TRUE(w->SetWriteDeadline(kNoDeadline));
      Result<size_t> wrote = size_t(0);
      bool writeEnded = false;
      Spawn([](std::shared_ptr<PipeWriter> w, Result<size_t>* wrote, bool* ended) -> awaitable<void> {
        *wrote = co_await w->Write(B("abc"));
        *ended = true;
      }(w, &wrote, &writeEnded));
      co_await Settle();
      EXPECT_FALSE(writeEnded);
      EXPECT_TRUE(w->SetWriteDeadline(SteadyClock::now() + 20ms));
      EXPECT_TRUE(co_await Eventually([&] { return writeEnded; }));
      EXPECT_TRUE(!wrote && IsTimeout(wrote.error()));
      r->Close();
    }
    {
      // A parked reader's task and a parked writer's task cancelled through their contexts end
      // with the cancelled error; a change of the other end after it is no second ending, and
      // the pipe serves a reader after a cancelled writer.
      auto [r, w] = Pipe();
      auto [rctx, rcancel] = WithCancel(Context{});
      auto [wctx, wcancel] = WithCancel(Context{});
      Result<size_t> got = size_t(0);
      Result<void> room = Ok();
      int readEnds = 0, roomEnds = 0;
      std::array<uint8_t, 8> buf{};
      Spawn(rctx, [](std::shared_ptr<PipeReader> r, std::span<uint8_t> b, Result<size_t>* got,
                     int* ends) -> awaitable<void> {
        *got = co_await r->Read(b);
        ++*ends;
      }(r, buf, &got, &readEnds));
      co_await Settle();
      rcancel();
      EXPECT_TRUE(co_await Eventually([&] { return readEnds > 0; }));
      EXPECT_TRUE(!got && Is(got.error(), ErrCanceled)) << (got ? "bytes" : got.error().Message());
      w->Close();
      co_await Settle();
      EXPECT_EQ(readEnds, 1);
      auto [r2, w2] = Pipe();
      Spawn(wctx, [](std::shared_ptr<PipeWriter> w, Result<void>* room, int* ends) -> awaitable<void> {
        *room = co_await w->WaitRoom();
        ++*ends;
      }(w2, &room, &roomEnds));
      co_await Settle();
      wcancel();
      EXPECT_TRUE(co_await Eventually([&] { return roomEnds > 0; }));
      EXPECT_TRUE(!room && Is(room.error(), ErrCanceled));
      Spawn([](std::shared_ptr<PipeWriter> w) -> awaitable<void> { (void)co_await w->Write(B("ok")); }(w2));
      auto next = co_await r2->Read(buf);
      EXPECT_TRUE(next && S(std::span(buf).first(*next)) == "ok");
      r2->Close();
    }
  });
}

TEST(AnyTLSTimers, WatcherAndRoutine) {
  RunLoop([]() -> awaitable<void> {
    int fired = 0;
    auto cancel = NewDeadlineWatcher(30ms, [&] { ++fired; });
    cancel();
    cancel();
    int fired2 = 0;
    (void)NewDeadlineWatcher(10ms, [&] { ++fired2; });
    co_await SleepFor(80ms);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(fired2, 1);

    // Cancelled during its first sleep, the routine still runs once, then ends.
    auto [ctx, stop] = WithCancel(Context{});
    int runs = 0;
    StartRoutine(ctx, 40ms, [&] { ++runs; });
    co_await SleepFor(5ms);
    stop();
    co_await SleepFor(120ms);
    EXPECT_EQ(runs, 1);

    // A running routine ticks each interval.
    auto [ctx2, stop2] = WithCancel(Context{});
    int ticks = 0;
    StartRoutine(ctx2, 10ms, [&] { ++ticks; });
    EXPECT_TRUE(co_await Eventually([&] { return ticks >= 3; }));
    stop2();
    // A routine whose callback throws ends after logging.
    auto [ctx3, stop3] = WithCancel(Context{});
    int thrown = 0;
    StartRoutine(ctx3, 5ms, [&] {
      ++thrown;
      throw std::runtime_error("boom");
    });
    co_await SleepFor(60ms);
    EXPECT_EQ(thrown, 1);
    stop3();
    co_await SleepFor(20ms);
  });
}

// ---- the session's wire ----

// The client's settings frame data, parsed.
StringMap SettingsOf(const ParsedFrame& f) { return StringMapFromBytes(S(f.data)); }

TEST(AnyTLSSession, ClientFirstPacketCarriesSettingsSynAndData) {
  RunLoop([]() -> awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      auto conn = std::make_shared<WireConn>();
      auto slot = Slot();
      auto s = Session::NewClientSession(conn, slot, "meta");
      co_await s->Run();
      auto st = co_await s->OpenStream();
      EXPECT_TRUE(st);
      if (!st) co_return;
      EXPECT_EQ((*st)->Id(), 1u);
      EXPECT_TRUE(conn->writes.empty()) << "settings and SYN are held back until the first data";
      const Bytes dest = {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB};
      EXPECT_TRUE(co_await (*st)->Write(dest));
      // Packet 1 of the default scheme: one write of 100 to 399 bytes.
      EXPECT_EQ(conn->writes.size(), 1u);
      const Bytes& w = conn->writes[0];
      EXPECT_LT(w.size(), 400u);
      auto frames = Frames(w);
      // A drawn size at most 7 bytes above the frames leaves them unpadded; any other ends in
      // a waste frame that makes the write exactly the size.
      if (frames.size() == 3) {
        EXPECT_GE(w.size() + 7, 100u);
        frames.push_back({CmdWaste, 0, {}});
      } else {
        EXPECT_GE(w.size(), 100u);
      }
      EXPECT_EQ(frames.size(), 4u);
      if (frames.size() != 4) co_return;
      EXPECT_EQ(frames[0].cmd, CmdSettings);
      EXPECT_EQ(frames[0].sid, 0u);
      EXPECT_EQ(SettingsOf(frames[0]),
                (StringMap{{"v", "2"}, {"client", "meta"}, {"padding-md5", Md5Hex(DefaultPaddingScheme())}}));
      EXPECT_EQ(S(Bytes(w.begin() + 7 + long(frames[0].data.size()), w.begin() + 14 + long(frames[0].data.size()))),
                S(Frame(CmdSyn, 1)));
      EXPECT_EQ(frames[2].cmd, CmdPsh);
      EXPECT_EQ(frames[2].sid, 1u);
      EXPECT_EQ(frames[2].data, dest);
      EXPECT_EQ(frames[3].cmd, CmdWaste);
      EXPECT_EQ(frames[3].sid, 0u);
      EXPECT_EQ(frames[3].data, Bytes(frames[3].data.size(), 0));
      (void)s->Close();
    }
  });
}

// Writes of packets 2, 3 and after 7 against the default scheme.
TEST(AnyTLSSession, ShapingFollowsTheScheme) {
  RunLoop([]() -> awaitable<void> {
    for (int round = 0; round < 30; ++round) {
      auto conn = std::make_shared<WireConn>();
      auto s = Session::NewClientSession(conn, Slot(), "");
      co_await s->Run();
      auto st = co_await s->OpenStream();
      if (!st) co_return;
      EXPECT_TRUE(co_await (*st)->Write(B("a")));  // packet 1
      conn->writes.clear();

      // Packet 2 with 450 payload bytes (443 of data in one frame).
      const Bytes payload2(443, 'x');
      EXPECT_TRUE(co_await (*st)->Write(payload2));
      const auto& w2 = conn->writes;
      EXPECT_GE(w2.size(), 1u);
      if (w2.empty()) co_return;
      EXPECT_GE(w2[0].size(), 400u);
      EXPECT_LT(w2[0].size(), 500u);
      if (w2[0].size() >= 450) {
        // All of it fit the first size: padded up to it or left unpadded within 7 bytes.
        EXPECT_EQ(w2.size(), 1u);
      } else {
        // The rest leaves padded to a size of 500 to 999; the check mark then ends the list.
        EXPECT_EQ(w2.size(), 2u);
        if (w2.size() == 2) {
          EXPECT_GE(w2[1].size(), 500u);
          EXPECT_LT(w2[1].size(), 1000u);
        }
      }
      auto f2 = Frames(conn->All());
      EXPECT_GE(f2.size(), 1u);
      if (f2.empty()) co_return;
      EXPECT_EQ(f2[0].cmd, CmdPsh);
      EXPECT_EQ(f2[0].data, payload2);
      for (size_t i = 1; i < f2.size(); ++i) EXPECT_EQ(f2[i].cmd, CmdWaste);
      conn->writes.clear();

      // Packet 3: exactly 9 bytes, then one write of 500 to 999 bytes.
      const Bytes payload3(20, 'y');
      EXPECT_TRUE(co_await (*st)->Write(payload3));
      EXPECT_EQ(conn->writes.size(), 2u);
      if (conn->writes.size() == 2) {
        EXPECT_EQ(conn->writes[0].size(), 9u);
        EXPECT_GE(conn->writes[1].size(), 500u);
        EXPECT_LT(conn->writes[1].size(), 1000u);
      }
      auto f3 = Frames(conn->All());
      EXPECT_EQ(f3.size(), 2u);
      if (f3.size() == 2) {
        EXPECT_EQ(f3[0].data, payload3);
        EXPECT_EQ(f3[1].cmd, CmdWaste);
      }
      // Packets 4 to 7 shaped, then unshaped from packet 8 on: a small write is one write of
      // exactly its frame.
      for (int p = 4; p <= 7; ++p) {
        conn->writes.clear();
        EXPECT_TRUE(co_await (*st)->Write(B("z")));
        EXPECT_EQ(conn->writes.size(), 1u);
        if (!conn->writes.empty()) EXPECT_GE(conn->writes[0].size(), 500u) << p;
      }
      for (int p = 8; p <= 10; ++p) {
        conn->writes.clear();
        EXPECT_TRUE(co_await (*st)->Write(B("z")));
        EXPECT_EQ(conn->writes, (std::vector<Bytes>{Frame(CmdPsh, 1, B("z"))})) << p;
      }
      (void)s->Close();
    }
  });
}

TEST(AnyTLSSession, ShapeCases) {
  // Hand-made schemes for packet 1 whose sizes are fixed, with the data frame's bytes known.
  struct Case {
    std::string name;
    std::string scheme;
    size_t payload;  // data bytes of the PSH frame (frame = 7 + payload)
    std::vector<size_t> writes;
    std::vector<uint8_t> cmds;  // frames in the stream
  };
  const Case cases[] = {
      {"padded to the size", "stop=9\n1=100-100", 10, {100}, {CmdPsh, CmdWaste}},
      {"within 7 bytes stays unpadded", "stop=9\n1=20-20", 10, {17}, {CmdPsh}},
      {"exactly 7 more: unpadded", "stop=9\n1=24-24", 10, {17}, {CmdPsh}},
      {"8 more: a waste frame without data", "stop=9\n1=25-25", 10, {25}, {CmdPsh, CmdWaste}},
      {"split at the size", "stop=9\n1=10-10", 13, {10, 10}, {CmdPsh}},
      {"empty payload writes a whole waste frame", "stop=9\n1=5-5,9-9", 0 /*unused*/, {}, {}},
      {"check mark stops an empty rest", "stop=9\n1=17-17,c,50-50", 10, {17}, {CmdPsh}},
      {"no check mark: a waste frame after", "stop=9\n1=17-17,50-50", 10, {17, 57}, {CmdPsh, CmdWaste}},
      {"no line: one write", "stop=9\n2=50-50", 10, {17}, {CmdPsh}},
  };
  // Packet 1 directly through writeConn, the way every packet passes.
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto conn = std::make_shared<WireConn>();
      auto s = Session::NewClientSession(conn, Slot(c.scheme), "");
      if (c.payload == 0) {
        // b empty with a size l: a waste frame of 7 + l bytes for each size.
        EXPECT_TRUE(co_await s->writeConn({}));
        std::vector<size_t> sizes;
        for (const auto& w : conn->writes) sizes.push_back(w.size());
        EXPECT_EQ(sizes, (std::vector<size_t>{12, 16})) << c.name;
        EXPECT_EQ(conn->All(), Cat({Frame(CmdWaste, 0, Bytes(5, 0)), Frame(CmdWaste, 0, Bytes(9, 0))})) << c.name;
        continue;
      }
      const Bytes data(c.payload, 'p');
      auto n = co_await s->writeDataFrame(1, data);
      EXPECT_TRUE(n && *n == c.payload) << c.name;
      std::vector<size_t> sizes;
      for (const auto& w : conn->writes) sizes.push_back(w.size());
      EXPECT_EQ(sizes, c.writes) << c.name;
      auto frames = Frames(conn->All());
      std::vector<uint8_t> cmds;
      for (const auto& f : frames) cmds.push_back(f.cmd);
      EXPECT_EQ(cmds, c.cmds) << c.name;
      if (!frames.empty()) EXPECT_EQ(frames[0].data, data) << c.name;
      (void)s->Close();
    }
  });
}

TEST(AnyTLSSession, LargeWriteIsTwoFramesInOnePacket) {
  RunLoop([]() -> awaitable<void> {
    auto conn = std::make_shared<WireConn>();
    auto s = Session::NewClientSession(conn, Slot("stop=0\n0=30-30"), "");
    Bytes data(70000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    auto n = co_await s->writeDataFrame(5, data);
    EXPECT_TRUE(n && *n == 70000);
    EXPECT_EQ(conn->writes.size(), 1u);
    auto frames = Frames(conn->All());
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() == 2) {
      EXPECT_EQ(frames[0].data.size(), 65535u);
      EXPECT_EQ(frames[1].data.size(), 4465u);
      Bytes joined = Cat({frames[0].data, frames[1].data});
      EXPECT_EQ(joined, data);
      EXPECT_EQ(frames[0].sid, 5u);
    }
    auto zero = co_await s->writeDataFrame(5, {});
    EXPECT_TRUE(zero && *zero == 0);
    EXPECT_EQ(conn->writes.size(), 1u);
    (void)s->Close();
  });
}

// A connection whose every write waits a turn of the loop before it is taken, as a socket's
// does when its buffer is full.
class SlowWriteConn final : public Conn {
 public:
  explicit SlowWriteConn(std::shared_ptr<WireConn> wire) : wire_(std::move(wire)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return wire_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_await Yield();
    co_return co_await wire_->Write(b);
  }
  Result<void> Close() override { return wire_->Close(); }
  NetAddr LocalAddr() const override { return wire_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return wire_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::shared_ptr<WireConn> wire_;
};

TEST(AnyTLSSession, ConcurrentWritesLeaveWholePackets) {
  // Shaped packets of two writes each (a 20-byte frame cut at 10), written by two streams at
  // once over a connection whose writes wait: each packet's writes leave together, so the
  // frames come out whole, one stream's after the other's, and then unshaped ones too.
  RunLoop([]() -> awaitable<void> {
    auto wire = std::make_shared<WireConn>();
    auto s = Session::NewClientSession(std::make_shared<SlowWriteConn>(wire), Slot("stop=4\n1=10-10\n2=10-10\n3=10-10"), "");
    co_await s->Run();
    auto a = co_await s->OpenStream();
    auto b = co_await s->OpenStream();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_TRUE(co_await (*a)->Write(B("start")));  // packet 1: settings, both SYNs, data
    wire->writes.clear();
    for (size_t size : {13, 13, 3000}) {  // packets 2 and 3 shaped, then unshaped
      WaitGroup wg;
      wg.Add(2);
      auto writer = [](StreamPtr st, Bytes data, WaitGroup* wg) -> awaitable<void> {
        EXPECT_TRUE(co_await st->Write(data));
        wg->Done();
      };
      Spawn(writer(*a, Bytes(size, 'p'), &wg));
      Spawn(writer(*b, Bytes(size, 'q'), &wg));
      co_await wg.Wait();
      auto frames = Frames(wire->All());
      wire->writes.clear();
      std::set<std::pair<uint32_t, Bytes>> got;
      for (const auto& f : frames) {
        EXPECT_EQ(f.cmd, CmdPsh);
        got.insert({f.sid, f.data});
      }
      EXPECT_EQ(got, (std::set<std::pair<uint32_t, Bytes>>{{1, Bytes(size, 'p')}, {2, Bytes(size, 'q')}})) << size;
    }
    (void)s->Close();
  });
}

// A connection with records whose every write waits a turn of the loop and is logged: the
// call (plain, parts joined, or parts each in their own records) and the sizes of its parts.
class LoggingRecordConn final : public Conn, public RecordConn {
 public:
  explicit LoggingRecordConn(std::shared_ptr<WireConn> wire) : wire_(std::move(wire)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return wire_->Read(b); }
  size_t ReadBuffered(std::span<uint8_t>) override { return 0; }
  awaitable<Result<void>> WaitBuffered() override {
    // Nothing is fed to this end: a read waits until the connection closes.
    uint8_t one[1];
    auto r = co_await wire_->Read(one);
    if (!r) co_return r.error();
    co_return Ok();
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    const std::span<const uint8_t> one[1] = {b};
    co_return co_await logged("write", one);
  }
  awaitable<Result<size_t>> WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    return logged("parts", parts);
  }
  awaitable<Result<size_t>> WriteRecords(std::span<const std::span<const uint8_t>> parts) override {
    return logged("records", parts);
  }
  Result<void> Close() override { return wire_->Close(); }
  NetAddr LocalAddr() const override { return wire_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return wire_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  std::vector<std::string> calls;

 private:
  awaitable<Result<size_t>> logged(std::string kind, std::span<const std::span<const uint8_t>> parts) {
    Bytes joined;
    for (auto p : parts) {
      kind += " " + std::to_string(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    calls.push_back(kind);
    co_await Yield();
    co_return co_await wire_->Write(joined);
  }
  std::shared_ptr<WireConn> wire_;
};

TEST(AnyTLSSession, WritesPastTheSchemeOverRecords) {
  // Shaped packets go out as plain writes; past the scheme a data frame goes to the records
  // where it lies: joined in the records of the joined bytes while its payload is under one
  // record or its header cannot share the first one, in records of its own after the header's
  // for whole records, with the payload's first bytes copied beside the header otherwise, and
  // several frames joined. Two streams writing at once leave whole frames in each stream's order.
  struct Case {
    size_t size;
    std::string call;
  };
  const Case cases[] = {
      {100, "parts 7 100"},
      {16384, "records 7 16384"},
      {20000, "records 3623 16384"},
      {32768, "records 7 32768"},
      {16380, "parts 7 16380"},
      {32767, "parts 7 32767"},
      {70000, "parts 7 65535 7 4465"},
  };
  RunLoop([&]() -> awaitable<void> {
    auto wire = std::make_shared<WireConn>();
    auto conn = std::make_shared<LoggingRecordConn>(wire);
    auto s = Session::NewClientSession(conn, Slot("stop=3\n1=30-30\n2=40-40"), "");
    co_await s->Run();
    auto a = co_await s->OpenStream();
    auto b = co_await s->OpenStream();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    // Packet 1 (the settings and both SYNs) cut at 30 bytes, packet 2 filled up to 40, then
    // the first packet past the scheme.
    EXPECT_TRUE(co_await (*a)->Write(B("start")));
    EXPECT_TRUE(co_await (*a)->Write(B("two")));
    EXPECT_EQ(conn->calls.size(), 4u);
    if (conn->calls.size() == 4) {
      EXPECT_EQ(conn->calls[0], "write 30");
      EXPECT_TRUE(conn->calls[1].starts_with("write ")) << conn->calls[1];
      EXPECT_EQ(conn->calls[2], "write 40");
      EXPECT_EQ(conn->calls[3], "parts 7 3");
    }
    (void)Frames(wire->All());
    for (const auto& c : cases) {
      conn->calls.clear();
      wire->writes.clear();
      EXPECT_TRUE(co_await (*a)->Write(Bytes(c.size, 'a')));
      EXPECT_EQ(conn->calls, std::vector<std::string>{c.call}) << c.size;
      Bytes data;
      for (const auto& f : Frames(wire->All())) {
        EXPECT_EQ(f.cmd, CmdPsh);
        EXPECT_EQ(f.sid, 1u);
        data.insert(data.end(), f.data.begin(), f.data.end());
      }
      EXPECT_EQ(data, Bytes(c.size, 'a')) << c.size;
    }
    conn->calls.clear();
    wire->writes.clear();
    WaitGroup wg;
    wg.Add(2);
    auto writer = [](StreamPtr st, uint8_t fill, WaitGroup* wg) -> awaitable<void> {
      for (size_t size : {20000, 32768, 70000, 100}) EXPECT_TRUE(co_await st->Write(Bytes(size, fill)));
      wg->Done();
    };
    Spawn(writer(*a, 'p', &wg));
    Spawn(writer(*b, 'q', &wg));
    co_await wg.Wait();
    std::map<uint32_t, Bytes> got;
    for (const auto& f : Frames(wire->All())) got[f.sid].insert(got[f.sid].end(), f.data.begin(), f.data.end());
    Bytes wantA, wantB;
    for (size_t size : {20000, 32768, 70000, 100}) {
      wantA.insert(wantA.end(), size, 'p');
      wantB.insert(wantB.end(), size, 'q');
    }
    EXPECT_TRUE(got[1] == wantA) << got[1].size();
    EXPECT_TRUE(got[2] == wantB) << got[2].size();
    EXPECT_EQ(conn->calls.size(), 8u);
    (void)s->Close();
  });
}

// The server half driven by hand-made client frames.
TEST(AnyTLSSession, ServerAnswersSettings) {
  const std::string ourMd5 = Md5Hex(DefaultPaddingScheme());
  struct Case {
    std::string name;
    Bytes settings;
    bool wantPush;
    bool wantServerSettings;
    uint8_t wantVersion;
  };
  const Case cases[] = {
      {"v2 with our digest", B("v=2\nclient=t\npadding-md5=" + ourMd5), false, true, 2},
      {"v2 with another digest", B("v=2\npadding-md5=00"), true, true, 2},
      {"v2 without a digest", B("v=2"), true, true, 2},
      {"v1 gets no server settings", B("v=1\npadding-md5=" + ourMd5), false, false, 0},
      {"no version", B("padding-md5=" + ourMd5), false, false, 0},
      {"v3 recorded as is", B("v=3\npadding-md5=" + ourMd5), false, true, 3},
  };
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto conn = std::make_shared<WireConn>();
      std::vector<StreamPtr> opened;
      auto s = Session::NewServerSession(
          conn,
          [&opened](StreamPtr st) -> awaitable<void> {
            opened.push_back(st);
            (void)co_await st->HandshakeSuccess();
          },
          Slot());
      Spawn([](SessionPtr s) -> awaitable<void> { co_await s->Run(); }(s));
      conn->Feed(Cat({Frame(CmdSettings, 0, c.settings), Frame(CmdSyn, 1)}));
      EXPECT_TRUE(co_await Eventually([&] { return !opened.empty(); })) << c.name;
      co_await Settle();
      EXPECT_EQ(s->PeerVersion(), c.wantVersion) << c.name;
      Bytes want;
      if (c.wantPush) want = Cat({want, Frame(CmdUpdatePaddingScheme, 0, B(DefaultPaddingScheme()))});
      if (c.wantServerSettings) want = Cat({want, Frame(CmdServerSettings, 0, B("v=2"))});
      if (c.wantVersion >= 2) want = Cat({want, Frame(CmdSynAck, 1)});
      EXPECT_EQ(conn->All(), want) << c.name;
      (void)s->Close();
    }
  });
}

TEST(AnyTLSSession, ServerReceiveCases) {
  RunLoop([]() -> awaitable<void> {
    const Bytes settings = Frame(CmdSettings, 0, B("v=2\npadding-md5=" + Md5Hex(DefaultPaddingScheme())));
    {
      // A stream before the settings is refused with an alert and the session ends.
      auto conn = std::make_shared<WireConn>();
      int opened = 0;
      auto s = Session::NewServerSession(
          conn,
          [&opened](StreamPtr) -> awaitable<void> {
            ++opened;
            co_return;
          },
          Slot());
      conn->Feed(Frame(CmdSyn, 1));
      co_await s->Run();
      EXPECT_EQ(opened, 0);
      EXPECT_EQ(conn->All(), Frame(CmdAlert, 0, B("client did not send its settings")));
      EXPECT_TRUE(s->IsClosed());
      EXPECT_TRUE(conn->closed());
    }
    {
      // Heart requests are answered; a command above 10 carries no data, so its length bytes
      // are followed by the next header; data for a stream reaches its reader; a FIN closes it.
      auto conn = std::make_shared<WireConn>();
      std::string got;
      Error readErr;
      bool ended = false;
      auto s = Session::NewServerSession(
          conn,
          [&](StreamPtr st) -> awaitable<void> {
            std::array<uint8_t, 64> buf{};
            for (;;) {
              auto r = co_await st->Read(buf);
              if (!r) {
                readErr = r.error();
                break;
              }
              got += S(std::span(buf).first(*r));
            }
            ended = true;
          },
          Slot());
      Spawn([](SessionPtr s) -> awaitable<void> { co_await s->Run(); }(s));
      conn->Feed(Cat({settings, Frame(CmdHeartRequest, 77), Bytes{12, 0, 0, 0, 0, 0, 9}, Frame(CmdSyn, 3),
                      Frame(CmdPsh, 3, B("hello")), Frame(CmdPsh, 99, B("dropped")), Frame(CmdWaste, 0, Bytes(40)),
                      Frame(CmdAlert, 0), Frame(CmdPsh, 3, B(" world"))}));
      EXPECT_TRUE(co_await Eventually([&] { return got == "hello world"; })) << got;
      conn->Feed(Frame(CmdFin, 3));
      EXPECT_TRUE(co_await Eventually([&] { return ended; }));
      EXPECT_TRUE(Is(readErr, ErrNetClosing)) << readErr.Message();
      auto frames = Frames(conn->All());
      EXPECT_GE(frames.size(), 2u);
      if (frames.size() >= 2) {
        EXPECT_EQ(frames[0].cmd, CmdServerSettings);
        EXPECT_EQ(frames[1].cmd, CmdHeartResponse);
        EXPECT_EQ(frames[1].sid, 77u);
      }
      EXPECT_FALSE(s->IsClosed());
      // An alert with text ends the session.
      conn->Feed(Frame(CmdAlert, 0, B("bye")));
      EXPECT_TRUE(co_await Eventually([&] { return s->IsClosed(); }));
    }
    {
      // A v1 client: no SynAck for success or failure.
      auto conn = std::make_shared<WireConn>();
      auto s = Session::NewServerSession(
          conn,
          [](StreamPtr st) -> awaitable<void> {
            (void)co_await st->HandshakeFailure(NewError("nope"));
            (void)st->Close();
          },
          Slot());
      Spawn([](SessionPtr s) -> awaitable<void> { co_await s->Run(); }(s));
      conn->Feed(Cat({Frame(CmdSettings, 0, B("v=1\npadding-md5=" + Md5Hex(DefaultPaddingScheme()))), Frame(CmdSyn, 1)}));
      co_await Settle(40);
      EXPECT_EQ(conn->All(), Frame(CmdFin, 1));
      (void)s->Close();
    }
    {
      // A v2 client: a failure is a SynAck with the text; reported once.
      auto conn = std::make_shared<WireConn>();
      auto s = Session::NewServerSession(
          conn,
          [](StreamPtr st) -> awaitable<void> {
            (void)co_await st->HandshakeFailure(NewError("dial refused"));
            (void)co_await st->HandshakeSuccess();
          },
          Slot());
      Spawn([](SessionPtr s) -> awaitable<void> { co_await s->Run(); }(s));
      conn->Feed(Cat({settings, Frame(CmdSyn, 1)}));
      co_await Settle(40);
      EXPECT_EQ(conn->All(), Cat({Frame(CmdServerSettings, 0, B("v=2")), Frame(CmdSynAck, 1, B("dial refused"))}));
      (void)s->Close();
    }
  });
}

// A connection that keeps what it received, as TLS keeps records: WaitBuffered takes up to
// `chunk` more bytes off the wire, ReadBuffered hands kept bytes out without waiting.
class KeepingConn final : public Conn, public RecordConn {
 public:
  KeepingConn(std::shared_ptr<WireConn> wire, size_t chunk) : wire_(std::move(wire)), chunk_(chunk) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto w = co_await WaitBuffered();
    if (!w) co_return w.error();
    const size_t n = take(b);
    readOut += n;
    co_return n;
  }
  size_t ReadBuffered(std::span<uint8_t> b) override {
    const size_t n = take(b);
    handedOut += n;
    return n;
  }
  awaitable<Result<void>> WaitBuffered() override {
    while (kept_.empty()) {
      Bytes more(chunk_);
      auto r = co_await wire_->Read(more);
      if (!r) co_return r.error();
      kept_.insert(kept_.end(), more.begin(), more.begin() + long(*r));
    }
    co_return Ok();
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return wire_->Write(b); }
  awaitable<Result<size_t>> WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    Bytes joined;
    for (auto p : parts) joined.insert(joined.end(), p.begin(), p.end());
    co_return co_await wire_->Write(joined);
  }
  Result<void> Close() override { return wire_->Close(); }
  NetAddr LocalAddr() const override { return wire_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return wire_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  // Bytes ReadBuffered and Read gave.
  size_t handedOut = 0, readOut = 0;

 private:
  size_t take(std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), kept_.size());
    std::copy_n(kept_.begin(), n, b.begin());
    kept_.erase(kept_.begin(), kept_.begin() + long(n));
    return n;
  }
  std::shared_ptr<WireConn> wire_;
  size_t chunk_;
  Bytes kept_;
};

TEST(AnyTLSSession, DataGoesStraightIntoTheReadersBuffer) {
  // Frames of 5000, 1 and 65535 bytes arrive in pieces of 1000 bytes and are read with a
  // 3000-byte buffer: every byte comes from the connection's kept bytes into that buffer, in
  // order; data for an unknown stream is dropped. A reader that closes part way through a
  // frame leaves the rest of it to be skipped, and the frames after it are still understood.
  RunLoop([]() -> awaitable<void> {
    const Bytes settings = Frame(CmdSettings, 0, B("v=2\npadding-md5=" + Md5Hex(DefaultPaddingScheme())));
    auto wire = std::make_shared<WireConn>();
    auto conn = std::make_shared<KeepingConn>(wire, 1000);
    Bytes want;
    auto pattern = [](size_t n, uint8_t seed) {
      Bytes b(n);
      for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
      return b;
    };
    const Bytes a = pattern(5000, 1), one = pattern(1, 2), big = pattern(65535, 3);
    want = Cat({a, one, big});
    Bytes got;
    bool ended = false;
    size_t second = 0;
    auto s = Session::NewServerSession(
        conn,
        [&](StreamPtr st) -> awaitable<void> {
          std::array<uint8_t, 3000> buf{};
          if (st->Id() == 3) {
            while (got.size() < want.size()) {
              auto r = co_await st->Read(buf);
              if (!r) break;
              got.insert(got.end(), buf.begin(), buf.begin() + long(*r));
            }
            ended = true;
            co_return;
          }
          auto r = co_await st->Read(std::span(buf).first(100));
          if (r) second = *r;
          (void)st->Close();
        },
        Slot());
    Spawn([](SessionPtr s) -> awaitable<void> { co_await s->Run(); }(s));
    wire->Feed(Cat({settings, Frame(CmdSyn, 3), Frame(CmdPsh, 3, a), Frame(CmdPsh, 99, B("dropped")),
                    Frame(CmdPsh, 3, one), Frame(CmdPsh, 3, big)}));
    EXPECT_TRUE(co_await Eventually([&] { return ended; }));
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
    // Only the data of the settings and of the unknown stream went through Read.
    EXPECT_EQ(conn->readOut, settings.size() - kHeaderSize + 7);
    EXPECT_EQ(conn->handedOut, want.size() + 6 * kHeaderSize);  // and the six headers
    wire->Feed(Cat({Frame(CmdSyn, 5), Frame(CmdPsh, 5, pattern(10000, 4)), Frame(CmdHeartRequest, 9)}));
    EXPECT_TRUE(co_await Eventually([&] {
      auto frames = Frames(wire->All());
      return std::any_of(frames.begin(), frames.end(),
                         [](const ParsedFrame& f) { return f.cmd == CmdHeartResponse && f.sid == 9; });
    }));
    EXPECT_EQ(second, 100u);
    EXPECT_FALSE(s->IsClosed());
    (void)s->Close();
  });
}

// The client half driven by hand-made server frames.
TEST(AnyTLSSession, ReaderThatStopsHoldsUpNoOtherStream) {
  // A stream's reader takes its whole frame and then reads no more: the frames after it, for
  // another stream and for the session, are still handled while it is away, whether they
  // arrive with that frame or after it.
  for (const bool together : {true, false}) {
    RunLoop([together]() -> awaitable<void> {
      const Bytes settings = Frame(CmdSettings, 0, B("v=2\npadding-md5=" + Md5Hex(DefaultPaddingScheme())));
      auto wire = std::make_shared<WireConn>();
      auto conn = std::make_shared<KeepingConn>(wire, 1000);
      size_t firstGot = 0;
      bool away = false;
      std::string secondGot;
      auto s = Session::NewServerSession(
          conn,
          [&](StreamPtr st) -> awaitable<void> {
            std::array<uint8_t, 4000> buf{};
            if (st->Id() == 3) {
              // The frame in reads of 1000 bytes (the last ones its own pulls while the loop
              // waits for it), then the reader stays away.
              while (firstGot < 3000) {
                auto r = co_await st->Read(std::span(buf).first(1000));
                if (!r) break;
                firstGot += *r;
                co_await Settle(2);
              }
              away = true;
              co_await dl::WaitAny(nullptr);
              co_return;
            }
            auto r = co_await st->Read(buf);
            if (r) secondGot = S(std::span(buf).first(*r));
          },
          Slot());
      Spawn([](SessionPtr s) -> awaitable<void> { co_await s->Run(); }(s));
      const Bytes first = Cat({settings, Frame(CmdSyn, 3), Frame(CmdPsh, 3, Bytes(3000, 7))});
      const Bytes rest = Cat({Frame(CmdSyn, 5), Frame(CmdPsh, 5, B("second")), Frame(CmdHeartRequest, 9)});
      if (together) {
        wire->Feed(Cat({first, rest}));
      } else {
        wire->Feed(first);
        EXPECT_TRUE(co_await Eventually([&] { return firstGot == 3000; }));
        co_await Settle();
        wire->Feed(rest);
      }
      EXPECT_TRUE(co_await Eventually([&] { return secondGot == "second"; })) << together;
      EXPECT_TRUE(co_await Eventually([&] {
        auto frames = Frames(wire->All());
        return std::any_of(frames.begin(), frames.end(),
                           [](const ParsedFrame& f) { return f.cmd == CmdHeartResponse && f.sid == 9; });
      })) << together;
      // Parked for good before this frame, which the reader's counters live in, ends.
      EXPECT_TRUE(co_await Eventually([&] { return away; })) << together;
      EXPECT_EQ(firstGot, 3000u);
      (void)s->Close();
    });
  }
}

TEST(AnyTLSSession, CloseEndsAReadThatWaitsInAFrame) {
  // A frame whose data has come only in part, read by a reader that then waits for the rest
  // on a connection that stays quiet: closing the stream ends that read at once.
  RunLoop([]() -> awaitable<void> {
    const Bytes settings = Frame(CmdSettings, 0, B("v=2\npadding-md5=" + Md5Hex(DefaultPaddingScheme())));
    auto wire = std::make_shared<WireConn>();
    auto conn = std::make_shared<KeepingConn>(wire, 1000);
    StreamPtr stream;
    size_t got = 0;
    bool ended = false;
    Result<size_t> last = size_t(0);
    auto s = Session::NewServerSession(
        conn,
        [&](StreamPtr st) -> awaitable<void> {
          stream = st;
          std::array<uint8_t, 500> buf{};
          for (;;) {
            last = co_await st->Read(buf);
            if (!last) break;
            got += *last;
          }
          ended = true;
        },
        Slot());
    Spawn([](SessionPtr s) -> awaitable<void> { co_await s->Run(); }(s));
    Bytes frame = Frame(CmdPsh, 3, Bytes(3000, 9));
    frame.resize(kHeaderSize + 1200);  // the header says 3000; 1200 bytes come
    wire->Feed(Cat({settings, Frame(CmdSyn, 3), frame}));
    EXPECT_TRUE(co_await Eventually([&] { return got == 1200; }));
    co_await Settle();
    EXPECT_FALSE(ended);
    (void)stream->Close();
    EXPECT_TRUE(co_await Eventually([&] { return ended; }));
    EXPECT_TRUE(!last && Is(last.error(), ErrClosedPipe));
    EXPECT_FALSE(s->IsClosed());
    (void)s->Close();
  });
}

TEST(AnyTLSSession, ClientReceiveCases) {
  RunLoop([]() -> awaitable<void> {
    {
      // A scheme push replaces the owner's scheme; a bad one is refused; server settings set
      // the version; a SynAck with text closes its stream with "remote: ...".
      auto conn = std::make_shared<WireConn>();
      auto slot = Slot();
      auto s = Session::NewClientSession(conn, slot, "");
      co_await s->Run();
      auto st = co_await s->OpenStream();
      if (!st) co_return;
      conn->Feed(Cat({Frame(CmdUpdatePaddingScheme, 0, B("stop=3\n1=10-10")), Frame(CmdServerSettings, 0, B("v=7")),
                      Frame(CmdSynAck, 1, B("no route"))}));
      EXPECT_TRUE(co_await Eventually([&] { return (*st)->Closed(); }));
      EXPECT_EQ(slot->Load()->RawScheme(), "stop=3\n1=10-10");
      EXPECT_EQ(s->PeerVersion(), 7);
      std::array<uint8_t, 8> buf{};
      auto r = co_await (*st)->Read(buf);
      EXPECT_TRUE(!r && r.error().Message() == "remote: no route") << (r ? "" : r.error().Message());
      conn->Feed(Frame(CmdUpdatePaddingScheme, 0, B("nostop")));
      co_await Settle();
      EXPECT_EQ(slot->Load()->RawScheme(), "stop=3\n1=10-10");
      // Server-side frames the client ignores, then an alert ends the session.
      conn->Feed(Cat({Frame(CmdSettings, 0, B("v=2")), Frame(CmdAlert, 0, B("go away"))}));
      EXPECT_TRUE(co_await Eventually([&] { return s->IsClosed(); }));
      auto again = co_await s->OpenStream();
      EXPECT_TRUE(!again && Is(again.error(), ErrClosedPipe));
    }
    {
      // Closing a stream twice sends one FIN; the second call returns the first reason.
      auto conn = std::make_shared<WireConn>();
      auto s = Session::NewClientSession(conn, Slot("stop=0\n0=1-1"), "");
      auto st = co_await s->OpenStream();
      if (!st) co_return;
      conn->writes.clear();
      EXPECT_TRUE((*st)->Close());
      auto second = (*st)->Close();
      EXPECT_TRUE(!second && Is(second.error(), ErrClosedPipe));
      co_await Settle();
      EXPECT_EQ(conn->All(), Frame(CmdFin, 1));
      auto w = co_await (*st)->Write(B("x"));
      EXPECT_TRUE(!w && Is(w.error(), ErrClosedPipe));
      // A past write deadline fails a write at once.
      auto st2 = co_await s->OpenStream();
      if (!st2) co_return;
      EXPECT_TRUE((*st2)->SetWriteDeadline(SteadyClock::now() - 1s));
      w = co_await (*st2)->Write(B("x"));
      EXPECT_TRUE(!w && IsTimeout(w.error()));
      // A closing session closes its streams locally: reads see a closed connection.
      (void)s->Close();
      std::array<uint8_t, 8> buf{};
      auto r = co_await (*st2)->Read(buf);
      EXPECT_TRUE(!r && Is(r.error(), ErrNetClosing));
      EXPECT_FALSE(s->Close());
    }
  });
}

TEST(AnyTLSSession, WatchdogClosesSessionWithoutSynAck) {
  struct Case {
    std::string name;
    std::string version;
    bool answer;
    bool wantClosed;
  };
  const Case cases[] = {
      {"v2 server silent", "2", false, true},
      {"v2 server answers", "2", true, false},
      {"v1 server never arms it", "1", false, false},
  };
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto conn = std::make_shared<WireConn>();
      auto s = Session::NewClientSession(conn, Slot(), "");
      co_await s->Run();
      auto first = co_await s->OpenStream();
      if (!first) co_return;
      EXPECT_TRUE(co_await (*first)->Write(B("x")));
      conn->Feed(Frame(CmdServerSettings, 0, B("v=" + c.version)));
      co_await Settle();
      // The first stream never arms it.
      (void)(*first)->Close();
      const auto start = SteadyClock::now();
      auto second = co_await s->OpenStream();
      if (!second) co_return;
      if (c.answer) conn->Feed(Frame(CmdSynAck, 2));
      co_await Eventually([&] { return s->IsClosed() || SteadyClock::now() - start > 3500ms; });
      EXPECT_EQ(s->IsClosed(), c.wantClosed) << c.name;
      if (c.wantClosed) {
        EXPECT_GE(SteadyClock::now() - start, 2900ms) << c.name;
        EXPECT_TRUE((*second)->Closed()) << c.name;
      }
      (void)s->Close();
    }
  });
}

// ---- the pool and the client over our own server half ----

// A pool whose sessions each run against a server session of their own over an in-memory
// pair; every stream echoes.
struct PoolHarness {
  int dials = 0;
  std::vector<SessionPtr> servers;
  SteadyTime now = SteadyClock::now();

  SessionClient::DialOutFunc Dial() {
    return [this](Context) -> awaitable<Result<ConnPtr>> {
      ++dials;
      auto [a, b] = common::net::deadline::Pipe();
      auto server = Session::NewServerSession(
          b,
          [](StreamPtr st) -> awaitable<void> {
            (void)co_await st->HandshakeSuccess();
            std::array<uint8_t, 512> buf{};
            for (;;) {
              auto r = co_await st->Read(buf);
              if (!r) break;
              if (!co_await st->Write(std::span(buf).first(*r))) break;
            }
            (void)st->Close();
          },
          Slot());
      servers.push_back(server);
      Spawn([](SessionPtr s) -> awaitable<void> { co_await s->Run(); }(server));
      co_return ConnPtr(a);
    };
  }
  std::shared_ptr<SessionClient> Pool(int minIdle = 0, bool disableReuse = false) {
    SessionClient::Options o;
    o.minIdleSession = minIdle;
    o.disableReuse = disableReuse;
    o.idleSessionTimeout = 60s;
    o.idleSessionCheckInterval = 3600s;
    o.now = [this] { return now; };
    return SessionClient::New(Context{}, Dial(), Slot(), o);
  }
};

awaitable<bool> Echoes(StreamPtr st, std::string text) {
  if (!co_await st->Write(B(text))) co_return false;
  std::string got;
  std::array<uint8_t, 64> buf{};
  while (got.size() < text.size()) {
    auto r = co_await st->Read(buf);
    if (!r) co_return false;
    got += S(std::span(buf).first(*r));
  }
  co_return got == text;
}

TEST(AnyTLSPool, ReuseAndConcurrency) {
  RunLoop([]() -> awaitable<void> {
    PoolHarness h;
    auto pool = h.Pool();
    auto a = co_await pool->CreateStream(Context{});
    if (!a) co_return;
    EXPECT_TRUE(co_await Echoes(*a, "one"));
    (void)(*a)->Close();
    EXPECT_EQ(pool->IdleCount(), 1u);
    auto b = co_await pool->CreateStream(Context{});
    if (!b) co_return;
    EXPECT_EQ(h.dials, 1) << "the second stream reuses the session";
    EXPECT_EQ((*b)->Id(), 2u);
    EXPECT_EQ((*b)->Sess(), (*a)->Sess());
    EXPECT_TRUE(co_await Echoes(*b, "two"));

    // Two streams at once with no idle session: two more sessions.
    std::vector<StreamPtr> got;
    WaitGroup wg;
    for (int i = 0; i < 2; ++i) {
      wg.Add();
      Spawn([](std::shared_ptr<SessionClient> pool, std::vector<StreamPtr>* got, WaitGroup* wg) -> awaitable<void> {
        auto s = co_await pool->CreateStream(Context{});
        if (s) got->push_back(*s);
        wg->Done();
      }(pool, &got, &wg));
    }
    co_await wg.Wait();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(h.dials, 3);
    if (got.size() == 2) EXPECT_NE(got[0]->Sess(), got[1]->Sess());
    for (auto& s : got) (void)s->Close();
    (void)(*b)->Close();
    // Newest first: sessions 3 and 2 were made after 1.
    EXPECT_EQ(pool->IdleSeqs(), (std::vector<uint64_t>{3, 2, 1}));
    auto c = co_await pool->CreateStream(Context{});
    if (c) EXPECT_EQ((*c)->Sess()->seq, 3u);
    // A session that the server ends leaves the pool at once.
    h.servers[0]->Close();
    EXPECT_TRUE(co_await Eventually([&] { return pool->IdleCount() == 1; }));
    pool->Close();
    EXPECT_EQ(pool->SessionCount(), 0u);
    const int dials = h.dials;
    auto after = co_await pool->CreateStream(Context{});
    EXPECT_TRUE(!after && Is(after.error(), ErrClosedPipe));
    EXPECT_EQ(h.dials, dials) << "no dial after Close";
  });
}

TEST(AnyTLSPool, IdleCleanupKeepsMinIdle) {
  RunLoop([]() -> awaitable<void> {
    PoolHarness h;
    auto pool = h.Pool(2);
    std::vector<StreamPtr> streams;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await pool->CreateStream(Context{});
      if (!s) co_return;
      streams.push_back(*s);
    }
    for (auto& s : streams) (void)s->Close();
    EXPECT_EQ(pool->IdleSeqs(), (std::vector<uint64_t>{5, 4, 3, 2, 1}));
    // Not yet expired: all stay.
    h.now += 59s;
    pool->CleanupIdle();
    EXPECT_EQ(pool->IdleCount(), 5u);
    // All expired: the two newest stay, their idle time restarting; the three oldest close.
    h.now += 2s;
    pool->CleanupIdle();
    EXPECT_EQ(pool->IdleSeqs(), (std::vector<uint64_t>{5, 4}));
    EXPECT_EQ(pool->SessionCount(), 2u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(streams[size_t(i)]->Sess()->IsClosed());
    h.now += 30s;
    pool->CleanupIdle();
    EXPECT_EQ(pool->IdleCount(), 2u) << "their idle time restarted at the last pass";
    pool->Close();
  });
}

struct DurationCase {
  Duration given, want;
};

TEST(AnyTLSPool, DisableReuseAndDefaults) {
  const DurationCase durationCases[] = {{0s, 30s}, {5s, 30s}, {6s, 6s}, {120s, 120s}};
  RunLoop([&]() -> awaitable<void> {
    PoolHarness h;
    auto pool = h.Pool(0, true);
    for (int i = 0; i < 2; ++i) {
      auto s = co_await pool->CreateStream(Context{});
      if (!s) co_return;
      EXPECT_TRUE(co_await Echoes(*s, "x"));
      (void)(*s)->Close();
      EXPECT_TRUE((*s)->Sess()->IsClosed()) << "the session closes with its stream";
    }
    EXPECT_EQ(h.dials, 2);
    EXPECT_EQ(pool->IdleCount(), 0u);
    pool->Close();

    for (const auto& c : durationCases) {
      SessionClient::Options o;
      o.idleSessionTimeout = c.given;
      o.idleSessionCheckInterval = c.given;
      auto p = SessionClient::New(Context{}, h.Dial(), Slot(), o);
      EXPECT_EQ(p->IdleSessionTimeout(), c.want);
      EXPECT_EQ(p->IdleSessionCheckInterval(), c.want);
      p->Close();
    }
    // A failing dial and a failing open give the two texts.
    auto failing = SessionClient::New(
        Context{}, [](Context) -> awaitable<Result<ConnPtr>> { co_return NewError("refused"); }, Slot(), {});
    auto f = co_await failing->CreateStream(Context{});
    EXPECT_TRUE(!f && f.error().Message() == "failed to create session: refused") << (f ? "" : f.error().Message());
    failing->Close();
  });
}

TEST(AnyTLSClient, Preface) {
  const auto digest = PasswordSha256("password");
  // SHA-256("password"), written out.
  const Bytes want = {0x5e, 0x88, 0x48, 0x98, 0xda, 0x28, 0x04, 0x71, 0x51, 0xd0, 0xe5, 0x6f, 0x8d, 0xc6, 0x29, 0x27,
                      0x73, 0x60, 0x3d, 0x0d, 0x6a, 0xab, 0xbd, 0xd6, 0x2a, 0x11, 0xef, 0x72, 0x1d, 0x15, 0x42, 0xd8};
  EXPECT_EQ(Bytes(digest.begin(), digest.end()), want);
  auto preface = BuildPreface(digest, PrefacePadding(*NewPaddingFactory(std::string(DefaultPaddingScheme()))));
  EXPECT_EQ(preface.size(), 64u);
  EXPECT_EQ(Bytes(preface.begin(), preface.begin() + 32), want);
  EXPECT_EQ(preface[32], 0);
  EXPECT_EQ(preface[33], 30);
  EXPECT_EQ(Bytes(preface.begin() + 34, preface.end()), Bytes(30, 0));
  struct Case {
    std::string scheme;
    size_t want;
  };
  const Case cases[] = {
      {"stop=1\n0=30-30", 30},   {"stop=1\n0=c,30-30", 0},  {"stop=1\n1=30-30", 0},
      {"stop=1\n0=16350-16350", 16350}, {"stop=1\n0=20000-20000", 16350}, {"stop=0\n0=7-7", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefacePadding(*NewPaddingFactory(c.scheme)), c.want) << c.scheme;
}

}  // namespace
}  // namespace engine::transport::anytls
