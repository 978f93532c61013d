// The inbound's masquerade as a plain HTTP/3 client sees it: ngtcp2's gtlsclient, which never
// logs in, GETs a file below the masquerade's root, a path that climbs out of it, and a page
// of a web server behind the reverse proxy (reached through the tunnel).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/serve/child_process_test.h"
#include "core/engine/listener/hysteria2/hysteria2.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/inner/inner.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zup::interop::dialer::TempDir;

// A file that does not exist reads as an empty string, so a download that saved nothing shows up
// as an empty body.
std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One GET by gtlsclient: its exit code, its log and the body it saved.
struct Fetched {
  // Stays at -2 when the client could not be started, which keeps that case apart from a clean
  // exit of 0.
  int exit = -2;
  std::string log, body;
};

// Each call uses a fresh directory, so a file saved by an earlier fetch cannot pass for this one.
// Log and body are read before the directory goes away at the end of the call.
Fetched FetchWithGtlsclient(uint16_t port, const std::string& path, const std::string& saved) {
  TempDir dir;
  Fetched f;
  const std::string log = dir.path() + "/gtlsclient.log";
  // Well above the client's own 30 second timeout, so a stuck connection normally ends with the
  // client's exit and a log to show.
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    component::quic::serve_test::ChildProcess client(
        {"gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump", "--download", dir.path(), "--timeout=30s",
         "127.0.0.1", std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + path},
        log);
    EXPECT_TRUE(client.Started());
    if (!client.Started()) co_return;
    f.exit = co_await client.Exit();
  }));
  f.log = ReadText(log);
  // The saved name may keep the query: the one file besides the log.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    // A prefix match: the request "/page?x=1" may be saved as "page?x=1", which still begins with
    // the expected "page".
    if (name != "gtlsclient.log" && name.rfind(saved, 0) == 0) f.body = ReadText(e.path());
  }
  return f;
}

TEST(Hysteria2InboundPeers, GtlsclientSeesTheMasquerade) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  TempDir site;
  const fs::path root = fs::path(site.path()) / "www";
  // The root is one level below the temporary directory and private.txt lies beside it, so
  // "../private.txt" from the root names a file that really exists. The 404 below then comes from
  // the path check and not from a missing file.
  fs::create_directories(root);
  std::ofstream(root / "index.html") << "<p>static</p>\n";
  std::ofstream(fs::path(site.path()) / "private.txt") << "private\n";

  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  inner::New(tunnel);
  std::unique_ptr<TCPListener> web;
  // Declared outside the RunFor lambda, like web, because the spawned server loop keeps using both
  // through raw pointers after that lambda has ended.
  std::string webHead;
  std::shared_ptr<Listener> files, proxy;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto t = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(t);
    if (!t) co_return;
    web = std::move(*t);
    Spawn([](TCPListener* l, std::string* head) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        std::vector<uint8_t> b(4096);
        // Reads up to the blank line that ends the request head. The text is kept across
        // connections, so a second connection would be answered without being read and webHead
        // stays the first request.
        while (head->find("\r\n\r\n") == std::string::npos) {
          auto n = co_await (*c)->Read(b);
          if (!n) break;
          head->append(reinterpret_cast<const char*>(b.data()), *n);
        }
        // The length counts the newline: "from the web" is 12 bytes, plus 1.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nfrom the web\n";
        (void)co_await (*c)->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
        (void)(*c)->Close();
      }
    }(web.get(), &webHead));
    Hysteria2Server rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    // A user exists although nobody logs in, so the authenticated count of 0 below says something
    // about the client.
    rec.Users = {{"alice", "pw"}};
    rec.Masquerade = "file://" + root.string();
    auto f = New(inbound::ListenConfig(), rec, tunnel);
    EXPECT_TRUE(f) << f.error().Message();
    if (f) files = *f;
    // The same record serves for a second listener; port 0 gives it a port of its own. The path
    // and query are there to be joined with those of the request.
    rec.Masquerade = "http://127.0.0.1:" + std::to_string(web->Addr().Port()) + "/site?from=hy2";
    auto p = New(inbound::ListenConfig(), rec, tunnel);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) proxy = *p;
  }));
  ASSERT_TRUE(files && proxy);
  const auto port = [](const std::shared_ptr<Listener>& l) {
    return uint16_t(std::stoi(l->AddrList().at(0).substr(l->AddrList().at(0).rfind(':') + 1)));
  };

  auto page = FetchWithGtlsclient(port(files), "/index.html", "index.html");
  EXPECT_EQ(page.exit, 0) << page.log;
  EXPECT_NE(page.log.find(":status: 200"), std::string::npos) << page.log;
  EXPECT_EQ(page.body, "<p>static</p>\n");

  // The dots are percent-encoded so that the client sends them on instead of folding the path
  // itself; decoded, the path is "/../private.txt".
  auto out = FetchWithGtlsclient(port(files), "/%2e%2e/private.txt", "private.txt");
  EXPECT_NE(out.log.find(":status: 404"), std::string::npos) << out.log;
  EXPECT_EQ(out.body.find("private"), std::string::npos) << out.body;

  auto proxied = FetchWithGtlsclient(port(proxy), "/page?x=1", "page");
  EXPECT_EQ(proxied.exit, 0) << proxied.log;
  EXPECT_NE(proxied.log.find(":status: 200"), std::string::npos) << proxied.log;
  EXPECT_EQ(proxied.body, "from the web\n");
  // "/site" and "/page" join into one path, and the target's "from=hy2" comes before the request's
  // "x=1".
  EXPECT_EQ(webHead.substr(0, webHead.find("\r\n")), "GET /site/page?from=hy2&x=1 HTTP/1.1") << webHead;
  // The Host is the one the client asked for, with the inbound's port, not that of the web server
  // behind it.
  EXPECT_NE(webHead.find("\r\nHost: 127.0.0.1:" + std::to_string(port(proxy)) + "\r\n"), std::string::npos)
      << webHead;
  // The page and the 404 both count; the proxied request went to the other listener.
  EXPECT_EQ(files->Services().at(0)->GetStats().masqueraded, 2u);
  EXPECT_EQ(files->Services().at(0)->GetStats().authenticated, 0u);

  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    EXPECT_TRUE(files->Close());
    EXPECT_TRUE(proxy->Close());
    (void)web->Close();
    // Nothing here is awaited, so this statement is what makes the lambda a coroutine.
    co_return;
  }));
  tunnel->CloseSessions();
  // Takes back the tunnel installed at the start, so it does not stay in place for later tests.
  inner::New(nullptr);
}

}  // namespace
}  // namespace engine::listener::hysteria2
