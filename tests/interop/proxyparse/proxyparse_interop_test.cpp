// URL tests through DIRECT against nginx (a 204, a 302, a 500 and a slow location of the echo
// module), and share links converted, parsed and URL-tested through ss-server, microsocks and
// tinyproxy.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/yaml.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::proxyparse_interop {

using namespace std::chrono_literals;
using Ranges = common::utils::IntRanges<uint16_t>;
namespace peers = zup::interop::dialer;

// nginx on a free loopback port with the test locations.
class TestSite {
 public:
  // When something is missing, the constructor returns early with peer_ still null and the reason
  // in why_. Tests must therefore check Ok() before they use Url(), whose port is still 0 in that
  // case.
  TestSite() {
    if (why_ = peers::MissingPrograms({"nginx"}); !why_.empty()) return;
    const std::string module = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
    // nginx refuses a configuration whose load_module file is absent, so the file is looked for
    // first and the reason can name the package. The expected text includes the newline that echo
    // prints.
    if (peers::CommandOutput("test -f " + module + " && echo yes") != "yes\n") {
      why_ = peers::MissingPackage("nginx's echo module", "libnginx-mod-http-echo");
      return;
    }
    port_ = peers::FreePort();
    const std::string d = dir_.path();
    // Logs, pid file and all temporary paths point into the test's own directory, so nginx needs
    // no write access to system folders. The slow location sleeps for 5 seconds, well past the
    // deadline used against it below.
    std::string conf = "load_module " + module + ";\nerror_log " + d + "/error.log;\npid " + d +
                       "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log " + d +
                       "/access.log;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                       "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " +
                       d + "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port_) +
                       ";\n  location = /204 { return 204; }\n  location = /302 { return 302 /204; }\n"
                       "  location = /500 { return 500; }\n  location = /slow { echo_sleep 5; echo done; }\n }\n}\n";
    dir_.Write("nginx.conf", conf);
    // With both settings off nginx stays one foreground process, so the started child is the
    // server itself and leaves no workers behind when it ends.
    peer_ = peers::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                               "127.0.0.1", port_, d + "/nginx.out", &why_);
  }
  bool Ok() const { return peer_ != nullptr; }
  const std::string& Why() const { return why_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Declared before peer_ and so destroyed after it: the server is gone before its directory is
  // removed.
  peers::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<peers::Peer> peer_;
  std::string why_;
};

// A proxy that fails to parse is recorded as a test failure and returned as null, so callers
// assert on the pointer before using it.
std::shared_ptr<Proxy> Parse(std::string_view yaml) {
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v);
  auto p = parser::ParseProxy(*v);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? *p : nullptr;
}

Result<uint16_t> UrlTestThrough(const std::shared_ptr<Proxy>& p, std::string url, Ranges expected,
                      Duration limit = std::chrono::seconds(20)) {
  // The result starts as an error, so a run that never finishes cannot pass for a success. The
  // loop's 30 seconds exceed the default limit of 20, which lets the context's deadline end the
  // test first.
  Result<uint16_t> out = ErrUnsupported;
  bool done = RunFor(30s, [&]() -> awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context(), limit);
    out = co_await p->URLTest(ctx, url, expected);
    cancel();
  });
  EXPECT_TRUE(done) << url;
  return out;
}

TEST(ProxyInterop, DirectAgainstNginx) {
  TestSite site;
  ZUP_NEED_PEER(site.Ok(), site.Why());
  auto direct = Parse("{name: DIRECT-test, type: direct}");
  ASSERT_TRUE(direct);
  struct Case {
    const char* path;
    Ranges expected;
    bool url_alive;
  };
  // A status outside the range still yields a delay and leaves the proxy alive; only the state
  // kept for that URL turns bad. /302 points to /204, so its failure against 200-299 also shows
  // that the redirect is not followed. An empty range accepts any status, and the second /302 case
  // shows that a later test replaces the URL's earlier state.
  const Case cases[] = {
      {"/204", {{204, 204}}, true},
      {"/302", {{200, 299}}, false},
      {"/302", {}, true},
      {"/500", {}, true},
      {"/500", {{200, 299}}, false},
  };
  for (const auto& c : cases) {
    std::string url = site.Url(c.path);
    auto r = UrlTestThrough(direct, url, c.expected);
    ASSERT_TRUE(r) << url << ": " << r.error().Message();
    // A success is never reported as 0, because a zero delay marks a failure in the history, as
    // checked below.
    EXPECT_GE(*r, 1) << url;
    EXPECT_TRUE(direct->Alive()) << url;
    EXPECT_EQ(direct->AliveForTestUrl(url), c.url_alive) << url;
    EXPECT_EQ(direct->LastDelayForTestUrl(url) != 0xffff, c.url_alive) << url;
  }

  // The caller's deadline ends a test of the slow location; it counts as a failure.
  std::string slow = site.Url("/slow");
  // The deadline of 300 ms passes long before the 5 second sleep ends. Unlike an unexpected
  // status, this clears the overall alive state as well as the URL's.
  auto r = UrlTestThrough(direct, slow, {}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_FALSE(direct->Alive());
  EXPECT_FALSE(direct->AliveForTestUrl(slow));
  EXPECT_EQ(direct->DelayHistory().back().Delay, 0);

  // Unified delay: nginx keeps the connection for the second HEAD.
  SetUnifiedDelay(true);
  auto u = UrlTestThrough(direct, site.Url("/204"), {{204, 204}});
  // The switch is global, so it is turned off before the assertion, whose early return would
  // otherwise leave it on for later tests.
  SetUnifiedDelay(false);
  ASSERT_TRUE(u) << u.error().Message();
  // One success is enough to revive the proxy that the slow location had marked dead.
  EXPECT_TRUE(direct->Alive());
}

// The peer stops before its folder goes.
struct LinkPeer {
  peers::TempDir dir;
  std::unique_ptr<peers::Peer> peer;
  std::string why;
};

// Takes a link the whole way: link to configuration map, map to proxy, then a URL test through the
// running peer to nginx. It returns void because ASSERT macros need that; a failed one leaves only
// this function, not the calling test.
void ConvertParseAndTest(const std::string& link, const TestSite& site, const char* type) {
  auto maps = common::convert::ConvertsV2Ray(link);
  ASSERT_TRUE(maps) << link;
  ASSERT_EQ(maps->size(), 1u);
  EXPECT_EQ((*maps)[0].Find("type")->AsText(), type);
  // The provider name given here must come out again in the JSON checked at the end.
  auto p = parser::ParseProxy(common::structure::Value((*maps)[0]), {parser::WithProviderName("sub")});
  ASSERT_TRUE(p) << link << ": " << p.error().Message();
  std::string url = site.Url("/204");
  auto r = UrlTestThrough(*p, url, {{204, 204}});
  ASSERT_TRUE(r) << link << ": " << r.error().Message();
  EXPECT_TRUE((*p)->AliveForTestUrl(url));
  EXPECT_NE((*p)->LastDelayForTestUrl(url), 0xffff);
  auto json = (*p)->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"provider-name\":\"sub\""), std::string::npos) << *json;
}

TEST(ProxyInterop, ShadowsocksLink) {
  TestSite site;
  ZUP_NEED_PEER(site.Ok(), site.Why());
  ZUP_NEED_PROGRAMS("ss-server");
  LinkPeer ss;
  uint16_t port = peers::FreePort();
  ss.peer = peers::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "link-pass", "-m",
                                "chacha20-ietf-poly1305"},
                               "127.0.0.1", port, ss.dir.path() + "/ss.out", &ss.why);
  ZUP_NEED_PEER(ss.peer, ss.why);
  // The user part is the method and password joined by a colon, in URL-safe base64 without
  // padding, so no character clashes with the link's own separators. Both must equal the -m and -k
  // values given to the server.
  std::string user = common::encoding::base64::RawURLEncoding.EncodeToString(std::string_view("chacha20-ietf-poly1305:link-pass"));
  ConvertParseAndTest("ss://" + user + "@127.0.0.1:" + std::to_string(port) + "#ss-link", site, "ss");
}

TEST(ProxyInterop, Socks5Link) {
  TestSite site;
  ZUP_NEED_PEER(site.Ok(), site.Why());
  ZUP_NEED_PROGRAMS("microsocks");
  LinkPeer ms;
  uint16_t port = peers::FreePort();
  ms.peer = peers::Peer::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P",
                                "s3cret"},
                               "127.0.0.1", port, ms.dir.path() + "/ms.out", &ms.why);
  ZUP_NEED_PEER(ms.peer, ms.why);
  // The decoded pair must equal the -u and -P values above, or the proxy refuses the login and the
  // URL test fails.
  std::string creds = common::encoding::base64::StdEncoding.EncodeToString(std::string_view("alice:s3cret"));
  ConvertParseAndTest("socks5://" + creds + "@127.0.0.1:" + std::to_string(port) + "#socks-link", site, "socks5");
}

TEST(ProxyInterop, HttpLink) {
  TestSite site;
  ZUP_NEED_PEER(site.Ok(), site.Why());
  ZUP_NEED_PROGRAMS("tinyproxy");
  LinkPeer tp;
  uint16_t port = peers::FreePort();
  std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 10\n"
                     "LogLevel Info\nLogFile \"" + tp.dir.path() + "/tinyproxy.log\"\nPidFile \"" + tp.dir.path() +
                     "/tinyproxy.pid\"\n";
  // The file must exist before the start, since tinyproxy reads it on launch; -d then keeps it in
  // the foreground as a direct child. The link carries no credentials: the Allow line admits
  // loopback clients by address.
  tp.dir.Write("tinyproxy.conf", conf);
  tp.peer = peers::Peer::Start({"tinyproxy", "-d", "-c", tp.dir.path() + "/tinyproxy.conf"}, "127.0.0.1", port,
                               tp.dir.path() + "/tp.out", &tp.why);
  ZUP_NEED_PEER(tp.peer, tp.why);
  ConvertParseAndTest("http://127.0.0.1:" + std::to_string(port) + "#http-link", site, "http");
}

}  // namespace engine::adapter::proxyparse_interop
