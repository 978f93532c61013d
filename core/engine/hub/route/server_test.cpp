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

namespace engine::hub::route {
namespace {

using route_testing::RawClient;
using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::TempDir;

// The log lines emitted while fn runs.
std::vector<std::string> LogsDuring(const std::function<awaitable<void>()>& fn) {
  auto sub = log::Subscribe();
  EXPECT_TRUE(sub.has_value());
  EXPECT_TRUE(RunFor(std::chrono::seconds(30), fn));
  std::vector<std::string> lines;
  while (auto e = (*sub)->TryReceive()) lines.push_back(e->Payload);
  log::UnSubscribe(*sub);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Curl(const std::string& args) {
  std::string out;
  RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto fn = [args] { return CommandOutput("curl -s -S --max-time 10 " + args + " 2>&1"); };
    out = co_await RunBlocking(fn);
  });
  return out;
}

class RouteServer : public ::testing::Test {
 protected:
  void SetUp() override { route_testing::UseTestHome(); }
  void TearDown() override {
    RunFor(std::chrono::seconds(10), []() -> awaitable<void> { co_await CloseAll(); });
  }
  void Recreate(Config cfg) {
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); }));
  }
  // Files of one test: a folder of its own inside the program's home directory.
  route_testing::TestFolder home_;
};

TEST_F(RouteServer, TCPServesAndReCreationReplacesTheServer) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s3cret";
  auto lines = LogsDuring([&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); });
  const std::string addr = ServerAddr(ServerKind::kTCP);
  ASSERT_FALSE(addr.empty());
  EXPECT_TRUE(Contains(lines, "RESTful API listening at: " + addr)) << addr;
  EXPECT_EQ(Curl("-H 'Authorization: Bearer s3cret' http://" + addr + "/version"),
            "{\"halden\":true,\"version\":\"" + std::string(Version()) + "\"}\n");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' http://" + addr + "/configs"), "401");

  // A kept-alive connection of the old server ends with it; the same address serves again.
  RawClient kept;
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await kept.Connect(addr));
    EXPECT_TRUE(co_await kept.Send("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n"));
    std::string head = co_await kept.Head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  }));
  cfg.Addr = addr;
  Recreate(cfg);
  EXPECT_EQ(ServerAddr(ServerKind::kTCP), addr);
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> { EXPECT_TRUE(co_await kept.UntilEOF()); }));
  EXPECT_EQ(Curl("-H 'Authorization: Bearer s3cret' http://" + addr + "/"), "{\"hello\":\"dravik\"}\n");

  cfg.Addr = "";
  Recreate(cfg);
  EXPECT_EQ(ServerAddr(ServerKind::kTCP), "");
}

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
  const std::string path = home_.path() + "/run/api.sock";
  ASSERT_EQ(ServerAddr(ServerKind::kUnix), path);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Curl("--unix-socket " + path + " http://x/"), "{\"hello\":\"dravik\"}\n");

  // A leftover socket is replaced; a regular file or a link at the path is never removed.
  Recreate(cfg);
  EXPECT_EQ(ServerAddr(ServerKind::kUnix), path);
  const std::string plain = home_.Write("notes.txt", "keep me");
  cfg.UnixAddr = plain;
  auto lines = LogsDuring([&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); });
  EXPECT_EQ(ServerAddr(ServerKind::kUnix), "");
  EXPECT_TRUE(Contains(lines, "External controller unix listen error: ")) << plain;
  std::ifstream in(plain);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  const std::string target = home_.Write("target.sock.txt", "target");
  const std::string link = home_.path() + "/link.sock";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  cfg.UnixAddr = link;
  Recreate(cfg);
  EXPECT_EQ(ServerAddr(ServerKind::kUnix), "");
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(RouteServer, NamedPipe) {
  ::setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
  struct Case {
    std::string name;
    const char* sddl;  // null: unset
    bool serves;
    std::string log;
  };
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
    auto path = NamedPipePath(name);
    ASSERT_TRUE(path.has_value());
    struct stat st;
    if (c.serves) {
      ASSERT_EQ(::lstat(path->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(Curl("--unix-socket " + *path + " http://x/"), "{\"hello\":\"dravik\"}\n");
    } else if (c.name == name) {
      // A bad descriptor fails before anything is made.
      EXPECT_NE(::lstat(path->c_str(), &st), 0) << c.sddl;
    }
    Recreate(Config{});
  }
  ::unsetenv("LISTEN_NAMEDPIPE_SDDL");
  ::unsetenv("XDG_RUNTIME_DIR");
}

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
  for (const auto& c : cases) EXPECT_EQ(ParseSDDL(c.text).has_value(), c.ok) << c.text;
}

TEST_F(RouteServer, TLSSelfSignedAndClientCertificates) {
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  Recreate(cfg);
  std::string addr = ServerAddr(ServerKind::kTLS);
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(Curl("-k https://" + addr + "/"), "{\"hello\":\"dravik\"}\n");

  // A verifying mode without a CA text fails to load the pool: no TLS server.
  cfg.ClientAuthType = "verify-if-given";
  auto lines = LogsDuring([&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); });
  EXPECT_EQ(ServerAddr(ServerKind::kTLS), "");
  EXPECT_TRUE(Contains(lines, "External controller tls listen error: "));

  auto ca = zup::interop::dialer::MakeCA("rest test ca");
  zup::interop::dialer::LeafSpec server_spec;
  server_spec.dns = {"127.0.0.1"};
  auto server = zup::interop::dialer::MakeCert(server_spec, &ca);
  zup::interop::dialer::LeafSpec client_spec;
  client_spec.common_name = "client";
  client_spec.client_usage = true;
  auto client = zup::interop::dialer::MakeCert(client_spec, &ca);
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
  EXPECT_NE(Curl("--cacert " + ca_file + " https://" + addr + "/"), "{\"hello\":\"dravik\"}\n");
  // ALPN: "h2" first, "http/1.1" for a client that offers only that.
  const std::string creds = "--cacert " + ca_file + " --cert " + client_cert + " --key " + client_key;
  EXPECT_EQ(Curl(creds + " --http2 -w '%{http_version}' https://" + addr + "/"), "{\"hello\":\"dravik\"}\n2");
  EXPECT_EQ(Curl(creds + " --http1.1 -w '%{http_version}' https://" + addr + "/"), "{\"hello\":\"dravik\"}\n1.1");
  EXPECT_EQ(Curl(creds + " --http2 -o /dev/null -w '%{http_code}' -X POST https://" + addr + "/"), "405");
  EXPECT_EQ(Curl(creds + " --http2 -o /dev/null -w '%{http_code}' https://" + addr + "/nowhere"), "404");
}

TEST(RouteWebSocket, HandshakeTable) {
  struct Case {
    std::string name;
    std::string method = "GET";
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
      Result<ConnPtr> r = co_await wsUpgrade(req, w);
      if (!r) err = r.error();
    }));
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), c.message) << c.name;
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.message) << c.name;
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(w.Get("Content-Length"), std::to_string(c.message.size())) << c.name;
    EXPECT_EQ(w.Get("Sec-WebSocket-Version"), c.version_header) << c.name;
  }
}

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
