/*
 * Checks the tunnel's layers one at a time rather than end to end: configuration, block crypts and
 * sealed datagrams, the KCP control block, error correction, Snappy framing and smux version 2
 * frames. Expected bytes are mostly written as hex and compared through Hex and ToHex. LogCapture
 * lets a test read the warnings logged while it lives, and HeldConn takes the place of the network
 * under a smux session. The random generators have fixed seeds, so a failure repeats.
 * ParityMatchesPeerLibrary also needs an external program named by an environment variable and
 * fails without it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/kcptun/crypt.h"
#include "core/engine/transport/kcptun/fec.h"
#include "core/engine/transport/kcptun/kcp.h"
#include "core/engine/transport/kcptun/kcptun.h"
#include "core/engine/transport/kcptun/session.h"
#include "core/engine/transport/kcptun/snappy_frame.h"
#include "core/engine/transport/mux/smux.h"

namespace engine::transport::kcptun {
namespace {

using namespace std::chrono_literals;

// Reads two digits at a time; an odd last digit is dropped.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Writes lower-case digits, so the expected strings have to be lower case too.
std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Collects the warnings the engine logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    auto s = log::Subscribe();
    // A constructor cannot use the fatal ASSERT form. If subscribing fails, sub_ stays empty and
    // Lines returns nothing.
    EXPECT_TRUE(s);
    if (s) sub_ = *s;
  }
  ~LogCapture() {
    if (sub_) log::UnSubscribe(sub_);
  }
  // Defined further down, after observable.h is included, because its body uses the subscription
  // and its events.
  std::vector<std::string> Lines(log::LogLevel level);

 private:
  log::Subscription sub_;
};

}  // namespace
}  // namespace engine::transport::kcptun

#include "core/engine/common/observable/observable.h"

namespace engine::transport::kcptun {
namespace {

// Takes what has arrived without waiting for more. Events of other levels are dropped on the way,
// so a later call for another level sees only newer ones.
std::vector<std::string> LogCapture::Lines(log::LogLevel level) {
  std::vector<std::string> out;
  if (!sub_) return out;
  while (auto e = sub_->TryReceive()) {
    if (e->Level == level) out.push_back(e->Payload);
  }
  return out;
}

// Each row gives a Config and the four tuning values expected after FillDefaults; the second half
// checks the defaults of an empty Config.
TEST(KcptunConfig, FillDefaults) {
  struct Case {
    std::string name;
    Config in;
    // nodelay, interval, resend, nc
    std::array<int64_t, 4> tuning;
  };
  Config fast3;
  fast3.Mode = "fast3";
  Config upper;
  // Matches no preset because of its case, so the four values set by hand must survive.
  upper.Mode = "FAST";
  upper.NoDelay = 1;
  upper.Interval = 15;
  upper.Resend = 3;
  upper.NoCongestion = 0;
  Config manual;
  // Names no preset either, which is the one way to see the plain Interval default of 50.
  manual.Mode = "manual";
  Config normal;
  normal.Mode = "normal";
  // Must be overwritten: the "normal" preset sets 40.
  normal.Interval = 99;
  Config fast2;
  fast2.Mode = "fast2";
  const Case cases[] = {
      {"empty", Config{}, {0, 30, 2, 1}},
      {"fast3", fast3, {1, 10, 2, 1}},
      {"upper-case FAST keeps its values", upper, {1, 15, 3, 0}},
      {"manual with interval 0", manual, {0, 50, 0, 0}},
      {"normal overrides interval", normal, {0, 40, 2, 1}},
      {"fast2", fast2, {1, 20, 2, 1}},
  };
  for (const auto& c : cases) {
    // FillDefaults changes its object and the cases are const, so it works on a copy.
    Config got = c.in;
    got.FillDefaults();
    EXPECT_EQ((std::array<int64_t, 4>{got.NoDelay, got.Interval, got.Resend, got.NoCongestion}), c.tuning) << c.name;
  }

  Config e;
  e.FillDefaults();
  EXPECT_EQ(e.Key, "we'd a pumpkin");
  EXPECT_EQ(e.Key.size(), 14u);
  EXPECT_EQ(e.Crypt, "aes");
  EXPECT_EQ(e.Mode, "fast");
  EXPECT_EQ(e.Conn, 1);
  // Has no default: zero stays and means that sessions do not expire.
  EXPECT_EQ(e.AutoExpire, 0);
  EXPECT_EQ(e.ScavengeTTL, 600);
  EXPECT_EQ(e.MTU, 1350);
  EXPECT_EQ(e.SndWnd, 128);
  EXPECT_EQ(e.RcvWnd, 512);
  EXPECT_EQ(e.DataShard, 10);
  EXPECT_EQ(e.ParityShard, 3);
  EXPECT_EQ(e.SockBuf, 4194304);
  EXPECT_EQ(e.SmuxVer, 1);
  EXPECT_EQ(e.SmuxBuf, 4194304);
  EXPECT_EQ(e.FrameSize, 8192);
  EXPECT_EQ(e.StreamBuf, 2097152);
  EXPECT_EQ(e.KeepAlive, 10);
  EXPECT_FALSE(e.NoComp);
  auto s = SmuxSettings(e);
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.max_receive_buffer, 4194304);
  EXPECT_EQ(s.max_frame_size, 8192);
  EXPECT_EQ(s.max_stream_buffer, 2097152);
  EXPECT_EQ(s.keep_alive_interval, 10s);
  // An interval of 10 s is below the 30 s limit, so SmuxSettings leaves the multiplexer's own
  // timeout.
  EXPECT_EQ(s.keep_alive_timeout, 30s);
}

// Each row checks the resulting smux version and the exact list of warnings, so an extra or
// missing line fails as well.
TEST(KcptunConfig, Warnings) {
  struct Case {
    std::string name;
    int64_t smuxver, autoexpire, scavengettl;
    int64_t want_ver;
    std::vector<std::string> want;
  };
  const std::string race = "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.";
  const std::string limit = "Try limiting scavengettl to a smaller value.";
  // A scavengettl of 0 becomes 600 before the comparison: 60 is below it and warns, 700 is above
  // it and does not. Equal values, 30 and 30, stay silent.
  const Case cases[] = {
      {"smuxver 3", 3, 0, 0, 2, {"unsupported smux version: 3"}},
      {"smuxver 2", 2, 0, 0, 2, {}},
      {"smuxver -1 is left for the multiplexer", -1, 0, 0, -1, {}},
      {"autoexpire 60 under the default ttl", 1, 60, 0, 1, {race, limit}},
      {"autoexpire 0", 1, 0, 0, 1, {}},
      {"autoexpire above ttl", 1, 700, 0, 1, {}},
      {"autoexpire 30, ttl 30", 1, 30, 30, 1, {}},
  };
  for (const auto& c : cases) {
    // Made before FillDefaults so that no line is missed, and anew for each case so that lines do
    // not carry over.
    LogCapture cap;
    Config cfg;
    cfg.SmuxVer = c.smuxver;
    cfg.AutoExpire = c.autoexpire;
    cfg.ScavengeTTL = c.scavengettl;
    cfg.FillDefaults();
    EXPECT_EQ(cfg.SmuxVer, c.want_ver) << c.name;
    EXPECT_EQ(cap.Lines(log::LogLevel::kWarning), c.want) << c.name;
  }
}

TEST(KcptunConfig, KeepAliveAndValidation) {
  struct Case {
    int64_t keepalive;
    Duration interval, timeout;
  };
  // The step lies between 29 and 30: 29 keeps the 30 s timeout, while 30 would equal it and so
  // gets 3 * 30 = 90.
  const Case cases[] = {{10, 10s, 30s}, {20, 20s, 30s}, {29, 29s, 30s}, {30, 30s, 90s}, {45, 45s, 135s}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.KeepAlive = c.keepalive;
    cfg.FillDefaults();
    auto s = SmuxSettings(cfg);
    EXPECT_EQ(s.keep_alive_interval, c.interval) << c.keepalive;
    EXPECT_EQ(s.keep_alive_timeout, c.timeout) << c.keepalive;
    EXPECT_TRUE(mux::VerifySmuxConfig(s)) << c.keepalive;
  }

  struct Bad {
    std::string name;
    std::function<void(mux::SmuxConfig&)> change;
    std::string err;
  };
  // Each change breaks one rule of settings that are otherwise valid. The upper bounds are tried
  // one step too far: 65536 against 65535, and 2147483648 against 2147483647.
  const Bad bad[] = {
      {"version -1", [](auto& s) { s.version = -1; }, "unsupported protocol version"},
      {"version 3", [](auto& s) { s.version = 3; }, "unsupported protocol version"},
      {"keep-alive 0", [](auto& s) { s.keep_alive_interval = 0s; }, "keep-alive interval must be positive"},
      {"timeout below interval", [](auto& s) { s.keep_alive_timeout = 5s; },
       "keep-alive timeout must be larger than keep-alive interval"},
      {"frame 0", [](auto& s) { s.max_frame_size = 0; }, "max frame size must be positive"},
      {"frame 65536", [](auto& s) { s.max_frame_size = 65536; }, "max frame size must not be larger than 65535"},
      {"receive 0", [](auto& s) { s.max_receive_buffer = 0; }, "max receive buffer must be positive"},
      {"receive 2^31", [](auto& s) { s.max_receive_buffer = 2147483648; },
       "max receive buffer must not be larger than 2147483647"},
      {"stream 0", [](auto& s) { s.max_stream_buffer = 0; }, "max stream buffer must be positive"},
      {"stream above receive", [](auto& s) { s.max_stream_buffer = s.max_receive_buffer + 1; },
       "max stream buffer must not be larger than max receive buffer"},
  };
  for (const auto& b : bad) {
    Config cfg;
    cfg.FillDefaults();
    // Settings are built anew for each case, so one broken field does not reach the next.
    auto s = SmuxSettings(cfg);
    b.change(s);
    auto v = mux::VerifySmuxConfig(s);
    ASSERT_FALSE(v) << b.name;
    EXPECT_EQ(v.error().Message(), b.err) << b.name;
  }
  // The largest values still accepted. The stream buffer may equal the receive buffer; only a
  // larger one is refused.
  mux::SmuxConfig edge;
  edge.max_frame_size = 65535;
  edge.max_receive_buffer = 2147483647;
  edge.max_stream_buffer = 2147483647;
  EXPECT_TRUE(mux::VerifySmuxConfig(edge));
}

TEST(KcptunConfig, ParseJSON) {
  // Sets every key the parser knows to a value other than the field's initial one, so a key wired
  // to the wrong field shows. The extra "unknown" key must be ignored.
  auto c = ParseConfig(R"({"key":"k","crypt":"salsa20","mode":"fast2","conn":3,"autoexpire":60,"scavengettl":30,
    "mtu":1200,"ratelimit":1000,"sndwnd":64,"rcvwnd":256,"datashard":5,"parityshard":2,"dscp":46,"nocomp":true,
    "acknodelay":true,"nodelay":1,"interval":20,"resend":2,"nc":1,"sockbuf":1024,"smuxver":2,"smuxbuf":100000,
    "framesize":4096,"streambuf":50000,"keepalive":20,"unknown":"x"})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Key, "k");
  EXPECT_EQ(c->Crypt, "salsa20");
  EXPECT_EQ(c->Mode, "fast2");
  EXPECT_EQ(c->Conn, 3);
  EXPECT_EQ(c->AutoExpire, 60);
  EXPECT_EQ(c->ScavengeTTL, 30);
  EXPECT_EQ(c->MTU, 1200);
  EXPECT_EQ(c->RateLimit, 1000);
  EXPECT_EQ(c->SndWnd, 64);
  EXPECT_EQ(c->RcvWnd, 256);
  EXPECT_EQ(c->DataShard, 5);
  EXPECT_EQ(c->ParityShard, 2);
  EXPECT_EQ(c->DSCP, 46);
  EXPECT_TRUE(c->NoComp);
  EXPECT_TRUE(c->AckNodelay);
  EXPECT_EQ(c->NoDelay, 1);
  EXPECT_EQ(c->Interval, 20);
  EXPECT_EQ(c->Resend, 2);
  EXPECT_EQ(c->NoCongestion, 1);
  EXPECT_EQ(c->SockBuf, 1024);
  EXPECT_EQ(c->SmuxVer, 2);
  EXPECT_EQ(c->SmuxBuf, 100000);
  EXPECT_EQ(c->FrameSize, 4096);
  EXPECT_EQ(c->StreamBuf, 50000);
  EXPECT_EQ(c->KeepAlive, 20);

  // The second member is the key the message must name. It is empty for the array and the cut-off
  // text, which fail before any key is looked at.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"conn":"3"})", "conn"}, {R"({"nocomp":1})", "nocomp"}, {R"({"key":5})", "key"}, {R"([1])", ""}, {"{", ""}};
  for (const auto& [text, key] : bad) {
    auto r = ParseConfig(text);
    ASSERT_FALSE(r) << text;
    if (!key.empty()) {
      EXPECT_NE(r.error().Message().find(key), std::string::npos) << text;
    }
  }
}

// The derived key of the default key, and datagram bytes enciphered by an independent CFB
// implementation with the fixed vector: each crypt must use the key slice its name calls for.
TEST(KcptunCrypt, KeysAndCiphers) {
  const std::string key(kDefaultKey);
  // The same salt, rounds and length as NewBlock uses, checked first so that a wrong key is told
  // apart from a wrong cipher.
  auto derived = Pbkdf2Sha1(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                            kKeySalt, 4096, 32);
  EXPECT_EQ(ToHex(derived), "4feb305f35a55f50ac587a90390a5a3a53829eeeeca288e4a820fc565ccff9d1");
  // 37 is no multiple of 8 or 16 (2 * 16 + 5, 4 * 8 + 5), so the partial last block is covered for
  // both block sizes.
  std::vector<uint8_t> msg(37);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);
  struct Case {
    std::string crypt, stored, cipher;
  };
  // The second column is the name left in Crypt. "sm4" and "AES" both end as "aes" with the same
  // bytes, so an unlisted name falls back to aes and case matters; "none" leaves the message as it
  // is.
  const Case cases[] = {
      {"aes", "aes", "9a5b5ee02c2b5427e5af9e039f1badac1a36e463b0752216b6f13375178f6b5214faa4fb7f"},
      {"sm4", "aes", "9a5b5ee02c2b5427e5af9e039f1badac1a36e463b0752216b6f13375178f6b5214faa4fb7f"},
      {"AES", "aes", "9a5b5ee02c2b5427e5af9e039f1badac1a36e463b0752216b6f13375178f6b5214faa4fb7f"},
      {"aes-128", "aes-128", "15339151824fd1d311186e40a2c9051d27f89fc590d618f9378bb4f8f5718101ef4056352c"},
      {"aes-192", "aes-192", "d75402fd9a718ca9717f05c6da3e8706a4c204708c7ba72983a7f93719db313ccb9e02afde"},
      {"3des", "3des", "945631443ea89b65d176f38eac536ffbf43b7a6c26cdea8994ee828afe7cbf755f4f9ee12a"},
      {"blowfish", "blowfish", "92731e2030ac5dfa3781bc6adf8522b25aa8f77ba1cb8e008293d2ce7b474b85711d351068"},
      {"cast5", "cast5", "2c48f97dc8704330483885929f3a78d2cb9588393fe5163a3b72d1d90c056fd3fdce66d7fc"},
      {"none", "none", ToHex(msg)},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Crypt = c.crypt;
    cfg.FillDefaults();
    auto block = cfg.NewBlock();
    ASSERT_TRUE(block) << c.crypt;
    EXPECT_EQ(cfg.Crypt, c.stored) << c.crypt;
    // Encrypt works in place, so the message itself is kept for the comparison after Decrypt.
    auto b = msg;
    block->Encrypt(b);
    EXPECT_EQ(ToHex(b), c.cipher) << c.crypt;
    block->Decrypt(b);
    EXPECT_EQ(b, msg) << c.crypt;
  }

  // The XOR table: PBKDF2 of the derived key with the XOR salt, 32 rounds, 1500 bytes.
  Config x;
  x.Crypt = "xor";
  x.FillDefaults();
  auto xb = x.NewBlock();
  // Enciphering zeros lays the table open, since 0 xor k is k. The first 16 and the last 4 of its
  // 1500 bytes are compared.
  std::vector<uint8_t> zeros(1500, 0);
  xb->Encrypt(zeros);
  EXPECT_EQ(ToHex(std::span(zeros).first(16)), "045a83b25007f5266b12c243e5bb3777");
  EXPECT_EQ(ToHex(std::span(zeros).last(4)), "118a2b6a");

  // The others round-trip and change every byte position's value at least somewhere.
  for (std::string name : {"tea", "xtea", "twofish", "salsa20"}) {
    Config cfg;
    cfg.Crypt = name;
    cfg.FillDefaults();
    auto block = cfg.NewBlock();
    ASSERT_TRUE(block) << name;
    EXPECT_EQ(cfg.Crypt, name);
    auto b = msg;
    block->Encrypt(b);
    // The first 8 bytes are left out, so a cipher that passes them through unchanged is not failed
    // for it.
    EXPECT_NE(ToHex(std::span(b).subspan(8)), ToHex(std::span(msg).subspan(8))) << name;
    block->Decrypt(b);
    EXPECT_EQ(b, msg) << name;
  }
  Config null;
  null.Crypt = "null";
  null.FillDefaults();
  // "null" gives no block at all, whereas "none" above gives one that leaves the bytes alone. The
  // name is kept in both cases.
  EXPECT_FALSE(null.NewBlock());
  EXPECT_EQ(null.Crypt, "null");
}

TEST(KcptunCrypt, SealedDatagrams) {
  Config cfg;
  cfg.FillDefaults();
  auto block = cfg.NewBlock();
  // The payload goes behind room for the header, which SealDatagram fills in place.
  std::vector<uint8_t> d(kCryptHeaderSize + 100);
  for (size_t i = 0; i < 100; ++i) d[kCryptHeaderSize + i] = uint8_t(i * 7);
  auto plain = d;
  SealDatagram(*block, d);
  // The sealed bytes are kept because each damaged version below starts from them.
  auto copy = d;
  auto payload = OpenDatagram(*block, d);
  ASSERT_EQ(payload.size(), 100u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), plain.begin() + kCryptHeaderSize));
  // A flipped bit anywhere fails the checksum; a datagram shorter than the header is refused.
  for (size_t at : {size_t(0), size_t(17), size_t(20), size_t(119)}) {
    // With a 20-byte header, 0 is its first byte, 17 lies in the checksum, 20 is the first payload
    // byte and 119 the last.
    auto t = copy;
    t[at] ^= 0x40;
    EXPECT_TRUE(OpenDatagram(*block, t).empty()) << at;
  }
  // One byte short of the 20-byte header.
  std::vector<uint8_t> shortd(19);
  EXPECT_TRUE(OpenDatagram(*block, shortd).empty());
  // The "none" crypt still carries and checks the header.
  Config none;
  none.Crypt = "none";
  none.FillDefaults();
  auto nb = none.NewBlock();
  auto n = plain;
  SealDatagram(*nb, n);
  EXPECT_TRUE(std::equal(n.begin() + kCryptHeaderSize, n.end(), plain.begin() + kCryptHeaderSize));
  // The checksum sits in bytes 16 to 19, lowest byte first.
  const uint32_t crc = uint32_t(n[16]) | uint32_t(n[17]) << 8 | uint32_t(n[18]) << 16 | uint32_t(n[19]) << 24;
  EXPECT_NE(crc, 0u);
  EXPECT_EQ(OpenDatagram(*nb, n).size(), 100u);

  // AES-128-GCM: nonce, ciphertext, tag; any flipped bit fails the tag.
  Config gcm;
  gcm.Crypt = "aes-128-gcm";
  gcm.FillDefaults();
  auto gb = gcm.NewBlock();
  ASSERT_TRUE(gb);
  EXPECT_EQ(gcm.Crypt, "aes-128-gcm");
  EXPECT_EQ(gb->Header(), 12u);
  EXPECT_EQ(gb->Trailer(), 16u);
  // 12 bytes of nonce, 50 of payload and 16 of tag, 78 in all.
  std::vector<uint8_t> g(12 + 50 + 16, 0);
  for (size_t i = 0; i < 50; ++i) g[12 + i] = uint8_t(i);
  SealDatagram(*gb, g);
  int same = 0;
  for (size_t i = 0; i < 50; ++i) same += g[12 + i] == uint8_t(i);
  // A random byte equals the original once in 256, so about 0.2 matches in 50 are expected; nine
  // are tolerated, while unciphered bytes would give 50.
  EXPECT_LT(same, 10);
  auto sealed = g;
  auto gp = OpenDatagram(*gb, g);
  ASSERT_EQ(gp.size(), 50u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(gp[i], uint8_t(i));
  // The first and last byte of each part: nonce 0 to 11, ciphertext 12 to 61, tag 62 to 77.
  for (size_t at : {size_t(0), size_t(11), size_t(12), size_t(61), size_t(62), size_t(77)}) {
    auto t = sealed;
    t[at] ^= 1;
    EXPECT_TRUE(OpenDatagram(*gb, t).empty()) << at;
  }
  // Two sealings of the same bytes differ (fresh nonces).
  std::vector<uint8_t> g2(12 + 50 + 16, 0);
  for (size_t i = 0; i < 50; ++i) g2[12 + i] = uint8_t(i);
  SealDatagram(*gb, g2);
  EXPECT_NE(g2, sealed);
}

TEST(KcptunKcp, SegmentHeader) {
  std::vector<uint8_t> b(24);
  // The values follow the order of the struct's fields: conv, cmd, frg, wnd, ts, sn, una, len.
  PutKcpSegmentHeader(b.data(), KcpSegmentHeader{0x11223344, kKcpCmdPush, 2, 512, 1000, 7, 5, 3});
  // Lowest byte first throughout: conv 0x11223344 is written 44332211, cmd 81 is 51, wnd 512 is
  // 0002 and ts 1000 (0x3e8) is e8030000.
  EXPECT_EQ(ToHex(b), "4433221151020002e80300000700000005000000" "03000000");
  KcpSegmentHeader h;
  ASSERT_TRUE(ParseKcpSegmentHeader(b, h));
  EXPECT_EQ(h.conv, 0x11223344u);
  EXPECT_EQ(h.cmd, kKcpCmdPush);
  EXPECT_EQ(h.frg, 2);
  EXPECT_EQ(h.wnd, 512);
  EXPECT_EQ(h.ts, 1000u);
  EXPECT_EQ(h.sn, 7u);
  EXPECT_EQ(h.una, 5u);
  EXPECT_EQ(h.len, 3u);
  // One byte short of a full header.
  EXPECT_FALSE(ParseKcpSegmentHeader(std::span(b).first(23), h));
}

// Two control blocks over a path that drops, duplicates and reorders: the stream arrives whole
// and in order, for each tuning.
TEST(KcptunKcp, ReliableOverLossyPath) {
  struct Case {
    std::string name;
    int nodelay, interval, resend, nc;
    double loss;
  };
  // The last case is the only one with congestion control on and a resend value of 0, so it covers
  // recovery under other rules than the first three.
  const Case cases[] = {
      {"normal", 0, 40, 2, 1, 0.0}, {"fast 10% loss", 0, 30, 2, 1, 0.1},
      {"fast3 30% loss", 1, 10, 2, 1, 0.3}, {"congestion on 10% loss", 0, 20, 0, 0, 0.1},
  };
  for (const auto& c : cases) {
    // Seeded anew in each case, so a case does not depend on those before it.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> to_b, to_a;
    // The span owns nothing, so the datagram is copied into the queue that serves as the path.
    Kcp a(42, [&](std::span<const uint8_t> d) { to_b.emplace_back(d.begin(), d.end()); });
    Kcp b(42, [&](std::span<const uint8_t> d) { to_a.emplace_back(d.begin(), d.end()); });
    // Both blocks carry conversation 42 and the same settings; with different numbers Input would
    // refuse the segments.
    for (Kcp* k : {&a, &b}) {
      k->SetStreamMode(true);
      k->SetNoDelay(c.nodelay, c.interval, c.resend, c.nc);
      k->SetWndSize(128, 128);
      k->SetMtu(1200);
    }
    std::vector<uint8_t> sent(300000);
    // i * 31 alone repeats every 256 bytes; the slow i / 977 term makes later stretches differ, so
    // a misplaced segment shows up in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 31 + i / 977);
    std::vector<uint8_t> got;
    size_t off = 0;
    uint32_t now = 0;
    // One pass over the path: the queue is shuffled, each datagram is dropped with the case's
    // probability, and about one in twenty of the rest is given twice.
    auto deliver = [&](std::vector<std::vector<uint8_t>>& q, Kcp& k) {
      std::shuffle(q.begin(), q.end(), rng);
      for (auto& d : q) {
        if (std::uniform_real_distribution<>(0, 1)(rng) < c.loss) continue;
        // Reordered and late datagrams are still well formed, so Input must answer 0; the result
        // of the repeated call is not checked.
        EXPECT_EQ(k.Input(d, now, false), 0);
        if (rng() % 20 == 0) k.Input(d, now, false);
      }
      q.clear();
    };
    // Time is simulated, 10 ms a step. The bound turns a stalled transfer into a failed size check
    // instead of an endless loop.
    for (int step = 0; step < 200000 && got.size() < sent.size(); ++step) {
      now += 10;
      // Feeds the sender only while fewer segments wait than its window of 128, so the backlog
      // stays bounded and new data follows the acknowledgements.
      while (off < sent.size() && a.WaitSnd() < a.SndWnd()) {
        // With an MTU of 1200 a segment carries at most 1200 - 24 = 1176 bytes, so a full piece
        // spans several segments.
        size_t n = std::min<size_t>(4000, sent.size() - off);
        a.Send(std::span(sent).subspan(off, n));
        off += n;
      }
      // Both sides flush before anything is delivered: one sends data, the other the
      // acknowledgements that let the window move.
      a.Flush(now);
      b.Flush(now);
      deliver(to_b, b);
      deliver(to_a, a);
      std::vector<uint8_t> buf(7000);
      while (size_t n = b.Recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + long(n));
    }
    EXPECT_EQ(got.size(), sent.size()) << c.name;
    EXPECT_TRUE(got == sent) << c.name;
  }
}

// Foreign conversations and malformed datagrams are refused.
TEST(KcptunKcp, InputRefusals) {
  Kcp k(1, [](std::span<const uint8_t>) {});
  std::vector<uint8_t> seg(24);
  // Conversation 2 sent to a block of conversation 1.
  PutKcpSegmentHeader(seg.data(), KcpSegmentHeader{2, kKcpCmdPush, 0, 32, 0, 0, 0, 0});
  EXPECT_EQ(k.Input(seg, 0, false), -1);
  // The right conversation, but the header promises 10 bytes and none follow.
  PutKcpSegmentHeader(seg.data(), KcpSegmentHeader{1, kKcpCmdPush, 0, 32, 0, 0, 0, 10});
  EXPECT_EQ(k.Input(seg, 0, false), -2);
  // 99 is none of the four commands, 81 to 84.
  PutKcpSegmentHeader(seg.data(), KcpSegmentHeader{1, 99, 0, 32, 0, 0, 0, 0});
  EXPECT_EQ(k.Input(seg, 0, false), -3);
  // Too short to hold a header; this gives the same -1 as a foreign conversation.
  EXPECT_EQ(k.Input(std::span(seg).first(10), 0, false), -1);
}

// An unset variable becomes an empty string, which the parity test turns into a failure.
std::string PeerPath() {
  const char* p = std::getenv("ZUP_KCP_PEER");
  return p ? p : "";
}

// Asks the external program for the parity: the data shards go in as one hex line each, and each
// line it prints is taken as one parity shard. If the program cannot run, the result is short and
// the caller's count check fails.
std::vector<std::vector<uint8_t>> PeerParity(int data, int parity, const std::vector<std::vector<uint8_t>>& shards) {
  std::string in;
  for (const auto& s : shards) in += ToHex(s) + "\n";
  char tmpl[] = "/tmp/kcprsXXXXXX";
  // mkstemp fills in the X's of tmpl and opens the file. fdopen takes the descriptor over, so
  // fclose is the only close needed.
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fwrite(in.data(), 1, in.size(), f);
  fclose(f);
  // The shards come from a file because popen in read mode gives a pipe for the output only.
  std::string cmd = PeerPath() + " rs " + std::to_string(data) + " " + std::to_string(parity) + " < " + tmpl;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::vector<uint8_t>> out;
  // The longest shard used is 37 + 70 = 107 bytes, or 214 digits, so a line always fits.
  char line[1 << 16];
  while (p && fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(Hex(l));
  }
  if (p) pclose(p);
  // Removed only after pclose has waited for the command that reads it.
  unlink(tmpl);
  return out;
}

// The parity of the Go library the peers' FEC is made with, for several shard counts.
TEST(KcptunFec, ParityMatchesPeerLibrary) {
  // A missing program fails the test rather than skipping it, so the comparison cannot drop out
  // unnoticed.
  ASSERT_FALSE(PeerPath().empty()) << "ZUP_KCP_PEER not set: the KCP Go peer was not built (golang-go)";
  const std::pair<int, int> counts[] = {{10, 3}, {1, 1}, {3, 2}, {4, 4}, {20, 10}, {70, 30}};
  std::mt19937 rng(3);
  for (auto [data, parity] : counts) {
    // Gives lengths from 38 to 107, none of them a multiple of 16, so an encoder that works in
    // wider steps must also get the tail right.
    const size_t len = 37 + size_t(data);
    std::vector<std::vector<uint8_t>> shards(size_t(data), std::vector<uint8_t>(len, 0));
    for (auto& s : shards) {
      for (auto& b : s) b = uint8_t(rng());
    }
    auto want = PeerParity(data, parity, shards);
    ASSERT_EQ(int(want.size()), parity) << data << "+" << parity;
    auto rs = ReedSolomon::New(data, parity);
    ASSERT_TRUE(rs);
    std::vector<std::vector<uint8_t>> all = shards;
    // Adds zeroed parity shards behind the data; Encode is given plain pointers and needs the room
    // to be there.
    all.resize(size_t(data + parity), std::vector<uint8_t>(len, 0));
    std::vector<uint8_t*> ptrs;
    for (auto& s : all) ptrs.push_back(s.data());
    rs->Encode(ptrs, len);
    for (int p = 0; p < parity; ++p) EXPECT_EQ(ToHex(all[size_t(data + p)]), ToHex(want[size_t(p)])) << data << "+" << parity << " #" << p;
  }
  EXPECT_FALSE(ReedSolomon::New(0, 3));
  EXPECT_FALSE(ReedSolomon::New(3, 0));
  // 257 shards in all, one above the 256 that byte-sized symbols allow.
  EXPECT_FALSE(ReedSolomon::New(200, 57));
}

// A group of datagrams through the encoder and, with every choice of `parity` lost shards, the
// decoder: every lost data shard's payload comes back.
TEST(KcptunFec, RecoversAnyLostShards) {
  for (auto [data, parity] : {std::pair{3, 2}, std::pair{4, 3}, std::pair{10, 3}}) {
    const int total = data + parity;
    // The offset tells the encoder that its header starts behind the room for the crypt header.
    FecEncoder enc(data, parity, kCryptHeaderSize);
    std::vector<std::vector<uint8_t>> packets;  // from the FEC header on
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < data; ++i) {
      // The lengths all differ (30, 47, 64 and so on), so the decoder has to restore each one, and
      // a recovered payload can be matched to its shard.
      std::vector<uint8_t> payload(size_t(30 + i * 17));
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = uint8_t(k * 5 + i);
      payloads.push_back(payload);
      // The payload is placed behind room for both headers, as the encoder writes its own header
      // into the packet.
      std::vector<uint8_t> pkt(kCryptHeaderSize + kFecHeaderSizePlus2 + payload.size());
      std::copy(payload.begin(), payload.end(), pkt.begin() + kCryptHeaderSize + kFecHeaderSizePlus2);
      auto par = enc.Encode(pkt);
      // Copied after Encode, because the header is filled in by that call.
      packets.emplace_back(pkt.begin() + kCryptHeaderSize, pkt.end());
      if (i < data - 1) {
        EXPECT_TRUE(par.empty());
      } else {
        // Parity comes back only with the last data packet of the group; the earlier calls return
        // nothing.
        ASSERT_EQ(int(par.size()), parity);
        for (auto p : par) packets.emplace_back(p.begin() + kCryptHeaderSize, p.end());
      }
    }
    // Headers: consecutive seqids, data then parity types, the size field of the data shards.
    for (int i = 0; i < total; ++i) {
      const auto& p = packets[size_t(i)];
      EXPECT_EQ(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24), uint32_t(i));
      EXPECT_EQ(int(p[4] | p[5] << 8), i < data ? 0xf1 : 0xf2);
      if (i < data) {
        // The size field counts its own two bytes, so a payload of 30 is stored as 32.
        EXPECT_EQ(size_t(p[6] | p[7] << 8), payloads[size_t(i)].size() + 2);
      }
    }
    // Every set of lost shards of size `parity` (a bit mask over the group).
    int combos = 0;
    // For 3+2 this walks 32 masks and keeps the 10 with two bits set; 4+3 gives 35 and 10+3 gives
    // 286.
    for (uint32_t mask = 0; mask < (1u << total); ++mask) {
      if (__builtin_popcount(mask) != parity) continue;
      ++combos;
      // A new decoder for each mask, so shards kept from an earlier round cannot help.
      FecDecoder dec(data, parity);
      std::map<size_t, std::vector<uint8_t>> got;
      for (int i = 0; i < total; ++i) {
        if (mask & (1u << i)) continue;
        dec.Decode(packets[size_t(i)], [&](std::span<const uint8_t> r) {
          for (size_t k = 0; k < payloads.size(); ++k) {
            if (payloads[k].size() == r.size() && std::equal(r.begin(), r.end(), payloads[k].begin())) {
              got[k] = payloads[k];
            }
          }
          // Whatever the decoder reports has to be a real payload, so bytes made up from a wrong
          // rebuild fail here.
          EXPECT_TRUE(std::any_of(payloads.begin(), payloads.end(), [&](const auto& p) {
            return p.size() == r.size() && std::equal(r.begin(), r.end(), p.begin());
          })) << "recovered bytes match no payload";
        });
      }
      for (int i = 0; i < data; ++i) {
        if (mask & (1u << i)) {
          EXPECT_TRUE(got.count(size_t(i))) << data << "+" << parity << " mask " << mask << " shard " << i;
        }
      }
      // Only lost data shards count as recovered. With 3+2, mask 01001 loses data shard 0 and
      // parity shard 3; 01001 & 00111 leaves one bit, so 1 is expected.
      EXPECT_EQ(dec.Recovered(), uint64_t(__builtin_popcount(mask & ((1u << data) - 1))));
    }
    // Guards against a loop that skipped every mask and so checked nothing.
    EXPECT_GT(combos, 0);
  }
}

// Shards of an older group, duplicates and unknown types change nothing.
TEST(KcptunFec, DecoderIgnoresStrays) {
  // Two data shards and one parity shard make groups of three: sequence numbers 0 and 1 are data
  // places and 2 is the parity place.
  FecDecoder dec(2, 1);
  int recovered = 0;
  auto cb = [&](std::span<const uint8_t>) { ++recovered; };
  // Sequence number 0, type 3, size 4, then two payload bytes: well formed apart from the type.
  std::vector<uint8_t> bad = Hex("000000000300" "0400aabb");
  dec.Decode(bad, cb);  // type 3
  // Five bytes, too few for the four of the sequence number and the two of the type.
  std::vector<uint8_t> tiny = Hex("000000000f");
  dec.Decode(tiny, cb);
  // A data type on a parity position and a parity type on a data position.
  dec.Decode(Hex("02000000f1000400aabb"), cb);
  // Sequence number 0 is a data place, but type f2 marks parity.
  dec.Decode(Hex("00000000f2000400aabb"), cb);
  EXPECT_EQ(recovered, 0);
}

TEST(KcptunSnappy, Frames) {
  // The well-known check value of CRC-32C; it separates this polynomial from that of the common
  // CRC-32.
  EXPECT_EQ(Crc32c(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("123456789"), 9)), 0xe3069283u);
  std::vector<uint8_t> out;
  const std::string abc = "abc";
  AppendSnappyFrames(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), 3), true);
  // Identifier, then a stored chunk: length 7, masked CRC-32C of "abc", the bytes.
  EXPECT_EQ(ToHex(out), "ff060000734e61507059" "01070000" "6e57f121" "616263");
  out.clear();
  // Without the flag only the chunk is written, which is what every write after the first one
  // needs.
  AppendSnappyFrames(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), 3), false);
  EXPECT_EQ(ToHex(out), "01070000" "6e57f121" "616263");

  // A long repetitive block is compressed; 200000 bytes make four chunks; fed byte by byte or
  // whole, the reader gives them back.
  std::vector<uint8_t> big(200000);
  // Six repeating letters compress well, and i / 50000 shifts them by 0 to 3, so the four quarters
  // differ and chunks in the wrong order are noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t("kcptun"[i % 6] + (i / 50000));
  std::vector<uint8_t> framed;
  AppendSnappyFrames(framed, big, true);
  EXPECT_LT(framed.size(), big.size() / 4);
  // The identifier takes ten bytes, so byte 10 is the type of the first chunk; 0 means compressed,
  // 1 stored.
  EXPECT_EQ(framed[10], 0x00);
  // Steps of 1 and 7 cut headers, checksums and bodies at many places, so the reader has to keep
  // partial chunks between calls.
  for (size_t step : {size_t(1), size_t(7), framed.size()}) {
    SnappyFrameReader r;
    for (size_t i = 0; i < framed.size(); i += step) {
      auto f = r.Feed(std::span(framed).subspan(i, std::min(step, framed.size() - i)));
      ASSERT_TRUE(f) << step << ": " << f.error().Message();
    }
    EXPECT_TRUE(r.Output() == big) << step;
  }

  struct Bad {
    std::string name, hex;
    bool ok;
    std::string out;
  };
  // Each good or bad stream is built from the same "abc" chunk. The bad checksum ends in 22
  // instead of 21 and the bad identifier in 58 instead of 59; types fe and 80 may be skipped but
  // 02 may not; a length of 3 cannot hold the four checksum bytes.
  const Bad cases[] = {
      {"good", "ff060000734e61507059" "010700006e57f121616263", true, "abc"},
      {"padding and skippable skipped", "ff060000734e61507059" "fe020000aaaa" "80010000bb" "010700006e57f121616263", true, "abc"},
      {"bad checksum", "ff060000734e61507059" "010700006e57f122616263", false, ""},
      {"no identifier", "010700006e57f121616263", false, ""},
      {"bad identifier", "ff060000734e61507058", false, ""},
      {"reserved unskippable", "ff060000734e61507059" "02010000aa", false, ""},
      {"chunk too short for its checksum", "ff060000734e61507059" "01030000616263", false, ""},
      {"corrupt compressed data", "ff060000734e61507059" "000800006e57f121ff616263", false, ""},
  };
  for (const auto& c : cases) {
    SnappyFrameReader r;
    auto f = r.Feed(Hex(c.hex));
    EXPECT_EQ(bool(f), c.ok) << c.name;
    // For the refused streams only the refusal counts; the output is not looked at.
    if (c.ok) {
      EXPECT_EQ(std::string(r.Output().begin(), r.Output().end()), c.out) << c.name;
    }
  }
}

// A stream that hands out its input and then waits (not EOF) until closed; writes collected.
class HeldConn final : public Conn {
 public:
  explicit HeldConn(std::vector<uint8_t> in = {}) : in_(std::move(in)) {}
  // More input for the reader.
  void Feed(const std::vector<uint8_t>& more) {
    in_.insert(in_.end(), more.begin(), more.end());
    // Wakes a Read that found no input left.
    wait_.NotifyAll();
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Tested again after each wake-up, since waking alone does not promise new bytes: Close wakes
    // the reader too.
    while (pos_ >= in_.size() && !closed_) {
      auto w = co_await wait_.Wait();
      if (!w) co_return w.error();
    }
    // Closing wins over input that is still unread.
    if (closed_) co_return ErrClosedPipe;
    size_t n = std::min(b.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + long(pos_), n, b.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    out.insert(out.end(), b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    wait_.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  // Deadlines are ignored here, so a timeout seen in the tests below comes from the smux stream
  // itself.
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<uint8_t> out;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  bool closed_ = false;
  WaitQueue wait_;
};

// Version 2 frames: the peer opens stream 3 and sends 5 bytes; after the first read this side
// tells the peer its consumed count and its window in an UPD frame; a version 1 frame ends a
// version 2 session.
TEST(KcptunSmux, VersionTwoFrames) {
  RunUntilComplete([]() -> awaitable<void> {
    // Each header is version, command, length (u16) and stream id (u32), lowest byte first.
    // Command 00 opens stream 3; command 02 carries 5 bytes, "abcde".
    auto in = Hex("0200000003000000" "0202050003000000" "6162636465");
    auto conn = std::make_shared<HeldConn>(in);
    mux::SmuxConfig cfg;
    cfg.version = 2;
    // Becomes the window in the expected frame below: 65536 is written 00000100.
    cfg.max_stream_buffer = 65536;
    mux::SessionOptions opts;
    opts.client = false;
    // Keep-alive frames would mix with the bytes compared in conn->out.
    opts.keep_alive = false;
    auto s = mux::NewSmuxSession(conn, opts, cfg);
    auto st = co_await s->Accept();
    EXPECT_TRUE(st);
    // A coroutine cannot use the ASSERT macros, which contain a plain return, so the check is
    // repeated by hand.
    if (!st) co_return;
    std::vector<uint8_t> buf(16);
    auto n = co_await (*st)->Read(buf);
    EXPECT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(n ? *n : 0)), "abcde");
    // The update is not necessarily written by the time Read returns, so other tasks get up to 50
    // turns. It ends early at 16 bytes: a header of 8 and two u32 values.
    for (int i = 0; i < 50 && conn->out.size() < 16; ++i) co_await Yield();
    // Command 04 with length 8 for stream 3, then 5 bytes consumed and the window of 65536.
    EXPECT_EQ(ToHex(conn->out), "0204080003000000" "05000000" "00000100");
    s->Close();

    // The same opening frame marked version 1; Accept must fail and the session must keep the
    // reason.
    auto v1 = std::make_shared<HeldConn>(Hex("0100000003000000"));
    auto s1 = mux::NewSmuxSession(v1, opts, cfg);
    auto a = co_await s1->Accept();
    EXPECT_FALSE(a);
    EXPECT_NE(s1->Err().Message().find("invalid protocol version 1"), std::string::npos) << s1->Err().Message();
  });
}

// The peer's window bounds what a version 2 stream sends until an update arrives.
TEST(KcptunSmux, VersionTwoWindow) {
  RunUntilComplete([]() -> awaitable<void> {
    auto conn = std::make_shared<HeldConn>();
    mux::SmuxConfig cfg;
    cfg.version = 2;
    mux::SessionOptions opts;
    opts.keep_alive = false;
    opts.client = true;
    auto s = mux::NewSmuxSession(conn, opts, cfg);
    auto st = co_await s->Open();
    EXPECT_TRUE(st);
    if (!st) co_return;
    // The peer takes 10 bytes of stream 1 (this side's first); give the reader a turn.
    conn->Feed(Hex("0204080001000000" "00000000" "0a000000"));
    // The window update has to be read before the Write below starts, or the first bytes would go
    // out under another limit.
    for (int i = 0; i < 20; ++i) co_await Yield();
    // Five bytes more than the window of 10, so the Write sends ten and then waits for an update
    // that does not come until its deadline ends it.
    std::vector<uint8_t> data(15, 'x');
    (void)(*st)->SetWriteDeadline(SteadyClock::now() + 300ms);
    auto w = co_await (*st)->Write(data);
    EXPECT_FALSE(w);
    // The first test keeps error() from being called on a result that holds a value.
    EXPECT_TRUE(!w && IsTimeout(w.error()));
    // SYN of stream 1, then one PSH of the 10 bytes the window allowed.
    EXPECT_EQ(ToHex(conn->out), std::string("0200000001000000" "02020a0001000000") + "78787878787878787878");
    s->Close();
  });
}

}  // namespace
}  // namespace engine::transport::kcptun
