/*
 * Drives the route servers from outside: a fixture test fills a Config, has the servers rebuilt
 * from it, reads the bound address back through ServerAddr and then talks to that address with
 * curl, a Python script or a raw connection. An empty ServerAddr is the sign that a listener was
 * refused, and the log lines gathered around the rebuild tell why. The limits under test sit in
 * knobs shared by the whole process, so tests that change them keep a copy and put it back. The
 * tests outside the fixture call the SDDL parser, the WebSocket handshake and the frame header
 * builder directly, with no server.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/engine/common/observable/observable.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/hub/route/local_socket.h"
#include "core/engine/hub/route/testutil_test.h"
#include "core/engine/hub/route/ws.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::hub::route {
namespace {

using route_testing::RawClient;
using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::TempDir;

// The log lines emitted while fn runs.
std::vector<std::string> LogsDuring(const std::function<awaitable<void>()>& fn) {
  // The subscription is taken before fn starts, so lines from its first step are caught too. The
  // drain afterwards stops at the first empty result, so a line counts only if it has been
  // delivered by the time fn is done.
  auto sub = log::Subscribe();
  EXPECT_TRUE(sub.has_value());
  EXPECT_TRUE(RunFor(std::chrono::seconds(30), fn));
  std::vector<std::string> lines;
  while (auto e = (*sub)->TryReceive()) lines.push_back(e->Payload);
  log::UnSubscribe(*sub);
  return lines;
}

// Matches a substring of a single line, so an expectation can give the fixed start of a message
// and leave out the system's error text behind it.
bool Contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The arguments are pasted into a shell command, which is why callers put single quotes around
// headers. With -S and 2>&1 a failed transfer returns curl's error text, so a comparison fails
// with a readable reason instead of an empty string.
std::string Curl(const std::string& args) {
  std::string out;
  RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto fn = [args] { return CommandOutput("curl -s -S --max-time 10 " + args + " 2>&1"); };
    // Awaited through RunBlocking instead of being called here, since the coroutines that answer
    // curl's request must be able to run while curl waits.
    out = co_await RunBlocking(fn);
  });
  return out;
}

// Gives each test its own folder and takes the servers down at its end, so that no listener or
// socket of one test meets the next.
class RouteServer : public ::testing::Test {
 protected:
  void SetUp() override { route_testing::UseTestHome(); }
  void TearDown() override {
    RunFor(std::chrono::seconds(10), []() -> awaitable<void> { co_await CloseAll(); });
  }
  // ASSERT_TRUE returns from this helper only, not from the calling test, and a refused listener
  // is no failure here. Callers therefore check ServerAddr afterwards.
  void Recreate(Config cfg) {
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); }));
  }
  // Files of one test: a folder of its own inside the program's home directory.
  route_testing::TestFolder home_;
};

TEST_F(RouteServer, TCPServesAndReCreationReplacesTheServer) {
  Config cfg;
  // Port 0 lets the system choose a free port; the real one is known only from ServerAddr after
  // the rebuild.
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s3cret";
  auto lines = LogsDuring([&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); });
  const std::string addr = ServerAddr(ServerKind::kTCP);
  ASSERT_FALSE(addr.empty());
  EXPECT_TRUE(Contains(lines, "RESTful API listening at: " + addr)) << addr;
  EXPECT_EQ(Curl("-H 'Authorization: Bearer s3cret' http://" + addr + "/version"),
            "{\"halden\":true,\"version\":\"" + std::string(Version()) + "\"}\n");
  // No Authorization header is sent here, so the status alone shows that the secret is asked for.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' http://" + addr + "/configs"), "401");

  // A kept-alive connection of the old server ends with it; the same address serves again.
  RawClient kept;
  // Reading the reply head proves that the old server had accepted and served this connection.
  // Without it, the end of stream expected further down could come from a connection that was
  // never served.
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await kept.Connect(addr));
    EXPECT_TRUE(co_await kept.Send("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n"));
    std::string head = co_await kept.Head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  }));
  // Now the resolved address with its fixed port is asked for, so the rebuild succeeds only if the
  // old listener has let go of that port first.
  cfg.Addr = addr;
  Recreate(cfg);
  EXPECT_EQ(ServerAddr(ServerKind::kTCP), addr);
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> { EXPECT_TRUE(co_await kept.UntilEOF()); }));
  EXPECT_EQ(Curl("-H 'Authorization: Bearer s3cret' http://" + addr + "/"), "{\"hello\":\"dravik\"}\n");

  // An empty address asks for no TCP server, so the rebuild only takes the old one away.
  cfg.Addr = "";
  Recreate(cfg);
  EXPECT_EQ(ServerAddr(ServerKind::kTCP), "");
}

// True when the server ends the connection within the time; false when it is still open
// then (the client's read deadline passes first).
awaitable<bool> ClosedWithin(RawClient& c, Duration limit) {
  (void)c.conn->SetReadDeadline(SteadyClock::now() + limit);
  uint8_t buf[16384];
  // The deadline is set once, so the limit covers the whole loop and not each read: a server that
  // keeps sending bytes does not extend it. What arrives is kept in c.in, where the caller can
  // check the reply after the close.
  for (;;) {
    Result<size_t> r = co_await c.conn->Read(std::span<uint8_t>(buf));
    // An error other than the passed deadline counts as the end, so a reset is accepted just like
    // an orderly close.
    if (!r) co_return !Is(r.error(), ErrDeadlineExceeded);
    c.in.append(reinterpret_cast<const char*>(buf), *r);
  }
}

// Limits that hold before the secret is known: a body is read only after the head passed
// the secret, bodies have their own deadline, and a server serves so many connections at
// once; so half-sent requests cannot pile up in the process that also runs the proxy ports.
TEST_F(RouteServer, LimitsHoldBeforeAuthentication) {
  ZUP_NEED_PROGRAMS("curl");
  // A reference to the shared knobs, so the assignments below change what the server sees, while
  // the copy in saved keeps the old values for the last line of the test.
  ServeOptions& knobs = TestingKnobs().serve;
  const ServeOptions saved = knobs;
  // The head deadline lies well above the body deadline so that the two can be told apart: the
  // cases below wait 4 s, longer than the 500 ms for a body and shorter than the 5 s for a head.
  knobs.head_timeout = std::chrono::seconds(5);
  knobs.body_timeout = std::chrono::milliseconds(500);
  knobs.max_connections = 6;
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s3cret";
  Recreate(cfg);
  const std::string addr = ServerAddr(ServerKind::kTCP);
  ASSERT_FALSE(addr.empty());
  // Announces 1000000 bytes but sends only the 5 bytes of {"a": so the body stays unfinished
  // however long the server waits.
  const std::string declared = "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{\"a\":";
  struct Case {
    std::string name, request, head;  // head: the reply's first line; empty: none, only the close
  };
  const Case cases[] = {
      {"a body without the secret is refused at its head",
       "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + declared, "HTTP/1.1 401 Unauthorized\r\n"},
      {"a wrong secret too", "POST /upgrade/ui HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n" + declared,
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"a body with the secret that never ends meets its deadline",
       "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n" + declared, ""},
  };
  // Each case uses a fresh connection and waits for its close before the next one starts, so these
  // connections do not count against the cap of 6 tested afterwards.
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      RawClient raw;
      EXPECT_TRUE(co_await raw.Connect(addr));
      EXPECT_TRUE(co_await raw.Send(c.request));
      EXPECT_TRUE(co_await ClosedWithin(raw, std::chrono::seconds(4))) << c.name;
      // The case with the right secret has no expected head: whether the server writes something
      // before it closes is left open, and just the close is checked.
      if (!c.head.empty()) {
        EXPECT_TRUE(raw.in.starts_with(c.head)) << c.name << ": " << raw.in.substr(0, 100);
        EXPECT_NE(raw.in.find("{\"message\":\"Unauthorized\"}"), std::string::npos) << c.name;
      }
    })) << c.name;
  }

  // At the cap a new connection is closed at once (and logged once) while the held ones
  // stay open until their head deadline; then the server answers again.
  std::vector<RawClient> held(6);
  // Three connections beyond the cap, so that a log line for each refusal would show up as a count
  // of 3 instead of 1.
  std::vector<RawClient> over(3);
  auto lines = LogsDuring([&]() -> awaitable<void> {
    for (auto& h : held) {
      EXPECT_TRUE(co_await h.Connect(addr));
      EXPECT_TRUE(co_await h.Send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // never ends
    }
    // Gives the server time to accept and count all six held connections; otherwise one of the
    // extra ones could still find a free place.
    co_await Sleep(Context(), std::chrono::milliseconds(200));
    for (auto& o : over) {
      EXPECT_TRUE(co_await o.Connect(addr));
      EXPECT_TRUE(co_await ClosedWithin(o, std::chrono::seconds(3)));
      // The refused connection gets no bytes at all, not even an error reply.
      EXPECT_EQ(o.in, "");
    }
    // False is the wanted result: the read deadline of 100 ms passes while the connection is still
    // open. This has to happen before the 5 s head deadline of the held connections runs out.
    EXPECT_FALSE(co_await ClosedWithin(held[0], std::chrono::milliseconds(100)));
    // Each call sets a new read deadline, so held[0] can be asked again after the short check
    // above. The 15 s leave ample room over the head deadline of 5 s.
    for (auto& h : held) EXPECT_TRUE(co_await ClosedWithin(h, std::chrono::seconds(15)));
  });
  int logged = 0;
  for (const auto& l : lines) logged += l.find("serves 6 connections already") != std::string::npos;
  EXPECT_EQ(logged, 1);
  // The held connections are gone by now, so their places are free again and curl is served as
  // usual.
  EXPECT_EQ(Curl("-H 'Authorization: Bearer s3cret' http://" + addr + "/"), "{\"hello\":\"dravik\"}\n");
  knobs = saved;
}

// The same limits on HTTP/2 streams: a body is refused at its head without the secret, and a
// body that never ends meets its deadline (the session's reads no longer go without one once
// a stream has begun).
TEST_F(RouteServer, Http2StreamsMeetTheSameLimits) {
  ZUP_NEED_PROGRAMS("python3");
  ServeOptions& knobs = TestingKnobs().serve;
  const ServeOptions saved = knobs;
  knobs.body_timeout = std::chrono::milliseconds(500);
  Config cfg;
  // The TLS listener is used because the client script chooses HTTP/2 through ALPN, which is part
  // of the TLS handshake.
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = "s3cret";
  Recreate(cfg);
  const std::string addr = ServerAddr(ServerKind::kTLS);
  ASSERT_FALSE(addr.empty());
  // A client written from the frame layout: the preface, an empty SETTINGS frame and one
  // HEADERS frame without END_STREAM (HPACK: PUT, https, literal :path and :authority,
  // the authorization header when asked), then no body. It prints "answer" when a HEADERS
  // frame for the stream arrives, "closed" when the connection ends, "silent" when
  // nothing happens within 4 s.
  const std::string script = home_.Write("h2_half.py", R"(import socket, ssl, sys, time
host, port = sys.argv[1].rsplit(":", 1)
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
s = ctx.wrap_socket(socket.create_connection((host, int(port))))
def lit(index, value):
    return bytes([0x40 | index, len(value)]) + value
block = lit(2, b"PUT") + bytes([0x87]) + lit(4, b"/configs") + lit(1, b"127.0.0.1") + lit(31, b"application/json")
if len(sys.argv) > 2:
    block += lit(23, sys.argv[2].encode())
def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload
s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 4, 1, block))
s.settimeout(0.2)
buf, end = b"", time.time() + 4
while time.time() < end:
    try:
        got = s.recv(65536)
    except socket.timeout:
        continue
    except OSError:
        print("closed"); sys.exit(0)
    if not got:
        print("closed"); sys.exit(0)
    buf += got
    while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
        n = int.from_bytes(buf[:3], "big")
        if buf[3] == 1 and int.from_bytes(buf[5:9], "big") & 0x7fffffff == 1:
            print("answer"); sys.exit(0)
        buf = buf[9 + n:]
print("silent")
)");
  // Runs the script with or without a credential and returns what it printed. The credential
  // contains a space, so it is quoted to reach the script as one argument; an empty one adds no
  // argument, and the script then leaves the header out.
  auto half = [&](const std::string& auth) {
    std::string out;
    RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
      auto fn = [script, addr, auth] {
        return CommandOutput("python3 " + script + " " + addr + (auth.empty() ? "" : " '" + auth + "'") + " 2>&1");
      };
      out = co_await RunBlocking(fn);
    });
    return out;
  };
  EXPECT_EQ(half(""), "answer\n");                          // 401 from the head alone
  EXPECT_EQ(half("Bearer wrong"), "answer\n");
  EXPECT_EQ(half("Bearer s3cret"), "closed\n");             // the body deadline ended it

  // One budget for all bodies a session holds: two streams of 20000 bytes each against a
  // budget of 32 KiB, the first left open; the second is answered 413 instead of reaching
  // its handler.
  knobs.body_timeout = std::chrono::seconds(10);
  // Each body is sent as frames of 16384 and 3616 bytes, 20000 together. With 20000 bytes of the
  // first stream held, 12768 of the 32768 are left, so the first frame of the second stream
  // already goes over. The body deadline of 10 s is longer than the 6 s the script waits, so it
  // cannot be what ends the exchange.
  knobs.max_session_body_bytes = 32 * 1024;
  Recreate(cfg);
  const std::string budget_addr = ServerAddr(ServerKind::kTLS);
  // The script sends everything in one go: 40000 body bytes fit into HTTP/2's initial connection
  // window of 65535, so it need not wait for window updates. Stream 1 stays open because its last
  // DATA frame lacks END_STREAM, while stream 3 is complete. Only DATA frames of stream 3 are
  // collected, so an answer on stream 1 cannot be mistaken for the expected one.
  const std::string budget = home_.Write("h2_budget.py", R"(import socket, ssl, sys, time
host, port = sys.argv[1].rsplit(":", 1)
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
s = ctx.wrap_socket(socket.create_connection((host, int(port))))
def lit(index, value):
    return bytes([0x40 | index, len(value)]) + value
block = lit(2, b"PUT") + bytes([0x87]) + lit(4, b"/configs") + lit(1, b"127.0.0.1") + lit(23, b"Bearer s3cret")
def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload
out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
out += frame(1, 4, 1, block) + frame(1, 4, 3, block)
out += frame(0, 0, 1, b"a" * 16384) + frame(0, 0, 1, b"a" * 3616)
out += frame(0, 0, 3, b"b" * 16384) + frame(0, 1, 3, b"b" * 3616)
s.sendall(out)
s.settimeout(0.2)
buf, body, end = b"", b"", time.time() + 6
while time.time() < end:
    try:
        got = s.recv(65536)
    except socket.timeout:
        continue
    except OSError:
        break
    if not got:
        break
    buf += got
    while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
        n = int.from_bytes(buf[:3], "big")
        if buf[3] == 0 and int.from_bytes(buf[5:9], "big") & 0x7fffffff == 3:
            body += buf[9:9 + n]
        buf = buf[9 + n:]
    if buf == b"" and body:
        break
print(body.decode(errors="replace"))
)");
  std::string answer;
  RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto fn = [budget, budget_addr] { return CommandOutput("python3 " + budget + " " + budget_addr + " 2>&1"); };
    answer = co_await RunBlocking(fn);
  });
  // The newline comes from Python's print; the body itself ends after "Large".
  EXPECT_EQ(answer, "413 Request Entity Too Large\n");
  knobs = saved;
}

// Pairs listen addresses with and without a secret. A wildcard host, written out or left empty, is
// refused without a secret and accepted with one, while loopback needs none. The example.com row
// has a secret and still fails, so a secret does not make up for an address that cannot be
// listened on.
TEST_F(RouteServer, WithoutSecretOnlyLoopback) {
  struct Case {
    std::string addr, secret;
    bool serves;
  };
  const Case cases[] = {
      {"0.0.0.0:0", "", false}, {":0", "", false},        {"127.0.0.1:0", "", true},
      {"localhost:0", "", true}, {"0.0.0.0:0", "x", true}, {"example.com:0", "x", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Addr = c.addr;
    cfg.Secret = c.secret;
    auto lines = LogsDuring([&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); });
    // Each rebuild replaces the server of the row before, so a filled address here belongs to the
    // current row and an empty one means that its listener was refused.
    EXPECT_EQ(!ServerAddr(ServerKind::kTCP).empty(), c.serves) << c.addr << " secret=" << c.secret;
    if (!c.serves) {
      EXPECT_TRUE(Contains(lines, "External controller listen error: ")) << c.addr;
    }
  }
}

TEST_F(RouteServer, SocketFileIsOwnerOnlyAndOtherFilesStay) {
  Config cfg;
  cfg.UnixAddr = home_.name + "/run/api.sock";  // relative: under the home directory, parent made
  Recreate(cfg);
  // The configured value starts with the folder's name alone, but ServerAddr is expected to report
  // the full path.
  const std::string path = home_.path() + "/run/api.sock";
  ASSERT_EQ(ServerAddr(ServerKind::kUnix), path);
  struct stat st;
  // lstat does not follow links, so a link to a socket would not pass as the socket itself. The
  // mask 0777 then cuts the file type bits off before the mode is compared.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // curl connects to the socket path, so the host x in the URL is never looked up.
  EXPECT_EQ(Curl("--unix-socket " + path + " http://x/"), "{\"hello\":\"dravik\"}\n");

  // A leftover socket is replaced; a regular file or a link at the path is never removed.
  Recreate(cfg);
  // The address is filled again only if the second server could bind to a path that the first one
  // had already used.
  EXPECT_EQ(ServerAddr(ServerKind::kUnix), path);
  const std::string plain = home_.Write("notes.txt", "keep me");
  cfg.UnixAddr = plain;
  auto lines = LogsDuring([&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); });
  EXPECT_EQ(ServerAddr(ServerKind::kUnix), "");
  EXPECT_TRUE(Contains(lines, "External controller unix listen error: ")) << plain;
  // Reading the text back shows that the file was neither replaced nor emptied, which a check for
  // mere existence would miss.
  std::ifstream in(plain);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  const std::string target = home_.Write("target.sock.txt", "target");
  const std::string link = home_.path() + "/link.sock";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  cfg.UnixAddr = link;
  Recreate(cfg);
  EXPECT_EQ(ServerAddr(ServerKind::kUnix), "");
  // stat would follow the link and report the regular file behind it; lstat shows whether the link
  // itself is still there.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Runs the pipe listener, which is reached here as a Unix socket in the file system. The order of
// the rows matters: those with a bad descriptor come before those that serve, so the socket for
// the shared name cannot be a leftover when its absence is checked.
TEST_F(RouteServer, NamedPipe) {
  ::setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
  struct Case {
    std::string name;
    const char* sddl;  // null: unset
    bool serves;
    std::string log;
  };
  // The process id keeps test runs at the same time apart. Without the C++ escapes the name reads
  // \\.\pipe\zup-test-4242 for process 4242.
  const std::string name = "\\\\.\\pipe\\zup-test-" + std::to_string(::getpid());
  const Case cases[] = {
      {"zup-no-prefix", nullptr, false,
       "External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\""},
      {name, "D:P(A;;GA;;;BU", false, "External controller pipe listen error: sddl: "},
      {name, "garbage", false, "External controller pipe listen error: sddl: "},
      {name, "D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)", true, "RESTful API pipe listening at: "},
      {name, nullptr, true, "RESTful API pipe listening at: "},
  };
  for (const auto& c : cases) {
    // The descriptor comes from the environment, so a row without one must unset the variable;
    // otherwise the value of the row before would still apply.
    if (c.sddl) {
      ::setenv("LISTEN_NAMEDPIPE_SDDL", c.sddl, 1);
    } else {
      ::unsetenv("LISTEN_NAMEDPIPE_SDDL");
    }
    Config cfg;
    cfg.PipeAddr = c.name;
    auto lines = LogsDuring([&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); });
    EXPECT_EQ(!ServerAddr(ServerKind::kPipe).empty(), c.serves) << c.name << " " << (c.sddl ? c.sddl : "-");
    EXPECT_TRUE(Contains(lines, c.log)) << c.name << " " << (c.sddl ? c.sddl : "-");
    // Looked up for the shared name in each round, even for the row with the bad prefix, which has
    // no path of its own to check.
    auto path = NamedPipePath(name);
    ASSERT_TRUE(path.has_value());
    struct stat st;
    if (c.serves) {
      ASSERT_EQ(::lstat(path->c_str(), &st), 0);
      // The mode stays 0600 in both serving rows, even where the descriptor grants rights to BU
      // and SY, so those grants do not widen the file's mode.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(Curl("--unix-socket " + *path + " http://x/"), "{\"hello\":\"dravik\"}\n");
    } else if (c.name == name) {
      // A bad descriptor fails before anything is made.
      EXPECT_NE(::lstat(path->c_str(), &st), 0) << c.sddl;
    }
    // An empty Config asks for no servers, so each row starts without the listener of the one
    // before.
    Recreate(Config{});
  }
  ::unsetenv("LISTEN_NAMEDPIPE_SDDL");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The refused rows, apart from the empty text, each break one thing in an otherwise plain
// descriptor: the closing bracket, the entry type, the right, the account, the number of fields
// (five where six are needed), the leading letter and the flags after D:.
TEST(RouteSDDL, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)", true},
      {std::string(kDefaultPipeSDDL), true},
      {"O:BAG:SYD:(A;;0x12019f;;;WD)", true},
      {"D:(A;;GA;;;S-1-5-21-1-2-3-500)", true},
      {"", false},
      {"D:(A;;GA;;;BU", false},
      {"D:(Q;;GA;;;BU)", false},
      {"D:(A;;ZZ;;;BU)", false},
      {"D:(A;;GA;;;XX)", false},
      {"D:(A;;GA;;BU)", false},
      {"X:(A;;GA;;;BU)", false},
      {"D:PZ(A;;GA;;;BU)", false},
  };
  // Only success or failure is compared; what the parser makes of a valid text is not looked at.
  for (const auto& c : cases) EXPECT_EQ(ParseSDDL(c.text).has_value(), c.ok) << c.text;
}

TEST_F(RouteServer, TLSSelfSignedAndClientCertificates) {
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  Recreate(cfg);
  std::string addr = ServerAddr(ServerKind::kTLS);
  ASSERT_FALSE(addr.empty());
  // No certificate is configured, so the server presents one that curl has no reason to trust; -k
  // turns that check off.
  EXPECT_EQ(Curl("-k https://" + addr + "/"), "{\"hello\":\"dravik\"}\n");

  // A verifying mode without a CA text fails to load the pool: no TLS server.
  cfg.ClientAuthType = "verify-if-given";
  auto lines = LogsDuring([&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); });
  // The server that ran a moment ago is gone as well: a failed rebuild does not fall back to
  // serving without the client check.
  EXPECT_EQ(ServerAddr(ServerKind::kTLS), "");
  EXPECT_TRUE(Contains(lines, "External controller tls listen error: "));

  auto ca = zup::interop::dialer::MakeCA("rest test ca");
  zup::interop::dialer::LeafSpec server_spec;
  // The name has to equal the host in the URL, because curl checks the certificate against it once
  // --cacert is used in place of -k.
  server_spec.dns = {"127.0.0.1"};
  auto server = zup::interop::dialer::MakeCert(server_spec, &ca);
  zup::interop::dialer::LeafSpec client_spec;
  client_spec.common_name = "client";
  client_spec.client_usage = true;
  auto client = zup::interop::dialer::MakeCert(client_spec, &ca);
  // curl reads its certificates from files, while the Config below is given the PEM text itself.
  const std::string ca_file = home_.Write("ca.pem", ca.cert_pem);
  const std::string client_cert = home_.Write("client.pem", client.cert_pem);
  const std::string client_key = home_.Write("client.key", client.key_pem);
  cfg.Certificate = server.cert_pem;
  cfg.PrivateKey = server.key_pem;
  cfg.ClientAuthType = "";
  cfg.ClientAuthCert = ca.cert_pem;  // a CA alone makes the mode require-and-verify
  Recreate(cfg);
  addr = ServerAddr(ServerKind::kTLS);
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(Curl("--cacert " + ca_file + " --cert " + client_cert + " --key " + client_key + " https://" + addr + "/"),
            "{\"hello\":\"dravik\"}\n");
  // Without a client certificate the handshake or the request fails and curl returns its error
  // text, which differs between versions; so the test only asks that the normal answer is missing.
  EXPECT_NE(Curl("--cacert " + ca_file + " https://" + addr + "/"), "{\"hello\":\"dravik\"}\n");
  // ALPN: "h2" first, "http/1.1" for a client that offers only that.
  const std::string creds = "--cacert " + ca_file + " --cert " + client_cert + " --key " + client_key;
  // curl appends the protocol version after the body, so the 2 follows the newline that ends the
  // server's JSON.
  EXPECT_EQ(Curl(creds + " --http2 -w '%{http_version}' https://" + addr + "/"), "{\"hello\":\"dravik\"}\n2");
  EXPECT_EQ(Curl(creds + " --http1.1 -w '%{http_version}' https://" + addr + "/"), "{\"hello\":\"dravik\"}\n1.1");
  // A wrong method and an unknown path are asked for over HTTP/2, to show that routing gives the
  // usual status codes there too.
  EXPECT_EQ(Curl(creds + " --http2 -o /dev/null -w '%{http_code}' -X POST https://" + addr + "/"), "405");
  EXPECT_EQ(Curl(creds + " --http2 -o /dev/null -w '%{http_code}' https://" + addr + "/nowhere"), "404");
}

// Feeds wsUpgrade requests that each fail exactly one of its checks and compares both the returned
// error and the HTTP reply.
TEST(RouteWebSocket, HandshakeTable) {
  struct Case {
    std::string name;
    std::string method = "GET";
    // Major and minor version as one number: 11 stands for HTTP/1.1 and 10 for HTTP/1.0.
    unsigned version = 11;
    std::string host = "x";
    HeaderList header;
    int status;
    std::string message;
    std::string version_header;
  };
  const HeaderList good = {{"Upgrade", "websocket"},
                           {"Connection", "keep-alive, Upgrade"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
  // Copies the good headers but drops the named one, or gives it another value if one is passed.
  // So without("Upgrade", "h2c") keeps an Upgrade header with the wrong protocol, while a call
  // with the name alone leaves the header out.
  auto without = [&](std::string_view name, std::string value = {}) {
    HeaderList h;
    for (const auto& kv : good) {
      if (kv.first != name) {
        h.push_back(kv);
      } else if (!value.empty()) {
        h.emplace_back(kv.first, value);
      }
    }
    return h;
  };
  // A missing version and an unsupported one share the message but not the status: 8 is answered
  // 426 and told to use 13, no version at all gets a plain 400 without that hint.
  const Case cases[] = {
      {"method", "POST", 11, "x", good, 405, "handshake error: bad HTTP request method", ""},
      {"version", "GET", 10, "x", good, 505, "handshake error: bad HTTP protocol version", ""},
      {"host", "GET", 11, "", good, 400, "handshake error: bad Host header", ""},
      {"upgrade", "GET", 11, "x", without("Upgrade", "h2c"), 400, "handshake error: bad Upgrade header", ""},
      {"connection", "GET", 11, "x", without("Connection", "close"), 400, "handshake error: bad Connection header", ""},
      {"key", "GET", 11, "x", without("Sec-WebSocket-Key", "short"), 400,
       "handshake error: bad Sec-WebSocket-Key header", ""},
      {"version 8", "GET", 11, "x", without("Sec-WebSocket-Version", "8"), 426,
       "handshake error: bad Sec-WebSocket-Version header", "13"},
      {"no version", "GET", 11, "x", without("Sec-WebSocket-Version"), 400,
       "handshake error: bad Sec-WebSocket-Version header", ""},
  };
  for (const auto& c : cases) {
    Request req = route_testing::MakeRequest(c.method, "/traffic", c.header);
    req.version = c.version;
    req.host = c.host;
    route_testing::RecordingWriter w;
    std::optional<Error> err;
    ASSERT_TRUE(RunFor(std::chrono::seconds(5), [&]() -> awaitable<void> {
      // All rows fail before the connection would be taken over from the writer, so a recording
      // writer is enough here.
      Result<ConnPtr> r = co_await wsUpgrade(req, w);
      if (!r) err = r.error();
    }));
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), c.message) << c.name;
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.message) << c.name;
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(w.Get("Content-Length"), std::to_string(c.message.size())) << c.name;
    // Checked in all rows, so the version hint must also be absent where it does not belong.
    EXPECT_EQ(w.Get("Sec-WebSocket-Version"), c.version_header) << c.name;
  }
}

// The lengths sit on both sides of each change of format: 125 is the last to fit in the second
// byte, 65535 the last to fit in two extra bytes, and 65536 the first to need eight. 70000 is
// 0x11170, hence the final bytes 01 11 70. The first byte 0x81 marks a complete text message.
TEST(RouteWebSocket, FrameHeaders) {
  struct Case {
    size_t length;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {200, {0x81, 126, 0, 200}},
      {65535, {0x81, 126, 0xff, 0xff}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {70000, {0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}},
  };
  for (const auto& c : cases) EXPECT_EQ(wsFrameHeader(1, c.length), c.want) << c.length;
}

}  // namespace
}  // namespace engine::hub::route
