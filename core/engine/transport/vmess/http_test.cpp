#include "core/engine/transport/vmess/http.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/scripted_conn.h"

// Test records name only the fields a case sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace engine::transport::vmess {
namespace {

using namespace std::chrono_literals;

TEST(HTTPObfs, RequestHeads) {
  struct Case {
    HTTPConfig cfg;
    size_t n;
    std::string want;
  };
  // The expected heads fix several rules: "?" in a path is escaped to %3F rather than starting a
  // query, a configured "Host" list replaces cfg.Host, header names are canonicalised
  // ("user-agent" becomes "User-Agent"), a header with no values is dropped, and an empty
  // User-Agent value removes that line altogether.
  const Case cases[] = {
      {{.Host = "example.com"}, 3,
       "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: 3\r\n\r\n"},
      {{.Method = "POST", .Host = "example.com", .Path = {"/a?b c"}}, 0,
       "POST /a%3Fb%20c HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: 0\r\n\r\n"},
      {{.Method = "GET", .Host = "example.com", .Path = {"/x"}}, 0,
       "GET /x HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Go-http-client/1.1\r\n\r\n"},
      {{.Host = "example.com",
        .Path = {"/p1", "/p2"},
        .Headers = {{"Host", {"h1.example", "h2.example"}},
                    {"user-agent", {"UA/1"}},
                    {"accept-encoding", {"gzip"}},
                    {"Connection", {"keep-alive"}},
                    {"Empty", {}}}},
       5,
       "GET /p1 HTTP/1.1\r\nHost: h1.example\r\nUser-Agent: UA/1\r\nContent-Length: 5\r\nAccept-Encoding: gzip\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {{.Host = "example.com", .Headers = {{"User-Agent", {""}}}}, 1,
       "GET / HTTP/1.1\r\nHost: example.com\r\nContent-Length: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A picker that returns 0 takes the first entry of each list, hence /p1 and h1.example in the
    // fourth case.
    std::string got = HTTPObfsHead(c.cfg, c.n, [](uint64_t) { return uint64_t{0}; });
    EXPECT_EQ(got, c.want);
  }
}

TEST(HTTPObfs, ConnWritesOnceAndSkipsOneHead) {
  struct Case {
    std::string input;
    bool ok;
    std::string want;
  };
  // A 500 answer is skipped just like a 200. The last input lacks the blank line that ends a head,
  // so the read has to fail and yield no data.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\npayload", true, "payload"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\nafter-error", true, "after-error"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", false, ""},
  };
  for (const auto& c : cases) {
    auto raw = std::make_shared<ScriptedConn>(std::vector<uint8_t>(c.input.begin(), c.input.end()));
    auto conn = StreamHTTPConn(raw, {.Host = "example.com"});
    std::string got;
    bool failed = false;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      const std::string a = "first", b = "second";
      EXPECT_TRUE(co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size())));
      EXPECT_TRUE(co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) {
          // End of stream is the normal way out of the loop; any other error counts as a failure,
          // as with the cut-off head.
          failed = !Is(n.error(), ErrEOF);
          break;
        }
        got.append(buf.begin(), buf.begin() + *n);
      }
    }));
    EXPECT_EQ(failed, !c.ok) << c.input;
    EXPECT_EQ(got, c.want) << c.input;
    // Two writes by the caller must give two on the raw connection: the head travels with "first",
    // and "second" goes out bare.
    ASSERT_EQ(raw->writes.size(), 2u);
    std::string first(raw->writes[0].begin(), raw->writes[0].end());
    EXPECT_TRUE(first.starts_with("GET / HTTP/1.1\r\nHost: example.com\r\n")) << first;
    // The length covers the first payload only, 5 bytes for "first", not what is sent later.
    EXPECT_TRUE(first.ends_with("Content-Length: 5\r\n\r\nfirst")) << first;
    EXPECT_EQ(std::string(raw->writes[1].begin(), raw->writes[1].end()), "second");
  }
}

// Building the carrier succeeds even without hosts, because the host is chosen at first use. The
// write reports the error, and the read after it must report the same one, which establishConn has
// kept.
TEST(H2Carrier, HostsEmptyFailsFirstReadAndWrite) {
  auto raw = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // Named first: GCC 12 frees a braced temporary in a co_await call twice.
    H2Config cfg;
    auto c = co_await StreamH2Conn(Context(), raw, cfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    const uint8_t x = 1;
    auto w = co_await (*c)->Write(std::span(&x, 1));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().Message(), "hosts is empty");
    }
    std::vector<uint8_t> buf(4);
    auto r = co_await (*c)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "hosts is empty");
    }
    (void)(*c)->Close();
  }));
}

}  // namespace
}  // namespace engine::transport::vmess

#pragma GCC diagnostic pop
