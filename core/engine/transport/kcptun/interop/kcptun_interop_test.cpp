/*
 * Checks our kcptun client and server against separately started programs over loopback by sending
 * patterned bytes and comparing what comes back. One Flags value yields both our Config and the
 * program's arguments, so the two ends agree on their settings. In the client tests data goes from
 * OpenStream over UDP to the started server, which dials an echo; in the server tests DialTCP
 * reaches the started client, and EchoStream answers at our end. The far program has to be up
 * before the first dial. Coroutine bodies use EXPECT with an early co_return, because the plain
 * return inside ASSERT does not compile in a coroutine.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/kcptun/kcptun.h"
#include "core/engine/transport/kcptun/session.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::kcptun {
namespace {

using namespace std::chrono_literals;
namespace dialer = zup::interop::dialer;

const char* const kHost = "127.0.0.1";
// Shared by the tests of the process and not reset. StartServerOn raises it before building the
// log name, so right after a start it still holds that log's suffix.
int starts = 0;  // kcptun servers started, for their log names

// The settings both ends must share. With the default 10 data and 3 parity shards a group is 13
// datagrams, and its data can be rebuilt after any 3 of them are lost.
struct Flags {
  std::string crypt = "aes", mode = "fast";
  bool nocomp = false;
  int smuxver = 1;
  int ds = 10, ps = 3;
  std::string key = "interop key";
  // Labels a failure with the combination that caused it; the defaults give "aes/fast/comp/smux1".
  std::string Name() const {
    return crypt + "/" + mode + (nocomp ? "/nocomp" : "/comp") + "/smux" + std::to_string(smuxver);
  }
  // Fields not set here keep Config's own defaults; the slot test sets Conn, AutoExpire and
  // ScavengeTTL on the result.
  Config ToConfig() const {
    Config c;
    c.Key = key;
    c.Crypt = crypt;
    c.Mode = mode;
    c.NoComp = nocomp;
    c.SmuxVer = smuxver;
    c.DataShard = ds;
    c.ParityShard = ps;
    return c;
  }
  // The MTU, windows, buffers and keep-alive have no field in Flags: they are fixed here for the
  // started program only, and ToConfig does not set them on our side.
  std::vector<std::string> Args() const {
    std::vector<std::string> a = {"--key", key, "--crypt", crypt, "--mode", mode, "--mtu", "1350", "--sndwnd", "128",
                                  "--rcvwnd", "512", "--ds", std::to_string(ds), "--ps", std::to_string(ps),
                                  "--smuxver", std::to_string(smuxver), "--smuxbuf", "4194304", "--streambuf",
                                  "2097152", "--keepalive", "10", "--sockbuf", "4194304", "--quiet"};
    // A switch without a value, so it can only be given or left out.
    if (nocomp) a.push_back("--nocomp");
    return a;
  }
};

// Echoes one stream until it ends: the handler of our server.
awaitable<void> EchoStream(ConnPtr c) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await c->Read(buf);
    // A failed read or write ends the loop, and both ways out reach the Close below.
    if (!n) break;
    // Only the bytes just read go back; the rest of the buffer is left over from earlier rounds.
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

// A TCP echo on the loop, for kcptun's server to dial.
struct TcpEcho {
  std::shared_ptr<TCPListener> l;
  uint16_t port = 0;
  // Port 0 lets the system choose a free port, which is then read back from the listener so that
  // the server can be told where to dial.
  TcpEcho() {
    auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(tl);
    l = std::move(*tl);
    port = l->Addr().Port();
    Spawn(adapter::outbound::interop::EchoTCP(l));
  }
  ~TcpEcho() { (void)l->Close(); }
};

// Reads the whole file again on each call, since the program may still be adding to it. A file
// that does not exist yet reads as empty, so the answer is false and the caller can ask again.
bool LogHas(const std::string& file, const std::string& what) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(what) != std::string::npos;
}

// kcptun's server on a free UDP port, relaying to the echo; null (with the failure recorded)
// when it is not installed or does not come up.
std::unique_ptr<dialer::Peer> StartServerOn(const Flags& f, uint16_t target, uint16_t port, const std::string& log) {
  // `target` is the TCP echo the server dials, `port` the UDP port it listens on.
  std::vector<std::string> argv = {"kcptun-server", "-t", std::string(kHost) + ":" + std::to_string(target), "-l",
                                   std::string(kHost) + ":" + std::to_string(port)};
  auto a = f.Args();
  argv.insert(argv.end(), a.begin(), a.end());
  std::string why;
  // A log of its own per start: the listening line of an earlier run must not count.
  const std::string l = log + "." + std::to_string(++starts);
  // UDP offers no connection to try, so the log line is the sign that the server is up. The name
  // is captured by value, so the check does not depend on this function's locals.
  auto p = dialer::Peer::Start(argv, [l] { return LogHas(l, "listening on:"); }, "its listening line", l, &why);
  if (!p) ADD_FAILURE() << "kcptun-server (Debian package kcptun) did not start: " << why;
  return p;
}

// `port` and `log` are outputs. The suffix is added to `log` only after the start, when `starts`
// holds the number just used: for the third start "x.log" becomes "x.log.3", the file that LogTail
// has to read.
std::unique_ptr<dialer::Peer> StartServer(const Flags& f, uint16_t target, uint16_t* port, std::string* log) {
  *port = dialer::FreePort(kHost);
  *log = dialer::TempDir::Lasting().path() + "/kcptun-server-" + std::to_string(*port) + ".log";
  auto p = StartServerOn(f, target, *port, *log);
  *log += "." + std::to_string(starts);
  return p;
}

// `remote` is our server's UDP port; `port` returns the TCP port on which the client takes
// connections. Readiness is given by that address and not by a log line, so the log name needs no
// start number.
std::unique_ptr<dialer::Peer> StartClient(const Flags& f, uint16_t remote, uint16_t* port, std::string* log,
                                          int conn = 1) {
  *port = dialer::FreePort(kHost);
  *log = dialer::TempDir::Lasting().path() + "/kcptun-client-" + std::to_string(*port) + ".log";
  std::vector<std::string> argv = {"kcptun-client", "-r", std::string(kHost) + ":" + std::to_string(remote), "-l",
                                   std::string(kHost) + ":" + std::to_string(*port), "--conn", std::to_string(conn)};
  auto a = f.Args();
  argv.insert(argv.end(), a.begin(), a.end());
  std::string why;
  auto p = dialer::Peer::Start(argv, kHost, *port, *log, &why);
  if (!p) ADD_FAILURE() << "kcptun-client (Debian package kcptun) did not start: " << why;
  return p;
}

// A packet connection that drops a share of the datagrams both ways (seeded, so a run is
// repeatable).
class LossyPacketConn final : public PacketConn {
 public:
  // `loss` is a share from 0 to 1, applied to each datagram in each direction. At 0.05 a datagram
  // and its answer both get through with a chance of 0.95 * 0.95, about 0.90.
  LossyPacketConn(PacketConnPtr inner, double loss) : inner_(std::move(inner)), loss_(loss) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      // A dropped datagram is read and then overwritten by the next one, so the caller notices
      // only a longer wait. An error is returned at once, without a draw.
      auto d = co_await inner_->ReadFrom(b);
      if (!d || !Drop()) co_return d;
    }
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    // A dropped write reports full success, as a UDP sender is not told of a loss in the network.
    if (Drop()) co_return b.size();
    co_return co_await inner_->WriteTo(b, addr);
  }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  uint64_t dropped = 0;

 private:
  bool Drop() {
    // At a loss of 0.05 a draw of 0.03 drops the datagram and a draw of 0.5 lets it pass.
    if (std::uniform_real_distribution<>(0, 1)(rng_) >= loss_) return false;
    ++dropped;
    return true;
  }
  PacketConnPtr inner_;
  double loss_;
  // One generator serves both directions, so a draw falls on whichever datagram comes next, read
  // or written.
  std::mt19937 rng_{11};
};

// Each call of the returned function opens a new UDP socket and pairs it with the server's
// address. `calls` counts the dials and must outlive the function. The dial whose number equals
// `fail_on` is refused; counting starts at 1, so with a counter starting at zero a `fail_on` of 0
// refuses none.
DialFunc DialUDP(uint16_t port, double loss = 0, int* calls = nullptr, int fail_on = 0) {
  return [port, loss, calls, fail_on](Context) -> awaitable<Result<std::pair<PacketConnPtr, NetAddr>>> {
    if (calls && ++*calls == fail_on) co_return NewError("dial refused for the test");
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!u) co_return u.error();
    PacketConnPtr pc = *u;
    if (loss > 0) pc = std::make_shared<LossyPacketConn>(pc, loss);
    co_return std::pair<PacketConnPtr, NetAddr>(pc, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), port)));
  };
}

// Writes `size` patterned bytes and reads them back; false on any difference.
awaitable<bool> RoundTrip(ConnPtr c, size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // Streams that run side by side get different seeds, so bytes delivered to the wrong stream show
  // up as a difference.
  std::mt19937 rng(seed);
  // Half random, half repetitive: both paths of the compressor.
  for (size_t i = 0; i < size; ++i) out[i] = i < size / 2 ? uint8_t(rng()) : uint8_t(i % 251);
  (void)c->SetDeadline(SteadyClock::now() + 120s);
  // Writing runs beside the reading below: if everything were written first, the echoed bytes
  // could fill the buffers on the way and stall both directions. The lambda takes its values as
  // parameters because the coroutine frame keeps those, while captures would be gone with the
  // temporary closure.
  Spawn([](ConnPtr c, std::vector<uint8_t> out) -> awaitable<void> {
    for (size_t off = 0; off < out.size(); off += 16384) {
      // The last piece may be shorter: 300000 bytes go out as 18 pieces of 16384 and one of 5088.
      if (!co_await c->Write(std::span(out).subspan(off, std::min<size_t>(16384, out.size() - off)))) co_return;
    }
  }(c, out));
  std::vector<uint8_t> in(size);
  // Asks for the full size, so missing bytes end in an error at the deadline and not in a short
  // comparison.
  auto r = co_await ReadFull(*c, in);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  co_return r && in == out;
}

// Pairs the settings instead of crossing them, which gives 12 runs and not 12 * 5 * 2 * 2 = 240.
// Index 7, for example, is 3des with fast2, no compression and smux version 2.
std::vector<Flags> Matrix() {
  const std::vector<std::string> crypts = {"aes",  "aes-128", "aes-192", "salsa20", "blowfish", "twofish",
                                           "cast5", "3des",   "tea",     "xtea",    "xor",      "none"};
  const std::vector<std::string> modes = {"fast", "normal", "fast2", "fast3", "manual"};
  std::vector<Flags> out;
  for (size_t i = 0; i < crypts.size(); ++i) {
    Flags f;
    f.crypt = crypts[i];
    f.mode = modes[i % modes.size()];
    f.nocomp = i % 2 == 1;
    // i / 2 changes at half the pace of i % 2, so four neighbouring entries cover every pairing of
    // compression and smux version.
    f.smuxver = 1 + int(i / 2 % 2);
    out.push_back(f);
  }
  return out;
}

// Our client through kcptun's server to the echo, for every crypt, each mode, compression on
// and off, both smux versions.
TEST(KcptunInterop, ClientAgainstKcptunServer) {
  for (const Flags& f : Matrix()) {
    const bool ran = RunFor(180s, [&]() -> awaitable<void> {
      TcpEcho echo;
      uint16_t port;
      std::string log;
      auto peer = StartServer(f, echo.port, &port, &log);
      if (!peer) co_return;
      auto client = Client::NewClient(f.ToConfig());
      // The second stream is opened on a client that has already carried and closed one.
      for (int i = 0; i < 2; ++i) {
        auto st = co_await client->OpenStream(Context(), DialUDP(port));
        EXPECT_TRUE(st) << f.Name();
        if (!st) break;
        EXPECT_TRUE(co_await RoundTrip(*st, 300000, uint32_t(i))) << f.Name() << "\n" << dialer::LogTail(log);
        (void)(*st)->Close();
      }
      // The slot is empty when no dial succeeded, hence the test before closing its session.
      if (auto s = client->SlotForTest(0)) s->Close();
      (void)client->Close();
    });
    EXPECT_TRUE(ran) << f.Name();
  }
}

// kcptun's client through our server, which echoes each stream.
TEST(KcptunInterop, KcptunClientAgainstServer) {
  for (const Flags& f : Matrix()) {
    const bool ran = RunFor(180s, [&]() -> awaitable<void> {
      auto server = Server::NewServer(f.ToConfig());
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(u);
      if (!u) co_return;
      UDPConnPtr pc = *u;
      // Serving runs beside the rest of the test. Server and socket are parameters and not
      // captures, so the coroutine's frame holds on to both pointers.
      Spawn([](std::shared_ptr<Server> s, UDPConnPtr pc) -> awaitable<void> {
        auto r = co_await s->Serve(pc, EchoStream);
        (void)r;
      }(server, pc));
      uint16_t port;
      std::string log;
      auto peer = StartClient(f, pc->LocalAddr().Port(), &port, &log);
      // No early return here: the socket has to be closed below even when the client did not
      // start.
      if (peer) {
        for (int i = 0; i < 2; ++i) {
          auto c = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), port));
          EXPECT_TRUE(c) << f.Name();
          if (!c) break;
          EXPECT_TRUE(co_await RoundTrip(*c, 300000, uint32_t(i + 5))) << f.Name() << "\n" << dialer::LogTail(log);
          (void)(*c)->Close();
        }
      }
      (void)pc->Close();
    });
    EXPECT_TRUE(ran) << f.Name();
  }
}

// 64 streams at once over one session, and FEC carrying a path that loses 5 % of the
// datagrams each way, against kcptun's server.
TEST(KcptunInterop, ParallelStreamsAndLoss) {
  for (int smux : {1, 2}) {
    const bool ran = RunFor(300s, [&]() -> awaitable<void> {
      Flags f;
      f.smuxver = smux;
      TcpEcho echo;
      uint16_t port;
      std::string log;
      auto peer = StartServer(f, echo.port, &port, &log);
      if (!peer) co_return;
      for (double loss : {0.0, 0.05}) {
        // The counter is not tied to one client and earlier runs may have raised it, so only its
        // growth from here on counts.
        const uint64_t recovered = Stats().fec_recovered;
        auto client = Client::NewClient(f.ToConfig());
        std::vector<ConnPtr> streams;
        for (int i = 0; i < 64; ++i) {
          auto st = co_await client->OpenStream(Context(), DialUDP(port, loss));
          EXPECT_TRUE(st);
          if (st) streams.push_back(*st);
        }
        auto wg = std::make_shared<WaitGroup>();
        auto good = std::make_shared<int>(0);
        for (size_t i = 0; i < streams.size(); ++i) {
          // Counted before the coroutine starts, so that Wait cannot see zero while streams are
          // still being launched.
          wg->Add();
          Spawn([](ConnPtr c, uint32_t seed, std::shared_ptr<WaitGroup> wg, std::shared_ptr<int> good) -> awaitable<void> {
            if (co_await RoundTrip(c, 65536, seed)) ++*good;
            (void)c->Close();
            // Reached whether or not the round trip succeeded, since RoundTrip reports failure by
            // its value; a missed Done would leave Wait hanging.
            wg->Done();
          }(streams[i], uint32_t(i), wg, good));
        }
        co_await wg->Wait();
        // Compared with 64 and not with streams.size(), so a stream that failed to open counts as
        // a failure too.
        EXPECT_EQ(*good, 64) << "loss " << loss << " smux " << smux << "\n" << dialer::LogTail(log);
        // Under loss some lost datagrams came back from parity rather than by resending.
        if (loss > 0) {
          EXPECT_GT(Stats().fec_recovered, recovered);
        }
        if (auto s = client->SlotForTest(0)) s->Close();
        (void)client->Close();
      }
    });
    EXPECT_TRUE(ran);
  }
}

// Slots, a failed dial, a dead session's replacement and autoexpiry with the scavenger, with
// kcptun's server on the far side.
TEST(KcptunInterop, SlotsExpiryAndScavenger) {
  const bool ran = RunFor(180s, []() -> awaitable<void> {
    Flags f;
    TcpEcho echo;
    uint16_t port;
    std::string log;
    auto peer = StartServer(f, echo.port, &port, &log);
    if (!peer) co_return;
    Config cfg = f.ToConfig();
    cfg.Conn = 3;
    auto client = Client::NewClient(cfg);
    int calls = 0;
    // The second dial is refused. The opens with i = 0 to 3 make dials 1 to 4, and i = 4 joins the
    // session already in slot 0 without a dial.
    auto dial = DialUDP(port, 0, &calls, 2);
    std::vector<mux::SessionPtr> seen;
    std::vector<ConnPtr> streams;
    for (int i = 0; i < 5; ++i) {
      auto st = co_await client->OpenStream(Context(), dial);
      if (i == 1) {
        EXPECT_FALSE(st);
        // A refused dial leaves its slot empty and does not use up the turn: the next open tries
        // slot 1 again.
        EXPECT_FALSE(client->SlotForTest(1));
        continue;
      }
      EXPECT_TRUE(st) << i;
      if (st) streams.push_back(*st);
    }
    // Slots 0, (1 failed), 1, 2, 0.
    EXPECT_EQ(client->SlotForTest(0)->NumStreams(), 2u);
    EXPECT_EQ(client->SlotForTest(1)->NumStreams(), 1u);
    EXPECT_EQ(client->SlotForTest(2)->NumStreams(), 1u);
    for (size_t i = 0; i < streams.size(); ++i) EXPECT_TRUE(co_await RoundTrip(streams[i], 40000, uint32_t(i)));
    auto old = client->SlotForTest(1);
    old->Close();
    // Slot 1 is next: its dead session is replaced.
    auto st = co_await client->OpenStream(Context(), dial);
    EXPECT_TRUE(st);
    EXPECT_NE(client->SlotForTest(1), old);
    if (st) {
      EXPECT_TRUE(co_await RoundTrip(*st, 40000, 77));
    }
    for (int i = 0; i < 3; ++i) client->SlotForTest(size_t(i))->Close();
    (void)client->Close();

    // Autoexpiry: a scaled second of 20 ms, expiry 2 (40 ms), ttl 250 (5 s).
    Config ex = f.ToConfig();
    ex.AutoExpire = 2;
    ex.ScavengeTTL = 250;
    auto c2 = Client::NewClient(ex);
    // Comes before the first open, so the first session's times are already counted in the short
    // second.
    c2->SetSecondForTest(20ms);
    auto a = co_await c2->OpenStream(Context(), DialUDP(port));
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto first = c2->SlotForTest(0);
    // 60 ms is past the expiry of 40 ms but far from the 5 s limit, so the next open replaces a
    // session that is still alive.
    co_await SleepFor(60ms);
    auto b = co_await c2->OpenStream(Context(), DialUDP(port));
    EXPECT_TRUE(b);
    EXPECT_NE(c2->SlotForTest(0), first);
    // Expiry only keeps new streams off the old session; the stream already on it must go on
    // working.
    EXPECT_TRUE(co_await RoundTrip(*a, 40000, 1));
    if (b) {
      EXPECT_TRUE(co_await RoundTrip(*b, 40000, 2));
    }
    auto second = c2->SlotForTest(0);
    // 600 rounds of 50 ms allow 30 s, six times the limit. Neither session is closed by hand, so
    // it is the scavenger that has to end them.
    for (int i = 0; i < 600 && !(first->IsClosed() && second->IsClosed()); ++i) co_await SleepFor(50ms);
    EXPECT_TRUE(first->IsClosed());
    EXPECT_TRUE(second->IsClosed());
    (void)c2->Close();
  });
  EXPECT_TRUE(ran);
}

// kcptun's client through our server over a path that loses 5 % of the datagrams each way
// (on our server's side): 16 streams at once arrive intact.
TEST(KcptunInterop, KcptunClientThroughLossToServer) {
  const bool ran = RunFor(300s, []() -> awaitable<void> {
    Flags f;
    f.smuxver = 2;
    auto server = Server::NewServer(f.ToConfig());
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(u);
    if (!u) co_return;
    UDPConnPtr pc = *u;
    // Only our server's socket is wrapped, and that is enough to lose datagrams in both
    // directions; the started client runs on a plain socket.
    auto lossy = std::make_shared<LossyPacketConn>(pc, 0.05);
    Spawn([](std::shared_ptr<Server> s, PacketConnPtr pc) -> awaitable<void> {
      auto r = co_await s->Serve(pc, EchoStream);
      (void)r;
    }(server, lossy));
    uint16_t port;
    std::string log;
    auto peer = StartClient(f, pc->LocalAddr().Port(), &port, &log);
    if (peer) {
      const uint64_t recovered = Stats().fec_recovered;
      auto wg = std::make_shared<WaitGroup>();
      auto good = std::make_shared<int>(0);
      for (int i = 0; i < 16; ++i) {
        wg->Add();
        Spawn([](uint16_t port, uint32_t seed, std::shared_ptr<WaitGroup> wg, std::shared_ptr<int> good) -> awaitable<void> {
          auto c = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), port));
          EXPECT_TRUE(c);
          // A failed dial has no connection to use, but the coroutine still goes on to Done.
          if (c && co_await RoundTrip(*c, 65536, seed)) ++*good;
          if (c) (void)(*c)->Close();
          wg->Done();
        }(port, uint32_t(i), wg, good));
      }
      co_await wg->Wait();
      EXPECT_EQ(*good, 16) << dialer::LogTail(log);
      EXPECT_GT(lossy->dropped, 0u);
      // The counter is this process's own, so its growth comes from client datagrams that our
      // server rebuilt from parity.
      EXPECT_GT(Stats().fec_recovered, recovered);
    }
    (void)pc->Close();
  });
  EXPECT_TRUE(ran);
}

// A session whose peer went away (kcptun's server stopped) ends by its keep-alive time-out;
// the next stream on its slot gets a new session, to the server started again.
TEST(KcptunInterop, SessionOfVanishedPeerReplaced) {
  const bool ran = RunFor(240s, []() -> awaitable<void> {
    Flags f;
    TcpEcho echo;
    uint16_t port;
    std::string log;
    auto peer = StartServer(f, echo.port, &port, &log);
    if (!peer) co_return;
    auto client = Client::NewClient(f.ToConfig());
    auto st = co_await client->OpenStream(Context(), DialUDP(port));
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await RoundTrip(*st, 20000, 1));
    auto old = client->SlotForTest(0);
    // UDP has no connection whose end could be noticed, so the session can go only by the silence.
    peer.reset();
    // Keep-alive every 10 s, time-out after 30 s of silence.
    for (int i = 0; i < 900 && !old->IsClosed(); ++i) co_await SleepFor(100ms);
    // The loop above waits up to 900 * 100 ms = 90 s, three times the time-out.
    EXPECT_TRUE(old->IsClosed());
    // The restarted server takes the same UDP port, because the client goes on dialling that one.
    auto again = StartServerOn(f, echo.port, port, log);
    if (!again) co_return;
    auto st2 = co_await client->OpenStream(Context(), DialUDP(port));
    EXPECT_TRUE(st2);
    EXPECT_NE(client->SlotForTest(0), old);
    if (st2) {
      EXPECT_TRUE(co_await RoundTrip(*st2, 20000, 2)) << dialer::LogTail(log);
    }
    client->SlotForTest(0)->Close();
    (void)client->Close();
  });
  EXPECT_TRUE(ran);
}

// The "null" crypt (no crypt header at all) against the Go peer's KCP echo.
TEST(KcptunInterop, NullCryptAgainstGoPeer) {
  const char* peer_path = std::getenv("ZUP_KCP_PEER");
  // ASSERT works here, outside the coroutine. A missing program fails the test; it is not skipped.
  ASSERT_TRUE(peer_path && access(peer_path, X_OK) == 0) << "the KCP Go peer was not built (golang-go and the "
                                                            "golang-github-xtaci-* packages)";
  for (int smux : {1, 2}) {
    const std::string log = dialer::TempDir::Lasting().path() + "/kcppeer-" + std::to_string(smux) + ".log";
    std::string why;
    // 10 and 3 equal the ds and ps defaults of Flags, which our side uses below; change them
    // together.
    auto peer = dialer::Peer::Start({peer_path, "echo", "10", "3", std::to_string(smux)},
                                    [log] { return LogHas(log, "listening "); }, "its listening line", log, &why);
    ASSERT_TRUE(peer) << why;
    std::ifstream in(log);
    std::string word, addr;
    in >> word >> addr;
    const uint16_t port = uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
    const bool ran = RunFor(120s, [&]() -> awaitable<void> {
      Flags f;
      // A different setting from the "none" in Matrix, which does not cover this one.
      f.crypt = "null";
      f.nocomp = true;
      f.smuxver = smux;
      auto client = Client::NewClient(f.ToConfig());
      for (int i = 0; i < 3; ++i) {
        auto st = co_await client->OpenStream(Context(), DialUDP(port));
        EXPECT_TRUE(st);
        if (!st) break;
        EXPECT_TRUE(co_await RoundTrip(*st, 200000, uint32_t(i))) << dialer::LogTail(log);
      }
      if (auto s = client->SlotForTest(0)) s->Close();
      (void)client->Close();
    });
    EXPECT_TRUE(ran);
  }
}

}  // namespace
}  // namespace engine::transport::kcptun
