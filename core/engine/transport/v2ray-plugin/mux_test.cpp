/*
 * Checks the multiplexing framing byte for byte against scripted tunnels, without a network.
 * ScriptConn plays back prepared input and records each write, so the tests can check both the
 * bytes and how many tunnel writes carried them. StalledConn stands for a tunnel that accepts
 * nothing, to measure how long closing takes. Frame and Cat build the peer's input, and each
 * coroutine runs under RunFor with a time limit, so a hang fails the test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/v2ray-plugin/mux.h"

namespace engine::transport::v2rayplugin {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(std::string_view s) { return {s.begin(), s.end()}; }

// Reads hand out the scripted input at most chunk bytes at a time; each write is kept whole.
class ScriptConn final : public Conn {
 public:
  // The default chunk of 1 MiB is larger than any input here, so by default only the caller's
  // buffer and the remaining input limit a read.
  explicit ScriptConn(Bytes in = {}, size_t chunk = 1 << 20) : in_(std::move(in)), chunk_(chunk) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The end of the script reads as the end of the tunnel, which is how most read cases finish.
    if (pos_ >= in_.size()) co_return ErrEOF;
    size_t n = std::min({b.size(), in_.size() - pos_, chunk_});
    std::copy_n(in_.begin() + long(pos_), n, b.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // One entry per call, so writes.size() tells whether frames left together or separately.
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  std::vector<Bytes> writes;
  bool closed = false;

 private:
  Bytes in_;
  size_t pos_ = 0;
  size_t chunk_;
};

// The opening frame of a default target: metadata length 12, session 0, status new, option 0,
// network 1, port 0, address type 1 and 127.0.0.1.
const Bytes kOpen = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};

TEST(V2rayPluginMux, FirstWriteCarriesTheOpeningFrame) {
  auto raw = std::make_shared<ScriptConn>();
  auto m = NewMux(raw, {});
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto n = co_await m->Write(Str("hello"));
    EXPECT_TRUE(n && *n == 5);
    n = co_await m->Write(Str("ab"));
    EXPECT_TRUE(n && *n == 2);
  }));
  // Two calls give exactly two tunnel writes: the opening frame travels with "hello" and is absent
  // from the second.
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[0], Cat({kOpen, {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05}, Str("hello")}));
  EXPECT_EQ(raw->writes[1], Cat({{0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02}, Str("ab")}));
}

TEST(V2rayPluginMux, OpeningFrameTargets) {
  struct Case {
    MuxTarget target;
    Bytes want;
  };
  // The second case shows a mapped address shortened to four bytes, with port 53 as 0x0035 and
  // "udp" as network 2. The third has metadata length 0x18, which is 8 fixed bytes plus a 16-byte
  // address, and port 443 as 0x01BB.
  const Case cases[] = {
      {{0, 0, "127.0.0.1", ""}, kOpen},
      {{7, 53, "::ffff:10.0.0.1", "udp"}, {0x00, 0x0C, 0x00, 0x07, 0x01, 0x00, 0x02, 0x00, 0x35, 0x01, 10, 0, 0, 1}},
      {{0, 443, "2001:db8::1", "tcp"},
       {0x00, 0x18, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xBB, 0x03, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Bytes out;
    AppendOpenFrame(out, c.target);
    EXPECT_EQ(out, c.want) << c.target.host;
  }
}

TEST(V2rayPluginMux, LargeWriteIsSplitIntoFrames) {
  auto raw = std::make_shared<ScriptConn>();
  auto m = NewMux(raw, {});
  Bytes data(70000);
  // Adding i / 256 makes neighbouring 256-byte blocks differ; with i * 13 alone the pattern would
  // repeat every 256 bytes and hide data shifted by a block.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 256);
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto n = co_await m->Write(data);
    EXPECT_TRUE(n && *n == data.size());
  }));
  ASSERT_EQ(raw->writes.size(), 1u);
  const Bytes& w = raw->writes[0];
  // 14 bytes of opening frame, two 8-byte headers and 70000 bytes of data: 70030 in all.
  ASSERT_EQ(w.size(), kOpen.size() + 8 + 65535 + 8 + (70000 - 65535));
  EXPECT_TRUE(std::equal(kOpen.begin(), kOpen.end(), w.begin()));
  size_t p = kOpen.size();
  const Bytes h1 = {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0xFF, 0xFF};
  EXPECT_TRUE(std::equal(h1.begin(), h1.end(), w.begin() + long(p)));
  p += 8;
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 65535, w.begin() + long(p)));
  p += 65535;
  // The second frame holds the rest, 70000 - 65535 = 4465 bytes, or 0x1171.
  const Bytes h2 = {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, uint8_t(4465 >> 8), uint8_t(4465 & 0xFF)};
  EXPECT_TRUE(std::equal(h2.begin(), h2.end(), w.begin() + long(p)));
  p += 8;
  EXPECT_TRUE(std::equal(data.begin() + 65535, data.end(), w.begin() + long(p)));
}

// Builds one frame of session 0. The length written is meta as given, not computed from extra, so
// a caller wanting a well-formed frame passes meta - 4 extra bytes, such as 508 for 512. Without
// the data flag, data is left out altogether.
Bytes Frame(uint16_t meta, uint8_t status, uint8_t option, Bytes extra, Bytes data) {
  Bytes f = {uint8_t(meta >> 8), uint8_t(meta), 0x00, 0x00, status, option};
  f.insert(f.end(), extra.begin(), extra.end());
  if (option == kOptionData) {
    f.push_back(uint8_t(data.size() >> 8));
    f.push_back(uint8_t(data.size()));
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

TEST(V2rayPluginMux, ReadsFrames) {
  struct Case {
    std::string name;
    Bytes in;
    size_t readSize;
    std::string want;
    bool metalenError;  // otherwise the stream ends with EOF
  };
  // The cases cover skipped frames, both ways of ending, the metadata limits on either side (3 and
  // 513 refused, 4 and 512 accepted) and a destination smaller than the frame. Data that came
  // before a refused header must still be delivered, as in the "metadata 3" case.
  const Case cases[] = {
      {"data", Frame(4, kStatusKeep, 1, {}, Str("hello")), 100, "hello", false},
      {"keep-alive skipped", Cat({Frame(4, kStatusKeepAlive, 0, {}, {}), Frame(4, kStatusKeep, 1, {}, Str("x"))}), 100,
       "x", false},
      {"keep-alive with data read past",
       Cat({Frame(4, kStatusKeepAlive, 1, {}, Str("junk")), Frame(4, kStatusKeep, 1, {}, Str("ok"))}), 100, "ok", false},
      {"keep without data skipped", Cat({Frame(4, kStatusKeep, 0, {}, {}), Frame(4, kStatusKeep, 1, {}, Str("y"))}), 100,
       "y", false},
      {"end with data delivers", Frame(4, kStatusEnd, 1, {}, Str("bye")), 100, "bye", false},
      // The server keeps the tunnel open after its end frame: the stream ends there.
      {"end ends the stream", Cat({Frame(4, kStatusKeep, 1, {}, Str("a")), Frame(4, kStatusEnd, 0, {}, {}),
                                   Frame(4, kStatusKeep, 1, {}, Str("late"))}),
       100, "a", false},
      {"end with data, then nothing more", Cat({Frame(4, kStatusEnd, 1, {}, Str("bye")),
                                                Frame(4, kStatusKeep, 1, {}, Str("late"))}),
       2, "bye", false},
      {"metadata 6 skipped", Cat({Frame(6, kStatusKeep, 1, {0xAA, 0xBB}, Str("m6")), Frame(4, kStatusKeep, 1, {}, Str("!"))}),
       100, "m6!", false},
      {"metadata 512 accepted", Frame(512, kStatusNew, 1, Bytes(508, 0x11), Str("big")), 100, "big", false},
      {"metadata 513 refused", Frame(513, kStatusKeep, 1, Bytes(509, 0), Str("no")), 100, "", true},
      {"metadata 3 refused", Cat({Frame(4, kStatusKeep, 1, {}, Str("a")), Bytes{0x00, 0x03, 0, 0, 2, 1, 0}}), 100, "a",
       true},
      {"small destination", Cat({Frame(4, kStatusKeep, 1, {}, Str("abcdefghij")), Frame(4, kStatusKeep, 1, {}, Str("KL"))}),
       3, "abcdefghijKL", false},
      {"empty data frame skipped", Cat({Frame(4, kStatusKeep, 1, {}, {}), Frame(4, kStatusKeep, 1, {}, Str("z"))}), 100,
       "z", false},
  };
  for (const auto& c : cases) {
    // One-byte chunks split every header and length across tunnel reads; the large chunk lets
    // whole frames arrive at once. The result must be the same for both.
    for (size_t chunk : {size_t(1), size_t(1 << 20)}) {
      auto raw = std::make_shared<ScriptConn>(c.in, chunk);
      auto m = NewMux(raw, {});
      std::string got;
      Error end;
      ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
        Bytes buf(c.readSize);
        // Reads until an error, since the end of the stream is reported as one too. Only the
        // joined bytes are compared, because the size of single reads depends on the chunk.
        for (;;) {
          auto n = co_await m->Read(buf);
          if (!n) {
            end = n.error();
            break;
          }
          EXPECT_LE(*n, c.readSize);
          got.append(buf.begin(), buf.begin() + long(*n));
        }
      }));
      EXPECT_EQ(got, c.want) << c.name << " chunk " << chunk;
      if (c.metalenError) {
        EXPECT_EQ(end.Message(), kInvalidMetaLen) << c.name;
      } else {
        EXPECT_TRUE(Is(end, ErrEOF)) << c.name << ": " << end.Message();
      }
    }
  }
}

TEST(V2rayPluginMux, CloseSendsTheEndFrame) {
  auto raw = std::make_shared<ScriptConn>();
  auto m = NewMux(raw, {});
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await m->Write(Str("a")));
    EXPECT_TRUE(m->Close());
    // Close returns before its background coroutine has finished, so the test gives the loop up to
    // 1000 short sleeps to let the tunnel close.
    for (int i = 0; i < 1000 && !raw->closed; ++i) co_await SleepFor(1ms);
  }));
  // The first write is the opening frame with "a", the second the end frame alone: metadata length
  // 4, session 0, status 3, no data.
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[1], (Bytes{0x00, 0x04, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_TRUE(raw->closed);
}

// A tunnel whose writes never complete before their deadline: the end frame cannot go out,
// and the tunnel is closed about a second later all the same.
class StalledConn final : public Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    // Without a deadline the write fails at once, so the tunnel would close early and the test's
    // lower bound of 900ms would catch it.
    if (deadline_ == SteadyTime{}) co_return NewError("no write deadline");
    co_await SleepFor(deadline_ - SteadyClock::now());
    co_return NewError("write deadline passed");
  }
  Result<void> Close() override {
    // Only the first close is timed, so a repeated one cannot move the measured moment.
    if (closedAt == SteadyTime{}) closedAt = SteadyClock::now();
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    deadline_ = t;
    return Ok();
  }
  SteadyTime closedAt{};

 private:
  SteadyTime deadline_{};
};

TEST(V2rayPluginMux, CloseOfAStalledTunnelIsBounded) {
  auto raw = std::make_shared<StalledConn>();
  auto m = NewMux(raw, {});
  // The limit of 20s is longer than the 15s wait inside, so a tunnel that never closes is reported
  // by the checks below and not by the time limit.
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    const auto start = SteadyClock::now();
    EXPECT_TRUE(m->Close());
    // Close must return while the end frame is still pending, so the tunnel is not closed yet.
    EXPECT_EQ(raw->closedAt, SteadyTime{});
    while (raw->closedAt == SteadyTime{} && SteadyClock::now() - start < 15s) co_await SleepFor(10ms);
    const auto took = raw->closedAt - start;
    // The bound is one second; 900ms leaves some room for timing. If the tunnel never closed,
    // closedAt is still the clock's zero, took is negative and this check fails.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 15s);
  }));
}

}  // namespace
}  // namespace engine::transport::v2rayplugin
