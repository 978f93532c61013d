/*
 * Runs a real hub on a loopback port and talks to it with curl, netcat, h2load and raw sockets, to
 * check replies, connection reuse, time limits and behaviour under load. The fixture copies a test
 * core, gives its digest to the hub and serves on a background thread; Serve can be called again
 * to start over with other options. The tests share the hub's state object, through which they
 * wait for log lines and read the core's process id. Every Serve takes a new port, so URLs must be
 * built after it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "helper/src/service/hub/server.h"
#include "helper/tests/testing/testing.h"

namespace zup::helper {
namespace {

using namespace std::chrono_literals;
namespace ht = zup::helper::testing;

const std::string kMethodNotAllowed = "HTTP method not allowed";
const std::string kUtf8 = "text/plain; charset=utf-8";

// A hub served on a free loopback port with a digest of a stand-in core.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    // The digest is taken from the copy that the tests later ask the hub to start, so that program
    // is the one it allows.
    core_ = ht::CopyTestCore(dir_.path());
    digest_ = ht::Sha256Sum(core_);
    Serve(HubOptions{});
  }
  // Replaces a running server. The digest, port, thread count and state are overwritten here, so a
  // caller's values for those are lost and just the other options, such as request_timeout, take
  // effect.
  void Serve(HubOptions o) {
    Stop();
    o.allowed_digest = digest_;
    o.port = 0;
    o.threads = 2;
    o.state = state_;
    auto s = HubServer::Listen(std::move(o));
    // A fatal failure leaves this function only; server_ stays empty, which Stop and TearDown
    // accept.
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // The order matters: the core is stopped while the hub still exists, Shutdown lets Serve return,
  // and the server is freed only after the join because the thread is still using it. Without a
  // server it does nothing, so it can be called twice.
  void Stop() {
    if (!server_) return;
    server_->hub().stop_core();
    server_->Shutdown();
    thread_.join();
    server_.reset();
  }
  void TearDown() override { Stop(); }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  struct CurlReply {
    int status = 0;
    std::string version, content_type, body, raw;
  };
  // One request with curl; the figures follow the body behind a marker line.
  CurlReply Curl(std::string_view version, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", std::string(version), "-w",
                                     "\n--zup--\n%{http_code} %{http_version}\n%{content_type}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = ht::Run(argv);
    CurlReply out;
    out.raw = r.out + r.err;
    // Searched from the end, so the marker that curl adds is found even if the body holds the same
    // text. If curl printed none, the status stays 0 and raw keeps its output for the failure
    // message.
    auto at = r.out.rfind("\n--zup--\n");
    if (at == std::string::npos) return out;
    out.body = r.out.substr(0, at);
    // The marker is 9 characters long: two newlines and the seven of --zup--.
    std::istringstream tail(r.out.substr(at + 9));
    tail >> out.status >> out.version;
    // Skips the newline left after the version; otherwise getline would return an empty content
    // type.
    tail.ignore(1);
    std::getline(tail, out.content_type);
    return out;
  }

  // Compares the newest entry only, with its newline added, so it suits a line after which the
  // core prints nothing more. Gives up after 20 seconds.
  bool WaitForLog(std::string_view line) {
    return state_->log_ring->WaitFor(
        [&](const auto& entries) { return !entries.empty() && entries.back() == std::string(line) + "\n"; }, 20s);
  }

  ht::TempDir dir_;
  std::string core_, digest_;
  // Shared with the server, so the tests see the same log ring and core slot as the hub.
  std::shared_ptr<HubState> state_ = std::make_shared<HubState>();
  std::unique_ptr<HubServer> server_;
  std::thread thread_;
};

struct Version {
  std::string_view flag, reported;
};
// The second value is what curl prints for %{http_version}; HTTP/1.0 appears as a bare 1.
constexpr Version kVersions[] = {{"--http1.0", "1"}, {"--http1.1", "1.1"}, {"--http2-prior-knowledge", "2"}};

TEST_F(Served, EveryRouteAndRefusalOverEachHttpVersion) {
  const std::string other = dir_.path() + "/other";
  {
    std::ofstream(other) << "another program";
  }
  const std::string big = dir_.path() + "/big.json";
  {
    // With a path of 70000 characters the body is well-formed JSON, so the 413 expected below
    // comes from its size alone. It is passed to curl as a file to keep it off the command line.
    std::ofstream(big) << "{\"path\":\"" << std::string(70000, 'a') << "\",\"arg\":\"1\"}";
  }
  const std::string refusal = "The SHA256 hash of the program requesting execution is: " + ht::Sha256Sum(other) +
                              ". The helper program only allows execution of applications with the SHA256 hash: " +
                              digest_ + ".";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body, type;
  };
  // Each version runs against a fresh hub, so that /logs holds that round's line only.
  for (const auto& v : kVersions) {
  state_ = std::make_shared<HubState>();
  Serve(HubOptions{});
  // The core dials back a loopback listener of this user: the hub's own will do.
  const std::string port = std::to_string(server_->Port());
  const std::string body_ok = "{\"path\":\"" + core_ + "\",\"arg\":\"" + port + "\"}";
  // The cases run in order and depend on it. The accepted start comes before the stops, the second
  // stop finds the core already stopped and must still give 200, and /logs comes last to show what
  // the core printed. The columns in the JSON errors count characters: {"path":"x"} is 12 long and
  // ["x"] is 5. The -I case sends the headers to /dev/null, so what remains before the marker is
  // empty.
  const Case cases[] = {
      {{Url("/ping")}, 200, digest_, kUtf8},
      {{Url("/ping/anything")}, 200, digest_, kUtf8},
      {{Url("/ping?x=1")}, 200, digest_, kUtf8},
      {{Url("/pingx")}, 405, kMethodNotAllowed, kUtf8},
      {{Url("/Ping")}, 405, kMethodNotAllowed, kUtf8},
      {{Url("/")}, 405, kMethodNotAllowed, kUtf8},
      {{Url("/stop")}, 405, kMethodNotAllowed, kUtf8},
      {{"-X", "POST", Url("/ping")}, 405, kMethodNotAllowed, kUtf8},
      {{"-X", "PUT", "-d", body_ok, Url("/start")}, 405, kMethodNotAllowed, kUtf8},
      {{"-X", "DELETE", Url("/logs")}, 405, kMethodNotAllowed, kUtf8},
      {{"-I", "-o", "/dev/null", Url("/ping")}, 405, "", kUtf8},
      {{"-H", "Content-Type: text/plain", "-d", body_ok, Url("/start")},
       415,
       "The request's content-type is not supported",
       kUtf8},
      {{"-H", "Content-Type: application/json", "-d", R"({"path":"x"})", Url("/start")},
       400,
       "Request body deserialize error: missing field `arg` at line 1 column 12",
       kUtf8},
      {{"-H", "Content-Type: application/json", "-d", "[\"x\"]", Url("/start")},
       400,
       "Request body deserialize error: invalid length 1, expected struct StartParams with 2 elements at line 1 "
       "column 5",
       kUtf8},
      {{"-H", "Content-Type: application/json", "-d", "", Url("/start")},
       400,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0",
       kUtf8},
      {{"-H", "Content-Type:", "-d", body_ok, Url("/start")}, 415, "The request's content-type is not supported", kUtf8},
      {{"-H", "Content-Type: application/json", "--data-binary", "@" + big, Url("/start")},
       413,
       "Request body too large",
       kUtf8},
      {{"-H", "Content-Type: application/json; charset=utf-8", "-d", "{\"path\":\"" + other + "\",\"arg\":\"1\"}",
        Url("/start")},
       200,
       refusal,
       kUtf8},
      {{"-H", "Content-Type: application/json", "-d", body_ok, Url("/start")}, 200, "", kUtf8},
      {{"-X", "POST", Url("/stop")}, 415, "The request's content-type is not supported", kUtf8},
      {{"-H", "Content-Type: application/json", "-X", "POST", Url("/stop")}, 200, "", kUtf8},
      {{"-H", "Content-Type: application/json", "-X", "POST", Url("/stop")}, 200, "", kUtf8},
      {{"-H", "Origin: http://127.0.0.1", Url("/ping")}, 403, "Requests from web pages are not accepted", kUtf8},
      {{Url("/logs")}, 200, "argc=2 arg=" + port + "\n", "text/plain"},
  };
    for (const auto& c : cases) {
      std::string where = std::string(v.flag);
      // Cut to 80 characters each, so that a long argument does not flood the failure message.
      for (auto& a : c.args) where += " " + a.substr(0, 80);
      auto r = Curl(v.flag, c.args);
      EXPECT_EQ(r.status, c.status) << where << "\n" << r.raw.substr(0, 400);
      EXPECT_EQ(r.body, c.body) << where;
      EXPECT_EQ(r.content_type, c.type) << where;
      EXPECT_EQ(r.version, v.reported) << where;
      // The accepted start's output reaches the ring before /logs is asked.
      if (c.status == 200 && c.body.empty() && c.args.size() == 5) {
        // The two accepted stops also have five arguments and an empty body, so they get here too;
        // the line is still the newest then and the wait ends at once.
        EXPECT_TRUE(WaitForLog("argc=2 arg=" + port));
      }
    }
  }
}

// One curl run fetches two URLs, and %{num_connects} gives the new connections each needed. "1 0 "
// means the second transfer reused the first one's connection; "1 1 " means the server had closed
// it, as expected for HTTP/1.0 without a keep-alive header.
TEST_F(Served, KeepAliveReusesTheConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // connections made by the first and the second transfer
  };
  const Case cases[] = {
      {{"--http1.1"}, "1 0 "},
      {{"--http2-prior-knowledge"}, "1 0 "},
      {{"--http1.0", "-H", "Connection: keep-alive"}, "1 0 "},
      {{"--http1.0"}, "1 1 "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-o", "/dev/null",
                                     "-w", "%{num_connects} "};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(Url("/ping"));
    argv.push_back(Url("/logs"));
    auto r = ht::Run(argv);
    EXPECT_EQ(r.out, c.want) << c.args[0] << r.err;
  }
}

TEST_F(Served, LogsShowLines51To150OverCurl) {
  ::setenv("ZUP_TEST_CORE_MODE", "lines:150", 1);
  // The mode variable is set in the test's own process, where the hub runs, and is removed once
  // /start has been answered, so that later tests do not see it.
  auto start = Curl("--http1.1", {"-H", "Content-Type: application/json", "-d",
                                  "{\"path\":\"" + core_ + "\",\"arg\":\"" + std::to_string(server_->Port()) +
                                      "\"}",
                                  Url("/start")});
  ::unsetenv("ZUP_TEST_CORE_MODE");
  ASSERT_EQ(start.status, 200);
  ASSERT_EQ(start.body, "");
  // The whole output has to be in the ring before it is read; an earlier request could show an
  // older range of lines.
  ASSERT_TRUE(WaitForLog("line 150"));
  std::string want;
  for (int i = 51; i <= 150; ++i) want += (i > 51 ? "\n" : "") + ("line " + std::to_string(i)) + "\n";
  for (const auto& v : kVersions) {
    auto logs = Curl(v.flag, {Url("/logs")});
    EXPECT_EQ(logs.body, want) << v.flag;
    EXPECT_EQ(logs.content_type, "text/plain") << v.flag;
  }
  // Read before the stop, while the slot still holds the core; the id is needed afterwards to
  // check that the process is gone when /stop has answered.
  auto pid = state_->core_slot.Pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(Curl("--http2-prior-knowledge", {"-H", "Content-Type: application/json", "-X", "POST", Url("/stop")}).status,
            200);
  EXPECT_FALSE(ht::ProcessAlive(*pid));
}

// Raw requests through netcat: nc sends the bytes, closes its sending side, and prints
// what came back until the helper closed the connection.
TEST_F(Served, MalformedAndOversizedRequestsThroughNetcat) {
  struct Case {
    std::string name, request;
    std::vector<std::string> want;  // texts the reply holds, in order
  };
  // The hub must answer each of these and then close, or nc would not return. The declared huge
  // body is refused on its Content-Length alone, as none of it is sent. The short body announces
  // 100 bytes and brings 4. The chunked one is a single chunk of 5 bytes, ["a"], and gets the same
  // JSON error as a plain body. The pipelined case sends two requests at once and expects both
  // replies in order.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}},
      {"bad version", "GET /ping HTTP/9\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}},
      {"huge header", "GET /ping HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", {"HTTP/1.1 431 "}},
      {"declared huge body",
       "POST /start HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n",
       {"HTTP/1.1 413 ", "Request body too large"}},
      {"body cut short",
       "POST /start HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"pa",
       {"HTTP/1.1 400 Bad Request\r\n", "Request body read error: unexpected EOF"}},
      {"chunked body",
       "POST /start HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n5\r\n[\"a\"]\r\n0\r\n\r\n",
       {"HTTP/1.1 400 ", "invalid length 1"}},
      {"http/1.0 closes", "GET /ping HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK\r\n", digest_}},
      {"unknown method", "BREW /ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {"405 ", kMethodNotAllowed}},
      {"pipelined",
       "GET /ping HTTP/1.1\r\nHost: h\r\n\r\nPOST /stop HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
       "Connection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", digest_, "HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"}},
  };
  for (const auto& c : cases) {
    auto r = ht::Run({"nc", "-N", "127.0.0.1", std::to_string(server_->Port())}, c.request);
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    size_t at = 0;
    for (const auto& w : c.want) {
      auto found = r.out.find(w, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": no " << w << " in\n" << r.out.substr(0, 300);
      // Each search starts after the last match, so the second status line in the pipelined case
      // must be a second reply and not the first one found again.
      if (found != std::string::npos) at = found + w.size();
    }
  }
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Not fatal, so the caller gets a descriptor back even when the connection failed.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// True when the helper closed the connection within the time.
bool ClosedWithin(int fd, std::chrono::milliseconds t) {
  // Fixed once, so replies that keep arriving cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + t;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result, such as a reset, counts as closed as well.
    // Bytes received before that are dropped and the loop waits on.
    if (n <= 0) return true;
  }
}

TEST_F(Served, IdleAndSlowConnectionsAreClosed) {
  HubOptions o;
  // Far below the 20 seconds allowed for the close, so a slow machine does not fail the test.
  o.request_timeout = 300ms;
  Serve(o);
  struct Case {
    std::string name, sent;
  };
  // Each text stops at a different stage of a request, from nothing sent to a complete exchange
  // with no second request. The empty one makes send return 0, which matches its size.
  const Case cases[] = {
      {"idle", ""},
      {"half a request line", "GET /pi"},
      {"headers never end", "GET /ping HTTP/1.1\r\nHost: h\r\n"},
      {"body never ends", "POST /start HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n{"},
      {"http/2 preface only", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"idle after a reply", "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    int fd = Connect(server_->Port());
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    EXPECT_TRUE(ClosedWithin(fd, 20s)) << c.name;
    ::close(fd);
  }
}

// h2load reports "requests: N total, N started, N done, N succeeded, 0 failed".
void ExpectAllSucceeded(const ht::RunResult& r, int n, std::string_view what) {
  const std::string want = "requests: " + std::to_string(n) + " total, " + std::to_string(n) + " started, " +
                           std::to_string(n) + " done, " + std::to_string(n) + " succeeded, 0 failed";
  EXPECT_NE(r.out.find(want), std::string::npos) << what << "\n" << r.out << r.err;
  // The first line counts finished requests; this one also requires every status to be a 2xx.
  EXPECT_NE(r.out.find("status codes: " + std::to_string(n) + " 2xx"), std::string::npos) << what;
}

TEST_F(Served, SlowClientsDoNotHoldUpOthers) {
  // More slow connections than worker threads, each in the middle of a request.
  std::vector<int> slow;
  const std::string partial[] = {"GET /ping HTTP/1.1\r\nHost: h\r\n",
                                 "POST /start HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n{\"pa",
                                 "PRI * HTTP/2.0\r\n"};
  // Nine connections against the fixture's two threads, three of each kind. If a thread waited on
  // a single unfinished request, the load below could not complete.
  for (int i = 0; i < 9; ++i) {
    int fd = Connect(server_->Port());
    const auto& p = partial[i % 3];
    ASSERT_EQ(::send(fd, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
    slow.push_back(fd);
  }
  const std::string port = std::to_string(server_->Port());
  // 400 requests over 8 connections, with up to 4 streams at a time on each; the HTTP/1.1 run that
  // follows repeats the count without streams.
  ExpectAllSucceeded(ht::Run({"h2load", "-n", "400", "-c", "8", "-m", "4", Url("/ping")}), 400, "h2c");
  ExpectAllSucceeded(ht::Run({"h2load", "--h1", "-n", "400", "-c", "8", Url("/ping")}), 400, "HTTP/1.1");
  // The slow ones were still open all along.
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    // With no wait, 0 means neither data nor a close has arrived. A slow connection that had been
    // dropped would show as readable, and the load would then have proved nothing.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace zup::helper
