// The client configuration: normalisation, the checks in order with their texts, static key
// files, the server address and the cipher choice.

#include <gtest/gtest.h>

#include "core/engine/transport/openvpn/config.h"

namespace engine::transport::openvpn {
namespace {

// HasPEMBlock looks only at the PEM wrapping, so this one text serves as CA, certificate and key
// in the cases below.
const char* kPEM =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ0FGRQ==\n-----END CERTIFICATE-----\n";

// The smallest config that Prepare accepts: host, port, CA and a username. The spaces around the
// host are there to be trimmed, and the text options left empty exercise the defaults.
ClientConfig Base() {
  ClientConfig c;
  c.RemoteHost = " vpn.example ";
  c.RemotePort = 1194;
  c.CA = kPEM;
  c.Username = "alice";
  return c;
}

// Builds a key file with the given number of bytes, so a case can ask for 256 or miss the length
// by one. Byte i has the hex digits (i * 7) & 15 and (i * 3) & 15; byte 1 is therefore 73. The
// comment lines, the armour and the blank line before the end marker check that the decoder skips
// them.
std::string StaticKeyText(size_t bytes) {
  std::string s = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < bytes; ++i) {
    static const char* d = "0123456789abcdef";
    s += d[(i * 7) & 15];
    s += d[(i * 3) & 15];
    // Sixteen bytes make 32 digits a line, so the decoder has to join lines to reach the full
    // length.
    if (i % 16 == 15) s += "\n";
  }
  return s + "\n-----END OpenVPN Static key V1-----\n";
}

// Runs whole configs through Prepare, so every row must also pass validation after its options are
// rewritten. The first row leaves the optional fields empty and pins the defaults: tun,
// AES-128-GCM and SHA256. An empty compression option stays empty.
TEST(OpenVPNConfig, Normalisation) {
  struct Case {
    std::string proto, dev, cipher, auth, lzo;
    std::string want_proto, want_dev, want_cipher, want_auth, want_lzo;
  };
  const Case cases[] = {
      {" UDP4 ", "", "", "", "", "udp", "tun", "AES-128-GCM", "SHA256", ""},
      {"tcp4-client", "TUN", "aes-cbc", "sha-1", "Adaptive", "tcp", "tun", "AES-128-CBC", "SHA1", "yes"},
      {"tcp-client", " tun ", " chacha20-poly1305 ", "sha512", "no", "tcp", "tun", "CHACHA20-POLY1305", "SHA512", "no"},
      {"", "tun", "aes-256-gcm", "md5", "YES", "udp", "tun", "AES-256-GCM", "MD5", "yes"},
  };
  for (const auto& c : cases) {
    // A fresh base for each row, because Prepare modifies the config it is given.
    ClientConfig cfg = Base();
    cfg.Proto = c.proto;
    cfg.Dev = c.dev;
    cfg.Cipher = c.cipher;
    cfg.Auth = c.auth;
    cfg.CompLZO = c.lzo;
    auto r = Prepare(&cfg);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r) << c.proto << ": " << r.error().Message();
    EXPECT_EQ(cfg.RemoteHost, "vpn.example");
    EXPECT_EQ(cfg.Proto, c.want_proto);
    EXPECT_EQ(cfg.Dev, c.want_dev);
    EXPECT_EQ(cfg.Cipher, c.want_cipher);
    EXPECT_EQ(cfg.Auth, c.want_auth);
    EXPECT_EQ(cfg.CompLZO, c.want_lzo);
  }
}

// Each case changes a valid base config in one respect and compares the full error text, so
// rewording a message in the validator breaks this test.
TEST(OpenVPNConfig, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const char* err;  // nullptr: accepted
  };
  // Rows that look odd have a purpose. The "v2 and auth" row uses the undecodable text "x" and
  // still expects the exclusivity message, which shows that validation precedes key decoding.
  // "TAP" and "bf-cbc" are quoted back in normalised case, which shows that normalisation precedes
  // validation. The blank host, CA and username rows show that whitespace counts as missing.
  const Case cases[] = {
      {"no host", [](ClientConfig& c) { c.RemoteHost = "  "; }, "openvpn config requires remote host and port"},
      {"no port", [](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port"},
      {"tap", [](ClientConfig& c) { c.Dev = "TAP"; }, "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {"udp6", [](ClientConfig& c) { c.Proto = "udp6"; },
       "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {"bf-cbc", [](ClientConfig& c) { c.Cipher = "bf-cbc"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, AES-192-CBC, "
       "AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {"sha224", [](ClientConfig& c) { c.Auth = "SHA224"; },
       "unsupported openvpn auth \"SHA224\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported"},
      {"key direction 2", [](ClientConfig& c) { c.KeyDirection = "2"; },
       "unsupported openvpn key-direction \"2\": only '1' and '0' are supported"},
      {"auth and crypt", [](ClientConfig& c) { c.TLSAuth = c.TLSCrypt = StaticKeyText(256); },
       "openvpn tls-auth and tls-crypt are mutually exclusive"},
      {"v2 and auth", [](ClientConfig& c) { c.TLSAuth = c.TLSCryptV2 = "x"; },
       "openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt"},
      {"no ca", [](ClientConfig& c) { c.CA = " \n"; }, "openvpn config requires inline <ca> block"},
      {"ca not pem", [](ClientConfig& c) { c.CA = "hello"; }, "inline <ca> block is not PEM"},
      {"cert without key", [](ClientConfig& c) { c.Cert = kPEM; }, "openvpn cert and key must both be set when using client certificate auth"},
      {"cert not pem", [](ClientConfig& c) { c.Cert = "x"; c.Key = kPEM; }, "inline <cert> block is not PEM"},
      {"key not pem", [](ClientConfig& c) { c.Cert = kPEM; c.Key = "x"; }, "inline <key> block is not PEM"},
      {"blank user", [](ClientConfig& c) { c.Username = "  "; }, "openvpn requires either cert+key or username (auth-user-pass)"},
      {"cert and key, no user", [](ClientConfig& c) { c.Username = ""; c.Cert = c.Key = kPEM; }, nullptr},
      {"ping", [](ClientConfig& c) { c.PingInterval = -std::chrono::seconds(1); }, "openvpn ping interval must be positive"},
      {"ping restart", [](ClientConfig& c) { c.PingRestart = -std::chrono::seconds(1); }, "openvpn ping restart must be positive"},
      {"window", [](ClientConfig& c) { c.TransitionWindow = -std::chrono::seconds(1); }, "openvpn transition window must be non-negative"},
      {"zero window", [](ClientConfig& c) { c.TransitionWindow = {}; c.TransitionWindowSet = true; }, nullptr},
      {"empty key direction", [](ClientConfig& c) { c.KeyDirection = ""; }, nullptr},
      {"short static key", [](ClientConfig& c) { c.TLSAuth = StaticKeyText(255); },
       "parse tls-auth key: invalid static key length 255, expected 256 bytes"},
      {"tls-crypt key", [](ClientConfig& c) { c.TLSCrypt = StaticKeyText(256); }, nullptr},
      {"bad v2 key", [](ClientConfig& c) { c.TLSCryptV2 = "nothing"; }, "parse tls-crypt-v2 client key: invalid tls-crypt-v2 client PEM"},
  };
  for (const auto& c : cases) {
    // The change is applied before Prepare, so it sees raw option text just as a caller would
    // supply it.
    ClientConfig cfg = Base();
    c.change(cfg);
    auto r = Prepare(&cfg);
    if (!c.err) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      // ASSERT stops the test here, because the next line reads error(), which only has meaning
      // for a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
  // A null config is reported as an error and is not dereferenced.
  EXPECT_EQ(Prepare(nullptr).error().Message(), "nil openvpn client config");
}

// Covers both digit cases, the optional armour and the two ways hex can be malformed.
TEST(OpenVPNConfig, StaticKeyFile) {
  auto k = DecodeStaticKey(StaticKeyText(256));
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->size(), 256u);
  EXPECT_EQ((*k)[0], 0x00);
  EXPECT_EQ((*k)[1], 0x73);  // digits 7 and 3
  // One unbroken line of 512 digits under a V9 header: neither the line length nor the version in
  // the armour matters. Each AA pair gives the byte 0xAA, up to the last index, 255.
  auto upper = DecodeStaticKey("-----BEGIN OpenVPN Static key V9-----\n" + std::string(512, 'A') +
                               "\n-----END OpenVPN Static key V9-----");
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)[255], 0xAA);
  // 511 digits leave the last one without a partner, so this fails as odd-length hex before the
  // size check is reached. There is no armour, which is not an error in itself.
  EXPECT_FALSE(DecodeStaticKey(std::string(511, 'a')));
  // The first 510 digits decode to 255 bytes, then the z is rejected. The total is an even 512
  // digits, so only the digit check can catch it.
  auto bad = DecodeStaticKey(std::string(510, 'a') + "zz");
  EXPECT_TRUE(!bad && bad.error().Message().starts_with("encoding/hex: invalid byte"));
}

// The IPv6 literal gets brackets because it contains colons; the plain name does not.
TEST(OpenVPNConfig, RemoteAddress) {
  ClientConfig c;
  c.RemoteHost = "2001:db8::1";
  c.RemotePort = 1194;
  EXPECT_EQ(RemoteAddress(c), "[2001:db8::1]:1194");
  c.RemoteHost = "vpn.example";
  c.RemotePort = 443;
  EXPECT_EQ(RemoteAddress(c), "vpn.example:443");
}

// Walks through the branches of NegotiateCipher. In each row exactly one of want and err is set,
// and the other is nullptr.
TEST(OpenVPNConfig, NegotiateCipher) {
  struct Case {
    const char* name;
    std::vector<std::string> client;
    std::string cipher, fallback;
    std::vector<std::string> server;
    std::string pushed;
    const char* want;
    const char* err;
  };
  // The first group has a client list, where the server's order or the fallback decides. The rows
  // with an empty client list separate a pushed name from a server list: an unsupported pushed
  // name without a fallback is an error, while a list with nothing supported keeps the configured
  // cipher.
  const Case cases[] = {
      {"server said nothing", {}, "AES-256-GCM", "", {}, "", "AES-256-GCM", nullptr},
      {"server order wins", {"aes-128-gcm", "AES-256-GCM"}, "AES-128-GCM", "", {"AES-256-GCM", "AES-128-GCM"}, "",
       "AES-256-GCM", nullptr},
      {"one common", {"aes-128-gcm"}, "AES-128-GCM", "", {"AES-256-GCM", "AES-128-GCM"}, "", "AES-128-GCM", nullptr},
      {"no common", {"AES-256-GCM"}, "AES-128-GCM", "", {"CHACHA20-POLY1305"}, "", nullptr,
       "no common data cipher between client [AES-256-GCM] and server [CHACHA20-POLY1305]"},
      {"no common, fallback", {"AES-256-GCM"}, "AES-128-GCM", "aes-128-cbc", {"CHACHA20-POLY1305"}, "", "AES-128-CBC",
       nullptr},
      {"list from pushed", {"AES-256-GCM"}, "AES-128-GCM", "", {}, "aes-256-gcm", "AES-256-GCM", nullptr},
      {"pushed is ours", {}, "AES-256-GCM", "", {}, "aes-256-gcm", "AES-256-GCM", nullptr},
      {"pushed unsupported", {}, "AES-256-GCM", "", {}, "BF-CBC", nullptr, "server pushed unsupported cipher \"BF-CBC\""},
      {"pushed, fallback", {}, "AES-256-GCM", "aes-128-gcm", {}, "BF-CBC", "AES-128-GCM", nullptr},
      {"pushed supported", {}, "AES-256-GCM", "", {}, "chacha20-poly1305", "CHACHA20-POLY1305", nullptr},
      {"list only", {}, "AES-128-GCM", "", {"BF-CBC", "AES-256-GCM"}, "", "AES-256-GCM", nullptr},
      {"list only, fallback", {}, "AES-128-GCM", "aes-192-gcm", {"BF-CBC", "AES-256-GCM"}, "", "AES-192-GCM", nullptr},
      {"list only, none supported", {}, "AES-128-GCM", "", {"BF-CBC"}, "", "AES-128-GCM", nullptr},
  };
  for (const auto& c : cases) {
    // Prepare is not run here, so the cipher column is written in normalised form, while the list,
    // fallback and pushed columns use mixed case to check that NegotiateCipher normalises them
    // itself.
    ClientConfig cfg;
    cfg.DataCiphers = c.client;
    cfg.Cipher = c.cipher;
    cfg.FallbackCipher = c.fallback;
    auto r = NegotiateCipher(cfg, c.server, c.pushed);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  EXPECT_EQ(CipherKeyLength("AES-192-CBC"), 24u);
  EXPECT_EQ(CipherKeyLength("CHACHA20-POLY1305"), 32u);
  // An unknown name gets the 16-byte default instead of an error.
  EXPECT_EQ(CipherKeyLength("BF-CBC"), 16u);
}

}  // namespace
}  // namespace engine::transport::openvpn
