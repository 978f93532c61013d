#include "core/engine/transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/testutil_test.h"
#include "core/engine/common/net/websocket.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/log/log.h"
#include "tests/fuzz/fuzz_conn.h"

// Test records name only the fields a case sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace engine::transport::vmess {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> WsTestBytes(std::string_view s) { return {s.begin(), s.end()}; }

// A frame as a peer writes it; masked when key is given.
std::vector<uint8_t> WsTestFrame(uint8_t first, std::string_view payload, std::optional<uint32_t> key = std::nullopt) {
  std::vector<uint8_t> f{first};
  uint8_t m = key ? 0x80 : 0;
  if (payload.size() <= 125) {
    f.push_back(uint8_t(m | payload.size()));
  } else {
    f.push_back(uint8_t(m | 126));
    f.push_back(uint8_t(payload.size() >> 8));
    f.push_back(uint8_t(payload.size()));
  }
  std::vector<uint8_t> p(payload.begin(), payload.end());
  if (key) {
    uint8_t k[4];
    std::memcpy(k, &*key, 4);
    f.insert(f.end(), k, k + 4);
    common::net::MaskWebSocket(*key, p);
  }
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

struct WsTestParsedFrame {
  uint8_t first = 0;
  bool masked = false;
  std::string payload;
};

// The frames (unmasked) of wire bytes from offset i on.
std::vector<WsTestParsedFrame> WsTestFrames(const std::vector<uint8_t>& out, size_t i) {
  std::vector<WsTestParsedFrame> frames;
  while (i + 2 <= out.size()) {
    WsTestParsedFrame f;
    f.first = out[i];
    f.masked = out[i + 1] & 0x80;
    uint64_t len = out[i + 1] & 0x7f;
    i += 2;
    if (len == 126) {
      len = out[i] << 8 | out[i + 1];
      i += 2;
    } else if (len == 127) {
      len = 0;
      for (int k = 0; k < 8; k++) len = len << 8 | out[i + k];
      i += 8;
    }
    uint32_t key = 0;
    if (f.masked) {
      std::memcpy(&key, &out[i], 4);
      i += 4;
    }
    if (i + len > out.size()) break;  // a cut frame: the caller sees it missing
    std::vector<uint8_t> p(out.begin() + i, out.begin() + i + len);
    if (f.masked) common::net::MaskWebSocket(key, p);
    f.payload.assign(p.begin(), p.end());
    frames.push_back(f);
    i += len;
  }
  return frames;
}

// Splits what a side wrote into its head and frames (unmasked).
std::pair<std::string, std::vector<WsTestParsedFrame>> WsTestSplit(const std::vector<uint8_t>& out) {
  std::string s(out.begin(), out.end());
  auto end = s.find("\r\n\r\n");
  std::string head = end == std::string::npos ? std::string() : s.substr(0, end + 4);
  return {head, WsTestFrames(out, end == std::string::npos ? 0 : end + 4)};
}

const std::string kWsTestUpgradeAnswer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";

TEST(WebsocketClient, RequestHead) {
  struct Case {
    std::string host, path;
    HeaderMap headers;
    bool http_upgrade;
    std::vector<std::string> want_lines;  // lines the head must hold
    std::string want_request_line;
  };
  const Case cases[] = {
      {"2001:db8::1", "ws", {}, false, {"Host: 2001:db8::1", "Connection: Upgrade", "Upgrade: websocket",
                                       "Sec-Websocket-Version: 13", "User-Agent: Go-http-client/1.1"},
       "GET /ws HTTP/1.1"},
      {"example.com", "/a b?x=1", {{"Host", {"cdn.example"}}, {"User-Agent", {"ua"}}}, true,
       {"Host: cdn.example", "User-Agent: ua"}, "GET /a%20b?x=1 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConn>(WsTestBytes(kWsTestUpgradeAnswer));
    WebsocketConfig cfg{.Host = c.host, .Port = "443", .Path = c.path, .Headers = c.headers,
                        .V2rayHttpUpgrade = c.http_upgrade};
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto ws = co_await StreamWebsocketConn({}, conn, cfg);
      EXPECT_TRUE(ws) << c.host << (ws ? "" : ws.error().Message());
    }));
    auto [head, frames] = WsTestSplit(conn->output);
    EXPECT_TRUE(head.starts_with(c.want_request_line + "\r\nHost: ")) << head;
    for (const auto& l : c.want_lines) EXPECT_NE(head.find("\r\n" + l + "\r\n"), std::string::npos) << l << "\n" << head;
    EXPECT_EQ(head.find("Sec-Websocket-Key") != std::string::npos, !c.http_upgrade) << head;
    // Headers after Host and User-Agent come in ascending order of name.
    auto conn_pos = head.find("Connection:"), up_pos = head.find("Upgrade:");
    EXPECT_LT(conn_pos, up_pos) << head;
  }
}

TEST(WebsocketClient, RefusedAnswers) {
  struct Case {
    std::string answer, want;
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n\r\n",
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "unexpected status: 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n",
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching", "unexpected EOF"},
      {"HTTP/1.1 101 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "http: head larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConn>(WsTestBytes(c.answer));
    WebsocketConfig cfg{.Host = "example.com", .Port = "80", .Path = "/"};
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto ws = co_await StreamWebsocketConn({}, conn, cfg);
      EXPECT_FALSE(ws) << c.want;
      if (!ws) {
        EXPECT_EQ(ws.error().Message(), c.want);
      }
    }));
  }
}

TEST(WebsocketClient, AcceptValueCheckedOnlyAtDebug) {
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: wrong\r\n\r\n";
  auto saved = log::Level();
  for (auto level : {log::LogLevel::kInfo, log::LogLevel::kDebug}) {
    log::SetLevel(level);
    auto conn = std::make_shared<ScriptedConn>(WsTestBytes(answer));
    WebsocketConfig cfg{.Host = "example.com", .Port = "80", .Path = "/"};
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto ws = co_await StreamWebsocketConn({}, conn, cfg);
      if (level == log::LogLevel::kDebug) {
        EXPECT_FALSE(ws);
        if (!ws) {
          EXPECT_EQ(ws.error().Message(), "unexpected Sec-Websocket-Accept length: 5");
        }
      } else {
        EXPECT_TRUE(ws);
      }
    }));
  }
  log::SetLevel(saved);
}

// Counts the reads that reach the stream below.
class WsTestCountingConn final : public Conn {
 public:
  explicit WsTestCountingConn(std::shared_ptr<ScriptedConn> c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    reads++;
    co_return co_await c_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  int reads = 0;

 private:
  std::shared_ptr<ScriptedConn> c_;
};

// One read gives the payload of every data frame already received, up to a control frame,
// which is answered at the next read; many small frames cost one read of the stream.
TEST(WebsocketClient, BufferedDataFramesAreGivenTogether) {
  std::vector<uint8_t> in = WsTestBytes(kWsTestUpgradeAnswer);
  auto add = [&](std::vector<uint8_t> f) { in.insert(in.end(), f.begin(), f.end()); };
  add(WsTestFrame(0x82, "ab"));
  add(WsTestFrame(0x82, "cd"));
  add(WsTestFrame(0x89, "p1"));
  add(WsTestFrame(0x82, "ef"));
  std::string many;
  for (int i = 0; i < 200; i++) {
    std::string part(100, char('A' + i % 26));
    add(WsTestFrame(0x82, part));
    many += part;
  }
  auto scripted = std::make_shared<ScriptedConn>(in);
  auto conn = std::make_shared<WsTestCountingConn>(scripted);
  WebsocketConfig cfg{.Host = "example.com", .Port = "80", .Path = "/"};
  std::vector<std::string> reads;
  int streamReads = 0;
  size_t pingAnswersBeforeSecondRead = 0;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ws = co_await StreamWebsocketConn({}, conn, cfg);
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    const int afterHandshake = conn->reads;
    std::vector<uint8_t> buf(1 << 17);
    for (;;) {
      if (reads.size() == 1) pingAnswersBeforeSecondRead = WsTestSplit(scripted->output).second.size();
      auto n = co_await (*ws)->Read(buf);
      if (!n) break;
      reads.emplace_back(buf.begin(), buf.begin() + *n);
    }
    streamReads = conn->reads - afterHandshake;
  }));
  // The handshake's reader may still hold the first bytes after the answer, and hands
  // them over first: the frames after the ping come in at most two reads.
  ASSERT_GE(reads.size(), 2u);
  ASSERT_LE(reads.size(), 3u) << reads[1].size();
  EXPECT_EQ(reads[0], "abcd");
  std::string rest;
  for (size_t i = 1; i < reads.size(); i++) rest += reads[i];
  EXPECT_EQ(rest, "ef" + many);
  EXPECT_EQ(pingAnswersBeforeSecondRead, 0u) << "the ping waits for the next read";
  auto frames = WsTestSplit(scripted->output).second;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x8A);
  EXPECT_EQ(frames[0].payload, "p1");
  // The 20 KiB of frames arrive in the handshake's leftover and one fill, then the end.
  EXPECT_LE(streamReads, 4);
}

// The same frames whether the reader's buffer is small (read through the frame buffer) or
// large (the stream read into it and taken apart there).
TEST(WebsocketClient, PingInsideFragmentsAndPeerClose) {
  for (size_t rsize : {size_t(7), size_t(65536)}) {
  SCOPED_TRACE(rsize);
  std::vector<uint8_t> in = WsTestBytes(kWsTestUpgradeAnswer);
  auto add = [&](std::vector<uint8_t> f) { in.insert(in.end(), f.begin(), f.end()); };
  add(WsTestFrame(0x01, "ab"));           // text, not final
  add(WsTestFrame(0x89, "p1"));           // ping between the fragments
  add(WsTestFrame(0x80, "cd"));           // final continuation
  add(WsTestFrame(0x00, "zz"));           // stray continuation: skipped
  add(WsTestFrame(0x8A, "pong"));         // pong: discarded
  add(WsTestFrame(0x82, std::string(300, 'x')));
  add(WsTestFrame(0x88, std::string("\x03\xe9" "bye", 5)));  // close 1001
  add(WsTestFrame(0x82, "after"));
  auto conn = std::make_shared<ScriptedConn>(in);
  WebsocketConfig cfg{.Host = "example.com", .Port = "80", .Path = "/"};
  std::string got;
  Error end;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ws = co_await StreamWebsocketConn({}, conn, cfg);
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    std::vector<uint8_t> buf(rsize);
    for (;;) {
      auto n = co_await (*ws)->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      got.append(buf.begin(), buf.begin() + *n);
    }
  }));
  EXPECT_EQ(got, "abcd" + std::string(300, 'x'));
  EXPECT_TRUE(end);
  EXPECT_TRUE(IsClosed(end)) << end.Message();
  auto [head, frames] = WsTestSplit(conn->output);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 0x8A);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, "p1");
  EXPECT_EQ(frames[1].first, 0x88);
  EXPECT_EQ(frames[1].payload, std::string("\x03\xe9", 2));
  }
}

TEST(WebsocketClient, EarlyData) {
  struct Case {
    std::string path;
    int max_early;
    std::string header_name;
    size_t first_write;
    std::string want_target;
    bool in_header;
    size_t want_frame_bytes;  // bytes of the first write that follow as a frame
  };
  const Case cases[] = {
      {"/ws?ed=2048", 0, "", 100, "/ws", true, 0},
      {"/ws?a=1&ed=4&b=2", 0, "", 10, "/ws?a=1&b=2", true, 6},
      {"/p", 3, "", 3, "/p" + common::encoding::base64::RawURLEncoding.EncodeToString(std::string_view("\x01\x02\x03", 3)),
       false, 0},
  };
  for (const auto& c : cases) {
    auto [a, b] = common::net::deadline::Pipe();
    WebsocketConfig cfg{.Host = "example.com", .Port = "80", .Path = c.path, .MaxEarlyData = c.max_early,
                        .EarlyDataHeaderName = c.header_name};
    std::vector<uint8_t> payload(c.first_write);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i + 1);
    std::string request_line, protocol;
    std::vector<uint8_t> server_got;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto ws = co_await StreamWebsocketConn({}, a, cfg);
      EXPECT_TRUE(ws);
      if (!ws) co_return;
      EXPECT_TRUE(common::net::NeedHandshake(*ws)) << c.path;
      auto server = [&]() -> awaitable<void> {
        auto ex = co_await Http1Exchange::Read(b);
        EXPECT_TRUE(ex);
        if (!ex) co_return;
        request_line = (*ex)->Request().method + " " + (*ex)->Request().target + " ";
        protocol = HeaderGet((*ex)->RequestHeader(), "Sec-WebSocket-Protocol");
        auto sc = co_await StreamUpgradedWebsocketConn(**ex, **ex);
        EXPECT_TRUE(sc);
        if (!sc) co_return;
        std::vector<uint8_t> buf(4096);
        while (server_got.size() < c.first_write) {
          auto n = co_await (*sc)->Read(buf);
          if (!n) break;
          server_got.insert(server_got.end(), buf.begin(), buf.begin() + *n);
        }
      };
      bool server_done = false;
      WaitQueue done_wq;
      auto run_server = [&]() -> awaitable<void> {
        co_await server();
        server_done = true;
        done_wq.NotifyAll();
      };
      Spawn(run_server());
      auto w = co_await (*ws)->Write(payload);
      EXPECT_TRUE(w) << c.path << (w ? "" : w.error().Message());
      if (c.path == "/p") (void)b->Close();  // the server reads no frame here
      while (!server_done) (void)co_await done_wq.Wait();
    }));
    EXPECT_EQ(request_line, "GET " + c.want_target + " ") << c.path;
    EXPECT_EQ(!protocol.empty(), c.in_header) << c.path;
    if (c.path == "/p") {
      EXPECT_EQ(server_got.size(), 0u);  // path early data is not read back by the server
    } else {
      EXPECT_EQ(server_got, payload) << c.path;
    }
    (void)a->Close();
  }
}

TEST(WebsocketClient, ResolveEarlyDataKeepsRecord) {
  WebsocketConfig cfg{.Path = "/ws?ed=2048"};
  ResolveEarlyData(cfg);
  EXPECT_EQ(cfg.Path, "/ws");
  EXPECT_EQ(cfg.MaxEarlyData, 2048);
  EXPECT_EQ(cfg.EarlyDataHeaderName, "Sec-WebSocket-Protocol");
  WebsocketConfig bad{.Path = "/ws?ed=abc"};
  ResolveEarlyData(bad);
  EXPECT_EQ(bad.Path, "/ws?ed=abc");
  EXPECT_EQ(bad.MaxEarlyData, 0);
}

TEST(WebsocketClient, CloseBeforeDialClosesStream) {
  auto [a, b] = common::net::deadline::Pipe();
  WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/", .MaxEarlyData = 10};
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ws = co_await StreamWebsocketConn({}, a, cfg);
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    EXPECT_TRUE((*ws)->Close());
    std::vector<uint8_t> buf(4);
    auto n = co_await b->Read(buf);
    EXPECT_FALSE(n);
  }));
}

TEST(WebsocketServer, EarlyDataDecoding) {
  struct Case {
    std::string protocol;
    std::string want_first;
  };
  const Case cases[] = {
      {common::encoding::base64::RawURLEncoding.EncodeToString(std::string_view("\xfb\xff-early")), "\xfb\xff-early"},
      {common::encoding::base64::StdEncoding.EncodeToString(std::string_view("\xfb\xff-early")), "\xfb\xff-early"},
      {"!!not base64!!", ""},
  };
  for (const auto& c : cases) {
    std::string req = "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " +
                      c.protocol + "\r\n\r\n";
    std::vector<uint8_t> in = WsTestBytes(req);
    auto f = WsTestFrame(0x82, "frame", 0x11223344u);
    in.insert(in.end(), f.begin(), f.end());
    auto conn = std::make_shared<ScriptedConn>(in);
    std::string got;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto ex = co_await Http1Exchange::Read(conn);
      EXPECT_TRUE(ex);
      if (!ex) co_return;
      auto sc = co_await StreamUpgradedWebsocketConn(**ex, **ex);
      EXPECT_TRUE(sc);
      if (!sc) co_return;
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = co_await (*sc)->Read(buf);
        if (!n) break;
        got.append(buf.begin(), buf.begin() + *n);
      }
    }));
    EXPECT_EQ(got, c.want_first + "frame") << c.protocol;
    std::string out(conn->output.begin(), conn->output.end());
    EXPECT_TRUE(out.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << out;
    EXPECT_NE(out.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sec-Websocket-Protocol"), std::string::npos) << out;
  }
}

TEST(WebsocketConn, WriteBufferFramesInPlace) {
  for (auto side : {WebsocketSide::kClient, WebsocketSide::kServer}) {
    for (size_t len : {0u, 125u, 126u, 65535u, 65536u}) {
      auto conn = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
      auto ws = std::make_shared<websocketConn>(conn, side);
      auto b = common::buf::NewSize(kWebsocketFrontHeadroom + len);
      b.Resize(kWebsocketFrontHeadroom, kWebsocketFrontHeadroom);
      std::vector<uint8_t> payload(len);
      for (size_t i = 0; i < len; i++) payload[i] = uint8_t(i * 7);
      b.Write(payload);
      const uint8_t* data = b.Bytes().data();
      EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await ws->WriteBuffer(std::move(b))); }));
      ASSERT_EQ(conn->writes.size(), 1u);
      auto [head, frames] = WsTestSplit(conn->output);
      ASSERT_EQ(frames.size(), 1u) << len;
      EXPECT_EQ(frames[0].first, 0x82);
      EXPECT_EQ(frames[0].masked, side == WebsocketSide::kClient);
      EXPECT_EQ(frames[0].payload, std::string(payload.begin(), payload.end())) << len;
      (void)data;
    }
  }
}

// The server side unmasks what it gives, whatever the frame sizes (short, 16-bit and 64-bit
// lengths, one larger than the read buffer), however the stream splits them and however
// small the reader's buffer; a stream cut inside a frame ends with ErrUnexpectedEOF, one cut
// between frames with EOF.
TEST(WebsocketConn, ServerUnmasksAcrossAnySplit) {
  const size_t sizes[] = {1, 3, 7, 33, 125, 126, 1000, 40000, 70000};
  std::vector<uint8_t> wire;
  std::string want;
  uint32_t key = 0x9e3779b9;
  for (size_t len : sizes) {
    std::string payload(len, '\0');
    for (size_t i = 0; i < len; i++) payload[i] = char((i * 31 + len) & 0xff);
    std::vector<uint8_t> f{0x82};
    if (len <= 125) {
      f.push_back(uint8_t(0x80 | len));
    } else if (len <= 65535) {
      f.insert(f.end(), {0x80 | 126, uint8_t(len >> 8), uint8_t(len)});
    } else {
      f.push_back(0x80 | 127);
      for (int i = 7; i >= 0; i--) f.push_back(uint8_t(uint64_t(len) >> (8 * i)));
    }
    uint8_t k[4];
    std::memcpy(k, &key, 4);
    f.insert(f.end(), k, k + 4);
    std::vector<uint8_t> p(payload.begin(), payload.end());
    common::net::MaskWebSocket(key, p);
    f.insert(f.end(), p.begin(), p.end());
    wire.insert(wire.end(), f.begin(), f.end());
    want += payload;
    key = key * 2654435761u + 1;
  }
  // Cuts: none, inside the last frame's payload, inside its head (after its first byte).
  const size_t last_frame = wire.size() - (70000 + 14);
  struct Cut {
    size_t keep;
    bool unexpected;
  };
  const Cut cuts[] = {{wire.size(), false}, {wire.size() - 5, true}, {last_frame + 1, true}};
  for (const auto& cut : cuts) {
    for (size_t chunk : {size_t(1), size_t(5), size_t(4096), size_t(1) << 20}) {
      for (size_t rsize : {size_t(7), size_t(1) << 17}) {
        if (chunk == 1 && rsize > 7) continue;  // slow and adds nothing over rsize 7
        std::vector<uint8_t> in(wire.begin(), wire.begin() + cut.keep);
        auto conn = std::make_shared<fuzzing::InputConn>(in, chunk);  // `chunk` bytes a read
        auto ws = std::make_shared<websocketConn>(conn, WebsocketSide::kServer);
        std::string got;
        Error end;
        EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
          std::vector<uint8_t> buf(rsize);
          for (;;) {
            auto n = co_await ws->Read(buf);
            if (!n) {
              end = n.error();
              break;
            }
            got.append(buf.begin(), buf.begin() + *n);
          }
        }));
        std::string label = "keep " + std::to_string(cut.keep) + " chunk " + std::to_string(chunk) + " read " +
                            std::to_string(rsize);
        size_t want_len = cut.keep == wire.size() ? want.size() : cut.keep == last_frame + 1 ? want.size() - 70000
                                                                                            : want.size() - 5;
        EXPECT_EQ(got.size(), want_len) << label;
        EXPECT_TRUE(got == want.substr(0, got.size())) << label;
        EXPECT_EQ(Is(end, ErrUnexpectedEOF), cut.unexpected) << label << ": " << end.Message();
        EXPECT_EQ(Is(end, ErrEOF) && !Is(end, ErrUnexpectedEOF), !cut.unexpected) << label << ": " << end.Message();
      }
    }
  }
}

// Reads of the stream in the sizes given, each recorded (where it wrote, how much).
class WsTestReadRecordingConn final : public Conn {
 public:
  WsTestReadRecordingConn(std::vector<uint8_t> input, size_t chunk) : input_(std::move(input)), chunk_(chunk) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    reads.push_back(b);
    if (pos_ >= input_.size()) co_return ErrEOF;
    size_t n = std::min({b.size(), input_.size() - pos_, chunk_});
    std::copy_n(input_.begin() + pos_, n, b.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 1)); }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 2)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  std::vector<std::span<uint8_t>> reads;

 private:
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  size_t chunk_;
};

// A reader with a large buffer has the stream read straight into that buffer, as a plain
// stream would be: masked 32 KiB frames (a relay's writes) arriving 64 KiB a read cost one
// read of the stream each, every one of them lands in the caller's buffer, and the payloads
// are unmasked and joined there across the heads between them.
TEST(WebsocketConn, LargeReadsLandInTheCallersBuffer) {
  std::vector<uint8_t> wire;
  std::string want;
  uint32_t key = 0x2545f491;
  for (int f = 0; f < 9; f++) {
    std::string payload(32768, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = char((i * 13 + f) & 0xff);
    std::vector<uint8_t> frame = WsTestFrame(0x82, payload, key);
    wire.insert(wire.end(), frame.begin(), frame.end());
    want += payload;
    key = key * 2654435761u + 7;
  }
  auto conn = std::make_shared<WsTestReadRecordingConn>(wire, 65536);
  auto ws = std::make_shared<websocketConn>(conn, WebsocketSide::kServer);
  std::vector<uint8_t> buf(65536);
  std::string got;
  Error end;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (;;) {
      auto n = co_await ws->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      got.append(buf.begin(), buf.begin() + *n);
    }
  }));
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
  EXPECT_TRUE(Is(end, ErrEOF) && !Is(end, ErrUnexpectedEOF)) << end.Message();
  // Every read of 64 KiB but the last, then the one that finds the end.
  EXPECT_EQ(conn->reads.size(), (wire.size() + 65535) / 65536 + 1);
  for (const auto& r : conn->reads) {
    EXPECT_TRUE(r.data() >= buf.data() && r.data() + r.size() <= buf.data() + buf.size())
        << "a read of " << r.size() << " bytes outside the caller's buffer";
  }
}

// A layer whose own writes count what passes: a write that went around it would go uncounted.
class WsTestCountedConn final : public common::buf::ExtendedConn, public common::net::ByteCounter {
 public:
  explicit WsTestCountedConn(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written += b.size();
    return c_->Write(b);
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void CountRead(size_t) override {}
  void CountWrite(size_t n) override { written += n; }
  size_t written = 0;

 private:
  ConnPtr c_;
};

// A payload of len bytes that differs from frame to frame.
std::string WsTestPayload(size_t len, size_t frame) {
  std::string p(len, '\0');
  for (size_t i = 0; i < len; i++) p[i] = char((i * 7 + frame * 13) & 0xff);
  return p;
}

// Frames written over a real socket, on either side, straight over it or through the layers a
// dial or a counting tracker puts between, read raw by the peer and taken apart by the test's
// own parser: every frame is a final binary frame, masked on the client side only, and the
// payloads come in the order written, whole, through Write and WriteBuffer alike. The peer reads
// in small pieces, so the socket fills and frames the socket takes only in part go on through
// the loop after the part it took.
TEST(WebsocketConn, FramesOverASocketStayWholeAndInOrder) {
  struct Layering {
    const char* name;
    std::function<ConnPtr(TCPConnPtr)> wrap;
  };
  std::shared_ptr<WsTestCountedConn> counting;
  const Layering layerings[] = {
      {"socket", [](TCPConnPtr c) -> ConnPtr { return c; }},
      {"buffered", [](TCPConnPtr c) -> ConnPtr { return common::net::NewBufferedConn(c); }},
      {"counted",
       [&](TCPConnPtr c) -> ConnPtr {
         counting = std::make_shared<WsTestCountedConn>(c);
         return counting;
       }},
  };
  std::vector<size_t> sizes = {0, 1, 125, 126, 1000, 32768, 65535, 65536, 70000};
  sizes.insert(sizes.end(), 160, 32768);
  for (auto side : {WebsocketSide::kClient, WebsocketSide::kServer}) {
    for (const auto& layering : layerings) {
      const std::string label = std::string(layering.name) + (side == WebsocketSide::kClient ? " client" : " server");
      counting.reset();
      std::vector<uint8_t> wire;
      size_t want_bytes = 0;
      EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
        auto [ours, peer] = co_await common::net::testutil::TCPPair();
        EXPECT_TRUE(ours && peer);
        if (!ours || !peer) co_return;
        auto ws = std::make_shared<websocketConn>(layering.wrap(ours), side);
        bool written = false;
        // Named: the task refers to its captures through the lambda, which must outlive it.
        auto writer = [&]() -> awaitable<void> {
          for (size_t f = 0; f < sizes.size(); f++) {
            const std::string p = WsTestPayload(sizes[f], f);
            Result<void> w = Ok();
            if (f % 2 == 0) {
              auto b = common::buf::NewSize(kWebsocketFrontHeadroom + p.size());
              b.Resize(kWebsocketFrontHeadroom, kWebsocketFrontHeadroom);
              b.Write(WsTestBytes(p));
              w = co_await ws->WriteBuffer(std::move(b));
            } else {
              auto n = co_await ws->Write(WsTestBytes(p));
              if (!n) w = n.error();
              else EXPECT_EQ(*n, p.size());
            }
            EXPECT_TRUE(w) << label << " frame " << f;
            if (!w) break;
          }
          written = true;
          (void)ours->CloseWrite();
        };
        Spawn(writer());
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = co_await peer->Read(buf);
          if (!n) break;
          wire.insert(wire.end(), buf.begin(), buf.begin() + *n);
        }
        EXPECT_TRUE(written) << label;
        (void)ws;
      }));
      auto frames = WsTestFrames(wire, 0);
      ASSERT_EQ(frames.size(), sizes.size()) << label << ": " << wire.size() << " bytes";
      for (size_t f = 0; f < sizes.size(); f++) {
        EXPECT_EQ(frames[f].first, 0x82) << label << " frame " << f;
        EXPECT_EQ(frames[f].masked, side == WebsocketSide::kClient) << label << " frame " << f;
        EXPECT_TRUE(frames[f].payload == WsTestPayload(sizes[f], f)) << label << " frame " << f;
        want_bytes += sizes[f];
      }
      if (counting) {
        EXPECT_EQ(counting->written, wire.size()) << label << ": writes went around the counting layer";
      }
      EXPECT_GT(wire.size(), want_bytes) << label;
    }
  }
}

// A frame the socket takes whole completes without a turn of the loop, but a writer whose
// socket always has room does not keep the loop to itself: a task made ready before the
// writes has run by the time 64 KiB of frames (one read of ours) and one frame more went out.
TEST(WebsocketConn, WritesTheSocketTakesStillLetTheLoopRun) {
  for (size_t len : {size_t(100), size_t(1000), size_t(32768)}) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto [ours, peer] = co_await common::net::testutil::TCPPair();
      EXPECT_TRUE(ours && peer);
      if (!ours || !peer) co_return;
      auto ws = std::make_shared<websocketConn>(ours, WebsocketSide::kClient);
      bool ran = false;
      // Started at once up to its Yield, after which it is ready and waits for the loop.
      auto other = [&]() -> awaitable<void> {
        co_await Yield();
        ran = true;
      };
      Spawn(other());
      const std::vector<uint8_t> p = WsTestBytes(WsTestPayload(len, 1));
      size_t before = 0, bytes_before = 0;
      for (int i = 0; i < 1000 && !ran; i++) {
        auto w = co_await ws->Write(p);
        EXPECT_TRUE(w) << len << ": " << (w ? "" : w.error().Message());
        if (ran) break;
        before++;
        bytes_before += len + (len <= 125 ? 6 : 8);
      }
      EXPECT_TRUE(ran) << len;
      EXPECT_GE(before, 1u) << len << ": the first frame waited for the loop";
      EXPECT_LE(bytes_before, size_t(65536)) << len << ": " << before << " frames before the loop ran";
      // The peer gets them all.
      (void)ours->CloseWrite();
      auto all = co_await common::net::testutil::ReadAll(peer);
      EXPECT_EQ(WsTestFrames(std::vector<uint8_t>(all.begin(), all.end()), 0).size(), before + 1) << len;
    }));
  }
}

}  // namespace
}  // namespace engine::transport::vmess

#pragma GCC diagnostic pop
