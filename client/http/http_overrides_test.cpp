#include "client/http/http_overrides.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslConfiguration>

#include "client/common/common_print.h"
#include "client/http/test_peers.h"

namespace zup::http {
namespace overrides_test {

using testpeers::Get;

TEST(HttpOverridesHosts, ExtractHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"panel.example", "panel.example"},
      {"https://panel.example:8443/api?x=1", "panel.example"},
      {"http://[::1]:80/", "::1"},
      {"https://exa mple.com/", ""},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(HttpOverrides::extractHost(text), host) << text;
}

TEST(HttpOverridesHosts, AuthAndUpdateHostSets) {
  HttpOverrides::clearUpdateDownloadHosts();
  HttpOverrides::setAuthHosts({"https://panel.example", "", "https://mirror.example/x"});
  HttpOverrides::addAuthHost("bare.example");
  HttpOverrides::addAuthHost("");
  EXPECT_EQ(HttpOverrides::authHosts(), (std::vector<std::string>{"panel.example", "mirror.example", "bare.example"}));

  HttpOverrides::registerUpdateDownloadHosts("https://dl.example/pkg.zip",
                                             {"ftp://ftp.example/pkg.zip", "http://mirror.example/pkg.zip", "::bad"});
  EXPECT_EQ(HttpOverrides::updateDownloadHosts(), (std::vector<std::string>{"dl.example", "mirror.example"}));
  EXPECT_EQ(HttpOverrides::authHosts(),
            (std::vector<std::string>{"panel.example", "mirror.example", "bare.example", "dl.example"}));
  // Only the host the registration added leaves again.
  HttpOverrides::clearUpdateDownloadHosts();
  EXPECT_TRUE(HttpOverrides::updateDownloadHosts().empty());
  EXPECT_EQ(HttpOverrides::authHosts(), (std::vector<std::string>{"panel.example", "mirror.example", "bare.example"}));

  // A new list drops what was added before.
  HttpOverrides::setAuthHosts({"https://other.example"});
  EXPECT_EQ(HttpOverrides::authHosts(), std::vector<std::string>{"other.example"});
}

TEST(HttpOverridesDecision, Table) {
  HttpOverrides::setAuthHosts({"https://panel.example"});
  struct DecisionCase {
    const char* url;
    bool running;
    const char* directive;
  } cases[] = {
      {"http://127.0.0.1:47890/ping", true, "DIRECT"},
      {"https://panel.example/api/v1/user", true, "DIRECT"},
      {"https://sub.example/profile", true, "PROXY localhost:7890"},
      {"http://localhost:3000/", true, "PROXY localhost:7890"},
      {"https://sub.example/profile", false, "DIRECT"},
      {"http://localhost:3000/", false, "DIRECT"},
  };
  for (const DecisionCase& c : cases) {
    HttpOverrides::setProxyState(c.running, 7890);
    EXPECT_EQ(HttpOverrides::handleFindProxy(QUrl(c.url)), c.directive) << c.url << " running " << c.running;
  }
  EXPECT_EQ(proxiesForDirective("PROXY localhost:7890").front(),
            QNetworkProxy(QNetworkProxy::HttpProxy, "localhost", 7890));
  EXPECT_EQ(proxiesForDirective("DIRECT").front().type(), QNetworkProxy::NoProxy);
  EXPECT_EQ(proxiesForDirective("PROXY nonsense").front().type(), QNetworkProxy::NoProxy);
}

// Subscription tokens ride in queries and passwords in user info: the decision's log line
// carries neither.
TEST(HttpOverridesDecision, LogLineHidesQueryFragmentAndUserInfo) {
  HttpOverrides::setAuthHosts({});
  HttpOverrides::setProxyState(true, 7890);
  std::vector<std::string> lines;
  auto previous = common::commonPrint().attach([&](enums::LogLevel, const std::string& line) { lines.push_back(line); });
  HttpOverrides::handleFindProxy(QUrl("https://user:secret@sub.example/api/v1/client/subscribe?token=abc123#frag"));
  common::commonPrint().attach(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("find https://sub.example/api/v1/client/subscribe proxy:true"), std::string::npos) << lines[0];
  for (const char* secret : {"abc123", "secret", "frag", "user"}) EXPECT_EQ(lines[0].find(secret), std::string::npos);
}

TEST(HttpOverridesRoots, ShippedAssetsAndBadFiles) {
  const char* binary = std::getenv("ZUP_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  HttpOverrides shipped = HttpOverrides::create(rootAssetPaths(std::string(binary) + "/client"));
  ASSERT_EQ(shipped.roots().size(), 2);
  EXPECT_EQ(shipped.roots()[0].subjectInfo(QSslCertificate::CommonName), QStringList{"ISRG Root X1"});
  EXPECT_EQ(shipped.roots()[1].subjectInfo(QSslCertificate::CommonName), QStringList{"ISRG Root X2"});

  QTemporaryDir dir;
  testpeers::WriteFile(dir.filePath("junk.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_THROW(HttpOverrides::create({dir.filePath("junk.pem").toStdString()}), std::runtime_error);
  EXPECT_THROW(HttpOverrides::create({dir.filePath("missing.pem").toStdString()}), std::runtime_error);
}

class HttpOverridesPeers : public testpeers::PeersTest {
 protected:
  HttpOverrides Install(const char* ca) {
    HttpOverrides o = HttpOverrides::create({peers_->pki.CaPath(ca).toStdString()});
    o.install();
    return o;
  }
  QString Https(int port, const char* host = "127.0.0.1") const {
    return QString("https://%1:%2/via").arg(host).arg(port);
  }
};

// Only the root passed as shipped is trusted.
TEST_F(HttpOverridesPeers, OnlyTheShippedRootIsTrusted) {
  HttpOverrides::setProxyState(false, 0);
  for (const char* shipped : {"a", "b"}) {
    SCOPED_TRACE(shipped);
    HttpOverrides o = Install(shipped);
    auto client = o.createHttpClient();
    const int good = std::string(shipped) == "a" ? peers_->nginx.httpsPortA : peers_->nginx.httpsPortB;
    const int bad = std::string(shipped) == "a" ? peers_->nginx.httpsPortB : peers_->nginx.httpsPortA;
    testpeers::Fetched ok = Get(*client, Https(good));
    EXPECT_EQ(ok.error, QNetworkReply::NoError) << ok.errorText;
    EXPECT_EQ(ok.status, 200);
    testpeers::Fetched refused = Get(*client, Https(bad));
    EXPECT_EQ(refused.error, QNetworkReply::SslHandshakeFailedError) << refused.errorText;
    // A client made elsewhere in the process gets the same trust.
    QNetworkAccessManager plain;
    EXPECT_EQ(Get(plain, Https(bad)).error, QNetworkReply::SslHandshakeFailedError);
  }
}

// The system roots Qt would load on demand are off too. Qt reads them from fixed folders
// (/etc/ssl/certs, ...), so the check runs in a child of this program inside a mount
// namespace where /etc/ssl/certs holds only CA "b" under its hash name (the on-demand
// lookup's form): with Qt's own defaults the child trusts server "b", with the overrides
// installed it does not. Without mount namespaces the test is skipped.
TEST_F(HttpOverridesPeers, NoSystemRootsOnDemand) {
  HttpOverrides::setProxyState(false, 0);
  if (qEnvironmentVariableIsSet("ZUP_ON_DEMAND_PORT")) {
    // The child: the parent's server "b", and the parent's CA "a" as the shipped root.
    const int port = qEnvironmentVariableIntValue("ZUP_ON_DEMAND_PORT");
    QNetworkAccessManager untouched;
    testpeers::Fetched control = Get(untouched, Https(port));
    if (control.error != QNetworkReply::NoError) {
      GTEST_SKIP() << "Qt loaded no system root here: " << control.errorText;
    }
    HttpOverrides o = HttpOverrides::create({qEnvironmentVariable("ZUP_ON_DEMAND_ROOT").toStdString()});
    o.install();
    EXPECT_EQ(Get(*o.createHttpClient(), Https(port)).error, QNetworkReply::SslHandshakeFailedError);
    QNetworkAccessManager other;
    EXPECT_EQ(Get(other, Https(port)).error, QNetworkReply::SslHandshakeFailedError);
    return;
  }
  QTemporaryDir roots;
  QProcess hash;
  hash.start("openssl", {"x509", "-hash", "-noout", "-in", peers_->pki.CaPath("b")});
  ASSERT_TRUE(hash.waitForFinished(10000));
  const QString name = QString::fromUtf8(hash.readAll()).trimmed() + ".0";
  ASSERT_TRUE(QFile::copy(peers_->pki.CaPath("b"), roots.filePath(name)));

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ZUP_ON_DEMAND_PORT", QString::number(peers_->nginx.httpsPortB));
  env.insert("ZUP_ON_DEMAND_ROOT", peers_->pki.CaPath("a"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start("unshare", {"-m", "sh", "-c", "mount --make-rprivate / && mount --bind \"$0\" /etc/ssl/certs && exec \"$1\" "
                                           "--gtest_filter=HttpOverridesPeers.NoSystemRootsOnDemand",
                          roots.path(), QCoreApplication::applicationFilePath()});
  ASSERT_TRUE(child.waitForFinished(120000));
  const std::string out = child.readAll().toStdString();
  if (out.find("[ RUN      ]") == std::string::npos) GTEST_SKIP() << "no mount namespace here: " << out;
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(child.exitCode(), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// The decision table through a client of the overrides and tinyproxy as the mixed port:
// what tinyproxy saw is what was proxied.
TEST_F(HttpOverridesPeers, ProxyDecisionThroughTinyproxy) {
  HttpOverrides o = Install("a");
  auto client = o.createHttpClient();
  HttpOverrides::setAuthHosts({"http://127.0.0.2"});
  const int port = peers_->nginx.httpPort;
  struct ProxyCase {
    const char* host;
    bool running;
    bool proxied;
  } cases[] = {
      {"127.0.0.1", true, false},  // the loopback address always goes directly
      {"127.0.0.2", true, false},  // a panel host
      {"127.0.0.3", true, true},
      {"localhost", true, true},   // a name, not the loopback address
      {"127.0.0.3", false, false},
      {"localhost", false, false},
  };
  int row = 0;
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.running ? " running" : " stopped"));
    HttpOverrides::setProxyState(c.running, peers_->proxy.port);
    const QString url = QString("http://%1:%2/via?row=%3").arg(c.host).arg(port).arg(++row);
    testpeers::Fetched got = Get(*client, url);
    ASSERT_EQ(got.status, 200) << got.errorText;
    EXPECT_EQ(got.body.find("tinyproxy") != std::string::npos, c.proxied) << got.body;
    bool logged = false;
    for (const std::string& line : peers_->proxy.Requests()) {
      if (line.find("/via?row=" + std::to_string(row) + " ") != std::string::npos) logged = true;
    }
    EXPECT_EQ(logged, c.proxied);
  }
  // HTTPS through the proxy is a tunnel to the name; the loopback address stays direct.
  HttpOverrides::setProxyState(true, peers_->proxy.port);
  EXPECT_EQ(Get(*client, Https(peers_->nginx.httpsPortA, "localhost")).status, 200);
  EXPECT_EQ(Get(*client, Https(peers_->nginx.httpsPortA)).status, 200);
  int tunnels = 0;
  for (const std::string& line : peers_->proxy.Requests()) {
    if (line.rfind("CONNECT ", 0) == 0) {
      ++tunnels;
      EXPECT_NE(line.find("localhost:" + std::to_string(peers_->nginx.httpsPortA)), std::string::npos) << line;
    }
  }
  EXPECT_EQ(tunnels, 1);

  // Qt's application factory is the decision for clients made elsewhere.
  QList<QNetworkProxy> app = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("https://sub.example/x")));
  ASSERT_FALSE(app.isEmpty());
  EXPECT_EQ(app.front(), QNetworkProxy(QNetworkProxy::HttpProxy, "localhost", static_cast<quint16>(peers_->proxy.port)));
  HttpOverrides::setProxyState(false, 0);
}

}  // namespace overrides_test
}  // namespace zup::http
