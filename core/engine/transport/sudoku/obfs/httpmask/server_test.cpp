/*
 * Drives the tunnel server in memory and checks two things: the bytes it writes back and the
 * HandleResult it returns. Req builds the text of one request, and Send plays it over a fresh
 * scripted connection into HandleConn. What links the requests of a session is therefore the
 * server's session table and the token that Open cuts from the authorize answer; uploads, pulls,
 * fin and close all repeat that token. Uploaded bytes come out at the tunnel end held in Session,
 * and bytes written to that end come back in the chunked answers that ParsePull takes apart.
 * Session lifetimes run on a hand-moved clock in the reaper test, while sleeps and pull time-outs
 * there still take real time.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/server.h"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"

namespace engine::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
namespace base64 = common::encoding::base64;
using common::net::deadline::WaitAny;

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Leaves the tunnel header out when the mode is empty. Text passed as extra must bring its own
// line ends, since it is pasted straight into the head.
std::string Req(std::string_view method, std::string_view target, std::string_view mode, std::string_view body = {},
                std::string_view extra = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: example.com\r\n";
  if (!mode.empty()) r += "X-Sudoku-Tunnel: " + std::string(mode) + "\r\n";
  r += extra;
  // An empty POST still declares a length of 0, which tells the server that the body is over. The
  // fin and close requests rely on this.
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// The output is a copy taken when HandleConn returned. Bytes written later through the returned
// tunnel end are not in it.
struct Sent {
  HandleResult r;
  std::string out;
};
awaitable<Sent> Send(TunnelServerPtr ts, std::string bytes) {
  auto c = std::make_shared<ScriptedConn>(Bytes(bytes));
  Sent s;
  s.r = co_await ts->HandleConn(c);
  s.out = Str(c->output);
  co_return s;
}

// Stops at the first failed read of whatever kind, so the end of the stream and an error look the
// same here. Callers judge by the bytes collected.
awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// A clock that moves only when the test says so.
struct FakeClock {
  SteadyTime t = SteadyClock::now();
  // Sleepers wait on the current event. Advance replaces it each time, so one event stands for one
  // move of the clock.
  Signal tick = std::make_shared<Event>();
  // Both functions capture this, so a FakeClock must stay at its address and outlive any server
  // that was given a pointer to its clock.
  Clock clock{[this] { return t; },
              [this](SteadyTime until, Signal cancel) -> awaitable<void> {
                // Waking is not enough to return: an Advance may fall short of the wanted time, so
                // the loop checks again and waits for the next move.
                while (t < until && !cancel->Fired()) {
                  // The copy keeps the event alive during the wait, because Advance puts another
                  // one in its place.
                  Signal ev = tick;
                  co_await WaitAny(ev.get(), cancel.get());
                }
              }};
  void Advance(Duration d) {
    // Time moves first, then a fresh event goes in, and the old one fires last. A woken sleeper
    // thus sees the new time and, if it must wait again, finds an event that has not fired yet.
    t += d;
    Signal old = std::exchange(tick, std::make_shared<Event>());
    old->Fire();
  }
};

// Chained setters for the few settings the tests vary. Fields left alone keep their zero values,
// which the server replaces with its defaults, such as kMaxSessions for a session bound of 0.
struct Settings {
  TunnelServerSettings s;
  explicit Settings(std::string mode) { s.mode = std::move(mode); }
  Settings& root(std::string r) { s.pathRoot = std::move(r); return *this; }
  Settings& passThrough(bool p) { s.passThroughOnReject = p; return *this; }
  Settings& pullTimeout(Duration d) { s.pullReadTimeout = d; return *this; }
  // Stores the pointer alone, so the clock has to live longer than the server built from these
  // settings.
  Settings& clock(const Clock* c) { s.clock = c; return *this; }
  Settings& early(std::shared_ptr<TunnelServerEarlyHandshake> h) { s.earlyHandshake = std::move(h); return *this; }
  // Returns a copy, so a temporary chain of setters can be passed straight to NewTunnelServer or
  // Open.
  operator TunnelServerSettings() const { return s; }
};

// Spells out the expected short answer separately from simpleHTTPResponse, so a change to the
// header order or wording there shows up as a mismatch.
std::string Answer(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(HTTPMaskServer, AnswerHeads) {
  // An empty text is sent as "OK", hence the length of 2.
  EXPECT_EQ(simpleHTTPResponse(200, ""), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                                         "Connection: close\r\n\r\nOK");
  // The line end after the text is cut before the length is counted: 11 bytes go in and 9 are
  // declared.
  EXPECT_EQ(simpleHTTPResponse(413, "too large\r\n"),
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\ntoo large");
  EXPECT_EQ(simpleHTTPResponse(409, "sequence gap"), Answer(409, "Conflict", "sequence gap"));
  EXPECT_EQ(simpleHTTPResponse(410, "gone"), Answer(410, "Gone", "gone"));
  EXPECT_EQ(simpleHTTPResponse(500, "internal error"), Answer(500, "Internal Server Error", "internal error"));
  // The length is 6 for "token=", 22 for the token, 1 for the newline and 14 for "cap=upload-seq",
  // 43 in all. No ed line appears when there is no early payload.
  EXPECT_EQ(tokenHTTPResponse("AAAAAAAAAAAAAAAAAAAAAA", {}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
            "Pragma: no-cache\r\nContent-Length: 43\r\nConnection: close\r\n\r\n"
            "token=AAAAAAAAAAAAAAAAAAAAAA\ncap=upload-seq");
  // These three bytes encode to "-_8B" in the URL alphabet and would be "+/8B" in the standard
  // one, so a mix-up of the two alphabets fails the test. With the ed line the body is 10 + 8 + 14
  // = 32 bytes.
  const std::vector<uint8_t> early = {0xfb, 0xff, 0x01};
  EXPECT_EQ(tokenHTTPResponse("tok", early),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
            "Pragma: no-cache\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
            "token=tok\ned=-_8B\ncap=upload-seq");
  EXPECT_EQ(kSessionPullResponseHeader,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
            "Trailer: X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\n"
            "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n");
}

TEST(HTTPMaskServer, FrontDoor) {
  // Twelve lines of about 3,000 bytes pass 32 KiB in total while each stays below 4096 bytes, so
  // the limit on the whole head is what trips, not the limit on a line.
  const std::string bigHead = "GET / HTTP/1.1\r\n" + [] {
    std::string h;
    for (int i = 0; i < 12; ++i) h += "X-Pad-" + std::to_string(i) + ": " + std::string(3000, 'a') + "\r\n";
    return h;
  }() + "\r\n";
  const std::string wsPoll = Req("GET", "/ws", "poll", "", "Upgrade: websocket\r\nConnection: Upgrade\r\n");
  struct Case {
    std::string name, mode, root;
    bool passThrough;
    std::string input;
    HandleOutcome want;
    std::string answer;  // the exact answer, or its start when it ends in "*"
    // Compared for pass-through rows alone: true means that the connection came back marked for
    // the fallback, false that it was not a tunnel request.
    bool rejected = false;
  };
  // Some rows pin the order of checks. A bad sequence with the unknown token "t" gets 400, not the
  // 403 of an unknown session, so the sequence is parsed before the session is looked up. A
  // missing token also depends on the request: a stream pull gets 400, a poll pull 403, a poll
  // upload 400 "missing token", and a stream POST to the upload path becomes a single-request
  // stream. Fin and close of an unknown session answer 200, so a client may repeat them.
  const Case cases[] = {
      {"ssh prefix", "auto", "", false, "SSH-2.0-x\r\n", HandleOutcome::OutcomePassThrough, ""},
      {"three bytes then end", "auto", "", false, "GET", HandleOutcome::OutcomePassThrough, ""},
      {"plain get replays the bytes after its head", "auto", "", false, "GET / HTTP/1.1\r\nHost: a\r\n\r\nmore bytes",
       HandleOutcome::OutcomePassThrough, ""},
      {"two-word request line", "auto", "", false, "GET /x\r\nX-Sudoku-Tunnel: poll\r\n\r\n",
       HandleOutcome::OutcomePassThrough, ""},
      {"head over 32 KiB", "auto", "", false, bigHead, HandleOutcome::OutcomePassThrough, ""},
      {"line over 4096 bytes", "auto", "", false, "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n",
       HandleOutcome::OutcomePassThrough, ""},
      {"poll word on a stream server", "stream", "", false, Req("GET", "/session", " Poll "),
       HandleOutcome::OutcomeConsumed, Answer(404, "Not Found", "not found")},
      {"any word on a legacy server", "legacy", "", false, Req("GET", "/session", "stream"),
       HandleOutcome::OutcomeConsumed, Answer(404, "Not Found", "not found")},
      {"path root routes /edge/session", "poll", " /edge/ ", false, Req("GET", "/edge/session", "poll"),
       HandleOutcome::OutcomeTunnel, "HTTP/1.1 200 OK\r\n*"},
      {"bare path root", "poll", "edge", false, Req("GET", "/edge", "poll"), HandleOutcome::OutcomeConsumed,
       Answer(404, "Not Found", "not found")},
      {"path without the root", "poll", "edge", false, Req("GET", "/session", "poll"),
       HandleOutcome::OutcomeConsumed, Answer(404, "Not Found", "not found")},
      {"stream pull without token", "stream", "", false, Req("GET", "/stream", "stream"),
       HandleOutcome::OutcomeConsumed, Answer(400, "Bad Request", "bad request")},
      {"poll pull without token", "poll", "", false, Req("GET", "/stream", "poll"), HandleOutcome::OutcomeConsumed,
       Answer(403, "Forbidden", "forbidden")},
      {"poll pull without token, pass-through", "poll", "", true, Req("GET", "/stream", "poll"),
       HandleOutcome::OutcomePassThrough, "", true},
      {"poll upload without token", "poll", "", false, Req("POST", "/api/v1/upload?seq=1", "poll", "x"),
       HandleOutcome::OutcomeConsumed, Answer(400, "Bad Request", "missing token")},
      {"fin of an unknown session", "stream", "", false, Req("POST", "/api/v1/upload?token=nope&fin=1", "stream"),
       HandleOutcome::OutcomeConsumed, Answer(200, "OK", "OK")},
      {"close of an unknown session", "poll", "", false, Req("POST", "/api/v1/upload?token=nope&close=1", "poll"),
       HandleOutcome::OutcomeConsumed, Answer(200, "OK", "OK")},
      {"upload of an unknown session", "stream", "", false,
       Req("POST", "/api/v1/upload?seq=1&token=nope", "stream", "abc"), HandleOutcome::OutcomeConsumed,
       Answer(403, "Forbidden", "forbidden")},
      {"single-request stream to /data/sync", "stream", "", false, Req("POST", "/data/sync", "stream", "abc"),
       HandleOutcome::OutcomeTunnel, std::string(kTunnelResponseHeader)},
      {"single-request stream to the upload path", "auto", "", false, Req("POST", "/api/v1/upload", "stream", "abc"),
       HandleOutcome::OutcomeTunnel, std::string(kTunnelResponseHeader)},
      {"outside the base paths", "stream", "", false, Req("GET", "/index.html", "stream"),
       HandleOutcome::OutcomeConsumed, Answer(404, "Not Found", "not found")},
      {"outside the base paths, pass-through", "stream", "", true, Req("GET", "/index.html?a=1", "stream", "", "X: y\r\n"),
       HandleOutcome::OutcomePassThrough, "", true},
      {"websocket upgrade wins over the poll word", "poll", "", false, wsPoll, HandleOutcome::OutcomeConsumed,
       Answer(404, "Not Found", "not found")},
      {"upload sequence 0", "stream", "", false, Req("POST", "/api/v1/upload?seq=0&token=t", "stream", "a"),
       HandleOutcome::OutcomeConsumed, Answer(400, "Bad Request", "bad request")},
      {"upload sequence abc", "poll", "", false, Req("POST", "/api/v1/upload?seq=abc&token=t", "poll", "a"),
       HandleOutcome::OutcomeConsumed, Answer(400, "Bad Request", "bad request")},
      {"other method", "stream", "", false, Req("PUT", "/session", "stream"), HandleOutcome::OutcomeConsumed,
       Answer(400, "Bad Request", "bad request")},
  };
  for (const Case& c : cases) {
    // The result is checked after the loop body, so a case that does not finish in time is
    // reported under its name.
    bool ran = RunFor(10s, [&]() -> awaitable<void> {
      auto ts = NewTunnelServer(Settings(c.mode).root(c.root).passThrough(c.passThrough));
      Sent s = co_await Send(ts, c.input);
      EXPECT_EQ(int(s.r.outcome), int(c.want)) << c.name;
      EXPECT_FALSE(s.r.err) << c.name << ": " << s.r.err.Message();
      // An authorize answer holds a token that differs from run to run, so such a row can fix no
      // more than the start.
      if (c.answer.ends_with("*")) {
        EXPECT_TRUE(s.out.starts_with(c.answer.substr(0, c.answer.size() - 1))) << c.name << ": " << s.out;
      } else {
        EXPECT_EQ(s.out, c.answer) << c.name;
      }
      if (c.want == HandleOutcome::OutcomePassThrough) {
        EXPECT_TRUE(s.r.conn) << c.name;
        // Leaves by co_return after an EXPECT because the ASSERT macros use a plain return, which
        // a coroutine does not allow. The same pattern recurs in the other tests.
        if (!s.r.conn) co_return;
        EXPECT_EQ(IsHTTPMaskRejected(s.r.conn.get()), c.rejected) << c.name;
        // The fallback needs the client's bytes from the very first one, so the record must equal
        // the whole input, whatever has been read from the connection.
        if (c.rejected) {
          auto* rec = dynamic_cast<obfs::BufferedRecorder*>(s.r.conn.get());
          EXPECT_TRUE(rec) << c.name;
          if (rec) {
            EXPECT_EQ(Str(rec->GetBufferedAndRecorded()), c.input) << c.name;
          }
        }
        // Reading gives back the input exactly once: the head the server consumed, what it had
        // buffered beyond it, and what was still unread.
        EXPECT_EQ(co_await ReadAll(s.r.conn), c.input) << c.name;
      }
      if (s.r.conn) (void)s.r.conn->Close();
    });
    EXPECT_TRUE(ran) << c.name;
  }
}

// A connection that ends before its first byte is consumed with ErrEOF, unlike the three bytes
// "GET" in the table above, which are passed on. A null connection yields an error and is not
// touched.
TEST(HTTPMaskServer, NoBytesAtAll) {
  RunFor(5s, [&]() -> awaitable<void> {
    auto ts = NewTunnelServer(Settings("auto"));
    Sent s = co_await Send(ts, "");
    EXPECT_EQ(int(s.r.outcome), int(HandleOutcome::OutcomeConsumed));
    EXPECT_TRUE(Is(s.r.err, ErrEOF));
    auto none = co_await ts->HandleConn(nullptr);
    EXPECT_EQ(none.err.Message(), "nil conn");
  });
}

TEST(HTTPMaskServer, Settings) {
  // Mode and root are normalised; the token checker exists only with a key that is not blank.
  TunnelServerSettings s = Settings(" Stream ");
  // Surrounding slashes are reduced to a single leading one and the letter case is kept, giving
  // "/Edge-1".
  s.pathRoot = "/Edge-1/";
  auto plain = NewTunnelServer(s);
  EXPECT_EQ(plain->Mode(), "stream");
  EXPECT_EQ(plain->PathRoot(), "/Edge-1");
  EXPECT_EQ(plain->Auth(), nullptr);
  // A word that names no known mode falls back to "legacy", where the table above shows tunnel
  // requests getting 404.
  s.mode = "tcp";
  s.authKey = "  ";
  EXPECT_EQ(NewTunnelServer(s)->Mode(), "legacy");
  EXPECT_EQ(NewTunnelServer(s)->Auth(), nullptr);
  s.authKey = "seed text";
  auto keyed = NewTunnelServer(s);
  EXPECT_NE(keyed->Auth(), nullptr);
  // An authSkew of zero selects the default. The guard keeps a failed check on the line before
  // from becoming a null dereference.
  if (keyed->Auth()) EXPECT_EQ(keyed->Auth()->skew(), kTunnelAuthDefaultSkew);
}

TEST(HTTPMaskServer, SingleRequestStream) {
  RunFor(5s, [&]() -> awaitable<void> {
    auto ts = NewTunnelServer(Settings("stream"));
    // The body reader must drop all framing: the chunk sizes, the extension in "2;ext=1", the zero
    // chunk and the trailer. What remains is "abc" and "de".
    auto c = std::make_shared<ScriptedConn>(
        Bytes("POST /data/sync HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n"));
    // Calls HandleConn directly and keeps the scripted connection, because the reply written below
    // reaches its output after Send would have taken its copy.
    auto r = co_await ts->HandleConn(c);
    EXPECT_EQ(int(r.outcome), int(HandleOutcome::OutcomeTunnel));
    if (!r.conn) co_return;
    EXPECT_EQ(co_await ReadAll(r.conn), "abcde");
    const std::vector<uint8_t> reply = Bytes("hello");
    (void)co_await r.conn->Write(reply);
    // The response head went out when the tunnel was accepted, so a write adds just its own chunk:
    // size 5, the bytes and a line end.
    EXPECT_EQ(Str(c->output), std::string(kTunnelResponseHeader) + "5\r\nhello\r\n");
  });
}

// A server and the tunnel end of one session, with the bytes the session delivered.
struct Session {
  TunnelServerPtr ts;
  std::string token;
  ConnPtr tunnel;
  // Filled in one go when the reader finishes, so wait for readerDone before looking at it.
  std::string delivered;
  Signal readerDone = std::make_shared<Event>();
};

// Authorizes a session on a new server. Pass false for the reader when the test reads the tunnel
// end itself or uploads no data; otherwise a background task drains it until it ends.
awaitable<std::shared_ptr<Session>> Open(TunnelServerSettings st, bool reader = true) {
  auto s = std::make_shared<Session>();
  s->ts = NewTunnelServer(std::move(st));
  Sent a = co_await Send(s->ts, Req("GET", "/session", s->ts->Mode() == "poll" ? "poll" : "stream"));
  EXPECT_EQ(int(a.r.outcome), int(HandleOutcome::OutcomeTunnel)) << a.out;
  const size_t at = a.out.find("token=");
  EXPECT_NE(at, std::string::npos);
  // npos + 6 would wrap round to 5, and the lines below would then cut a token out of the status
  // line.
  if (at == std::string::npos) co_return s;
  // The token takes the 22 characters after the 6 of "token=", so the rest of the body starts at
  // offset 28.
  s->token = a.out.substr(at + 6, 22);
  EXPECT_EQ(a.out.substr(at + 28), "\ncap=upload-seq");
  s->tunnel = a.r.conn;
  // The session is a parameter of the lambda, not a capture. A coroutine copies its parameters
  // into its own frame, whereas captures would die with the temporary lambda while the task still
  // runs.
  if (reader)
    Spawn([](std::shared_ptr<Session> s) -> awaitable<void> {
      s->delivered = co_await ReadAll(s->tunnel);
      s->readerDone->Fire();
    }(s));
  co_return s;
}

// Sends one upload on its own connection and returns the status line alone. The sequence number,
// not the connection, places the bytes in the stream.
awaitable<std::string> Upload(std::shared_ptr<Session> s, std::string seq, std::string body, bool poll = false) {
  Sent r = co_await Send(s->ts, Req("POST", "/api/v1/upload?seq=" + seq + "&token=" + s->token,
                                    poll ? "poll" : "stream", body));
  co_return r.out.substr(0, r.out.find("\r\n"));
}

TEST(HTTPMaskSessions, TokensAreDistinct) {
  RunFor(5s, [&]() -> awaitable<void> {
    auto ts = NewTunnelServer(Settings("auto"));
    std::set<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
      Sent a = co_await Send(ts, Req("GET", "/session", "stream"));
      const std::string body = a.out.substr(a.out.find("\r\n\r\n") + 4);
      EXPECT_TRUE(body.starts_with("token=")) << body;
      // Takes what lies between "token=" and the first newline, so the length is the newline's
      // position less 6.
      const std::string tok = body.substr(6, body.find('\n') - 6);
      EXPECT_EQ(tok.size(), 22u);
      EXPECT_EQ(tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      tokens.insert(tok);
      (void)a.r.conn->Close();
    }
    EXPECT_EQ(tokens.size(), 2u);
    // Both tunnel ends are closed by now, yet the table still counts two sessions: closing an end
    // does not remove its entry on the spot.
    EXPECT_EQ(ts->SessionCount(), 2u);
  });
}

TEST(HTTPMaskSessions, SequencedUploads) {
  RunFor(10s, [&]() -> awaitable<void> {
    auto s = co_await Open(Settings("stream"));
    EXPECT_EQ(co_await Upload(s, "1", "one."), "HTTP/1.1 200 OK");
    // Upload 2 has not arrived, so 3 is refused and its body dropped, not held back. The client
    // has to send 3 again after 2, as happens below.
    EXPECT_EQ(co_await Upload(s, "3", "three."), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(co_await Upload(s, "2", "two."), "HTTP/1.1 200 OK");
    EXPECT_EQ(co_await Upload(s, "3", "three."), "HTTP/1.1 200 OK");
    // Repeats are answered and change nothing.
    EXPECT_EQ(co_await Upload(s, "1", "one."), "HTTP/1.1 200 OK");
    EXPECT_EQ(co_await Upload(s, "2", "two."), "HTTP/1.1 200 OK");
    // Fin ends the upload direction only. The reader gets what was delivered and then the end,
    // while the session stays in the table for downloads.
    Sent fin = co_await Send(s->ts, Req("POST", "/api/v1/upload?token=" + s->token + "&fin=1", "stream"));
    EXPECT_EQ(fin.out, Answer(200, "OK", "OK"));
    co_await WaitAny(s->readerDone.get());
    // Each piece appears once: neither the refused first try of 3 nor the repeats of 1 and 2
    // reached the tunnel end.
    EXPECT_EQ(s->delivered, "one.two.three.");
    // The upload direction ended: a later upload fails the session.
    EXPECT_EQ(co_await Upload(s, "4", "four."), "HTTP/1.1 410 Gone");
    EXPECT_FALSE(s->ts->sessionHas(s->token));
  });
}

TEST(HTTPMaskSessions, UploadBodyLimit) {
  RunFor(20s, [&]() -> awaitable<void> {
    auto s = co_await Open(Settings("stream"));
    // The bound is inclusive: 1,048,576 bytes pass and one more gets 413.
    EXPECT_EQ(co_await Upload(s, "1", std::string(kMaxUploadBody, 'x')), "HTTP/1.1 200 OK");
    EXPECT_EQ(co_await Upload(s, "2", std::string(kMaxUploadBody + 1, 'y')), "HTTP/1.1 413 Request Entity Too Large");
    (void)co_await Send(s->ts, Req("POST", "/api/v1/upload?token=" + s->token + "&close=1", "stream"));
    co_await WaitAny(s->readerDone.get());
    // Nothing of the oversized body was delivered, not even the part that would have fitted.
    EXPECT_EQ(s->delivered, std::string(kMaxUploadBody, 'x'));
  });
}

TEST(HTTPMaskSessions, PollUploads) {
  RunFor(10s, [&]() -> awaitable<void> {
    auto s = co_await Open(Settings("poll"));
    // In poll mode the body is a list of lines, each encoded separately: "aGVsbG8g", a blank line
    // ending in CRLF, then "d29ybGQ=". The blank line is skipped and the decoded pieces are
    // joined.
    const std::string good = base64::StdEncoding.EncodeToString(std::string_view("hello ")) + "\n\r\n" +
                             base64::StdEncoding.EncodeToString(std::string_view("world")) + "\n";
    EXPECT_EQ(co_await Upload(s, "1", good, true), "HTTP/1.1 200 OK");
    // The first line is valid and the second is not. The whole request is refused, so "lost" must
    // not turn up in the delivered text, and the session survives.
    const std::string bad = base64::StdEncoding.EncodeToString(std::string_view("lost")) + "\n*not base64*\n";
    EXPECT_EQ(co_await Upload(s, "2", bad, true), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(s->ts->sessionHas(s->token));
    (void)co_await Send(s->ts, Req("POST", "/api/v1/upload?token=" + s->token + "&fin=1", "poll"));
    co_await WaitAny(s->readerDone.get());
    EXPECT_EQ(s->delivered, "hello world");
  });
}

// The body of a chunked download answer and whether it carried the end trailer.
struct Pulled {
  std::string head, body;
  bool eof = false;
};
// Walks the chunks by their hexadecimal sizes. For "4\r\nabcd\r\n0\r\n\r\n" it yields the body
// "abcd" and eof false. Without a complete head the result stays empty.
Pulled ParsePull(const std::string& out) {
  Pulled p;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return p;
  p.head = out.substr(0, end + 4);
  std::string_view rest = std::string_view(out).substr(end + 4);
  for (;;) {
    const size_t nl = rest.find("\r\n");
    if (nl == std::string_view::npos) break;
    const size_t n = std::stoul(std::string(rest.substr(0, nl)), nullptr, 16);
    rest = rest.substr(nl + 2);
    if (n == 0) {
      // After the zero chunk come either the trailer and a blank line, meaning the stream has
      // ended, or just the blank line, meaning the client should pull again.
      p.eof = rest == "X-Sudoku-Stream-EOF: 1\r\n\r\n";
      EXPECT_TRUE(p.eof || rest == "\r\n") << rest;
      break;
    }
    p.body += rest.substr(0, n);
    // Skips the data and the line end behind it. The chunk must be complete, since substr throws
    // when it starts beyond the end.
    rest = rest.substr(n + 2);
  }
  return p;
}

TEST(HTTPMaskSessions, Downloads) {
  RunFor(10s, [&]() -> awaitable<void> {
    for (const bool poll : {false, true}) {
      auto s = co_await Open(Settings(poll ? "poll" : "stream").pullTimeout(50ms), false);
      const std::string mode = poll ? "poll" : "stream";
      const std::string pull = Req("GET", "/stream?token=" + s->token, mode);
      // Idle: the answer ends after the pull time-out, without the trailer.
      Pulled idle = ParsePull((co_await Send(s->ts, pull)).out);
      EXPECT_EQ(idle.head, kSessionPullResponseHeader);
      // An idle poll pull still sends a lone newline, an empty line that decodes to nothing, while
      // an idle stream pull sends no body.
      EXPECT_EQ(idle.body, poll ? "\n" : "") << mode;
      EXPECT_FALSE(idle.eof);
      // Data, then the Sudoku side ends its stream: the trailer marks the end.
      Spawn([](ConnPtr t) -> awaitable<void> {
        const std::vector<uint8_t> data = Bytes("downlink bytes");
        (void)co_await t->Write(data);
        (void)t->CloseWrite();
      }(s->tunnel));
      std::string got;
      bool eof = false;
      // Data and end may arrive in separate pulls, because the writer runs in the background and a
      // pull can time out first. The trailer is the one sign to stop.
      while (!eof) {
        Pulled p = ParsePull((co_await Send(s->ts, pull)).out);
        eof = p.eof;
        if (poll) {
          // Decodes line by line, since each line is its own base64 text with its own padding.
          // Decoding the joined body would break at the first padded line.
          for (std::string_view rest = p.body; !rest.empty();) {
            const size_t nl = rest.find('\n');
            auto d = base64::StdEncoding.DecodeString(rest.substr(0, nl));
            if (d) got += Str(*d);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
          }
        } else {
          got += p.body;
        }
      }
      EXPECT_EQ(got, "downlink bytes") << mode;
      // The end of the download closes one direction and leaves the session waiting for the upload
      // side. The fin that follows ends the second direction, and the entry goes without an
      // explicit close.
      EXPECT_TRUE(s->ts->sessionHas(s->token));
      (void)co_await Send(s->ts, Req("POST", "/api/v1/upload?token=" + s->token + "&fin=1", mode));
      EXPECT_FALSE(s->ts->sessionHas(s->token)) << mode;
      Sent after = co_await Send(s->ts, pull);
      EXPECT_EQ(after.out, Answer(403, "Forbidden", "forbidden"));
    }
  });
}

TEST(HTTPMaskSessions, TakeOver) {
  RunFor(10s, [&]() -> awaitable<void> {
    // The pull time-out is far longer than the test should take, so a first download that ends
    // early was ended by the second and not by the time-out.
    auto s = co_await Open(Settings("stream").pullTimeout(5s), false);
    const std::string pull = Req("GET", "/stream?token=" + s->token, "stream");
    // Shared ownership lets the background task write its result even if the test body has already
    // left.
    auto first = std::make_shared<Sent>();
    auto firstDone = std::make_shared<Event>();
    Spawn([](TunnelServerPtr ts, std::string pull, std::shared_ptr<Sent> out, Signal done) -> awaitable<void> {
      *out = co_await Send(ts, pull);
      done->Fire();
    }(s->ts, pull, first, firstDone));
    // Gives the first pull time to settle into its wait. The writer then sleeps 100 ms, so the
    // data appears after the second pull has taken over.
    co_await SleepFor(20ms);
    Spawn([](ConnPtr t) -> awaitable<void> {
      co_await SleepFor(100ms);
      const std::vector<uint8_t> data = Bytes("after take-over");
      (void)co_await t->Write(data);
      (void)t->CloseWrite();
    }(s->tunnel));
    const auto start = SteadyClock::now();
    Pulled second = ParsePull((co_await Send(s->ts, pull)).out);
    EXPECT_TRUE(firstDone->Fired());
    EXPECT_LT(SteadyClock::now() - start, 3s) << "the first download ended at once";
    Pulled p1 = ParsePull(first->out);
    // The displaced download ends empty and without the trailer, so its client cannot take the
    // switch for the end of the stream.
    EXPECT_EQ(p1.body, "");
    EXPECT_FALSE(p1.eof);
    EXPECT_EQ(second.body, "after take-over");
    EXPECT_TRUE(second.eof);
  });
}

// A download connection whose writes after the head fail part way.
class CutConn final : public Conn {
 public:
  explicit CutConn(std::vector<uint8_t> in) : in_(std::move(in)) {}
  // Once the request is used up, reads time out instead of reporting an end. The client looks
  // silent but present, so the failure under test comes from the write side.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pos_ >= in_.size()) {
      co_await SleepFor(10ms);
      co_return ErrDeadlineExceeded;
    }
    size_t n = std::min(b.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + pos_, n, b.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Counts on the head going out in a single write, which is accepted and not recorded; out
    // therefore holds chunk bytes alone.
    if (writes_++ == 0) co_return b.size();
    // Half the bytes go out before the error: a write of 15 bytes leaves 7. The server cannot tell
    // how much the client received.
    out.insert(out.end(), b.begin(), b.begin() + b.size() / 2);
    co_return SysError("write", std::make_error_code(std::errc::connection_reset));
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<uint8_t> out;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  int writes_ = 0;
};

TEST(HTTPMaskSessions, DownloadCutMidChunkEndsTheSession) {
  RunFor(10s, [&]() -> awaitable<void> {
    auto s = co_await Open(Settings("stream").pullTimeout(2s), false);
    Spawn([](ConnPtr t) -> awaitable<void> {
      const std::vector<uint8_t> data = Bytes("0123456789");
      (void)co_await t->Write(data);
    }(s->tunnel));
    auto cut = std::make_shared<CutConn>(Bytes(Req("GET", "/stream?token=" + s->token, "stream")));
    auto r = co_await s->ts->HandleConn(cut);
    EXPECT_EQ(int(r.outcome), int(HandleOutcome::OutcomeConsumed));
    EXPECT_FALSE(cut->out.empty()) << "part of the chunk went out";
    // Sending the chunk again would repeat the bytes that went out: the session ends.
    EXPECT_FALSE(s->ts->sessionHas(s->token));
    uint8_t b[16];
    // The Sudoku side must learn of the loss too: its read fails instead of waiting for another
    // download.
    auto n = co_await s->tunnel->Read(b);
    EXPECT_FALSE(n);
  });
}

TEST(HTTPMaskSessions, Reaper) {
  // Declared outside the loop so that it outlives the server and its background tasks, which hold
  // a pointer to it.
  FakeClock clock;
  RunFor(10s, [&]() -> awaitable<void> {
    auto s = co_await Open(Settings("stream").pullTimeout(30ms).clock(&clock.clock), false);
    clock.Advance(119s);
    // A real sleep, which does not move the fake clock. It lets the reaper's task run and act on
    // the new time.
    co_await SleepFor(20ms);
    EXPECT_TRUE(s->ts->sessionHas(s->token)) << "119 s idle";
    // Use at 119 s moves the end to 239 s.
    EXPECT_EQ(co_await Upload(s, "1", ""), "HTTP/1.1 200 OK");
    // The clock is now at 121 s, past the first end at 120 s. The reaper has to notice the later
    // use and wait on until 239 s.
    clock.Advance(2s);
    co_await SleepFor(20ms);
    EXPECT_TRUE(s->ts->sessionHas(s->token)) << "used 2 s ago";
    // This brings the clock to 238 s, 119 s after the upload. The next step of 1 s reaches the
    // limit of 120 s exactly, and that is enough to be reaped.
    clock.Advance(117s);
    co_await SleepFor(20ms);
    EXPECT_TRUE(s->ts->sessionHas(s->token)) << "used 119 s ago";
    clock.Advance(1s);
    co_await SleepFor(20ms);
    EXPECT_FALSE(s->ts->sessionHas(s->token)) << "reaped 120 s after its last use";
    uint8_t b[4];
    auto n = co_await s->tunnel->Read(b);
    EXPECT_FALSE(n) << "the Sudoku side sees its pipe end";

    // A download in progress keeps its session.
    auto held = co_await Open(Settings("stream").pullTimeout(2s).clock(&clock.clock), false);
    auto pulled = std::make_shared<Event>();
    Spawn([](std::shared_ptr<Session> h, Signal done) -> awaitable<void> {
      (void)co_await Send(h->ts, Req("GET", "/stream?token=" + h->token, "stream"));
      done->Fire();
    }(held, pulled));
    co_await SleepFor(20ms);
    // Far beyond the idle lifetime, but the pull started above is still waiting, and its session
    // must not be reaped under it.
    clock.Advance(500s);
    co_await SleepFor(20ms);
    EXPECT_TRUE(held->ts->sessionHas(held->token));
    co_await WaitAny(pulled.get());
    (void)co_await Send(held->ts, Req("POST", "/api/v1/upload?token=" + held->token + "&close=1", "stream"));
    co_await SleepFor(20ms);
  });
}

TEST(HTTPMaskSessions, TableIsBounded) {
  RunFor(20s, [&]() -> awaitable<void> {
    for (const bool passThrough : {false, true}) {
      auto ts = NewTunnelServer(Settings("auto").passThrough(passThrough));
      // Holds the tunnel ends until the checks are done, then closes them together.
      std::vector<ConnPtr> ends;
      for (size_t i = 0; i < kMaxSessions; ++i) {
        Sent a = co_await Send(ts, Req("GET", "/session", "poll"));
        EXPECT_EQ(int(a.r.outcome), int(HandleOutcome::OutcomeTunnel));
        ends.push_back(a.r.conn);
      }
      const std::string req = Req("GET", "/session", "poll");
      Sent over = co_await Send(ts, req);
      // The request over the bound adds no session and pushes out none of the existing ones.
      EXPECT_EQ(ts->SessionCount(), kMaxSessions);
      if (passThrough) {
        EXPECT_EQ(int(over.r.outcome), int(HandleOutcome::OutcomePassThrough));
        EXPECT_TRUE(IsHTTPMaskRejected(over.r.conn.get()));
      } else {
        // The refusal is the ordinary 404, so the client is not told that the table is full.
        EXPECT_EQ(over.out, Answer(404, "Not Found", "not found"));
      }
      for (auto& e : ends) (void)e->Close();
    }
  });
}

TEST(HTTPMaskSessions, EarlyHandshake) {
  RunFor(5s, [&]() -> awaitable<void> {
    auto hook = std::make_shared<TunnelServerEarlyHandshake>();
    // Stands in for the real handshake: the payload "hello" is accepted and anything else fails,
    // which gives the test both outcomes.
    hook->Prepare = [](std::vector<uint8_t> payload) -> awaitable<Result<PreparedServerEarlyHandshake>> {
      if (Str(payload) != "hello") co_return NewError("replay detected");
      PreparedServerEarlyHandshake p;
      p.ResponsePayload = Bytes("answer");
      p.UserHash = "0011223344556677";
      p.WrapConn = [](ConnPtr c) -> Result<ConnPtr> { return c; };
      co_return p;
    };
    auto ts = NewTunnelServer(Settings("poll").early(hook));
    const std::string ed = base64::RawURLEncoding.EncodeToString(std::string_view("hello"));
    Sent a = co_await Send(ts, Req("GET", "/session?ed=" + ed, "poll"));
    EXPECT_EQ(int(a.r.outcome), int(HandleOutcome::OutcomeTunnel));
    // The handshake's answer travels in the authorize body, between the token line and the cap
    // line.
    EXPECT_NE(a.out.find("\ned=" + base64::RawURLEncoding.EncodeToString(std::string_view("answer")) +
                         "\ncap=upload-seq"),
              std::string::npos)
        << a.out;
    // WrapConn returned its connection unchanged, so the user hash found here was attached by the
    // server from the prepared result.
    EXPECT_EQ(EarlyHandshakeUserHash(a.r.conn.get()), std::optional<std::string>("0011223344556677"));
    const std::string bad = base64::RawURLEncoding.EncodeToString(std::string_view("again"));
    Sent refused = co_await Send(ts, Req("GET", "/session?ed=" + bad, "poll"));
    // A failed handshake looks like an unknown path, and its error text does not reach the client.
    // A payload that is not base64 at all gets 400 instead, as the next request shows.
    EXPECT_EQ(refused.out, Answer(404, "Not Found", "not found"));
    Sent undecodable = co_await Send(ts, Req("GET", "/session?ed=***", "poll"));
    EXPECT_EQ(undecodable.out, Answer(400, "Bad Request", "bad request"));
    (void)a.r.conn->Close();
  });
}

}  // namespace
}  // namespace engine::transport::sudoku::httpmask
