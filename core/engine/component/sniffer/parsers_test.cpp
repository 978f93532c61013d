/*
 * Tests the TLS and HTTP parsers on byte strings built in memory, without sockets. Builders such
 * as H2 and HeaderBlock turn a short description into wire bytes, tables pair those bytes with a
 * Want, and Check compares the parser's answer with it. Three answers are told apart throughout: a
 * name, an error that carries the length to wait for, and an error that ends the attempt.
 * CheckPrefixes cuts a valid message at every byte to show that waiting makes progress. The last
 * test damages valid messages with a repeatable random sequence and asks less of the answers.
 */
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/component/sniffer/testutil_test.h"

namespace engine::component::sniffer {
namespace {

using testutil::Bytes;
using testutil::Str;

// One expected outcome: a name, a length to wait for, or an error.
struct Want {
  std::string host;
  // Zero means that no length is expected, so the want is for a name unless err is set.
  size_t need = 0;
  Error err;
};
Want Host(std::string h) { return {std::move(h), 0, {}}; }
// n must not be 0: Check would take such a want for a name and expect an empty host.
Want Need(size_t n) { return {"", n, {}}; }
Want Fail(Error e) { return {"", 0, std::move(e)}; }

// Looks at err first, then need, and otherwise compares the name, so an empty host is still an
// expected success. A failed ASSERT leaves this function but not the test that called it, so the
// remaining table rows still run.
void Check(const Result<std::string>& got, const Want& want, const std::string& what) {
  if (want.err) {
    ASSERT_FALSE(got.has_value()) << what << " gave " << *got;
    EXPECT_TRUE(Is(got.error(), want.err)) << what << ": " << got.error().Message();
    // A refusal must not carry a length, or a caller would keep waiting for bytes that cannot
    // change the answer.
    EXPECT_FALSE(NeedLength(got.error())) << what << ": " << got.error().Message();
  } else if (want.need) {
    ASSERT_FALSE(got.has_value()) << what << " gave " << *got;
    EXPECT_EQ(NeedLength(got.error()), want.need) << what << ": " << got.error().Message();
  } else {
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().Message();
    EXPECT_EQ(*got, want.host) << what;
  }
}

// Every prefix of a complete message either asks for more than it holds (never more than the
// whole message) or already gives the name; the whole message gives the name.
void CheckPrefixes(const constant::sniffer::Sniffer& s, const Bytes& whole, const std::string& host) {
  // Both ends are included: the empty prefix must ask for at least one byte, and at the full
  // length the two bounds below contradict each other, so a wait there fails the test.
  for (size_t n = 0; n <= whole.size(); n++) {
    auto got = s.SniffData(std::span(whole).first(n));
    if (got) {
      EXPECT_EQ(*got, host) << "prefix " << n;
      continue;
    }
    auto need = NeedLength(got.error());
    ASSERT_TRUE(need) << "prefix " << n << ": " << got.error().Message();
    // Asking for n bytes or fewer would leave a caller waiting for data it already holds.
    EXPECT_GT(*need, n) << "prefix " << n;
    EXPECT_LE(*need, whole.size()) << "prefix " << n;
  }
  Check(s.SniffData(whole), Host(host), "whole");
}

TEST(TLSSniffer, ClientHellos) {
  using testutil::ClientHello;
  using testutil::Records;
  Bytes hello512 = ClientHello("a.example", {.padding = 512 - 110});
  Bytes records512 = Records(hello512);
  Bytes with_dot = Records(ClientHello("example.com."));
  // The same hello under record type 23 instead of the handshake type 22, so the record header
  // alone decides.
  Bytes bad_type = Records(ClientHello("example.com"), 16384, 23);
  struct Case {
    const char* name;
    Bytes data;
    Want want;
  };
  // Rows near a limit: a record header has 5 bytes, so 3 of them give Need(5), and 0x4001 is
  // 16385, one more than the 16384 a plaintext record may hold. A missing server_name is an error,
  // while a present but empty one is a successful empty name. The Need(0) of the partial record is
  // not used, as the loop handles that row itself.
  const Case cases[] = {
      {"capitals kept", Records(ClientHello("WWW.Example.COM")), Host("WWW.Example.COM")},
      {"three header bytes", Bytes{22, 3, 1}, Need(5)},
      {"partial record", Bytes(records512.begin(), records512.begin() + 205), Need(0)},
      {"trailing dot", with_dot, Fail(ErrNotClientHello)},
      {"no server_name", Records(ClientHello("", {.sni = false})), Fail(ErrNotTLS)},
      {"empty host_name", Records(ClientHello("")), Host("")},
      {"other name type only", Records(ClientHello("x.example", {.name_type = 1})), Fail(ErrNotTLS)},
      {"two records", Records(ClientHello("two.example.org", {.padding = 300}), 200), Host("two.example.org")},
      {"application data", bad_type, Fail(ErrNotTLS)},
      {"major version 2", Bytes{22, 2, 0, 0, 5, 1, 0, 0, 1, 0}, Fail(ErrNotTLS)},
      {"empty record", Bytes{22, 3, 3, 0, 0}, Fail(ErrNotClientHello)},
      {"oversized record", Bytes{22, 3, 3, 0x40, 0x01}, Fail(ErrNotTLS)},
      {"server hello", Records(Bytes{2, 0, 0, 40}), Fail(ErrNotClientHello)},
  };
  TLSSniffer s({});
  for (const auto& c : cases) {
    auto got = s.SniffData(c.data);
    if (std::string(c.name) == "partial record") {
      // Waits for more, but never past the end of the announced record.
      ASSERT_FALSE(got.has_value());
      auto need = NeedLength(got.error());
      ASSERT_TRUE(need);
      EXPECT_GT(*need, 205u);
      // The limit is the 5-byte record header plus the whole hello, which is the end of the single
      // record.
      EXPECT_LE(*need, 5u + hello512.size());
      continue;
    }
    Check(got, c.want, c.name);
  }
}

TEST(TLSSniffer, PrefixesAskForWhatIsMissing) {
  TLSSniffer s({});
  CheckPrefixes(s, testutil::Records(testutil::ClientHello("prefix.example.com")), "prefix.example.com");
  // With 256-byte records the hello is split, so cuts also fall inside later record headers and
  // the lengths asked for must count those headers.
  CheckPrefixes(s, testutil::Records(testutil::ClientHello("multi.example.com", {.padding = 900}), 256),
                "multi.example.com");
}

TEST(TLSSniffer, StructuralFaultsBeforeMissingBytes) {
  // The session id runs past the announced message end: refused, although bytes are missing.
  Bytes hello = testutil::ClientHello("x.example");
  // Of the message, 50 bytes are kept while the length field says 56, so with its 4-byte header it
  // claims to end at 60. The session id starts at byte 39, after the type, length, version, random
  // and its own length byte, so an id of more than 21 bytes passes that end.
  hello.resize(50);
  hello[1] = 0;
  hello[2] = 0;
  hello[3] = 56;
  auto got = ReadClientHello(hello);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrNotClientHello)) << got.error().Message();
  // A session id longer than 32 bytes.
  Bytes sid = testutil::ClientHello("x.example");
  // Byte 38 is the session id's length: 4 header bytes, 2 of version and 32 of random come before
  // it.
  sid[38] = 33;
  Check(ReadClientHello(sid), Fail(ErrNotClientHello), "session id");
  Check(ReadClientHello({}), Need(1), "empty");
}

TEST(HTTPSniffer, HTTP1) {
  struct Case {
    const char* data;
    Want want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.com:8080\r\n\r\n", Host("example.com")},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nHOST:  WWW.Example.COM.  \r\n\r\n", Host("www.example.com")},
      {"get /a HTTP/1.1\r\nhost: lower.example\r\n", Host("lower.example")},
      {"GET http://user:pw@Www.Example.org:8080/path?q=1 HTTP/1.1\r\n", Host("www.example.org")},
      {"CONNECT Proxy.Example:443 HTTP/1.1\r\n", Host("proxy.example")},
      {"GET http://10.0.0.1/ HTTP/1.1\r\nHost: named.example\r\n\r\n", Host("named.example")},
      {"GE", Need(3)},
      {"", Need(1)},
      {"FOO / HTTP/1.1\r\n", Fail(ErrNotHTTP)},
      {"GETX / HTTP/1.1\r\n", Fail(ErrNotHTTP)},
      {"HELLO", Fail(ErrNotHTTP)},
      {"GET /index.html HTTP/1.1", Need(25)},
      {"GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n", Fail(ErrHostIsIP)},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", Fail(ErrHostIsIP)},
      {"GET / HTTP/1\r\n", Fail(ErrNoClue)},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", Fail(ErrNoClue)},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", Need(30)},
      {"GET / HTTP/1.1\r\nHost: ...\r\n\r\n", Fail(ErrNoClue)},
      {"GET  HTTP/1.1 x\r\n", Fail(ErrNoClue)},
      {"PRI * HTTP/2.0\r\n\r\nSM", Need(21)},
  };
  HTTPSniffer s({});
  for (const auto& c : cases) Check(s.SniffData(Str(c.data)), c.want, c.data);
}

// One frame before encoding. The length is not a field, since H2 takes it from the payload. In the
// tables type 1 is HEADERS, 4 SETTINGS, 8 WINDOW_UPDATE and 9 CONTINUATION; on HEADERS, flag 4
// ends the header block, 8 marks padding and 0x20 priority.
struct H2Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  Bytes payload;
};

// Writes the 24-byte client preface, then for each frame a 9-byte header (length 3, type 1, flags
// 1, stream 4) and its payload. No order or validity is enforced, so the tests can build broken
// sequences.
Bytes H2(const std::vector<H2Frame>& frames) {
  Bytes out = Str("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  for (const auto& f : frames) {
    testutil::Put24(out, f.payload.size());
    out.push_back(f.type);
    out.push_back(f.flags);
    testutil::Put16(out, f.stream >> 16);
    testutil::Put16(out, f.stream & 0xffff);
    out.insert(out.end(), f.payload.begin(), f.payload.end());
  }
  return out;
}

// A header block as a real HPACK encoder writes it.
Bytes HeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  nghttp2_hd_deflater* d = nullptr;
  // A new encoder for each block starts with an empty dynamic table, so a block can be decoded
  // without any earlier one.
  nghttp2_hd_deflate_new(&d, 4096);
  std::vector<nghttp2_nv> nv;
  for (const auto& [k, v] : fields) {
    // The entries point into the strings of fields, which therefore must outlive the deflate call;
    // nghttp2's struct takes non-const pointers, hence the casts.
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  Bytes out(nghttp2_hd_deflate_bound(d, nv.data(), nv.size()));
  auto n = nghttp2_hd_deflate_hd(d, out.data(), out.size(), nv.data(), nv.size());
  nghttp2_hd_deflate_del(d);
  // The bound is an upper limit, so the unused tail is cut off; left in, it would be read as more
  // header fields.
  out.resize(n);
  return out;
}

TEST(HTTPSniffer, HTTP2) {
  // Twelve bytes make two settings of 6 bytes each; the "settings length" row uses 5, which is not
  // a multiple of 6.
  const H2Frame settings{4, 0, 0, Bytes(12, 0)};
  const H2Frame window_update{8, 0, 0, {0, 0, 0x10, 0}};
  Bytes block = HeaderBlock(
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "Media.Example.NET:8443"}, {":path", "/"}});
  Bytes host_block = HeaderBlock({{":method", "GET"}, {":path", "/"}, {"host", "Host.Example"}});
  Bytes no_host = HeaderBlock({{":method", "GET"}, {":path", "/"}});
  Bytes padded = {3};  // pad length
  padded.insert(padded.end(), {0x80, 0, 0, 0, 15});  // priority: exclusive, depends on 0, weight 15
  padded.insert(padded.end(), block.begin(), block.end());
  // Three bytes, to match the pad length written first.
  padded.insert(padded.end(), 3, 0);
  // Splits the block between HEADERS and CONTINUATION without regard to field borders, so the
  // parts must be joined before decoding.
  const size_t cut = block.size() / 2;
  struct Case {
    const char* name;
    Bytes data;
    Want want;
  };
  // Each failing row breaks one rule: SETTINGS without ACK must come first, on stream 0; HEADERS
  // needs a stream; and an unfinished header block may be followed by nothing but its
  // CONTINUATION. In "pad too long" the pad length is 9 with 2 bytes left, and 16385 is one above
  // the default frame limit. Need(33) is the 24-byte preface plus one 9-byte frame header.
  const Case cases[] = {
      {"authority after window update", H2({settings, window_update, {1, 4, 1, block}}), Host("media.example.net")},
      {"host field", H2({settings, {1, 4, 3, host_block}}), Host("host.example")},
      {"padded with priority", H2({settings, {1, 4 | 8 | 0x20, 1, padded}}), Host("media.example.net")},
      {"continuation", H2({settings, {1, 0, 1, Bytes(block.begin(), block.begin() + cut)},
                           {9, 4, 1, Bytes(block.begin() + cut, block.end())}}),
       Host("media.example.net")},
      {"headers first", H2({{1, 4, 1, block}}), Fail(ErrNoClue)},
      {"settings ack first", H2({{4, 1, 0, {}}, {1, 4, 1, block}}), Fail(ErrNoClue)},
      {"settings on a stream", H2({{4, 0, 1, {}}}), Fail(ErrNoClue)},
      {"settings length", H2({{4, 0, 0, Bytes(5, 0)}}), Fail(ErrNoClue)},
      {"headers on stream 0", H2({settings, {1, 4, 0, block}}), Fail(ErrNoClue)},
      {"lone continuation", H2({settings, {9, 4, 1, block}}), Fail(ErrNoClue)},
      {"interleaved frame", H2({settings, {1, 0, 1, Bytes(block.begin(), block.begin() + cut)}, window_update}),
       Fail(ErrNoClue)},
      {"no host in block", H2({settings, {1, 4, 1, no_host}}), Fail(ErrNoClue)},
      {"pad too long", H2({settings, {1, 4 | 8, 1, {9, 1, 2}}}), Fail(ErrNoClue)},
      {"frame too large", H2({settings, {0, 0, 1, Bytes(16385, 0)}}), Fail(ErrNoClue)},
      {"preface only", H2({}), Need(33)},
      {"bad hpack", H2({settings, {1, 4, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}}), Fail(ErrNoClue)},
  };
  HTTPSniffer s({});
  for (const auto& c : cases) Check(s.SniffData(c.data), c.want, c.name);
  CheckPrefixes(s, H2({settings, window_update, {1, 4, 1, block}}), "media.example.net");
  CheckPrefixes(s, H2({settings, {1, 4 | 8 | 0x20, 1, padded}}), "media.example.net");
}

TEST(HTTPSniffer, MethodsAndHosts) {
  using internal::isHTTPMethod;
  using internal::isHTTPMethodPrefix;
  EXPECT_TRUE(isHTTPMethod("options"));
  EXPECT_TRUE(isHTTPMethod("TRACE"));
  EXPECT_FALSE(isHTTPMethod("TRAC"));
  EXPECT_TRUE(isHTTPMethodPrefix("pat"));
  // Nothing read yet still counts as a possible method, which fits the Need(1) expected for empty
  // input.
  EXPECT_TRUE(isHTTPMethodPrefix(""));
  EXPECT_FALSE(isHTTPMethodPrefix("PATCHY"));
  struct Case {
    const char* in;
    Want want;
  };
  // A single colon separates a port, but "a:b:c" has two and is kept whole. An IPv6 address with a
  // zone still counts as an address.
  const Case cases[] = {
      {"Example.COM:80", Host("example.com")},
      {"[Example.com]", Host("example.com")},
      {"example.com..", Host("example.com")},
      {"a:b:c", Host("a:b:c")},
      {"fe80::1%eth0", Fail(ErrHostIsIP)},
      {"", Fail(ErrNoClue)},
  };
  for (const auto& c : cases) Check(internal::parseHost(c.in), c.want, c.in);
}

TEST(Sniffers, Kinds) {
  struct Case {
    Type kind;
    constant::NetWork network;
    uint16_t default_port;
  };
  for (const auto& c : {Case{Type::TLS, constant::NetWork::TCP, 443}, Case{Type::HTTP, constant::NetWork::TCP, 80},
                        Case{Type::QUIC, constant::NetWork::UDP, 443}}) {
    auto s = NewSniffer(c.kind, true, {});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->SupportNetwork(), c.network);
    EXPECT_TRUE((*s)->SupportPort(c.default_port));
    EXPECT_FALSE((*s)->SupportPort(8080));
    // Given ranges replace the default port rather than add to it. Both ends belong to a range, so
    // {9000, 9000} is a single port.
    auto ranged = NewSniffer(c.kind, false, {{8000, 8080}, {9000, 9000}});
    EXPECT_TRUE((*ranged)->SupportPort(8000));
    EXPECT_TRUE((*ranged)->SupportPort(8080));
    EXPECT_TRUE((*ranged)->SupportPort(9000));
    EXPECT_FALSE((*ranged)->SupportPort(8081));
    EXPECT_FALSE((*ranged)->SupportPort(c.default_port));
  }
  auto quic = NewSniffer(Type::QUIC, false, {});
  // QUIC names are not read from a plain byte string, so this call is refused whatever the data.
  auto r = (*quic)->SniffData(Str("anything"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrorUnsupportedSniffer);
  auto unknown = NewSniffer(static_cast<Type>(7), false, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unsupported sniffer");
  EXPECT_EQ(constant::sniffer::ToString(static_cast<Type>(7)), "Unknown");
  EXPECT_EQ(errNeedAtLeastData(39).Message(), "not enough information for making a decision, need at least length: 39");
  BaseSniffer base({}, constant::NetWork::ALLNet);
  EXPECT_EQ(base.SniffData({}).error().Message(), "TODO");
  // With no ranges the base class accepts a port that is no protocol's default here, whereas the
  // sniffers above fall back to theirs.
  EXPECT_TRUE(base.SupportPort(1));
}

}  // namespace
}  // namespace engine::component::sniffer

namespace engine::component::sniffer {
namespace {

// Damaged and cut copies of valid first flights: every answer is a name, a wait for more than
// was given, or an error, and no parser reads outside what it was given (the sanitizers watch).
TEST(Sniffers, DamagedInput) {
  const std::vector<Bytes> seeds = {
      testutil::Records(testutil::ClientHello("damage.example.com", {.padding = 700}), 300),
      H2({{4, 0, 0, Bytes(6, 0)}, {1, 4, 1, HeaderBlock({{":method", "GET"}, {":authority", "h2.example"}})}}),
      Str("GET http://a.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n"),
  };
  TLSSniffer tls({});
  HTTPSniffer http({});
  // A fixed start makes each run damage the seeds in the same way, so a reported round can be
  // repeated. It must not be zero, because the shifts and XORs below would then give zero for
  // ever.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; round++) {
      Bytes b = seed;
      const int edits = 1 + static_cast<int>(next() % 4);
      // Edits come before the cut because b is surely not empty here; after it the size could be 0
      // and the remainder undefined. An edit may land in the part that is then cut off.
      for (int e = 0; e < edits; e++) b[next() % b.size()] = static_cast<uint8_t>(next());
      // The + 1 lets the new length be anything from 0 to the full size, so some copies stay
      // uncut.
      b.resize(next() % (b.size() + 1));
      // The casts give both pointers one type, which the braced list needs for its element type to
      // be deduced.
      for (const constant::sniffer::Sniffer* s : {static_cast<const constant::sniffer::Sniffer*>(&tls),
                                                  static_cast<const constant::sniffer::Sniffer*>(&http)}) {
        auto got = s->SniffData(b);
        // A name is accepted whatever it is, since an edit may have changed it to another valid
        // one.
        if (got) continue;
        if (auto need = NeedLength(got.error())) {
          EXPECT_GT(*need, b.size()) << s->Protocol() << " round " << round;
        }
      }
      // The handshake parser gets the same bytes directly, without the record layer being removed
      // first, so a refusal is as good as a name; a wait must still ask for more than it was
      // given.
      auto hello = ReadClientHello(b);
      if (!hello) {
        if (auto need = NeedLength(hello.error())) {
          EXPECT_GT(*need, b.size());
        }
      }
    }
  }
}

}  // namespace
}  // namespace engine::component::sniffer
