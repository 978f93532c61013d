/*
 * Pins down the rendering, the validation errors, the peer URI parsing and the flag pass, mostly
 * with tables of inputs and literal results. Rendering tests start from Minimal(), change some
 * fields and compare either the exact text or what Python's TOML reader makes of it, so that the
 * output is judged by an independent parser. Rendered text is also sent through
 * ApplyRequiredFlags, which must return it unchanged. Table rows run under SCOPED_TRACE, so a
 * failure names its row.
 */
#include "core/engine/component/easytier/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::component::easytier {
namespace {

using zup::interop::dialer::CommandOutput;

// The single peer is what lets this pass validation, as no listener is set. A case that clears the
// peers must bring a listener or expect the error.
Config Minimal() {
  Config c;
  c.InstanceName = "office";
  c.NetworkName = "lab";
  c.Peers = {"tcp://192.0.2.10:11010"};
  return c;
}

// The text read by Python's TOML 1.0 reader, as sorted JSON (non-ASCII kept).
std::string ReadByTomllib(const std::string& text) {
  // The process id keeps test processes that run side by side apart. Within one process the path
  // is the same each time, so calls must not overlap.
  const auto path = std::filesystem::temp_directory_path() / ("easytier-" + std::to_string(::getpid()) + ".toml");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // Python opens it. Binary mode keeps the line feeds as rendered.
  std::ofstream(path, std::ios::binary) << text;
  int status = 0;
  // Standard error is folded into the output, so a parse failure shows Python's message in the
  // expectation below. tomllib.load requires a file opened in binary mode.
  std::string out = CommandOutput(
      "python3 -c 'import sys, json, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\")), "
      "sort_keys=True, ensure_ascii=False))' " + path.string() + " 2>&1", &status);
  std::filesystem::remove(path);
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(status, 0) << out << "\n" << text;
  // Python's print ends its output with a line feed that the expected strings do not have.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(EasyTierConfig, MinimalEntryRendersLineByLine) {
  ZUP_NEED_PROGRAMS("python3");
  auto text = RenderTOML(Minimal());
  ASSERT_TRUE(text) << text.error().Message();
  // The exact text fixes the order of the sections and the blank lines, which the JSON comparison
  // cannot see. The dhcp line is there because no IPv4 is set; the empty listener list and the
  // empty secret are written all the same.
  EXPECT_EQ(*text,
            "instance_name = \"office\"\n"
            "dhcp = true\n"
            "listeners = []\n"
            "\n"
            "[network_identity]\n"
            "network_name = \"lab\"\n"
            "network_secret = \"\"\n"
            "\n"
            "[[peer]]\n"
            "uri = \"tcp://192.0.2.10:11010\"\n"
            "\n"
            "[flags]\n"
            "no_tun = true\n"
            "bind_device = false\n");
  // Keys are sorted here, so flags comes before instance_name although it is last in the text.
  EXPECT_EQ(ReadByTomllib(*text),
            R"({"dhcp": true, "flags": {"bind_device": false, "no_tun": true}, "instance_name": "office", )"
            R"("listeners": [], "network_identity": {"network_name": "lab", "network_secret": ""}, )"
            R"("peer": [{"uri": "tcp://192.0.2.10:11010"}]})");
  // The flag pass leaves the rendered text as it is.
  EXPECT_EQ(ApplyRequiredFlags(*text), *text);
}

// Each rendered text is read back by tomllib; `want` is its JSON (sorted keys) or the error.
TEST(EasyTierConfig, RenderAndValidateTable) {
  ZUP_NEED_PROGRAMS("python3");
  struct Case {
    const char* name;
    // Applied to a fresh Minimal() for each row, so a row states only what differs from it.
    std::function<void(Config&)> edit;
    std::string want;  // JSON of the text read back, or the error text
    bool error = false;
  };
  // The fragments shared by the successful rows. The pieces around them must keep the sorted key
  // order: dhcp, flags, hostname, instance_name and so on.
  const std::string flags = R"("flags": {"bind_device": false, "no_tun": true})";
  const std::string identity = R"("network_identity": {"network_name": "lab", "network_secret": ""})";
  // Error rows also fix which check speaks first: with a blank second peer and a lone public key,
  // the peer error is the one reported. In the key row "ab%2Bc%3D" decodes to "ab+c=" while x=1
  // stays in the URI, and that key alone brings the secure_mode table.
  const std::vector<Case> cases = {
      {"no-listener false gives the default listener",
       [](Config& c) { c.Peers.clear(); c.NoListener = false; },
       R"({"dhcp": true, )" + flags + R"(, "instance_name": "office", "listeners": ["tcp://0.0.0.0:11010"], )" +
           identity + "}"},
      {"nothing to join", [](Config& c) { c.Peers.clear(); },
       "easytier: peers is required when listeners are empty; implicit public.easytier.top is disabled", true},
      {"no-listener true beside listeners, with peers",
       [](Config& c) { c.NoListener = true; c.Listeners = {"udp://0.0.0.0:11010"}; },
       "easytier: no-listener cannot be combined with listeners", true},
      {"blank network name", [](Config& c) { c.NetworkName = " \t"; }, "easytier: network-name is required", true},
      {"ipv4 written as given, no dhcp",
       [](Config& c) { c.IPv4 = " 10.144.144.1/24"; c.Peers.clear(); c.Listeners = {"tcp://0.0.0.0:1"}; },
       "{" + flags + R"(, "instance_name": "office", "ipv4": " 10.144.144.1/24", "listeners": ["tcp://0.0.0.0:1"], )" +
           identity + "}"},
      {"blank ipv4 means dhcp", [](Config& c) { c.IPv4 = "   "; c.DHCP = false; c.Peers.clear(); c.NoListener = false; },
       R"({"dhcp": true, )" + flags + R"(, "instance_name": "office", "listeners": ["tcp://0.0.0.0:11010"], )" +
           identity + "}"},
      {"peer key out of the URI turns secure mode on",
       [](Config& c) { c.Peers = {"tcp://192.0.2.10:11010?peer-public-key=ab%2Bc%3D&x=1"}; },
       R"({"dhcp": true, )" + flags + R"(, "instance_name": "office", "listeners": [], )" + identity +
           R"(, "peer": [{"peer_public_key": "ab+c=", "uri": "tcp://192.0.2.10:11010?x=1"}], )"
           R"("secure_mode": {"enabled": true}})"},
      {"peer key with secure-mode off",
       [](Config& c) { c.Peers = {"tcp://192.0.2.10:11010?peer-public-key=k"}; c.SecureMode = false; },
       "easytier: local keys and peer-public-key require secure-mode", true},
      {"public key alone is checked after the peers",
       [](Config& c) { c.Peers = {"tcp://a:1", " "}; c.LocalPublicKey = "pub"; },
       "easytier: peers[1]: uri is required", true},
      {"public key alone", [](Config& c) { c.LocalPublicKey = "pub"; },
       "easytier: local-public-key requires local-private-key", true},
      {"local keys, every flag, sections in order",
       [](Config& c) {
         // No SecureMode is set in this row; the local keys alone turn it on. Optionals set to
         // false must show up as false, unlike unset ones, which leave no line.
         c.Hostname = "alpha";
         c.LocalPrivateKey = "priv";
         c.LocalPublicKey = "pub";
         c.MappedListeners = {"tcp://198.51.100.1:11010"};
         c.ExitNodes = {"10.144.144.9"};
         c.ProxyNetworks = {"192.168.1.0/24", "10.1.0.0/16"};
         c.AcceptDNS = true;
         c.EnableExitNode = false;
         c.EnableEncryption = true;
         c.EncryptionAlgorithm = "aes-gcm";
         c.PrivateMode = true;
         c.LatencyFirst = false;
         c.DisableP2P = true;
         c.EnableKCPProxy = true;
         c.DisableKCPInput = false;
         c.EnableQUICProxy = true;
         c.DisableQUICInput = false;
         // A positive value is needed for the line to appear; the next row shows that -5 leaves it
         // out.
         c.MTU = 1380;
         c.TLDDNSZone = "lab.";
       },
       R"({"dhcp": true, "exit_nodes": ["10.144.144.9"], "flags": {"accept_dns": true, "bind_device": false, )"
       R"("disable_kcp_input": false, "disable_p2p": true, "disable_quic_input": false, "enable_encryption": true, )"
       R"("enable_exit_node": false, "enable_kcp_proxy": true, "enable_quic_proxy": true, "encryption_algorithm": )"
       R"("aes-gcm", "latency_first": false, "mtu": 1380, "no_tun": true, "private_mode": true, "tld_dns_zone": )"
       R"("lab."}, "hostname": "alpha", "instance_name": "office", "listeners": [], "mapped_listeners": )"
       R"(["tcp://198.51.100.1:11010"], )" + identity +
           R"(, "peer": [{"uri": "tcp://192.0.2.10:11010"}], "proxy_network": [{"cidr": "192.168.1.0/24"}, )"
           R"({"cidr": "10.1.0.0/16"}], "secure_mode": {"enabled": true, "local_private_key": "priv", )"
           R"("local_public_key": "pub"}})"},
      {"mtu zero or below writes nothing", [](Config& c) { c.MTU = -5; },
       R"({"dhcp": true, )" + flags + R"(, "instance_name": "office", "listeners": [], )" + identity +
           R"(, "peer": [{"uri": "tcp://192.0.2.10:11010"}]})"},
      {"values that would break a line or a string",
       [](Config& c) { c.NetworkSecret = "a<b>&\"c\\\nd\u2028"; c.Hostname = std::string("x\xff", 2); },
       R"({"dhcp": true, )" + flags +
           R"(, "hostname": "x�", "instance_name": "office", "listeners": [], "network_identity": )"
           R"({"network_name": "lab", "network_secret": "a<b>&\"c\\\nd)" "\u2028" R"("}, "peer": )"
           R"([{"uri": "tcp://192.0.2.10:11010"}]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Minimal();
    tc.edit(c);
    auto text = RenderTOML(c);
    if (tc.error) {
      ASSERT_FALSE(text);
      // RenderTOML must hand on the validation error word for word, so both functions are held to
      // the same text.
      EXPECT_EQ(text.error().Message(), tc.want);
      EXPECT_EQ(ValidateStructured(c).error().Message(), tc.want);
      continue;
    }
    ASSERT_TRUE(text) << text.error().Message();
    // Compares the meaning of the text and not its layout, so escapes count only by what they
    // decode to.
    EXPECT_EQ(ReadByTomllib(*text), tc.want) << *text;
    EXPECT_EQ(ApplyRequiredFlags(*text), *text);
  }
}

TEST(EasyTierConfig, EscapesKeepEveryValueOnItsLine) {
  Config c = Minimal();
  c.NetworkSecret = "<x>\nnext";
  auto text = RenderTOML(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("network_secret = \"\\u003cx\\u003e\\nnext\"\n"), std::string::npos) << *text;
  EXPECT_EQ(quoteTOMLString("a&b\x01\t"), "\"a\\u0026b\\u0001\\t\"");
}

TEST(EasyTierConfig, PeerURITable) {
  struct Case {
    // A non-empty error means the parse must fail, and uri and key are then ignored.
    std::string in, uri, key, error;
  };
  // With "peer_public_key=k1&&peer-public-key=k2" both spellings are removed, the later k2 wins,
  // and the empty part vanishes because the query is rebuilt; nothing is kept, so no "?" is left.
  // In "x=1+2" the plus sign survives, as parameters other than the key are copied undecoded.
  const std::vector<Case> cases = {
      {"  ", "", "", "uri is required"},
      {" tcp://192.0.2.1:11010 ", "tcp://192.0.2.1:11010", "", ""},
      {"tcp://h:1?", "tcp://h:1?", "", ""},
      {"tcp://h:1?a=1&&b", "tcp://h:1?a=1&&b", "", ""},  // no key: as written, empty parts too
      {"tcp://h:1?peer-public-key=ab%2Bc%3D&x=1+2", "tcp://h:1?x=1+2", "ab+c=", ""},
      {"tcp://h:1?x=%41&peer-public-key=a+b", "tcp://h:1?x=%41", "a+b", ""},  // others stay undecoded
      {"tcp://h:1?peer_public_key=k1&&peer-public-key=k2", "tcp://h:1", "k2", ""},
      {"tcp://h:1?peer%2Dpublic%2Dkey=k", "tcp://h:1", "k", ""},  // the key is decoded
      {"wg://h:1/p?peer-public-key=k#frag", "wg://h:1/p#frag", "k", ""},
      {"tcp://h:1?%zz=1", "", "", "invalid uri query: invalid URL escape \"%zz\""},
      {"tcp://h:1?peer-public-key=%g0", "", "", "invalid peer-public-key: invalid URL escape \"%g0\""},
      {"tcp://h:1?peer-public-key=%4", "", "", "invalid peer-public-key: invalid URL escape \"%4\""},
      // A key with no peer around it once the parameter is taken out binds to nothing.
      {"\t?peer-public-key=abc\t\t\t\t@", "", "", "uri is required"},
      {"?peer-public-key=k", "", "", "uri is required"},
      {"?peer-public-key=k&x=1", "", "", "uri is required"},
      {"?peer-public-key=k#f", "", "", "uri is required"},
      {"?x=1", "?x=1", "", ""},  // no key: as written
      {"#f?peer-public-key=k", "#f?peer-public-key=k", "", ""},  // a query inside the fragment stays
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = parsePeerURI(tc.in);
    if (!tc.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->uri, tc.uri);
    EXPECT_EQ(r->peerPublicKey, tc.key);
  }
  // The URI grammar refuses the space in the path. Only the prefix is compared because the rest of
  // the message comes from Boost.
  auto bad = parsePeerURI("tcp://h:1/a b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid uri: ")) << bad.error().Message();
}

TEST(EasyTierConfig, ListenersAndSecureModeRules) {
  // One Config is changed step by step, so each expectation depends on the lines before it and the
  // order matters.
  Config c = Minimal();
  EXPECT_TRUE(listeners(c).empty());
  c.Listeners = {"udp://0.0.0.0:1"};
  EXPECT_EQ(listeners(c), c.Listeners);
  // False does not replace configured listeners; the default appears only after the list is
  // cleared below.
  c.NoListener = false;
  EXPECT_EQ(listeners(c), c.Listeners);
  c.Listeners.clear();
  EXPECT_EQ(listeners(c), std::vector<std::string>{"tcp://0.0.0.0:11010"});
  c.NoListener = true;
  EXPECT_TRUE(listeners(c).empty());

  Config s = Minimal();
  EXPECT_FALSE(hasSecureModeMaterial(s));
  EXPECT_FALSE(secureModeEnabled(s));
  s.SecureMode = true;
  EXPECT_TRUE(secureModeEnabled(s));  // on without material
  // Back to unset, so that the answer depends on the keys again and not on the explicit setting.
  s.SecureMode.reset();
  s.Peers = {"tcp://h:1?peer-public-key=%zz"};
  EXPECT_FALSE(hasSecureModeMaterial(s));  // peers that do not parse carry none
  // One peer key is enough to turn secure mode on when neither local keys nor the setting are
  // present.
  s.Peers = {"tcp://h:1?peer-public-key=k"};
  EXPECT_TRUE(secureModeEnabled(s));
}

TEST(EasyTierConfig, RequiredFlagPass) {
  struct Case {
    std::string in, want;
  };
  // The section as the pass adds it when there is none, with the flags in requiredFlags order.
  const std::string forced = "[flags]\nno_tun = true\nbind_device = false\n";
  // A final line feed in the input counts as one more empty line, which belongs to the open
  // section. Missing flags are added after it, so "mtu = 1380" is followed by a blank line and
  // then no_tun. "a = 1" followed by two line feeds splits into three lines, the last one blank,
  // so no separator is added and both blank lines stay.
  const std::vector<Case> cases = {
      {"", forced},
      {"\n\n", forced},
      {"a = 1", "a = 1\n\n" + forced},
      // The pass keeps the blank lines it found before the section it adds.
      {"a = 1\n\n", "a = 1\n\n\n" + forced},
      // Values replaced, the missing line added before the next header.
      {"[flags]\nno_tun = false\n\n[[peer]]\nuri = \"x\"\n",
       "[flags]\nno_tun = true\n\nbind_device = false\n[[peer]]\nuri = \"x\"\n"},
      // A quoted, indented key with a comment becomes the plain forced line.
      {"[flags]\n  \"bind_device\" = true # keep\nmtu = 1380\n", "[flags]\nbind_device = false\nmtu = 1380\n\nno_tun = true\n"},
      // A header with a comment still opens a section; "[ flags ]" is another section.
      {"[flags] # x\nno_tun = true\nbind_device = false", "[flags] # x\nno_tun = true\nbind_device = false\n"},
      {"[ flags ]\nno_tun = false\n", "[ flags ]\nno_tun = false\n\n" + forced},
      // Outside the flags section the keys are left alone.
      {"no_tun = false\n[x]\nbind_device = true\n", "no_tun = false\n[x]\nbind_device = true\n\n" + forced},
      // Two flags sections: each gets what it lacks.
      {"[flags]\nno_tun = false\n[other]\n[flags]\n", "[flags]\nno_tun = true\nbind_device = false\n[other]\n[flags]\n\nno_tun = true\nbind_device = false\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(ApplyRequiredFlags(tc.in), tc.want);
  }
}

TEST(EasyTierConfig, SectionLines) {
  struct Case {
    std::string line;
    bool section;
    std::string name;
  };
  // The rejected rows cover text after the bracket, a bracket that is not first, and one that is
  // never closed.
  const std::vector<Case> cases = {
      {"[flags]", true, "flags"},
      {"  [[peer]]  ", true, "peer"},
      {"[[peer]] # note", true, "peer"},
      {"[\"flags\"]", true, "flags"},
      {"['a b']", true, "a b"},
      {"[a] x", false, ""},
      {"x = [1]", false, ""},
      {"[unclosed", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(isTOMLSection(tc.line), tc.section);
    // The name is checked only for accepted lines, as the pass too calls sectionName only after
    // isTOMLSection has said yes.
    if (tc.section) EXPECT_EQ(sectionName(tc.line), tc.name);
  }
  // The space goes first and then the quotes, so an indented, quoted key still matches its flag.
  EXPECT_EQ(flagKey(" 'no_tun' = 1"), "no_tun");
  // An empty key equals no required flag, so the pass copies such a line unchanged.
  EXPECT_EQ(flagKey("no equals"), "");
}

}  // namespace
}  // namespace engine::component::easytier
