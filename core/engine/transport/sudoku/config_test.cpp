/*
 * Tests the settings checks, the normalizers, the key-to-seed derivation, the table lists and the
 * address codec, mostly with tables of input and expected text. Failed results are compared by
 * their exact message, so rewording an error in the tested code breaks rows here. Test keys come
 * from ScalarHex, which makes the same scalar for the same number on each run, and LogCapture
 * collects log lines for the one test about the key warning. Addresses go through both decoders,
 * the one over a byte span and the one over a connection.
 */
#include "core/engine/transport/sudoku/config.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <functional>
#include <mutex>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/sudoku/crypto/record.h"

namespace engine::transport::sudoku {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

// Built on the first call and shared by later ones. The Result is dereferenced unchecked, which
// relies on these fixed arguments being accepted.
TablePtr OneTable() {
  static TablePtr t = *obfs::NewTableWithCustom("config key", "prefer_entropy", "");
  return t;
}

// The baseline that Validate accepts; each row then changes it. Rows rely on its padding of 10 to
// 30: raising only the minimum to 40 gives "padding-max (30) must be >= padding-min (40)".
ProtocolConfig Valid() {
  ProtocolConfig c;
  c.Table = OneTable();
  c.Key = "k";
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  return c;
}

TEST(SudokuSettings, Validate) {
  struct Case {
    std::string name;
    std::function<void(ProtocolConfig&)> change;
    std::string want;
  };
  // Some rows break two settings at once to pin the order of the checks: "no table" also clears
  // the key, yet the table message must come out. The list with two null entries must name index
  // 1, the first of them. An empty expected text means the config is valid.
  const Case cases[] = {
      {"valid", [](ProtocolConfig&) {}, ""},
      {"no table", [](ProtocolConfig& c) { c.Table = nullptr; c.Key = ""; }, "table cannot be nil (or provide tables)"},
      {"tables win", [](ProtocolConfig& c) { c.Table = nullptr; c.Tables = {OneTable()}; }, ""},
      {"empty entry", [](ProtocolConfig& c) { c.Tables = {OneTable(), nullptr, nullptr}; }, "tables[1] cannot be nil"},
      {"no key", [](ProtocolConfig& c) { c.Key = ""; c.AEADMethod = "x"; }, "key cannot be empty"},
      {"blank key passes", [](ProtocolConfig& c) { c.Key = " "; }, ""},
      {"empty method",
       [](ProtocolConfig& c) { c.AEADMethod = ""; },
       "invalid aead-method: , must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"upper method",
       [](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"none", [](ProtocolConfig& c) { c.AEADMethod = "none"; }, ""},
      {"min low", [](ProtocolConfig& c) { c.PaddingMin = -1; c.PaddingMax = 200; }, "padding-min must be between 0 and 100, got -1"},
      {"max high", [](ProtocolConfig& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {"max below min", [](ProtocolConfig& c) { c.PaddingMin = 40; }, "padding-max (30) must be >= padding-min (40)"},
      {"timeout", [](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; c.HTTPMaskMode = "x"; }, "handshake-timeout must be >= 0, got -1"},
      {"mode",
       [](ProtocolConfig& c) { c.HTTPMaskMode = "tunnel"; },
       "invalid http-mask-mode: tunnel, must be one of: legacy, stream, poll, auto, ws"},
      {"mode case", [](ProtocolConfig& c) { c.HTTPMaskMode = " WS "; }, ""},
      {"root", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/api/"; }, ""},
      {"root two", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; }, "invalid http-mask-path-root: must be a single path segment"},
      {"root slash", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/"; }, "invalid http-mask-path-root: must be a single path segment"},
      {"root dot", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; }, "invalid http-mask-path-root: contains invalid character '.'"},
      {"root chars", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = " A-z_09 "; }, ""},
      {"mux", [](ProtocolConfig& c) { c.Multiplex = "yes"; c.HTTPMaskMultiplex = "no"; }, "invalid multiplex: \"yes\", must be one of: off, auto, on"},
      {"mask mux", [](ProtocolConfig& c) { c.HTTPMaskMultiplex = "no"; }, "invalid http-mask-multiplex: \"no\", must be one of: off, auto, on"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change out of the next.
    ProtocolConfig cfg = Valid();
    c.change(cfg);
    auto r = cfg.Validate();
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.name;
  }
  // The baseline has neither address, so filling them one at a time brings out the two client
  // checks in order.
  ProtocolConfig client = Valid();
  EXPECT_EQ(client.ValidateClient().error().Message(), "server address cannot be empty");
  client.ServerAddress = "1.2.3.4:443";
  EXPECT_EQ(client.ValidateClient().error().Message(), "target address cannot be empty");
  client.TargetAddress = "example.com:80";
  EXPECT_TRUE(client.ValidateClient());
}

TEST(SudokuSettings, ModesAndTableTypes) {
  struct Mux {
    std::string mux, mask, want;
  };
  // The mask value is looked at first: "off" with " ON " gives "on", and a blank mask leaves the
  // choice to the other setting. The pair "on" and "bogus" gives "off", which shows that an
  // invalid mask value does not fall back to the valid one.
  for (const Mux& m : {Mux{"off", " ON ", "on"}, Mux{"Auto", "  ", "auto"}, Mux{"", "", "off"}, Mux{"on", "", "on"},
                       Mux{"on", "bogus", "off"}, Mux{"bogus", "", "off"}}) {
    ProtocolConfig c;
    c.Multiplex = m.mux;
    c.HTTPMaskMultiplex = m.mask;
    EXPECT_EQ(c.MultiplexMode(), m.want) << m.mux << "/" << m.mask;
  }
  const std::string bad = "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii";
  struct Type {
    std::string in, want;
  };
  // Besides the four names in the message, some other spellings are accepted: empty text means
  // prefer_entropy, and "ascii" or "UP_ASCII_DOWN_ASCII" means prefer_ascii. "up_ascii" names one
  // direction only and is refused.
  for (const Type& t : {Type{"", "prefer_entropy"}, Type{"UP_ASCII_DOWN_ASCII", "prefer_ascii"},
                        Type{" up_ascii_down_entropy ", "up_ascii_down_entropy"}, Type{"ascii", "prefer_ascii"},
                        Type{"up_ascii", bad}, Type{"base64", bad}}) {
    auto r = NormalizeTableType(t.in);
    EXPECT_EQ(r ? *r : r.error().Message(), t.want) << t.in;
  }
}

// Hashes a numbered text with SHA-512 and reduces the 64 bytes modulo the group order, which gives
// a canonical 32-byte scalar. The tests start their numbers at different offsets (0, 1000, 5000,
// 7000, 8000, 9000) so that they work on different keys.
std::string ScalarHex(int i) {
  uint8_t wide[64], s[32];
  const std::string text = "scalar " + std::to_string(i);
  SHA512(reinterpret_cast<const uint8_t*>(text.data()), text.size(), wide);
  crypto_core_ed25519_scalar_reduce(s, wide);
  return crypto::EncodeHex(s);
}

TEST(SudokuSeed, PrivateAndPublicKeysAgree) {
  // Private scalars: the seed is their public point, and the server given that point agrees.
  int derived = 0;
  for (int i = 0; i < 64; ++i) {
    const std::string priv = ScalarHex(i);
    const auto raw = *crypto::DecodeHex(priv);
    // Such a scalar would be taken as a public point and come back unchanged, so the comparisons
    // below do not apply to it.
    if (crypto_core_ed25519_is_valid_point(raw.data()) == 1) continue;
    // Of 64 scalars about 64 / 16 = 4 should be skipped, leaving 60. The limit of 54 checked after
    // the loop leaves room for ten skips, and would fail if half of the scalars were taken for
    // points.
    ++derived;
    const std::string pub = crypto::EncodePoint(*crypto::RecoverPublicKey(priv));
    EXPECT_EQ(ClientAEADSeed("  " + priv + " "), pub) << priv;
    EXPECT_EQ(ServerAEADSeed(pub), pub);
    std::string upper = pub;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case hex decodes to the same bytes and is encoded again, so the spelling of a point
    // does not change the seed.
    EXPECT_EQ(ServerAEADSeed(upper), pub);
    // The split form r, k with r + k = the scalar gives the same seed.
    uint8_t r[32], k[32];
    const auto r_hex = ScalarHex(1000 + i);
    // The temporary Result lives until the end of this statement, so its iterator stays valid
    // while the bytes are copied.
    std::copy_n(crypto::DecodeHex(r_hex)->begin(), 32, r);
    // k = scalar - r modulo the group order, so the two halves add up to the scalar again.
    crypto_core_ed25519_scalar_sub(k, raw.data(), r);
    EXPECT_EQ(ClientAEADSeed(r_hex + crypto::EncodeHex(k)), pub);
  }
  // A decodable encoding is not enough to be taken as a point: only about one scalar in
  // sixteen is also a point of the prime-order group.
  EXPECT_GE(derived, 54);

  // A point whose bytes are also a canonical scalar is taken as the point; its split form
  // (the scalar and 32 zero bytes) is the way to use it as a private key.
  std::string both;
  // The group order is a little over 2^252, so about one 32-byte encoding in sixteen is below it
  // and the search ends after a few tries.
  for (int i = 1; both.empty(); ++i) {
    const auto p = *crypto::RecoverPublicKey(ScalarHex(5000 + i));
    if (crypto::IsCanonicalScalar(p)) both = crypto::EncodePoint(p);
  }
  EXPECT_EQ(ClientAEADSeed(both), both);
  const std::string split = both + std::string(64, '0');
  // At 64 bytes the key skips the point test, which takes 32 bytes only. Its halves add up to both
  // + 0, so the seed is the public point of that scalar and differs from both itself.
  EXPECT_EQ(ClientAEADSeed(split), crypto::EncodePoint(*crypto::RecoverPublicKey(both)));
  EXPECT_NE(ClientAEADSeed(split), both);

  struct Text {
    std::string key, want;
  };
  // These keys come back as trimmed text for different reasons: 63 hex digits are no whole number
  // of bytes, "abcd" decodes to two bytes, which is no key size, and "my key" is not hex.
  for (const Text& t : {Text{"", ""}, Text{"   ", ""}, Text{"  my key ", "my key"},
                        Text{std::string(63, 'a'), std::string(63, 'a')},
                        Text{std::string(64, 'f'), std::string(64, 'f')},  // no point, no canonical scalar
                        Text{"abcd", "abcd"}}) {
    EXPECT_EQ(ClientAEADSeed(t.key), t.want) << t.key;
  }
}

// The console lines logged while it lives.
class LogCapture {
 public:
  // The info level lets warnings through. The writer gets this object's address, so the object has
  // to stay where it is until the destructor removes the writer.
  LogCapture() {
    log::SetLevel(log::LogLevel::kInfo);
    log::SetConsoleWriter(&LogCapture::Write, this);
  }
  // Without this, a later log line would be written through a pointer to a destroyed object.
  ~LogCapture() { log::SetConsoleWriter(nullptr, nullptr); }
  // Empties the list as it returns it, so each case counts only the lines logged since the
  // previous call.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }

 private:
  // The writer is a plain function with an argument pointer, so the object comes back through arg.
  // The lock is the one Take uses, which lets a line be logged on another thread.
  static void Write(void* arg, std::string_view line) {
    auto* self = static_cast<LogCapture*>(arg);
    std::lock_guard l(self->mu_);
    // Stores a copy of the text, so nothing here depends on how long the caller's view stays
    // valid.
    self->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A key that reads both as a point and as a private scalar is used as the point, with one
// warning that names the split form and does not show the key; other keys log nothing.
TEST(SudokuSeed, AmbiguousKeyWarnsOnce) {
  std::string both;
  for (int i = 1; both.empty(); ++i) {
    const auto p = *crypto::RecoverPublicKey(ScalarHex(7000 + i));
    if (crypto::IsCanonicalScalar(p)) both = crypto::EncodePoint(p);
  }
  std::string priv;
  // Looks for a scalar whose bytes are no valid point, so that it is treated as a private key and
  // must not warn.
  for (int i = 1; priv.empty(); ++i) {
    const std::string s = ScalarHex(8000 + i);
    if (crypto_core_ed25519_is_valid_point(crypto::DecodeHex(s)->data()) != 1) priv = s;
  }
  std::string point_only;  // a point whose bytes are no canonical scalar
  for (int i = 1; point_only.empty(); ++i) {
    const auto p = *crypto::RecoverPublicKey(ScalarHex(9000 + i));
    if (!crypto::IsCanonicalScalar(p)) point_only = crypto::EncodePoint(p);
  }
  // Starts after the key search, so the captured lines come from the cases below.
  LogCapture capture;
  struct Case {
    std::string key;
    size_t warnings;
  };
  // Blanks around the ambiguous key do not hide it from the check. Its split form must stay
  // silent, because 64 bytes are never tested as a point.
  for (const Case& c : {Case{both, 1}, Case{"  " + both + " ", 1}, Case{priv, 0}, Case{point_only, 0},
                        Case{both + std::string(64, '0'), 0}, Case{"plain text", 0}}) {
    (void)ClientAEADSeed(c.key);
    const auto lines = capture.Take();
    ASSERT_EQ(lines.size(), c.warnings) << c.key;
    for (const std::string& l : lines) {
      EXPECT_NE(l.find("64-byte split form"), std::string::npos) << l;
      EXPECT_EQ(l.find(both), std::string::npos) << "the key stays out of the log";
      // Looking for the whole key would miss a shortened one, so its first 16 hex digits are
      // searched for as well.
      EXPECT_EQ(l.find(both.substr(0, 16)), std::string::npos) << "the key stays out of the log";
    }
  }
}

TEST(SudokuSeed, TableLists) {
  auto client = NewTablesWithCustomPatterns("seed", "prefer_entropy", "xxppvvvv", {});
  ASSERT_TRUE(client);
  ASSERT_EQ(client->size(), 1u);
  EXPECT_EQ((*client)[0]->layout.name, "custom(xxppvvvv)");
  // "ignored" has seven symbols and would be refused if it were parsed, so success shows that the
  // list replaces the single pattern.
  auto three = NewTablesWithCustomPatterns("seed", "prefer_entropy", "ignored", {"xxppvvvv", " vvvvppxx ", "xpxpvvvv"});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  // The blanks around the second entry are gone from the layout name, so patterns are trimmed
  // before the table is built.
  EXPECT_EQ((*three)[1]->layout.name, "custom(vvvvppxx)");
  auto plain = NewTablesWithCustomPatterns("seed", "prefer_entropy", "  ", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0]->layout.name, "entropy");
  // The first pattern is good, but one bad entry fails the whole call.
  EXPECT_EQ(NewTablesWithCustomPatterns("seed", "prefer_entropy", "", {"xxppvvvv", "bad"}).error().Message(),
            "custom table must have 8 symbols, got 3");

  // The server also accepts clients of the plain entropy table, first in its list.
  auto server = NewServerTablesWithCustomPatterns("seed", "prefer_entropy", "xxppvvvv", {});
  ASSERT_TRUE(server);
  ASSERT_EQ(server->size(), 2u);
  EXPECT_EQ((*server)[0]->layout.name, "entropy");
  // The same seed, type and pattern give the same hint at both ends; the extra table in front only
  // moves the server's copy to index 1.
  EXPECT_EQ((*server)[1]->Hint(), (*client)[0]->Hint());
  // Only the uplink half of the type matters for the extra table: both types with an ASCII uplink
  // stay at one, and up_entropy_down_ascii gets two.
  EXPECT_EQ(NewServerTablesWithCustomPatterns("seed", "prefer_ascii", "xxppvvvv", {})->size(), 1u);
  EXPECT_EQ(NewServerTablesWithCustomPatterns("seed", "up_ascii_down_entropy", "xxppvvvv", {})->size(), 1u);
  EXPECT_EQ(NewServerTablesWithCustomPatterns("seed", "up_entropy_down_ascii", "xxppvvvv", {})->size(), 2u);
  EXPECT_EQ(NewServerTablesWithCustomPatterns("seed", "sideways", "", {}).error().Message(),
            "invalid ascii mode: sideways");

  ProtocolConfig cfg;
  EXPECT_EQ(pickClientTable(cfg).error().Message(), "no table configured");
  cfg.Table = (*plain)[0];
  auto one = pickClientTable(cfg);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->sendHint);
  EXPECT_EQ(one->hint, (*plain)[0]->Hint());
  // Table is still set here, so the picks below also show that Tables take precedence.
  cfg.Tables = *three;
  // The index is the byte modulo 3, so these bytes pick tables 0, 1, 2, 0, 2 and 0.
  for (int b : {0, 1, 2, 3, 200, 255}) {
    auto p = pickClientTable(cfg, &b);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->sendHint);
    EXPECT_EQ(p->table, (*three)[size_t(b % 3)]) << b;
    EXPECT_EQ(p->hint, p->table->Hint());
  }
  // With no byte given the pick is random, so only success can be checked.
  EXPECT_TRUE(pickClientTable(cfg));
}

TEST(SudokuAddress, Codec) {
  struct Case {
    std::string in;
    Buf want;  // empty: fails with error
    std::string error, back;
  };
  const std::string long255(255, 'a'), long256(256, 'a');
  // 255 is the most the length byte can hold, so this name must pass and the one a byte longer
  // must fail.
  Buf name255 = {3, 255};
  name255.insert(name255.end(), long255.begin(), long255.end());
  name255.insert(name255.end(), {0x01, 0xBB});
  const Case cases[] = {
      {"1.2.3.4:80", {1, 1, 2, 3, 4, 0, 80}, "", "1.2.3.4:80"},
      {"example.com:443", {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB}, "", "example.com:443"},
      {"[fe80::1%eth0]:53", {4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "", "[fe80::1]:53"},
      {"[::ffff:10.0.0.1]:80", {1, 10, 0, 0, 1, 0, 80}, "", "10.0.0.1:80"},
      {"[2001:db8::1]:65535", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF}, "", "[2001:db8::1]:65535"},
      {":443", {3, 0, 0x01, 0xBB}, "", ":443"},
      {long255 + ":443", name255, "", long255 + ":443"},
      {long256 + ":443", {}, "domain too long", ""},
      {"host:70000", {}, "strconv.ParseUint: parsing \"70000\": value out of range", ""},
      {"host:http", {}, "strconv.ParseUint: parsing \"http\": invalid syntax", ""},
      {"host:0000080", {3, 4, 'h', 'o', 's', 't', 0, 80}, "", "host:80"},
      {"host:99999999999", {}, "strconv.ParseUint: parsing \"99999999999\": value out of range", ""},
      {"host:-1", {}, "strconv.ParseUint: parsing \"-1\": invalid syntax", ""},
      {"host:", {}, "strconv.ParseUint: parsing \"\": invalid syntax", ""},
      {"nocolon", {}, "address nocolon: missing port in address", ""},
  };
  for (const Case& c : cases) {
    auto r = EncodeAddress(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
    size_t used = 0;
    Buf tail = *r;
    // One byte too many at the end: the span decoder must leave it out of used, and the connection
    // decoder must leave it unread.
    tail.push_back(0x99);
    auto back = DecodeAddress(tail, &used);
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(*back, c.back);
    EXPECT_EQ(used, r->size());
    auto in = std::make_shared<ScriptedConn>(tail);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto s = co_await DecodeAddress(*in);
      // EXPECT is needed here, since the ASSERT macros contain a plain return, which a coroutine
      // does not allow.
      EXPECT_EQ(s ? *s : s.error().Message(), c.back);
    }));
    EXPECT_EQ(in->Unread(), 1u);
  }
  // A name with a colon comes back in brackets; short input is an end of data.
  Buf colon = {3, 3, 'a', ':', 'b', 0, 1};
  EXPECT_EQ(*DecodeAddress(colon, nullptr), "[a:b]:1");
  struct Short {
    Buf in;
    std::string error;
  };
  // Empty input is a plain EOF, while input that stops after the type byte is an unexpected one.
  // Type 2 is refused although enough bytes for an IPv4 address follow. Both decoders must give
  // the same message.
  for (const Short& s : {Short{{}, "EOF"}, Short{{1, 1, 2, 3, 4, 0}, "unexpected EOF"}, Short{{3}, "unexpected EOF"},
                         Short{{2, 1, 2, 3, 4, 0, 80}, "unknown address type: 2"}}) {
    auto r = DecodeAddress(s.in, nullptr);
    EXPECT_EQ(r ? *r : r.error().Message(), s.error);
    auto in = std::make_shared<ScriptedConn>(s.in);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto x = co_await DecodeAddress(*in);
      EXPECT_EQ(x ? *x : x.error().Message(), s.error);
    }));
  }
}

}  // namespace
}  // namespace engine::transport::sudoku
