// Our ClientHellos dissected by tshark, field by field against the dissected browser
// captures in testdata/captures.txt (made by testdata/capture_browsers.sh).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/component/tls/utls/ech_test_config.h"
#include "core/engine/component/tls/utls/interop/own_client.h"
#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::utls {
namespace {

using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::TempDir;

// The fields, in the order capture_browsers.sh asks tshark for them.
const char* kFields[] = {"tls.handshake.ciphersuite",
                         "tls.handshake.extension.type",
                         "tls.handshake.extensions_supported_group",
                         "tls.handshake.extensions_key_share_group",
                         "tls.handshake.sig_hash_alg",
                         "tls.handshake.extensions.supported_version",
                         "tls.handshake.extensions_alpn_str",
                         "tls.handshake.extension.len",
                         "tls.compress_certificate.algorithm",
                         "tls.record.version",
                         "tls.handshake.comp_method",
                         "tls.handshake.extensions_ec_point_format",
                         "tls.extension.psk_ke_mode",
                         "tls.record_size_limit"};
constexpr size_t kNumFields = sizeof(kFields) / sizeof(kFields[0]);
enum { kCiphers, kExts, kGroups, kShares, kSigalgs, kVersions, kAlpn, kExtLens, kCompress };

using Fields = std::vector<std::vector<std::string>>;

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// GREASE values in any numeric form read as "G".
std::string Norm(const std::string& v) {
  unsigned long n = 0;
  try {
    n = std::stoul(v, nullptr, v.starts_with("0x") ? 16 : 10);
  } catch (...) {
    return v;
  }
  if (n <= 0xffff && IsGrease(uint16_t(n))) return "G";
  return v;
}

Fields ParseLine(const std::string& line) {
  Fields f;
  for (const auto& col : Split(line, '|')) {
    std::vector<std::string> vals;
    for (const auto& v : Split(col, ',')) {
      if (!v.empty()) vals.push_back(Norm(v));
    }
    f.push_back(vals);
  }
  f.resize(kNumFields);
  return f;
}

std::map<std::string, Fields> Captures() {
  std::map<std::string, Fields> out;
  auto path = zup::interop::dialer::SourcePath("core/engine/component/tls/utls/testdata/captures.txt");
  std::ifstream in(path);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.starts_with("== ")) {
      name = line.substr(3);
    } else if (!line.empty() && !name.empty()) {
      out[name] = ParseLine(line);
    }
  }
  return out;
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}
void Put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(char(v >> (8 * i)));
}

// One raw-IP packet from 127.0.0.1:40000 to 127.0.0.1:443 carrying the hello's record.
std::string Pcap(const std::vector<uint8_t>& hello) {
  std::string rec;
  rec.push_back(22);
  Put16(rec, VersionTLS10);
  Put16(rec, uint16_t(hello.size()));
  rec.append(hello.begin(), hello.end());
  std::string tcp;
  Put16(tcp, 40000);
  Put16(tcp, 443);
  tcp.append("\0\0\0\1\0\0\0\0", 8);
  tcp.push_back(0x50);
  tcp.push_back(0x18);
  Put16(tcp, 65535);
  tcp.append("\0\0\0\0", 4);
  std::string ip;
  ip.push_back(0x45);
  ip.push_back(0);
  Put16(ip, uint16_t(20 + tcp.size() + rec.size()));
  ip.append("\0\1\x40\0\x40\x06\0\0", 8);
  ip.append("\x7f\0\0\1\x7f\0\0\1", 8);
  std::string pkt = ip + tcp + rec;
  std::string f;
  Put32le(f, 0xa1b2c3d4);
  f.append("\2\0\4\0", 4);
  Put32le(f, 0);
  Put32le(f, 0);
  Put32le(f, 65535);
  Put32le(f, 101);  // raw IP
  Put32le(f, 1);
  Put32le(f, 0);
  Put32le(f, uint32_t(pkt.size()));
  Put32le(f, uint32_t(pkt.size()));
  return f + pkt;
}

Fields Dissect(const std::vector<uint8_t>& hello, const TempDir& dir) {
  std::string file = dir.Write("hello.pcap", Pcap(hello));
  std::string cmd = "tshark -r " + file + " -d tcp.port==443,tls -Y 'tls.handshake.type == 1' -T fields -E separator='|'" +
                    " -E occurrence=a -E aggregator=,";
  for (const char* f : kFields) cmd += std::string(" -e ") + f;
  std::string out = interop::Output(cmd, false);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return ParseLine(out);
}

std::vector<uint8_t> Hello(const ClientHelloID& id) {
  Config cfg;
  cfg.server_name = "capture.test";
  auto spec = SpecFor(id);
  EXPECT_TRUE(spec.has_value());
  auto st = BuildHello(*spec, cfg);
  EXPECT_TRUE(st.has_value());
  return st ? st->raw : std::vector<uint8_t>{};
}

// Extension types paired with their lengths, as a multiset (Chrome shuffles the order).
std::multiset<std::string> TypeLens(const Fields& f) {
  std::multiset<std::string> s;
  for (size_t i = 0; i < f[kExts].size() && i < f[kExtLens].size(); i++) s.insert(f[kExts][i] + ":" + f[kExtLens][i]);
  return s;
}

std::vector<std::string> Without(std::vector<std::string> v, std::set<std::string> drop) {
  std::erase_if(v, [&](const std::string& x) { return drop.count(x) > 0; });
  return v;
}

TEST(OwnTLSTshark, CapturedProfilesMatchTheBrowsers) {
  ZUP_NEED_PROGRAMS("tshark");
  auto caps = Captures();
  ASSERT_EQ(caps.size(), 2u) << "testdata/captures.txt has a line per browser";
  TempDir dir;
  struct Case {
    std::string capture;
    ClientHelloID id;
    bool ordered;  // Firefox keeps one extension order; Chrome shuffles its own
  };
  const std::vector<Case> cases = {{"chromium", {"Chrome", "156"}, false}, {"firefox-esr", {"Firefox", "153"}, true}};
  for (const auto& c : cases) {
    const Fields& want = caps[c.capture];
    for (int round = 0; round < 3; round++) {
      Fields got = Dissect(Hello(c.id), dir);
      for (size_t i = 0; i < kNumFields; i++) {
        if (i == kExts || i == kExtLens) continue;
        EXPECT_EQ(got[i], want[i]) << c.capture << " field " << kFields[i];
      }
      if (c.ordered) {
        EXPECT_EQ(got[kExts], want[kExts]) << c.capture;
        EXPECT_EQ(got[kExtLens], want[kExtLens]) << c.capture;
      } else {
        EXPECT_EQ(TypeLens(got), TypeLens(want)) << c.capture;
        ASSERT_FALSE(got[kExts].empty());
        EXPECT_EQ(got[kExts].front(), "G");
        EXPECT_EQ(got[kExts].back(), "G");
      }
    }
  }
}

TEST(OwnTLSTshark, TableProfilesDifferOnlyWhereTheirVersionsDo) {
  ZUP_NEED_PROGRAMS("tshark");
  auto caps = Captures();
  TempDir dir;
  {
    // Chrome 133: the capture without ML-DSA signature schemes, signature GREASE and trust
    // anchor ids.
    const Fields& want = caps["chromium"];
    Fields got = Dissect(Hello({"Chrome", "133"}), dir);
    EXPECT_EQ(got[kCiphers], want[kCiphers]);
    EXPECT_EQ(got[kGroups], want[kGroups]);
    EXPECT_EQ(got[kShares], want[kShares]);
    EXPECT_EQ(got[kVersions], want[kVersions]);
    EXPECT_EQ(got[kAlpn], want[kAlpn]);
    EXPECT_EQ(got[kSigalgs], Without(want[kSigalgs], {"G", "0x0904", "0x0905", "0x0906"}));
    auto w = want[kExts];
    std::multiset<std::string> want_types(w.begin(), w.end()), got_types(got[kExts].begin(), got[kExts].end());
    want_types.erase("51764");
    EXPECT_EQ(got_types, want_types);
  }
  {
    // Firefox 120: the capture without X25519MLKEM768 and certificate compression.
    const Fields& want = caps["firefox-esr"];
    Fields got = Dissect(Hello({"Firefox", "120"}), dir);
    EXPECT_EQ(got[kCiphers], want[kCiphers]);
    EXPECT_EQ(got[kSigalgs], want[kSigalgs]);
    EXPECT_EQ(got[kVersions], want[kVersions]);
    EXPECT_EQ(got[kGroups], Without(want[kGroups], {"0x11ec"}));
    EXPECT_EQ(got[kShares], Without(want[kShares], {"4588"}));
    EXPECT_EQ(got[kExts], Without(want[kExts], {"27"}));
  }
}

std::string Tshark(const std::string& args) { return interop::Output("tshark " + args, false); }

TEST(OwnTLSTshark, ECHHidesTheRealName) {
  ZUP_NEED_PROGRAMS("tshark");
  TempDir dir;
  auto key = engine::common::crypto::hpke::X25519GenerateKeyPair();
  testconfig::ECHConfigSpec spec;
  spec.public_key.assign(key.public_key.begin(), key.public_key.end());
  spec.public_name = "cover.example";
  for (bool profile : {false, true}) {
    Config cfg;
    cfg.server_name = "hidden-origin.test";
    cfg.next_protos = {"h2"};
    cfg.encrypted_client_hello_config_list = testconfig::ECHConfigList({spec});
    auto firefox = SpecFor({"Firefox", "120"});
    ASSERT_TRUE(firefox.has_value());
    auto st = BuildHello(profile ? *firefox : DefaultSpec(cfg), cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::string pcap = Pcap(st->raw);
    std::string file = dir.Write("ech.pcap", pcap);
    std::string read = "-r " + file + " -d tcp.port==443,tls";
    std::string sni = Tshark(read + " -Y 'tls.handshake.type == 1' -T fields -e tls.handshake.extensions_server_name");
    EXPECT_EQ(sni, "cover.example\n") << profile;
    std::string types = Tshark(read + " -T fields -e tls.handshake.extension.type");
    EXPECT_NE(types.find("65037"), std::string::npos) << types;
    // Nowhere in the capture, in any spelling tshark shows.
    EXPECT_EQ(pcap.find("hidden-origin"), std::string::npos);
    std::string all = Tshark(read + " -V -x");
    EXPECT_NE(all.find("cover.example"), std::string::npos) << "the dissection ran";
    EXPECT_EQ(all.find("hidden-origin"), std::string::npos);
  }
}

}  // namespace
}  // namespace engine::component::tls::utls
