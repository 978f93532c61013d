#include "core/engine/component/httpserver/httpserver.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/http2/client.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::httpserver {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One loopback server whose every accepted connection is served with the same options. Its
// end waits until every connection it served has ended, so no task outlives the test.
struct Server {
  struct Live {
    int count = 1;  // the accept loop and each connection
    WaitQueue ended;
    void Done() {
      if (--count == 0) ended.NotifyAll();
    }
  };
  using Wrap = std::function<ConnPtr(ConnPtr)>;
  std::shared_ptr<TCPListener> ln;
  std::shared_ptr<Live> live = std::make_shared<Live>();

  // wrap, when given, stands between each accepted connection and the server.
  explicit Server(Handler h, ServeOptions o = {}, Wrap wrap = nullptr, Context ctx = {}) {
    ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
    Spawn(Loop(ln, std::move(h), std::move(o), live, std::move(wrap), std::move(ctx)));
  }
  ~Server() {
    (void)ln->Close();
    EXPECT_TRUE(RunFor(std::chrono::seconds(10), [live = live]() -> awaitable<void> {
      while (live->count > 0) (void)co_await live->ended.Wait();
      // The handlers' own tasks end right behind their sessions.
      for (int i = 0; i < 10; i++) co_await Yield();
    }));
  }
  static awaitable<void> Loop(std::shared_ptr<TCPListener> ln, Handler h, ServeOptions o, std::shared_ptr<Live> live,
                              Wrap wrap, Context ctx) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) break;
      live->count++;
      Spawn([](ConnPtr c, Handler h, ServeOptions o, std::shared_ptr<Live> live, Context ctx) -> awaitable<void> {
        co_await Serve(ctx, c, h, o);
        live->Done();
      }(wrap ? wrap(*c) : *c, h, o, live, ctx));
    }
    live->Done();
  }
  awaitable<ConnPtr> Dial() {
    auto c = co_await DialTCP(Context(), ln->Addr().AddrPortValue());
    EXPECT_TRUE(c.has_value());
    co_return *c;
  }
};

// Reads until the peer ends (or fails) and gives everything read.
awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  uint8_t buf[4096];
  (void)c->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(10));
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// A handler that answers with the whole streamed body it read, or its read error.
awaitable<void> EchoBody(Request& req, ResponseWriter& w) {
  std::string body;
  uint8_t buf[1000];
  for (;;) {
    auto n = co_await req.stream->Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) body = "error: " + n.error().Message();
      break;
    }
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
  w.Write(req.method + " " + req.path + " " + body);
}

// A server configuration with a fresh certificate for "localhost" (null when it cannot be
// made) and a client configuration for it that does not verify.
std::pair<std::shared_ptr<tls::stdtls::Config>, std::shared_ptr<tls::stdtls::Config>> LocalhostTLS() {
  auto ca = zup::interop::dialer::MakeCA("HTTP/2 Test Root");
  zup::interop::dialer::LeafSpec leaf_spec;
  leaf_spec.common_name = "localhost";
  leaf_spec.dns = {"localhost"};
  auto leaf = zup::interop::dialer::MakeCert(leaf_spec, &ca);
  auto pair = tls::stdtls::X509KeyPair(leaf.cert_pem, leaf.key_pem);
  auto client_tls = std::make_shared<tls::stdtls::Config>();
  client_tls->server_name = "localhost";
  client_tls->insecure_skip_verify = true;
  if (!pair) return {nullptr, client_tls};
  auto server_tls = std::make_shared<tls::stdtls::Config>();
  server_tls->certificates = {*pair};
  return {server_tls, client_tls};
}

ServeOptions Streaming() {
  ServeOptions o;
  o.stream_bodies = true;
  o.h2c = true;
  return o;
}

TEST(HttpServer, Http1StreamedBodiesKeepAlive) {
  // Content length, chunked coding with extensions and a trailer, no body, and a request
  // that follows in the same segment: each answered on the one connection.
  Server srv(EchoBody, Streaming());
  std::string got;
  ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto c = co_await srv.Dial();
    std::string reqs =
        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"
        "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)co_await c->Write(Bytes(reqs));
    got = co_await ReadAll(c);
  }));
  EXPECT_NE(got.find("POST /a hello"), std::string::npos) << got;
  EXPECT_NE(got.find("POST /b abcde"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /c "), std::string::npos) << got;
}

// A streaming handler's context ends when its client goes, once the body is read; a client
// that sends its next request meanwhile keeps it (and that request is served).
TEST(HttpServer, Http1StreamedRequestContextFollowsTheClient) {
  struct Case {
    std::string what, send;
    bool close_after;
    std::string want;  // what the client reads
  };
  const Case cases[] = {
      {"GET, then the client goes", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", true, "ended"},
      {"chunked body, then the client goes",
       "POST /wait HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, "ended"},
      {"the next request comes first",
       "GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
       "quick /second"},
  };
  for (const auto& c : cases) {
    int ended = 0;
    std::string seen;
    {
      ServeOptions o;
      o.stream_bodies = true;
      Server srv(
          [&](Request& req, ResponseWriter& w) -> awaitable<void> {
            if (req.path == "/wait") {
              uint8_t buf[16];
              while (true) {
                auto n = co_await req.stream->Read(buf);
                if (!n) break;
              }
              w.WriteHeader(200);
              (void)co_await w.Flush();
              co_await req.ctx.Wait();
              ended++;
              co_return;
            }
            seen += seen.empty() ? "quick" : " " + req.path;
            w.Write(req.path);
          },
          o);
      EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
        ConnPtr conn = co_await srv.Dial();
        (void)co_await conn->Write(Bytes(c.send));
        if (c.close_after) {
          uint8_t buf[512];
          (void)co_await conn->Read(buf);  // the streamed head
          (void)conn->Close();
          for (int i = 0; i < 2000 && ended == 0; i++) co_await SleepFor(std::chrono::milliseconds(5));
          EXPECT_EQ(ended, 1) << c.what;
        } else {
          std::string all = co_await ReadAll(conn);
          EXPECT_NE(all.find("/quick"), std::string::npos) << c.what << ": " << all;
          EXPECT_NE(all.find("/second"), std::string::npos) << c.what << ": " << all;
          EXPECT_EQ(seen, c.want) << c.what;
        }
      })) << c.what;
    }
  }
}

TEST(HttpServer, Http1BodyLeftUnreadEndsConnection) {
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view want;  // in the answer
  };
  const Case cases[] = {
      // The handler reads nothing of a body that has not arrived: the answer says close and
      // the connection ends, so what follows is never taken for a request.
      {"unread", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "Connection: close"},
      // A broken chunk size is a read error of the body.
      {"bad chunk", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "error: http: malformed chunk size"},
      // The peer ends inside a body.
      {"short", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    const bool reads = c.name != "unread";
    Server srv(
        [reads](Request& req, ResponseWriter& w) -> awaitable<void> {
          if (reads) co_return co_await EchoBody(req, w);
          w.Write("first");
        },
        Streaming());
    std::string got;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      auto conn = co_await srv.Dial();
      (void)co_await conn->Write(Bytes(c.request));
      if (c.name == "short") (void)conn->CloseWrite();
      got = co_await ReadAll(conn);
    }));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << c.name;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": one answer only: " << got;
  }
}

// A client that is still sending a body the server has already answered must be able to
// finish sending and read the answer: closing with its bytes unread would reset the
// connection under it (curl then reports the reset instead of the answer).
TEST(HttpServer, Http1AnswerBeforeTheBodyLetsTheClientFinishSending) {
  struct Case {
    std::string_view name;
    ServeOptions opts;
  };
  ServeOptions whole;  // bodies read whole before the handler, at most 100 bytes
  whole.max_body_bytes = 100;
  const Case cases[] = {{"answered by the handler", Streaming()}, {"over the body limit", whole}};
  for (const auto& c : cases) {
    Server srv(
        [](Request&, ResponseWriter& w) -> awaitable<void> {
          w.WriteHeader(413);
          w.Write("too large");
          co_return;
        },
        c.opts);
    std::string got;
    size_t sent_after = 0;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      auto conn = co_await srv.Dial();
      const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
      (void)co_await conn->Write(Bytes(head + std::string(1000, 'b')));
      got = co_await ReadAll(conn);
      // The answer is in and the server has ended its side; the rest of the body still goes.
      const std::string piece(64 * 1024, 'b');
      for (int i = 0; i < 8; i++) {
        auto w = co_await conn->Write(Bytes(piece));
        if (!w) break;
        sent_after += *w;
        co_await SleepFor(std::chrono::milliseconds(5));
      }
      (void)conn->Close();
    }));
    EXPECT_NE(got.find(" 413 "), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(sent_after, 8u * 64 * 1024) << c.name;
  }
}

TEST(HttpServer, HijackKeepsBytesReadPastTheHead) {
  // A client that sends its first frame right behind the upgrade request: the taker reads it
  // first from the hijacked connection.
  Server srv(
      [](Request&, ResponseWriter& w) -> awaitable<void> {
        auto c = w.Hijack();
        if (!c) co_return;
        std::string head = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
        (void)co_await (*c)->Write(Bytes(head));
        uint8_t buf[64];
        auto n = co_await (*c)->Read(buf);
        if (n) (void)co_await (*c)->Write(std::span<const uint8_t>(buf, *n));
        (void)(*c)->Close();
      },
      Streaming());
  std::string got;
  ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto c = co_await srv.Dial();
    (void)co_await c->Write(Bytes("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nearly!"));
    got = co_await ReadAll(c);
  }));
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\nearly!");
}

TEST(HttpServer, VersionsByPrefaceAndSwitches) {
  struct Case {
    std::string_view name;
    bool http1, h2c;
    std::string_view send;
    std::string_view want;  // the answer's start; empty: closed without one
  };
  const std::string preface(kH2Preface);
  const Case cases[] = {
      {"http1 beside h2c", true, true, "GET /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"short request line", true, true, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      // Without cleartext HTTP/2 the preface is a request the HTTP/1 parser refuses.
      {"preface without h2c", true, false, preface, "HTTP/1.1 400"},
      // HTTP/2 only: an HTTP/1 request is closed unanswered.
      {"http1 off", false, true, "GET /p HTTP/1.1\r\nHost: x\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    ServeOptions o = Streaming();
    o.http1 = c.http1;
    o.h2c = c.h2c;
    Server srv(EchoBody, o);
    std::string got;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      auto conn = co_await srv.Dial();
      (void)co_await conn->Write(Bytes(c.send));
      got = co_await ReadAll(conn);
    }));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    if (c.want.empty()) EXPECT_EQ(got, "") << c.name;
  }
}

// On HTTP/2 a streaming handler's context ends when the client resets its stream, and when
// the whole session goes; the other streams of the session go on.
TEST(HttpServer, H2StreamContextFollowsTheClient) {
  int ended = 0;
  Server srv(
      [&](Request& req, ResponseWriter& w) -> awaitable<void> {
        w.WriteHeader(200);
        (void)co_await w.Flush();
        co_await req.ctx.Wait();
        ended++;
      },
      Streaming());
  ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto conn = co_await srv.Dial();
    auto cc = transport::http2::ClientConn::New(conn, {});
    EXPECT_TRUE(cc.has_value());
    auto a = (*cc)->Open({.method = "POST", .scheme = "http", .authority = "x", .path = "/a", .headers = {}, .body = true});
    auto b = (*cc)->Open({.method = "POST", .scheme = "http", .authority = "x", .path = "/b", .headers = {}, .body = true});
    EXPECT_TRUE(a && b);
    Result<void> ha = co_await (*a)->WaitHeaders();
    Result<void> hb = co_await (*b)->WaitHeaders();
    EXPECT_TRUE(ha && hb);
    (*a)->Cancel();
    for (int i = 0; i < 2000 && ended == 0; i++) co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_EQ(ended, 1) << "the reset stream's context";
    co_await SleepFor(std::chrono::milliseconds(20));
    EXPECT_EQ(ended, 1) << "the other stream still runs";
    (*cc)->Close();
    for (int i = 0; i < 2000 && ended < 2; i++) co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_EQ(ended, 2) << "the session's end";
  }));
}

TEST(HttpServer, H2cStreamsBothWaysPastTheWindow) {
  // Two streams at once, each 6 MiB up and echoed back as it arrives: far past the 1 MiB
  // stream window, so the body's window must follow the handler's reads and each flush
  // must wait for the peer.
  Server srv(
      [](Request& req, ResponseWriter& w) -> awaitable<void> {
        w.Header().emplace_back("Content-Type", "application/octet-stream");
        std::vector<uint8_t> buf(40000);
        for (;;) {
          auto n = co_await req.stream->Read(buf);
          if (!n) break;
          w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
          if (!co_await w.Flush()) break;
        }
      },
      Streaming());
  constexpr size_t kTotal = 6u << 20;
  std::vector<std::string> sums(2), want(2);
  ASSERT_TRUE(RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    auto conn = co_await srv.Dial();
    auto cc = transport::http2::ClientConn::New(conn, {});
    EXPECT_TRUE(cc.has_value());
    WaitGroup done;
    for (int i = 0; i < 2; i++) {
      auto st = (*cc)->Open({.method = "POST", .scheme = "http", .authority = "x", .path = "/echo", .body = true});
      EXPECT_TRUE(st.has_value());
      done.Add();
      Spawn([](transport::http2::StreamPtr st, int i, std::string* want) -> awaitable<void> {
        std::vector<uint8_t> chunk(50000);
        SHA256_CTX sha;
        SHA256_Init(&sha);
        for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
          for (size_t k = 0; k < chunk.size(); k++) chunk[k] = static_cast<uint8_t>((sent + k) * (i + 3));
          size_t n = std::min(chunk.size(), kTotal - sent);
          SHA256_Update(&sha, chunk.data(), n);
          if (!co_await st->Write(std::span(chunk.data(), n))) co_return;
        }
        (void)st->CloseWrite();
        uint8_t md[32];
        SHA256_Final(md, &sha);
        *want = std::string(reinterpret_cast<char*>(md), 32);
      }(*st, i, &want[i]));
      Spawn([](transport::http2::StreamPtr st, std::string* sum, WaitGroup* done) -> awaitable<void> {
        SHA256_CTX sha;
        SHA256_Init(&sha);
        if (co_await st->WaitHeaders()) {
          std::vector<uint8_t> buf(30000);
          for (;;) {
            auto n = co_await st->Read(buf);
            if (!n) break;
            SHA256_Update(&sha, buf.data(), *n);
          }
        }
        uint8_t md[32];
        SHA256_Final(md, &sha);
        *sum = std::string(reinterpret_cast<char*>(md), 32);
        done->Done();
      }(*st, &sums[i], &done));
    }
    co_await done.Wait();
    (*cc)->Close();
  }));
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(want[i].empty()) << i;
    EXPECT_EQ(sums[i], want[i]) << "stream " << i;
  }
}

// A connection whose writes stop part way and let other tasks run before the rest goes out,
// as a socket that is full does: the writer's buffer must stay untouched until the call returns.
class HaltingWriter final : public Conn {
 public:
  explicit HaltingWriter(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto keep = c_;
    const size_t half = b.size() / 2;
    if (half > 0) {
      if (auto w = co_await c_->Write(b.first(half)); !w) co_return w;
      for (int i = 0; i < 3; i++) co_await Yield();
    }
    if (auto w = co_await c_->Write(b.subspan(half)); !w) co_return w;
    co_return b.size();
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
};

// Reads the HTTP/2 frame heads in what passes through it one way (a client's connection preface
// first) and keeps the longest DATA payload.
class DataFrameLengths {
 public:
  explicit DataFrameLengths(size_t preface) : skip_(preface) {}
  void Take(std::span<const uint8_t> b) {
    while (!b.empty()) {
      if (skip_ > 0) {
        const size_t n = std::min(skip_, b.size());
        skip_ -= n;
        b = b.subspan(n);
        continue;
      }
      head_[got_++] = b[0];
      b = b.subspan(1);
      if (got_ < 9) continue;
      got_ = 0;
      skip_ = size_t(head_[0]) << 16 | size_t(head_[1]) << 8 | head_[2];
      if (head_[3] == 0) longest = std::max(longest, skip_);
    }
  }
  size_t longest = 0;

 private:
  size_t skip_;
  uint8_t head_[9] = {};
  size_t got_ = 0;
};

// What a connection writes and reads goes through a frame reader each way.
class FrameWatch final : public Conn {
 public:
  FrameWatch(ConnPtr c, DataFrameLengths* out, DataFrameLengths* in) : c_(std::move(c)), out_(out), in_(in) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto keep = c_;
    auto n = co_await c_->Read(b);
    if (n) in_->Take(b.first(*n));
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto keep = c_;
    auto n = co_await c_->Write(b);
    if (n) out_->Take(b.first(*n));
    co_return n;
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  DataFrameLengths *out_, *in_;
};

// Several streams of one connection send and echo at once: the task that finds nobody writing
// writes for every stream, the others hand their bytes over, and writes the windows hold go
// out later from the connection's own writer, on the client and on the server. Each stream's
// bytes must come back whole and in order (byte k of stream i is (k * 7 + i * 13) mod 253),
// though both sides overwrite their buffers as soon as a write returns. Over TLS both sides
// take DATA from the decrypted records straight into a waiting reader's buffer, in part when
// the frame is larger than the room left (readers of 7000 and 30000 bytes, or of one byte).
// With frames of 64 KiB both ways, a writer that sends its own frames over TLS has the
// payloads of a record or more sealed from its buffer, and the frames stay within both the
// advertised size (checked on the wire without TLS).
TEST(HttpServer, H2cStreamsShareTheWriter) {
  struct Case {
    std::string name;
    int streams;
    size_t write, total;
    uint32_t window;  // each stream's window on both sides; zero: the defaults
    bool halting;     // both sides' connection writes stop part way (HaltingWriter)
    bool tls = false;  // HTTP/2 over TLS (the halting writes beneath it)
    size_t read = 7000, echo_read = 30000;  // the client's and the server's read buffers
    uint32_t frame = 0;  // the largest frame both sides take and send; zero: 16384
    bool lockstep = false;  // each write waits for its echo: no later write takes held bytes
    bool whole = false;     // the server echoes only whole writes: nothing it sends flushes held bytes
  };
  const std::vector<Case> cases = {
      {"one stream, writes past one write of the session", 1, 100000, 1u << 20, 0, false},
      {"eight streams, small writes", 8, 1000, 100000, 0, false},
      {"eight streams, writes that stop part way", 8, 3000, 100000, 0, true},
      {"four streams, windows of one frame", 4, 40000, 300000, 16384, false},
      {"three streams, windows smaller than a frame, writes that stop part way", 3, 20000, 100000, 5000, true},
      {"TLS, one stream, writes past one write of the session", 1, 100000, 1u << 20, 0, false, true},
      {"TLS, eight streams, writes that stop part way", 8, 3000, 100000, 0, true, true},
      {"TLS, four streams, windows of one frame", 4, 40000, 300000, 16384, false, true},
      {"TLS, one stream, windows of one frame", 1, 40000, 300000, 16384, false, true},
      {"TLS, one stream, windows smaller than a frame, writes that stop part way", 1, 20000, 100000, 5000, true, true},
      {"TLS, two streams, readers of one byte", 2, 5000, 6000, 0, false, true, 1, 1},
      {"TLS, three streams, readers larger than the writes", 3, 20000, 200000, 0, true, true, 70000, 70000},
      {"frames of 64 KiB, one stream, writes past one frame", 1, 100000, 1u << 20, 0, false, false, 70000, 70000, 65536},
      {"frames of 64 KiB, windows smaller than a frame", 2, 65536, 300000, 20000, true, false, 70000, 70000, 65536},
      {"TLS, frames of 64 KiB, one stream, writes past one frame", 1, 100000, 1u << 20, 0, false, true, 70000, 70000,
       65536},
      {"TLS, frames of 64 KiB, writes of a record and a byte that stop part way", 3, 16385, 200000, 0, true, true, 7000,
       16384, 65536},
      {"TLS, frames of 64 KiB, writes a byte short of a record", 2, 16383, 100000, 0, false, true, 70000, 16383, 65536},
      {"TLS, frames of 64 KiB, windows smaller than a frame", 2, 65536, 300000, 20000, true, true, 70000, 70000, 65536},
      {"TLS, frames of 64 KiB, each write waits for its echo", 2, 40000, 400000, 0, false, true, 70000, 70000, 65536,
       true},
      {"TLS, frames of 64 KiB, each write waits for its echo of the whole write", 1, 40000, 200000, 0, false, true,
       70000, 40000, 65536, true, true},
  };
  auto [server_tls, client_tls] = LocalhostTLS();
  ASSERT_TRUE(server_tls);
  auto byte = [](size_t k, int i) { return static_cast<uint8_t>((k * 7 + size_t(i) * 13) % 253); };
  for (const auto& c : cases) {
    ServeOptions o = Streaming();
    o.h2_stream_window = c.window;
    o.h2_max_frame_size = c.frame;
    Server::Wrap wrap;
    if (c.tls) {
      wrap = [&c, server_tls](ConnPtr raw) -> ConnPtr {
        if (c.halting) raw = std::make_shared<HaltingWriter>(raw);
        return *tls::stdtls::Server(raw, server_tls);
      };
    } else if (c.halting) {
      wrap = [](ConnPtr c) -> ConnPtr { return std::make_shared<HaltingWriter>(c); };
    }
    Server srv(
        [&c](Request& req, ResponseWriter& w) -> awaitable<void> {
          w.WriteHeader(200);
          std::vector<uint8_t> buf(c.echo_read);
          for (;;) {
            size_t have = 0;
            bool ended = false;
            do {
              auto n = co_await req.stream->Read(std::span(buf).subspan(have));
              if (!n) {
                ended = true;
                break;
              }
              have += *n;
            } while (c.whole && have < c.write);
            if (have > 0 && !co_await w.WriteFlush(std::span(buf).first(have))) break;
            if (ended) break;
            std::fill(buf.begin(), buf.end(), uint8_t{0xee});
          }
        },
        o, wrap);
    std::vector<size_t> good(c.streams, 0), got(c.streams, 0);
    DataFrameLengths sent(24), received(0);
    ASSERT_TRUE(RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
      transport::http2::ClientOptions co;
      if (c.window > 0) co.stream_window = c.window;
      co.max_frame_size = c.frame;
      ConnPtr conn = co_await srv.Dial();
      if (!c.tls) conn = std::make_shared<FrameWatch>(conn, &sent, &received);
      if (c.halting) conn = std::make_shared<HaltingWriter>(conn);
      if (c.tls) conn = *tls::stdtls::Client(conn, client_tls);
      auto cc = transport::http2::ClientConn::New(conn, co);
      EXPECT_TRUE(cc.has_value());
      if (!cc) co_return;
      WaitGroup done;
      for (int i = 0; i < c.streams; i++) {
        auto st = (*cc)->Open({.method = "POST", .scheme = "http", .authority = "x", .path = "/", .body = true});
        EXPECT_TRUE(st.has_value());
        if (!st) continue;
        done.Add(2);
        Spawn([](transport::http2::StreamPtr st, int i, const Case* c, decltype(byte) byte, const size_t* got,
                 WaitGroup* done) -> awaitable<void> {
          std::vector<uint8_t> chunk(c->write);
          for (size_t sent = 0; sent < c->total;) {
            const size_t n = std::min(chunk.size(), c->total - sent);
            for (size_t k = 0; k < n; k++) chunk[k] = byte(sent + k, i);
            if (!co_await st->Write(std::span(chunk).first(n))) break;
            std::fill(chunk.begin(), chunk.end(), uint8_t{0xee});
            sent += n;
            while (c->lockstep && *got < sent && !st->Ended()) co_await Yield();
          }
          (void)st->CloseWrite();
          done->Done();
        }(*st, i, &c, byte, &got[i], &done));
        Spawn([](transport::http2::StreamPtr st, int i, decltype(byte) byte, size_t* good, size_t* got,
                 size_t read, WaitGroup* done) -> awaitable<void> {
          if (co_await st->WaitHeaders()) {
            std::vector<uint8_t> buf(read);
            for (;;) {
              auto n = co_await st->Read(buf);
              if (!n) break;
              for (size_t k = 0; k < *n; k++, ++*got)
                if (*good == *got && buf[k] == byte(*got, i)) ++*good;
            }
          }
          done->Done();
        }(*st, i, byte, &good[i], &got[i], c.read, &done));
      }
      co_await done.Wait();
      (*cc)->Close();
    })) << c.name;
    for (int i = 0; i < c.streams; i++) {
      EXPECT_EQ(got[i], c.total) << c.name << ", stream " << i;
      EXPECT_EQ(good[i], c.total) << c.name << ", stream " << i << ": the first wrong byte";
    }
    if (!c.tls) {
      // Frames stay within the advertised size both ways, and fill more than HTTP/2's default
      // where both sides take more and the windows allow it.
      const size_t most = c.frame > 0 ? c.frame : 16384;
      EXPECT_LE(sent.longest, most) << c.name;
      EXPECT_LE(received.longest, most) << c.name;
      if (c.frame > 16384 && c.window == 0) {
        EXPECT_GT(sent.longest, 16384u) << c.name;
        EXPECT_GT(received.longest, 16384u) << c.name;
      }
    }
  }
}

// The bytes of a stream's reply in the order written: byte k of write w is (w * 31 + k) mod 251.
std::string Pattern(size_t write, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>((write * 31 + k) % 251);
  return s;
}

// Reads a response body to its end with the client of the tests.
awaitable<std::string> ReadBody(transport::http2::StreamPtr st) {
  std::string got;
  if (!co_await st->WaitHeaders()) co_return got;
  std::vector<uint8_t> buf(20000);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// Over TLS the read of a connection's only stream waits on the connection itself once the
// reading task has handed it bytes. Such a read, on either side, still ends when its stream
// ends from elsewhere (the client's Cancel, the handler's body Close, the end of the server's
// context), and the connection then carries the next stream as before.
TEST(HttpServer, H2ReadsWaitingOnTheConnectionEndWithTheirStream) {
  enum class End { kClientCancel, kBodyClose, kServerContext };
  struct Case {
    std::string name;
    End end;
    std::string first_reply;  // what the first stream's client read gets before its end
  };
  const std::vector<Case> cases = {
      {"the client cancels its stream", End::kClientCancel, "hello"},
      {"the handler closes the body", End::kBodyClose, "hello | ended"},
      {"the server's context ends", End::kServerContext, "hello | ended"},
  };
  auto [server_tls, client_tls] = LocalhostTLS();
  ASSERT_TRUE(server_tls);
  // Many turns of the loop: a read that waits on its connection is waiting by then.
  auto later = [](std::function<void()> f) {
    Spawn([](std::function<void()> f) -> awaitable<void> {
      for (int i = 0; i < 50; i++) co_await Yield();
      f();
    }(std::move(f)));
  };
  for (const auto& c : cases) {
    auto [server_ctx, cancel_server] = WithCancel(Context());
    int served = 0;
    std::vector<std::string> second_reads;  // the handlers' second reads: bytes, or how they ended
    Server srv(
        [&](Request& req, ResponseWriter& w) -> awaitable<void> {
          const bool first = served++ == 0;
          w.WriteHeader(200);
          std::vector<uint8_t> buf(1000);
          auto n = co_await req.stream->Read(buf);
          if (!n || !co_await w.WriteFlush(std::span(buf).first(*n))) co_return;
          if (first && c.end == End::kBodyClose) later([body = req.stream] { body->Close(); });
          if (first && c.end == End::kServerContext) later(cancel_server);
          auto m = co_await req.stream->Read(buf);
          second_reads.push_back(m ? "bytes" : m.error().Message());
          w.Write(m ? " | bytes" : " | ended");
        },
        Streaming(), [server_tls](ConnPtr raw) -> ConnPtr { return *tls::stdtls::Server(raw, server_tls); },
        server_ctx);
    std::string first_got, next_got;
    Error first_end;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      auto cc = transport::http2::ClientConn::New(*tls::stdtls::Client(co_await srv.Dial(), client_tls), {});
      EXPECT_TRUE(cc.has_value());
      if (!cc) co_return;
      auto st = (*cc)->Open({.method = "POST", .scheme = "https", .authority = "x", .path = "/", .headers = {}, .body = true});
      EXPECT_TRUE(st.has_value());
      if (!st) co_return;
      EXPECT_TRUE(co_await (*st)->Write(Bytes("hello")));
      EXPECT_TRUE(co_await (*st)->WaitHeaders());
      if (c.end == End::kClientCancel) later([st = *st] { st->Cancel(); });
      std::vector<uint8_t> buf(1000);
      for (;;) {
        auto n = co_await (*st)->Read(buf);
        if (!n) {
          first_end = n.error();
          break;
        }
        first_got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      if (c.end == End::kServerContext) {
        (*cc)->Close();
        co_return;
      }
      // The same connection, a stream that ends as streams do.
      auto next = (*cc)->Open({.method = "POST", .scheme = "https", .authority = "x", .path = "/", .headers = {}, .body = true});
      EXPECT_TRUE(next.has_value());
      if (!next) co_return;
      EXPECT_TRUE(co_await (*next)->Write(Bytes("again")));
      EXPECT_TRUE((*next)->CloseWrite());
      next_got = co_await ReadBody(*next);
      (*cc)->Close();
    })) << c.name;
    EXPECT_EQ(first_got, c.first_reply) << c.name;
    if (c.end == End::kClientCancel) {
      EXPECT_TRUE(Is(first_end, ErrClosedPipe)) << c.name << ": " << first_end.Message();
    } else {
      EXPECT_TRUE(Is(first_end, ErrEOF)) << c.name << ": " << first_end.Message();
      ASSERT_FALSE(second_reads.empty()) << c.name;
      EXPECT_NE(second_reads[0], "bytes") << c.name;
    }
    if (c.end != End::kServerContext) EXPECT_EQ(next_got, "again | ended") << c.name;
    cancel_server();
  }
}

// WriteFlush on HTTP/2 lends the caller's buffer to the session: each call has to return
// only once every byte is taken (the handler overwrites its buffer right after), and bytes
// held by Write before it go out first. Sizes around a frame (16384) and past one write of
// the session (64 KiB).
TEST(HttpServer, H2WriteFlushTakesTheBytesInOrder) {
  struct Step {
    size_t n;
    bool lend;  // WriteFlush; else Write, flushed only by the next step
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one byte", {{1, true}}},
      {"a frame and one byte more", {{16384, true}, {16385, true}}},
      {"past one write", {{200000, true}, {70000, true}}},
      {"held bytes first", {{1000, false}, {50000, true}, {3, false}, {16384, true}}},
      {"held bytes past a frame", {{40000, false}, {90000, true}}},
  };
  for (const auto& c : cases) {
    Server srv(
        [&](Request&, ResponseWriter& w) -> awaitable<void> {
          w.WriteHeader(200);
          std::vector<uint8_t> buf;
          for (size_t i = 0; i < c.steps.size(); i++) {
            const std::string want = Pattern(i, c.steps[i].n);
            if (!c.steps[i].lend) {
              w.Write(want);
              continue;
            }
            buf.assign(want.begin(), want.end());
            if (!co_await w.WriteFlush(buf)) co_return;
            std::fill(buf.begin(), buf.end(), uint8_t{0xee});
          }
        },
        Streaming());
    std::string got;
    ASSERT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
      auto cc = transport::http2::ClientConn::New(co_await srv.Dial(), {});
      EXPECT_TRUE(cc.has_value());
      auto st = (*cc)->Open({.method = "GET", .scheme = "http", .authority = "x", .path = "/", .headers = {}});
      EXPECT_TRUE(st.has_value());
      if (st) got = co_await ReadBody(*st);
      (*cc)->Close();
    })) << c.name;
    std::string want;
    for (size_t i = 0; i < c.steps.size(); i++) want += Pattern(i, c.steps[i].n);
    EXPECT_EQ(got.size(), want.size()) << c.name;
    EXPECT_TRUE(got == want) << c.name;
  }
}

// A WriteFlush that gives up (the write time limit, the peer's window closed) keeps what the
// session did not take, in front of later bytes: the peer reads the whole reply in order,
// though the handler's buffer was overwritten when the call returned.
TEST(HttpServer, H2WriteFlushEndedEarlyKeepsTheRest) {
  ServeOptions o = Streaming();
  o.write_timeout = std::chrono::milliseconds(200);
  bool gave_up = false;
  WaitQueue gave_up_wq;
  const std::string first = Pattern(0, 300000), tail = Pattern(1, 5000);
  Server srv(
      [&](Request&, ResponseWriter& w) -> awaitable<void> {
        w.WriteHeader(200);
        std::vector<uint8_t> buf(first.begin(), first.end());
        auto r = co_await w.WriteFlush(buf);
        EXPECT_FALSE(r) << "the client reads nothing yet: its stream window holds";
        gave_up = !r;
        gave_up_wq.NotifyAll();
        std::fill(buf.begin(), buf.end(), uint8_t{0xee});
        w.Write(tail);
      },
      o);
  std::string got;
  ASSERT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto cc = transport::http2::ClientConn::New(co_await srv.Dial(), {.stream_window = 65535, .connection_window = 1u << 20});
    EXPECT_TRUE(cc.has_value());
    auto st = (*cc)->Open({.method = "GET", .scheme = "http", .authority = "x", .path = "/", .headers = {}});
    EXPECT_TRUE(st.has_value());
    auto [wait, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
    while (!gave_up) {
      if (!co_await gave_up_wq.Wait(wait)) break;
    }
    cancel();
    if (st) got = co_await ReadBody(*st);
    (*cc)->Close();
  }));
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(got.size(), first.size() + tail.size());
  EXPECT_TRUE(got == first + tail);
}

TEST(HttpServer, IdleConnectionsEnd) {
  // No request within the idle limit ends an HTTP/1 connection and an HTTP/2 session alike.
  for (bool h2 : {false, true}) {
    ServeOptions o = Streaming();
    o.head_timeout = std::chrono::milliseconds(300);
    Server srv(EchoBody, o);
    bool ended = false;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      auto conn = co_await srv.Dial();
      if (h2) (void)co_await conn->Write(Bytes(kH2Preface));
      auto start = SteadyClock::now();
      (void)co_await ReadAll(conn);
      ended = SteadyClock::now() - start < std::chrono::seconds(5);
    }));
    EXPECT_TRUE(ended) << (h2 ? "h2" : "http1");
  }
}

}  // namespace
}  // namespace engine::component::httpserver
