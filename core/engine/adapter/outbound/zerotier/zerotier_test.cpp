// The ZeroTier outbound's construction: network ids, identities and orbits as the engine reads
// them, the option checks in their order with their texts, the state directory and the safe
// paths, the state store's names, permissions and whole-file writes, and the transport checks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/engine/adapter/outbound/zerotier.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/constant/path/path.h"

namespace engine::adapter::outbound {
namespace {

namespace zt = zerotier;
namespace fs = std::filesystem;

// 128 hex digits are 64 key bytes: every public byte reads as 0xaa and every private byte as 0xbb,
// which makes a mixed-up field easy to see.
const std::string kPub(128, 'a');
const std::string kPriv(128, 'b');
const std::string kAddr = "89e92ceee5";

TEST(ZeroTierFormats, NetworkIDs) {
  struct Case {
    std::string_view text;
    uint64_t want;  // 0: refused
    std::string_view error;
  };
  // The refused "0000000000ffffff" and the accepted "0000000001000000" are neighbours: an id needs
  // a nonzero value above its low 24 bits. A leading ff is fine here, unlike in an orbit seed. The
  // bad digit in the last row is the sixteenth character, hence offset 15.
  const Case cases[] = {
      {"8056c2e21c000001", 0x8056c2e21c000001ull, ""},
      {"8056C2E21C000001", 0x8056c2e21c000001ull, ""},
      {"ff00000000000001", 0xff00000000000001ull, ""},
      {"0000000001000000", 0x0000000001000000ull, ""},
      {"0000000000000000", 0, "invalid ZeroTier network ID"},
      {"0000000000ffffff", 0, "invalid ZeroTier network ID"},
      {"8056c2e21c00001", 0, "invalid ZeroTier network ID"},
      {"8056c2e21c0000011", 0, "invalid ZeroTier network ID"},
      {"", 0, "invalid ZeroTier network ID"},
      {"8056c2e21c00000g", 0, "invalid ZeroTier network ID: invalid hex digit \"g\" at offset 15"},
  };
  for (const auto& c : cases) {
    auto r = zt::ParseNetworkID(c.text);
    // Zero can mark a refusal because no accepted id is zero.
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

// An identity is address, type 0, public key and an optional private key, joined by colons. The
// rows vary one field at a time.
TEST(ZeroTierFormats, Identities) {
  struct Case {
    std::string name;
    std::string text;
    bool ok, priv;
  };
  // Dropping two digits from the public key leaves 126, one byte short. The trailing colon in
  // "five fields" adds an empty fifth field, which is enough to refuse the text.
  const Case cases[] = {
      {"with private key", kAddr + ":0:" + kPub + ":" + kPriv, true, true},
      {"public only", kAddr + ":0:" + kPub, true, false},
      {"white space around", " \n\t" + kAddr + ":0:" + kPub + ":" + kPriv + "\r\n", true, true},
      {"upper-case digits", "89E92CEEE5:0:" + kPub, true, false},
      {"short address", "89e92cee:0:" + kPub, false, false},
      {"type 1", kAddr + ":1:" + kPub, false, false},
      {"short public key", kAddr + ":0:" + kPub.substr(2), false, false},
      {"private key not hex", kAddr + ":0:" + kPub + ":" + std::string(128, 'x'), false, false},
      {"five fields", kAddr + ":0:" + kPub + ":" + kPriv + ":", false, false},
      {"two fields", kAddr + ":0", false, false},
  };
  for (const auto& c : cases) {
    auto r = zt::ParseIdentity(c.text);
    ASSERT_EQ(bool(r), c.ok) << c.name;
    // All refusals share one text, so a row needs no error of its own; the value checks below run
    // only for accepted rows.
    if (!r) {
      EXPECT_EQ(r.error().Message(), "invalid ZeroTier identity") << c.name;
      continue;
    }
    EXPECT_EQ(r->Address, 0x89e92ceee5ull) << c.name;
    EXPECT_EQ(r->Private.has_value(), c.priv) << c.name;
    EXPECT_EQ(r->Public[0], 0xaa) << c.name;
  }
  // As a number this address is only 0xabcd, so printing it without padding would lose six zeros
  // and give a text that the parser refuses as too short.
  auto id = zt::ParseIdentity("000000abcd:0:" + kPub + ":" + kPriv);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->String(), "000000abcd:0:" + kPub + ":" + kPriv) << "the address keeps its 10 digits";
  // Passing false leaves out the private key together with its colon, which is the form the
  // scripted library stores as "identity.public".
  EXPECT_EQ(id->String(false), "000000abcd:0:" + kPub);
}

TEST(ZeroTierFormats, Orbits) {
  struct Case {
    std::string_view world, seed, error;
  };
  // A world of the wrong length and one with a bad digit or the value zero get different texts,
  // while a seed has a single text for being short, zero or in the ff range.
  const Case cases[] = {
      {"000000a1b2c3d4e5", "89e92ceee5", ""},
      {"a1b2c3d4e5", "89e92ceee5", "ZeroTier orbit world must be a 16-digit hexadecimal ID"},
      {"000000a1b2c3d4eg", "89e92ceee5", "invalid ZeroTier orbit world ID"},
      {"0000000000000000", "89e92ceee5", "invalid ZeroTier orbit world ID"},
      {"000000a1b2c3d4e5", "89e92cee", "ZeroTier orbit seed must be a 10-digit node ID"},
      {"000000a1b2c3d4e5", "0000000000", "ZeroTier orbit seed must be a 10-digit node ID"},
      {"000000a1b2c3d4e5", "ff00000001", "ZeroTier orbit seed must be a 10-digit node ID"},
  };
  for (const auto& c : cases) {
    auto r = zt::ParseOrbit(c.world, c.seed);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.world << " " << c.seed;
      // The expected pair is fixed, so a new accepted row must use these same ids or the table
      // needs a column for them. The sixteen-digit world loses its leading zeros as a number.
      EXPECT_EQ(*r, (zt::Orbit{0xa1b2c3d4e5ull, 0x89e92ceee5ull}));
    } else {
      ASSERT_FALSE(r) << c.world << " " << c.seed;
      EXPECT_EQ(r.error().Message(), c.error) << c.world << " " << c.seed;
    }
  }
}

// A node library whose verdicts the test sets.
class FakeNodeLibrary final : public zt::NodeLibrary {
 public:
  // An unset Error tests as false, so the library accepts everything until a test assigns one of
  // these.
  Error identityError, planetError;
  int planets = 0;
  Result<void> ValidateIdentity(const zt::Identity&) override {
    if (identityError) return identityError;
    return Ok();
  }
  Result<zt::World> ParsePlanet(std::span<const uint8_t> file) override {
    planets++;
    if (planetError) return planetError;
    // The id 7 is arbitrary; LibraryChecksIdentityAndPlanet looks for it to prove that the parsed
    // world came from this library.
    return zt::World{std::vector<uint8_t>(file.begin(), file.end()), 7};
  }
  // Building the settings needs only the two checks above, so everything that would start a node
  // refuses.
  Result<zt::TransportPtr> NewTransport(const zt::TransportConfig&) override { return zt::ErrNoNodeLibrary; }
  Result<zt::NodePtr> NewNode(zt::NodeSettings) override { return zt::ErrNoNodeLibrary; }
  zt::IPLinkPtr NewIPLink(zt::NodePtr, uint64_t) override { return nullptr; }
  Result<std::string> AuthenticationURL(std::string_view) override { return zt::ErrNoNodeLibrary; }
};

// Gives each test a home directory of its own. The home path and the node library are global to
// the process, so both are put back after each test and the tests cannot run side by side in one
// process.
class ZeroTierBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel test processes out of each other's
    // directories.
    home_ = fs::temp_directory_path() / ("zt-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
    // Must be read before the next line replaces it, since TearDown restores this value.
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.string());
    config::InitNameServerListParser();
  }
  void TearDown() override {
    constant::Path().SetHomeDir(saved_);
    // A fake left installed would add identity and planet checks to the tests that follow.
    zt::SetNodeLibrary(nullptr);
    std::error_code ec;
    // The owner's rights are restored first so that remove_all can enter the directory. Errors go
    // to ec, because a throw here would hide the result of the test.
    fs::permissions(home_, fs::perms::owner_all, ec);
    fs::remove_all(home_, ec);
  }
  // The smallest option set that builds; tests change one thing from here. The name matters too,
  // since it decides the suffix of the default state directory.
  static ZeroTierOption Valid() {
    ZeroTierOption o;
    o.Name = "A";
    o.Network = "8056c2e21c000001";
    return o;
  }
  fs::path home_;
  std::string saved_;
};

TEST_F(ZeroTierBuild, ChecksOptionsInOrder) {
  struct Case {
    std::string name;
    std::function<void(ZeroTierOption&)> change;
    // A "*" accepts any refusal, for errors whose wording belongs to another part of the engine;
    // other texts are compared as a prefix.
    std::string error;  // empty: built
  };
  // Limits are tested in pairs, such as MTU 1280 accepted and 1279 refused. "bad network first"
  // breaks the MTU as well, so its expected text proves that the network is checked before it. The
  // two DNS rows use the same bad server and show that it is read only when remote resolving is
  // on.
  const Case cases[] = {
      {"defaults", [](ZeroTierOption&) {}, ""},
      {"bad network first", [](ZeroTierOption& o) { o.Network = "0", o.MTU = 1; }, "invalid ZeroTier network ID"},
      {"identity with private key", [](ZeroTierOption& o) { o.IdentitySecret = kAddr + ":0:" + kPub + ":" + kPriv; },
       ""},
      {"identity without private key", [](ZeroTierOption& o) { o.IdentitySecret = kAddr + ":0:" + kPub; },
       "ZeroTier identity-secret must contain private keys: ZeroTier identity has no private key"},
      {"identity garbled", [](ZeroTierOption& o) { o.IdentitySecret = "nope"; },
       "parse ZeroTier identity-secret: invalid ZeroTier identity"},
      {"mtu 1280", [](ZeroTierOption& o) { o.MTU = 1280; }, ""},
      {"mtu 10000", [](ZeroTierOption& o) { o.MTU = 10000; }, ""},
      {"mtu 1279", [](ZeroTierOption& o) { o.MTU = 1279; }, "ZeroTier MTU must be between 1280 and 10000"},
      {"mtu 10001", [](ZeroTierOption& o) { o.MTU = 10001; }, "ZeroTier MTU must be between 1280 and 10000"},
      {"physical 510", [](ZeroTierOption& o) { o.PhysicalMTU = 510; }, ""},
      {"physical 10324", [](ZeroTierOption& o) { o.PhysicalMTU = 10324; }, ""},
      {"physical 509", [](ZeroTierOption& o) { o.PhysicalMTU = 509; },
       "ZeroTier physical MTU must be between 510 and 10324"},
      {"physical 10325", [](ZeroTierOption& o) { o.PhysicalMTU = 10325; },
       "ZeroTier physical MTU must be between 510 and 10324"},
      {"two orbits", [](ZeroTierOption& o) { o.Orbit = {{"000000a1b2c3d4e5", kAddr}, {"000000a1b2c3d4e6", kAddr}}; },
       ""},
      {"same world twice", [](ZeroTierOption& o) { o.Orbit = {{"00000000000000a1", kAddr}, {"00000000000000a1", kAddr}}; },
       "duplicate ZeroTier orbit world 00000000000000a1"},
      {"bad orbit", [](ZeroTierOption& o) { o.Orbit = {{"a1", kAddr}}; },
       "ZeroTier orbit world must be a 16-digit hexadecimal ID"},
      {"fallback force", [](ZeroTierOption& o) { o.TCPFallbackMode = "force"; }, ""},
      {"fallback Auto", [](ZeroTierOption& o) { o.TCPFallbackMode = "Auto"; },
       "invalid ZeroTier TCP fallback mode \"Auto\"; expected auto, force, or disable"},
      {"bad stack mode", [](ZeroTierOption& o) { o.IPStack.Mode = "lwip"; }, "*"},
      {"trace target", [](ZeroTierOption& o) { o.RemoteTraceTarget = kAddr; }, ""},
      {"trace target zero", [](ZeroTierOption& o) { o.RemoteTraceTarget = "0000000000"; },
       "ZeroTier remote trace target must be a 10-digit node ID"},
      {"trace target reserved", [](ZeroTierOption& o) { o.RemoteTraceTarget = "ff12345678"; },
       "ZeroTier remote trace target must be a 10-digit node ID"},
      {"trace target short", [](ZeroTierOption& o) { o.RemoteTraceTarget = "12345"; },
       "ZeroTier remote trace target must be a 10-digit node ID"},
      {"trace level 30", [](ZeroTierOption& o) { o.RemoteTraceLevel = 30; }, ""},
      {"trace level 31", [](ZeroTierOption& o) { o.RemoteTraceLevel = 31; },
       "ZeroTier remote trace level must be between 0 and 30"},
      {"bad dns unused", [](ZeroTierOption& o) { o.Dns = {"bogus://x"}; }, ""},
      {"bad dns used", [](ZeroTierOption& o) { o.Dns = {"bogus://x"}, o.RemoteDnsResolve = true; }, "*"},
      {"state dir outside", [](ZeroTierOption& o) { o.StateDir = "/etc/zt"; },
       "path is not subpath of home directory or SAFE_PATHS: /etc/zt"},
      {"state dir escaping", [](ZeroTierOption& o) { o.StateDir = "../elsewhere"; },
       "path is not subpath of home directory or SAFE_PATHS:"},
      {"planet outside", [](ZeroTierOption& o) { o.Planet = "/etc/hostname"; },
       "path is not subpath of home directory or SAFE_PATHS: /etc/hostname"},
      {"planet missing", [](ZeroTierOption& o) { o.Planet = "no-planet"; }, "read ZeroTier planet: open "},
      {"secondary -1, primary 0", [](ZeroTierOption& o) { o.SecondaryPort = -1; }, ""},
      {"ports equal", [](ZeroTierOption& o) { o.PrimaryPort = 9993, o.SecondaryPort = 9993; },
       "ZeroTier primary and secondary ports must differ"},
      {"secondary -2", [](ZeroTierOption& o) { o.SecondaryPort = -2; },
       "ZeroTier secondary port must be between -1 and 65535"},
      {"primary 65536", [](ZeroTierOption& o) { o.PrimaryPort = 65536; },
       "ZeroTier primary port must be between 0 and 65535"},
      {"relay without port", [](ZeroTierOption& o) { o.TCPFallbackRelay = "relay.example"; },
       "invalid ZeroTier TCP fallback relay: "},
      {"relay port 0", [](ZeroTierOption& o) { o.TCPFallbackRelay = "relay.example:0"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
      {"relay port too big", [](ZeroTierOption& o) { o.TCPFallbackRelay = "relay.example:65536"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
      {"relay port not decimal", [](ZeroTierOption& o) { o.TCPFallbackRelay = "relay.example:https"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
      {"relay without host", [](ZeroTierOption& o) { o.TCPFallbackRelay = ":443"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
  };
  for (const auto& c : cases) {
    // Fresh options for each row, so one change cannot leak into the next.
    ZeroTierOption o = Valid();
    c.change(o);
    auto r = BuildZeroTierSettings(o);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.error != "*") {
        // rfind with position 0 matches only at the start, which makes this a prefix test. It lets
        // a row stop where a path or a system message follows, as after "read ZeroTier planet:
        // open ".
        EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().Message();
      }
    }
  }
}

TEST_F(ZeroTierBuild, NormalisesTheOptions) {
  ZeroTierOption o = Valid();
  // Both are switched on so that the checks further down prove they are cleared, not merely left
  // at a default.
  o.basic.TFO = true;
  o.basic.MPTCP = true;
  o.UDP = true;
  o.Orbit = {{"000000a1b2c3d4e5", kAddr}};
  o.RemoteTraceTarget = kAddr;
  auto s = BuildZeroTierSettings(o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->networkID, 0x8056c2e21c000001ull);
  EXPECT_EQ(s->option.TCPFallbackMode, "auto") << "an empty mode is auto";
  EXPECT_EQ(s->option.TCPFallbackRelay, zt::DefaultTCPFallbackRelay());
  // The relative default is resolved against the home directory that the fixture set.
  EXPECT_EQ(s->option.StateDir, (home_ / "zerotier" / "8056c2e21c000001-559aead08264").string());
  EXPECT_EQ(s->orbits, (std::vector<zt::Orbit>{{0xa1b2c3d4e5ull, 0x89e92ceee5ull}}));
  EXPECT_EQ(s->remoteTraceTarget, 0x89e92ceee5ull);
  ASSERT_TRUE(s->base);
  EXPECT_EQ(s->base->Addr(), "8056c2e21c000001");
  EXPECT_EQ(s->base->Type(), AdapterType::ZeroTier);
  EXPECT_TRUE(s->base->SupportUDP());
  EXPECT_FALSE(s->base->ProxyInfo().TFO) << "fast open stays off";
  EXPECT_FALSE(s->base->ProxyInfo().MPTCP) << "multipath stays off";
  EXPECT_TRUE(s->base->dialer);
  EXPECT_FALSE(fs::exists(s->option.StateDir)) << "construction makes no directory";

  // Without a dialer proxy the transport may share UDP sockets; the second build below shows the
  // opposite case.
  auto wire = wireTransportConfig(*s);
  ASSERT_TRUE(wire);
  EXPECT_TRUE(wire->SharedUDPSockets);
  EXPECT_FALSE(wire->DemandSharedUDPSockets);
  // The same options are built again with explicit values, to show that defaults fill only what is
  // empty and that a relative state directory lands below home.
  o.basic.DialerProxy = "other";
  o.TCPFallbackMode = "disable";
  o.TCPFallbackRelay = "relay.example:443";
  o.StateDir = "mine";
  auto p = BuildZeroTierSettings(o);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->option.TCPFallbackMode, "disable");
  EXPECT_EQ(p->option.TCPFallbackRelay, "relay.example:443");
  EXPECT_EQ(p->option.StateDir, (home_ / "mine").string());
  auto proxied = wireTransportConfig(*p);
  ASSERT_TRUE(proxied);
  EXPECT_FALSE(proxied->SharedUDPSockets) << "no shared sockets through a dialer proxy";
  // The text "disable" has become the enum value by this point.
  EXPECT_EQ(proxied->FallbackMode, zt::TCPFallbackMode::Disable);
}

// These strings are fixed on purpose: a change to them would send an outbound with no configured
// directory to a new, empty one, and its node would lose its stored identity. The same network
// under names A and B gets two directories, so two outbounds do not share state.
TEST_F(ZeroTierBuild, DefaultStateDirectories) {
  EXPECT_EQ(DefaultZeroTierStateDir("8056c2e21c000001", "A"), "zerotier/8056c2e21c000001-559aead08264");
  EXPECT_EQ(DefaultZeroTierStateDir("8056c2e21c000001", "B"), "zerotier/8056c2e21c000001-df7e70e50215");
  // Case is kept, although ParseNetworkID reads both spellings as the same number; respelling the
  // network therefore changes the directory.
  EXPECT_EQ(DefaultZeroTierStateDir("8056C2E21C000001", "A"), "zerotier/8056C2E21C000001-559aead08264")
      << "the network as written";
}

TEST_F(ZeroTierBuild, LibraryChecksIdentityAndPlanet) {
  {
    // The braces end the stream's life, which flushes the file before the build reads it.
    std::ofstream(home_ / "planet.bin", std::ios::binary) << "world";
  }
  ZeroTierOption o = Valid();
  o.Planet = "planet.bin";
  o.IdentitySecret = kAddr + ":0:" + kPub + ":" + kPriv;
  // No library is installed yet, so the planet's bytes are loaded but stay unparsed.
  auto none = BuildZeroTierSettings(o);
  ASSERT_TRUE(none) << "without a library the start makes these checks";
  EXPECT_EQ(none->planetFile, (std::vector<uint8_t>{'w', 'o', 'r', 'l', 'd'}));
  EXPECT_FALSE(none->planet);
  EXPECT_EQ(none->option.Planet, (home_ / "planet.bin").string());

  auto lib = std::make_shared<FakeNodeLibrary>();
  // The test keeps its own pointer, so it can change the verdicts between builds without
  // installing the library again.
  zt::SetNodeLibrary(lib);
  auto ok = BuildZeroTierSettings(o);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ok->planet);
  EXPECT_EQ(ok->planet->ID, 7u);
  lib->planetError = NewError("invalid ZeroTier world");
  auto bad = BuildZeroTierSettings(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse ZeroTier planet: invalid ZeroTier world");
  // planetError is still set, so getting the identity's error here proves that the identity is
  // checked before the planet.
  lib->identityError = NewError("address is not proven by the key");
  auto proof = BuildZeroTierSettings(o);
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().Message(), "validate ZeroTier identity-secret: address is not proven by the key");
}

TEST_F(ZeroTierBuild, StateObjectNames) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  const Case cases[] = {
      {"identity.secret", true},
      {"networks.d/8056c2e21c000001.conf", true},
      {"peers.d/a/b", true},
      {"", false},
      {"/etc/passwd", false},
      {"..", false},
      {"networks.d/../../x", false},
      {"./identity.public", false},
      {"a//b", false},
      {"a/", false},
      {"moons.d\\x.moon", false},
  };
  // Constructing the store touches no file, which the last check of this test depends on.
  zt::StateStore store(zt::StateFS((home_ / "state").string(), "A"));
  for (const auto& c : cases) {
    EXPECT_EQ(zt::ValidStateObjectName(c.name), c.ok) << c.name;
    // Valid names are not written, or the state directory would exist at the end.
    if (c.ok) continue;
    auto g = store.Get(c.name);
    ASSERT_FALSE(g) << c.name;
    EXPECT_TRUE(Is(g.error(), zt::ErrInvalidStateName)) << c.name;
    auto p = store.Put(c.name, "x");
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), "invalid ZeroTier state object name") << c.name;
    EXPECT_FALSE(store.Delete(c.name)) << c.name;
  }
  EXPECT_FALSE(fs::exists(home_ / "state")) << "refused names touch nothing";
}

// The mask drops the file type bits and keeps the permissions. EXPECT is used because ASSERT
// cannot return from a function with a result; if stat fails, the zeroed struct gives mode 0,
// which matches no expected mode.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(ZeroTierBuild, StateStoreWritesWholeFiles) {
  // Two missing levels, so that the first write has to make a parent as well as the state
  // directory.
  const fs::path dir = home_ / "zerotier" / "net-1";
  zt::StateStore store(zt::StateFS(dir.string(), "A"));
  // Nothing exists yet, not even the directory; open fails with the same "no such file" error and
  // reads as not found.
  auto missing = store.Get("identity.secret");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), zt::ErrStateNotFound));

  ASSERT_TRUE(store.Put("networks.d/8056c2e21c000001.conf", "conf-1"));
  EXPECT_EQ(ModeOf(home_ / "zerotier"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "networks.d"), 0700u);
  EXPECT_EQ(ModeOf(dir / "networks.d" / "8056c2e21c000001.conf"), 0600u);
  auto got = store.Get("networks.d/8056c2e21c000001.conf");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "conf-1");

  ASSERT_TRUE(store.Put("networks.d/8056c2e21c000001.conf", "conf-2, longer than the first"));
  EXPECT_EQ(*store.Get("networks.d/8056c2e21c000001.conf"), "conf-2, longer than the first");
  // The temporary file is made in this same directory, so a leftover would raise the count to 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "networks.d")) entries++;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // Writing no bytes succeeds and leaves a real file of length zero, so it is Get that reports it
  // missing, and the first Delete below has something to remove.
  ASSERT_TRUE(store.Put("identity.public", ""));
  auto empty = store.Get("identity.public");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), zt::ErrStateNotFound)) << "an empty object reads as missing";

  ASSERT_TRUE(store.Delete("identity.public"));
  EXPECT_TRUE(store.Delete("identity.public")) << "deleting a missing object is no error";
  EXPECT_FALSE(fs::exists(dir / "identity.public"));
}

TEST_F(ZeroTierBuild, FailedWriteKeepsTheOldObject) {
  const fs::path dir = home_ / "st";
  zt::StateStore store(zt::StateFS(dir.string(), "A"));
  // Also creates the directory, which the plain stream below would not do for itself.
  ASSERT_TRUE(store.Put("identity.secret", "old identity"));
  // A plain file where the write needs a directory: the write fails before any byte lands.
  { std::ofstream(dir / "moons.d") << "not a directory"; }
  // mkdir reports the plain file as already existing, which is accepted, so the failure comes from
  // opening the temporary file below it. That path contains "moons.d", which is what the message
  // check looks for.
  auto r = store.Put("moons.d/000000a1b2c3d4e5.moon", "moon");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("moons.d"), std::string::npos) << r.error().Message();
  // Renaming over a directory fails after the temporary file was written: it is removed and
  // the directory stays.
  fs::create_directories(dir / "identity.public");
  auto over = store.Put("identity.public", "new");
  ASSERT_FALSE(over);
  EXPECT_TRUE(fs::is_directory(dir / "identity.public"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) entries++;
  // A fourth entry would be the temporary file of the failed rename.
  EXPECT_EQ(entries, 3u) << "identity.secret, moons.d and identity.public only";
  // Neither failure touched an object other than its own target.
  EXPECT_EQ(*store.Get("identity.secret"), "old identity");
}

}  // namespace
}  // namespace engine::adapter::outbound
