// Key method 2: strings, both records, the completeness test, the options and peer-info texts
// byte for byte, and the PRF against a hand-written RFC 2246 P_hash.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "core/engine/transport/openvpn/fake_io_test.h"
#include "core/engine/transport/openvpn/keymethod.h"

namespace engine::transport::openvpn {
namespace {

using testing::Hex;

// Encodes each case and reads it back; next must land on the end of the buffer, which holds only
// if the length counts the terminator.
TEST(OpenVPNKeyMethod, Strings) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {{"", "0000"}, {"x", "0002 78 00"}, {"ab", "0003 6162 00"}};
  for (const auto& c : cases) {
    Bytes out;
    appendOpenVPNString(out, c.in);
    EXPECT_EQ(out, Hex(c.want)) << c.in;
    auto back = readOpenVPNString(out, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, c.in);
    EXPECT_EQ(back->next, out.size());
  }
  Bytes big;
  // 70000 characters are cut to 65534; with the terminator the length field reads 65535, its
  // maximum, instead of wrapping round.
  appendOpenVPNString(big, std::string(70000, 'q'));
  ASSERT_EQ(big.size(), 2u + 65534 + 1);
  EXPECT_EQ(BE16(big.data()), 65535);
  EXPECT_EQ(big.back(), 0);
  // a last byte that is not zero is kept; a zero one only is dropped
  auto keep = readOpenVPNString(Hex("0002 6162"), 0);
  EXPECT_TRUE(keep && keep->text == "ab");
  auto drop = readOpenVPNString(Hex("0003 610000"), 0);
  EXPECT_TRUE(drop && drop->text == std::string("a\0", 2));
  // One byte cannot hold the length; in the next case the length asks for five bytes and two are
  // there.
  EXPECT_EQ(readOpenVPNString(Hex("00"), 0).error(), ErrStringTruncated);
  EXPECT_EQ(readOpenVPNString(Hex("0005 6162"), 0).error(), ErrStringTruncated);
}

// Builds a server record by hand with the counting bytes 0 to 63 as the randoms, so a value tells
// its offset. Passing fewer than four strings makes a record that stops early.
Bytes ServerRecord(uint8_t method, const std::vector<std::string>& strings) {
  Bytes b{0, 0, 0, 0, method};
  for (int i = 0; i < 64; ++i) b.push_back(uint8_t(i));
  for (const auto& s : strings) appendOpenVPNString(b, s);
  return b;
}

TEST(OpenVPNKeyMethod, ServerRecord) {
  // The high four bits of 0x12 must be ignored; the low ones are method 2.
  const Bytes full = ServerRecord(0x12, {"V4,dev-type tun", "", "", "IV_X=1"});
  auto p = ParseServerKeyMethod2RecordConsumed(full);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->consumed, full.size());
  EXPECT_EQ(p->record.Options, "V4,dev-type tun");
  EXPECT_EQ(p->record.PeerInfo, "IV_X=1");
  EXPECT_EQ(p->record.Sources.Server.Random1[0], 0);
  EXPECT_EQ(p->record.Sources.Server.Random2[0], 32);

  auto one = ParseServerKeyMethod2RecordConsumed(ServerRecord(1, {"x", "", "", ""}));
  EXPECT_TRUE(!one && one.error().Message() == "unsupported key method 1");
  EXPECT_EQ(ParseServerKeyMethod2RecordConsumed(Bytes(68, 0)).error(), ErrKeyMethodTooShort);
  // Just long enough to pass the size check. The method byte is 0 and thus also wrong, so the
  // message shows that the prefix is tested first.
  Bytes prefix(69, 0);
  prefix[0] = 1;
  EXPECT_EQ(ParseServerKeyMethod2RecordConsumed(prefix).error().Message(), "invalid key method 2 prefix");

  // The server stops after its options; a push reply follows in the same data.
  Bytes early = ServerRecord(2, {"V4,opts"});
  // Parsing must stop here: the "PU" of the push reply read as a length is 20565, far past the
  // end, and the reply has to stay unconsumed for whoever reads the next message.
  const size_t options_end = early.size();
  const std::string push = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0";
  early.insert(early.end(), push.begin(), push.end());
  early.push_back(0);
  auto e = ParseServerKeyMethod2RecordConsumed(early);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->consumed, options_end);
  EXPECT_TRUE(e->record.Username.empty() && e->record.PeerInfo.empty());

  // RecordComplete: false while any string is cut, then the exact length.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(RecordComplete(std::span(full).first(n)).complete) << n;
  }
  Bytes more = full;
  more.push_back(0x50);
  auto rc = RecordComplete(more);
  EXPECT_TRUE(rc.complete);
  EXPECT_EQ(rc.length, full.size());
}

TEST(OpenVPNKeyMethod, ClientRecord) {
  auto r = NewClientKeyMethod2Record("opts", "IV_VER=1\n", "user", "");
  ASSERT_TRUE(r);
  auto b = MarshalClient(&*r);
  ASSERT_TRUE(b);
  // 117 is 5 + 48 + 32 + 32. A string adds two length bytes, its text and a terminator; the empty
  // password is only the two length bytes.
  ASSERT_EQ(b->size(), 117u + (2 + 5) + (2 + 5) + 2 + (2 + 10));
  EXPECT_EQ(Bytes(b->begin(), b->begin() + 5), Hex("0000000002"));
  EXPECT_TRUE(std::equal(r->Sources.Client.PreMaster.begin(), r->Sources.Client.PreMaster.end(), b->begin() + 5));
  EXPECT_TRUE(std::equal(r->Sources.Client.Random2.begin(), r->Sources.Client.Random2.end(), b->begin() + 85));
  // Options take bytes 117 to 123 and the username 124 to 130, which puts the password at 131.
  EXPECT_EQ(Bytes(b->begin() + 117, b->begin() + 124), Hex("0005 6f707473 00"));
  EXPECT_EQ(Bytes(b->begin() + 131, b->begin() + 133), Hex("0000"));  // empty password
  EXPECT_EQ(MarshalClient(nullptr).error().Message(), "nil key method 2 record");
}

TEST(OpenVPNKeyMethod, OptionsAndPeerInfo) {
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-256-GCM", "SHA256", ""),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth SHA256,keysize 256,"
            "key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-192-GCM", "SHA1", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher AES-192-GCM,auth SHA1,"
            "keysize 128,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", {}, "", {}), "IV_VER=dravik-openvpn\nIV_PROTO=22\nIV_CIPHERS=AES-128-GCM\n");
  // The caller's IV_VER replaces the default, while its IV_PROTO and, with compression on, its
  // IV_LZO give way to the built-in values. Listed cipher names come out normalised, and a
  // precedes b although given later.
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", {"aes-256-gcm", "chacha20-poly1305"}, "yes",
                                  {{"b", "2"}, {"a", "1"}, {"IV_VER", "x"}, {"IV_LZO", "0"}, {"IV_PROTO", "9"}}),
            "IV_VER=x\nIV_PROTO=22\nIV_LZO=1\nIV_CIPHERS=AES-256-GCM:CHACHA20-POLY1305\na=1\nb=2\n");
  // a user IV_LZO goes out when compression is off; an empty IV_VER is used as given
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", {}, "no", {{"IV_LZO", "0"}, {"IV_VER", ""}}),
            "IV_VER=\nIV_PROTO=22\nIV_CIPHERS=AES-128-GCM\nIV_LZO=0\n");
}

// RFC 2246 section 5, written out: P_hash and the split secret.
Bytes PHash(const EVP_MD* md, std::span<const uint8_t> secret, const Bytes& seed, size_t n) {
  // a starts as A(0), the seed. Each round sets A(i) = HMAC(A(i-1)) and appends HMAC(A(i) + seed).
  // For 100 bytes MD5 needs seven rounds (112 bytes, then cut), SHA-1 exactly five.
  Bytes out, a = seed;
  unsigned len = 0;
  uint8_t buf[64];
  while (out.size() < n) {
    HMAC(md, secret.data(), int(secret.size()), a.data(), a.size(), buf, &len);
    a.assign(buf, buf + len);
    Bytes in = a;
    in.insert(in.end(), seed.begin(), seed.end());
    HMAC(md, secret.data(), int(secret.size()), in.data(), in.size(), buf, &len);
    out.insert(out.end(), buf, buf + len);
  }
  out.resize(n);
  return out;
}

TEST(OpenVPNKeyMethod, PRFAndKeyBlock) {
  // An odd length makes the halves share a byte: with 47 both are 24 long and byte 23 is in each;
  // with 48 they meet without overlap.
  for (size_t secret_len : {47u, 48u}) {
    Bytes secret(secret_len);
    // The largest value is 47 * 5 + 1 = 236, so no byte wraps and all differ, which makes a
    // wrongly split secret visible.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(i * 5 + 1);
    const Bytes s1 = Hex("0102030405"), s2 = Hex("a0a1a2");
    Bytes out(100);
    ASSERT_TRUE(openvpnPRF(secret, "OpenVPN master secret", {s1, s2}, out));
    Bytes seed{'O', 'p', 'e', 'n', 'V', 'P', 'N', ' ', 'm', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    seed.insert(seed.end(), s1.begin(), s1.end());
    seed.insert(seed.end(), s2.begin(), s2.end());
    const size_t half = (secret.size() + 1) / 2;
    const Bytes md5 = PHash(EVP_md5(), std::span(secret).first(half), seed, 100);
    const Bytes sha = PHash(EVP_sha1(), std::span(secret).last(half), seed, 100);
    Bytes want(100);
    for (size_t i = 0; i < want.size(); ++i) want[i] = md5[i] ^ sha[i];
    EXPECT_EQ(out, want) << secret_len;
  }

  KeySource2 src;
  // A different fill for each field makes a mixed-up source change the keys.
  src.Client.PreMaster.fill(1);
  src.Client.Random1.fill(2);
  src.Client.Random2.fill(3);
  src.Server.Random1.fill(4);
  src.Server.Random2.fill(5);
  const SessionID c{1, 2, 3, 4, 5, 6, 7, 8}, s{9, 10, 11, 12, 13, 14, 15, 16};
  // 24 is shorter than the 64-byte slot, so the checks below also show that the unused rest of a
  // cipher slot is skipped.
  auto k = DeriveClientKeyMaterial(src, c, s, 24);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->SendCipherKey.size(), 24u);
  EXPECT_EQ(k->RecvCipherKey.size(), 24u);
  EXPECT_EQ(k->SendHMACKey.size(), 64u);
  EXPECT_EQ(k->RecvHMACKey.size(), 64u);
  // the block by hand: master secret, then the expansion with both session ids
  Bytes master(48), block(256);
  // openvpnPRF was compared with the hand-written version above, so it can serve here as the
  // reference for the seed order and the slots.
  ASSERT_TRUE(openvpnPRF(src.Client.PreMaster, "OpenVPN master secret", {src.Client.Random1, src.Server.Random1}, master));
  ASSERT_TRUE(openvpnPRF(master, "OpenVPN key expansion", {src.Client.Random2, src.Server.Random2, c, s}, block));
  EXPECT_EQ(k->SendCipherKey, Bytes(block.begin(), block.begin() + 24));
  EXPECT_EQ(k->SendHMACKey, Bytes(block.begin() + 64, block.begin() + 128));
  EXPECT_EQ(k->RecvCipherKey, Bytes(block.begin() + 128, block.begin() + 152));
  EXPECT_EQ(k->RecvHMACKey, Bytes(block.begin() + 192, block.end()));
  // 20 bytes would fit a slot but match no accepted key length; the call must fail rather than
  // derive.
  auto bad = DeriveClientKeyMaterial(src, c, s, 20);
  EXPECT_TRUE(!bad && bad.error().Message() == "unsupported data cipher key length 20");
}

}  // namespace
}  // namespace engine::transport::openvpn
