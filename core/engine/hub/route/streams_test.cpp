/*
 * Tests the control API's streaming routes over a real loopback TCP server. Each test starts from
 * a fixture that shortens the stream period and opens a server on a free port, then drives it with
 * a raw client that sees the exact bytes: chunked JSON for plain requests, WebSocket frames after
 * an upgrade. Handler-only checks run beside them without a socket. The tests share process-wide
 * state, the knobs and the log's subscribers, so each one must leave its server closed and the
 * knobs as they were.
 */
#include <regex>

#include "core/engine/hub/route/connections.h"
#include "core/engine/hub/route/testutil_test.h"
#include "core/engine/log/log.h"
#include "nlohmann/json.hpp"

namespace engine::hub::route {
namespace {

using route_testing::RawClient;
using route_testing::UpgradeRequest;

// A TCP server with short stream periods for one test.
class RouteStreams : public ::testing::Test {
 protected:
  // The knobs are global, so they are saved before the first change. Port 0 lets the system choose
  // a free port; the address to dial is therefore asked from the server once it is up, not taken
  // from the config.
  void SetUp() override {
    saved_ = TestingKnobs();
    TestingKnobs().tick = std::chrono::milliseconds(20);
    Config cfg;
    cfg.Addr = "127.0.0.1:0";
    ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); }));
    addr_ = ServerAddr(ServerKind::kTCP);
    ASSERT_FALSE(addr_.empty());
  }
  // The server is closed while the test's knobs still hold, and only then are the saved ones put
  // back. This also undoes a change a test makes itself, such as a shorter write timeout.
  void TearDown() override {
    RunFor(std::chrono::seconds(10), []() -> awaitable<void> { co_await CloseAll(); });
    TestingKnobs() = saved_;
  }
  std::string addr_;
  Knobs saved_;
};

// The JSON lines of a chunked body: chunk framing taken off.
std::vector<std::string> ChunkLines(std::string& in) {
  std::vector<std::string> lines;
  for (;;) {
    size_t crlf = in.find("\r\n");
    if (crlf == std::string::npos) break;
    // The chunk size is hexadecimal. For "5\r\nhello\r\n" crlf is 1 and n is 5: the data starts at
    // 3, and 1+2+5+2 = 10 bytes are erased.
    size_t n = std::stoul(in.substr(0, crlf), nullptr, 16);
    // A chunk that has not arrived in full stays in `in` for the next call, which parses it again
    // from its size line.
    if (in.size() < crlf + 2 + n + 2) break;
    lines.push_back(in.substr(crlf + 2, n));
    in.erase(0, crlf + 2 + n + 2);
  }
  return lines;
}

// Reads three messages from each plain stream and checks the head, then the JSON. The request does
// carry an Upgrade header, so a 200 with a chunked body also shows that its value is compared by
// case.
TEST_F(RouteStreams, PlainStreamsFirstMessages) {
  struct Case {
    std::string path;
    std::string first;  // exact JSON line of the first message; empty: checked by keys
  };
  const Case cases[] = {
      {"/memory", "{\"inuse\":0,\"oslimit\":0}\n"},
      {"/traffic", ""},
  };
  for (const auto& c : cases) {
    RawClient client;
    std::vector<std::string> lines;
    std::string head;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await client.Connect(addr_));
      // An "Upgrade" header written with a capital letter is not a WebSocket request.
      EXPECT_TRUE(co_await client.Send("GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\n\r\n"));
      head = co_await client.Head();
      while (lines.size() < 3) {
        if (!co_await client.ReadUntil("\r\n")) break;
        auto more = ChunkLines(client.in);
        lines.insert(lines.end(), more.begin(), more.end());
        // With part of a chunk buffered, its size line already satisfies ReadUntil, which then
        // returns without reading. Asking for one byte more than is held forces a read, so the
        // loop cannot spin on the same bytes.
        if (more.empty() && !co_await client.Fill(client.in.size() + 1)) break;
      }
    })) << c.path;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    ASSERT_GE(lines.size(), 3u) << c.path;
    if (!c.first.empty()) {
      // The first memory message is all zeros by contract; a real figure appears from the second
      // one on.
      EXPECT_EQ(lines[0], c.first);
      auto later = nlohmann::json::parse(lines[1]);
      EXPECT_GT(later["inuse"].get<uint64_t>(), 0u) << lines[1];
    } else {
      for (const auto& l : lines) {
        auto j = nlohmann::json::parse(l);
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        // nlohmann::json keeps object keys sorted, so this list proves which keys exist but not
        // the order they were sent in. The raw text is searched for that below.
        EXPECT_EQ(keys, (std::vector<std::string>{"down", "downTotal", "up", "upTotal"})) << l;
        EXPECT_EQ(l.find("{\"up\":"), 0u) << l;  // written in field order
      }
    }
  }
}

// Each case subscribes at one level and looks at the first frame only. The level has to filter out
// the lines logged before the expected one, and an unknown format has to fall back to the plain
// shape.
TEST_F(RouteStreams, LogsByLevelAndFormat) {
  struct Case {
    std::string query;
    std::string want_regex;  // the one message expected (time as HH:MM:SS), the info line skipped
  };
  const Case cases[] = {
      {"?level=warning&format=structured",
       R"({"time":"HH:MM:SS","level":"warn","message":"rest-test warning \u003c1\u003e","fields":[]})"
       "\n"},
      {"?level=warning", R"({"type":"warning","payload":"rest-test warning \u003c1\u003e"})"
                         "\n"},
      {"?level=error&format=other", R"({"type":"error","payload":"rest-test error \u003c2\u003e"})"
                                    "\n"},
  };
  for (const auto& c : cases) {
    RawClient client;
    std::string message;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await client.Connect(addr_));
      EXPECT_TRUE(co_await client.Send(UpgradeRequest("/logs" + c.query)));
      std::string head = co_await client.Head();
      EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
      // The subscription is made right after the upgrade; log until a frame arrives.
      for (;;) {
        // Logged from the lowest level up: if the filter let a lower line through, it would arrive
        // first and fail the comparison.
        log::Infoln("rest-test info");
        log::Warnln("rest-test warning <%d>", 1);
        log::Errorln("rest-test error <%d>", 2);
        co_await SleepFor(std::chrono::milliseconds(5));
        if (!client.in.empty()) break;
        // The wait for a frame reads a single byte under a short deadline, so a round without a
        // frame goes on to log again. The byte is put back into `in`, since Frame needs the frame
        // from its first byte.
        uint8_t b[1];
        (void)client.conn->SetReadDeadline(SteadyClock::now() + std::chrono::milliseconds(20));
        Result<size_t> r = co_await client.conn->Read(std::span<uint8_t>(b));
        (void)client.conn->SetReadDeadline(kNoDeadline);
        if (r) {
          client.in.push_back(static_cast<char>(b[0]));
          break;
        }
      }
      auto frame = co_await client.Frame();
      EXPECT_TRUE(frame.has_value());
      if (frame) {
        EXPECT_EQ(frame->first, 1);
        message = frame->second;
      }
    })) << c.query;
    // The local clock of the message, two digits each.
    std::string shown = std::regex_replace(message, std::regex("\"time\":\"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\""),
                                           "\"time\":\"HH:MM:SS\"");
    // Compared as plain text, not as a pattern; only the clock has been replaced, and only if it
    // had the right shape.
    EXPECT_EQ(shown, c.want_regex) << c.query;
  }
  // Level names are matched by case: "warning" is accepted above, while "WARNING" is answered with
  // 400 before any stream starts.
  route_testing::RecordingWriter w = route_testing::Exchange(router(false, "", "", Cors{}),
                                                             route_testing::MakeRequest("GET", "/logs?level=WARNING"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"message\":\"Body invalid\"}\n");
}

// Compares the whole handshake reply, so header order and spelling count too. The accept value is
// fixed because UpgradeRequest sends a fixed key, and WebSocket derives the one from the other by
// SHA-1 and Base64.
TEST_F(RouteStreams, HandshakeHeadInByteOrder) {
  RawClient client;
  std::string head;
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client.Connect(addr_));
    EXPECT_TRUE(co_await client.Send(UpgradeRequest("/memory")));
    head = co_await client.Head();
  }));
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
}

TEST_F(RouteStreams, ConnectionStreamInterval) {
  struct Case {
    std::string query;
    // Zero marks an interval that is refused: the upgrade still succeeds, but the stream must end
    // without a frame.
    size_t frames;  // read this many, then leave
  };
  const Case cases[] = {{"?interval=30", 3}, {"?interval=0", 2}, {"?interval=abc", 0}, {"?interval=1.5", 0}};
  for (const auto& c : cases) {
    RawClient client;
    std::vector<std::string> got;
    bool ended = false;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await client.Connect(addr_));
      EXPECT_TRUE(co_await client.Send(UpgradeRequest("/connections" + c.query)));
      std::string head = co_await client.Head();
      EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
      while (got.size() < c.frames) {
        auto f = co_await client.Frame();
        if (!f) break;
        got.push_back(f->second);
      }
      if (c.frames == 0) ended = !(co_await client.Frame()).has_value();
    })) << c.query;
    ASSERT_EQ(got.size(), c.frames) << c.query;
    for (const auto& g : got) EXPECT_EQ(g.find("{\"downloadTotal\":"), 0u) << g;
    if (c.frames == 0) {
      EXPECT_TRUE(ended) << c.query;
    }
  }
  struct IntervalCase {
    std::string text;
    std::optional<int64_t> ms;
  };
  // An absent interval means one second, and values under the minimum are raised to it, negative
  // ones included. Text that is not a plain whole number gives no value, even with a leading plus
  // or a trailing letter.
  const IntervalCase intervals[] = {{"", 1000},      {"500", 500}, {"0", kMinStreamIntervalMs},
                                    {"-5", kMinStreamIntervalMs}, {"abc", std::nullopt}, {"1.5", std::nullopt},
                                    {"+5", std::nullopt},         {"10x", std::nullopt}};
  for (const auto& c : intervals) {
    auto d = StreamInterval(c.text);
    // Stops the test on a mismatch, so that *c.ms below is read only when both sides hold a value.
    ASSERT_EQ(d.has_value(), c.ms.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count(), *c.ms) << c.text;
    }
  }
  // Without an upgrade: one snapshot and the end of the reply.
  auto w = route_testing::Exchange(router(false, "", "", Cors{}), route_testing::MakeRequest("GET", "/connections"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.find("{\"downloadTotal\":"), 0u) << w.body;
  EXPECT_EQ(w.body.back(), '\n');
}

// A client that stops reading must not hold its stream for ever. The end is seen from both sides:
// the log loses its subscriber, and the client's socket finishes.
TEST_F(RouteStreams, StalledReaderLosesItsStream) {
  TestingKnobs().serve.write_timeout = std::chrono::milliseconds(200);
  RawClient client;
  bool ended = false;
  ASSERT_TRUE(RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client.Connect(addr_));
    EXPECT_TRUE(co_await client.Send(UpgradeRequest("/logs?level=debug")));
    std::string head = co_await client.Head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // Nothing is read while the log runs far past what the socket buffers hold; the stream's
    // write passes its deadline and the server ends the connection.
    const std::string big(64 * 1024, 'x');
    // 400 lines of 64 KiB make 25 MiB. The short sleep on every eighth line gives the loop a
    // chance to run the stream's writer between bursts.
    for (int i = 0; i < 400; i++) {
      log::Debugln("rest-stall %s", big);
      if (i % 8 == 0) co_await SleepFor(std::chrono::milliseconds(1));
    }
    // The stream's end cancels its log subscription, the only one in this program now.
    const auto limit = SteadyClock::now() + std::chrono::seconds(30);
    while (log::detail::HasSubscribers() && SteadyClock::now() < limit) co_await SleepFor(std::chrono::milliseconds(10));
    ended = !log::detail::HasSubscribers();
  }));
  EXPECT_TRUE(ended);
  // The server closed the connection: after what the buffers hold, the stream ends.
  ASSERT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    (void)client.conn->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(20));
    uint8_t buf[65536];
    // Starts as a success so that the loop is entered. It drains what was buffered until a read
    // fails; a clean end and a reset both pass, and only running into the deadline means the
    // connection was left open.
    Result<size_t> r = size_t{0};
    while (r) r = co_await client.conn->Read(std::span<uint8_t>(buf));
    EXPECT_FALSE(IsTimeout(r.error())) << r.error().Message();
  }));
}

}  // namespace
}  // namespace engine::hub::route
