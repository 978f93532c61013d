#include "core/engine/component/http/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/dialer/dialer.h"

namespace engine::component::http {
namespace {

using namespace std::chrono_literals;

// Answers one request with its own head and body as the response body.
awaitable<void> EchoHead(TCPListener* l, std::string* seen) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::string req;
  std::vector<uint8_t> buf(4096);
  size_t body_len = 0;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return;
    req.append(reinterpret_cast<char*>(buf.data()), *n);
    auto end = req.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = req.find("Content-Length: ");
    if (cl != std::string::npos) body_len = std::stoul(req.substr(cl + 16));
    if (req.size() >= end + 4 + body_len) break;
  }
  *seen = req;
  std::string resp = "HTTP/1.1 200 OK\r\nX-Two: a\r\nX-Two: b\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", req.size());
  resp += size + req + "\r\n0\r\n\r\n";
  (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
  (void)(*c)->Close();
}

TEST(Http, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : {Case{"content-type", "Content-Type"}, Case{"USER-AGENT", "User-Agent"},
                        Case{"x-a-b", "X-A-B"}, Case{"bad key", "bad key"}}) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(Http, RequestShapeAndTunnelEntry) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    std::string base = "http://127.0.0.1:" + std::to_string((*ln)->Addr().Port());
    std::vector<std::pair<std::string, std::string>> entered;
    SetInnerHandler([&](std::string address, std::string special) -> Result<ConnPtr> {
      entered.emplace_back(address, special);
      return NewError("tunnel uninitialized");
    });

    // Before the tunnel is registered a request goes out directly.
    std::string seen;
    Spawn(EchoHead(ln->get(), &seen));
    Header h;
    h["x-multi"].push_back("one");
    h["x-multi"].push_back("two");
    h["User-Agent"].push_back("");
    auto r = co_await HttpRequest({}, base + "/p?q=1", "post", h, NewStringReader("payload"));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) co_return;
    EXPECT_EQ((*r)->StatusCode, 200);
    std::vector<std::string> two;
    two.push_back("a");
    two.push_back("b");
    EXPECT_EQ((*r)->Header["X-Two"], two);
    auto body = co_await (*r)->Body->ReadAll();
    (void)(*r)->Body->Close();
    EXPECT_EQ(body.value_or("no body"), seen) << (body ? "" : body.error().Message());
    EXPECT_EQ(seen.rfind("POST /p?q=1 HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("X-Multi: one\r\nX-Multi: two\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("User-Agent"), std::string::npos) << seen;  // an empty agent is not sent
    EXPECT_NE(seen.find("Content-Length: 7\r\n\r\npayload"), std::string::npos) << seen;
    EXPECT_EQ(entered.size(), 1u);
    if (!entered.empty()) {
      EXPECT_EQ(entered[0].first, "127.0.0.1:" + std::to_string((*ln)->Addr().Port()));
      EXPECT_EQ(entered[0].second, "");
    }

    // A request bound to a named proxy fails rather than leave directly.
    std::vector<Option> via;
    via.push_back(WithSpecialProxy("Proxy A"));
    Header none;
    auto named = co_await HttpRequest({}, base + "/", "GET", none, nullptr, via);
    EXPECT_FALSE(named.has_value());
    if (!named) {
      EXPECT_EQ(named.error().Message(), "Get \"" + base + "/\": tunnel uninitialized");
    }
    EXPECT_EQ(entered.back().second, "Proxy A");

    auto bad = co_await HttpRequest({}, "ftp://127.0.0.1/x", "GET", none, nullptr);
    EXPECT_EQ(bad.error().Message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
    SetInnerHandler({});
  }));
}

// Answers each request head on one connection with the next reply, recording the heads.
awaitable<void> AnswerHeads(TCPListener* l, std::vector<std::string> replies, std::vector<std::string>* heads) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::string got;
  std::vector<uint8_t> buf(4096);
  size_t next = 0;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
    for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
      heads->push_back(got.substr(0, end + 4));
      got.erase(0, end + 4);
      if (next < replies.size()) {
        const std::string& r = replies[next++];
        (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
      }
    }
  }
  (void)(*c)->Close();
}

TEST(Http, ConnClientRequestsOnOneConnection) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    const uint16_t port = (*ln)->Addr().Port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/204";
    // The first head is longer than the client's first read buffer.
    std::vector<std::string> replies = {"HTTP/1.1 204 No Content\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n",
                                        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    std::vector<std::string> heads;
    Spawn(AnswerHeads(ln->get(), replies, &heads));
    auto conn = co_await dialer::DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    ConnClient client(*conn, nullptr, 5s);

    Header h;
    h["x-probe"].push_back("a\r\nInjected: 1");
    auto first = co_await client.Do({}, url, "head", h);
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().Message());
    if (!first) co_return;
    EXPECT_EQ((*first)->StatusCode, 204);
    EXPECT_EQ((*first)->HeaderValue("x-big").size(), 3000u);
    (void)(*first)->Body->Close();

    Header none;
    auto second = co_await client.Do({}, url, "HEAD", none);
    EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().Message());
    if (second) {
      EXPECT_EQ((*second)->StatusCode, 200);
      (void)(*second)->Body->Close();
    }
    EXPECT_EQ(heads.size(), 2u);
    if (!heads.empty()) {
      EXPECT_EQ(heads[0].rfind("HEAD /204 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 0), 0u) << heads[0];
      // Names are sent canonical, and a line break in a value cannot start a header.
      EXPECT_NE(heads[0].find("\r\nX-Probe: a  Injected: 1\r\n"), std::string::npos) << heads[0];
    }

    // Closing twice is harmless; a request after it fails as on a closed connection.
    client.CloseIdleConnections();
    client.CloseIdleConnections();
    auto after = co_await client.Do({}, url, "HEAD", none);
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_TRUE(Is(after.error(), ErrNetClosing)) << after.error().Message();
    }
  }));
}

// A request ends at the earlier of the caller's deadline and the client's time-out, with the
// context's time-out error either way.
TEST(Http, ConnClientRequestEndsAtTheEarlierDeadline) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> caller;
    std::chrono::milliseconds client;
  };
  const Case cases[] = {
      {"caller first", 150ms, 30s},
      {"client first", 30s, 150ms},
      {"no caller deadline", std::nullopt, 150ms},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      const uint16_t port = (*ln)->Addr().Port();
      std::vector<std::string> heads;
      Spawn(AnswerHeads(ln->get(), {}, &heads));  // reads the request and never answers
      auto conn = co_await dialer::DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
      EXPECT_TRUE(conn.has_value()) << c.name;
      if (!conn) co_return;
      Context ctx;
      CancelFunc cancel = [] {};
      if (c.caller) std::tie(ctx, cancel) = WithTimeout(Context(), *c.caller);
      ConnClient client(*conn, nullptr, c.client);
      Header none;
      auto r = co_await client.Do(ctx, "http://127.0.0.1:" + std::to_string(port) + "/", "HEAD", none);
      cancel();
      EXPECT_FALSE(r.has_value()) << c.name;
      if (!r) {
        EXPECT_TRUE(IsTimeout(r.error())) << c.name << ": " << r.error().Message();
        EXPECT_NE(r.error().Message().find("context deadline exceeded"), std::string::npos)
            << c.name << ": " << r.error().Message();
      }
      client.CloseIdleConnections();
    })) << c.name;
  }
}

TEST(Http, ConnClientNeedsTLSConfigurationOnlyForHTTPS) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    const uint16_t port = (*ln)->Addr().Port();
    std::vector<std::string> heads;
    Spawn(AnswerHeads(ln->get(), {}, &heads));
    auto conn = co_await dialer::DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    ConnClient client(*conn, nullptr, 5s);
    Header none;
    auto r = co_await client.Do({}, "https://127.0.0.1:" + std::to_string(port) + "/", "HEAD", none);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().Message().find("no TLS configuration"), std::string::npos) << r.error().Message();
    }
  }));
}

}  // namespace
}  // namespace engine::component::http
