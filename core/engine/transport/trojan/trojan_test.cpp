/*
 * Checks the Trojan key, header and UDP frames byte by byte against scripted connections that
 * record writes and replay input. Small builders make the frames a peer would send, so the
 * expected bytes do not come from the code under test. TrojanReadAll runs one input through either
 * reader and collects a result per read, which lets the same cases cover ReadFrom and
 * WaitReadFrom. Several cases put a good frame behind a bad one to show that the stream stays in
 * step.
 */
#include "core/engine/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::trojan {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A frame as the peer sends it: address, length, separator, payload.
Bytes TrojanFrame(const Bytes& addr, size_t length, const Bytes& payload, std::array<uint8_t, 2> sep = {'\r', '\n'}) {
  // The length is a parameter of its own, not taken from the payload, and the separator can be
  // replaced to build a frame without CR LF.
  Bytes f = addr;
  f.push_back(uint8_t(length >> 8));
  f.push_back(uint8_t(length));
  f.insert(f.end(), sep.begin(), sep.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kTrojanV4 = {1, 192, 0, 2, 7, 0x01, 0xBB};  // 192.0.2.7:443
// Type 4 is followed by 16 address bytes ending in 9, then the port, high byte first: 0 and 53.
const Bytes kTrojanV6 = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 53};
Bytes TrojanHostAddr(const std::string& host, uint16_t port) {
  // The name's length has one byte, so the host may have at most 255 bytes here.
  Bytes a = {3, uint8_t(host.size())};
  a.insert(a.end(), host.begin(), host.end());
  a.push_back(uint8_t(port >> 8));
  a.push_back(uint8_t(port));
  return a;
}
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Neighbouring bytes differ, so a lost or shifted byte shows in a comparison: seed 3 gives 3,
  // 10, 17 and so on, modulo 256.
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
  return b;
}

// The key against the system's sha224sum; an empty password is the digest of empty input.
TEST(TrojanKey, MatchesSha224sum) {
  ZUP_NEED_PROGRAMS("sha224sum");
  // The inputs cover no bytes at all, spaces and a tab, bytes outside ASCII, and 300 bytes, which
  // is longer than one 64-byte block of the hash.
  for (std::string pw : std::vector<std::string>{"", "password", "p@ss w0rd\twith tab", "\xc3\xa4\xc3\xb6\xc3\xbc", std::string(300, 'x')}) {
    // The password goes through a file so the shell never sees its bytes.
    zup::interop::dialer::TempDir dir;
    dir.Write("pw", pw);
    // The program prints the digest first and a file name after it, so only the first 56
    // characters are compared.
    std::string out = zup::interop::dialer::CommandOutput("sha224sum < " + dir.path() + "/pw");
    ASSERT_GE(out.size(), kKeyLength) << pw;
    auto key = Key(pw);
    EXPECT_EQ(std::string(key.begin(), key.end()), out.substr(0, kKeyLength)) << pw;
    for (uint8_t c : key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << pw;
  }
}

TEST(TrojanHeader, OneWrite) {
  struct Case {
    uint8_t command;
    Bytes addr;
    size_t size;
  };
  // The sizes add up key, CR LF, command, address and CR LF. For IPv4 that is 56 + 2 + 1 + 7 + 2 =
  // 68; the host name has 11 bytes, which makes its address 1 + 1 + 11 + 2 = 15.
  const Case cases[] = {
      {kCommandTCP, kTrojanV4, 68},
      {kCommandUDP, kTrojanV6, 56 + 2 + 1 + 19 + 2},
      {kCommandTCP, TrojanHostAddr("example.com", 80), 56 + 2 + 1 + 15 + 2},
  };
  for (const auto& c : cases) {
    ScriptedConn conn({});
    auto key = Key("secret");
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await WriteHeader(conn, key, c.command, c.addr)); }));
    // The single write is asserted first, as the lines below index it. The slices then cover it
    // without a gap: 56 bytes of key, 3 of CR LF and command, the address, and the last 2.
    ASSERT_EQ(conn.writes.size(), 1u) << int(c.command);
    const Bytes& w = conn.writes[0];
    ASSERT_EQ(w.size(), c.size);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 56), Bytes(key.begin(), key.end()));
    EXPECT_EQ(Bytes(w.begin() + 56, w.begin() + 59), (Bytes{'\r', '\n', c.command}));
    EXPECT_EQ(Bytes(w.begin() + 59, w.end() - 2), c.addr);
    EXPECT_EQ(Bytes(w.end() - 2, w.end()), (Bytes{'\r', '\n'}));
  }
}

// Accepts `ok_writes` writes, then fails every later one.
class TrojanFailingConn final : public Conn {
 public:
  explicit TrojanFailingConn(int ok_writes) : ok_(ok_writes) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // The count is compared before it drops. With ok_writes = 1 the first write sees 1 and passes,
    // the second sees 0 and fails; with 0 the first one fails already.
    if (ok_-- <= 0) co_return ErrClosedPipe;
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<Bytes> writes;

 private:
  int ok_;
};

TEST(TrojanWritePacket, Cuts) {
  struct Case {
    size_t size;
    int ok_writes;
    size_t want_n;
    bool want_err;
    std::vector<size_t> frames;
  };
  // The sizes lie on both sides of the 8192 limit. 20000 bytes make 8192 + 8192 + 3616, and if the
  // second write fails, the reported count is the 8192 bytes of the first frame. An empty payload
  // still makes one frame.
  const Case cases[] = {
      {8192, 100, 8192, false, {8192}},
      {8193, 100, 8193, false, {8192, 1}},
      {0, 100, 0, false, {0}},
      {20000, 100, 20000, false, {8192, 8192, 3616}},
      {20000, 1, 8192, true, {8192}},  // the second frame fails
      {100, 0, 0, true, {}},
  };
  for (const auto& c : cases) {
    TrojanFailingConn conn(c.ok_writes);
    Bytes payload = Pattern(c.size, 3);
    WriteResult r;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { r = co_await WritePacket(conn, kTrojanV4, payload); }));
    EXPECT_EQ(r.n, c.want_n) << c.size;
    EXPECT_EQ(bool(r.err), c.want_err) << c.size;
    // The number of writes is asserted before they are indexed, and it also shows that nothing
    // follows a failed frame.
    ASSERT_EQ(conn.writes.size(), c.frames.size()) << c.size;
    size_t off = 0;
    for (size_t i = 0; i < c.frames.size(); i++) {
      Bytes chunk(payload.begin() + off, payload.begin() + off + c.frames[i]);
      EXPECT_EQ(conn.writes[i], TrojanFrame(kTrojanV4, c.frames[i], chunk)) << c.size << " frame " << i;
      // The offset moves by the expected frame sizes, so each frame must continue the payload
      // where the one before it ended.
      off += c.frames[i];
    }
  }
}

// A host of 256 bytes has no SOCKS form: nothing is written.
TEST(TrojanPacketConn, WriteToWithoutSocksForm) {
  auto conn = std::make_shared<ScriptedConn>(Bytes{});
  auto pc = NewPacketConn(conn);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Bytes p = {1, 2, 3};
    // One byte over the limit of the length field; the 255-byte name below is the longest that
    // fits and must pass.
    auto bad = co_await pc->WriteTo(p, NetAddr::Host("udp", std::string(256, 'a'), 53));
    EXPECT_FALSE(bad);
    auto none = co_await pc->WriteTo(p, NetAddr());
    EXPECT_FALSE(none);
    auto good = co_await pc->WriteTo(p, NetAddr::Host("udp", std::string(255, 'a'), 53));
    EXPECT_TRUE(good && *good == 3u);
  }));
  // One write for three calls proves that the two refused ones put nothing on the stream, not even
  // part of a frame.
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(conn->writes[0], TrojanFrame(TrojanHostAddr(std::string(255, 'a'), 53), 3, {1, 2, 3}));
}

struct TrojanRead {
  std::string err;  // empty: no error
  size_t n = 0;
  std::string addr;
  bool release = false;
  Bytes data;
};

// Reads every frame of input through ReadFrom (buffer of buf_size) or WaitReadFrom, until the
// stream's end or `steps` reads.
std::vector<TrojanRead> TrojanReadAll(const Bytes& input, bool wait, size_t buf_size, int steps,
                                      size_t* unread = nullptr) {
  auto conn = std::make_shared<ScriptedConn>(input);
  auto pc = NewPacketConn(conn);
  std::vector<TrojanRead> out;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Bytes buf(buf_size);
    for (int i = 0; i < steps; i++) {
      TrojanRead r;
      if (wait) {
        auto p = co_await pc->WaitReadFrom();
        if (!p) {
          r.err = p.error().Message();
        } else {
          r.n = p->data.size();
          r.addr = p->addr.String();
          // The data lies in the pooled buffer, so it is copied before release gives that buffer
          // back.
          r.data.assign(p->data.begin(), p->data.end());
          r.release = bool(p->release);
          if (p->release) p->release();
        }
      } else {
        auto d = co_await pc->ReadFrom(buf);
        if (!d) {
          r.err = d.error().Message();
        } else {
          r.n = d->n;
          r.addr = d->addr.String();
          r.data.assign(buf.begin(), buf.begin() + d->n);
        }
      }
      out.push_back(r);
      // Stopping as soon as the input is used up keeps a trailing EOF out of the results, so a
      // case lists just the reads that its bytes can serve.
      if (r.err == "EOF" || conn->Unread() == 0) break;
    }
  }));
  if (unread) *unread = conn->Unread();
  return out;
}

TEST(TrojanReaders, Frames) {
  const Bytes good = TrojanFrame(kTrojanV4, 5, {1, 2, 3, 4, 5});
  const Bytes big = Pattern(8192, 1);
  struct Case {
    std::string name;
    Bytes input;
    // Expected (error text, payload size) of each read, for ReadFrom with 2048 bytes and
    // for WaitReadFrom.
    std::vector<std::pair<std::string, size_t>> read_from, wait;
  };
  // In the first case ReadFrom needs four calls of 2048 bytes for one frame, while WaitReadFrom
  // returns it whole. The truncated inputs give different texts because ReadPacket replaces the
  // error with that of the step it was in, and WaitReadFrom passes on the stream's own.
  const Case cases[] = {
      {"8192 accepted", TrojanFrame(kTrojanV6, 8192, big), {{"", 2048}, {"", 2048}, {"", 2048}, {"", 2048}}, {{"", 8192}}},
      {"8193 refused, next frame intact",
       Concat({TrojanFrame(kTrojanV4, 8193, Pattern(8193, 2)), good}),
       {{"packet invalid", 0}, {"", 5}},
       {{"packet invalid", 0}, {"", 5}}},
      {"separator not CR LF", TrojanFrame(kTrojanV4, 5, {1, 2, 3, 4, 5}, {'x', 'y'}), {{"", 5}}, {{"", 5}}},
      {"zero length", Concat({TrojanFrame(kTrojanV4, 0, {}), good}), {{"", 0}, {"", 5}}, {{"", 0}, {"", 5}}},
      {"host name, next frame intact",
       Concat({TrojanFrame(TrojanHostAddr("dns.example", 53), 300, Pattern(300, 4)), good}),
       {{"parse addr error", 0}, {"", 5}},
       {{"parse addr error", 0}, {"", 5}}},
      {"unknown address type", Bytes{9}, {{"read addr error", 0}}, {{"SOCKS error: 8", 0}}},
      {"end in address", Bytes{1, 127, 0}, {{"read addr error", 0}}, {{"unexpected EOF", 0}}},
      {"end in length", Concat({kTrojanV4, {0}}), {{"read length error", 0}}, {{"unexpected EOF", 0}}},
      {"end in separator", Concat({kTrojanV4, {0, 5, '\r'}}), {{"read crlf error", 0}}, {{"unexpected EOF", 0}}},
      {"end in payload", Concat({kTrojanV4, {0, 5, '\r', '\n', 1, 2}}), {{"read packet error", 0}}, {{"unexpected EOF", 0}}},
  };
  for (const auto& c : cases) {
    for (bool wait : {false, true}) {
      const auto& want = wait ? c.wait : c.read_from;
      auto got = TrojanReadAll(c.input, wait, 2048, 10);
      // A reader out of step would find more or fewer frames, so the number of reads is checked
      // before the single results.
      ASSERT_EQ(got.size(), want.size()) << c.name << (wait ? " wait" : " read");
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].err, want[i].first) << c.name << (wait ? " wait " : " read ") << i;
        EXPECT_EQ(got[i].n, want[i].second) << c.name << (wait ? " wait " : " read ") << i;
        if (want[i].first.empty()) {
          EXPECT_FALSE(got[i].addr.empty()) << c.name;
          // A pooled buffer only where there is a payload.
          if (wait) {
            EXPECT_EQ(got[i].release, got[i].n > 0) << c.name;
          }
        }
      }
    }
  }
}

// A 1000-byte datagram through a 300-byte buffer: 300, 300, 300, 100, all from its source,
// then the next frame from its own.
TEST(TrojanReaders, LongDatagramInPieces) {
  const Bytes payload = Pattern(1000, 9);
  const Bytes input = Concat({TrojanFrame(kTrojanV6, 1000, payload), TrojanFrame(kTrojanV4, 3, {7, 8, 9})});
  // Four reads serve the long datagram and the fifth serves the short one. The ten steps are only
  // an upper bound.
  auto got = TrojanReadAll(input, false, 300, 10);
  ASSERT_EQ(got.size(), 5u);
  Bytes joined;
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(got[i].err, "");
    EXPECT_EQ(got[i].n, i < 3 ? 300u : 100u) << i;
    // Only the first piece has an address in front of it on the wire; the other three get theirs
    // from what the connection kept.
    EXPECT_EQ(got[i].addr, "[2001:db8::9]:53") << i;
    joined.insert(joined.end(), got[i].data.begin(), got[i].data.end());
  }
  EXPECT_EQ(joined, payload);
  // The short frame must show its own source, not the one kept for the long datagram.
  EXPECT_EQ(got[4].addr, "192.0.2.7:443");
  EXPECT_EQ(got[4].data, (Bytes{7, 8, 9}));
}

// A buffer under 259 bytes cannot hold every address: refused before any byte is read.
TEST(TrojanReaders, ShortBufferConsumesNothing) {
  const Bytes input = TrojanFrame(kTrojanV4, 3, {1, 2, 3});
  size_t unread = 0;
  // The largest address takes 1 byte of type, 1 of length, 255 of name and 2 of port, 259 in all,
  // so 258 is the largest buffer that must be refused.
  auto got = TrojanReadAll(input, false, 258, 1, &unread);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].err, "read addr error");
  // Nothing was taken from the stream, so the caller could try again with a larger buffer.
  EXPECT_EQ(unread, input.size());
  auto ok = TrojanReadAll(input, false, 259, 1, &unread);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].n, 3u);
}

// What WriteTo sends, ReadFrom and WaitReadFrom read back with its address.
TEST(TrojanPacketConn, RoundTrip) {
  auto out = std::make_shared<ScriptedConn>(Bytes{});
  auto writer = NewPacketConn(out);
  const std::vector<NetAddr> dests = {NetAddr("udp", AddrPort(IP::V4(10, 1, 2, 3), 5353)),
                                      NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 443))};
  // 10000 bytes are over the frame limit and travel as 8192 + 1808, while WriteTo reports the full
  // 10000.
  const Bytes big = Pattern(10000, 5);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    const Bytes small = {1, 2};
    auto a = co_await writer->WriteTo(small, dests[0]);
    EXPECT_TRUE(a && *a == 2u);
    auto b = co_await writer->WriteTo(big, dests[1]);
    EXPECT_TRUE(b && *b == big.size());
  }));
  for (bool wait : {false, true}) {
    // The 16384-byte buffer is larger than any frame, so ReadFrom also returns whole frames and
    // both readers must give the same three results.
    auto got = TrojanReadAll(out->output, wait, 16384, 10);
    ASSERT_EQ(got.size(), 3u) << wait;
    EXPECT_EQ(got[0].addr, dests[0].String());
    EXPECT_EQ(got[0].data, (Bytes{1, 2}));
    EXPECT_EQ(got[1].addr, dests[1].String());
    EXPECT_EQ(got[2].addr, dests[1].String());
    // The cut datagram arrives as two datagrams from the same address; the readers do not join
    // them, so the test does.
    Bytes joined = Concat({got[1].data, got[2].data});
    EXPECT_EQ(joined, big) << wait;
  }
}

}  // namespace
}  // namespace engine::transport::trojan
