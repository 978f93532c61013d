// The MASQUE outbound without a server: construction in its order with every failure text,
// the local prefixes, the settings each mode makes, the layer-4 mode's UDP refusal, and the
// parser's row.

#include "core/engine/adapter/outbound/masque.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

std::string B64(const std::vector<uint8_t>& b) { return common::encoding::base64::StdEncoding.EncodeToString(b); }

// i2d_PrivateKey allocates the buffer because p starts out null, so the bytes are copied and the
// buffer is released with OPENSSL_free. A failed encoding returns a negative length, which the
// clamp to 0 turns into an empty vector.
std::vector<uint8_t> PrivateDER(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  const int n = i2d_PrivateKey(k, &p);  // SEC 1 for an EC key
  std::vector<uint8_t> out(p, p + std::max(n, 0));
  OPENSSL_free(p);
  return out;
}
// Same buffer handling as PrivateDER, but the output is a SubjectPublicKeyInfo, which names its
// algorithm. The RSA key can therefore parse as a public key and still be refused as not ECDSA.
std::vector<uint8_t> PublicDER(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  const int n = i2d_PUBKEY(k, &p);
  std::vector<uint8_t> out(p, p + std::max(n, 0));
  OPENSSL_free(p);
  return out;
}

// Fresh keys, kept only as base64 text. priv and pub come from different EC pairs, since the
// outbound holds its own private key and the server's public one; rsa_pub is for the wrong-type
// case.
struct Keys {
  std::string priv, pub, rsa_pub;
  Keys() {
    EVP_PKEY* c = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* s = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // The variadic generator reads the RSA size as a size_t, so the cast is needed; a plain int
    // would be read with the wrong type.
    EVP_PKEY* r = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    priv = B64(PrivateDER(c));
    pub = B64(PublicDER(s));
    rsa_pub = B64(PublicDER(r));
    EVP_PKEY_free(c);
    EVP_PKEY_free(s);
    EVP_PKEY_free(r);
  }
};
// Generated on first use and then shared, so the RSA generation is paid for once. The object is
// never freed.
const Keys& K() {
  static const Keys* k = new Keys;
  return *k;
}

// $RSAPUB does not contain $PUB, so the order of the replacements does not matter. Base64 has no
// dollar sign, so an inserted value cannot bring a marker back and each search loop ends.
std::string Entry(std::string yaml) {
  auto put = [&](const std::string& k, const std::string& v) {
    for (size_t at; (at = yaml.find(k)) != std::string::npos;) yaml.replace(at, k.size(), v);
  };
  put("$PRIV", K().priv);
  put("$RSAPUB", K().rsa_pub);
  put("$PUB", K().pub);
  return yaml;
}

// Text that does not load as YAML is a mistake in the test and is reported here. Decoding and
// construction errors are both returned, so a caller tells them apart only by their message.
Result<std::shared_ptr<Masque>> Make(const std::string& yaml) {
  auto v = common::structure::LoadYAML(Entry(yaml));
  EXPECT_TRUE(v) << yaml;
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<MasqueOption>(*v);
  if (!o) return o.error();
  return NewMasque(*o);
}

// The body of a YAML flow map without its braces, so a test can append keys and then close it. It
// has no ip, ipv6 or network, so on its own it is refused for the missing local address.
const std::string kBase =
    "name: m, server: 192.0.2.1, port: 443, private-key: '$PRIV', public-key: '$PUB', uri: 'https://vpn.test/', "
    "sni: vpn.test";

// The rows also pin the order of the checks: those with a bad key lack uri and sni as well, yet
// must report the key.
TEST(MasqueOutbound, ConstructionRefusals) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // the whole text, or its start when ending in "..."
  } cases[] = {
      // The first failure wins: the time-out is checked before everything else.
      {"negative handshake-timeout", "{name: m, server: h, port: 1, private-key: x, public-key: y, handshake-timeout: -1}",
       "masque handshake timeout must be non-negative"},
      {"ip-stack mode", "{" + kBase + ", ip: 172.16.0.2, ip-stack: {mode: nosuch}, private-key: '!!'}", "..."},
      {"private key base64", "{name: m, server: h, port: 1, private-key: '!!', public-key: '$PUB', ip: 10.0.0.2}",
       "failed to decode private key: ..."},
      {"private key DER", "{name: m, server: h, port: 1, private-key: 'AAAA', public-key: '$PUB', ip: 10.0.0.2}",
       "failed to parse private key: ..."},
      {"public key base64", "{name: m, server: h, port: 1, private-key: '$PRIV', public-key: '!!', ip: 10.0.0.2}",
       "failed to decode public key: ..."},
      {"public key DER", "{name: m, server: h, port: 1, private-key: '$PRIV', public-key: 'AAAA', ip: 10.0.0.2}",
       "failed to parse public key: ..."},
      {"RSA public key", "{name: m, server: h, port: 1, private-key: '$PRIV', public-key: '$RSAPUB', ip: 10.0.0.2}",
       "failed to assert public key as ECDSA"},
      {"no uri", "{name: m, server: h, port: 1, private-key: '$PRIV', public-key: '$PUB', ip: 10.0.0.2, sni: a}",
       "masque: uri is required"},
      {"no sni", "{name: m, server: h, port: 1, private-key: '$PRIV', public-key: '$PUB', ip: 10.0.0.2, uri: 'https://a/'}",
       "masque: sni is required"},
      {"no local address", "{" + kBase + "}", "missing local address"},
      {"no local address over h2", "{" + kBase + ", network: h2}", "missing local address"},
      {"bad ip", "{" + kBase + ", ip: 300.1.1.1}", "ip address parse error: ..."},
      {"bad ipv6", "{" + kBase + ", ip: 10.0.0.2, ipv6: 'zz::1'}", "ipv6 address parse error: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make(c.yaml);
    ASSERT_FALSE(m);
    const std::string& got = m.error().Message();
    if (c.want == "...") continue;  // another package's text; only the refusal matters
    // Only the part before the three dots is compared. For "failed to decode private key: ..."
    // that is the text up to and including the space after the colon, so the wording of the inner
    // error may change.
    if (c.want.size() > 3 && c.want.ends_with("...")) {
      EXPECT_EQ(got.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(MasqueOutbound, ConstructionByMode) {
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> prefixes;
    uint32_t mtu;
    std::string alpn;
    bool l4;
  } cases[] = {
      {"ip only", ", ip: 172.16.0.2", {"172.16.0.2/32"}, 1280, "h3", false},
      {"ip and ipv6", ", ipv6: 'fd00::2', ip: 172.16.0.2/24", {"172.16.0.2/24", "fd00::2/128"}, 1280, "h3", false},
      {"mtu", ", ip: 10.0.0.2, mtu: 1400", {"10.0.0.2/32"}, 1400, "h3", false},
      {"h2", ", ip: 10.0.0.2, network: h2", {"10.0.0.2/32"}, 1280, "h2", false},
      {"l4 without addresses", ", network: h3-l4proxy", {}, 1280, "h3", true},
      {"network matched exactly", ", ip: 10.0.0.2, network: H2", {"10.0.0.2/32"}, 1280, "h3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make("{" + kBase + c.extra + "}");
    ASSERT_TRUE(m) << m.error().Message();
    std::vector<std::string> got;
    for (const auto& p : (*m)->LocalPrefixes()) got.push_back(p.String());
    EXPECT_EQ(got, c.prefixes);
    EXPECT_EQ((*m)->StackMTU(), c.mtu);
    EXPECT_EQ((*m)->L4(), c.l4);
    EXPECT_EQ((*m)->TLSConfig()->next_protos, std::vector<std::string>{c.alpn});
    EXPECT_EQ((*m)->TLSConfig()->server_name, "vpn.test");
    EXPECT_EQ((*m)->TLSConfig()->certificates.size(), 1u);
    EXPECT_TRUE((*m)->TLSConfig()->verify_peer_certificate);
    const auto& q = (*m)->QuicConfig();
    EXPECT_GT(q.max_datagram_frame_size, 0u);
    EXPECT_EQ(q.initial_packet_size, 1242u);
    EXPECT_EQ(q.keep_alive_period, 30s);
    EXPECT_EQ(q.connection_id_length, 20u);
    EXPECT_FALSE(q.early_data);
    EXPECT_EQ((*m)->Type(), AdapterType::Masque);
    EXPECT_EQ((*m)->Addr(), "192.0.2.1:443");
    EXPECT_TRUE((*m)->IsL3Protocol(Metadata{}));
    // Construction alone opens no tunnel.
    EXPECT_FALSE((*m)->Running());
    (void)(*m)->Close();
  }
  // skip-cert-verify: no key check at all.
  auto m = Make("{" + kBase + ", ip: 10.0.0.2, skip-cert-verify: true}");
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->TLSConfig()->verify_peer_certificate);
  EXPECT_TRUE((*m)->TLSConfig()->insecure_skip_verify);
  (void)(*m)->Close();
}

TEST(MasqueOutbound, LayerFourModeRefusesUDPAndWarnsOnce) {
  // The subscription must exist before Make, because the warnings are logged during construction
  // and read afterwards.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  auto m = Make("{" + kBase + ", network: h3-l4proxy, udp: true, name-cert-verify: vpn.test}");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_FALSE((*m)->SupportUDP());
  std::vector<std::string> logs;
  while (auto e = (*sub)->TryReceive()) logs.push_back(e->Payload);
  log::UnSubscribe(*sub);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[Masque](m) L4 proxy mode is not supported for UDP"), 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "[Masque](m) name-cert-verify has no effect: the server is checked by its pinned public key"),
            1);
  // SupportUDP only reports the refusal; this shows that a direct packet listen is refused too,
  // with its own text. The checks are EXPECT macros because the ASSERT macros contain a plain
  // return, which a coroutine does not allow.
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto md = std::make_shared<Metadata>();
    md->NetWork = constant::NetWork::UDP;
    auto pc = co_await (*m)->ListenPacketContext(Context(), md);
    EXPECT_FALSE(pc);
    if (!pc) {
      EXPECT_EQ(pc.error().Message(), "masque L4 proxy mode is not supported for UDP");
    }
  }));
  (void)(*m)->Close();
  // The same udp setting over the IP tunnel is honoured, so the refusal above comes from the mode.
  auto ip = Make("{" + kBase + ", ip: 10.0.0.2, udp: true}");
  ASSERT_TRUE(ip);
  EXPECT_TRUE((*ip)->SupportUDP());
  (void)(*ip)->Close();
}

TEST(MasqueOutbound, TunnelResolverAnswersIPv6OnlyWithAnIPv6Address) {
  struct Case {
    const char* name;
    std::string extra;
    bool v6;
  } cases[] = {
      {"ip only", ", ip: 172.16.0.2", false},
      {"IPv4-mapped", ", ipv6: '::ffff:172.16.0.2'", false},
      {"ip and ipv6", ", ip: 172.16.0.2, ipv6: 'fd00::2'", true},
      {"layer-4", ", network: h3-l4proxy", true},
  };
  // The engine's name-server syntax comes from the configuration package; a plain one here.
  dns::SetNameServerListParser([](const std::vector<std::string>& s) -> Result<std::vector<dns::NameServer>> {
    std::vector<dns::NameServer> out;
    for (const auto& a : s) out.push_back(dns::NameServer{.Net = "udp", .Addr = a + ":53"});
    return out;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make("{" + kBase + c.extra + ", remote-dns-resolve: true, dns: ['192.0.2.53']}");
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_TRUE((*m)->Resolver());
    // The IPv4-only resolver answers IPv6 lookups at once, without a query.
    EXPECT_EQ(std::dynamic_pointer_cast<dns::Resolvers>((*m)->Resolver()) != nullptr, c.v6);
    (void)(*m)->Close();
  }
  // Without remote-dns-resolve the dns list alone creates no resolver.
  auto none = Make("{" + kBase + ", ip: 172.16.0.2, dns: ['192.0.2.53']}");
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->Resolver());
  (void)(*none)->Close();
}

// Goes through the general parser instead of calling NewMasque, so it fails if that parser does
// not accept the type masque. Only success is checked here; the settings are covered above.
TEST(MasqueOutbound, ParserRow) {
  auto v = common::structure::LoadYAML(Entry("{type: masque, " + kBase + ", ip: 10.0.0.2}"));
  ASSERT_TRUE(v);
  auto p = parser::ParseProxy(*v);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
}

}  // namespace
}  // namespace engine::adapter::outbound
