// The settings, request layout, padding and browser presets, checked against requests and
// values written by hand from the layout rules (not produced by our own client).

#include <gtest/gtest.h>

#include <set>

#include "core/engine/transport/xhttp/browser.h"
#include "core/engine/transport/xhttp/config.h"
#include "core/engine/transport/xhttp/padding.h"
#include "core/engine/transport/xhttp/testing.h"

namespace engine::transport::xhttp {
namespace {

httpserver::Request Incoming(std::string method, std::string target, httpserver::HeaderList header = {}) {
  return testing::NewRequest(std::move(method), std::move(target), std::move(header));
}

OutgoingRequest Outgoing(std::string method, URL url, std::string host = {}) {
  OutgoingRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.host = std::move(host);
  return r;
}

// Flattens a result into one string, so a table column can hold ranges and errors alike: a range
// of 5 to 5 reads "5-5", a failure reads "error: " and its message.
std::string Text(const Result<Range>& r) {
  if (!r) return "error: " + r.error().Message();
  return std::to_string(r->Min) + "-" + std::to_string(r->Max);
}

// A blank text, spaces included, takes the default, and a single number fills both ends, so "30"
// gives 30-30. Spaces around the numbers are ignored. The dash is a separator and not a sign: "-5"
// splits into an empty text and "5", and the empty part is what fails to parse. Reversed ends and
// a second dash are reported as a bad range, with the text quoted.
TEST(XhttpSettings, RangeTexts) {
  struct Case {
    std::string text, def, want;
  };
  const Case cases[] = {
      {"", "100-1000", "100-1000"},
      {"   ", "30", "30-30"},
      {"5", "0", "5-5"},
      {" 10 - 20 ", "0", "10-20"},
      {"0-5", "0", "0-5"},
      {"7-7", "0", "7-7"},
      {"20-10", "0", "error: invalid range: 20-10"},
      {"1-2-3", "0", "error: invalid range: 1-2-3"},
      {"-5", "0", "error: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", "0", "error: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"1-x", "0", "error: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"99999999999999999999", "0", "error: strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  // The default in the rows with their own text is "0", so a parser that wrongly fell back to it
  // would show 0-0 and fail the comparison.
  for (const auto& c : cases) EXPECT_EQ(Text(ParseRange(c.text, c.def)), c.want) << "'" << c.text << "'";
}

// Checks the defaults and limits that the getters apply to the raw option texts. Every error
// expected here starts with the name of the option, so a user can tell which setting is wrong.
TEST(XhttpSettings, Normalisers) {
  struct Case {
    std::string what;
    std::function<void(Config&)> set;
    std::function<Result<Range>(const Config&)> get;
    std::string want;
  };
  auto pad = [](const Config& c) { return c.GetNormalizedXPaddingBytes(); };
  auto post = [](const Config& c) { return c.GetNormalizedScMaxEachPostBytes(); };
  auto interval = [](const Config& c) { return c.GetNormalizedScMinPostsIntervalMs(); };
  auto buffered = [](const Config& c) { return c.GetNormalizedScMaxBufferedPosts(); };
  auto secs = [](const Config& c) { return c.GetNormalizedScStreamUpServerSecs(); };
  auto chunk = [](const Config& c) { return c.GetNormalizedUplinkChunkSize(); };
  // The zero rules differ by option. Post size, interval and buffered posts refuse "0", while the
  // post size "0-5" passes, so a zero lower end alone is no error there; the server seconds accept
  // a plain zero. Chunk sizes are raised to at least 64 at both ends: "10-20" becomes 64-64 and
  // "0-100" becomes 64-100. With no chunk size set, the default follows the data placement,
  // 2048-3072 for cookies and 3072-4096 for header fields.
  const Case cases[] = {
      {"padding default", [](Config&) {}, pad, "100-1000"},
      {"padding bad", [](Config& c) { c.XPaddingBytes = "9-1"; }, pad, "error: invalid x-padding-bytes: invalid range: 9-1"},
      {"post default", [](Config&) {}, post, "1000000-1000000"},
      {"post zero", [](Config& c) { c.ScMaxEachPostBytes = "0"; }, post,
       "error: invalid sc-max-each-post-bytes: must be greater than zero"},
      {"post 0-5", [](Config& c) { c.ScMaxEachPostBytes = "0-5"; }, post, "0-5"},
      {"post bad", [](Config& c) { c.ScMaxEachPostBytes = "x"; }, post,
       "error: invalid sc-max-each-post-bytes: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"interval default", [](Config&) {}, interval, "30-30"},
      {"interval zero", [](Config& c) { c.ScMinPostsIntervalMs = "0"; }, interval,
       "error: invalid sc-min-posts-interval-ms: must be greater than zero"},
      {"buffered default", [](Config&) {}, buffered, "30-30"},
      {"buffered zero", [](Config& c) { c.ScMaxBufferedPosts = " 0 "; }, buffered,
       "error: invalid sc-max-buffered-posts: must be greater than zero"},
      {"secs default", [](Config&) {}, secs, "20-80"},
      {"secs zero accepted", [](Config& c) { c.ScStreamUpServerSecs = "0"; }, secs, "0-0"},
      {"secs bad", [](Config& c) { c.ScStreamUpServerSecs = "1-2-3"; }, secs,
       "error: invalid sc-stream-up-server-secs: invalid range: 1-2-3"},
      {"chunk 10-20", [](Config& c) { c.UplinkChunkSize = "10-20"; }, chunk, "64-64"},
      {"chunk 0-100", [](Config& c) { c.UplinkChunkSize = "0-100"; }, chunk, "64-100"},
      {"chunk cookie", [](Config& c) { c.UplinkDataPlacement = "cookie"; }, chunk, "2048-3072"},
      {"chunk header", [](Config& c) { c.UplinkDataPlacement = "header"; }, chunk, "3072-4096"},
      {"chunk bad", [](Config& c) { c.UplinkChunkSize = "5-1"; }, chunk, "error: invalid uplink-chunk-size: invalid range: 5-1"},
  };
  for (const auto& c : cases) {
    // A fresh Config per row keeps one row's setting from reaching the next.
    Config cfg;
    c.set(cfg);
    EXPECT_EQ(Text(c.get(cfg)), c.want) << c.what;
  }
}

// Follows one ReuseConfig through both resolvers. The manager settings and the entry settings are
// read separately, so a bad manager field does not fail ResolveEntryConfig.
TEST(XhttpSettings, ReuseSettings) {
  // No reuse settings at all is valid and leaves the concurrency at 0-0.
  auto m = ResolveManagerConfig(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MaxConcurrency, (Range{0, 0}));
  ReuseConfig r;
  r.MaxConcurrency = "2-4";
  r.CMaxReuseTimes = "5";
  r.HMaxReusableSecs = "1800-3000";
  m = ResolveManagerConfig(&r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MaxConcurrency, (Range{2, 4}));
  // A field left empty beside others that are set also resolves to 0-0.
  EXPECT_EQ(m->MaxConnections, (Range{0, 0}));
  auto e = ResolveEntryConfig(&r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->CMaxReuseTimes, (Range{5, 5}));
  EXPECT_EQ(e->HMaxReusableSecs, (Range{1800, 3000}));
  // The first failure is returned; later fields are not looked at.
  r.MaxConcurrency = "x";
  r.MaxConnections = "y";
  EXPECT_EQ(ResolveManagerConfig(&r).error().Message(),
            "invalid max-concurrency: strconv.ParseInt: parsing \"x\": invalid syntax");
  // Two entry fields are bad now, and the error must name the request limit, which shows that it
  // is checked before the reusable seconds. The still valid CMaxReuseTimes of "5" does not get in
  // the way.
  r.HMaxRequestTimes = "3-1";
  r.HMaxReusableSecs = "z";
  EXPECT_EQ(ResolveEntryConfig(&r).error().Message(), "invalid h-max-request-times: invalid range: 3-1");
}

// Shows that both ends of a range can be drawn. With four possible values and 2000 draws, the
// chance of missing one is about 4 * 0.75^2000, which is practically zero, so a set smaller than
// four means that an end is excluded.
TEST(XhttpSettings, RandStaysInRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; i++) {
    int64_t v = Range{3, 6}.Rand();
    ASSERT_GE(v, 3);
    ASSERT_LE(v, 6);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);
  // A range of one value must work too, as a modulus or width of zero would break a careless draw.
  EXPECT_EQ((Range{9, 9}).Rand(), 9);
}

// The path gets a leading slash in each case, but a trailing one just when the session or the
// sequence is placed in the path, where segments are appended to it. An empty placement counts as
// "path". With "query" and "header" the path "/tunnel" stays as it is; with "query" and "path" it
// becomes "/tunnel/". An empty path is "/" either way.
TEST(XhttpLayout, NormalizedPath) {
  struct Case {
    std::string path, session, seq, want;
  };
  const Case cases[] = {
      {"", "", "", "/"},
      {"tunnel", "", "", "/tunnel/"},
      {"/tunnel", "", "", "/tunnel/"},
      {"/tunnel/", "", "", "/tunnel/"},
      {"/tunnel", "query", "header", "/tunnel"},
      {"/tunnel", "query", "path", "/tunnel/"},
      {"", "cookie", "cookie", "/"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Path = c.path;
    cfg.SessionPlacement = c.session;
    cfg.SeqPlacement = c.seq;
    EXPECT_EQ(cfg.NormalizedPath(), c.want) << c.path << " " << c.session << " " << c.seq;
  }
}

// The server's reading of the two values, for each placement. In the path they are the segments
// after the prefix: "/t/abc/7" less "/t/" gives "abc" and "7". When the session is placed
// elsewhere, the first segment is the sequence, as in "/t/9?x_session=s5". A missing value comes
// back as an empty string and not as an error.
TEST(XhttpLayout, ExtractSessionAndSequence) {
  struct Case {
    std::string what, session_placement, seq_placement, target;
    httpserver::HeaderList header;
    std::string want_id, want_seq;
  };
  // The escaped id shows that splitting works on the decoded path: "a%2Fb/1" becomes "a/b/1", so
  // the id is "a", the sequence "b", and "1" is ignored. The custom query keys are not configured
  // in this test, so "sid" and "n" yield nothing. Field names match in either case, and quotes
  // around a cookie value are removed.
  const Case cases[] = {
      {"prefix only", "", "", "/t/", {}, "", ""},
      {"id only", "", "", "/t/abc", {}, "abc", ""},
      {"id and slash", "", "", "/t/abc/", {}, "abc", ""},
      {"id and seq", "", "", "/t/abc/7", {}, "abc", "7"},
      {"escaped id", "", "", "/t/a%2Fb/1", {}, "a", "b"},
      {"query both", "query", "query", "/t?x_seq=4&x_session=s1", {}, "s1", "4"},
      {"query custom keys", "query", "query", "/t?sid=s2&n=5", {}, "", ""},
      {"cookie both", "cookie", "cookie", "/t", {{"Cookie", "a=1; x_session=s3; x_seq=\"6\""}}, "s3", "6"},
      {"header both", "header", "header", "/t", {{"x-session", "s4"}, {"X-SEQ", "8"}}, "s4", "8"},
      {"session in query, seq in path", "query", "path", "/t/9?x_session=s5", {}, "s5", "9"},
      {"session in path, seq in header", "path", "header", "/t/s6", {{"X-Seq", "2"}}, "s6", "2"},
      {"unknown placement", "body", "body", "/t", {{"X-Session", "z"}}, "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Path = "/t";
    cfg.SessionPlacement = c.session_placement;
    cfg.SeqPlacement = c.seq_placement;
    auto req = Incoming("POST", c.target, c.header);
    // The prefix passed in is the normalized path, "/t/" or "/t" depending on the placements, so
    // the two must be computed from the same Config.
    auto [id, seq] = cfg.ExtractRaduFromRequest(req, cfg.NormalizedPath());
    EXPECT_EQ(id, c.want_id) << c.what;
    EXPECT_EQ(seq, c.want_seq) << c.what;
  }
}

// Requests completed by the fill operations, against the layout written out by hand.
TEST(XhttpLayout, FilledRequests) {
  struct Case {
    std::string what;
    std::function<void(Config&)> set;
    bool post;
    std::string want_path, want_query;
    std::vector<std::pair<std::string, std::string>> want_fields;  // exact name and value
  };
  // Query placement parses and writes the whole query again: "z=/&b=2 3" with the two new
  // parameters comes out sorted by key and escaped, as "b=2+3&x_seq=0&x_session=sid1&z=%2F".
  // Cookie and header placement leave the query untouched, raw space included. An empty expected
  // field value compares with what Get returns, so it covers an absent field.
  const Case cases[] = {
      {"post, path placements", [](Config&) {}, true, "/tunnel/sid1/0", "", {{"Content-Type", ""}}},
      {"stream-up, path", [](Config&) {}, false, "/tunnel/sid1", "", {{"Content-Type", "application/grpc"}}},
      {"stream-up without grpc header", [](Config& c) { c.NoGRPCHeader = true; }, false, "/tunnel/sid1", "",
       {{"Content-Type", ""}}},
      {"query placements keep and sort earlier parameters",
       [](Config& c) {
         c.SessionPlacement = "query";
         c.SeqPlacement = "query";
       },
       true, "/tunnel", "b=2+3&x_seq=0&x_session=sid1&z=%2F", {}},
      {"cookie placements",
       [](Config& c) {
         c.SessionPlacement = "cookie";
         c.SeqPlacement = "cookie";
         c.SessionKey = "S";
       },
       true, "/tunnel", "z=/&b=2 3", {{"Cookie", "S=sid1; x_seq=0"}}},
      {"header placements",
       [](Config& c) {
         c.SessionPlacement = "header";
         c.SeqPlacement = "header";
         // Given in lower case on purpose; the expected field is stored as "X-N".
         c.SeqKey = "x-n";
       },
       true, "/tunnel", "z=/&b=2 3", {{"X-Session", "sid1"}, {"X-N", "0"}}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Host = "example.com";
    cfg.Path = "/tunnel";
    // A fixed length makes the padding predictable: exactly four "X" in the Referer.
    cfg.XPaddingBytes = "4";
    c.set(cfg);
    OutgoingRequest req = Outgoing("POST", URL::Make(cfg.Host, cfg.NormalizedPath()), cfg.Host);
    // The row's name decides whether the URL starts with a query, so renaming a row can change its
    // setup. "stream-up without grpc header" does not match, because the last test looks for
    // "header placements".
    if (c.what.find("query") != std::string::npos || c.what.find("cookie") != std::string::npos ||
        c.what.find("header placements") != std::string::npos) {
      req.url.raw_query = "z=/&b=2 3";
    }
    // Taken before the fill changes the URL, since the Referer is expected to be built from this
    // state.
    const std::string before = req.url.String();
    const uint8_t payload[] = {'h', 'i'};
    // A packet request carries its payload in the body, with the matching length, and takes a
    // sequence number. A stream request takes just the session, and has_body marks that a body
    // will follow.
    if (c.post) {
      ASSERT_TRUE(cfg.FillPacketRequest(req, "sid1", "0", payload)) << c.what;
      EXPECT_EQ(req.body, "hi") << c.what;
      EXPECT_EQ(req.content_length, 2) << c.what;
    } else {
      req.has_body = true;
      ASSERT_TRUE(cfg.FillStreamRequest(req, "sid1")) << c.what;
    }
    EXPECT_EQ(req.url.path, c.want_path) << c.what;
    EXPECT_EQ(req.url.raw_query, c.want_query) << c.what;
    for (const auto& [k, v] : c.want_fields) {
      EXPECT_EQ(req.header.Get(k), v) << c.what << " " << k;
      if (!v.empty()) {
        // Compares the stored names themselves, because the spelling that goes out matters as well
        // as the value.
        bool exact = false;
        for (const auto& f : req.header.fields()) exact |= f.first == k;
        EXPECT_TRUE(exact) << c.what << ": field name not stored as " << k;
      }
    }
    // The padding URL is the request's URL before the id and the number were placed, with
    // its query replaced by the padding.
    std::string base = before.substr(0, before.find('?'));
    // If there was no query, find gives npos and the base is the whole URL.
    EXPECT_EQ(req.header.Get("Referer"), base + "?x_padding=XXXX") << c.what;
  }
}

// Checks how a payload is cut up when it travels in header fields or cookies in place of the body.
// The expected text comes from an encoder written here, so a mistake in the code under test cannot
// hide in both sides of the comparison.
TEST(XhttpLayout, PayloadInFieldsAndCookies) {
  std::string raw(300, '\0');
  // As 7 and 256 have no common factor, the first 256 bytes take each byte value once, zero and
  // the values above 127 among them.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<char>(i * 7 + 1);
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  const std::string encoded = [&] {
    // URL-safe Base64 without "=" (RFC 4648 section 5), written out here.
    static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Collects the input bits, newest at the low end. At most 5 bits wait when 8 more arrive, so
    // 13 are in use; older bits shifted out of the 32 have already been written.
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : raw) {
      acc = acc << 8 | c;
      bits += 8;
      while (bits >= 6) {
        // Takes the oldest six waiting bits, which sit at the top of the used part.
        out.push_back(kAlpha[(acc >> (bits - 6)) & 63]);
        bits -= 6;
      }
    }
    // Left-over bits are filled up with zeros on the right. The 300 bytes here have 2400 bits,
    // which is 400 groups of six, so nothing is left over in this test.
    if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
    return out;
  }();
  ASSERT_EQ(encoded.size(), 400u);
  {
    Config cfg;
    cfg.UplinkDataPlacement = "header";
    cfg.UplinkDataKey = "x-data";
    // Cuts the 400 characters into 150, 150 and 100, so the third field is short and a fourth must
    // not exist.
    cfg.UplinkChunkSize = "150";
    OutgoingRequest req = Outgoing("POST", URL::Make("h", "/p/"));
    ASSERT_TRUE(cfg.FillPacketRequest(req, "s", "3", payload));
    // The payload has moved into the fields, so the body and its length must be empty or it would
    // be sent twice.
    EXPECT_TRUE(req.body.empty());
    EXPECT_EQ(req.content_length, 0);
    EXPECT_EQ(req.header.Get("X-Data-0"), encoded.substr(0, 150));
    EXPECT_EQ(req.header.Get("X-Data-1"), encoded.substr(150, 150));
    EXPECT_EQ(req.header.Get("X-Data-2"), encoded.substr(300));
    EXPECT_FALSE(req.header.Has("X-Data-3"));
    bool canonical = false;
    // The configured key is "x-data"; the stored name must be the canonical form with the chunk
    // number added.
    for (const auto& f : req.header.fields()) canonical |= f.first == "X-Data-1";
    EXPECT_TRUE(canonical);
    EXPECT_EQ(req.url.path, "/p/s/3");
  }
  {
    Config cfg;
    cfg.UplinkDataPlacement = "cookie";
    cfg.UplinkDataKey = "d";
    cfg.UplinkChunkSize = "64-64";
    OutgoingRequest req = Outgoing("POST", URL::Make("h", "/p/"));
    ASSERT_TRUE(cfg.FillPacketRequest(req, "s", "0", payload));
    std::string want;
    // Rebuilds the expected Cookie field. With chunks of 64, 400 characters give seven cookies,
    // d_0 to d_6, the last of 16 characters. Cookie names join key and number with "_", header
    // names with "-".
    for (size_t i = 0, at = 0; at < encoded.size(); i++, at += 64) {
      want += (want.empty() ? "" : "; ") + std::string("d_") + std::to_string(i) + "=" + encoded.substr(at, 64);
    }
    EXPECT_EQ(req.header.Get("Cookie"), want);
  }
  // An empty payload adds no chunk at all.
  for (std::string placement : {"cookie", "header", "body"}) {
    // The session and the sequence stay in the path by default, so a Cookie field could come just
    // from a data chunk. The body placement is included to show that its length is zero as well.
    Config cfg;
    cfg.UplinkDataPlacement = placement;
    cfg.UplinkDataKey = "d";
    OutgoingRequest req = Outgoing("POST", URL::Make("h", "/p/"));
    ASSERT_TRUE(cfg.FillPacketRequest(req, "s", "0", {}));
    EXPECT_FALSE(req.header.Has("Cookie")) << placement;
    EXPECT_FALSE(req.header.Has("D-0")) << placement;
    EXPECT_EQ(req.content_length, 0) << placement;
  }
  // A chunk size error is the fill's error.
  Config bad;
  // The data has to be in header fields for this check, since that placement makes the fill read
  // the chunk size.
  bad.UplinkDataPlacement = "header";
  bad.UplinkChunkSize = "x";
  OutgoingRequest req = Outgoing("POST", URL::Make("h", "/"));
  EXPECT_EQ(bad.FillPacketRequest(req, "s", "0", payload).error().Message(),
            "invalid uplink-chunk-size: strconv.ParseInt: parsing \"x\": invalid syntax");
}

// The allowed origin echoes the request's Origin, or is "*" without one. Credentials are allowed
// when the padding or the uplink data is placed in cookies, because a browser would otherwise keep
// them out of cross-origin requests. The allowed methods and headers are answers to an OPTIONS
// preflight; they echo what was asked for or fall back to "*".
TEST(XhttpLayout, CrossOriginFields) {
  struct Case {
    std::string what, method;
    httpserver::HeaderList in;
    std::function<void(Config&)> set;
    std::vector<std::pair<std::string, std::string>> want;  // value "" = absent
  };
  const Case cases[] = {
      {"no origin", "GET", {}, [](Config&) {}, {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Credentials", ""}}},
      {"origin echoed", "POST", {{"Origin", "https://a.example"}}, [](Config&) {},
       {{"Access-Control-Allow-Origin", "https://a.example"}, {"Access-Control-Allow-Methods", ""}}},
      {"cookie padding allows credentials", "GET", {}, [](Config& c) { c.XPaddingPlacement = "cookie"; },
       {{"Access-Control-Allow-Credentials", "true"}}},
      {"cookie data allows credentials", "GET", {}, [](Config& c) { c.UplinkDataPlacement = "cookie"; },
       {{"Access-Control-Allow-Credentials", "true"}}},
      {"preflight defaults", "OPTIONS", {}, [](Config&) {},
       {{"Access-Control-Allow-Methods", "*"}, {"Access-Control-Allow-Headers", "*"}}},
      {"preflight echoes", "OPTIONS",
       {{"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "x-a"}}, [](Config&) {},
       {{"Access-Control-Allow-Methods", "PUT"}, {"Access-Control-Allow-Headers", "x-a"}}},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.set(cfg);
    Header out;
    cfg.WriteResponseHeader(out, c.method, Incoming(c.method, "/", c.in));
    for (const auto& [k, v] : c.want) {
      // Absence is tested with Has, as a field present with an empty value would be a different
      // answer.
      if (v.empty()) {
        EXPECT_FALSE(out.Has(k)) << c.what << " " << k;
      } else {
        EXPECT_EQ(out.Get(k), v) << c.what << " " << k;
      }
    }
  }
}

// A table and a length range are accepted when they can form enough different ids, with 2^31 as
// the bound that the rows probe from both sides.
TEST(XhttpSessionIDs, Generators) {
  struct Case {
    std::string table, length, want_err;
  };
  // For one length the count is the table size raised to that length. Ten digits at length 9 give
  // 10^9, too few, and at length 10 give 10^10. Hex at length 7 gives 2^28. Two letters reach the
  // bound exactly at length 31. A one-letter table has a single id per length, so "16-32" offers
  // 17. "0-8" with Base62 would have plenty of ids but fails on the zero length first.
  const Case cases[] = {
      {"number", "9", "session-table or session-length is too small"},
      {"number", "10", ""},
      {"a", "16-32", "session-table or session-length is too small"},
      {"a", "0-40", "session-table or session-length is too small"},
      {"Base62", "0-8", "session-length must be greater than 0"},
      {"ab\xc3\xa9", "20-30", "session-table must contain only ASCII characters"},
      {"hex", "x", "invalid session-length: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"hex", "8", ""},  // 16^8 = 2^32
      {"hex", "7", "session-table or session-length is too small"},
      {"ab", "31", ""},
      {"ab", "30", "session-table or session-length is too small"},
      {"ab", "1-30", "session-table or session-length is too small"},  // 2 + 4 + ... + 2^30 = 2^31 - 2
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.SessionTable = c.table;
    cfg.SessionLength = c.length;
    auto g = cfg.GetGenerateSessionID();
    std::string what = c.table + " " + c.length;
    if (!c.want_err.empty()) {
      ASSERT_FALSE(g) << what;
      EXPECT_EQ(g.error().Message(), c.want_err) << what;
      // A refused setting returns no generator, so the sampling below must be skipped.
      continue;
    }
    ASSERT_TRUE(g) << what << ": " << g.error().Message();
    auto range = ParseRange(c.length, "16-32");
    // "number" and "hex" are names for a set of characters, while a table such as "ab" is the set
    // itself.
    std::string alphabet = c.table == "number" ? "0123456789" : c.table == "hex" ? "0123456789abcdef" : c.table;
    // The ids are random, so several are drawn; each has to keep within the length range and the
    // alphabet.
    for (int i = 0; i < 50; i++) {
      std::string id = (*g)();
      EXPECT_GE(static_cast<int64_t>(id.size()), range->Min) << what;
      EXPECT_LE(static_cast<int64_t>(id.size()), range->Max) << what;
      EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << what << ": " << id;
    }
  }
  // Adds up the ids over a range of lengths and stops at 2^31. That stop matters: 10^10 is
  // reported as 2^31, and a range up to 10^12 lengths must return without counting through it or
  // overflowing 64 bits. With one character and lengths 0 to 5 there is one id for each length,
  // six in total.
  EXPECT_EQ(roomSize(10, 9, 9), 1000000000u);
  EXPECT_EQ(roomSize(10, 10, 10), uint64_t{1} << 31);
  EXPECT_EQ(roomSize(62, 16, 1000000000000), uint64_t{1} << 31);
  EXPECT_EQ(roomSize(1, 0, 5), 6u);

  // With no table set, ids are 32 hexadecimal digits. Twenty of them must differ, which at 128
  // random bits fails just when the generator repeats itself.
  Config hex;
  auto h = hex.GetGenerateSessionID();
  ASSERT_TRUE(h);
  std::set<std::string> ids;
  for (int i = 0; i < 20; i++) {
    std::string id = (*h)();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
  Config uuid;
  uuid.SessionTable = "uuid";
  uuid.SessionLength = "1";  // not looked at
  // "uuid" takes its own path, so the length of "1" set above is neither applied nor refused. The
  // result has the layout of a random UUID: the version digit 4 at index 14 and one of 8, 9, a or
  // b, the variant, at index 19.
  auto u = uuid.GetGenerateSessionID();
  ASSERT_TRUE(u);
  std::string id = (*u)();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[13], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id[18], '-');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(XhttpPadding, HuffmanLengthsMatchTheHpackExamples) {
  // Huffman-coded strings of RFC 7541 appendix C.4 and C.6.
  struct Case {
    std::string text;
    size_t bytes;
  };
  const Case cases[] = {
      {"www.example.com", 12}, {"no-cache", 6}, {"custom-key", 8}, {"custom-value", 9},
      {"302", 2}, {"private", 5}, {"Mon, 21 Oct 2013 20:13:21 GMT", 22}, {"https://www.example.com", 17},
      {"307", 3}, {"gzip", 3}, {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1", 45}, {"", 0},
  };
  // Code lengths are added in bits and rounded up to whole bytes. "302" takes 6 + 5 + 5 = 16 bits,
  // so 2 bytes; "307" takes 6 + 5 + 6 = 17 bits, so 3.
  for (const auto& c : cases) EXPECT_EQ(HuffmanCodedLength(c.text), c.bytes) << c.text;
  // An "X" costs exactly 8 bits, so in a run of them the coded length equals the number of
  // characters. The padding checks further down rely on this.
  EXPECT_EQ(HuffmanCodeBits('X'), 8);
  EXPECT_EQ(HuffmanCodeBits('Z'), 8);
  EXPECT_EQ(HuffmanCodeBits('0'), 5);
  // Symbol 256 is the end-of-string symbol of HPACK, one past the byte values, and has a 30-bit
  // code.
  EXPECT_EQ(HuffmanCodeBits(256), 30);
}

// The size asked of the tokenish method is the Huffman-coded length and not the number of
// characters. As characters have codes of different lengths, the result may miss the target by up
// to 2 bytes: 98 to 102 for 100. Repeated rounds are needed because the text is random.
TEST(XhttpPadding, Generation) {
  for (int round = 0; round < 20; round++) {
    std::string s = GenerateTokenishPaddingBase62(100);
    size_t h = HuffmanCodedLength(s);
    EXPECT_GE(h, 98u) << s;
    EXPECT_LE(h, 102u) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  // The same tolerance has to hold for very small sizes, where a single character weighs much
  // more, and for large ones.
  for (int64_t n : {1, 3, 17, 1000}) {
    std::string s = GeneratePadding("tokenish", n);
    int64_t h = static_cast<int64_t>(HuffmanCodedLength(s));
    EXPECT_LE(std::abs(h - n), 2) << n;
  }
  EXPECT_EQ(GeneratePadding("repeat-x", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("", 3), "XXX");
  // A method that is not known, like an empty one, falls back to repeated "X". Sizes of zero or
  // below give an empty string with both methods tested.
  EXPECT_EQ(GeneratePadding("other", 2), "XX");
  EXPECT_EQ(GeneratePadding("tokenish", 0), "");
  EXPECT_EQ(GeneratePadding("repeat-x", -4), "");
  // Asking for no characters, or for characters from an empty set, is refused instead of returning
  // an empty string.
  EXPECT_FALSE(randStringFromCharset(0, "ab"));
  EXPECT_FALSE(randStringFromCharset(5, ""));
  auto r = randStringFromCharset(600, "xyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 600u);
  EXPECT_EQ(r->find_first_not_of("xyz"), std::string::npos);
}

TEST(XhttpPadding, Placements) {
  struct Case {
    std::string what, placement, url;
    bool response;
    std::string want_field, want_value, want_query;
  };
  const Case cases[] = {
      {"header", "header", "", false, "X-Pad", "XXX", ""},
      {"query in header", "queryInHeader", "https://h/p/?a=1#f", false, "X-Pad", "https://h/p/?k=XXX#f", ""},
      {"query in header, empty URL", "queryInHeader", "", false, "X-Pad", "?k=XXX", ""},
      {"query in header, bad URL", "queryInHeader", "https://h/%zz", false, "X-Pad", "", ""},
      {"query", "query", "", false, "", "", "a=1&k=XXX"},
      {"cookie", "cookie", "", false, "Cookie", "k=XXX", "a=1"},
      {"unknown", "body", "", false, "X-Pad", "", "a=1"},
      {"response header", "header", "", true, "X-Pad", "XXX", ""},
      {"response cookie", "cookie", "", true, "Set-Cookie", "k=XXX; Path=/", ""},
      {"response query adds nothing", "query", "", true, "Set-Cookie", "", ""},
  };
  Config cfg;
  for (const auto& c : cases) {
    if (c.response) {
      Header h;
      cfg.ApplyXPaddingToResponse(h, 3, c.placement, "k", "x-pad", c.url, "");
      EXPECT_EQ(h.Get(c.want_field), c.want_value) << c.what;
      // A response has no URL to extend, so the header must stay completely empty, not just lack
      // Set-Cookie.
      if (c.placement == "query") {
        EXPECT_TRUE(h.empty()) << c.what;
      }
      continue;
    }
    OutgoingRequest req = Outgoing("GET", URL::Make("h", "/p/"));
    req.url.raw_query = "a=1";
    cfg.ApplyXPaddingToRequest(req, 3, c.placement, "k", "x-pad", c.url, "");
    // An empty field name or query in a row means that it is not checked, not that it must be
    // empty.
    if (!c.want_field.empty()) {
      EXPECT_EQ(req.header.Get(c.want_field), c.want_value) << c.what;
    }
    if (!c.want_query.empty()) {
      EXPECT_EQ(req.url.raw_query, c.want_query) << c.what;
    }
  }
  // An empty value under "header" still sets the field; under "query" it adds nothing.
  Header h;
  cfg.ApplyXPaddingToHeader(&h, 0, "header", "k", "X-Pad", "", "");
  EXPECT_TRUE(h.Has("X-Pad"));
  OutgoingRequest req = Outgoing("GET", URL::Make("h", "/"));
  cfg.ApplyXPaddingToRequest(req, 0, "query", "k", "", "", "");
  EXPECT_EQ(req.url.raw_query, "");
}

// Covers where the server looks for padding and in which order, then which paddings it accepts.
// Without the obfs mode a Referer that parses settles the matter, even if it lacks the parameter;
// the request's own query is read when there is no Referer.
TEST(XhttpPadding, ExtractionOrderAndChecks) {
  struct Case {
    std::string what;
    bool obfs;
    std::string placement, target;
    httpserver::HeaderList header;
    std::string want;
  };
  // The search by configured key goes cookie, header, query. An empty cookie passes on to the
  // header. Under "queryInHeader" a header that is present but has no "k" ends the search with
  // nothing, although the query holds "k=Q". An unparsable Referer also leads into this search,
  // even with the mode off.
  const Case cases[] = {
      {"referer query", false, "", "/p", {{"Referer", "https://h/p/?x_padding=AAA"}}, "AAA"},
      {"own query without referer", false, "", "/p?x_padding=BB", {}, "BB"},
      {"referer without parameter wins over own query", false, "", "/p?x_padding=BB", {{"Referer", "https://h/p/"}}, ""},
      {"unparsable referer falls through to the obfs search", false, "header", "/p?k=Q",
       {{"Referer", "https://h/%zz?x_padding=A"}, {"X-Pad", "HDR"}}, "HDR"},
      {"cookie wins over header and query", true, "header", "/p?k=Q", {{"Cookie", "k=CK"}, {"X-Pad", "HDR"}}, "CK"},
      {"empty cookie falls to header", true, "header", "/p?k=Q", {{"Cookie", "k="}, {"X-Pad", "HDR"}}, "HDR"},
      {"header read as URL", true, "queryInHeader", "/p", {{"X-Pad", "https://h/?k=URLPAD"}}, "URLPAD"},
      {"header URL without key", true, "queryInHeader", "/p?k=Q", {{"X-Pad", "https://h/?z=1"}}, ""},
      {"query last", true, "header", "/p?k=Q", {}, "Q"},
      {"nothing", true, "header", "/p", {}, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.XPaddingKey = "k";
    cfg.XPaddingHeader = "X-Pad";
    cfg.XPaddingPlacement = c.placement;
    EXPECT_EQ(cfg.ExtractXPaddingFromRequest(Incoming("GET", c.target, c.header), c.obfs), c.want) << c.what;
  }

  struct Check {
    std::string padding;
    int64_t min, max;
    std::string method;
    bool want;
  };
  std::string tok100 = GenerateTokenishPaddingBase62(100);
  // Plain methods compare the number of characters with the exact limits, so 99 fails against 100.
  // "tokenish" compares the coded length and allows 2 bytes either way, matching the generator: 98
  // and 1002 pass for 100-1000, while 97 and 1003 fail. An empty padding is refused even with a
  // minimum of 0.
  const Check checks[] = {
      {"", 0, 10, "", false},
      {"XXXX", 4, 4, "", true},
      {"XXX", 4, 8, "", false},
      {std::string(9, 'X'), 4, 8, "repeat-x", false},
      {std::string(100, 'X'), 100, 1000, "", true},
      {std::string(99, 'X'), 100, 1000, "", false},
      {std::string(100, 'X'), 100, 1000, "tokenish", true},  // "X" codes to 8 bits
      {std::string(98, 'X'), 100, 1000, "tokenish", true},
      {std::string(97, 'X'), 100, 1000, "tokenish", false},
      {std::string(1002, 'X'), 100, 1000, "tokenish", true},
      {std::string(1003, 'X'), 100, 1000, "tokenish", false},
      {tok100, 100, 100, "tokenish", true},
      {std::string(500, 'X'), 0, 0, "", true},  // a maximum of 0 falls back to 100-1000
      {std::string(50, 'X'), 0, 0, "", false},
  };
  Config cfg;
  for (const auto& c : checks) {
    EXPECT_EQ(cfg.IsPaddingValid(c.padding, c.min, c.max, c.method), c.want)
        << c.padding.size() << " in " << c.min << "-" << c.max << " " << c.method;
  }
}

// Time and random draw are passed in, which makes the versions repeatable. A draw of 0 gives the
// newest version for that day, and a draw close to 1 the oldest: Chrome runs from 152 down to 149,
// Firefox from 156 to 154.
TEST(XhttpBrowser, VersionsOnAFixedDay) {
  const int64_t day = 1797206400;  // 2026-12-14 00:00 UTC
  // Just below 1, to reach the far end of the draw without using 1 itself.
  const double near_one = 0.99999999;
  EXPECT_EQ(ChromeVersionAt(day, 0), 152);
  EXPECT_EQ(ChromeVersionAt(day, near_one), 149);
  EXPECT_EQ(FirefoxVersionAt(day, 0), 156);
  EXPECT_EQ(FirefoxVersionAt(day, near_one), 154);
  EXPECT_EQ(CurlVersionAt(day, 0), "8.22.0");
  EXPECT_EQ(CurlVersionAt(day, near_one), "8.20.0");

  struct Case {
    std::string what;
    int64_t at;
    int year;
    double u;
    std::string want;
  };
  // Safari's version follows the date of its yearly major release. At midnight on the anchor day
  // it is 27.0, and an hour earlier still 26.6. With a draw of 0, 14 December is 82 days past the
  // anchor and gives 27.1; the late draw moves the anchor to 6 December, so the same day gives
  // 27.0.
  const Case cases[] = {
      {"2026-12-14", day, 2026, 0, "27.1"},
      {"2026-03-01", 1772323200, 2026, 0, "26.3"},
      {"anchor day", 1790121600, 2026, 0, "27.0"},                 // 2026-09-23 00:00
      {"an hour before the anchor", 1790118000, 2026, 0, "26.6"},  // 2026-09-22 23:00
      {"late lag moves the anchor", day, 2026, near_one, "27.0"},  // anchor 2026-12-06
      {"index capped", 1790118000, 2026, 0, "26.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafariVersionAt(c.at, c.year, c.u), c.want) << c.what;
}

// The brand list has a made-up entry whose name, version and position depend on the major version.
// It comes first for 144 and 145, but second for 146, and 145 also swaps the two real brands. A
// fixed list would therefore contradict the version in the user agent.
TEST(XhttpBrowser, Brands) {
  EXPECT_EQ(getGreasedChUa(144, "chrome"),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  EXPECT_EQ(getGreasedChUa(145, "chrome"),
            "\"Not:A-Brand\";v=\"99\", \"Google Chrome\";v=\"145\", \"Chromium\";v=\"145\"");
  EXPECT_EQ(getGreasedChUa(146, "edge"),
            "\"Chromium\";v=\"146\", \"Not-A.Brand\";v=\"24\", \"Microsoft Edge\";v=\"146\"");
  // The form before joining, one string per brand. For 150 the made-up entry is first and the
  // product brand last, the same order as for 144.
  auto items = getUngreasedChUa(150, "edge");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "\"Not;A=Brand\";v=\"8\"");
  EXPECT_EQ(items[2], "\"Microsoft Edge\";v=\"150\"");
}

// Checks the preset texts, then how they are merged into configured header fields.
TEST(XhttpBrowser, Masquerade) {
  const int64_t day = 1797206400;
  // All draws are 0, so the versions are the newest ones from the test above: 152, 156, 27.1 and
  // 8.22.0.
  BrowserPresets p = ComputeBrowserPresets(day, 2026, 0, 0, 0, 0);
  EXPECT_EQ(p.ChromeUA,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/152.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(p.EdgeUA, p.ChromeUA + "Edg/152.0.0.0");
  EXPECT_EQ(p.FirefoxUA, "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:156.0) Gecko/20100101 Firefox/156.0");
  EXPECT_EQ(p.SafariUA,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/27.1 "
            "Safari/605.1.15");
  EXPECT_EQ(p.CurlUA, "curl/8.22.0");

  struct Case {
    std::string what;
    Header::Fields in;
    Header::Fields want;  // exact names, in any order; "" = absent
  };
  const Case cases[] = {
      {"no user agent: chrome",
       {},
       {{"User-Agent", p.ChromeUA}, {"Sec-CH-UA", p.ChromeChUa}, {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Windows\""}, {"DNT", "1"}, {"Accept-Language", "en-US,en;q=0.9"},
        {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "same-origin"},
        {"Priority", "u=1, i"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}, {"Accept", "*/*"}}},
      {"firefox",
       {{"User-Agent", "firefox"}},
       {{"User-Agent", p.FirefoxUA}, {"Priority", "u=4"}, {"DNT", "1"}, {"Accept-Language", "en-US,en;q=0.5"},
        {"Sec-CH-UA", ""}}},
      {"Firefox unchanged",
       {{"User-Agent", "Firefox"}},
       {{"User-Agent", "Firefox"}, {"Priority", ""}, {"Sec-Fetch-Mode", ""}, {"Accept", ""}}},
      {"edge",
       {{"User-Agent", "edge"}},
       {{"User-Agent", p.EdgeUA}, {"Sec-CH-UA", p.EdgeChUa}, {"Priority", "u=1, i"}}},
      {"safari", {{"User-Agent", "safari"}}, {{"User-Agent", p.SafariUA}, {"Priority", "u=3, i"}, {"DNT", ""}}},
      {"curl", {{"User-Agent", "curl"}}, {{"User-Agent", p.CurlUA}, {"Priority", ""}, {"Accept", "*/*"}}},
      {"library default", {{"User-Agent", "library"}}, {{"User-Agent", ""}, {"Sec-Fetch-Site", "same-origin"}}},
      {"configured fields survive, fetch fields overwritten",
       {{"Accept", "text/html"}, {"Priority", "u=0"}, {"Sec-Fetch-Mode", "navigate"}, {"Pragma", "x"}},
       {{"Accept", "text/html"}, {"Priority", "u=0"}, {"Sec-Fetch-Mode", "cors"}, {"Pragma", "x"}}},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& [k, v] : c.in) h.Set(k, v);
    TryDefaultHeadersWith(h, p, "fetch");
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(h.Has(k)) << c.what << " " << k;
        continue;
      }
      // The names must be stored in the browser's spelling, such as "Sec-CH-UA" or "DNT". The
      // canonical form would be "Sec-Ch-Ua", so these fields have to bypass that conversion, and a
      // lookup by name alone might not notice.
      bool exact = false;
      for (const auto& [name, value] : h.fields()) {
        if (name == k) {
          exact = true;
          EXPECT_EQ(value, v) << c.what << " " << k;
        }
      }
      EXPECT_TRUE(exact) << c.what << ": no field stored as " << k;
    }
  }
  // The process presets are computed once.
  EXPECT_EQ(&Presets(), &Presets());
  EXPECT_EQ(Presets().ChromeUA, Presets().ChromeUA);
}

// Configured names are canonicalized and the user agent keyword is expanded in one step by
// GetRequestHeader.
TEST(XhttpLayout, BaseHeadersAreCanonicalAndMasqueraded) {
  Config cfg;
  cfg.Headers = {{"x-custom-thing", "1"}, {"user-agent", "curl"}};
  Header h = cfg.GetRequestHeader();
  bool canonical = false;
  for (const auto& f : h.fields()) canonical |= f.first == "X-Custom-Thing";
  EXPECT_TRUE(canonical);
  // The version depends on the day and the draw of the running process, so just the start of the
  // text is fixed.
  EXPECT_TRUE(h.Get("User-Agent").starts_with("curl/8.")) << h.Get("User-Agent");
  EXPECT_EQ(CanonicalHeaderKey("sec-ch-ua"), "Sec-Ch-Ua");
  EXPECT_EQ(CanonicalHeaderKey("X-SEQ"), "X-Seq");
}

// Pairs are split at ";" with or without a space after it, and the cookies of several fields are
// joined in order, whatever the case of the field name. An empty value is kept, and quotes are
// removed. A pair with a space in its name or a backslash in its value is dropped by itself,
// without losing its neighbours.
TEST(XhttpLayout, Cookies) {
  httpserver::HeaderList h = {{"Cookie", "a=1; b=\"two\";c=; bad name=3; d=x\\y"}, {"cookie", "e=5"}};
  auto c = ReadCookies(h);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "two"}, {"c", ""}, {"e", "5"}};
  EXPECT_EQ(c, want);
}

}  // namespace
}  // namespace engine::transport::xhttp
