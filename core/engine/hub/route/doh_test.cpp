/*
 * Drives the DNS-over-HTTPS route of the control server from outside, with kdig over TLS and curl
 * over plain TCP. The fixture starts the server with both listeners; a test then installs a
 * CountingService with its own number of answers as the process-wide default, and compares the
 * text the tool prints. TearDown closes the servers first and then clears the global resolver and
 * service, so no running server is left to use them and the next test starts without them.
 */
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/hub/route/testutil_test.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::hub::route {
namespace {

using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::HaveProgram;

// Answers every question with `count` A records.
class CountingService final : public component::resolver::Service {
 public:
  explicit CountingService(int count) : count_(count) {}
  awaitable<Result<dns::msg::Msg>> ServeMsg(Context, dns::msg::Msg m) override {
    dns::msg::Msg r;
    r.SetReply(m);
    r.recursion_available = true;
    for (int i = 0; i < count_; i++) {
      r.answer.push_back(dns::msg::NewA(m.question.front().name, 60,
                                        IP::MustParse("192.0.2." + std::to_string(i + 1))));
    }
    co_return r;
  }

 private:
  int count_;
};

class RouteDoH : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUP_NEED_PROGRAMS("kdig");
    component::resolver::SetDefaultResolver(std::make_shared<route_testing::FixedResolver>());
    Config cfg;
    // Port 0 lets the system pick a free port; the real addresses are read back through ServerAddr
    // once the server is up.
    cfg.TLSAddr = "127.0.0.1:0";
    cfg.Addr = "127.0.0.1:0";
    cfg.Secret = "s3cret";  // the DoH path needs no credentials
    cfg.DohServer = "/dns-query";
    zup::interop::dialer::LeafSpec spec;
    spec.dns = {"127.0.0.1"};
    auto cert = zup::interop::dialer::MakeCert(spec, nullptr);
    cfg.Certificate = cert.cert_pem;
    cfg.PrivateKey = cert.key_pem;
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> { co_await ReCreateServerAndWait(cfg); }));
    addr_ = ServerAddr(ServerKind::kTLS);
    plain_ = ServerAddr(ServerKind::kTCP);
    ASSERT_FALSE(addr_.empty());
  }
  void TearDown() override {
    RunFor(std::chrono::seconds(10), []() -> awaitable<void> { co_await CloseAll(); });
    component::resolver::SetDefaultResolver(nullptr);
    component::resolver::SetDefaultService(nullptr);
  }
  std::string Run(const std::string& cmd) {
    std::string out;
    RunFor(std::chrono::seconds(40), [&]() -> awaitable<void> {
      // Error output is folded into the result so that a failed expectation shows it. The command
      // waits for a server living in this same process, so it goes through RunBlocking instead of
      // holding up the coroutine.
      auto fn = [cmd] { return CommandOutput(cmd + " 2>&1"); };
      out = co_await RunBlocking(fn);
    });
    return out;
  }
  std::string Kdig(const std::string& args) {
    auto colon = addr_.rfind(':');
    return Run("kdig @" + addr_.substr(0, colon) + " -p " + addr_.substr(colon + 1) +
               " +https=/dns-query +timeout=5 +retry=0 " + args);
  }
  std::string addr_, plain_;
};

TEST_F(RouteDoH, KdigGetAndPost) {
  component::resolver::SetDefaultService(std::make_shared<CountingService>(2));
  struct Case {
    std::string args;
  };
  // kdig sends a POST by default; +https-get switches it to GET.
  const Case cases[] = {{"example.com A"}, {"+https-get example.com A"}};
  for (const auto& c : cases) {
    std::string out = Kdig(c.args);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << c.args << "\n" << out;
    EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << c.args << "\n" << out;
    EXPECT_NE(out.find("192.0.2.2"), std::string::npos) << c.args << "\n" << out;
  }
}

TEST_F(RouteDoH, AnswersCutToTheQuerySize) {
  // Sixty A records take at least 16 bytes each, 960 in all, which is past 512. Even with the name
  // spelled out in each (27 bytes, 1620 in all) they stay below 2048, so the two cases fall on
  // different sides of the cut.
  component::resolver::SetDefaultService(std::make_shared<CountingService>(60));
  struct Case {
    std::string args;
    bool truncated;
  };
  // Without EDNS0 the answer must fit 512 bytes; with a 4096 offer it is still held to 2048.
  const Case cases[] = {{"+noedns example.com A", true}, {"+bufsize=4096 example.com A", false}};
  for (const auto& c : cases) {
    std::string out = Kdig(c.args);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << c.args << "\n" << out;
    const bool tc = out.find(" tc") != std::string::npos;
    EXPECT_EQ(tc, c.truncated) << c.args << "\n" << out;
  }
}

TEST_F(RouteDoH, RefusalsOverHTTP) {
  component::resolver::SetDefaultService(std::make_shared<CountingService>(1));
  struct Case {
    std::string args;
    std::string want;
  };
  const std::string url = "http://" + plain_ + "/dns-query";
  // In the last two cases "AAAB=" fails at its fifth character, offset 4, because padding is not
  // accepted, while "AAAB" decodes to three bytes, fewer than the 12 of a DNS header.
  const Case cases[] = {
      {"-X PUT " + url, "405 method not allowed"},
      {"-X POST -H 'Content-Type: application/dns-message; charset=x' --data-binary x " + url,
       "500 invalid content-type"},
      {"'" + url + "?dns=AAAB='", "500 illegal base64 data at input byte 4"},
      {"'" + url + "?dns=AAAB'", "500 dns: short read"},
  };
  for (const auto& c : cases) {
    std::string out = Run("curl -s -S --max-time 10 -w ' %{http_code}' " + c.args);
    // curl prints the status after the body, as in "method not allowed 405". Cutting at the last
    // blank and swapping the halves gives "405 method not allowed".
    auto blank = out.rfind(' ');
    std::string shown = blank == std::string::npos ? out : out.substr(blank + 1) + " " + out.substr(0, blank);
    EXPECT_EQ(shown, c.want) << c.args;
  }
}

}  // namespace
}  // namespace engine::hub::route
