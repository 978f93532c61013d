// Who may ask the helper for what: only its own user's connections are answered, a
// started core dials back only that user's listener, and a web page gets nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "helper/src/service/hub/server.h"
#include "helper/tests/testing/testing.h"

namespace zup::helper {
namespace {

using namespace std::chrono_literals;
namespace ht = zup::helper::testing;

// Sends one request and reports the first line of the answer ("" when the connection
// was closed without one). Async-signal-safe: it runs in a forked child.
void AskAndReport(uint16_t port, const char* request, int report) {
  int fd = ht::ConnectLoopback(port);
  if (fd < 0) {
    // A text of its own, so that a failed connect can't pass for a connection closed without an
    // answer, which is reported as a bare newline.
    [[maybe_unused]] auto n = ::write(report, "no connection\n", 14);
    return;
  }
  [[maybe_unused]] auto w = ::write(fd, request, std::char_traits<char>::length(request));
  char buf[512];
  // Reads until the server closes or 512 bytes are in. A request therefore has to ask for
  // "Connection: close", or the read could wait on a connection that stays open.
  ssize_t got = 0, n;
  while (got < static_cast<ssize_t>(sizeof buf) && (n = ::read(fd, buf + got, sizeof buf - got)) > 0) got += n;
  ::close(fd);
  ssize_t line = 0;
  while (line < got && buf[line] != '\r' && buf[line] != '\n') ++line;
  [[maybe_unused]] auto a = ::write(report, buf, static_cast<size_t>(line));
  [[maybe_unused]] auto b = ::write(report, "\n", 1);
}

// Runs a real HubServer on a thread of the test process, on a free port. The test keeps state_ as
// well, so it can look up the started core's pid without asking over the socket.
class HelperAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = ht::CopyTestCore(dir_.path());
    digest_ = ht::Sha256Sum(core_);
    HubOptions o;
    // The digest of the copied core, so that this file is the one the hub agrees to start.
    o.allowed_digest = digest_;
    o.port = 0;
    o.threads = 2;
    o.state = state_;
    auto s = HubServer::Listen(std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // The core is stopped while the hub still runs. Shutdown then makes Serve return, without
    // which the join would wait for ever; a std::thread destroyed unjoined would end the process.
    server_->hub().stop_core();
    server_->Shutdown();
    thread_.join();
  }

  // Sends the request from a child process that runs as uid, because the answer depends on which
  // user owns the connecting socket. The port is read beforehand, so the child needs nothing from
  // the server object.
  std::string Ask(uid_t uid, const std::string& request) {
    std::string report;
    const uint16_t port = server_->Port();
    auto child = ht::Child::AsUser(uid, [&](int fd) { AskAndReport(port, request.c_str(), fd); }, &report);
    return report;
  }

  ht::TempDir dir_;
  std::string core_, digest_;
  std::shared_ptr<HubState> state_ = std::make_shared<HubState>();
  std::unique_ptr<HubServer> server_;
  std::thread thread_;
};

TEST_F(HelperAccess, OnlyTheOwnersConnectionsAreAnswered) {
  ASSERT_EQ(::getuid(), 0u) << "the test changes users";
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string stop =
      "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  struct Case {
    uid_t uid;
    // Refers to ping or stop above, which outlive the table.
    const std::string& request;
    std::string want;
  };
  const Case cases[] = {
      {0, ping, "HTTP/1.1 200 OK\n"},
      {0, stop, "HTTP/1.1 200 OK\n"},
      {ht::kNobody, ping, "\n"},
      {ht::kNobody, stop, "\n"},
      {1000, stop, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.uid, c.request), c.want) << c.uid << " " << c.request;
}

TEST_F(HelperAccess, WebPagesCannotStopOrStartTheCore) {
  uint16_t port = 0;
  int listener = ht::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  // Goes straight to the hub, past the socket and header checks under test. The listener has to be
  // open by now, since /start refuses a port on which nobody listens.
  Reply started = server_->hub().Handle(Request{"POST", "/start", "application/json",
                                                "{\"path\":\"" + core_ + "\",\"arg\":\"" + std::to_string(port) + "\"}",
                                                std::nullopt});
  ASSERT_EQ(started.body, "");
  const auto pid = state_->core_slot.Pid();
  ASSERT_TRUE(pid);
  const std::string start_body = "{\"path\":\"" + core_ + "\",\"arg\":\"" + std::to_string(port) + "\"}";
  // Works out Content-Length from the body, "a=b" giving 3 and an empty one 0, so a refusal can't
  // come from a wrong length.
  auto post = [](std::string path, std::string headers, std::string body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    std::string what, request, want;
  };
  // What a page's form or fetch() without a preflight can send, and a fetch() that names
  // its origin as every browser does.
  const Case cases[] = {
      {"body-less stop", post("/stop", "", ""), "HTTP/1.1 415 Unsupported Media Type\n"},
      {"form stop", post("/stop", "Content-Type: application/x-www-form-urlencoded\r\n", "a=b"),
       "HTTP/1.1 415 Unsupported Media Type\n"},
      {"text/plain start", post("/start", "Content-Type: text/plain\r\n", start_body),
       "HTTP/1.1 415 Unsupported Media Type\n"},
      {"start without a type", post("/start", "", start_body), "HTTP/1.1 415 Unsupported Media Type\n"},
      {"stop with an origin",
       post("/stop", "Origin: http://attacker.example\r\nContent-Type: application/json\r\n", ""),
       "HTTP/1.1 403 Forbidden\n"},
      {"ping with an origin", "GET /ping HTTP/1.1\r\nOrigin: null\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden\n"},
  };
  for (const auto& c : cases) {
    // Asked as uid 0, whose connections are answered, so the refusal is due to the headers alone.
    // The same pid, still alive, then shows that the core was neither stopped nor replaced.
    EXPECT_EQ(Ask(0, c.request), c.want) << c.what;
    EXPECT_EQ(state_->core_slot.Pid(), pid) << c.what;
    EXPECT_TRUE(ht::ProcessAlive(*pid)) << c.what;
  }
  ::close(listener);
}

TEST_F(HelperAccess, TheCoreDialsBackOnlyTheOwnersLoopbackListener) {
  ASSERT_EQ(::getuid(), 0u) << "the test changes users";
  uint16_t own = 0;
  int listener = ht::ListenLoopback(&own);
  ASSERT_GE(listener, 0);
  // A port that nobody listens on: a listener opened and closed again.
  uint16_t closed = 0;
  ::close(ht::ListenLoopback(&closed));
  // A listener of another user.
  std::string report;
  // The child keeps its listener open for as long as other lives, so the port is still taken while
  // the cases run.
  auto other = ht::Child::AsUser(
      ht::kNobody,
      [](int fd) {
        uint16_t port = 0;
        if (ht::ListenLoopback(&port) < 0) return;  // kept open until the child is ended
        char text[8];
        int n = 0;
        // The digits are made by hand, as formatting functions may allocate or lock and are not
        // async-signal-safe in a forked child. Port 4097 is stored as "7904" and written from the
        // back as "4097".
        for (unsigned v = port; v; v /= 10) text[n++] = static_cast<char>('0' + v % 10);
        for (int i = n - 1; i >= 0; --i) [[maybe_unused]] auto w = ::write(fd, &text[i], 1);
        [[maybe_unused]] auto w = ::write(fd, "\n", 1);
      },
      &report);
  ASSERT_FALSE(report.empty());
  // Cuts off the newline that ends the report.
  const std::string others = report.substr(0, report.size() - 1);

  struct Case {
    std::string arg;
    bool accepted;
  };
  // A port is taken only in plain decimal form, so the sign, the leading zero and the spaces are
  // refused even around the right number. 65536 is one above the highest port, and 99999999999
  // exceeds 32 bits and must not wrap round to a port.
  const Case cases[] = {
      {std::to_string(own), true},
      {others, false},
      {std::to_string(closed), false},
      {"", false},
      {"0", false},
      {"65536", false},
      {"99999999999", false},
      {"+" + std::to_string(own), false},
      {"0" + std::to_string(own), false},
      {" " + std::to_string(own), false},
      {std::to_string(own) + " ", false},
      {"/run/systemd/private", false},  // a Unix socket the root core would dial
      {dir_.path() + "/link.sock", false},
  };
  for (const auto& c : cases) {
    Reply r = server_->hub().Handle(Request{"POST", "/start", "application/json",
                                            "{\"path\":\"" + core_ + "\",\"arg\":\"" + c.arg + "\"}", std::nullopt});
    // A refusal has status 200 too; the body makes the difference, being empty when the core was
    // started and holding the reason otherwise.
    EXPECT_EQ(r.status, 200u) << c.arg;
    if (c.accepted) {
      EXPECT_EQ(r.body, "") << c.arg;
      EXPECT_TRUE(state_->core_slot.Pid()) << c.arg;
    } else {
      EXPECT_EQ(r.body, "The port the core is to dial back is not a loopback listener of the helper's user: " +
                            c.arg + ".")
          << c.arg;
    }
    // Also after a refusal, so that each case begins without a core and Pid() can't show one from
    // the case before.
    server_->hub().stop_core();
  }
  ::close(listener);
}

// The text counts only if all of it is a plain number; a missing, empty, signed, padded or
// trailing-letter value falls back to getuid(). 4294967295 does too, being (uid_t)-1, which system
// calls such as chown take as "leave unchanged" and not as a user.
TEST(InstallingUser, PkexecsUidElseTheRealUser) {
  struct Case {
    const char* env;
    uid_t want;
  };
  const Case cases[] = {
      {nullptr, ::getuid()}, {"1000", 1000},       {"0", 0},           {"", ::getuid()},
      {"-1", ::getuid()},    {"1000x", ::getuid()}, {" 1000", ::getuid()}, {"4294967295", ::getuid()},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallingUser(c.env), c.want) << (c.env ? c.env : "(none)");
}

}  // namespace
}  // namespace zup::helper
