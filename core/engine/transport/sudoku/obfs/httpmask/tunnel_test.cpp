/*
 * Runs the tunnel client against a real tunnel server on a loopback port and watches both ends.
 * TunnelPeer accepts connections, records the bytes read from each, hands them to the server and
 * echoes whatever a tunnel stream delivers. The tests dial it in different modes and check the
 * echoed data, the shape of the uploads, readiness, error texts and the release of connections. A
 * test calls Start before it dials, and Stop makes the server go away, which some tests do on
 * purpose while the client is still in use. StepClock replaces the client's clock where a minute
 * has to pass quickly.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"

#include <gtest/gtest.h>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/sudoku/obfs/httpmask/server.h"

namespace engine::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;
using common::net::deadline::WaitAny;

// Records what the client sent on one server connection.
class recordingConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  // The sink is shared with TunnelPeer's list, so the record can be read while the connection is
  // in use and after it is gone.
  recordingConn(ConnPtr c, std::shared_ptr<std::string> sink) : WrapperConn(std::move(c)), sink_(std::move(sink)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await c_->Read(b);
    if (n) sink_->append(reinterpret_cast<const char*>(b.data()), *n);
    co_return n;
  }
  // If reads went around this wrapper, their bytes would be missing from the record that uploads()
  // parses.
  bool ReaderReplaceable() const override { return false; }

 private:
  std::shared_ptr<std::string> sink_;
};

// Our tunnel server on a loopback port; every tunnel stream echoes what it reads.
struct TunnelPeer {
  std::unique_ptr<TCPListener> ln;
  TunnelServerPtr ts;
  std::string addr;
  std::vector<std::shared_ptr<std::string>> requests;  // every connection's bytes
  // Holds the accepted connections as well as the tunnel streams made from them, so Stop closes
  // both kinds.
  std::vector<ConnPtr> open;
  bool stopped = false;

  // Port 0 lets the system pick a free port, and addr is then read back from the listener.
  explicit TunnelPeer(TunnelServerSettings s) : ts(NewTunnelServer(std::move(s))) {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(l);
    ln = std::move(*l);
    addr = ln->Addr().String();
  }
  void Start() { Spawn(accept(this)); }
  // Closing the listener makes the waiting Accept fail, which ends the accept loop; closing the
  // connections ends the echo loops through their failing reads.
  void Stop() {
    stopped = true;
    (void)ln->Close();
    for (auto& c : open) (void)c->Close();
  }
  static awaitable<void> accept(TunnelPeer* p) {
    for (;;) {
      auto c = co_await p->ln->Accept();
      if (!c) co_return;
      auto sink = std::make_shared<std::string>();
      p->requests.push_back(sink);
      p->open.push_back(*c);
      // The server reads through the recorder, while open keeps the bare connection for closing.
      Spawn(serve(p, std::make_shared<recordingConn>(*c, sink)));
    }
  }
  static awaitable<void> serve(TunnelPeer* p, ConnPtr c) {
    // A tunnel uses several HTTP connections, but only one that yields a stream gets an echo loop;
    // for the others the work is done when HandleConn returns.
    auto r = co_await p->ts->HandleConn(c);
    if (r.outcome != HandleOutcome::OutcomeTunnel || !r.conn) co_return;
    p->open.push_back(r.conn);
    Buf b(65536);
    for (;;) {
      auto n = co_await r.conn->Read(b);
      // A failed read, the end of the client's upstream included, leaves the loop and closes the
      // write side, so the client sees its own download end.
      if (!n) break;
      if (!co_await r.conn->Write(std::span(b).first(*n))) break;
    }
    (void)r.conn->CloseWrite();
  }
  // The bodies of the upload requests, in sequence order.
  std::vector<std::string> uploads() const {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& r : requests) {
      std::string_view s = *r;
      // Only the request at the start of a connection's record is considered, and it has to be a
      // POST with a sequence number, which leaves out downloads and authorize requests.
      if (!s.starts_with("POST ") || s.find("seq=") == std::string_view::npos) continue;
      const size_t head = s.find("\r\n\r\n");
      const size_t cl = s.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", so the number runs from there to the end of that
      // header line.
      const size_t n = std::stoul(std::string(s.substr(cl + 16, s.find("\r\n", cl) - cl - 16)));
      // stoull stops at the first character that is not a digit, so whatever follows the number in
      // the URL does no harm.
      const uint64_t seq = std::stoull(std::string(s.substr(s.find("seq=") + 4)));
      out.emplace_back(seq, std::string(s.substr(head + 4, n)));
    }
    // Connections may be accepted in another order than the uploads were numbered; the pairs sort
    // by sequence number first.
    std::sort(out.begin(), out.end());
    std::vector<std::string> bodies;
    for (auto& [seq, body] : out) bodies.push_back(body);
    return bodies;
  }
};

TunnelServerSettings Mode(std::string mode) {
  TunnelServerSettings s;
  s.mode = std::move(mode);
  return s;
}

// Declared early because Opts uses it before its definition.
DialFunc TCPDial();

TunnelDialOptions Opts(std::string mode, const Clock* clock = nullptr, std::shared_ptr<ClientEarlyHandshake> eh = {}) {
  TunnelDialOptions o;
  o.Mode = std::move(mode);
  o.DialContext = TCPDial();
  o.clock = clock;
  o.EarlyHandshake = std::move(eh);
  return o;
}

// Takes only an address that parses as IP and port, as the peer's does; there is no name lookup,
// and the network argument is ignored.
DialFunc TCPDial() {
  return [](Context ctx, std::string, std::string address) -> awaitable<Result<ConnPtr>> {
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return NewError("bad address");
    auto c = co_await DialTCP(ctx, *ap);
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
}

// Because 31 is odd, the values repeat only after 256 bytes, so a lost or swapped byte shows up
// when the echo is compared. Seed 7 starts 7, 38, 69.
Buf Pattern(size_t n, uint8_t seed) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed);
  return b;
}

// The blanks and the capital in " Auto " check that the dial tidies the mode name. The server runs
// in "auto" so that one setting serves each of the three.
TEST(HTTPMaskTunnel, EchoInEveryMode) {
  for (const std::string mode : {"stream", "poll", " Auto "}) {
    TunnelPeer peer(Mode("auto"));
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      peer.Start();
      auto c = co_await DialTunnel({}, peer.addr, Opts(mode));
      EXPECT_TRUE(c) << mode << ": " << (c ? "" : c.error().Message());
      // ASSERT_TRUE cannot be used in a coroutine, since it expands to a plain return; the failure
      // is recorded first and the body is then left with co_return.
      if (!c) co_return;
      // More than four times the peer's 64 KiB read buffer, so the echo has to come back in
      // several pieces and still be in order.
      const Buf msg = Pattern(300000, 7);
      EXPECT_TRUE(co_await (*c)->Write(msg));
      Buf back(msg.size());
      EXPECT_TRUE(co_await ReadFull(**c, back)) << mode;
      EXPECT_TRUE(back == msg) << mode;
      EXPECT_TRUE(co_await WaitTunnelReady({}, *c)) << mode;
      // The upstream ends: the server's side reads its end, echoes nothing more and ends too.
      auto* r = dynamic_cast<readyTunnelConn*>(c->get());
      // The close that can be awaited belongs to the queuedConn, so the test has to reach it
      // through the type the dial really returns.
      EXPECT_TRUE(r);
      if (r) {
        EXPECT_TRUE(co_await r->tunnel()->CloseWriteAndWait()) << mode;
      }
      uint8_t one[1];
      auto n = co_await (*c)->Read(one);
      EXPECT_FALSE(n);
      if (!n) {
        // The download must finish with a clean end, not with an error about the closed upstream:
        // the echo loop saw the end and closed its own side.
        EXPECT_TRUE(Is(n.error(), ErrEOF)) << mode << ": " << n.error().Message();
      }
      const Buf late = {1};
      auto w = co_await (*c)->Write(late);
      EXPECT_FALSE(w) << "a write after CloseWrite";
      if (!w) {
        EXPECT_TRUE(Is(w.error(), ErrClosedPipe)) << w.error().Message();
      }
      (void)(*c)->Close();
      peer.Stop();
    })) << mode;
  }
}

// A layer over a connection, as the Sudoku codec and records are over the tunnel.
class layerConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  using WrapperConn::WrapperConn;
};

// Readiness needs a first successful upload as well as a download, so an idle poll tunnel must run
// into the 200 ms limit. Without the search through the layers the wait would return success at
// once, which is how the test tells the two apart.
TEST(HTTPMaskTunnel, ReadinessIsFoundBelowLayers) {
  TunnelPeer peer(Mode("poll"));
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    peer.Start();
    auto c = co_await DialTunnel({}, peer.addr, Opts("poll"));
    EXPECT_TRUE(c);
    if (!c) co_return;
    // Nothing uploaded yet: a poll tunnel is not ready, seen directly or through two layers.
    ConnPtr layered = std::make_shared<layerConn>(std::make_shared<layerConn>(*c));
    {
      auto timed = WithTimeout(Context{}, 200ms);
      auto r = co_await WaitTunnelReady(timed.first, layered);
      // Cancels the timed context as soon as the wait is over, so its timer does not linger.
      timed.second();
      EXPECT_FALSE(r) << "the wait must reach the tunnel below the layers";
    }
    const Buf msg = Pattern(1000, 3);
    // Writing through the layers brings about the first upload that the second wait depends on.
    EXPECT_TRUE(co_await layered->Write(msg));
    {
      auto timed = WithTimeout(Context{}, 10s);
      auto r = co_await WaitTunnelReady(timed.first, layered);
      timed.second();
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    }
    // A connection with no tunnel below is ready at once.
    ConnPtr plain = std::make_shared<layerConn>(std::make_shared<ScriptedConn>(Buf{}));
    EXPECT_TRUE(co_await WaitTunnelReady({}, plain));
    (void)layered->Close();
    peer.Stop();
  }));
}

TEST(HTTPMaskTunnel, UploadBatching) {
  for (const bool poll : {true, false}) {
    TunnelPeer peer(Mode(poll ? "poll" : "stream"));
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      peer.Start();
      auto c = co_await DialTunnel({}, peer.addr, Opts(poll ? "poll" : "stream"));
      EXPECT_TRUE(c);
      if (!c) co_return;
      std::vector<Buf> writes;
      if (poll) {
        // 65536 bytes are four pieces of 16384. Base64 turns each into 4 * 5462 = 21848
        // characters, and with the newline the body is 4 * 21849 = 87396 bytes.
        writes = {Pattern(65536, 1)};
      } else {
        // The first two writes share a body of 200000 bytes. The third would take it to 300000, so
        // it goes whole into the next request.
        writes = {Pattern(100000, 1), Pattern(100000, 2), Pattern(100000, 3)};
      }
      size_t total = 0;
      // The writes follow each other without waiting for an echo, which gives the upload task the
      // chance to gather them.
      for (const Buf& w : writes) {
        EXPECT_TRUE(co_await (*c)->Write(w));
        total += w.size();
      }
      Buf back(total);
      // Once the whole echo is back, every upload has reached the server, so the records are
      // complete enough to parse.
      EXPECT_TRUE(co_await ReadFull(**c, back));
      const auto bodies = peer.uploads();
      if (poll) {
        EXPECT_EQ(bodies.size(), 1u);
        if (!bodies.empty()) {
          EXPECT_EQ(std::count(bodies[0].begin(), bodies[0].end(), '\n'), 4) << "four full lines";
          EXPECT_EQ(bodies[0].size(), 4 * (21848u + 1));
        }
      } else {
        EXPECT_EQ(bodies.size(), 2u);
        if (bodies.size() == 2) {
          EXPECT_EQ(bodies[0].size(), 200000u);
          EXPECT_EQ(bodies[1].size(), 100000u);
        }
      }
      (void)(*c)->Close();
      peer.Stop();
    }));
  }
}

// A clock the test moves.
struct StepClock {
  SteadyTime t = SteadyClock::now();
  Signal tick = std::make_shared<Event>();
  // Both functions capture this, so a StepClock has to stay where it was made; a copy's clock
  // would still read the first one's time.
  Clock clock{[this] { return t; },
              [this](SteadyTime until, Signal cancel) -> awaitable<void> {
                // A step may fall short of the wanted time, so each wake-up checks again, and a
                // fired cancel ends the wait early.
                while (t < until && !(cancel && cancel->Fired())) {
                  // The local copy keeps the event alive while Advance puts a new one in its
                  // place.
                  Signal ev = tick;
                  co_await WaitAny(ev.get(), cancel.get());
                }
              }};
  void Advance(Duration d) {
    t += d;
    // The new event is in place before the old one fires. A woken waiter that must go on waiting
    // then finds an unfired event instead of spinning on a fired one.
    Signal old = std::exchange(tick, std::make_shared<Event>());
    old->Fire();
  }
};

TEST(HTTPMaskTunnel, GivesUpSixtySecondsAfterTheServerStops) {
  // Static, so the clock outlives tasks that may still hold its pointer. Both modes share it and
  // its time runs on, which is why elapsed time is measured from stopped.
  static StepClock clock;
  for (const std::string mode : {"poll", "stream"}) {
    TunnelPeer peer(Mode(mode));
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      peer.Start();
      auto c = co_await DialTunnel({}, peer.addr, Opts(mode, &clock.clock));
      EXPECT_TRUE(c);
      if (!c) co_return;
      const Buf msg = Pattern(1000, 3);
      EXPECT_TRUE(co_await (*c)->Write(msg));
      Buf back(msg.size());
      // The full echo proves that both directions worked before the server goes away.
      EXPECT_TRUE(co_await ReadFull(**c, back));
      auto* r = dynamic_cast<readyTunnelConn*>(c->get());
      if (!r) co_return;
      auto q = r->tunnel();
      peer.Stop();
      const SteadyTime stopped = clock.t;
      while (!q->isClosed() && clock.t - stopped < 70s) {
        // Steps of 250 ms keep the overshoot small enough for the 61 s bound, and the real
        // millisecond after each lets the client's loops run. The 70 s limit ends the loop if the
        // tunnel never gives up.
        clock.Advance(250ms);
        co_await SleepFor(1ms);
      }
      EXPECT_TRUE(q->isClosed()) << mode;
      const Duration took = clock.t - stopped;
      EXPECT_GE(took, 60s) << mode;
      EXPECT_LE(took, 61s) << mode;
      uint8_t b[4];
      auto n = co_await (*c)->Read(b);
      EXPECT_FALSE(n);
      if (!n) {
        // The reader should learn why the tunnel failed, not just that it is closed, and that text
        // must not carry the token from the request's URL.
        EXPECT_FALSE(Is(n.error(), ErrClosedPipe)) << mode << " keeps the last error: " << n.error().Message();
        EXPECT_EQ(n.error().Message().find("token="), std::string::npos) << n.error().Message();
      }
      (void)(*c)->Close();
    })) << mode;
  }
}

TEST(HTTPMaskTunnel, ErrorsCarryNoQuery) {
  // A stream-only server refuses the poll authorize; once it is gone "auto" reports both modes.
  TunnelPeer peer(Mode("stream"));
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    peer.Start();
    const std::vector<uint8_t> early = {1, 2, 3, 4};
    auto eh = std::make_shared<ClientEarlyHandshake>();
    // Only the payload is set. The three callbacks stay empty, and the "auto" dial below has to
    // succeed without them.
    eh->RequestPayload = early;
    auto c = co_await DialTunnel({}, peer.addr, Opts("poll", nullptr, eh));
    EXPECT_FALSE(c);
    if (c) co_return;
    const std::string text = c.error().Message();
    EXPECT_EQ(text, "poll authorize bad status: 404 Not Found (not found)");
    EXPECT_EQ(text.find("ed="), std::string::npos);
    // "auto" falls through to the mode the server speaks.
    auto ok = co_await DialTunnel({}, peer.addr, Opts("auto", nullptr, eh));
    EXPECT_TRUE(ok);
    if (ok) (void)(*ok)->Close();
    auto legacy = co_await DialTunnel({}, peer.addr, Opts("websocket"));
    EXPECT_EQ(legacy.error().Message(), "legacy mode does not use http tunnel");
    auto ws = co_await DialTunnel({}, peer.addr, Opts("ws"));
    // A server without the ws mode answers the upgrade as an unknown path.
    EXPECT_EQ(ws.error().Message(), "websocket: bad handshake: status 404");
    // From here nothing listens on the port, so both attempts of "auto" must fail and the message
    // has to name each with its own reason.
    peer.Stop();
    auto a = co_await DialTunnel({}, peer.addr, Opts("auto", nullptr, eh));
    EXPECT_FALSE(a);
    if (!a) {
      EXPECT_TRUE(a.error().Message().starts_with("auto tunnel failed: stream: ")) << a.error().Message();
      EXPECT_NE(a.error().Message().find("; poll: "), std::string::npos) << a.error().Message();
      EXPECT_EQ(a.error().Message().find("?"), std::string::npos) << a.error().Message();
    }
  }));
}

TEST(HTTPMaskTunnel, SharedClient) {
  TunnelPeer peer(Mode("auto"));
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    peer.Start();
    auto tc = NewTunnelClient(peer.addr, false, "", TCPDial(), 0);
    EXPECT_TRUE(tc);
    if (!tc) co_return;
    // Holding the connections keeps the three tunnels open together on the one client until they
    // are closed below.
    std::vector<ConnPtr> conns;
    for (const std::string mode : {"stream", "poll", "auto"}) {
      auto c = co_await (*tc)->DialTunnel({}, Opts(mode));
      EXPECT_TRUE(c) << mode;
      if (!c) co_return;
      const Buf msg = Pattern(5000, 9);
      EXPECT_TRUE(co_await (*c)->Write(msg));
      Buf back(msg.size());
      EXPECT_TRUE(co_await ReadFull(**c, back));
      EXPECT_TRUE(back == msg) << mode;
      conns.push_back(*c);
    }
    auto ws = co_await (*tc)->DialTunnel({}, Opts("ws"));
    EXPECT_EQ(ws.error().Message(), "ws mode does not support TunnelClient reuse");
    for (auto& c : conns) (void)c->Close();
    (*tc)->CloseIdleConnections();
    // The tunnels were closed first; after that neither idle nor prepared connections may remain,
    // even though the client itself is not closed yet.
    EXPECT_EQ((*tc)->client()->idleCount(), 0u);
    EXPECT_EQ((*tc)->client()->pool().readyCount(), 0u);
    (*tc)->Close();
    peer.Stop();
    // Gives the background tasks real time to finish and return their slots. The count belongs to
    // no single client, so a slot kept by any of them would show here.
    co_await SleepFor(200ms);
    EXPECT_EQ(preconnectSlotsFree(), int(kPreconnectSlots)) << "every prepared slot given back";
  }));
}

}  // namespace
}  // namespace engine::transport::sudoku::httpmask
