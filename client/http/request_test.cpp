/*
 * Runs `Request` against real peers: an nginx with canned answers, a tinyproxy, and sockets that
 * accept and then fall silent. The fixture builds the `Request` on a fake clock, so its time
 * limits pass by `clock.advance`, while the sockets work in real time on the Qt event loop. A test
 * of a timeout therefore first waits until the server has accepted, spins the loop so that pending
 * answers come in, and only then moves the clock. The proxy state is static in `HttpOverrides`, so
 * the fixture resets it before and after each test.
 */
#include "client/http/request.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "client/http/test_peers.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"

namespace zup::http {
namespace request_test {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RunTask;
using testing::WaitUntil;

// A server that accepts and then says nothing, or only `greeting`; it counts the
// connections its peers closed.
class SilentServer {
 public:
  explicit SilentServer(std::string greeting = "") : greeting_(std::move(greeting)) {
    // Port 0 lets the system pick a free port; `Url` reads it back from the server.
    server_.listen(QHostAddress("127.0.0.1"), 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++accepted;
        if (!greeting_.empty()) s->write(greeting_.data(), static_cast<qint64>(greeting_.size()));
        // The server never hangs up itself, so `closed` counts what the client ended. The socket
        // is still emitting its signal here, hence `deleteLater` and not `delete`.
        QObject::connect(s, &QTcpSocket::disconnected, [this, s] {
          ++closed;
          s->deleteLater();
        });
      }
    });
  }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
  }
  int accepted = 0;
  int closed = 0;

 private:
  std::string greeting_;
  // Declared last, so it is destroyed first, with the sockets it owns, while the counters their
  // lambdas write still exist.
  QTcpServer server_;
};

class RequestTest : public testpeers::PeersTest {
 protected:
  void SetUp() override {
    PeersTest::SetUp();
    // CA "a" signed the certificate on `httpsPortA`, the port `Https` uses; without this root
    // those requests would fail the TLS handshake.
    overrides = std::make_unique<HttpOverrides>(HttpOverrides::create({peers_->pki.CaPath("a").toStdString()}));
    overrides->install();
    HttpOverrides::setAuthHosts({});
    HttpOverrides::setProxyState(false, 0);
  }
  void TearDown() override {
    request.reset();
    // An hour is beyond both the 10 s and the 30 s limit, so whatever still waits on the fake
    // clock comes due before the fixture's members go.
    clock.advance(std::chrono::hours(1));
    HttpOverrides::setProxyState(false, 0);
  }
  // `extra` holds just the options a test changes: overrides, endpoints and clock are overwritten
  // here. Download tests pass no endpoints.
  void Make(std::vector<IpEndpoint> endpoints, RequestOptions extra = {}) {
    extra.overrides = overrides.get();
    extra.endpoints = std::move(endpoints);
    extra.clock = &clock;
    request = std::make_unique<Request>(std::move(extra));
  }
  std::string Http(const std::string& path, const char* host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(peers_->nginx.httpPort) + path;
  }
  std::string Https(const std::string& path, const char* host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(peers_->nginx.httpsPortA) + path;
  }

  // The order matters: `request` holds raw pointers to `clock` and `overrides`, and members are
  // destroyed in reverse, so both outlive it.
  testing::FakeClock clock;
  std::unique_ptr<HttpOverrides> overrides;
  std::unique_ptr<Request> request;
};

IpEndpoint Silent(const SilentServer& s) { return {s.Url("/ip"), "ip", "country_code"}; }

// The race: the first good answer wins and the rest are cancelled; wrong answers only
// count as failures.
TEST_F(RequestTest, FastestGoodAnswerWinsAndCancelsTheRest) {
  SilentServer silent;
  std::vector<IpEndpoint> endpoints(6, Silent(silent));
  endpoints.push_back({Https("/ip/cc"), "ip", "cc"});
  Make(endpoints);
  auto token = std::make_shared<CancelToken>();
  IpResult result = RunTask(request->checkIp(token));
  ASSERT_TRUE(result.isSuccess()) << result.message();
  ASSERT_TRUE(result.data()->has_value());
  EXPECT_EQ(**result.data(), IpInfo({.ip = "203.0.113.2", .countryCode = "DE"}));
  EXPECT_EQ((**result.data()).toString(), "IpInfo(ip: 203.0.113.2, countryCode: DE)");
  EXPECT_TRUE(token->isCancelled());
  // The fake clock never moves here, so no timeout can have closed the six sockets: the closes
  // come from the cancelled token. They reach the server through the event loop, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return silent.accepted == 6 && silent.closed == 6; }))
      << silent.accepted << " accepted, " << silent.closed << " closed";
}

TEST_F(RequestTest, WrongAnswersCountAsFailures) {
  SilentServer silent;
  // Five answers fail in different ways: a number as `ip`, a body that is not JSON, a 404, a 500
  // and an unexpected key. The silent endpoint stays open, so only the last one can decide the
  // race.
  Make({{Https("/ip/numeric"), "ip", "country"},
        {Http("/ip/notjson"), "ip", "cc"},
        {Http("/ip/missing"), "ip", "cc"},
        {Http("/status/500"), "ip", "cc"},
        {Http("/ip/cc"), "ip", "country_code"},  // a good answer read with the wrong keys
        Silent(silent),
        {Http("/ip/query"), "query", "countryCode"}});
  IpResult result = RunTask(request->checkIp(std::make_shared<CancelToken>()));
  ASSERT_TRUE(result.isSuccess());
  ASSERT_TRUE(result.data()->has_value());
  EXPECT_EQ(**result.data(), IpInfo({.ip = "203.0.113.3", .countryCode = "JP"}));

  // The reader alone, without a network: a number for a text, a missing key and an array in place
  // of an object each raise FormatError.
  const IpEndpoint country{"", "ip", "country"};
  try {
    readIpInfo(country, common::Json::parse(R"({"ip":5,"country":"NL"})"));
    ADD_FAILURE() << "no error";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "invalid json");
  }
  EXPECT_THROW(readIpInfo(country, common::Json::parse(R"({"ip":"1.2.3.4"})")), FormatError);
  EXPECT_THROW(readIpInfo(country, common::Json::parse(R"([1])")), FormatError);
}

// Six fail at once, the seventh after its 10 s: success with none, at that moment.
TEST_F(RequestTest, AllFailGivesNoneAtTheSeventhFailure) {
  SilentServer silent;
  std::vector<IpEndpoint> endpoints(6, IpEndpoint{Http("/ip/missing"), "ip", "cc"});
  endpoints.push_back(Silent(silent));
  Make(endpoints);
  // A QCoro task starts at the call, so the requests already run while the test holds the task.
  auto task = request->checkIp(std::make_shared<CancelToken>());
  ASSERT_TRUE(WaitUntil([&] { return silent.accepted == 1; }));
  // Real time for the six 404 answers to arrive; the fake clock stands still meanwhile.
  testing::Spin(milliseconds(200));
  // One millisecond short of `ipTimeout`: 9999 must leave the task open, and 9999 + 1 = 10000 must
  // end it.
  clock.advance(milliseconds(9999));
  testing::Spin(milliseconds(100));
  EXPECT_FALSE(task.isReady());
  clock.advance(milliseconds(1));
  IpResult result = RunTask(std::move(task));
  EXPECT_TRUE(result.isSuccess());
  EXPECT_FALSE(result.data()->has_value());
}

TEST_F(RequestTest, CancelBeforeAnyAnswer) {
  SilentServer silent;
  Make(std::vector<IpEndpoint>(7, Silent(silent)));
  auto token = std::make_shared<CancelToken>();
  auto task = request->checkIp(token);
  // Qt opens at most six connections to one host; the seventh request waits its turn.
  ASSERT_TRUE(WaitUntil([&] { return silent.accepted == 6; }));
  // No endpoint has failed or answered yet. A cancel by the caller is an error, whereas seven
  // failed endpoints give success with none.
  token->cancel();
  IpResult result = RunTask(std::move(task));
  EXPECT_FALSE(result.isSuccess());
  EXPECT_EQ(result.message(), "cancelled");
}

// With the proxy running every lookup leaves through the mixed port.
TEST_F(RequestTest, LookupsGoThroughTheRunningProxy) {
  HttpOverrides::setProxyState(true, peers_->proxy.port);
  // The proxy's log lasts for the whole suite, so only the lines after this count belong to this
  // test.
  const std::size_t before = peers_->proxy.Requests().size();
  std::vector<IpEndpoint> endpoints(6, IpEndpoint{Http("/ip/missing", "127.0.0.3"), "ip", "cc"});
  endpoints.push_back({Http("/ip/missing", "localhost"), "ip", "cc"});
  Make(endpoints);
  IpResult result = RunTask(request->checkIp(std::make_shared<CancelToken>()));
  EXPECT_TRUE(result.isSuccess());
  EXPECT_FALSE(result.data()->has_value());
  std::vector<std::string> seen = peers_->proxy.Requests();
  // The count is the real check: a lookup that bypassed the proxy would get the same 404 from
  // nginx but leave no line in the log.
  EXPECT_EQ(seen.size() - before, 7u);
  for (std::size_t i = before; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].find("/ip/missing"), std::string::npos) << seen[i];
  }
}

TEST_F(RequestTest, DownloadCarriesTheUserAgentAndHeaders) {
  peers_->nginx.Serve("profile.yaml", "mixed-port: 7890\n");
  Make({}, {.userAgent = [] { return std::string("Zup/v1.2.3+20261122 Platform/windows"); }});
  // nginx answers `/ua` with the User-Agent header it received, so the body shows what was sent.
  profile::FileResponse ua = RunTask(request->getTextResponseForUrl(Https("/ua")));
  EXPECT_EQ(ua.body, "Zup/v1.2.3+20261122 Platform/windows");
  profile::FileResponse file = RunTask(request->getFileResponseForUrl(Http("/files/profile.yaml")));
  EXPECT_EQ(file.body, "mixed-port: 7890\n");
  bool hasLength = false;
  // The served text is 17 bytes with its newline. The name is compared with its case.
  for (const auto& [name, value] : file.headers) hasLength |= (name == "Content-Length" && value == "17");
  EXPECT_TRUE(hasLength);
}

// The limits a download did not have: web schemes only, a stall ends it, a body has a cap.
TEST_F(RequestTest, DownloadLimits) {
  peers_->nginx.Serve("small", std::string(1000, 's'));
  peers_->nginx.Serve("large", std::string(4096, 'l'));
  // The cap lies between the two files: 1000 bytes pass, 4096 do not.
  Make({}, {.maxBodyBytes = 1024});
  struct LimitCase {
    std::string url;
    const char* error;  // empty: success
  } cases[] = {
      {"file:///etc/passwd", "only http and https URLs can be downloaded"},
      {"qrc:/config.yaml", "only http and https URLs can be downloaded"},
      {"data:text/plain,hello", "only http and https URLs can be downloaded"},
      {"ftp://127.0.0.1/x", "only http and https URLs can be downloaded"},
      {Http("/files/small"), ""},
      {Http("/files/large"), "the response body is larger than 1024 bytes"},
      {Http("/status/500"), "HTTP status 500 for the download"},
      {Http("/redirect/file"), "?"},  // Qt refuses the redirect; its own text
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      profile::FileResponse r = RunTask(request->getFileResponseForUrl(c.url));
      // Reached only when nothing was raised, so it fails for each case that expects an error, "?"
      // included.
      EXPECT_STREQ(c.error, "");
      EXPECT_EQ(r.body->size(), 1000u);
    } catch (const DownloadError& e) {
      if (std::string(c.error) != "?") {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST_F(RequestTest, StalledDownloadEndsAfterThirtyQuietSeconds) {
  // Promises 100 bytes and sends 3, so the reply stays open with a body begun.
  SilentServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  Make({});
  auto task = request->getFileResponseForUrl(stalled.Url("/profile"));
  ASSERT_TRUE(WaitUntil([&] { return stalled.accepted == 1; }));
  // Lets `abc` arrive first; a chunk read after the 29 s step would count as fresh data and start
  // the quiet time again.
  testing::Spin(milliseconds(200));
  clock.advance(seconds(29));
  testing::Spin(milliseconds(100));
  EXPECT_FALSE(task.isReady());
  // 29 + 1 = 30 s, the default `downloadInactivity`.
  clock.advance(seconds(1));
  try {
    RunTask(std::move(task));
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& e) {
    EXPECT_STREQ(e.what(), "the download stalled: no data for 30 s");
  }
}

}  // namespace request_test
}  // namespace zup::http
