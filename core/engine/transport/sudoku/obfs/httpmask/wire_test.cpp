/*
 * Pins down the exact strings and error classes of the HTTP tunnel's wire helpers. Most of the
 * tests run tables of inputs through one or two functions, while the URL and request tests compare
 * literal results. Several feed one helper's output into the next, as the tunnel would: push URLs
 * into uploadURL, parsed queries into parseEarlyDataQuery, dial targets into canonicalHeaderHost.
 * No test opens a connection.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/wire.h"

#include <gtest/gtest.h>

#include "core/engine/common/errors/errors.h"

namespace engine::transport::sudoku::httpmask {
namespace {

TEST(HTTPMaskWire, AuthorizeParse) {
  // An empty err means that parsing must succeed; token and early are compared only then.
  struct Case {
    std::string body;
    std::string token, early, err;
  };
  // "aGk" is unpadded base64 for "hi"; the same text with "=" must fail, since the decoder takes
  // no padding. "upload" as a capability shows that a mere prefix of "upload-seq" is not enough,
  // and "token=!x" that a token has to start with an allowed character.
  const Case cases[] = {
      {"token=abc_DEF-123\ncap=upload-seq", "abc_DEF-123", "", ""},
      {"token=abc more text\ncap=upload-seq", "abc", "", ""},
      {"  token=abc\r\n  cap=upload-seq  \r\n", "abc", "", ""},
      {"token=abc\ned=aGk\ncap=upload-seq", "abc", "hi", ""},
      {"token=abc\ned=aGk=\ncap=upload-seq", "", "", "decode early authorize payload failed: "},
      {"token=abc", "", "", "server does not support HTTPMask v0.5 upload sequencing"},
      {"token=abc\ncap=upload", "", "", "server does not support HTTPMask v0.5 upload sequencing"},
      {"tok=abc\ncap=upload-seq", "", "", "missing token"},
      {"token=\ncap=upload-seq", "", "", "empty token"},
      {"token=!x\ncap=upload-seq", "", "", "empty token"},
  };
  for (const Case& c : cases) {
    auto r = parseAuthorizeResponse(c.body);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().Message();
      // EXPECT_TRUE does not end the test, so a failed result has to be skipped before it is
      // dereferenced.
      if (!r) continue;
      EXPECT_EQ(r->token, c.token) << c.body;
      EXPECT_EQ(std::string(r->earlyPayload.begin(), r->earlyPayload.end()), c.early) << c.body;
    } else {
      EXPECT_FALSE(r) << c.body;
      if (!r) {
        // Only the start is compared because the decoder's own message follows the prefix.
        EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.body << ": " << r.error().Message();
      }
    }
  }
  // The first matching line wins even when indented, and its value is trimmed, so "2" is returned
  // and not "3".
  EXPECT_EQ(findAuthorizeField("a=1\n b=2 \nb=3", "b="), "2");
  EXPECT_EQ(findAuthorizeField("a=1", "b="), "");
}

TEST(HTTPMaskWire, URLs) {
  EXPECT_EQ(authorizeURL("http", "example.com:8080", ""), "http://example.com:8080/session");
  EXPECT_EQ(authorizeURL("https", "h:443", "/edge/"), "https://h:443/edge/session");
  EXPECT_EQ(authorizeURL("http", "h:80", "a/b"), "http://h:80/session") << "a root with a slash inside is ignored";
  const sessionURLs u = buildSessionURLs("http", "h:80", "edge", "TOK-_1");
  EXPECT_EQ(u.push, "http://h:80/edge/api/v1/upload?token=TOK-_1");
  EXPECT_EQ(u.pull, "http://h:80/edge/stream?token=TOK-_1");
  EXPECT_EQ(u.fin, "http://h:80/edge/api/v1/upload?token=TOK-_1&fin=1");
  EXPECT_EQ(u.close, "http://h:80/edge/api/v1/upload?token=TOK-_1&close=1");
  auto up = uploadURL(u.push, 7);
  EXPECT_TRUE(up);
  EXPECT_EQ(*up, "http://h:80/edge/api/v1/upload?seq=7&token=TOK-_1");
  // The input already has "seq" behind "token": the old number must vanish and the new one move to
  // the front.
  auto again = uploadURL("http://h:80/x?token=T&seq=1", 8);
  EXPECT_EQ(*again, "http://h:80/x?seq=8&token=T") << "seq replaced, keys sorted";
  // Without "://" the URL does not parse, and uploadURL passes that error on.
  EXPECT_FALSE(uploadURL("no scheme", 1));

  auto none = setEarlyDataQuery("http://h:80/session", {});
  EXPECT_EQ(*none, "http://h:80/session") << "no payload, no query";
  // These bytes are the bit groups 62, 63, 60 and 0, which URL-safe base64 writes as "-", "_", "8"
  // and "A". The first two characters are those in which this alphabet differs from the standard
  // one.
  const std::vector<uint8_t> p = {0xfb, 0xff, 0x00};
  auto ed = setEarlyDataQuery("http://h:80/session", p);
  EXPECT_EQ(*ed, "http://h:80/session?ed=-_8A");
  // The "+" signs turn into blanks and are trimmed, and the second "ed" is ignored.
  auto back = parseEarlyDataQuery(parseQuery("ed=+-_8A+&ed=x"));
  EXPECT_TRUE(back);
  EXPECT_EQ(*back, p) << "first value, trimmed";
  EXPECT_TRUE(parseEarlyDataQuery(parseQuery("a=1"))->empty());
  EXPECT_FALSE(parseEarlyDataQuery(parseQuery("ed=***")));

  // Covers a repeated key, both spellings of a blank, a key without "=", and a value under an
  // empty key.
  const QueryValues q = parseQuery("a=1&a=2&b=x%20y+z&c&=v");
  EXPECT_EQ(q.at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(queryGet(q, "b"), "x y z");
  EXPECT_EQ(queryGet(q, "c"), "");
  // The map is written with "z" first, so the expected text also proves the sorting.
  EXPECT_EQ(encodeQuery({{"z", {"1"}}, {"a", {"x y&"}}}), "a=x+y%26&z=1");
}

TEST(HTTPMaskWire, Targets) {
  // The columns dial and name stand for dialAddr and serverName; headerHost is what
  // canonicalHeaderHost makes of the resulting urlHost and scheme.
  struct Case {
    std::string server;
    bool tls;
    std::string override, urlHost, dial, name, headerHost;
  };
  // The second row shows that the override's port, 8443, also replaces the dialled port while the
  // IP address stays. The third has an override without a port, so 443 remains and is then left
  // out of the header host as the https default.
  const Case cases[] = {
      {"1.2.3.4:8080", false, "", "1.2.3.4:8080", "1.2.3.4:8080", "1.2.3.4", "1.2.3.4:8080"},
      {"1.2.3.4:443", true, "cdn.example:8443", "cdn.example:8443", "1.2.3.4:8443", "cdn.example", "cdn.example:8443"},
      {"1.2.3.4:443", true, "cdn.example", "cdn.example:443", "1.2.3.4:443", "cdn.example", "cdn.example"},
      {"[2001:db8::1]:443", true, "", "[2001:db8::1]:443", "[2001:db8::1]:443", "2001:db8::1", "[2001:db8::1]"},
      {"h:80", false, "", "h:80", "h:80", "h", "h"},
  };
  for (const Case& c : cases) {
    auto t = normalizeHTTPDialTarget(c.server, c.tls, c.override);
    EXPECT_TRUE(t) << c.server;
    if (!t) continue;
    EXPECT_EQ(t->scheme, c.tls ? "https" : "http");
    EXPECT_EQ(t->urlHost, c.urlHost) << c.server << " " << c.override;
    EXPECT_EQ(t->dialAddr, c.dial) << c.server << " " << c.override;
    EXPECT_EQ(t->serverName, c.name) << c.server << " " << c.override;
    EXPECT_EQ(canonicalHeaderHost(t->urlHost, t->scheme), c.headerHost) << c.server;
  }
  // Unlike a WebSocket address, this one gets no default port.
  auto bad = normalizeHTTPDialTarget("no-port", false, "");
  EXPECT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid server address \"no-port\": ")) << bad.error().Message();
}

TEST(HTTPMaskWire, RetryClasses) {
  // Both classifiers see the same error: retry is the expected answer of
  // isRetryableHTTPTransportError, dial that of isDialError.
  struct Case {
    std::string name;
    Error err;
    bool retry, dial;
  };
  // "cancelled reset" guards the order of the checks, since the reset inside it is retryable
  // alone. "i/o timeout" and "context deadline" are kept apart: the first may be retried, the
  // second may not. "refused dial" shows that a dial error is not retryable merely for being one.
  const Case cases[] = {
      {"none", Error(), false, false},
      {"EOF", ErrEOF, true, false},
      {"unexpected EOF", Wrap(ErrUnexpectedEOF, "read"), true, false},
      {"closed pipe", ErrClosedPipe, true, false},
      {"closed connection", ErrNetClosing, true, false},
      {"reset", SysError("read", std::make_error_code(std::errc::connection_reset)), true, false},
      {"broken pipe", SysError("write", std::make_error_code(std::errc::broken_pipe)), true, false},
      {"aborted", SysError("read", std::make_error_code(std::errc::connection_aborted)), true, false},
      {"i/o timeout", ErrDeadlineExceeded, true, false},
      {"idle close", NewError("http: Server closed idle connection"), true, false},
      {"cancelled reset", Join({ErrCanceled, SysError("read", std::make_error_code(std::errc::connection_reset))}),
       false, false},
      {"context deadline", ErrContextDeadline, false, false},
      {"status 409", httpStatusError(409, "409 Conflict"), false, false},
      {"status 503", httpStatusError(503, "503 Service Unavailable"), true, false},
      {"status 429", httpStatusError(429, "429 Too Many Requests"), true, false},
      {"refused dial", dialError(SysError("connect", std::make_error_code(std::errc::connection_refused))), false,
       true},
      {"other", NewError("x509: unknown authority"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRetryableHTTPTransportError(c.err), c.retry) << c.name;
    EXPECT_EQ(isDialError(c.err), c.dial) << c.name;
  }
  EXPECT_EQ(httpStatusError(409, "409 Conflict").Message(), "bad status: 409 Conflict");
  EXPECT_EQ(httpStatusError(409, "").Message(), "bad status");
  // 599 checks that the whole 5xx range counts, not just the common codes.
  for (int code : {408, 429, 500, 503, 599}) EXPECT_TRUE(isRetryableStatusCode(code)) << code;
  for (int code : {200, 400, 403, 404, 409, 410, 413}) EXPECT_FALSE(isRetryableStatusCode(code)) << code;
}

TEST(HTTPMaskWire, RequestBytes) {
  HeaderList h;
  applyTunnelHeaders(&h, "h", "poll");
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h[0].first, "User-Agent");
  // The browser values are drawn at random, so only the common beginning can be compared.
  EXPECT_TRUE(h[0].second.starts_with("Mozilla/5.0 ("));
  EXPECT_EQ(h[1].first, "Accept");
  EXPECT_EQ(h[2].first, "Accept-Language");
  // Skips the three drawn headers; from index 3 on, names, values and order are fixed.
  const HeaderList fixed(h.begin() + 3, h.end());
  EXPECT_EQ(fixed, (HeaderList{{"Cache-Control", "no-cache"},
                               {"Pragma", "no-cache"},
                               {"Connection", "keep-alive"},
                               {"Host", "h"},
                               {"X-Sudoku-Tunnel", "poll"}}));
  // The list already holds all eight names, so the second call has to overwrite them and add none.
  applyTunnelHeaders(&h, "h2", "stream");
  EXPECT_EQ(h.size(), 8u) << "each header set to one value";
  EXPECT_EQ(h[7].second, "stream");
  // A null list must simply be ignored.
  applyTunnelHeaders(nullptr, "h", "poll");

  // The Host entry must not reach the output, where the host argument is used instead.
  const HeaderList simple = {{"Accept", "*/*"}, {"Host", "ignored"}, {"X-Sudoku-Tunnel", "stream"}};
  auto u = parseTunnelURL("http://h:80/api/v1/upload?seq=1&token=T");
  EXPECT_EQ(requestHead("POST", *u, "h", simple, true, 5),
            "POST /api/v1/upload?seq=1&token=T HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nX-Sudoku-Tunnel: stream\r\n"
            "Content-Length: 5\r\n\r\n");
  auto g = parseTunnelURL("http://h:80/stream?token=T");
  // Without a body there is no Content-Length, and the blank line follows Host directly.
  EXPECT_EQ(requestHead("GET", *g, "h", {}, false, 0), "GET /stream?token=T HTTP/1.1\r\nHost: h\r\n\r\n");
  auto root = parseTunnelURL("http://h:80");
  EXPECT_EQ(root->RequestURI(), "/");
}

}  // namespace
}  // namespace engine::transport::sudoku::httpmask
