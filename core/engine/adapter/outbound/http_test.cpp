/*
 * Tests the http outbound against a scripted proxy on loopback and, for the header rules, directly
 * on the request text it builds. In the first test the proxy coroutine and the dialing adapter run
 * side by side. The proxy collects the request in a shared string, which the test inspects once
 * both are done, while the adapter's result is compared with the expected error text. The
 * remaining tests open no connection.
 */
#include "core/engine/adapter/outbound/http.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// A proxy that reads one request head, keeps it, and answers with a fixed reply.
awaitable<void> FakeProxy(std::shared_ptr<TCPListener> l, std::string reply, std::shared_ptr<std::string> seen) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::vector<uint8_t> buf(4096);
  // The head may arrive in several pieces, so reading goes on until the blank line that ends it;
  // only then is the reply due.
  while (seen->find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return;
    seen->append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  (void)(*c)->CloseWrite();
  // Draining until a read fails keeps the socket open while the client works through the reply.
  // Closing with unread input could reset the connection and lose those bytes.
  uint8_t rest[64];
  while (co_await (*c)->Read(rest)) {
  }
}

HttpOption Option(uint16_t port) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

TEST(Http, StatusMappingAndTrailingBytes) {
  // The last reply lacks the blank line. The proxy's half-close then ends the stream inside the
  // head, which must surface as an unexpected EOF rather than a success.
  struct Case {
    std::string reply;
    std::string err;  // empty: success
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nearly", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.0 301 Moved\r\nLocation: x\r\n\r\n", "can not connect remote err code: 301"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port, which is read back below for the adapter's options.
    auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
    ASSERT_TRUE(lr);
    std::shared_ptr<TCPListener> l = std::move(*lr);
    auto seen = std::make_shared<std::string>();
    auto a = NewHttp(Option(l->Addr().Port()));
    ASSERT_TRUE(a);
    // The five-second limit turns a stuck exchange into a failed case instead of a hanging test.
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Spawn(FakeProxy(l, c.reply, seen));
      auto m = std::make_shared<Metadata>();
      m->Host = "example.com";
      m->DstPort = 443;
      auto r = co_await (*a)->DialContext({}, m);
      if (c.err.empty()) {
        EXPECT_TRUE(r.has_value()) << c.reply;
        if (!r) co_return;
        uint8_t b[16];
        auto n = co_await (*r)->Read(b);  // the bytes behind the head are not lost
        EXPECT_TRUE(n && std::string(reinterpret_cast<char*>(b), *n) == "early");
        EXPECT_EQ((*r)->Chains(), (constant::Chain{"h"}));
        (void)(*r)->Close();
      } else {
        EXPECT_TRUE(!r && r.error().Message() == c.err) << c.reply << " -> " << (r ? "ok" : r.error().Message());
      }
    }));
    // This holds for refused cases too, since the proxy answers only after the whole request head
    // is in.
    EXPECT_TRUE(seen->starts_with("CONNECT example.com:443 HTTP/1.1\r\n")) << *seen;
    EXPECT_NE(seen->find("\r\nHost: example.com:443\r\n"), std::string::npos);
  }
}

TEST(Http, RequestHeaders) {
  auto o = Option(1);
  // The map compares keys by case, so both spellings survive as separate entries and both lines
  // are expected in the request.
  o.Headers = {{"Host", "other.test"}, {"host", "second"}};
  o.UserName = "user";
  o.Password = "";
  auto a = NewHttp(o);
  ASSERT_TRUE(a);
  std::string req = (*a)->Request("[2001:db8::1]:443");
  EXPECT_TRUE(req.starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"));
  EXPECT_NE(req.find("\r\nHost: other.test\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nhost: second\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nUser-Agent: Go-http-client/1.1\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos);  // no password, no line
  EXPECT_TRUE(req.ends_with("\r\n\r\n"));

  o.Headers = {{"Proxy-Authorization", "x"}};
  // The expected value is the Base64 form of user:pass, and it must appear even though a header of
  // the same name is configured.
  o.Password = "pass";
  std::string withAuth = (*NewHttp(o))->Request("a:1");
  EXPECT_NE(withAuth.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  EXPECT_FALSE((*NewHttp(o))->SupportUDP());
}

TEST(Http, HeadersWithLineBreaksAreRefused) {
  // A CR LF pair, a lone LF in a name and a lone CR in a value are each enough for refusal. The
  // first pair spells out its type because the bare braces after it give nothing to deduce from.
  for (auto [k, v] : {std::pair<std::string, std::string>{"X-A", "v\r\nInjected: 1"}, {"X\nB", "v"}, {"X-C", "v\r"}}) {
    auto o = Option(1);
    o.Headers = {{k, v}};
    EXPECT_FALSE(NewHttp(o)) << k;
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
