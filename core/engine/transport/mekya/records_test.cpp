// The body records against hand-built bytes, the url normalisation and address rules, and the
// settings that are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/transport/mekya/records.h"
#include "core/engine/transport/mekya/roundtrip.h"

namespace engine::transport::mekya {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a body record by record, then feeds hand-made bodies through ParseBundles, through
// ReadPacketBundle over a plain reader, and through ReadPacketBundle over ExactReader, expecting
// the same records each way.
TEST(MekyaRecords, WriteAndParse) {
  std::vector<uint8_t> body;
  EXPECT_TRUE(WritePacketBundle(body, B("abc")));
  EXPECT_TRUE(WritePacketBundle(body, {}));
  std::vector<uint8_t> big(300, 0x7E);
  EXPECT_TRUE(WritePacketBundle(body, big));
  // The second record is empty and leaves just its zero length; 300 is 0x012C, so the high byte
  // comes first as 0x01, then 0x2C.
  std::vector<uint8_t> want = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x01, 0x2C};
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(body, want);

  // 65535 is the largest length two bytes hold; one more must leave the body untouched, since a
  // half-written record would shift the reading of those after it.
  std::vector<uint8_t> tooBig(65536, 1);
  const size_t before = body.size();
  auto r = WritePacketBundle(body, tooBig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "short buffer");
  EXPECT_EQ(body.size(), before) << "nothing written";
  std::vector<uint8_t> largest(65535, 2);
  std::vector<uint8_t> one;
  EXPECT_TRUE(WritePacketBundle(one, largest));
  EXPECT_EQ(one[0], 0xFF);
  EXPECT_EQ(one[1], 0xFF);

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::vector<std::string> records;
    std::string err;  // empty: whole
  };
  // Records ahead of the damage are still expected in the malformed cases, as parsing hands each
  // over before it looks at the next.
  const Case cases[] = {
      {"empty body", {}, {}, ""},
      {"two records", {0, 2, 'h', 'i', 0, 1, '!'}, {"hi", "!"}, ""},
      {"empty record", {0, 0}, {""}, ""},
      {"cut inside the data", {0, 2, 'h', 'i', 0, 5, 'a', 'b'}, {"hi"}, "unexpected EOF"},
      {"ends after a length field", {0, 1, 'x', 0, 4}, {"x"}, "EOF"},
      {"one byte of a length", {0, 1, 'x', 9}, {"x"}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    auto p = ParseBundles(c.body, [&](std::span<const uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
    EXPECT_EQ(got, c.records);
    if (c.err.empty()) {
      EXPECT_TRUE(p);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.err);
    }
    // The streamed reading sees the same records.
    size_t off = 0;
    ReadExactly read = [&](std::span<uint8_t> b) -> awaitable<Result<void>> {
      // Checked ahead of the size, so a zero-byte read at the end would also give ErrEOF; the
      // "empty record" case passes because ReadPacketBundle skips that read.
      if (off == c.body.size()) co_return ErrEOF;
      if (c.body.size() - off < b.size()) {
        off = c.body.size();
        co_return ErrUnexpectedEOF;
      }
      std::copy_n(c.body.begin() + long(off), b.size(), b.begin());
      off += b.size();
      co_return Ok();
    };
    std::vector<std::string> streamed;
    RunUntilComplete([&]() -> awaitable<void> {
      for (;;) {
        auto d = co_await ReadPacketBundle(read);
        // Just the records are compared here; the error that ends the loop is checked in the
        // ExactReader pass below.
        if (!d) break;
        streamed.emplace_back(d->begin(), d->end());
      }
    });
    EXPECT_EQ(streamed, c.records);
    // Through the buffered exact reader, over a body that arrives in pieces of 1 and 3 bytes.
    for (size_t piece : {size_t(1), size_t(3)}) {
      SCOPED_TRACE(piece);
      size_t at = 0;
      // Pieces of 1 byte split the length field itself. Pieces of 3 cut {0, 2, 'h', 'i', 0, 1,
      // '!'} into 0 2 h, then i 0 1, then !, so a record spans two source reads and the buffer
      // holds bytes of the next one.
      ExactReader er([&](std::span<uint8_t> b) -> awaitable<Result<size_t>> {
        if (at == c.body.size()) co_return ErrEOF;
        const size_t n = std::min({piece, b.size(), c.body.size() - at});
        std::copy_n(c.body.begin() + long(at), n, b.begin());
        at += n;
        co_return n;
      });
      // The function holds a pointer to er, which therefore has to outlive it.
      const ReadExactly exact = er.AsReadExactly();
      std::vector<std::string> pieces;
      Error last;
      RunUntilComplete([&]() -> awaitable<void> {
        for (;;) {
          auto d = co_await ReadPacketBundle(exact);
          if (!d) {
            last = d.error();
            break;
          }
          pieces.emplace_back(d->begin(), d->end());
        }
      });
      EXPECT_EQ(pieces, c.records);
      // A whole body ends in EOF at the next length field, where ParseBundles reports success; for
      // damaged bodies both give the same message.
      EXPECT_EQ(last.Message(), c.err.empty() ? "EOF" : c.err);
    }
  }
}

TEST(MekyaRecords, NormalizeURL) {
  struct Case {
    const char* in;
    const char* out;  // empty: refused with err
    const char* err;
  };
  // Accepted urls change in their scheme alone; port, query and IPv6 brackets come through as
  // written. A path without "//" and a bare port both count as a missing host.
  const Case cases[] = {
      {"https://example.com/mekya", "https://example.com/mekya", ""},
      {"//example.com:8443/p?q=1", "https://example.com:8443/p?q=1", ""},
      {"HTTPS://example.com/", "https://example.com/", ""},
      {"https://[::1]:443/", "https://[::1]:443/", ""},
      {"", "", "mekya: empty url"},
      {"http://example.com/", "", "mekya: unsupported url scheme \"http\""},
      {"wss://example.com/", "", "mekya: unsupported url scheme \"wss\""},
      {"/only/a/path", "", "mekya: empty url host"},
      {"https:///nohost", "", "mekya: empty url host"},
      {"https://:443/", "", "mekya: empty url host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeURL(c.in);
    if (*c.out) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(MekyaRecords, RoundTripAddress) {
  struct Case {
    const char* url;
    const char* addr;
    const char* path;
  };
  // The address gains port 443 where the url has none, and IPv6 brackets appear once although
  // SplitURL strips them before joining. The query stays in the path.
  const Case cases[] = {
      {"https://example.com/x", "example.com:443", "/x"},
      {"https://example.com:8443", "example.com:8443", "/"},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443", "/"},
      {"https://[2001:db8::1]:9000/a?b", "[2001:db8::1]:9000", "/a?b"},
      {"https://1.2.3.4:5/", "1.2.3.4:5", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = SplitURL(c.url);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->addr, c.addr);
    EXPECT_EQ(p->path, c.path);
  }
}

TEST(MekyaRecords, RefusedSettings) {
  struct Case {
    const char* name;
    Config cfg;
    std::string err;  // empty: accepted
  };
  // Starts from default settings, so a case differs from them just by what f changes.
  auto with = [](auto f) {
    Config c;
    f(c);
    return c;
  };
  // The default datagram is 1350 bytes, so 1352 is the smallest limit accepted and 1351 is one
  // short. A seed adds 12 bytes, which raises the need to 1364. A limit of -5 means none, so the
  // size comparison is skipped.
  const Case cases[] = {
      {"defaults", Config{}, ""},
      {"negative packet-writing-buffer", with([](Config& c) { c.PacketWritingBuffer = -1; }),
       "mekya: packet-writing-buffer -1 is negative"},
      {"request size below a datagram", with([](Config& c) { c.MaxRequestSize = 1351; }),
       "mekya: max-request-size 1351 cannot hold a datagram of 1350 bytes and its length"},
      {"request size of a datagram and its length", with([](Config& c) { c.MaxRequestSize = 1352; }), ""},
      {"seeded datagram carries its nonce", with([](Config& c) {
         c.MaxRequestSize = 1352;
         c.KCP.Seed = "s";
       }),
       "mekya: max-request-size 1352 cannot hold a datagram of 1362 bytes and its length"},
      {"no limit", with([](Config& c) { c.MaxRequestSize = -5; }), ""},
      {"tti above 1000", with([](Config& c) { c.KCP.TTI = 2000; }), "mkcp: tti 2000 is above 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.cfg.Check();
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace engine::transport::mekya
