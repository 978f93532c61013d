// mekya ours against ours over loopback: streams over HTTP/2 with TLS, HTTP/1.1 with TLS
// (the second attempt on the connection the first one parked) and HTTP/2 by prior knowledge;
// the round tripper's pool and refusals; the client session's request sizes, write delay and
// polling; the server's answers, pre-emption, size limit, the 2,000-byte session reads,
// session reclaim and Close joining errors.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/transport/mekya/client.h"
#include "core/engine/transport/mekya/server.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::mekya {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace stdtls = component::tls::stdtls;

struct MekyaPki {
  idl::TestCert ca = idl::MakeCA("mekya Test Root");
  idl::TestCert leaf = idl::MakeCert(idl::LeafSpec{.common_name = "srv", .dns = {"localhost"}}, &ca);
};
const MekyaPki& Pki() {
  static const MekyaPki* p = new MekyaPki();
  return *p;
}

enum class Front { kTLS, kTLSH1Only, kClear };

// The outer listener of a server: TCP, with TLS offering the given protocols.
Result<common::net::ListenerPtr> Outer(Front f) {
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!tl) return tl.error();
  auto l = common::net::NewTCPListener(std::move(*tl));
  if (f == Front::kClear) return l;
  auto cfg = std::make_shared<stdtls::Config>();
  auto kp = stdtls::X509KeyPair(Pki().leaf.cert_pem + Pki().ca.cert_pem, Pki().leaf.key_pem);
  if (!kp) return kp.error();
  cfg->certificates.push_back(*kp);
  cfg->next_protos = f == Front::kTLS ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
  std::shared_ptr<const stdtls::Config> c = cfg;
  return common::net::NewHandleContextListener(
      Context(), l,
      [c](Context ctx, ConnPtr raw) -> awaitable<Result<ConnPtr>> {
        auto t = co_await stdtls::ServerTLS(ctx, raw, c);
        if (!t) co_return t.error();
        co_return ConnPtr(*t);
      },
      nullptr);
}

// The client's dial: TCP, then TLS offering h2 and http/1.1 unless clear.
awaitable<Result<ConnPtr>> DialServer(NetAddr server, bool tls, int* dials, Context ctx) {
  if (dials) (*dials)++;
  auto c = co_await DialTCP(ctx, server.AddrPortValue());
  if (!c) co_return c.error();
  if (!tls) co_return ConnPtr(*c);
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->server_name = "localhost";
  cfg->next_protos = {"h2", "http/1.1"};
  auto pool = std::make_shared<stdtls::CertPool>();
  pool->AppendCertsFromPEM(Pki().ca.cert_pem);
  cfg->root_cas = pool;
  auto t = co_await stdtls::ClientTLS(ctx, *c, cfg);
  if (!t) co_return t.error();
  co_return ConnPtr(*t);
}

DialFunc DialTo(NetAddr server, bool tls, int* dials = nullptr) {
  return [server, tls, dials](Context ctx) { return DialServer(server, tls, dials, std::move(ctx)); };
}

DialHook ClearHook(NetAddr server) {
  return [server](Context ctx, const std::string&) { return DialServer(server, false, nullptr, std::move(ctx)); };
}

awaitable<void> EchoAccepted(ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](engine::ConnPtr c) -> awaitable<void> {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        if (!co_await c->Write(std::span(buf).first(*n))) break;
      }
      (void)c->Close();
    }(*c));
  }
}

awaitable<bool> EchoThrough(engine::ConnPtr c, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(i * 13 + i / 511);
  Spawn([](engine::ConnPtr c, std::vector<uint8_t> out) -> awaitable<void> { (void)co_await c->Write(out); }(c, out));
  std::vector<uint8_t> in(size);
  (void)c->SetReadDeadline(SteadyClock::now() + 20s);
  auto r = co_await ReadFull(*c, in);
  co_return r && in == out;
}

Config Fast() {
  Config cfg;
  cfg.KCP.TTI = 10;
  cfg.PollingIntervalInitial = 20;
  cfg.MaxWriteDelay = 5;
  cfg.MaxWriteDurationMs = 1000;
  cfg.PacketWritingBuffer = 512;
  return cfg;
}

std::string URLOf(const ListenerPtr& l) { return "https://localhost:" + std::to_string(l->Addr().Port()) + "/mekya"; }

void RunCase(std::function<awaitable<void>()> fn, Duration limit = 30s) { ASSERT_TRUE(RunFor(limit, std::move(fn))); }

#define CO_ASSERT_TRUE(c)      \
  do {                         \
    const bool ok_ = bool(c);  \
    EXPECT_TRUE(ok_) << #c;    \
    if (!ok_) co_return;       \
  } while (0)

TEST(Mekya, StreamsOverEachFront) {
  struct Case {
    const char* name;
    Front front;
    bool tls;
    bool h1;
  };
  const Case cases[] = {
      {"h2 over tls", Front::kTLS, true, false},
      {"http/1.1 over tls", Front::kTLSH1Only, true, true},
      {"h2c by prior knowledge", Front::kClear, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCase([&]() -> awaitable<void> {
      auto outer = Outer(c.front);
      CO_ASSERT_TRUE(outer);
      auto l = Listener::Listen(Context(), *outer, Fast());
      CO_ASSERT_TRUE(l);
      Spawn(EchoAccepted(*l));
      Config cc = Fast();
      cc.URL = URLOf(*l);
      auto client = Client::New(Context(), DialTo((*l)->Addr(), c.tls), cc);
      CO_ASSERT_TRUE(client);
      for (int i = 0; i < 2; i++) {
        auto conn = co_await (*client)->Dial(Context());
        CO_ASSERT_TRUE(conn);
        EXPECT_TRUE(co_await EchoThrough(*conn, 64 * 1024));
        EXPECT_TRUE((*conn)->RemoteAddr().IsIP());
        (void)(*conn)->Close();
      }
      const std::string addr = "localhost:" + std::to_string((*l)->Addr().Port());
      EXPECT_EQ((*client)->RoundTripperForTest()->KnownH1(addr), c.h1);
      EXPECT_EQ((*l)->Sessions(), 2u) << "two dials, two session ids";
      (*client)->Close();
      EXPECT_TRUE(co_await (*l)->Close());
    });
  }
}

// One request through the round tripper, its status and the records of its body.
struct Answer {
  int status = 0;
  std::string text;
  std::vector<std::vector<uint8_t>> records;
};
awaitable<Result<Answer>> Post(RoundTripper& rt, const std::string& url, std::string session, std::vector<uint8_t> body,
                               bool raw = false, bool headOnly = false) {
  Request req;
  req.url = url;
  if (!session.empty()) req.headers.push_back({std::string(kSessionHeader), session});
  req.body = std::move(body);
  auto r = co_await rt.RoundTrip(Context(), req);
  if (!r) co_return r.error();
  Answer a;
  a.status = r->status;
  std::vector<uint8_t> all, buf(4096);
  for (; !headOnly;) {
    auto n = co_await r->body->Read(buf);
    if (!n) break;
    all.insert(all.end(), buf.begin(), buf.begin() + long(*n));
  }
  r->body->Close();
  if (raw || a.status != 200) {
    a.text.assign(all.begin(), all.end());
  } else {
    (void)ParseBundles(all, [&](std::span<const uint8_t> d) { a.records.emplace_back(d.begin(), d.end()); });
  }
  co_return a;
}

TEST(Mekya, RoundTripperALPN) {
  RunCase([&]() -> awaitable<void> {
    // A server that chose http/1.1: two attempts, one dial; the parked connection serves the
    // second; later requests go straight to HTTP/1.1.
    auto outer = Outer(Front::kTLSH1Only);
    CO_ASSERT_TRUE(outer);
    Config sc = Fast();
    sc.MaxWriteDurationMs = 10;
    auto l = Listener::Listen(Context(), *outer, sc);
    CO_ASSERT_TRUE(l);
    int dials = 0;
    auto rt = ALPNAwareRoundTripper::New(DialTo((*l)->Addr(), true, &dials), 0);
    const std::string url = URLOf(*l);
    auto a = co_await Post(*rt, url, "AAAAAAAAAAAAAAAAAAAAAA", std::vector<uint8_t>());
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(rt->Attempts(), 2u);
    EXPECT_EQ(dials, 1);
    EXPECT_EQ(rt->Parked(), 0u);
    auto b = co_await Post(*rt, url, "AAAAAAAAAAAAAAAAAAAAAA", std::vector<uint8_t>());
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(rt->Attempts(), 3u);
    EXPECT_EQ(dials, 2) << "one request per HTTP/1.1 connection";
    rt->Close();
    (void)co_await (*l)->Close();

    // A server that chose h2: one attempt, nothing parked, and the connection is kept.
    auto outer2 = Outer(Front::kTLS);
    CO_ASSERT_TRUE(outer2);
    auto l2 = Listener::Listen(Context(), *outer2, sc);
    CO_ASSERT_TRUE(l2);
    dials = 0;
    auto rt2 = ALPNAwareRoundTripper::New(DialTo((*l2)->Addr(), true, &dials), 3);
    for (size_t i = 0; i < 4; i++) {
      auto r = co_await Post(*rt2, URLOf(*l2), "", std::vector<uint8_t>());
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(PoolNextForTest(*rt2->H2()), (i + 1) % 3) << "transports 0, 1, 2, 0 in turn";
    }
    EXPECT_EQ(rt2->Attempts(), 4u);
    EXPECT_EQ(rt2->Parked(), 0u);
    EXPECT_EQ(dials, 3) << "one connection per pooled transport";

    // An http URL is refused before any dial.
    auto h = co_await Post(*rt2, "http://localhost/", "", std::vector<uint8_t>());
    CO_ASSERT_TRUE(!h);
    EXPECT_EQ(h.error().Message(), "mekya: unsupported url scheme \"http\"");
    EXPECT_EQ(dials, 3);
    rt2->Close();
    auto closed = co_await Post(*rt2, URLOf(*l2), "", std::vector<uint8_t>());
    EXPECT_FALSE(closed) << "after Close every dial hook fails";
    (void)co_await (*l2)->Close();
  });
}

TEST(Mekya, ParkedConnectionExpires) {
  RunCase([&]() -> awaitable<void> {
    auto outer = Outer(Front::kTLSH1Only);
    CO_ASSERT_TRUE(outer);
    auto l = Listener::Listen(Context(), *outer, Fast());
    CO_ASSERT_TRUE(l);
    int dials = 0;
    auto rt = ALPNAwareRoundTripper::New(DialTo((*l)->Addr(), true, &dials), 0);
    rt->SetParkTimeForTest(50ms);
    const std::string addr = "localhost:1";
    // Dialled for HTTP/2, answered with HTTP/1.1: parked, and the address is known.
    auto h2 = co_await rt->DialForTest(Context(), addr, true);
    CO_ASSERT_TRUE(!h2);
    EXPECT_EQ(h2.error().Message(), "mekya: incorrect ALPN negotiated, try again");
    EXPECT_EQ(rt->Parked(), 1u);
    EXPECT_TRUE(rt->KnownH1(addr));
    // The HTTP/2 side now contradicts what is known: the marker without a dial.
    auto again = co_await rt->DialForTest(Context(), addr, true);
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(dials, 1);
    // Unclaimed past its time it is closed; the claim finds nothing and dials anew.
    co_await SleepFor(200ms);
    auto h1 = co_await rt->DialForTest(Context(), addr, false);
    CO_ASSERT_TRUE(h1);
    EXPECT_EQ(dials, 2);
    (void)(*h1)->Close();
    // Claimed in time, the parked connection is the one returned.
    rt->SetParkTimeForTest(10s);
    const std::string other = "localhost:2";
    (void)co_await rt->DialForTest(Context(), other, true);
    auto claimed = co_await rt->DialForTest(Context(), other, false);
    CO_ASSERT_TRUE(claimed);
    EXPECT_EQ(dials, 3);
    (void)(*claimed)->Close();
    rt->Close();
    auto after = co_await rt->DialForTest(Context(), other, false);
    CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().Message(), "use of closed network connection");
    (void)co_await (*l)->Close();
  });
}

// A round tripper that records each request body and answers nothing.
class RecordingRT final : public RoundTripper {
 public:
  awaitable<Result<Response>> RoundTrip(Context, const Request& req) override {
    bodies.push_back(req.body);
    times.push_back(SteadyClock::now());
    co_return NewError("recorded");
  }
  void Close() override {}
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<SteadyTime> times;
};

// Waits until done() holds, at most 10 s (a loaded machine may take its time).
awaitable<void> Until(std::function<bool()> done) {
  const auto limit = SteadyClock::now() + 10s;
  while (!done() && SteadyClock::now() < limit) co_await SleepFor(5ms);
}

TEST(Mekya, ClientSessionRequests) {
  RunCase([&]() -> awaitable<void> {
    // max-request-size 3000: three 1350-byte datagrams make 2704 bytes, then 1352.
    auto rt = std::make_shared<RecordingRT>();
    Config cfg;
    cfg.MaxRequestSize = 3000;
    cfg.MaxWriteDelay = 30;
    cfg.PollingIntervalInitial = 2000;
    auto s = std::make_shared<ClientSession>(Context(), "id", rt, "https://h/", cfg);
    std::vector<uint8_t> d(1350, 9);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(co_await s->Write(d));
    s->Start();
    std::function<bool()> two = [&] { return rt->bodies.size() >= 2; };
    co_await Until(two);
    CO_ASSERT_TRUE(rt->bodies.size() >= 2);
    EXPECT_EQ(rt->bodies[0].size(), 2704u);
    EXPECT_EQ(rt->bodies[1].size(), 1352u);
    EXPECT_EQ(rt->bodies[0][0], 0x05);
    EXPECT_EQ(rt->bodies[0][1], 0x46);
    (void)s->Close();

    // The first datagram arms max-write-delay: what comes before it fires rides along.
    auto rt2 = std::make_shared<RecordingRT>();
    cfg.MaxRequestSize = 0;
    cfg.MaxWriteDelay = 3000;
    auto s2 = std::make_shared<ClientSession>(Context(), "id2", rt2, "https://h/", cfg);
    s2->Start();
    std::vector<uint8_t> small(10, 1);
    EXPECT_TRUE(co_await s2->Write(small));
    co_await SleepFor(50ms);
    EXPECT_TRUE(rt2->bodies.empty()) << "the write delay holds the request";
    EXPECT_TRUE(co_await s2->Write(small));
    std::function<bool()> sent = [&] { return !rt2->bodies.empty(); };
    co_await Until(sent);
    CO_ASSERT_TRUE(!rt2->bodies.empty());
    EXPECT_EQ(rt2->bodies[0].size(), 24u) << "both datagrams in one request";
    (void)s2->Close();

    // Nothing to send: empty requests every polling interval, never faster than 50 ms.
    struct Poll {
      int64_t interval;
      Duration least;
    };
    const std::vector<Poll> polls{Poll{100, 100ms}, Poll{0, 50ms}};
    for (Poll p : polls) {
      auto rt3 = std::make_shared<RecordingRT>();
      Config pc;
      pc.PollingIntervalInitial = p.interval;
      auto s3 = std::make_shared<ClientSession>(Context(), "id3", rt3, "https://h/", pc);
      s3->Start();
      std::function<bool()> three = [&] { return rt3->bodies.size() >= 3; };
      co_await Until(three);
      (void)s3->Close();
      EXPECT_GE(rt3->bodies.size(), 3u);
      for (const auto& b : rt3->bodies) EXPECT_TRUE(b.empty());
      for (size_t i = 1; i < rt3->times.size(); i++)
        EXPECT_GE(rt3->times[i] - rt3->times[i - 1], p.least - 5ms) << "interval " << p.interval;
    }
  });
}

// mKCP datagrams built by hand for the server: a data segment of the given payload size.
std::vector<uint8_t> KcpDatagram(const mkcp::Config& cfg, uint16_t conv, size_t payload) {
  auto sec = *mkcp::NewSecurity(cfg);
  mkcp::PacketWriter w(sec, mkcp::NewPacketHeader(cfg.Header), nullptr);
  std::vector<uint8_t> p(payload, 0x33);
  mkcp::Segment s;
  s.kind = mkcp::SegmentKind::kData;
  s.cmd = mkcp::kCmdData;
  s.conv = conv;
  s.payload = p;
  std::vector<uint8_t> d;
  w.Build(s, d);
  return d;
}

std::vector<uint8_t> Records(std::initializer_list<std::vector<uint8_t>> ds) {
  std::vector<uint8_t> body;
  for (const auto& d : ds) (void)WritePacketBundle(body, d);
  return body;
}

// The server's answers and limits, driven by hand-built bodies over h2c.
TEST(Mekya, ServerAnswersAndLimits) {
  RunCase([&]() -> awaitable<void> {
    auto outer = Outer(Front::kClear);
    CO_ASSERT_TRUE(outer);
    Config sc = Fast();
    sc.MaxWriteSize = 1000;
    sc.MaxWriteDurationMs = 3000;
    sc.MaxSimultaneousWriteConnection = 1;
    auto l = Listener::Listen(Context(), *outer, sc);
    CO_ASSERT_TRUE(l);
    auto rt = NewH2Transport(ClearHook((*l)->Addr()));
    const std::string url = URLOf(*l);

    auto bad = co_await Post(*rt, url, "!!not base64", std::vector<uint8_t>());
    CO_ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->text, "invalid session id\n");

    // A cut record: 400 "unexpected EOF", and the whole record before it reached mKCP.
    const auto firstRecord = KcpDatagram(sc.KCP, 7, 100);
    auto body = Records({firstRecord});
    body.push_back(0);
    body.push_back(50);
    body.push_back(1);
    auto cut = co_await Post(*rt, url, "AQID", body);
    CO_ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 400);
    EXPECT_EQ(cut->text, "unexpected EOF\n");
    auto accepted = co_await (*l)->Accept();
    CO_ASSERT_TRUE(accepted);
    std::vector<uint8_t> buf(200);
    auto n = co_await (*accepted)->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);

    // max-write-size 1000: a response ends with the record that reaches 1000 bytes, so each
    // carries at most one full datagram (an acknowledgement may come before it).
    std::vector<uint8_t> big(2 * 1326, 5);
    EXPECT_TRUE(co_await (*accepted)->Write(big));
    int full = 0;
    for (int i = 0; i < 4 && full < 2; i++) {
      auto r = co_await Post(*rt, url, "AQID", std::vector<uint8_t>());
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      size_t before = 0;
      int fullHere = 0;
      for (size_t k = 0; k < r->records.size(); k++) {
        if (r->records[k].size() == 1350) fullHere++;
        if (k + 1 < r->records.size()) before += r->records[k].size() + 2;
      }
      EXPECT_LT(before, 1000u) << "the response went on past the limit";
      EXPECT_LE(fullHere, 1);
      if (fullHere == 1) EXPECT_EQ(r->records.back().size(), 1350u);
      full += fullHere;
    }
    EXPECT_EQ(full, 2);

    // With one response per session, a newer request ends the older one at once.
    Request hold;
    hold.url = url;
    hold.headers.push_back({std::string(kSessionHeader), "BBBB"});
    auto first = co_await rt->RoundTrip(Context(), hold);
    CO_ASSERT_TRUE(first);
    const auto started = SteadyClock::now();
    Spawn([](RoundTripperPtr rt, std::string url) -> awaitable<void> {
      co_await SleepFor(100ms);
      Request r;
      r.url = url;
      r.headers.push_back({std::string(kSessionHeader), "BBBB"});
      auto resp = co_await rt->RoundTrip(Context(), r);
      if (resp) resp->body->Close();
    }(rt, url));
    std::vector<uint8_t> sink(100);
    auto end = co_await first->body->Read(sink);
    EXPECT_FALSE(end);
    EXPECT_LT(SteadyClock::now() - started, 2s) << "pre-empted, not timed out";
    first->body->Close();

    // A 2,500-byte datagram reaches mKCP cut to 2,000 bytes and fails its check: no connection.
    const auto cutBody = Records({KcpDatagram(sc.KCP, 9, 2500 - 24)});
    auto cutDg = co_await Post(*rt, url, "CCCC", cutBody, false, true);
    CO_ASSERT_TRUE(cutDg);
    EXPECT_EQ(cutDg->status, 200);
    const auto okBody = Records({KcpDatagram(sc.KCP, 10, 500)});
    auto ok = co_await Post(*rt, url, "CCCC", okBody, false, true);
    CO_ASSERT_TRUE(ok);
    auto next = co_await (*l)->Accept();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(std::static_pointer_cast<mkcp::Conn>(*next)->Conv(), 10) << "conversation 9 never opened";

    // Requests without the header share the empty id.
    const size_t before = (*l)->Sessions();
    (void)co_await Post(*rt, url, "", std::vector<uint8_t>(), false, true);
    (void)co_await Post(*rt, url, "", std::vector<uint8_t>(), false, true);
    EXPECT_EQ((*l)->Sessions(), before + 1);
    rt->Close();
    (void)co_await (*l)->Close();
  }, 60s);
}

TEST(Mekya, SessionReclaimAndWritingBuffer) {
  RunCase([&]() -> awaitable<void> {
    auto outer = Outer(Front::kClear);
    CO_ASSERT_TRUE(outer);
    Config sc = Fast();
    sc.MaxWriteDurationMs = 10;
    sc.PacketWritingBuffer = 0;
    auto l = Listener::Listen(Context(), *outer, sc);
    CO_ASSERT_TRUE(l);
    (*l)->SetReclaimForTest(200ms);
    auto rt = NewH2Transport(ClearHook((*l)->Addr()));
    const std::string url = URLOf(*l);
    const auto first = Records({KcpDatagram(sc.KCP, 3, 10)});
    auto r = co_await Post(*rt, url, "DDDD", first);
    CO_ASSERT_TRUE(r);
    auto c = co_await (*l)->Accept();
    CO_ASSERT_TRUE(c);
    EXPECT_EQ((*l)->Sessions(), 1u);
    // Without a writing buffer, what mKCP sends while no response waits is dropped: the
    // acknowledgement of conversation 3 goes out now, before the next request comes. The
    // connection then ends without a word, so no later acknowledgement of the same number (they
    // repeat every half time-out) can reach that request's response on a slow machine.
    auto k = std::static_pointer_cast<mkcp::Conn>(*c);
    co_await k->Flush();
    k->Terminate();
    auto empty = co_await Post(*rt, url, "DDDD", std::vector<uint8_t>());
    CO_ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->records.empty());
    // A session without requests goes.
    const auto until = SteadyClock::now() + 5s;
    while ((*l)->Sessions() > 0 && SteadyClock::now() < until) co_await SleepFor(20ms);
    EXPECT_EQ((*l)->Sessions(), 0u);
    rt->Close();
    (void)co_await (*l)->Close();
  });
}

// An outer listener whose Close fails: the error comes back from the Listener's Close.
class FailingClose final : public common::net::Listener {
 public:
  explicit FailingClose(common::net::ListenerPtr l) : l_(std::move(l)) {}
  awaitable<Result<ConnPtr>> Accept() override { return l_->Accept(); }
  Result<void> Close() override {
    (void)l_->Close();
    return NewError("outer close failed");
  }
  NetAddr Addr() const override { return l_->Addr(); }

 private:
  common::net::ListenerPtr l_;
};

TEST(Mekya, RefusedSettingsAndClose) {
  RunCase([&]() -> awaitable<void> {
    auto outer = Outer(Front::kClear);
    CO_ASSERT_TRUE(outer);
    Config neg = Fast();
    neg.PacketWritingBuffer = -3;
    auto refused = Listener::Listen(Context(), *outer, neg);
    EXPECT_FALSE(refused);
    Config small = Fast();
    small.URL = "https://localhost/";
    small.MaxRequestSize = 100;
    EXPECT_FALSE(Client::New(Context(), DialTo(NetAddr(), false), small));
    Config noURL = Fast();
    auto e = Client::New(Context(), DialTo(NetAddr(), false), noURL);
    CO_ASSERT_TRUE(!e);
    EXPECT_EQ(e.error().Message(), "mekya: empty url");

    auto l = Listener::Listen(Context(), std::make_shared<FailingClose>(*outer), Fast());
    CO_ASSERT_TRUE(l);
    auto closed = co_await (*l)->Close();
    CO_ASSERT_TRUE(!closed);
    EXPECT_EQ(closed.error().Message(), "outer close failed");
    auto a = co_await (*l)->Accept();
    CO_ASSERT_TRUE(!a);
    EXPECT_EQ(a.error().Message(), "use of closed network connection");

    // Dial after the client's Close: the ended context's error.
    Config cc = Fast();
    cc.URL = "https://localhost/";
    auto client = Client::New(Context(), DialTo(NetAddr(), false), cc);
    CO_ASSERT_TRUE(client);
    (*client)->Close();
    auto d = co_await (*client)->Dial(Context());
    CO_ASSERT_TRUE(!d);
    EXPECT_EQ(d.error().Message(), "context canceled");
  });
}

// A round tripper whose every answer carries the given body.
class AnsweringRT final : public RoundTripper {
 public:
  explicit AnsweringRT(std::vector<uint8_t> body) : body_(std::move(body)) {}
  awaitable<Result<Response>> RoundTrip(Context, const Request&) override {
    if (answered_++ > 0) co_return NewError("only once");
    struct Fixed final : ResponseBody {
      std::vector<uint8_t> b;
      size_t off = 0;
      awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
        if (off == b.size()) co_return ErrEOF;
        const size_t n = std::min(out.size(), b.size() - off);
        std::copy_n(b.begin() + long(off), n, out.begin());
        off += n;
        co_return n;
      }
      void Close() override {}
    };
    auto f = std::make_shared<Fixed>();
    f->b = body_;
    co_return Response{200, "HTTP/2.0", f};
  }
  void Close() override {}

 private:
  std::vector<uint8_t> body_;
  int answered_ = 0;
};

TEST(Mekya, SessionReadsCutDatagrams) {
  RunCase([&]() -> awaitable<void> {
    std::vector<uint8_t> a(3000, 'a'), b(5, 'b');
    const auto answer = Records({a, b});
    auto rt = std::make_shared<AnsweringRT>(answer);
    auto cs = std::make_shared<ClientSession>(Context(), "y", rt, "https://h/", Fast());
    cs->Start();
    std::vector<uint8_t> buf(100);
    (void)cs->SetReadDeadline(SteadyClock::now() + 5s);
    auto n = co_await cs->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u) << "the buffer's length";
    auto m = co_await cs->Read(buf);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(*m, 5u) << "the rest of the first datagram was dropped";
    EXPECT_EQ(buf[0], 'b');
    (void)cs->SetReadDeadline(SteadyClock::now() + 50ms);
    auto t = co_await cs->Read(buf);
    CO_ASSERT_TRUE(!t);
    EXPECT_EQ(t.error().Message(), "i/o timeout");
    (void)cs->Close();
    auto closed = co_await cs->Read(buf);
    CO_ASSERT_TRUE(!closed);
    EXPECT_EQ(closed.error().Message(), "context canceled");
  });
}

}  // namespace
}  // namespace engine::transport::mekya
