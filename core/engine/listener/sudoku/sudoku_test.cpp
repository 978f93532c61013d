/*
 * Runs the Sudoku inbound on loopback sockets, mostly against the matching outbound, with a fake
 * tunnel in place of the routing core. In the usual path Record gives the server settings, New
 * opens them on a port the system picks, PortOf reads that port and ClientFor builds an outbound
 * with the same key and table type. A fake tunnel set to direct connects on to an Echo; otherwise
 * the test takes the connection or packet from the tunnel's queue and looks at it. Coroutine
 * bodies use EXPECT followed by co_return, because ASSERT expands to a plain return, which a
 * coroutine may not contain. RunFor bounds each body in time, so a hang becomes a failure.
 */
#include "core/engine/listener/sudoku/sudoku.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/transport/sudoku/early.h"

namespace engine::listener::sudoku {
namespace {

using namespace std::chrono_literals;
using testing::Echo;
using testing::FakeTunnel;
using testing::NextOf;
namespace out = adapter::outbound;
using Bytes = std::vector<uint8_t>;

// Used on both sides, and also pasted between double quotes into YAML text below, so it must hold
// no quote or backslash.
constexpr const char* kKey = "listener test key";

// Port 0 leaves the choice of port to the system, so the real one has to be read back with PortOf.
// Whatever is not set here takes the server's default, which the settings test relies on.
SudokuServer Record() {
  SudokuServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Key = kKey;
  s.TableType = "prefer_entropy";
  return s;
}

// Key and table type must stay equal to those in Record, or the handshake between the two fails.
// The mask mode is left to the outbound's default; tests that need another set it on the returned
// option.
out::SudokuOption ClientFor(uint16_t port) {
  out::SudokuOption o;
  o.Name = "client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Key = kKey;
  o.TableType = "prefer_entropy";
  return o;
}

// A port some other socket of this process holds for the whole run.
uint16_t HeldPort() {
  // Static, so the port is bound at the first call and stays bound after the function returns; a
  // plain local would be destroyed on return.
  static auto held = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  return (*held)->Addr().Port();
}

// Gives the port chosen for an address that asked for port 0. The server must already be open:
// at(0) throws when the address list is empty.
uint16_t PortOf(const Listener& l) { return AddrPort::Parse(l.AddrList().at(0))->Port(); }

// Checks how unset bounds are filled in; whether the resulting pair is acceptable is decided
// later, when a server is built from it.
TEST(SudokuServer, PaddingBounds) {
  struct Case {
    std::optional<int> min, max;
    int lo, hi;
  };
  // With only max 5, the default min of 10 is pulled down to 5; with only min 50, the default max
  // of 30 is pushed up to 50. A max of 20 leaves the min at 10. When both are given nothing is
  // adjusted, so 40 and 20 come back reversed.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 10, 30}, {std::nullopt, 5, 5, 5},  {50, std::nullopt, 50, 50},
      {std::nullopt, 20, 10, 20},           {20, std::nullopt, 20, 30}, {40, 20, 40, 20},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto [lo, hi] = PaddingBounds(c.min, c.max);
    // An unset bound prints as -1 in a failure message, a value no case uses.
    EXPECT_EQ(lo, c.lo) << c.min.value_or(-1) << "," << c.max.value_or(-1);
    EXPECT_EQ(hi, c.hi) << c.min.value_or(-1) << "," << c.max.value_or(-1);
  }
}

// Each case applies one change to a fresh Record, so a refusal can only come from that change.
TEST(SudokuServer, ProtocolSettingsAndRefusals) {
  auto t = std::make_shared<FakeTunnel>();
  struct Case {
    std::string what;
    std::function<void(SudokuServer&)> change;
    std::string error;  // empty: it opens
  };
  const Case cases[] = {
      {"defaults", [](SudokuServer&) {}, ""},
      {"bad table type", [](SudokuServer& s) { s.TableType = "base32"; },
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      {"unknown cipher", [](SudokuServer& s) { s.AEADMethod = "rc4"; },
       "invalid aead-method: rc4, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"unknown mask mode", [](SudokuServer& s) { s.HTTPMaskMode = "carrier-pigeon"; },
       "invalid http-mask-mode: carrier-pigeon, must be one of: legacy, stream, poll, auto, ws"},
      {"bounds set backwards", [](SudokuServer& s) {
         // PaddingBounds passes this pair through untouched; the refusal comes from building the
         // server.
         s.PaddingMin = 40;
         s.PaddingMax = 20;
       },
       "padding-max (20) must be >= padding-min (40)"},
      {"address taken", [](SudokuServer& s) { s.Listen = "127.0.0.1:" + std::to_string(HeldPort()); }, "address already in use"},
  };
  for (const auto& c : cases) {
    auto r = Record();
    c.change(r);
    auto s = New(inbound::ListenConfig(), t, {}, r);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.what;
      // Looks for the expected text anywhere in the message, so added context around it, such as
      // the address, does not break the test.
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << c.what << ": " << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << c.what << ": " << s.error().Message();
    const auto& p = (*s)->Protocol();
    // None of the values checked from here on, apart from the table, were set in Record, so they
    // pin the server's own defaults.
    EXPECT_EQ(p.AEADMethod, "chacha20-poly1305");
    EXPECT_EQ(p.PaddingMin, 10);
    EXPECT_EQ(p.PaddingMax, 30);
    EXPECT_TRUE(p.EnablePureDownlink);
    EXPECT_EQ(p.HandshakeTimeoutSeconds, 5);
    EXPECT_TRUE(p.Table);  // one table, not a list
    EXPECT_TRUE(p.Tables.empty());
    EXPECT_TRUE((*s)->Close());
  }
  // Two custom patterns give the list and no single table.
  auto r = Record();
  r.CustomTables = {"xxppvvvv", "vvvvppxx"};
  r.TableType = "prefer_entropy";
  // The blanks go straight to New without passing through BuildSudokuServer, so the trimmed
  // results below show that this way in trims too.
  r.PathRoot = "  root  ";
  r.Fallback = " 127.0.0.1:9 ";
  auto s = New(inbound::ListenConfig(), t, {}, r);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->Protocol().Table);
  EXPECT_EQ((*s)->Protocol().Tables.size(), 3u);  // the plain table first, for clients without a pattern
  EXPECT_EQ((*s)->Protocol().HTTPMaskPathRoot, "root");
  EXPECT_EQ((*s)->Fallback(), "127.0.0.1:9");
  EXPECT_TRUE((*s)->Close());
}

// Takes an entry from YAML through DecodeOption and NewSudoku and looks at the record it yields.
// Listen is not called, so no socket is opened and port 0 is just a filler.
TEST(SudokuServer, EntryToRecord) {
  struct Case {
    std::string what;
    std::string yaml;
    std::string error;
    // Called only when error is empty; a refused entry has no record to look at, so its case
    // leaves this null.
    std::function<void(const SudokuServer&)> check;
  };
  const Case cases[] = {
      {"empty key", "{name: s, type: sudoku, port: 0, key: \"\"}", std::string(kRequiresKey), nullptr},
      {"single keys", "{name: s, type: sudoku, port: 0, key: k, path-root: \" a \", fallback: \" 127.0.0.1:80 \","
                      " http-mask-mode: legacy, padding-max: 5}",
       "",
       [](const SudokuServer& r) {
         EXPECT_EQ(r.PathRoot, "a");
         EXPECT_EQ(r.Fallback, "127.0.0.1:80");
         EXPECT_EQ(r.HTTPMaskMode, "legacy");
         // Giving padding-max alone must not fill in the other bound here. The record keeps "not
         // given" apart from a number, and PaddingBounds resolves it later.
         EXPECT_FALSE(r.PaddingMin);
         EXPECT_EQ(r.PaddingMax, 5);
         // Tests that the optional is empty, not that it holds false: an entry with an explicit
         // false would make this fail, since the conversion to bool looks only at presence.
         EXPECT_FALSE(r.EnablePureDownlink);
         EXPECT_FALSE(r.DisableHTTPMask);
       }},
      {"httpmask record wins", "{name: s, type: sudoku, port: 0, key: k, path-root: a, http-mask-mode: legacy,"
                               " disable-http-mask: true, httpmask: {disable: false, mode: stream, path-root: \" b \"}}",
       "",
       [](const SudokuServer& r) {
         // The single key said true and the record says false, so a false in the record counts as
         // a setting and is not taken for a missing one.
         EXPECT_FALSE(r.DisableHTTPMask);
         EXPECT_EQ(r.HTTPMaskMode, "stream");
         EXPECT_EQ(r.PathRoot, "b");
       }},
      {"httpmask record with blanks keeps the single keys",
       "{name: s, type: sudoku, port: 0, key: k, path-root: a, http-mask-mode: legacy,"
       " httpmask: {disable: true, path-root: \"  \"}}",
       "",
       [](const SudokuServer& r) {
         // The disable flag comes from the record, while the mode it lacks and the path that is
         // blank once trimmed fall back to the single keys.
         EXPECT_TRUE(r.DisableHTTPMask);
         EXPECT_EQ(r.HTTPMaskMode, "legacy");
         EXPECT_EQ(r.PathRoot, "a");
       }},
      {"explicit false and zero stay present", "{name: s, type: sudoku, port: 0, key: k, enable-pure-downlink: false,"
                                               " padding-min: 0, handshake-timeout: 0}",
       "",
       [](const SudokuServer& r) {
         // Comparing an optional with a value also demands presence: an empty optional is not
         // equal to false or 0. These lines would therefore catch an explicit false or zero being
         // dropped and later replaced by a default.
         EXPECT_EQ(r.EnablePureDownlink, false);
         EXPECT_EQ(r.PaddingMin, 0);
         EXPECT_EQ(r.HandshakeTimeoutSecond, 0);
       }},
  };
  for (const auto& c : cases) {
    auto entry = common::structure::LoadYAML(c.yaml);
    ASSERT_TRUE(entry) << c.what;
    auto option = kinds::DecodeOption<SudokuOption>(entry->AsMap());
    ASSERT_TRUE(option) << c.what << ": " << option.error().Message();
    auto l = NewSudoku(*option);
    if (!c.error.empty()) {
      ASSERT_FALSE(l) << c.what;
      EXPECT_EQ(l.error().Message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(l) << c.what << ": " << l.error().Message();
    // NewSudoku returns the general listener type. The cast is not checked at run time and relies
    // on the object being a Sudoku.
    c.check(std::static_pointer_cast<Sudoku>(*l)->Record());
  }
}

// Goes the whole way from a configuration entry to served traffic, with one entry opening two
// ports.
TEST(SudokuServer, KindListensOnEveryPortAndServesTheOutbound) {
  Echo echo(IP::V4(127, 0, 0, 1));
  echo.Start();
  // Both probes stay open until both port numbers are read, so the system cannot give the same
  // port twice. They are closed before the entry listens, since it needs to bind those ports
  // itself.
  auto probe1 = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto probe2 = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(probe1 && probe2);
  const uint16_t p1 = (*probe1)->Addr().Port(), p2 = (*probe2)->Addr().Port();
  (void)(*probe1)->Close();
  (void)(*probe2)->Close();
  // Has to come before ParseListener, which can only build a "sudoku" entry once that kind is
  // installed.
  Install();
  auto entry = common::structure::LoadYAML("{name: sk, type: sudoku, listen: 127.0.0.1, port: \"" + std::to_string(p1) +
                                           "," + std::to_string(p2) + "\", key: \"" + kKey +
                                           "\", table-type: prefer_entropy}");
  ASSERT_TRUE(entry);
  auto l = manager::ParseListener(entry->AsMap());
  ASSERT_TRUE(l) << l.error().Message();
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  ASSERT_TRUE((*l)->Listen(t));
  // One address per port, joined by a comma in the order the entry lists them.
  EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
  // A separate outbound for each port shows that both servers really serve, not only that both are
  // bound.
  for (uint16_t port : {p1, p2}) {
    auto a = out::NewSudoku(ClientFor(port));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = echo.Port();
      auto conn = co_await (*a)->DialContext({}, m);
      EXPECT_TRUE(conn) << port;
      if (!conn) co_return;
      Bytes msg(40000);
      // The bytes run 1, 14, 27 and so on, modulo 256. As 13 is odd the pattern repeats only after
      // 256 bytes, so a lost, doubled or shifted piece shows up unless its length is a multiple of
      // 256.
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 13 + 1);
      EXPECT_TRUE(co_await (*conn)->Write(msg));
      Bytes back(msg.size());
      EXPECT_TRUE(co_await ReadFull(**conn, back));
      EXPECT_EQ(back, msg);
      // Takes this dial's connection out of the queue, so that the second round sees its own and
      // not the one left by the first.
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (seen) {
        EXPECT_EQ(seen->metadata->InName, "sk");
        EXPECT_EQ(seen->metadata->Type, constant::Type::SUDOKU);
      }
      (void)(*conn)->Close();
    }));
  }
  EXPECT_TRUE((*l)->Close());
  // Closing drops the servers, and the address list is built from them, so nothing is left to
  // report.
  EXPECT_EQ((*l)->Address(), "");
}

// A `listeners` entry and a `proxies` entry with the same keys, over every table layout, both
// downlinks, every record cipher and one or three custom tables.
TEST(SudokuServer, EntriesTalkOverEveryLayoutCipherAndDownlink) {
  // The loops give 4 layouts × 2 downlinks × 3 ciphers × 2 table lists = 48 rounds. Each opens its
  // own listener and proxy, while the echo server and the fake tunnel are shared by all of them.
  Echo echo(IP::V4(127, 0, 0, 1));
  echo.Start();
  Install();
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  Bytes msg(30000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 29 + 3);
  int n = 0;
  for (std::string layout : {"prefer_ascii", "prefer_entropy", "up_ascii_down_entropy", "up_entropy_down_ascii"}) {
    for (bool pure : {true, false}) {
      for (std::string cipher : {"chacha20-poly1305", "aes-128-gcm", "none"}) {
        for (std::string tables : {"[xxppvvvv]", "[xxppvvvv, vvvvppxx, xpxpvvvv]"}) {
          const std::string what = layout + (pure ? " pure " : " packed ") + cipher + " " + tables;
          // The port must be known before either entry is written, because both texts name it;
          // port 0 would leave the proxy entry with nothing to dial.
          auto free = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
          ASSERT_TRUE(free);
          const std::string port = std::to_string((*free)->Addr().Port());
          (void)(*free)->Close();
          // The same text goes into both entries, so a key name or value that the listener and the
          // proxy read differently ends in a failed round.
          const std::string keys = "key: \"" + std::string(kKey) + "\", table-type: " + layout +
                                   ", aead-method: " + cipher + ", custom-tables: " + tables +
                                   ", enable-pure-downlink: " + (pure ? "true" : "false");
          // The counter gives every listener its own name, in0 to in47.
          auto entry = common::structure::LoadYAML("{name: in" + std::to_string(n++) +
                                                   ", type: sudoku, listen: 127.0.0.1, port: " + port + ", " + keys + "}");
          ASSERT_TRUE(entry) << what;
          auto l = manager::ParseListener(entry->AsMap());
          ASSERT_TRUE(l) << what << ": " << l.error().Message();
          ASSERT_TRUE((*l)->Listen(t)) << what;
          auto proxy = common::structure::LoadYAML("{name: out, type: sudoku, server: 127.0.0.1, port: " + port +
                                                   ", " + keys + "}");
          ASSERT_TRUE(proxy) << what;
          auto p = adapter::parser::ParseProxy(proxy->AsMap());
          ASSERT_TRUE(p) << what << ": " << p.error().Message();
          EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
            auto m = std::make_shared<constant::Metadata>();
            m->DstIP = IP::V4(127, 0, 0, 1);
            m->DstPort = echo.Port();
            auto conn = co_await (*p)->DialContext({}, m);
            EXPECT_TRUE(conn) << what;
            if (!conn) co_return;
            EXPECT_TRUE(co_await (*conn)->Write(msg)) << what;
            Bytes back(msg.size());
            EXPECT_TRUE(co_await ReadFull(**conn, back)) << what;
            // Compared inside EXPECT_TRUE, so that a mismatch does not print two buffers of 30000
            // bytes.
            EXPECT_TRUE(back == msg) << what;
            (void)(*conn)->Close();
          })) << what;
          EXPECT_TRUE((*l)->Close()) << what;
        }
      }
    }
  }
}

// Ports are opened in the order given. The free one comes first and succeeds, then the busy one
// fails, so Listen returns an error while one server is already up.
TEST(SudokuServer, SecondPortTakenKeepsTheFirst) {
  auto taken = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto free = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(taken && free);
  // Only the second probe is closed after this; the first must stay open for the whole test to
  // keep its port busy.
  const uint16_t busy = (*taken)->Addr().Port(), open = (*free)->Addr().Port();
  (void)(*free)->Close();
  auto entry = common::structure::LoadYAML("{name: sk, type: sudoku, listen: 127.0.0.1, port: \"" +
                                           std::to_string(open) + "," + std::to_string(busy) + "\", key: k}");
  ASSERT_TRUE(entry);
  auto option = kinds::DecodeOption<SudokuOption>(entry->AsMap());
  ASSERT_TRUE(option);
  auto l = NewSudoku(*option);
  ASSERT_TRUE(l);
  auto r = (*l)->Listen(std::make_shared<FakeTunnel>());
  EXPECT_FALSE(r);
  // A failed Listen does not undo the part that worked, so the caller still has to call Close to
  // release the first port.
  EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(open));
  EXPECT_TRUE((*l)->Close());
}

// Passes no additions, so the inbound name seen by the tunnel has to be the built-in default.
TEST(SudokuServer, DefaultAdditionsAndUDPSessionsApart) {
  auto t = std::make_shared<FakeTunnel>();
  // Only UDP is answered by the tunnel here. The TCP connection is not carried on to a target, so
  // the test itself reads the server's end of it.
  t->echo_udp = true;
  auto s = New(inbound::ListenConfig(), t, {}, Record());
  ASSERT_TRUE(s) << s.error().Message();
  auto a = out::NewSudoku(ClientFor(PortOf(**s)));
  ASSERT_TRUE(a);
  const Bytes hiMsg{'h', 'i'}, one{1, 1, 1}, two{2, 2};
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto m = std::make_shared<constant::Metadata>();
    // Nothing resolves or dials this name. It only has to reach the tunnel as a name, with its
    // port, instead of as an address.
    m->Host = "example.com";
    m->DstPort = 443;
    auto conn = co_await (*a)->DialContext({}, m);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_TRUE(co_await (*conn)->Write(hiMsg));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    EXPECT_EQ(seen->metadata->InName, "DEFAULT-SUDOKU");
    EXPECT_EQ(seen->metadata->SpecialRules, "");
    EXPECT_EQ(seen->metadata->Type, constant::Type::SUDOKU);
    EXPECT_EQ(seen->metadata->Host, "example.com");
    EXPECT_EQ(seen->metadata->DstPort, 443);
    Bytes hi(2);
    // Read from the server's side of the connection: the two bytes the client wrote must come out
    // decoded, with nothing of the handshake in front.
    EXPECT_TRUE(co_await ReadFull(*seen->conn, hi));
    EXPECT_EQ(hi, hiMsg);
    (void)(*conn)->Close();

    // Two sessions from one client address: different local addresses, replies apart.
    auto um = std::make_shared<constant::Metadata>();
    um->NetWork = constant::NetWork::UDP;
    // An address from a range reserved for documentation. No packet is sent to it, since the fake
    // tunnel echoes the datagrams itself.
    um->DstIP = IP::V4(192, 0, 2, 7);
    um->DstPort = 53;
    // Both sessions have the same outbound and the same target, so only the session itself can
    // tell their packets apart.
    auto u1 = co_await (*a)->ListenPacketContext({}, um);
    auto u2 = co_await (*a)->ListenPacketContext({}, um);
    EXPECT_TRUE(u1 && u2);
    if (!u1 || !u2) co_return;
    const NetAddr dst("udp", AddrPort(IP::V4(192, 0, 2, 7), 53));
    // The packet is awaited at the tunnel before the second session writes, which ties p1 to u1
    // and p2 to u2 without relying on arrival order.
    EXPECT_TRUE(co_await (*u1)->WriteTo(one, dst));
    auto p1 = co_await NextOf(t->udp);
    EXPECT_TRUE(co_await (*u2)->WriteTo(two, dst));
    auto p2 = co_await NextOf(t->udp);
    EXPECT_TRUE(p1 && p2);
    if (!p1 || !p2) co_return;
    EXPECT_EQ(p1->data, one);
    EXPECT_EQ(p2->data, two);
    // Code that files UDP sessions by local address would merge the two if these were equal, and
    // replies could then reach the wrong one.
    EXPECT_NE(p1->packet->LocalAddr().String(), p2->packet->LocalAddr().String());
    EXPECT_EQ(p1->packet->LocalAddr().Network(), "Sudoku");
    EXPECT_EQ(p1->metadata->Type, constant::Type::SUDOKU);
    EXPECT_EQ(p1->metadata->InName, "DEFAULT-SUDOKU");
    Bytes b(64);
    auto r1 = co_await (*u1)->ReadFrom(b);
    EXPECT_TRUE(r1);
    // Only the first n bytes count, because the buffer is used twice: after the 3-byte reply the
    // 2-byte one leaves an old byte behind it.
    if (r1) EXPECT_EQ(Bytes(b.begin(), b.begin() + ptrdiff_t(r1->n)), one);
    auto r2 = co_await (*u2)->ReadFrom(b);
    EXPECT_TRUE(r2);
    if (r2) EXPECT_EQ(Bytes(b.begin(), b.begin() + ptrdiff_t(r2->n)), two);
    (void)(*u1)->Close();
    (void)(*u2)->Close();
  }));
  EXPECT_TRUE((*s)->Close());
}

// Collects bytes until there are at least want of them, or a read fails or the stream ends. The
// deadline is set once, so the limit covers the whole call and not each read. Errors are not
// reported: a short result is the only sign. The last chunk is kept whole, so the result can
// exceed want by up to 4095 bytes.
awaitable<Bytes> ReadAll(ConnPtr c, size_t want, Duration limit) {
  Bytes got, buf(4096);
  (void)c->SetReadDeadline(SteadyClock::now() + limit);
  while (got.size() < want) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
  co_return got;
}

// The fallback is an echo server, so its answer equals the probe only if every byte the handshake
// had already consumed was replayed, in order and once.
TEST(SudokuServer, ProbesGoToTheFallback) {
  Echo fallback(IP::V4(127, 0, 0, 1));
  fallback.Start();
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  const std::string http = "GET /index.html HTTP/1.1\r\nHost: example.com\r\nUser-Agent: probe\r\n\r\n";
  Bytes noise(300);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + 11);
  struct Case {
    std::string what;
    Bytes probe;
    bool withFallback;
  };
  const Case cases[] = {
      {"HTTP request", Bytes(http.begin(), http.end()), true},
      {"binary noise", noise, true},
      {"HTTP request, no fallback", Bytes(http.begin(), http.end()), false},
      {"binary noise, no fallback", noise, false},
      {"silent client, no fallback", Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto r = Record();
    // Keeps the cases without a fallback short, as there the connection stays open until the
    // handshake time is over. The limits are staggered: 1 s here, 6 s allowed, 8 s for the reads
    // and 20 s for the whole body.
    r.HandshakeTimeoutSecond = 1;
    if (c.withFallback) r.Fallback = "127.0.0.1:" + std::to_string(fallback.Port());
    auto s = New(inbound::ListenConfig(), t, {}, r);
    ASSERT_TRUE(s) << c.what << ": " << s.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto conn = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), PortOf(**s)));
      EXPECT_TRUE(conn) << c.what;
      if (!conn) co_return;
      if (!c.probe.empty()) EXPECT_TRUE(co_await (*conn)->Write(c.probe)) << c.what;
      const auto start = SteadyClock::now();
      // For the silent client the size is 0, and asking for 0 bytes would return without reading;
      // asking for 1 makes the call wait until the server hangs up.
      auto got = co_await ReadAll(*conn, std::max<size_t>(c.probe.size(), 1), 8s);
      // Without a fallback the server hangs up once the handshake time (1 s) is over, well
      // before the client's own read limit.
      if (!c.withFallback) EXPECT_LT(SteadyClock::now() - start, 6s) << c.what;
      // With a fallback the client hears the fallback's answer to its own bytes, from the
      // first one; without, the connection ends with nothing said.
      const Bytes want = c.withFallback ? c.probe : Bytes();
      EXPECT_EQ(got.size(), want.size()) << c.what;
      // Counts how many leading bytes agree. Together with the size check, diff equal to
      // want.size() means the two are identical, and a failure names the first differing byte
      // instead of dumping both buffers.
      size_t diff = 0;
      while (diff < got.size() && diff < want.size() && got[diff] == want[diff]) ++diff;
      EXPECT_EQ(diff, want.size()) << c.what << ": the fallback's answer parts at byte " << diff;
      (void)(*conn)->Close();
    })) << c.what;
    EXPECT_TRUE((*s)->Close());
  }
}

// Relays one client to the server, keeping every byte the client sent.
struct Recorder {
  // Accepts a single connection, in Serve.
  std::unique_ptr<TCPListener> ln;
  AddrPort server;
  // Filled by the client-to-server Pump while the relay runs, in the order sent. Bytes from the
  // server are not kept.
  Bytes upstream;

  // Copies one direction until a read or write fails, then closes the destination. That close
  // makes the Pump of the other direction end too. A null keep means the bytes are passed on
  // without being recorded.
  static awaitable<void> Pump(ConnPtr from, ConnPtr to, Bytes* keep) {
    Bytes b(16384);
    for (;;) {
      auto n = co_await from->Read(b);
      if (!n) break;
      // Recorded before the write, so a chunk is kept even when passing it on fails.
      if (keep) keep->insert(keep->end(), b.begin(), b.begin() + ptrdiff_t(*n));
      if (!co_await to->Write(std::span(b).first(*n))) break;
    }
    (void)to->Close();
  }
  // Works through a plain pointer, so the Recorder must outlive the coroutine; the test declares
  // it outside the RunFor body for this reason.
  static awaitable<void> Serve(Recorder* r) {
    auto c = co_await r->ln->Accept();
    if (!c) co_return;
    auto s = co_await DialTCP({}, r->server);
    if (!s) co_return;
    // The spawned direction holds its own shared pointers to both connections and does not touch
    // the Recorder, so it may go on after Serve has returned.
    Spawn(Pump(*s, *c, nullptr));
    co_await Pump(*c, *s, &r->upstream);
  }
};

// First a genuine client talks to the target through the recorder, then its recorded bytes are
// sent once more. Target and fallback are separate echo servers, since the first exchange must be
// carried on and the second turned away.
TEST(SudokuServer, ReplayedStreamGoesToTheFallback) {
  Echo target(IP::V4(127, 0, 0, 1));
  target.Start();
  Echo fallback(IP::V4(127, 0, 0, 1));
  fallback.Start();
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  auto r = Record();
  r.Fallback = "127.0.0.1:" + std::to_string(fallback.Port());
  auto s = New(inbound::ListenConfig(), t, {}, r);
  ASSERT_TRUE(s) << s.error().Message();
  auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(ln);
  Recorder rec{std::move(*ln), AddrPort(IP::V4(127, 0, 0, 1), PortOf(**s)), {}};
  // Dials the recorder's port instead of the server's, which puts the recorder in the middle
  // without either side being told.
  auto a = out::NewSudoku(ClientFor(rec.ln->Addr().Port()));
  ASSERT_TRUE(a);
  const Bytes hello{'o', 'n', 'c', 'e'};
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Spawn(Recorder::Serve(&rec));
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = target.Port();
    auto conn = co_await (*a)->DialContext({}, m);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_TRUE(co_await (*conn)->Write(hello));
    Bytes back(hello.size());
    EXPECT_TRUE(co_await ReadFull(**conn, back));
    EXPECT_EQ(back, hello);
    (void)(*conn)->Close();
    // Gives the relay time to take in the last bytes sent around the close, before upstream is
    // copied.
    co_await SleepFor(50ms);

    // The same bytes again, from someone who only saw them pass: the server refuses the hello
    // as a replay and the fallback hears all of it.
    const Bytes seen = rec.upstream;
    // The recording must hold more than the four payload bytes, since the handshake precedes them.
    // If it did not, the second half would send something other than a full session.
    EXPECT_GT(seen.size(), hello.size());
    // Connects straight to the server, as the recorder has already used its single accept.
    auto again = co_await DialTCP({}, rec.server);
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_TRUE(co_await (*again)->Write(seen));
    auto got = co_await ReadAll(*again, seen.size(), 8s);
    EXPECT_EQ(got.size(), seen.size());
    // Had the server accepted the hello, its own handshake answer would come back here; an exact
    // copy of what was sent can only be the fallback's echo.
    EXPECT_TRUE(got == seen);
    (void)(*again)->Close();
  }));
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace engine::listener::sudoku

namespace engine::listener::sudoku {
namespace {

// The outbound through our server inside the HTTP tunnel, in each tunnel mode, with its own
// tunnel per connection and with one shared client (multiplex "auto").
TEST(SudokuServer, TunnelModesServeTheOutbound) {
  // Each pairing is dialed twice through one outbound, because whether a tunnel client is shared
  // only shows at the second dial.
  Echo echo(IP::V4(127, 0, 0, 1));
  echo.Start();
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  struct Case {
    std::string server, client, mux;
  };
  // The server in "auto" serves clients that ask for either stream or poll. " Poll " shows that
  // the outbound accepts surrounding blanks and capitals in the mode.
  const Case cases[] = {
      {"stream", "stream", ""}, {"poll", "poll", ""},  {"auto", "auto", ""},
      {"auto", " Poll ", ""},   {"auto", "stream", "auto"}, {"poll", "auto", "auto"},
  };
  for (const auto& c : cases) {
    const std::string what = c.server + "/" + c.client + "/" + c.mux;
    auto r = Record();
    r.HTTPMaskMode = c.server;
    // Both sides need the same root, since it is part of the request paths the client asks for and
    // the server answers.
    r.PathRoot = "edge";
    auto s = New(inbound::ListenConfig(), t, {}, r);
    ASSERT_TRUE(s) << what << ": " << s.error().Message();
    auto o = ClientFor(PortOf(**s));
    o.HTTPMaskMode = c.client;
    o.PathRoot = "edge";
    o.HTTPMaskMultiplex = c.mux;
    auto a = out::NewSudoku(o);
    ASSERT_TRUE(a) << what << ": " << a.error().Message();
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      // Lives outside the loop on purpose: holding the first client keeps its address from being
      // reused, so equal pointers in the second round really mean the same object.
      std::shared_ptr<transport::sudoku::httpmask::TunnelClient> shared;
      for (int i = 0; i < 2; ++i) {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = IP::V4(127, 0, 0, 1);
        m->DstPort = echo.Port();
        auto conn = co_await (*a)->DialContext({}, m);
        EXPECT_TRUE(conn) << what << ": " << (conn ? "" : conn.error().Message());
        if (!conn) co_return;
        Bytes msg(70000);
        // Adding i makes the second message differ from the first, so data left over from the
        // earlier dial cannot pass as the answer.
        for (size_t k = 0; k < msg.size(); ++k) msg[k] = uint8_t(k * 13 + i);
        EXPECT_TRUE(co_await (*conn)->Write(msg)) << what;
        Bytes back(msg.size());
        EXPECT_TRUE(co_await ReadFull(**conn, back)) << what;
        EXPECT_TRUE(back == msg) << what;
        (void)(*conn)->Close();
        if (c.mux == "auto") {
          EXPECT_TRUE((*a)->SharedTunnelClient()) << what;
          if (i == 0) shared = (*a)->SharedTunnelClient();
          EXPECT_EQ((*a)->SharedTunnelClient(), shared) << what << ": one client for both dials";
        } else {
          // Without multiplexing no client may be kept on the outbound.
          EXPECT_FALSE((*a)->SharedTunnelClient()) << what;
        }
      }
    })) << what;
    EXPECT_TRUE((*s)->Close());
  }
}

// An authorize request whose early payload was already used is refused like an unknown
// path: the early handshake shares the direct handshake's replay guard.
TEST(SudokuServer, ReplayedEarlyPayloadIsRefused) {
  // The outbound is never dialed here; it only supplies protocol settings that match the server's,
  // from which the early payload is made by hand.
  auto t = std::make_shared<FakeTunnel>();
  auto r = Record();
  r.HTTPMaskMode = "poll";
  auto s = New(inbound::ListenConfig(), t, {}, r);
  ASSERT_TRUE(s) << s.error().Message();
  auto a = out::NewSudoku(ClientFor(PortOf(**s)));
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    transport::sudoku::ProtocolConfig cfg = (*a)->BaseConf();
    auto eh = co_await transport::sudoku::newClientHTTPMaskEarlyHandshake(cfg);
    EXPECT_TRUE(eh);
    if (!eh) co_return;
    // The unpadded URL alphabet has no '+', '/' or '=', so the payload fits in the query without
    // escaping.
    const std::string ed = common::encoding::base64::RawURLEncoding.EncodeToString((*eh)->RequestPayload);
    const std::string req = "GET /session?ed=" + ed + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
    std::vector<std::string> answers;
    // Both rounds send exactly the same text on a new connection, so the different answers can
    // only come from the payload having been used before.
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), PortOf(**s)));
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      const Bytes out(req.begin(), req.end());
      EXPECT_TRUE(co_await (*conn)->Write(out));
      // Asks for 65536 bytes, more than either answer holds, so the read goes on until the server
      // closes or 5 s pass and the answer is captured whole.
      auto got = co_await ReadAll(*conn, 1 << 16, 5s);
      answers.emplace_back(got.begin(), got.end());
      (void)(*conn)->Close();
    }
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
    // The leading line break demands that "ed=" starts a line of its own, instead of matching
    // somewhere inside other text.
    EXPECT_NE(answers[0].find("\ned="), std::string::npos) << "the server hello comes back";
    // Compared in full, headers included, so that nothing in the answer tells a used payload from
    // a wrong path. The length of 9 is that of "not found".
    EXPECT_EQ(answers[1], "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                          "Connection: close\r\n\r\nnot found");
  }));
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace engine::listener::sudoku
