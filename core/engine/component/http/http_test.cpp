#include "core/engine/component/http/http.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"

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

}  // namespace
}  // namespace engine::component::http
