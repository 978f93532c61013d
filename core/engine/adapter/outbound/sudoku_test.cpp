/*
 * Takes the outbound from its options to live traffic. The first test edits one valid option set
 * row by row, passes it to NewSudoku and compares either the exact error text or the padding range
 * kept in BaseConf; it then checks how flat options and the HTTP mask block combine and how a
 * dial's metadata becomes a target. The second starts a server on a loopback port with a config
 * copied from the adapter's own, and sends TCP and UDP through it. The server's coroutines run
 * inside RunFor next to the client steps and end when a call on their listener or connection
 * fails.
 */
#include "core/engine/adapter/outbound/sudoku.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/sudoku/handshake.h"
#include "core/engine/transport/sudoku/uot.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;
namespace sk = transport::sudoku;

// A valid starting point for both tests: clearing the server, port or key makes construction fail.
// ThroughOwnServer replaces the port with that of its own listener.
SudokuOption SudokuOpt() {
  SudokuOption o;
  o.Name = "sudoku";
  o.Server = "127.0.0.1";
  o.Port = 8443;
  o.Key = "adapter key";
  return o;
}

TEST(SudokuAdapter, ConstructionTable) {
  // An empty err means that construction must succeed and that pmin and pmax are compared. Rows
  // with an error never reach that comparison, so their 0, 0 has no meaning.
  struct Case {
    const char* what;
    std::function<void(SudokuOption&)> change;
    std::string err;
    int pmin, pmax;
  };
  // A single padding bound pulls the default one along: a maximum of 5 lowers the default minimum
  // of 10 to give 5 to 5, and a minimum of 40 raises the default maximum of 30 to give 40 to 40. A
  // maximum of 50 crosses nothing and leaves 10 to 50. Two given bounds are not adjusted, so 50
  // and 20 are an error, and an explicit 0 is kept because the optional fields tell it from unset.
  const Case cases[] = {
      {"defaults", [](SudokuOption&) {}, "", 10, 30},
      {"no server", [](SudokuOption& o) { o.Server.clear(); o.Port = 0; }, "server is required", 0, 0},
      {"port 0", [](SudokuOption& o) { o.Port = 0; }, "invalid port: 0", 0, 0},
      {"port 70000", [](SudokuOption& o) { o.Port = 70000; }, "invalid port: 70000", 0, 0},
      {"no key", [](SudokuOption& o) { o.Key.clear(); }, "key is required", 0, 0},
      {"table type", [](SudokuOption& o) { o.TableType = "base32"; },
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii", 0, 0},
      {"only max, low", [](SudokuOption& o) { o.PaddingMax = 5; }, "", 5, 5},
      {"only max, high", [](SudokuOption& o) { o.PaddingMax = 50; }, "", 10, 50},
      {"only min, high", [](SudokuOption& o) { o.PaddingMin = 40; }, "", 40, 40},
      {"explicit zero", [](SudokuOption& o) { o.PaddingMin = 0; o.PaddingMax = 0; }, "", 0, 0},
      {"both, crossed", [](SudokuOption& o) { o.PaddingMin = 50; o.PaddingMax = 20; },
       "padding-max (20) must be >= padding-min (50)", 0, 0},
      {"method", [](SudokuOption& o) { o.AEADMethod = "rc4-md5"; },
       "invalid aead-method: rc4-md5, must be one of: aes-128-gcm, chacha20-poly1305, none", 0, 0},
      {"bad custom table", [](SudokuOption& o) { o.CustomTable = "xxppvv"; },
       "build table(s) failed: custom table must have 8 symbols, got 6", 0, 0},
      {"tunnel mode", [](SudokuOption& o) { o.HTTPMaskMode = " stream "; }, "", 10, 30},
      {"poll and auto", [](SudokuOption& o) { o.HTTPMaskMode = "Poll"; o.HTTPMaskMultiplex = "auto"; }, "", 10, 30},
      {"ws mode", [](SudokuOption& o) { o.HTTPMaskMode = " WS "; }, "", 10, 30},
      {"tunnel mode, mask off", [](SudokuOption& o) { o.HTTPMaskMode = "poll"; o.HTTPMask = false; }, "", 10, 30},
      {"tunnel mode in the block",
       [](SudokuOption& o) { o.HTTPMaskOptions = SudokuHTTPMaskOptions{false, "ws", false, "", "", ""}; }, "", 10,
       30},
      {"block turns the mask off",
       [](SudokuOption& o) { o.HTTPMaskMode = "auto"; o.HTTPMaskOptions = SudokuHTTPMaskOptions{true, "", false, "", "", ""}; },
       "", 10, 30},
      {"multiplex on", [](SudokuOption& o) { o.Multiplex = " on "; }, "", 10, 30},
      {"mask multiplex wins", [](SudokuOption& o) { o.Multiplex = "on"; o.HTTPMaskMultiplex = "auto"; }, "", 10, 30},
      {"bad multiplex", [](SudokuOption& o) { o.Multiplex = "maybe"; },
       "invalid multiplex: \"maybe\", must be one of: off, auto, on", 0, 0},
      {"bad path root", [](SudokuOption& o) { o.PathRoot = "a/b"; }, "invalid http-mask-path-root: must be a single path segment", 0, 0},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh option set, so one row's change cannot leak into the next.
    SudokuOption o = SudokuOpt();
    c.change(o);
    auto a = NewSudoku(o);
    if (!c.err.empty()) {
      EXPECT_FALSE(a) << c.what;
      // The message is read only from a failed result; if construction wrongly succeeded, the
      // expectation above has already reported it.
      if (!a) {
        EXPECT_EQ(a.error().Message(), c.err) << c.what;
      }
      continue;
    }
    // This has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(a) << c.what << ": " << a.error().Message();
    const auto& conf = (*a)->BaseConf();
    EXPECT_EQ(conf.PaddingMin, c.pmin) << c.what;
    EXPECT_EQ(conf.PaddingMax, c.pmax) << c.what;
    // Holds for the rows that set the mask multiplex to "auto" too: the kept config leaves this
    // field empty.
    EXPECT_EQ(conf.HTTPMaskMultiplex, "") << c.what;
  }
  // Defaults and the block's overrides.
  SudokuOption o = SudokuOpt();
  o.HTTPMaskHost = "flat.example";
  o.PathRoot = " edge ";
  o.CustomTables = {"xxppvvvv", "vvvvppxx"};
  // The block gives TLS, an empty host and a padded path root. The path shows both steps: " api "
  // replaces the flat " edge " and is then trimmed to "api".
  o.HTTPMaskOptions = SudokuHTTPMaskOptions{false, "", true, "", " api ", ""};
  auto a = NewSudoku(o);
  ASSERT_TRUE(a) << a.error().Message();
  const auto& conf = (*a)->BaseConf();
  EXPECT_EQ(conf.ServerAddress, "127.0.0.1:8443");
  EXPECT_EQ(conf.AEADMethod, "chacha20-poly1305");
  EXPECT_TRUE(conf.EnablePureDownlink);
  EXPECT_FALSE(conf.DisableHTTPMask);
  // Neither the flat options nor the block name a mode here, so this is the default.
  EXPECT_EQ(conf.HTTPMaskMode, "legacy");
  EXPECT_TRUE(conf.HTTPMaskTLSEnabled);
  EXPECT_EQ(conf.HTTPMaskHost, "") << "the block's host replaces the flat one, also when empty";
  EXPECT_EQ(conf.HTTPMaskPathRoot, "api");
  EXPECT_EQ(conf.Multiplex, "off");
  EXPECT_EQ(conf.HandshakeTimeoutSeconds, 5);
  // One table for each of the two custom patterns.
  EXPECT_EQ(conf.Tables.size(), 2u);
  EXPECT_EQ((*a)->Type(), AdapterType::Sudoku);
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->SupportUOT());

  // Metadata without a port or a destination is refused per dial.
  auto one = NewSudoku(SudokuOpt());
  ASSERT_TRUE(one);
  Metadata m;
  m.Host = "example.com";
  // A host with DstPort still 0 is refused; the same metadata passes once the port is set below.
  EXPECT_EQ((*one)->buildConfig(m).error().Message(), "invalid metadata for sudoku outbound");
  m.DstPort = 443;
  auto built = (*one)->buildConfig(m);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->TargetAddress, "example.com:443");
  // The opposite gap: a port, but neither a host nor an IP.
  Metadata none;
  none.DstPort = 80;
  EXPECT_EQ((*one)->buildConfig(none).error().Message(), "invalid metadata for sudoku outbound");
}

// A Sudoku server for the tests: TCP sessions echo, UDP sessions echo each datagram to its
// sender with the payload reversed.
struct SudokuTestServer {
  std::shared_ptr<TCPListener> ln;
  sk::ProtocolConfig cfg;
  // Targets of TCP sessions only: the UDP branch of Serve leaves by co_return before the line that
  // records them.
  std::vector<std::string> targets;

  // t is a plain pointer, so the server object must outlive every session spawned with it.
  static awaitable<void> Serve(SudokuTestServer* t, ConnPtr raw) {
    auto hs = co_await sk::ServerHandshake(raw, &t->cfg);
    if (!hs) {
      (void)raw->Close();
      co_return;
    }
    auto s = co_await sk::ReadServerSession(hs->conn, &hs->radu);
    if (!s) co_return;
    if (s->Type == sk::SessionType::SessionTypeUoT) {
      sk::UoTPacketConn pc(s->Conn);
      // 65536 bytes hold the largest possible UDP payload, so no datagram is cut short.
      Buf b(65536);
      for (;;) {
        auto d = co_await pc.ReadFrom(b);
        if (!d) co_return;
        // Takes just the n bytes of this datagram; the buffer is reused and may still hold bytes
        // of a longer one behind them.
        Buf back(b.begin(), b.begin() + ptrdiff_t(d->n));
        std::reverse(back.begin(), back.end());
        if (!co_await pc.WriteTo(back, d->addr)) co_return;
      }
    }
    t->targets.push_back(s->Target);
    Buf b(65536);
    for (;;) {
      auto n = co_await s->Conn->Read(b);
      if (!n) break;
      // Echoes whatever one read returned, so a large message may go back in several pieces.
      if (!co_await s->Conn->Write(std::span(b).first(*n))) break;
    }
    (void)s->Conn->Close();
  }
  static awaitable<void> Accept(SudokuTestServer* t) {
    for (;;) {
      auto raw = co_await t->ln->Accept();
      if (!raw) co_return;
      // Sessions are spawned, not awaited, because the test keeps two UDP sessions open at once
      // and both must be accepted.
      Spawn(Serve(t, *raw));
    }
  }
};

TEST(SudokuAdapter, ThroughOwnServer) {
  // Runs the whole exchange once for each downlink setting.
  for (bool pure : {true, false}) {
    // Port 0 lets the system pick a free port, which is read back into the options before the
    // listener is moved into the server.
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    SudokuOption o = SudokuOpt();
    o.Port = (*l)->Addr().Port();
    o.EnablePureDownlink = pure;
    o.TableType = "up_ascii_down_entropy";
    auto a = NewSudoku(o);
    ASSERT_TRUE(a) << a.error().Message();
    SudokuTestServer server{std::move(*l), (*a)->BaseConf(), {}};
    // The copied config carries the client's tables. The server gets its own set, built from the
    // seed derived from the same key and for the same table type, or the two sides could not read
    // each other.
    server.cfg.Table = nullptr;
    server.cfg.Tables = *sk::NewServerTablesWithCustomPatterns(sk::ServerAEADSeed(o.Key), "up_ascii_down_entropy", "", {});
    // Failures inside the coroutine use EXPECT followed by co_return, since the ASSERT macros
    // contain a plain return, which a coroutine does not allow.
    EXPECT_TRUE(RunFor(15s, [&]() -> awaitable<void> {
      Spawn(SudokuTestServer::Accept(&server));
      auto m = std::make_shared<Metadata>();
      m->Host = "example.com";
      m->DstPort = 443;
      auto conn = co_await (*a)->DialContext({}, m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      Buf msg(50000);
      // Consecutive bytes differ by 7 modulo 256, so index 37 holds 259 - 256 = 3; lost or shifted
      // data would show in the comparison.
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
      EXPECT_TRUE(co_await (*conn)->Write(msg));
      Buf back(msg.size());
      // The echo may arrive in pieces, so the read goes on until all 50000 bytes are there.
      EXPECT_TRUE(co_await ReadFull(**conn, back));
      EXPECT_EQ(back, msg);
      (void)(*conn)->Close();

      // Two UDP sessions from one client stay apart.
      auto um = std::make_shared<Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = IP::V4(192, 0, 2, 9);
      um->DstPort = 53;
      auto p1 = co_await (*a)->ListenPacketContext({}, um);
      auto p2 = co_await (*a)->ListenPacketContext({}, um);
      EXPECT_TRUE(p1 && p2);
      if (!p1 || !p2) co_return;
      const NetAddr dst("udp", AddrPort(IP::V4(192, 0, 2, 9), 53));
      Buf q1 = {'o', 'n', 'e'}, q2 = {'t', 'w', 'o', '!'}, b(2048);
      EXPECT_TRUE(co_await (*p1)->WriteTo(q1, dst));
      EXPECT_TRUE(co_await (*p2)->WriteTo(q2, dst));
      // Reads the second session first, against the order of the writes. If the sessions were
      // mixed up, "eno" would turn up where "!owt" is expected.
      auto d2 = co_await (*p2)->ReadFrom(b);
      EXPECT_TRUE(d2 && d2->n == 4 && std::string(b.begin(), b.begin() + 4) == "!owt");
      auto d1 = co_await (*p1)->ReadFrom(b);
      EXPECT_TRUE(d1 && d1->n == 3 && std::string(b.begin(), b.begin() + 3) == "eno");
      if (d1) {
        // The server answers to the address it read with the datagram, so the reply names the
        // original destination.
        EXPECT_EQ(d1->addr.AddrPortValue(), dst.AddrPortValue());
      }
      (void)(*p1)->Close();
      (void)(*p2)->Close();
      (void)server.ln->Close();
    }));
    // One entry, from the TCP dial; the two UDP sessions add none.
    EXPECT_EQ(server.targets, std::vector<std::string>{"example.com:443"});
  }
  // A server that is not there: the connect error names the address.
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  SudokuOption o = SudokuOpt();
  // The listener is bound only to learn a free port and is closed again, so that nothing should
  // accept there.
  o.Port = (*l)->Addr().Port();
  (void)(*l)->Close();
  auto a = NewSudoku(o);
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(15s, [&]() -> awaitable<void> {
    auto m = std::make_shared<Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    auto c = co_await (*a)->DialContext({}, m);
    EXPECT_FALSE(c);
    if (!c) {
      // Only the start is compared, because the rest is the system's own error text and differs
      // between platforms.
      EXPECT_TRUE(c.error().Message().starts_with("127.0.0.1:" + std::to_string(o.Port) + " connect error: "));
    }
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
