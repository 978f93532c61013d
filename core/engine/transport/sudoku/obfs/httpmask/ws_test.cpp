/*
 * Runs the WebSocket tunnel mode from both ends: address parsing, frame reading and writing, the
 * upgrade on the server and on the client, and a full echo between the two. The frame and server
 * tests feed fixed bytes through a ScriptedConn and compare what was delivered and what was
 * written back, so their results need no network. The client tests dial a small loopback server
 * that records the request and answers with prepared text. Each coroutine runs under RunFor, whose
 * time limit turns a hang into a failed expectation. Objects captured by reference are declared
 * outside that call so that they outlive the tasks using them.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/ws.h"

#include <gtest/gtest.h>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/websocket.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/sudoku/obfs/httpmask/server.h"

namespace engine::transport::sudoku::httpmask {
namespace {
namespace wstest {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;
namespace base64 = common::encoding::base64;

Buf B(std::string_view s) { return Buf(s.begin(), s.end()); }
std::string S(const Buf& b) { return std::string(b.begin(), b.end()); }
Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A frame as a client sends it: masked with the key 01 02 03 04.
Buf ClientFrame(uint8_t first, std::string_view payload) {
  // The length shares a byte with the mask bit, so the payload must stay at 125 bytes or less; 126
  // and 127 would announce a longer length field. ClientFrame(0x82, "hello") starts 82 85 01 02 03
  // 04.
  Buf f = {first, uint8_t(0x80 | payload.size()), 1, 2, 3, 4};
  // i % 4 + 1 yields the key bytes 1, 2, 3, 4 and then 1 again, so the key needs no array of its
  // own.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(uint8_t(payload[i] ^ (i % 4 + 1)));
  return f;
}

// An empty err means the target must parse and all four parts are compared. Otherwise only the
// failure and the start of its message count, and the other expected fields stay unread.
TEST(SudokuWS, DialTarget) {
  struct Case {
    std::string addr;
    bool tls;
    std::string override_;
    std::string scheme, urlHost, dialAddr, serverName, err;
  };
  const Case cases[] = {
      {"wss://edge.example", false, "", "wss", "edge.example:443", "edge.example:443", "edge.example", ""},
      {" WS://edge.example/path?q=1 ", true, "", "ws", "edge.example:80", "edge.example:80", "edge.example", ""},
      {"1.2.3.4:8080", false, "", "ws", "1.2.3.4:8080", "1.2.3.4:8080", "1.2.3.4", ""},
      {"1.2.3.4:8080", true, "", "wss", "1.2.3.4:8080", "1.2.3.4:8080", "1.2.3.4", ""},
      {"1.2.3.4:8080", true, "cdn.example:8443", "wss", "cdn.example:8443", "1.2.3.4:8443", "cdn.example", ""},
      {"1.2.3.4:8080", true, "cdn.example", "wss", "cdn.example:8080", "1.2.3.4:8080", "cdn.example", ""},
            // An override without a host is the name as it stands, port and all.
      {"1.2.3.4:8080", false, ":9000", "ws", "[:9000]:9000", "1.2.3.4:9000", "", ""},
      {"[::1]:8080", false, "", "ws", "[::1]:8080", "[::1]:8080", "::1", ""},
      {"edge.example", false, "", "ws", "edge.example:80", "edge.example:80", "edge.example", ""},
      {"1::2:8080", false, "", "", "", "", "", "invalid server address \"1::2:8080\": "},
  };
  for (const auto& c : cases) {
    auto t = normalizeWSDialTarget(c.addr, c.tls, c.override_);
    if (!c.err.empty()) {
      EXPECT_FALSE(t) << c.addr;
      if (!t) {
        EXPECT_TRUE(t.error().Message().starts_with(c.err)) << t.error().Message();
      }
      continue;
    }
    // ASSERT rather than EXPECT, because the comparisons below dereference t.
    ASSERT_TRUE(t) << c.addr << ": " << t.error().Message();
    EXPECT_EQ(t->scheme, c.scheme) << c.addr;
    EXPECT_EQ(t->urlHost, c.urlHost) << c.addr;
    EXPECT_EQ(t->dialAddr, c.dialAddr) << c.addr;
    EXPECT_EQ(t->serverName, c.serverName) << c.addr;
  }
}

TEST(SudokuWS, UpgradeRecognition) {
  using H = std::map<std::string, std::string>;
  // Values are matched without regard to case or surrounding spaces, and Connection is searched as
  // a comma-separated list. A word has to match whole, so "websocket2" and "upgraded" do not
  // count, and both headers are required.
  const std::pair<H, bool> cases[] = {
      {H{{"upgrade", " WebSocket "}, {"connection", "keep-alive, Upgrade"}}, true},
      {H{{"upgrade", "websocket"}, {"connection", "upgrade"}}, true},
      {H{{"upgrade", "websocket"}, {"connection", "keep-alive"}}, false},
      {H{{"upgrade", "websocket2"}, {"connection", "upgrade"}}, false},
      {H{{"connection", "upgrade"}}, false},
      {H{{"upgrade", "websocket"}, {"connection", "upgraded"}}, false},
  };
  for (const auto& [h, want] : cases) EXPECT_EQ(looksLikeWebSocketUpgrade(&h), want);
  EXPECT_FALSE(looksLikeWebSocketUpgrade(nullptr));
}

// ---- frames ----

struct ReadOut {
  std::string data;
  Error err;
};
// Gathers everything c delivers until a read fails. The end of the input is an error like the
// others here, so the reason for stopping is always in err. A small chunk forces one frame to be
// delivered over several reads.
awaitable<ReadOut> ReadUntilError(ConnPtr c, size_t chunk = 4096) {
  ReadOut out;
  Buf b(chunk);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) {
      out.err = n.error();
      co_return out;
    }
    out.data.append(reinterpret_cast<const char*>(b.data()), *n);
  }
}

TEST(SudokuWS, ServerReadsFrames) {
  struct Case {
    std::string name;
    Buf in;
    std::string data, errStart;
    Buf answer;  // what the server wrote back
    size_t chunk = 4096;
  };
  // A masked close with the status 1000, which is 03 e8 in network byte order. Under the key 1, 2
  // the two bytes travel as 02 ea.
  const Buf close1000 = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xe8 ^ 2};
  // Answers are unmasked because the conn plays the server. A close is answered with its own
  // status, and one without a status is reported as 1005 but answered with an empty close.
  // Malformed frames end the read with nothing written back. In the fragmented case 0x01 is text
  // without the final bit and 0x80 its last part, whose payload is skipped. The huge length 00 00
  // 01 00 00 00 00 00 is 2^40, while a set top bit is refused.
  const Case cases[] = {
      {"binary then close", Cat({ClientFrame(0x82, "hello"), close1000}), "hello", "websocket closed: status 1000",
       {0x88, 0x02, 0x03, 0xe8}},
      {"a frame's end is not the stream's end",
       Cat({ClientFrame(0x82, "ab"), ClientFrame(0x82, ""), ClientFrame(0x81, "cd"), close1000}), "abcd",
       "websocket closed", {0x88, 0x02, 0x03, 0xe8}},
      {"read in pieces of one byte", Cat({ClientFrame(0x82, "hello"), close1000}), "hello", "websocket closed",
       {0x88, 0x02, 0x03, 0xe8}, 1},
      {"text and continuation deliver the first part",
       Cat({ClientFrame(0x01, "first"), ClientFrame(0x80, "second"), ClientFrame(0x82, "!"), close1000}), "first!",
       "websocket closed", {0x88, 0x02, 0x03, 0xe8}},
      {"ping answered with its payload", Cat({ClientFrame(0x89, "hi"), ClientFrame(0x82, "x")}), "x", "EOF",
       {0x8a, 0x02, 'h', 'i'}},
      {"pong ignored", Cat({ClientFrame(0x8a, "zz"), ClientFrame(0x82, "y")}), "y", "EOF", {}},
      {"close without status", Buf{0x88, 0x80, 9, 9, 9, 9}, "", "websocket closed: status 1005", {0x88, 0x00}},
      {"unmasked frames are read too", Buf{0x82, 0x02, 'o', 'k'}, "ok", "EOF", {}},
      {"control payload over 125 bytes", Buf{0x89, 126, 0, 126}, "", "websocket error: bad control frame", {}},
      {"fragmented control frame", Buf{0x09, 0x00}, "", "websocket error: bad control frame", {}},
      {"reserved bits", Buf{0xc2, 0x00}, "", "websocket error: reserved bits", {}},
      {"unknown opcode", Buf{0x83, 0x00}, "", "websocket error: opcode 3", {}},
      {"64-bit length out of range", Buf{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, "",
       "websocket error: frame length out of range", {}},
      // A header's length allocates nothing: a frame that claims 1 TiB delivers what comes.
      {"huge length streams", Buf{0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0, 'a', 'b'}, "ab", "EOF", {}},
      {"16-bit length", Cat({Buf{0x82, 126, 0x01, 0x00}, Buf(256, 'z')}), std::string(256, 'z'), "EOF", {}},
  };
  for (const auto& c : cases) {
    auto raw = std::make_shared<ScriptedConn>(c.in);
    auto ws = newWSStreamConn(raw, false);
    ReadOut out;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { out = co_await ReadUntilError(ws, c.chunk); })) << c.name;
    EXPECT_EQ(out.data, c.data) << c.name;
    EXPECT_TRUE(out.err.Message().starts_with(c.errStart)) << c.name << ": " << out.err.Message();
    // An exact comparison, so a case with an empty answer also proves that nothing was sent.
    EXPECT_EQ(raw->output, c.answer) << c.name;
  }
}

TEST(SudokuWS, WritesOneFramePerWrite) {
  // The sizes sit on both sides of each change in the length encoding: 125 is the last that fits
  // the second byte, 126 the first with a 16-bit field, 65535 the last of those and 65536 the
  // first with a 64-bit field.
  for (const size_t n : {size_t(3), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(70000)}) {
    Buf msg(n);
    // Neighbouring bytes differ, so a payload that is shifted or unmasked at the wrong key
    // position does not compare equal.
    for (size_t i = 0; i < n; ++i) msg[i] = uint8_t(i * 13 + 1);
    for (const bool client : {false, true}) {
      auto raw = std::make_shared<ScriptedConn>(Buf{});
      auto ws = newWSStreamConn(raw, client);
      EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
        auto w = co_await ws->Write(msg);
        EXPECT_TRUE(w && *w == n);
      }));
      const Buf& out = raw->output;
      ASSERT_GE(out.size(), 2u);
      // 0x82 is the final bit plus the binary opcode: the whole write is in one frame, even at
      // 70000 bytes.
      EXPECT_EQ(out[0], 0x82);
      EXPECT_EQ((out[1] & 0x80) != 0, client) << "masked only by the client";
      // at marks where the header's length field ends, at 2, 4 or 10. The mask key comes next on
      // the client, the payload on the server.
      size_t at = 2, len = out[1] & 0x7f;
      if (n < 126) {
        EXPECT_EQ(len, n);
      } else if (n <= 65535) {
        EXPECT_EQ(len, 126u);
        len = (size_t(out[2]) << 8) | out[3];
        at = 4;
      } else {
        EXPECT_EQ(len, 127u);
        len = 0;
        // The 64-bit length is big-endian: for 65536 the bytes are 00 00 00 00 00 01 00 00, and
        // the loop folds them back into 65536.
        for (int i = 2; i < 10; ++i) len = (len << 8) | out[i];
        at = 10;
      }
      EXPECT_EQ(len, n);
      Buf payload;
      if (client) {
        const Buf key(out.begin() + at, out.begin() + at + 4);
        at += 4;
        // at has moved past the key, so i - at counts from the first payload byte, which is where
        // the key cycle starts.
        for (size_t i = at; i < out.size(); ++i) payload.push_back(out[i] ^ key[(i - at) % 4]);
      } else {
        payload.assign(out.begin() + at, out.end());
      }
      // The payload was taken up to the end of the output, so this also fails if anything follows
      // the frame.
      EXPECT_TRUE(payload == msg) << n << (client ? " client" : " server");
    }
  }
}

TEST(SudokuWS, CloseSendsNormalClosure) {
  for (const bool client : {false, true}) {
    auto raw = std::make_shared<ScriptedConn>(Buf{});
    auto ws = newWSStreamConn(raw, client);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      // Close hands the frame to a task of its own and returns at once. The short sleep keeps the
      // loop running long enough for that task to write.
      EXPECT_TRUE(ws->Close());
      (void)co_await Sleep({}, 20ms);
    }));
    if (!client) {
      EXPECT_EQ(raw->output, (Buf{0x88, 0x02, 0x03, 0xe8}));
    } else {
      // A masked close is 2 header bytes, 4 key bytes and 2 status bytes. The size is asserted
      // first because the lines below index up to byte 7.
      ASSERT_EQ(raw->output.size(), 8u);
      EXPECT_EQ(raw->output[0], 0x88);
      EXPECT_EQ(raw->output[1], 0x82);
      // The test does not know the key, so it takes it from the frame itself: byte 2 unmasks byte
      // 6, and byte 3 unmasks byte 7. Together they give 03 e8, status 1000.
      EXPECT_EQ(raw->output[6] ^ raw->output[2], 0x03);
      EXPECT_EQ(raw->output[7] ^ raw->output[3], 0xe8);
    }
  }
}

// ---- the server's upgrade ----

std::string Upgrade(std::string_view method, std::string_view target, std::string_view extra,
                    std::string_view connection = "Upgrade") {
  // Builds a complete request head. Each line in extra must bring its own line end, since the last
  // one added here is the blank line that ends the head. The WebSocket key is fixed so that the
  // expected answer can be a constant.
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: " + std::string(connection) +
         "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + std::string(extra) +
         "\r\n";
}
// The accept value belongs to the fixed key in Upgrade, so the two must change together. The
// closing blank line is left out to let a test append another header first.
constexpr std::string_view k101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

TEST(SudokuWS, ServerUpgrade) {
  const std::string key = "ws test key";
  const std::string tok = newTunnelAuth(key)->token("ws", "GET", "/ws", TunnelAuthClock::now());
  // Signed with a clock 61 seconds back, which the server must refuse as expired.
  const std::string old = newTunnelAuth(key)->token("ws", "GET", "/ws", TunnelAuthClock::now() - 61s);
  const std::string tokEdge = tok;  // the token signs the stripped path
  struct Case {
    std::string name, mode, root, key, input;
    HandleOutcome want;
    std::string answer;  // the exact answer; "101" for k101 and a blank line
  };
  const auto notFound = simpleHTTPResponse(404, "not found");
  const auto badRequest = simpleHTTPResponse(400, "bad request");
  const std::string ok = std::string(k101) + "\r\n";
  // A wrong mode, path or token gets the same 404, so a failed token cannot be told from an
  // unknown path. A request that is recognised as meant for the tunnel but is malformed gets a
  // 400: a POST, a Connection header without upgrade, or early data that does not decode. A
  // missing WebSocket key has a 400 of its own that names the version. A stale token in the header
  // is refused even though the query carries a fresh one.
  const Case cases[] = {
      {"keyless, no token", "ws", "", "", Upgrade("GET", "/ws", ""), HandleOutcome::OutcomeTunnel, ok},
      {"auto mode serves ws", "auto", "", "", Upgrade("GET", "/ws", ""), HandleOutcome::OutcomeTunnel, ok},
      {"stream mode refuses", "stream", "", "", Upgrade("GET", "/ws", ""), HandleOutcome::OutcomeConsumed, notFound},
      {"token in the header", "ws", "", key, Upgrade("GET", "/ws", "Authorization: Bearer " + tok + "\r\n"),
       HandleOutcome::OutcomeTunnel, ok},
      {"token in the query only", "ws", "", key, Upgrade("GET", "/ws?auth=" + tok, ""), HandleOutcome::OutcomeTunnel,
       ok},
      {"header wins over the query", "ws", "", key,
       Upgrade("GET", "/ws?auth=" + tok, "Authorization: Bearer " + old + "\r\n"), HandleOutcome::OutcomeConsumed,
       notFound},
      {"no token", "ws", "", key, Upgrade("GET", "/ws", ""), HandleOutcome::OutcomeConsumed, notFound},
      {"expired token", "ws", "", key, Upgrade("GET", "/ws?auth=" + old, ""), HandleOutcome::OutcomeConsumed, notFound},
      {"root edge accepted", "ws", "edge", key, Upgrade("GET", "/edge/ws?auth=" + tokEdge, ""),
       HandleOutcome::OutcomeTunnel, ok},
      {"root edge refused without a root", "ws", "", key, Upgrade("GET", "/edge/ws?auth=" + tokEdge, ""),
       HandleOutcome::OutcomeConsumed, notFound},
      {"other path", "ws", "", "", Upgrade("GET", "/ws2", ""), HandleOutcome::OutcomeConsumed, notFound},
      {"POST upgrade", "ws", "", "", Upgrade("POST", "/ws", "Content-Length: 0\r\n"), HandleOutcome::OutcomeConsumed,
       badRequest},
      {"connection without upgrade, tunnel word ws", "ws", "", key,
       Upgrade("GET", "/ws?auth=" + tok, "X-Sudoku-Tunnel: ws\r\n", "keep-alive"), HandleOutcome::OutcomeConsumed,
       badRequest},
      {"undecodable early data", "ws", "", "", Upgrade("GET", "/ws?ed=%%%", ""), HandleOutcome::OutcomeConsumed,
       badRequest},
      {"no key for the upgrade", "ws", "", "",
       "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
       HandleOutcome::OutcomeConsumed,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto ts = NewTunnelServer({.mode = c.mode, .pathRoot = c.root, .authKey = c.key});
    auto raw = std::make_shared<ScriptedConn>(B(c.input));
    HandleResult r;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { r = co_await ts->HandleConn(raw); })) << c.name;
    EXPECT_EQ(r.outcome, c.want) << c.name;
    // The whole output is compared, so an accepted upgrade must have written its head and nothing
    // more.
    EXPECT_EQ(S(raw->output), c.answer) << c.name;
  }
  // With pass-through on a refusal is not answered and the bytes go on, marked rejected.
  auto ts = NewTunnelServer({.mode = "ws", .authKey = key, .passThroughOnReject = true});
  // The server has a key and this request carries no token, so it is refused.
  const std::string in = Upgrade("GET", "/ws", "");
  auto raw = std::make_shared<ScriptedConn>(B(in));
  HandleResult r;
  std::string replay;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    r = co_await ts->HandleConn(raw);
    // The server has already consumed the head to judge it. Reading the returned conn must give
    // those bytes again from the first one.
    if (r.conn) replay = (co_await ReadUntilError(r.conn)).data;
  }));
  EXPECT_EQ(r.outcome, HandleOutcome::OutcomePassThrough);
  EXPECT_TRUE(IsHTTPMaskRejected(r.conn.get()));
  EXPECT_EQ(replay, in);
  EXPECT_TRUE(raw->output.empty());
}

TEST(SudokuWS, ServerReadsBytesBehindTheHead) {
  // A frame sent right behind the request head reaches the tunnel end.
  auto ts = NewTunnelServer({.mode = "ws"});
  // Head and frame are one input, so reading the head may already take in frame bytes. The server
  // must hand these to the frame reader instead of dropping them.
  auto raw = std::make_shared<ScriptedConn>(Cat({B(Upgrade("GET", "/ws", "")), ClientFrame(0x82, "early bytes")}));
  ReadOut out;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await ts->HandleConn(raw);
    EXPECT_EQ(r.outcome, HandleOutcome::OutcomeTunnel);
    if (r.conn) out = co_await ReadUntilError(r.conn);
  }));
  // The payload alone is expected, which shows that the returned conn already unpacks frames.
  EXPECT_EQ(out.data, "early bytes");
}

TEST(SudokuWS, ServerEarlyHandshake) {
  auto eh = std::make_shared<TunnelServerEarlyHandshake>();
  Buf seen;
  // Stands in for the real handshake: it records the decoded payload and refuses one particular
  // value. seen is captured by reference and must outlive the server's calls.
  eh->Prepare = [&seen](Buf payload) -> awaitable<Result<PreparedServerEarlyHandshake>> {
    seen = payload;
    if (payload == B("refuse")) co_return NewError("replay detected");
    PreparedServerEarlyHandshake p;
    // Bytes picked to show which base64 alphabet is used: fb ff 01 splits into the values 62, 63,
    // 60, 1, which is -_8B in the URL alphabet and would be +/8B in the standard one.
    p.ResponsePayload = {0xfb, 0xff, 0x01};
    p.UserHash = "user";
    p.WrapConn = [](ConnPtr c) -> Result<ConnPtr> { return c; };
    co_return p;
  };
  auto ts = NewTunnelServer({.mode = "ws", .earlyHandshake = eh});
  const std::string ed = base64::RawURLEncoding.EncodeToString(B("hello"));
  auto raw = std::make_shared<ScriptedConn>(B(Upgrade("GET", "/ws?ed=" + ed, "")));
  HandleResult r;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { r = co_await ts->HandleConn(raw); }));
  EXPECT_EQ(r.outcome, HandleOutcome::OutcomeTunnel);
  EXPECT_EQ(S(seen), "hello");
  EXPECT_EQ(S(raw->output), std::string(k101) + "X-Sudoku-Early: -_8B\r\n\r\n");
  // The user hash is reachable only through this type, so the cast doubles as a check that the
  // server wrapped the conn. ehc does not own it and must not be used once r is assigned again
  // below.
  auto* ehc = dynamic_cast<EarlyHandshakeConn*>(r.conn.get());
  ASSERT_NE(ehc, nullptr);
  EXPECT_EQ(ehc->EarlyHandshakeUserHash().value_or(""), "user");
  // A refused early payload looks like an unknown path.
  const std::string bad = base64::RawURLEncoding.EncodeToString(B("refuse"));
  auto raw2 = std::make_shared<ScriptedConn>(B(Upgrade("GET", "/ws?ed=" + bad, "")));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { r = co_await ts->HandleConn(raw2); }));
  EXPECT_EQ(S(raw2->output), simpleHTTPResponse(404, "not found"));
}

// ---- the client ----

// One scripted server connection: records the upgrade request and answers with what
// answer(key) gives.
struct ScriptedWSServer {
  std::unique_ptr<TCPListener> ln;
  std::string addr, request;
  std::function<std::string(std::string_view key)> answer;
  ConnPtr conn;
  ScriptedWSServer() {
    // Port 0 lets the system choose a free port, which is why addr is read back from the listener.
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(l);
    ln = std::move(*l);
    addr = ln->Addr().String();
  }
  // Serves one connection. It works through a plain pointer, so s has to outlive the task; the
  // tests declare it before RunFor.
  static awaitable<void> serve(ScriptedWSServer* s) {
    auto c = co_await s->ln->Accept();
    if (!c) co_return;
    // Keeps the connection open after this coroutine returns, so the client can still read what
    // follows the answer.
    s->conn = *c;
    Buf b(4096);
    // The head may arrive in several pieces, so reading goes on until its blank line is there.
    while (s->request.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*c)->Read(b);
      if (!n) co_return;
      s->request.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    const size_t k = s->request.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: ", so the value runs from there to the end of its
    // line.
    const std::string key = s->request.substr(k + 19, s->request.find("\r\n", k) - k - 19);
    // a needs a name because text_bytes only returns a view, and the string must live until the
    // write has finished.
    const std::string a = s->answer(key);
    (void)co_await writeFull(c->get(), text_bytes(a));
  }
  static std::span<const uint8_t> text_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

// A dialler for loopback tests that takes only an address of the form ip:port. If dialled is
// given, each address is recorded before it is parsed, so failed attempts count too; the vector
// must outlive the returned function.
DialFunc TCPDial(std::vector<std::string>* dialled = nullptr) {
  return [dialled](Context ctx, std::string, std::string address) -> awaitable<Result<ConnPtr>> {
    if (dialled) dialled->push_back(address);
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return NewError("bad address");
    auto c = co_await DialTCP(ctx, *ap);
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
}

std::string Header(std::string_view req, std::string_view name) {
  // The leading line end ties the match to the start of a header line. The name is compared with
  // its exact case.
  const std::string n = "\r\n" + std::string(name) + ": ";
  const size_t at = req.find(n);
  // A marker instead of an empty string, so a missing header differs from one with an empty value.
  if (at == std::string_view::npos) return "<none>";
  const size_t from = at + n.size();
  return std::string(req.substr(from, req.find("\r\n", from) - from));
}

TEST(SudokuWS, ClientUpgradeRequest) {
  ScriptedWSServer srv;
  // The early header is written in lower case with extra spaces, so the client has to ignore case
  // and trim the value. The frame is unmasked, as from a server: 0x82, length 5, "after". Its
  // literal is split because "\x05a" would read the letter a as part of the hex escape.
  srv.answer = [](std::string_view key) {
    // The answer carries the early reply and a first frame right behind it.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           common::net::GetWebSocketSecAccept(key) + "\r\nx-sudoku-early:  -_8B \r\n\r\n" + "\x82\x05" + "after";
  };
  const std::string port = srv.addr.substr(srv.addr.rfind(':') + 1);
  std::vector<std::string> dialled;
  auto eh = std::make_shared<ClientEarlyHandshake>();
  eh->RequestPayload = {1, 2, 3};
  Buf early;
  eh->HandleResponse = [&early](Buf b) -> awaitable<Result<void>> {
    early = b;
    co_return Ok();
  };
  TunnelDialOptions o;
  o.Mode = "ws";
  o.HostOverride = "cdn.example";
  o.PathRoot = "edge";
  o.AuthKey = "ws test key";
  o.EarlyHandshake = eh;
  o.DialContext = TCPDial(&dialled);
  std::string got;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // Started before the dial so that a task is there to accept and answer while DialTunnel waits.
    Spawn(ScriptedWSServer::serve(&srv));
    auto c = co_await DialTunnel({}, srv.addr, o);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    Buf b(16);
    auto n = co_await (*c)->Read(b);
    if (n) got.assign(reinterpret_cast<const char*>(b.data()), *n);
    (void)(*c)->Close();
  }));
  EXPECT_EQ(got, "after");
  EXPECT_EQ(early, (Buf{0xfb, 0xff, 0x01}));
  // The override changes the name in the request, not the address that is dialled.
  EXPECT_EQ(dialled, std::vector<std::string>{srv.addr});
  const std::string& req = srv.request;
  const std::string line = req.substr(0, req.find("\r\n"));
  // The query: keys ordered, so "auth" before "ed".
  ASSERT_TRUE(line.starts_with("GET /edge/ws?auth=")) << line;
  // AQID is the base64 form of the request payload 1, 2, 3.
  EXPECT_TRUE(line.ends_with("&ed=AQID HTTP/1.1")) << line;
  // "GET /edge/ws?auth=" is 18 characters, so the token starts at 18 and ends before the first
  // '&'.
  const std::string tok = line.substr(18, line.find('&') - 18);
  EXPECT_EQ(tok.size(), 32u);
  // The token verifies for "/ws" although the request went to "/edge/ws": the root is not part of
  // what is signed, on either end.
  EXPECT_TRUE(newTunnelAuth(o.AuthKey)->verifyValue(tok, "ws", "GET", "/ws", TunnelAuthClock::now()));
  EXPECT_EQ(Header(req, "Authorization"), "Bearer " + tok);
  // The override has no port, so Host takes the one from the server address.
  EXPECT_EQ(Header(req, "Host"), "cdn.example:" + port);
  EXPECT_EQ(Header(req, "Upgrade"), "websocket");
  EXPECT_EQ(Header(req, "Connection"), "Upgrade");
  EXPECT_EQ(Header(req, "Sec-WebSocket-Version"), "13");
  // The key must decode to 16 bytes, as RFC 6455 requires of the client's nonce.
  EXPECT_EQ(base64::StdEncoding.DecodeString(Header(req, "Sec-WebSocket-Key"))->size(), 16u);
  EXPECT_EQ(Header(req, "X-Sudoku-Tunnel"), "ws");
  EXPECT_EQ(Header(req, "X-Sudoku-Version"), "1");
  EXPECT_EQ(Header(req, "Cache-Control"), "no-cache");
  EXPECT_EQ(Header(req, "Pragma"), "no-cache");
  for (const char* h : {"User-Agent", "Accept", "Accept-Language", "Accept-Encoding"})
    EXPECT_NE(Header(req, h), "<none>") << h;
  // No extension may be offered: one such as compression would set reserved bits, and the frame
  // reader ends on those.
  EXPECT_EQ(Header(req, "Sec-WebSocket-Extensions"), "<none>");
  EXPECT_EQ(Header(req, "Sec-WebSocket-Protocol"), "<none>");
}

TEST(SudokuWS, ClientRefusals) {
  struct Case {
    std::string name, answer, err;
  };
  // "@" marks the answer that depends on the client's key. It carries a correct accept value, so
  // the handshake gets as far as the early reply and fails on decoding it.
  const Case cases[] = {
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "websocket: bad handshake: status 404"},
      {"wrong accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "websocket: bad handshake: upgrade not accepted"},
      {"bad early reply", "@", "illegal base64"},
  };
  for (const auto& c : cases) {
    ScriptedWSServer srv;
    const std::string a = c.answer;
    srv.answer = [a](std::string_view key) {
      if (a != "@") return a;
      return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
             common::net::GetWebSocketSecAccept(key) + "\r\nX-Sudoku-Early: %%\r\n\r\n";
    };
    TunnelDialOptions o;
    o.Mode = "ws";
    o.DialContext = TCPDial();
    o.EarlyHandshake = std::make_shared<ClientEarlyHandshake>();
    // Accepts whatever it is given, so the expected error can come only from the steps before it.
    o.EarlyHandshake->HandleResponse = [](Buf) -> awaitable<Result<void>> { co_return Ok(); };
    Error err;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Spawn(ScriptedWSServer::serve(&srv));
      auto conn = co_await DialTunnel({}, srv.addr, o);
      EXPECT_FALSE(conn) << c.name;
      if (!conn) err = conn.error();
    }));
    // Searched anywhere in the message, so text added in front of the cause does not matter.
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.name << ": " << err.Message();
  }
  TunnelDialOptions o;
  o.Mode = "ws";
  // Both failures come from the options alone, so no server is listening here. The second call
  // sets a dialler to get past the first check and reach the address parser.
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto c = co_await DialTunnel({}, "127.0.0.1:1", o);
    EXPECT_EQ(c.error().Message(), "httpmask: DialContext is nil");
    o.DialContext = TCPDial();
    auto d = co_await DialTunnel({}, "1::2:80", o);
    EXPECT_EQ(d.error().Message().find("invalid server address \"1::2:80\""), 0u);
  }));
}

// Our client against our server over loopback: echo through the WebSocket stream, with the
// handshake carried early in the upgrade, and late through the upgrade hook.
TEST(SudokuWS, EchoThroughOurServer) {
  for (const bool early : {true, false}) {
    auto seh = std::make_shared<TunnelServerEarlyHandshake>();
    seh->Prepare = [](Buf payload) -> awaitable<Result<PreparedServerEarlyHandshake>> {
      PreparedServerEarlyHandshake p;
      // Returning the payload lets the client check that its own bytes made the round trip through
      // the upgrade.
      p.ResponsePayload = payload;  // echoed
      co_return p;
    };
    auto ts = NewTunnelServer({.mode = "auto", .pathRoot = "edge", .authKey = "echo key", .earlyHandshake = seh});
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    // Shared because the accepting task and the closing line at the end both hold the listener.
    std::shared_ptr<TCPListener> ln = std::move(*l);
    const std::string addr = ln->Addr().String();
    TunnelDialOptions o;
    o.Mode = "ws";
    // Written with slashes here and without them on the server; both must lead to the same path.
    o.PathRoot = "/edge/";
    o.AuthKey = "echo key";
    o.DialContext = TCPDial();
    bool upgraded = false, answered = false;
    if (early) {
      o.EarlyHandshake = std::make_shared<ClientEarlyHandshake>();
      o.EarlyHandshake->RequestPayload = B("client hello");
      o.EarlyHandshake->HandleResponse = [&answered](Buf b) -> awaitable<Result<void>> {
        answered = S(b) == "client hello";
        co_return Ok();
      };
      o.EarlyHandshake->WrapConn = [](ConnPtr c) -> Result<ConnPtr> { return c; };
    } else {
      // Without an early handshake this hook has to run on the new conn. It returns the conn
      // unchanged, so the echo below is the same in both rounds.
      o.Upgrade = [&upgraded](ConnPtr c) -> awaitable<Result<ConnPtr>> {
        upgraded = true;
        co_return c;
      };
    }
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // The listener and the server are passed as parameters, not captured. The lambda object is
      // gone after this statement, but parameters are copied into the coroutine and stay valid
      // while it is suspended.
      Spawn([](std::shared_ptr<TCPListener> ln, TunnelServerPtr ts) -> awaitable<void> {
        auto c = co_await ln->Accept();
        if (!c) co_return;
        auto r = co_await ts->HandleConn(*c);
        if (r.outcome != HandleOutcome::OutcomeTunnel) co_return;
        Buf b(65536);
        for (;;) {
          auto n = co_await r.conn->Read(b);
          if (!n) break;
          if (!co_await r.conn->Write(std::span(b).first(*n))) break;
        }
        (void)r.conn->Close();
      }(ln, ts));
      auto c = co_await DialTunnel({}, addr, o);
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      // Larger than 65535, so the client's single write needs the 64-bit length. The server reads
      // at most 65536 bytes at a time, so the echo returns in at least five frames.
      Buf msg(300000);
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 31 + 7);
      EXPECT_TRUE(co_await (*c)->Write(msg));
      Buf back(msg.size());
      // One Read may return only part of the echo, so ReadFull goes on until all of back is
      // filled.
      EXPECT_TRUE(co_await ReadFull(**c, back));
      EXPECT_TRUE(back == msg);
      (void)(*c)->Close();
      (void)ln->Close();
    })) << early;
    // Exactly one of the two ways ran: the early reply when the handshake was carried in the
    // upgrade, the hook when it was not.
    EXPECT_EQ(answered, early);
    EXPECT_EQ(upgraded, !early);
  }
}

}  // namespace wstest
}  // namespace
}  // namespace engine::transport::sudoku::httpmask
