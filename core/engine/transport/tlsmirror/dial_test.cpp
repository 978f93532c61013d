// The client and the server ends together over a real TLS carrier: an in-process TLS server
// (TLS 1.3, or TLS 1.2 with an AES-GCM suite for explicit mode) serving HTTP/2 and HTTP/1.1
// behind our mirror server, the traffic generator's script against it, and enrolment through
// the control service. The generator's pieces are checked on their own with a fake clock.

#include <gtest/gtest.h>

#include <map>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/tlsmirror/internal.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::tlsmirror {
namespace {

using namespace std::chrono_literals;
using common::net::deadline::Pipe;
namespace hs = component::httpserver;
namespace stdtls = component::tls::stdtls;
namespace idl = zup::interop::dialer;

// Each dial test builds a chain of in-memory pipes: Dial on one end, RunRelay's mirror server in
// the middle and ServeSite's TLS server at the far end. The hidden stream is echoed by RunRelay,
// while the carrier's own HTTP requests are counted in Site. Events in Site and Relay tell a test
// when a spawned task has reached a stage, and the tests wait on them so that tasks finish before
// the case ends. The generator tests leave out the mirror and drive single steps over a plain pipe
// or a fake transport. This key is shared by clients, relays and the control service.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The limit turns a hung coroutine into a test failure. ASSERT_TRUE returns from this helper
// alone, so the calling test goes on.
void RunDial(std::function<awaitable<void>()> f) { ASSERT_TRUE(RunFor(60s, std::move(f))); }

// The string is taken by value so that its bytes live in the coroutine's frame until the write is
// done.
awaitable<Result<size_t>> SendStr(ConnPtr c, std::string s) {
  co_return co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Reads until n bytes have come or a read fails, so a result shorter than n means that the stream
// ended or its deadline passed.
awaitable<std::string> RecvStr(ConnPtr c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

// Built once and shared: Leaf is signed by it, and the dial tests add it to the trusted
// certificates so that the client can verify the site.
const idl::TestCert& Root() {
  static idl::TestCert root = idl::MakeCA("TLS Mirror Test Root");
  return root;
}
const idl::TestCert& Leaf() {
  static idl::TestCert leaf = [] {
    idl::LeafSpec s;
    s.common_name = "site";
    // Matches the ServerName that ClientFor sets; the wrong-name case relies on another name being
    // refused.
    s.dns = {"localhost"};
    return idl::MakeCert(s, &Root());
  }();
  return leaf;
}

// The real TLS server behind the mirror server: HTTP on the negotiated protocol, every path
// counted.
struct Site {
  bool tls12 = false;
  std::map<std::string, int> hits;
  std::vector<std::string> userAgents;
  // Fires when the site's connection is over, also after a failed handshake.
  dl::Event ended;
  int status = 200;
};

awaitable<void> ServeSite(ConnPtr raw, std::shared_ptr<Site> site) {
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->certificates.push_back(stdtls::KeyPair{{Leaf().cert, Root().cert}, Leaf().key});
  cfg->next_protos = {"h2", "http/1.1"};
  // 0x0303 is TLS 1.2 on the wire. Capping the server's version is enough to make the client
  // negotiate down.
  if (site->tls12) cfg->max_version = 0x0303;
  auto t = stdtls::Server(raw, cfg);
  // On failure, serving is skipped but the close and the event below still happen, so a test
  // waiting for ended does not hang.
  if (t && co_await (*t)->Handshake(Context())) {
    const std::string alpn = component::tls::GetTLSConnectionState(**t).negotiated_protocol;
    hs::ServeOptions opts;
    opts.h2 = true;
    const hs::Handler handler = [site](hs::Request& req, hs::ResponseWriter& w) -> awaitable<void> {
      site->hits[req.path]++;
      w.WriteHeader(site->status);
      w.Write("page " + req.path);
      co_return;
    };
    // The negotiated protocol is passed on, so the same handler answers both HTTP/2 and HTTP/1.1
    // carriers.
    co_await hs::Serve(Context(), *t, handler, opts, alpn);
  }
  (void)raw->Close();
  site->ended.Fire();
}

// The relay inbound: the mirror server over the accepted connection and a fresh connection to
// the site; the hidden stream echoes what it reads.
struct Relay {
  std::shared_ptr<Site> site = std::make_shared<Site>();
  HiddenConnPtr hidden;
  // The placeholder error lets a test tell a ServeConnReady that has not returned from one that
  // failed.
  Result<ConnPtr> served = NewError("not yet");
  // ready fires when ServeConnReady returns, with a stream or an error; done fires when the echo
  // loop has ended as well.
  dl::Event ready, done;
};

// A failed ServeConnReady skips the echo loop but still fires both events, so waiting for either
// is sound in the failure cases too.
awaitable<void> RunRelay(std::shared_ptr<Relay> r, ConnPtr in, ConnPtr out, Config cfg) {
  r->served = co_await ServeConnReady(Context(), in, out, cfg);
  r->ready.Fire();
  if (r->served) {
    // The concrete type gives tests access to the mirror's state. It is set before the first echo,
    // so a test that has its echo back can use it.
    r->hidden = std::dynamic_pointer_cast<HiddenConn>(*r->served);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await (*r->served)->Read(buf);
      if (!n) break;
      if (!co_await (*r->served)->Write(std::span<const uint8_t>(buf).first(*n))) break;
    }
  }
  r->done.Fire();
}

// Uses the same key as the relay, since the service has to answer for connections enrolled under
// that key.
awaitable<void> ServeControl(ConnPtr b) { (void)co_await ServeEnrollmentControlConnection(Context(), b, kKey); }

// Copies from one stream to the other, counting, then closes the destination.
awaitable<void> Copy(ConnPtr from, ConnPtr to, std::shared_ptr<size_t> count) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto n = co_await from->Read(b);
    if (!n) break;
    // Counted before forwarding, so the total covers bytes read even when the onward write fails.
    if (count) *count += *n;
    if (!co_await to->Write(std::span<const uint8_t>(b).first(*n))) break;
  }
  (void)to->Close();
}

// Returns the client's end of the first pipe; the second pipe links the relay to the site. Both
// tasks hold shared pointers, so the state outlives whichever finishes last.
ConnPtr StartRelay(std::shared_ptr<Relay> r, Config cfg) {
  auto [client, in] = Pipe();
  auto [out, real] = Pipe();
  Spawn(ServeSite(real, r->site));
  Spawn(RunRelay(r, in, out, cfg));
  return client;
}

// Control connections go to the enrolment service (or to a server answering status).
EnrollmentDialer ControlDialer(std::shared_ptr<int> dials, int status = 0) {
  // The counter goes up before a connection exists, so it records attempts. The network and
  // address arguments are ignored, as both kinds of answer run in this process.
  return [dials, status](Context, std::string, std::string) -> awaitable<Result<ConnPtr>> {
    ++*dials;
    auto [a, b] = Pipe();
    // Status 0 selects the real enrolment service; another value selects a server that answers
    // each request with that status.
    if (status == 0) {
      Spawn(ServeControl(b));
    } else {
      hs::ServeOptions o;
      // The control connection is a bare pipe without TLS, so the substitute server speaks
      // cleartext HTTP/2 and nothing else.
      o.http1 = false;
      o.h2c = true;
      Spawn(hs::Serve(Context(), b,
                      [status](hs::Request&, hs::ResponseWriter& w) -> awaitable<void> {
                        w.WriteHeader(status);
                        co_return;
                      },
                      o));
    }
    co_return ConnPtr(a);
  };
}

// Starts from the relay's settings, so both ends agree on key, padding and watermarking unless a
// test changes its copy.
ClientConfig ClientFor(const Config& cfg) {
  ClientConfig c;
  c.config = cfg;
  c.ServerName = "localhost";
  c.ALPN = {"h2", "http/1.1"};
  return c;
}

// Runs the whole path for combinations of TLS version, padding, watermarking, script and client
// hello, and checks both the hidden stream and the carrier's requests.
TEST(TLSMirrorDial, BothWaysOverRealTLS) {
  (void)component::ca::AddCertificate(Root().cert_pem);
  // Has no next-step list, so the script moves on to the following entry. Its ready flag, the
  // first of the two booleans, is what makes Dial wait.
  TrafficStep ready{"ready", "localhost:443", "/ready", "GET", {{"user-agent", "probe/1", {}}}, {}, true, false, {}, false};
  // Entry 1 of the script with a single candidate that leads to 1, so it repeats itself at
  // intervals of at least 20 ms. Its recall-exit flag gives Close a place to stop the loop.
  TrafficStep loop{"loop", "localhost", "/loop", "", {}, {{1, 1}}, false, true, {20'000'000, 0}, false};
  struct Case {
    std::string name;
    bool tls12, padding, watermark, script;
    std::vector<std::string> alpn;
    std::string fingerprint;
    bool hidden = true;
    bool clientToServerOnly = false;  // the client's own nonces are sequence numbers
  };
  // A TLS 1.2 server of this library draws its GCM explicit nonces at random, so its
  // Finished after ChangeCipherSpec does not carry sequence number 0: the mirror copies that
  // direction raw and no hidden channel is set up, while the carrier itself keeps working.
  const Case cases[] = {
      {"TLS 1.3 h2", false, false, false, false, {"h2", "http/1.1"}, ""},
      {"TLS 1.3 h2 trailer watermark script", false, true, true, true, {"h2", "http/1.1"}, ""},
      {"TLS 1.3 http/1.1 script", false, false, true, true, {"http/1.1"}, ""},
      {"TLS 1.3 browser hello", false, true, false, true, {"h2", "http/1.1"}, "chrome"},
      {"TLS 1.2 random explicit nonces", true, false, false, false, {"http/1.1"}, "", false},
      {"TLS 1.2 browser hello, random server nonces, script", true, true, true, true, {"h2", "http/1.1"}, "chrome",
       false, true},
  };
  for (const auto& c : cases) {
    RunDial([&]() -> awaitable<void> {
      Config cfg;
      cfg.PrimaryKey = kKey;
      cfg.ExplicitNonceCipherSuites = {0xC02B, 0xC02C, 0xC02F, 0xC030};
      cfg.TransportLayerPadding.Enabled = c.padding;
      cfg.SequenceWatermarkingEnabled = c.watermark;
      auto relay = std::make_shared<Relay>();
      relay->site->tls12 = c.tls12;
      ConnPtr net = StartRelay(relay, cfg);
      ClientConfig cc = ClientFor(cfg);
      cc.ALPN = c.alpn;
      cc.ClientFingerprint = c.fingerprint;
      // Set on the client's copy alone; the relay was started with a configuration that has no
      // script.
      if (c.script) cc.config.EmbeddedTrafficGenerator = TrafficGenerator{{ready, loop}};
      auto conn = co_await Dial(Context(), net, cc);
      EXPECT_TRUE(conn) << c.name << ": " << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      if (c.script) {
        EXPECT_EQ(relay->site->hits["/ready"], 1) << c.name;  // Dial waited for it
      }
      if (c.clientToServerOnly) {
        // Has to come first: the relay's ready event needs a hidden record to arrive.
        EXPECT_TRUE(co_await SendStr(*conn, "ping"));
        while (!relay->ready.Fired()) co_await dl::WaitAny(&relay->ready);
        EXPECT_TRUE(relay->hidden && relay->hidden->mirror->tls12Explicit) << c.name;
        (void)(*conn)->SetReadDeadline(SteadyClock::now() + 300ms);
        // The 300 ms read deadline ends the wait, and RecvStr turns the failed read into an empty
        // string.
        auto r = co_await RecvStr(*conn, 4);
        EXPECT_EQ(r, "") << c.name;  // the echo cannot come back
        (void)(*conn)->Close();
        while (!relay->done.Fired()) co_await dl::WaitAny(&relay->done);
        co_return;
      }
      if (!c.hidden) {
        (void)(*conn)->SetWriteDeadline(SteadyClock::now() + 300ms);
        auto w = co_await SendStr(*conn, "x");
        // Dial succeeds here because the carrier works. The write then waits for a direction that
        // does not become ready, and the deadline is what ends it.
        EXPECT_TRUE(!w && IsTimeout(w.error())) << c.name;
        EXPECT_FALSE(relay->hidden) << c.name;
        // ServeConnReady is still waiting for a hidden record at this point, so the placeholder
        // has not been replaced.
        EXPECT_TRUE(relay->served.error().Message() == "not yet") << c.name;
        (void)(*conn)->Close();
        while (!relay->done.Fired()) co_await dl::WaitAny(&relay->done);
        co_return;
      }
      // Too long for one TLS record, so Write has to split it. The repeating alphabet, where byte
      // 26 is 'a' again, makes lost or reordered pieces show up in the comparison.
      std::string big(100000, 'x');
      for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
      auto w = co_await SendStr(*conn, big);
      EXPECT_TRUE(w && *w == big.size()) << c.name << ": " << (w ? "" : w.error().Message());
      const std::string back = co_await RecvStr(*conn, big.size());
      EXPECT_TRUE(back == big) << c.name << ": " << back.size() << " bytes back";
      EXPECT_TRUE(relay->hidden);
      if (relay->hidden) {
        // Both TLS 1.2 cases have returned above, so what is checked here is that TLS 1.3 carriers
        // are not taken for explicit mode.
        EXPECT_EQ(relay->hidden->mirror->tls12Explicit, c.tls12) << c.name;
      }
      (void)(*conn)->Close();
      // Closing stops the script at its next exit step and closes the carrier.
      while (!relay->site->ended.Fired()) co_await dl::WaitAny(&relay->site->ended);
      // Checked after the site has ended, when the count can no longer change.
      if (c.script) {
        EXPECT_GE(relay->site->hits["/loop"], 1) << c.name;
      }
      while (!relay->done.Fired()) co_await dl::WaitAny(&relay->done);
    });
    // Stops at the first failing case, as later ones share the same path and would add noise.
    if (HasFailure()) break;
  }
}

// Checks the error that Dial reports at each stage and, through closesNet, whether the network
// connection was closed or left with the caller.
TEST(TLSMirrorDial, Failures) {
  (void)component::ca::AddCertificate(Root().cert_pem);
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> edit;
    std::string err;
    // False for the key and server-name checks, which return before the mirror takes the
    // connection.
    bool closesNet;
  };
  const Case cases[] = {
      {"no key", [](ClientConfig& c) { c.config.PrimaryKey = ""; }, "missing tlsmirror primary key", false},
      {"no server name",
       [](ClientConfig& c) { c.ServerName = ""; },
       "tlsmirror: server-name is required when certificate verification is enabled", false},
      {"wrong name",
       [](ClientConfig& c) { c.ServerName = "other.example"; },
       "tlsmirror: carrier handshake failed: ", true},
      {"exits before ready",
       [](ClientConfig& c) {
         // Jumps to index 7 in a script with indices 0 to 2, so the generator ends after this
         // step.
         TrafficStep off{"off", "localhost", "/", "", {}, {{1, 7}}, false, false, {}, false};
         // Never reached, but its ready flag makes Dial wait, and so notice that the generator has
         // exited.
         TrafficStep never{"never", "localhost", "/", "", {}, {}, true, false, {}, false};
         c.config.EmbeddedTrafficGenerator = TrafficGenerator{{off, never, never}};
       },
       "tlsmirror: carrier traffic generator exited before ready", true},
      {"enrolment without dialer",
       [](ClientConfig& c) { c.config.ConnectionEnrolment = ConnectionEnrolment{}; },
       "tlsmirror: connection enrolment requires an enrollment dialer", true},
      {"enrolment answered 404",
       [](ClientConfig& c) {
         c.config.ConnectionEnrolment = ConnectionEnrolment{};
         // The dial itself works and the 404 comes from the control server, so this tests the
         // check of the response status.
         c.Dialer = ControlDialer(std::make_shared<int>(), 404);
       },
       "tlsmirror: unexpected enrollment response status 404", true},
  };
  for (const auto& c : cases) {
    RunDial([&]() -> awaitable<void> {
      Config cfg;
      cfg.PrimaryKey = kKey;
      auto relay = std::make_shared<Relay>();
      ConnPtr net = StartRelay(relay, cfg);
      ClientConfig cc = ClientFor(cfg);
      c.edit(cc);
      auto conn = co_await Dial(Context(), net, cc);
      EXPECT_FALSE(conn) << c.name;
      if (conn) co_return;
      // Compares the beginning only, since a handshake error goes on with the text of its cause.
      EXPECT_EQ(conn.error().Message().substr(0, c.err.size()), c.err) << c.name << ": " << conn.error().Message();
      if (c.name == "wrong name") {
        // The wrapped error must still be recognisable by identity, not just by its text.
        EXPECT_TRUE(Is(conn.error(), ErrCarrierHandshake));
      }
      if (c.closesNet) {
        // The carrier ended through the mirror: the relay sees its end.
        while (!relay->ready.Fired()) co_await dl::WaitAny(&relay->ready);
      } else {
        // Left to the caller, still open: a write still reaches the relay.
        EXPECT_TRUE(co_await SendStr(net, "x")) << c.name;
        (void)net->Close();
      }
      while (!relay->ready.Fired()) co_await dl::WaitAny(&relay->ready);
    });
  }
}

// Covers a successful check, a check repeated on a live carrier, one made after the server side
// has closed, and the two context markers.
TEST(TLSMirrorDial, Enrolment) {
  (void)component::ca::AddCertificate(Root().cert_pem);
  RunDial([&]() -> awaitable<void> {
    Config cfg;
    cfg.PrimaryKey = kKey;
    cfg.ConnectionEnrolment = ConnectionEnrolment{"", ""};
    auto relay = std::make_shared<Relay>();
    ConnPtr net = StartRelay(relay, cfg);
    ClientConfig cc = ClientFor(cfg);
    auto dials = std::make_shared<int>(0);
    cc.Dialer = ControlDialer(dials);
    auto conn = co_await Dial(Context(), net, cc);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (!conn) co_return;
    // Dial makes one control connection of its own; the direct calls further down are not part of
    // this count.
    EXPECT_EQ(*dials, 1);
    // The server hands the hidden stream on only with the first hidden record.
    (void)co_await SendStr(*conn, "hi");
    // The echo also proves that relay->hidden has been set, which the close further down depends
    // on.
    EXPECT_EQ(co_await RecvStr(*conn, 2), "hi");
    auto client = std::dynamic_pointer_cast<HiddenConn>(*conn);
    // Asking again does not use up the entry: the carrier stays enrolled while the server's hidden
    // connection is open.
    EXPECT_TRUE(co_await client->verifyConnectionEnrollment(Context(), cc));
    // Once the server's hidden connection is closed, the same carrier is no longer enrolled.
    (void)relay->hidden->Close();
    auto again = co_await client->verifyConnectionEnrollment(Context(), cc);
    // Closing the server's hidden connection ran its removal callback, so the service no longer
    // knows the carrier.
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().Message(), "tlsmirror: connection enrollment failed");
    }
    (void)(*conn)->Close();
    while (!relay->done.Fired()) co_await dl::WaitAny(&relay->done);
  });
  // The markers: bypass skips the check; loopback refuses before a byte is sent.
  struct Case {
    std::string name;
    bool bypass, loopback, loopbackValue;
    bool ok;
    // Control connections expected: none when the check is bypassed or the dial refused, one when
    // it goes through.
    int dials;
  };
  const Case cases[] = {
      {"bypass", true, false, false, true, 0},
      {"loopback true", false, true, true, false, 0},
      {"loopback false", false, true, false, true, 1},
  };
  for (const auto& c : cases) {
    RunDial([&]() -> awaitable<void> {
      Config cfg;
      cfg.PrimaryKey = kKey;
      cfg.ConnectionEnrolment = ConnectionEnrolment{"", "egress"};
      auto relay = std::make_shared<Relay>();
      // An extra pipe between Dial and the relay, so that the bytes sent can be counted on the
      // way.
      auto [net, watch] = Pipe();
      ConnPtr toRelay = StartRelay(relay, cfg);
      ClientConfig cc = ClientFor(cfg);
      auto dials = std::make_shared<int>(0);
      cc.Dialer = ControlDialer(dials);
      Context ctx;
      if (c.bypass) ctx = withEnrollmentBypass(ctx, true);
      // Derived with the same key and suffix as in Dial, so the marker carries the identifier that
      // Dial looks up.
      auto id = *deriveSecondaryKey(*DecodePrimaryKey(kKey), kServerIdentifierSuffix);
      // A marker whose value is false must not block the dial; the third case checks this.
      if (c.loopback) ctx = withLoopbackMarker(ctx, std::string(id.begin(), id.end()), c.loopbackValue);
      // What the client sends is watched on its way to the relay.
      auto sent = std::make_shared<size_t>(0);
      Spawn(Copy(watch, toRelay, sent));
      Spawn(Copy(toRelay, watch, nullptr));
      auto conn = co_await Dial(ctx, net, cc);
      EXPECT_EQ(bool(conn), c.ok) << c.name;
      EXPECT_EQ(*dials, c.dials) << c.name;
      if (!conn) {
        EXPECT_EQ(conn.error().Message(), "tlsmirror: loopback protection refused dialing to self");
        // The refusal comes before the mirror and the TLS client are created, so not even a hello
        // has gone out.
        EXPECT_EQ(*sent, 0u) << c.name;
        uint8_t b[1];
        // The loopback refusal closes the connection it was given, unlike the key and server-name
        // errors.
        EXPECT_FALSE(co_await net->Read(b));  // closed
      } else {
        (void)(*conn)->Close();
      }
      (void)toRelay->Close();
      while (!relay->ready.Fired()) co_await dl::WaitAny(&relay->ready);
    });
  }
}

// ---- the generator's pieces ----------------------------------------------------------------

TEST(TLSMirrorGenerator, ChooseNextStep) {
  // Without candidates there is no jump and the index stays 0, whatever the current step; the
  // caller then goes on in order.
  TrafficStep none;
  auto n = chooseNextTrafficStep(4, none);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->jump);
  EXPECT_EQ(n->index, 0);

  struct Bad {
    std::vector<TrafficTransferCandidate> c;
    std::string err;
  };
  // The totals are 5 - 5 = 0, then -1, then INT32_MAX + 1, which wraps to -2147483648 because the
  // sum is kept in 32 bits. Totals of zero or less are refused before a draw.
  const Bad bad[] = {
      {{{5, 1}, {-5, 2}}, "tlsmirror: invalid next-step weight total 0"},
      {{{-1, 1}}, "tlsmirror: invalid next-step weight total -1"},
      {{{INT32_MAX, 1}, {1, 2}}, "tlsmirror: invalid next-step weight total -2147483648"},
  };
  for (const auto& b : bad) {
    TrafficStep s;
    s.NextStep = b.c;
    auto r = chooseNextTrafficStep(0, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.err);
  }

  // Weights 1 and 3: about a quarter and three quarters; the step after the current one is
  // never taken.
  TrafficStep s;
  // In 4000 draws the expected counts are 1000 and 3000. The standard deviation is about 27, so
  // the margin of 150 is more than five times that and a chance failure is very unlikely.
  s.NextStep = {{1, 10}, {3, 20}};
  int counts[2] = {0, 0};
  for (int i = 0; i < 4000; i++) {
    auto r = chooseNextTrafficStep(0, s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->jump);
    ASSERT_TRUE(r->index == 10 || r->index == 20) << r->index;
    // The comparison serves as the index: false counts for step 10, true for step 20.
    counts[r->index == 20]++;
  }
  EXPECT_NEAR(counts[0], 1000, 150);
  EXPECT_NEAR(counts[1], 3000, 150);

}

// Answers two requests: a chunked body, then a 404 with a length.
awaitable<void> FakeHTTP1(ConnPtr b, std::shared_ptr<std::string> seen) {
  // Both replies state where their body ends, so the connection stays usable without being closed
  // in between.
  const std::vector<std::string> replies = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop"};
  std::vector<uint8_t> buf(4096);
  for (const auto& reply : replies) {
    std::string req;
    // Reads up to the blank line that ends the header. That is the whole request here, as neither
    // step sends a body.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await b->Read(buf);
      if (!n) co_return;
      req.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    *seen += req;
    (void)co_await SendStr(b, reply);
  }
}

TEST(TLSMirrorGenerator, RequestsAndTransports) {
  struct Case {
    std::string in, want;
  };
  // Letters at the start and after a hyphen become upper case and the rest lower case, so "ACCEPT"
  // turns into "Accept" and "-x" into "-X".
  const Case names[] = {{"x-custom-header", "X-Custom-Header"}, {"ACCEPT", "Accept"}, {"a", "A"}, {"-x", "-X"}};
  for (const auto& c : names) EXPECT_EQ(canonicalHeaderKey(c.in), c.want);

  // Covers several defaults at once: the empty method, a host with a port, a header with both a
  // value and a list, and a header without a name.
  TrafficStep step{"s", "example.com:8443", "/p?q=1", "", {{"x-a", "v", {"w1", "w2"}}, {"", "dropped", {}}},
                   {}, false, false, {}, false};
  auto r = buildTrafficRequest(step);
  EXPECT_EQ(r.method, "GET");
  // The port stays in the URL but is left out of the authority below.
  EXPECT_EQ(r.url, "https://example.com:8443/p?q=1");
  EXPECT_EQ(r.authority, "example.com");
  // The single value comes first, then the list in order, each as its own line; the nameless
  // header is gone.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "v"}, {"X-A", "w1"}, {"X-A", "w2"}}));

  // The null carrier shows that the protocol is checked before the connection is used. The quote
  // inside the name comes back escaped in the message.
  auto unknown = newTrafficHTTPTransport(Context(), nullptr, "spdy/3\"");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "tlsmirror: unknown carrier ALPN \"spdy/3\\\"\"");

  // HTTP/1.1 on the wire (an empty protocol picks it): the header lines in order and in
  // canonical form; a chunked answer is drained to its end, then the next request follows.
  RunDial([&]() -> awaitable<void> {
    auto [a, b] = Pipe();
    auto t = newTrafficHTTPTransport(Context(), a, "");
    EXPECT_TRUE(t);
    if (!t) co_return;
    auto seen = std::make_shared<std::string>();
    Spawn(FakeHTTP1(b, seen));
    // Both steps have a zero wait time, so a wait that returns at once is enough.
    auto wait = [](Context, Duration) -> awaitable<Result<void>> { co_return Ok(); };
    auto clock = [] { return SteadyClock::now(); };
    EXPECT_TRUE(co_await runTrafficStepWithClock(Context(), *t, "", clock, wait, step));
    TrafficStep second{"t", "example.com", "/two", "POST", {}, {}, false, false, {}, false};
    // Works only if the first step read the chunked body to its end; leftover bytes would be taken
    // for the start of this answer.
    EXPECT_TRUE(co_await runTrafficStepWithClock(Context(), *t, "", clock, wait, second));
    // Compares both requests byte for byte, which fixes the order of the header lines and the Host
    // without its port.
    EXPECT_EQ(*seen,
              "GET /p?q=1 HTTP/1.1\r\nHost: example.com\r\nX-A: v\r\nX-A: w1\r\nX-A: w2\r\n\r\n"
              "POST /two HTTP/1.1\r\nHost: example.com\r\n\r\n");
  });
}

// A transport whose round trip takes a set time on a fake clock.
struct FakeTransport final : trafficHTTPTransport {
  // Points at the test's own clock variable, which has to outlive the transport's use.
  SteadyTime* now;
  Duration takes;
  int trips = 0;
  // Moves the clock instead of sleeping, so a step seems to take the set time while the test runs
  // at once.
  awaitable<Result<trafficResponse>> RoundTrip(Context, trafficRequest) override {
    trips++;
    *now += takes;
    trafficResponse r;
    r.status = 200;
    // An empty body: the first read reports the end, so draining adds no time.
    r.read = [](std::span<uint8_t>) -> awaitable<Result<size_t>> { co_return ErrEOF; };
    co_return r;
  }
};

// A step lasts at least its wait time, counted from its start, so the request's own duration is
// subtracted from what remains.
TEST(TLSMirrorGenerator, StepKeepsItsMinimumDuration) {
  struct Case {
    Duration takes;
    std::optional<Duration> waited;
  };
  // With a minimum of 2 s, a trip of 500 ms leaves 1500 ms to wait. Trips of 3 s and of exactly 2
  // s leave nothing, and the wait function must not be called.
  const Case cases[] = {{500ms, 1500ms}, {3s, std::nullopt}, {2s, std::nullopt}};
  for (const auto& c : cases) {
    RunDial([&]() -> awaitable<void> {
      SteadyTime now{};
      auto t = std::make_shared<FakeTransport>();
      t->now = &now;
      t->takes = c.takes;
      std::optional<Duration> waited;
      auto wait = [&waited](Context, Duration d) -> awaitable<Result<void>> {
        waited = d;
        co_return Ok();
      };
      TrafficStep step;
      // A base of two billion nanoseconds and a multiplier of 0 give exactly 2 s, with no random
      // part.
      step.WaitTime = {2'000'000'000, 0};
      const trafficClock clock = [&now] { return now; };
      const trafficWait waitFn = wait;
      EXPECT_TRUE(co_await runTrafficStepWithClock(Context(), t, "h2", clock, waitFn, step));
      // An empty value means that the wait function was not called, which differs from a call with
      // a zero duration.
      EXPECT_EQ(waited, c.waited) << c.takes.count();
    });
  }
  // The production wait ends with its context.
  RunDial([&]() -> awaitable<void> {
    auto [ctx, cancel] = WithCancel(Context());
    // Cancelled before the wait starts, so the 10 s wait has to end with an error.
    cancel();
    EXPECT_FALSE(co_await waitTrafficStep(ctx, 10s));
  });
}

}  // namespace
}  // namespace engine::transport::tlsmirror
