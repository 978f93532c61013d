// HttpRequest and the dialer against nginx: plain HTTP and HTTPS from a test CA over IPv4
// and IPv6, the redirect limit, basic auth from URL credentials and the user agent.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/engine/component/ca/ca.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/resolver/resolver.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace zup::interop::dialer {
namespace {

using namespace std::chrono_literals;
using namespace engine;
namespace ca = engine::component::ca;
namespace http = engine::component::http;

struct Nginx {
  TempDir dir;
  TestCert root = MakeCA("Nginx Root");
  TestCert cert;
  uint16_t plain = 0, tls = 0;
  std::unique_ptr<Peer> peer;
  std::string why;

  Nginx() {
    LeafSpec s;
    s.common_name = "nginx";
    s.dns = {"127.0.0.1", "::1", "localhost"};
    cert = MakeCert(s, &root);
    plain = FreePort();
    tls = FreePort();
    std::string d = dir.path();
    dir.Write("cert.pem", cert.cert_pem);
    dir.Write("key.pem", cert.key_pem);
    dir.Write("htpasswd", "zup:{PLAIN}s3cret\n");
    dir.Write("ok.txt", "authorized");
    std::string p = std::to_string(plain), t = std::to_string(tls);
    std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                       "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                       "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " +
                       d + "/scgi;\n server {\n  listen 127.0.0.1:" + p + ";\n  listen [::1]:" + p +
                       ";\n  listen 127.0.0.1:" + t + " ssl;\n  listen [::1]:" + t + " ssl;\n  ssl_certificate " + d +
                       "/cert.pem;\n  ssl_certificate_key " + d + "/key.pem;\n" +
                       "  location = /ua { return 200 \"$http_user_agent\"; }\n"
                       "  location = /method { return 200 \"$request_method\"; }\n"
                       "  location = /r { return 200 \"done\"; }\n"
                       "  location ~ ^/r/x(.*)$ { return 302 /r$1; }\n"
                       "  location = /auth { auth_basic \"zup\"; auth_basic_user_file " + d + "/htpasswd; alias " + d +
                       "/ok.txt; }\n"
                       "  location = /showauth { return 200 \"$http_authorization\"; }\n"
                       "  location = /same { return 302 /showauth; }\n"
                       "  location = /cross { return 302 http://[::1]:" + p + "/showauth; }\n"
                       " }\n}\n";
    dir.Write("nginx.conf", conf);
    peer = Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                       "127.0.0.1", plain, d + "/nginx.out", &why);
  }
};

Nginx& N() {
  // The configuration's "ipv6" switch is off by default; these requests use both families.
  engine::component::resolver::SetDisableIPv6(false);
  static Nginx* n = new Nginx();
  return *n;
}

struct Got {
  int status = 0;
  std::string body;
  std::string err;
};

Got Fetch(std::string url, std::string method = "GET", http::Header h = {}) {
  Got g;
  RunFor(15s, [&]() -> awaitable<void> {
    auto r = co_await http::HttpRequest({}, url, method, h, nullptr);
    if (!r) {
      g.err = r.error().Message();
      co_return;
    }
    g.status = (*r)->StatusCode;
    auto b = co_await (*r)->Body->ReadAll();
    g.body = b ? *b : "body error: " + b.error().Message();
    (void)(*r)->Body->Close();
  });
  return g;
}

std::string Plain(const std::string& host, const std::string& path) {
  return "http://" + JoinHostPort(host, N().plain) + path;
}

TEST(HttpNginx, UserAgentMethodAndBothFamilies) {
  ZUP_NEED_PEER(N().peer, N().why);
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto ua = Fetch(Plain(host, "/ua"));
    EXPECT_EQ(ua.status, 200) << host << ua.err;
    EXPECT_EQ(ua.body, "orvex.halden/1.10.0") << host;
    auto m = Fetch(Plain(host, "/method"), "get");
    EXPECT_EQ(m.body, "GET") << host;
  }
  http::SetUA("zup-test/2");
  EXPECT_EQ(Fetch(Plain("127.0.0.1", "/ua")).body, "zup-test/2");
  http::SetUA("orvex.halden/1.10.0");
  EXPECT_EQ(Fetch(Plain("127.0.0.1", "/ua"), "GET", {{"user-agent", {"mine/1"}}}).body, "mine/1");
}

TEST(HttpNginx, RedirectLimit) {
  ZUP_NEED_PEER(N().peer, N().why);
  std::string nine, ten;
  for (int i = 0; i < 9; i++) nine += "/x";
  ten = nine + "/x";
  auto ok = Fetch(Plain("127.0.0.1", "/r" + nine));
  EXPECT_EQ(ok.status, 200) << ok.err;
  EXPECT_EQ(ok.body, "done");
  auto stop = Fetch(Plain("127.0.0.1", "/r" + ten));
  EXPECT_EQ(stop.status, 0);
  EXPECT_NE(stop.err.find("stopped after 10 redirects"), std::string::npos) << stop.err;
  EXPECT_EQ(stop.err.rfind("Get \"", 0), 0u) << stop.err;
}

TEST(HttpNginx, BasicAuthFromURL) {
  ZUP_NEED_PEER(N().peer, N().why);
  std::string port = std::to_string(N().plain);
  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"http://zup:s3cret@127.0.0.1:" + port + "/auth", 200, "authorized"},
      {"http://zup:wrong@127.0.0.1:" + port + "/auth", 401, ""},
      {"http://127.0.0.1:" + port + "/auth", 401, ""},
      // A redirect on the same host keeps the credentials; one to another host drops them.
      {"http://zup:s3cret@127.0.0.1:" + port + "/same", 200, "Basic enVwOnMzY3JldA=="},
      {"http://zup:s3cret@127.0.0.1:" + port + "/cross", 200, ""},
  };
  for (const auto& c : cases) {
    auto g = Fetch(c.url);
    EXPECT_EQ(g.status, c.status) << c.url << " " << g.err;
    if (c.status == 200) {
      EXPECT_EQ(g.body, c.body) << c.url;
    }
  }
}

TEST(HttpNginx, HttpsWithTestCA) {
  ZUP_NEED_PEER(N().peer, N().why);
  ca::ResetCertificate();
  auto unknown = Fetch("https://127.0.0.1:" + std::to_string(N().tls) + "/ua");
  EXPECT_NE(unknown.err.find("x509: certificate signed by unknown authority"), std::string::npos) << unknown.err;
  ASSERT_TRUE(ca::AddCertificate(N().root.cert_pem).has_value());
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto g = Fetch("https://" + JoinHostPort(host, N().tls) + "/method", "post");
    EXPECT_EQ(g.status, 200) << host << " " << g.err;
    EXPECT_EQ(g.body, "POST") << host;
  }
  ca::ResetCertificate();
}

}  // namespace
}  // namespace zup::interop::dialer
