/*
 * Checks the random request header, the four-byte test, the header reader and the path, mode and
 * host rules. The header text is random, so the first test draws many samples and checks what must
 * hold for each of them, with loose bounds on the mix of POST and GET. The reader is run over
 * scripted connections that hold fixed input, and both its error text and the bytes it hands back
 * are compared.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"

namespace engine::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

// Splits at CRLF and drops it. Since a header ends in a blank line, the last element is an empty
// string; text after the final CRLF would be left out.
std::vector<std::string> Lines(const std::string& h) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = h.find("\r\n", at)) != std::string::npos; at = nl + 2) out.push_back(h.substr(at, nl - at));
  return out;
}

TEST(SudokuHTTPMask, RandomHeaderShape) {
  // A copy of the path list in httpmask.cpp; a path added there must be added here too, or this
  // test fails on the runs that draw it.
  const std::set<std::string> paths = {"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
                                       "/v2/events",     "/v1/telemetry", "/session", "/stream",     "/ws"};
  int posts = 0, gets = 0;
  for (int i = 0; i < 300; ++i) {
    // Odd rounds use a root with spaces and slashes around it, so the header must contain the
    // normalised "/edge".
    const std::string root = i % 2 ? " /edge/ " : "";
    const std::string h = RandomRequestHeader("[2001:db8::1]:443", root);
    ASSERT_TRUE(h.ends_with("\r\n\r\n")) << h;
    // The first blank line found must be the final one, because a reader stops at the first and
    // would take the rest for payload.
    ASSERT_EQ(h.find("\r\n\r\n"), h.size() - 4) << "one blank line, at the end";
    const auto lines = Lines(h);
    const std::string& first = lines[0];
    const bool post = first.starts_with("POST ");
    posts += post;
    gets += !post;
    ASSERT_TRUE(post || first.starts_with("GET ")) << first;
    ASSERT_TRUE(first.ends_with(" HTTP/1.1"));
    std::string path = first.substr(first.find(' ') + 1);
    // Cuts off " HTTP/1.1", which is nine characters.
    path.resize(path.size() - 9);
    if (!root.empty()) {
      ASSERT_TRUE(path.starts_with("/edge/")) << path;
      // Drops "/edge" but keeps the slash after it, so the rest can be looked up in the set.
      path = path.substr(5);
    }
    EXPECT_TRUE(paths.count(path)) << path;
    // The common headers, in order, right after the request line.
    const std::string names[] = {"Host: ", "User-Agent: ", "Accept: ", "Accept-Language: ", "Accept-Encoding: "};
    for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(lines[k + 1].starts_with(names[k])) << lines[k + 1];
    EXPECT_EQ(lines[1], "Host: [2001:db8::1]:443");
    EXPECT_EQ(lines[6], "Connection: keep-alive");
    EXPECT_EQ(lines[7], "Cache-Control: no-cache");
    EXPECT_EQ(lines[8], "Pragma: no-cache");
    if (post) {
      EXPECT_TRUE(lines[9].starts_with("Content-Type: "));
      ASSERT_TRUE(lines[10].starts_with("Content-Length: "));
      const long len = std::stol(lines[10].substr(16));
      EXPECT_GE(len, 4096);
      EXPECT_LE(len, 10485760);
      for (size_t k = 11; k < lines.size(); ++k) {
        // Skips the empty element that Lines returns for the closing blank line.
        if (lines[k].empty()) continue;
        EXPECT_TRUE(lines[k] == "X-Requested-With: XMLHttpRequest" || lines[k] == "Referer: https://2001:db8::1/")
            << lines[k];
      }
    } else {
      EXPECT_EQ(lines[9], "Upgrade: websocket");
      EXPECT_EQ(lines[10], "Connection: Upgrade");
      EXPECT_EQ(lines[11], "Sec-WebSocket-Version: 13");
      ASSERT_TRUE(lines[12].starts_with("Sec-WebSocket-Key: "));
      // The header name with its colon and space is 19 characters, and 16 key bytes make 24 in
      // base64.
      EXPECT_EQ(lines[12].size(), 19u + 24u);
      EXPECT_EQ(lines[13], "Origin: https://2001:db8::1");
      EXPECT_EQ(h.find("Content-"), std::string::npos);
    }
  }
  EXPECT_GT(posts, gets) << "the upload form is the common one";
  // With two draws in ten giving GET, about 60 of the 300 are expected; a bound of 20 leaves ample
  // room for chance.
  EXPECT_GT(gets, 20);

  // One write carries the whole header.
  auto sink = std::make_shared<ScriptedConn>(Buf{});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await WriteRandomRequestHeaderWithPathRoot(sink.get(), "example.com:80", ""));
  }));
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_NE(std::string(sink->output.begin(), sink->output.end()).find("\r\nHost: example.com:80\r\n"), std::string::npos);
}

TEST(SudokuHTTPMask, LooksLikeRequestStart) {
  struct Case {
    std::string bytes;
    bool want;
  };
  // CONNECT and TRACE are not in the accepted set, case matters, and the length must be exactly
  // four: "GE" and "GET /" both fail, though the latter begins with a valid method.
  for (const Case& c : {Case{"GET ", true}, Case{"POST", true}, Case{"HEAD", true}, Case{"PUT ", true},
                        Case{"OPTI", true}, Case{"PATC", true}, Case{"DELE", true}, Case{"CONN", false},
                        Case{"TRAC", false}, Case{"get ", false}, Case{"GE", false}, Case{"GET /", false}}) {
    EXPECT_EQ(LooksLikeHTTPRequestStart(Buf(c.bytes.begin(), c.bytes.end())), c.want) << c.bytes;
  }
}

TEST(SudokuHTTPMask, ConsumeHeader) {
  const std::string big_line = "X-Fill: " + std::string(4000, 'a') + "\r\n";
  // Each filler line has 4010 bytes and so fits the 4096-byte reader; only the total limit can
  // stop this input. The request line's 16 bytes and eight fillers make 32096, and 672 bytes of
  // the ninth reach 32768, the count expected below.
  std::string huge = "GET / HTTP/1.1\r\n";
  while (huge.size() < 40000) huge += big_line;
  struct Case {
    std::string name, input, error;
    size_t consumed;  // bytes handed back
  };
  // The counts cover the header and its blank line only. In the first case 18 + 9 + 2 = 29, and
  // "SUDOKU" stays unread. In the garbage case the log text keeps 64 input bytes: seven up to the
  // control byte, then 57 of the letters.
  const Case cases[] = {
      {"crlf", "POST /x HTTP/1.1\r\nHost: a\r\n\r\nSUDOKU", "", 29},
      {"lf only", "GET / HTTP/1.1\nHost: a\n\nrest", "", 24},
      {"options", "OPTIONS * HTTP/1.1\r\n\r\n", "", 22},
      {"lower case", "options * HTTP/1.1\r\n\r\n", "invalid method or garbage: options * HTTP/1.1", 20},
      {"garbage cut and escaped", "PATCHY\x01" + std::string(100, 'z') + "\r\n\r\n",
       "invalid method or garbage: PATCHY\\x01" + std::string(57, 'z') + "...", 109},
      {"ends early", "GET / HTTP/1.1\r\nHost: a\r\n", "EOF", 25},
      {"first line short", "GET / HT", "EOF", 0},
      {"too long a line", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'b'), "bufio: buffer full", 16},
      {"too large", huge, "http header too large", 32768},
  };
  for (const Case& c : cases) {
    auto in = std::make_shared<ScriptedConn>(Buf(c.input.begin(), c.input.end()));
    // The size matters: it is also the longest line ConsumeHeader accepts, which the case with
    // 5000 letters relies on.
    common::net::BufReader r(in, 4096);
    ConsumedHeader got;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { got = co_await ConsumeHeader(&r); }));
    EXPECT_EQ(got.err ? got.err.Message() : "", c.error) << c.name;
    EXPECT_EQ(got.bytes.size(), c.consumed) << c.name;
    // What comes back must be an unchanged prefix of the input, on failure too, since a fallback
    // replays it.
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), c.input.substr(0, got.bytes.size())) << c.name;
  }
}

TEST(SudokuHTTPMask, PathRootModeAndHost) {
  struct Root {
    std::string in, want;
  };
  // Outer spaces and slashes are removed, while a dot, a space or a slash inside makes the whole
  // root empty.
  for (const Root& r : {Root{"/edge/", "/edge"}, Root{"  edge ", "/edge"}, Root{"/", ""}, Root{"a.b", ""},
                        Root{"a/b", ""}, Root{"a b", ""}, Root{"", ""}, Root{"A-z_9", "/A-z_9"}}) {
    EXPECT_EQ(normalizePathRoot(r.in), r.want) << r.in;
  }
  EXPECT_EQ(joinPathRoot("edge", "/v2/events"), "/edge/v2/events");
  EXPECT_EQ(joinPathRoot("edge", "stream"), "/edge/stream");
  EXPECT_EQ(joinPathRoot("edge", ""), "/edge");
  EXPECT_EQ(joinPathRoot("", "/ws"), "/ws");
  EXPECT_EQ(stripPathRoot("edge", "/edge/stream"), std::make_pair(std::string("/stream"), true));
  // A root matches only as a whole segment followed by a slash, so a longer name with the same
  // beginning is refused, and so is the root alone.
  EXPECT_EQ(stripPathRoot("edge", "/edgex/stream"), std::make_pair(std::string(), false));
  EXPECT_EQ(stripPathRoot("edge", "/edge"), std::make_pair(std::string(), false));
  EXPECT_EQ(stripPathRoot("", "/x"), std::make_pair(std::string("/x"), true));
  EXPECT_EQ(normalizeTunnelMode(" WS "), "ws");
  // Only the short name "ws" is known; the long form falls back like any unknown mode.
  EXPECT_EQ(normalizeTunnelMode("websocket"), "legacy");
  EXPECT_EQ(normalizeTunnelMode("Poll"), "poll");
  EXPECT_EQ(normalizeTunnelMode(""), "legacy");
  EXPECT_EQ(trimPortForHost("[::1]:443"), "::1");
  EXPECT_EQ(trimPortForHost("192.0.2.1:8443"), "192.0.2.1");
  EXPECT_EQ(trimPortForHost("example.com"), "example.com");
  EXPECT_EQ(trimPortForHost(""), "");
  EXPECT_FALSE(EarlyHandshakeUserHash(nullptr));
}

}  // namespace
}  // namespace engine::transport::sudoku::httpmask
