#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "core/engine/common/convert/convert.h"
#include "core/engine/common/convert/internal.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/log/log.h"

namespace engine::common::convert {
namespace converter_test {

using structure::List;
using structure::Map;
using structure::Value;

std::vector<Map> Convert(std::string_view text) {
  auto r = ConvertsV2Ray(text);
  if (!r) return {};
  return *r;
}

// The value at a dotted path of nested mappings, or null.
Value At(const Map& m, std::string_view path) {
  const Map* cur = &m;
  while (true) {
    auto dot = path.find('.');
    const Value* v = cur->Find(path.substr(0, dot));
    if (!v) return Value();
    if (dot == std::string_view::npos) return *v;
    if (!v->IsMap()) return Value();
    cur = &v->AsMap();
    path = path.substr(dot + 1);
  }
}

std::string Text(const Map& m, std::string_view path) {
  Value v = At(m, path);
  return v.IsText() ? v.AsText() : "<" + v.TypeName() + ">";
}

std::string B64(std::string_view s) { return encoding::base64::StdEncoding.EncodeToString(s); }
std::string RawB64(std::string_view s) { return encoding::base64::RawStdEncoding.EncodeToString(s); }
std::string RawURLB64(std::string_view s) { return encoding::base64::RawURLEncoding.EncodeToString(s); }

std::vector<std::string> Names(const std::vector<Map>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(Text(m, "name"));
  return out;
}

const char kFormatError[] = "convert v2ray subscribe error: format invalid";

TEST(ConvertsV2Ray, WholeTextForms) {
  std::string links =
      "trojan://pw@a.example:443#A\r\n"
      "socks5://b.example:1080#B\r\n"
      "http://c.example:8080#C\r\n";
  std::string b64 = B64(links);
  std::string wrapped;
  for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  ASSERT_GT(b64.size(), 76u);

  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;  // empty: the format error
  };
  const Case cases[] = {
      {"plain with CRLF and trailing blanks", "trojan://pw@a.example:443#A \r\n  \r\nsocks5://b.example:1080#B\r\n",
       {"A", "B"}},
      {"Base64 wrapped at 76 columns with CRLF", wrapped, {"A", "B", "C"}},
      {"raw Base64", RawB64(links), {"A", "B", "C"}},
      {"Base64 with a trailing blank is plain text", b64 + " ", {}},
      {"a line starting with a blank", " trojan://pw@a.example:443#A\ntrojan://pw@a.example:443#B", {"B"}},
      {"schemes lower-cased", "SS://" + RawURLB64("aes-128-gcm:pw") + "@h.example:1#S\nTrojan://pw@h.example:2#T",
       {"S", "T"}},
      {"mieru and wireguard are no schemes here", "mieru://u:p@h.example?port=1&protocol=TCP\nwireguard://k@h.example:1", {}},
      {"only unrecognised lines", "hello\nfoo://bar\n\n", {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    auto r = ConvertsV2Ray(c.text);
    if (c.names.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), kFormatError) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(Names(*r), c.names) << c.what;
  }
}

TEST(ConvertsV2Ray, NameCounter) {
  auto ms = Convert(
      "trojan://p@h.example:1#HK\ntrojan://p@h.example:1#HK\ntrojan://p@h.example:1#HK\n"
      "trojan://p@h.example:1#HK-01\ntrojan://p@h.example:1\ntrojan://p@h.example:1\n");
  EXPECT_EQ(Names(ms), (std::vector<std::string>{"HK", "HK-01", "HK-02", "HK-01", "", "-01"}));

  internal::NameCounter names;
  std::string last;
  for (int i = 0; i <= 100; ++i) last = internal::uniqueName(names, "HK");
  EXPECT_EQ(last, "HK-100");
}

TEST(ConvertsV2Ray, LinksAsSubscriptionsWriteThem) {
  struct Case {
    const char* what;
    std::string line;
    bool converts;
    std::string name, server;
  };
  const Case cases[] = {
      {"blank and non-ASCII in the fragment", "trojan://pw@h.example:443#香港 01", true, "香港 01", "h.example"},
      {"escaped fragment", "trojan://pw@h.example:443#%E9%A6%99%E6%B8%AF%2001", true, "香港 01", "h.example"},
      {"brackets and blanks in the query", "trojan://pw@h.example:443?path=/a b[1]&type=ws#n", true, "n", "h.example"},
      {"a second # in the fragment", "trojan://pw@h.example:443#a#b", true, "a#b", "h.example"},
      {"non-ASCII host", "trojan://pw@bücher.example:443#h", true, "h", "bücher.example"},
      {"IPv6 literal", "trojan://pw@[2001:db8::1]:443#v6", true, "v6", "2001:db8::1"},
      {"control byte", std::string("trojan://pw@h.example:443#a\x01") + "b", false, "", ""},
      {"bad escape", "trojan://pw@h.example:443#100%", false, "", ""},
      {"port not digits", "trojan://pw@h.example:44a#n", false, "", ""},
  };
  for (const auto& c : cases) {
    auto ms = Convert(c.line);
    if (!c.converts) {
      EXPECT_TRUE(ms.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(ms.size(), 1u) << c.what;
    EXPECT_EQ(Text(ms[0], "name"), c.name) << c.what;
    EXPECT_EQ(Text(ms[0], "server"), c.server) << c.what;
  }
  auto ws = Convert("trojan://pw@h.example:443?path=/a b[1]&type=ws#n");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(Text(ws[0], "ws-opts.path"), "/a b[1]");
}

TEST(ConvertsV2Ray, Shadowsocks) {
  const std::string legacy = "aes-256-gcm:secret@1.2.3.4:8388";
  const std::string padded_legacy = B64(legacy + "x");  // 34 bytes: padded
  ASSERT_NE(padded_legacy.find('='), std::string::npos);
  struct Case {
    const char* what;
    std::string line;
    bool converts;
    std::string server, port, cipher, password;
  };
  const Case cases[] = {
      {"legacy Base64 host", "ss://" + RawB64(legacy) + "#L", true, "1.2.3.4", "8388", "aes-256-gcm", "secret"},
      {"legacy with padding is skipped", "ss://" + padded_legacy + "#L", false, "", "", "", ""},
      {"SIP002 URL-safe user", "ss://" + RawURLB64("chacha20-ietf-poly1305:p/w?") + "@h.example:1#S", true,
       "h.example", "1", "chacha20-ietf-poly1305", "p/w?"},
      {"SIP002 padded user through the standard fallback", "ss://" + B64("aes-128-gcm:pw") + "@h.example:2#S", true,
       "h.example", "2", "aes-128-gcm", "pw"},
      {"plain cipher and password", "ss://aes-128-gcm:p%40ss@h.example:3#S", true, "h.example", "3", "aes-128-gcm",
       "p@ss"},
      {"refused method keeps the plain split", "ss://" + RawB64("rc4-unknown:pw") + "@h.example:4#S", true,
       "h.example", "4", "rc4-unknown", "pw"},
      {"no colon in the user", "ss://" + RawB64("justone") + "@h.example:5#S", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto ms = Convert(c.line);
    if (!c.converts) {
      EXPECT_TRUE(ms.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(ms.size(), 1u) << c.what;
    const Map& m = ms[0];
    EXPECT_EQ(Text(m, "type"), "ss") << c.what;
    EXPECT_EQ(Text(m, "server"), c.server) << c.what;
    EXPECT_EQ(Text(m, "port"), c.port) << c.what;
    EXPECT_EQ(Text(m, "cipher"), c.cipher) << c.what;
    EXPECT_EQ(Text(m, "password"), c.password) << c.what;
    EXPECT_EQ(At(m, "udp"), Value(true)) << c.what;
    EXPECT_FALSE(m.Contains("plugin")) << c.what;
    EXPECT_FALSE(m.Contains("udp-over-tcp")) << c.what;
  }

  const std::string base = "ss://" + RawURLB64("aes-128-gcm:pw") + "@h.example:1";
  auto one = [&](std::string query) {
    auto ms = Convert(base + "?" + query + "#P");
    EXPECT_EQ(ms.size(), 1u) << query;
    return ms.empty() ? Map{} : ms[0];
  };
  EXPECT_FALSE(one("plugin=obfs-local").Contains("plugin"));
  Map obfs = one("plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da");
  EXPECT_EQ(Text(obfs, "plugin"), "obfs");
  EXPECT_EQ(Text(obfs, "plugin-opts.mode"), "http");
  EXPECT_EQ(Text(obfs, "plugin-opts.host"), "a");
  Map v2 = one("plugin=v2ray-plugin%3Btls%3Bobfs%3Dwebsocket%3Bhost%3Dcdn.example%3Bpath%3D%2Fws");
  EXPECT_EQ(Text(v2, "plugin"), "v2ray-plugin");
  EXPECT_EQ(Text(v2, "plugin-opts.mode"), "websocket");
  EXPECT_EQ(Text(v2, "plugin-opts.host"), "cdn.example");
  EXPECT_EQ(Text(v2, "plugin-opts.path"), "/ws");
  EXPECT_EQ(At(v2, "plugin-opts.tls"), Value(true));
  EXPECT_EQ(At(one("uot=1"), "udp-over-tcp"), Value(true));
  EXPECT_EQ(At(one("udp-over-tcp=true"), "udp-over-tcp"), Value(true));
  EXPECT_FALSE(one("udp-over-tcp=1").Contains("udp-over-tcp"));
}

TEST(ConvertsV2Ray, ShadowsocksR) {
  std::string remarks = RawURLB64("节点");
  std::string body = "1.2.3.4:8443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + RawURLB64("pass") +
                     "/?remarks=" + remarks + "&obfsparam=" + RawURLB64("o.example") + "&protoparam=";
  auto ms = Convert("ssr://" + RawURLB64(body));
  ASSERT_EQ(ms.size(), 1u);
  const Map& m = ms[0];
  EXPECT_EQ(Text(m, "name"), "节点");
  EXPECT_EQ(Text(m, "server"), "1.2.3.4");
  EXPECT_EQ(Text(m, "port"), "8443");
  EXPECT_EQ(Text(m, "protocol"), "auth_aes128_md5");
  EXPECT_EQ(Text(m, "cipher"), "aes-256-cfb");
  EXPECT_EQ(Text(m, "obfs"), "tls1.2_ticket_auth");
  EXPECT_EQ(Text(m, "password"), "pass");
  EXPECT_EQ(Text(m, "obfs-param"), "o.example");
  EXPECT_FALSE(m.Contains("protocol-param"));

  std::string seven = "a:1.2.3.4:8443:origin:aes-256-cfb:plain:" + RawURLB64("pass") + "/?remarks=";
  EXPECT_TRUE(Convert("ssr://" + RawURLB64(seven)).empty());
  EXPECT_TRUE(Convert("ssr://" + RawURLB64("1.2.3.4:1:origin:none:plain:cA")).empty()) << "no /?";
}

TEST(ConvertsV2Ray, Mieru) {
  auto ms = Convert("mierus://u:p@m.example?port=6000-6010&protocol=TCP&port=7000&protocol=UDP&multiplexing=MULTIPLEXING_LOW#M");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(Text(ms[0], "name"), "M:6000-6010/TCP");
  EXPECT_EQ(Text(ms[0], "port-range"), "6000-6010");
  EXPECT_FALSE(ms[0].Contains("port"));
  EXPECT_EQ(Text(ms[0], "transport"), "TCP");
  EXPECT_EQ(At(ms[1], "port"), Value(int64_t{7000}));
  EXPECT_EQ(Text(ms[1], "transport"), "UDP");
  EXPECT_EQ(Text(ms[1], "username"), "u");
  EXPECT_EQ(Text(ms[1], "password"), "p");
  EXPECT_EQ(Text(ms[1], "multiplexing"), "MULTIPLEXING_LOW");
  EXPECT_FALSE(ms[1].Contains("handshake-mode"));

  // A bad port entry is dropped but its name stays taken.
  auto bad = Convert(
      "mierus://u:p@m.example?port=x&protocol=TCP&port=1&protocol=TCP&profile=P\n"
      "trojan://p@h.example:1#P:x/TCP");
  EXPECT_EQ(Names(bad), (std::vector<std::string>{"P:1/TCP", "P:x/TCP-01"}));
  EXPECT_TRUE(Convert("mierus://u:p@m.example?port=1&port=2&protocol=TCP").empty()) << "list lengths differ";
}

TEST(ConvertsV2Ray, HttpAndSocks) {
  struct Case {
    std::string line;
    std::string type, name, user, pass;
    bool tls;
  };
  const Case cases[] = {
      {"https://h.example:443#H", "http", "H", "", "", true},
      {"http://h.example:8080", "http", "h.example:8080", "", "", false},
      {"socks5://" + RawB64("alice:s3cret") + "@s.example:1080", "socks5", "s.example:1080", "alice", "s3cret", false},
      {"socks://bob:pw%21@s.example:1080#S", "socks5", "S", "bob", "pw%21", false},
      {"socks5h://a:b:c@s.example:1080#S3", "socks5", "S3", "", "", false},
  };
  for (const auto& c : cases) {
    auto ms = Convert(c.line);
    ASSERT_EQ(ms.size(), 1u) << c.line;
    const Map& m = ms[0];
    EXPECT_EQ(Text(m, "type"), c.type) << c.line;
    EXPECT_EQ(Text(m, "name"), c.name) << c.line;
    EXPECT_EQ(Text(m, "username"), c.user) << c.line;
    EXPECT_EQ(Text(m, "password"), c.pass) << c.line;
    EXPECT_EQ(At(m, "skip-cert-verify"), Value(false)) << c.line;
    EXPECT_EQ(m.Contains("tls"), c.tls) << c.line;
  }
  EXPECT_TRUE(Convert("http://h.example#nop").empty()) << "no port";
}

TEST(ConvertsV2Ray, Hysteria2) {
  auto ms = Convert(
      "hy2://pw@h.example?sni=s.example&insecure=1&alpn=h3,h2#A\n"
      "hysteria2://u:p@h.example:443,8000-9000/?obfs=salamander&obfs-password=o#B\n"
      "hy2+realm://tok%20en@realm.example:8443/room%2F1?auth=pw&stun=s1.example:3478&stun=s2.example:3478#C\n");
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(Text(ms[0], "port"), "443");
  EXPECT_FALSE(ms[0].Contains("ports"));
  EXPECT_EQ(Text(ms[0], "password"), "pw");
  EXPECT_EQ(At(ms[0], "skip-cert-verify"), Value(true));
  EXPECT_EQ(At(ms[0], "alpn"), Value(List{"h3", "h2"}));
  EXPECT_EQ(Text(ms[0], "obfs"), "");
  EXPECT_EQ(Text(ms[1], "port"), "443");
  EXPECT_EQ(Text(ms[1], "ports"), "443,8000-9000");
  EXPECT_EQ(Text(ms[1], "password"), "u:p");
  EXPECT_EQ(Text(ms[1], "obfs-password"), "o");
  EXPECT_EQ(At(ms[2], "realm-opts.enable"), Value(true));
  EXPECT_EQ(Text(ms[2], "realm-opts.server-url"), "https://realm.example:8443");
  EXPECT_EQ(Text(ms[2], "realm-opts.token"), "tok en");
  EXPECT_EQ(Text(ms[2], "realm-opts.realm-id"), "room/1");
  EXPECT_EQ(At(ms[2], "realm-opts.stun-servers"), Value(List{"s1.example:3478", "s2.example:3478"}));
  EXPECT_EQ(Text(ms[2], "password"), "pw");

  struct Split {
    std::string in, link, ports;
  };
  const Split splits[] = {
      {"hy2://a@h:443,8000-9000/x?y#z", "hy2://a@h:443/x?y#z", "443,8000-9000"},
      {"hy2://h:1000-2000", "hy2://h:1000", "1000-2000"},
      {"hy2://h:443", "hy2://h:443", ""},
      {"hy2://[::1]:1,2", "hy2://[::1]:1,2", ""},
      {"hy2://h:,5", "hy2://h:,5", ""},
      {"no scheme", "no scheme", ""},
  };
  for (const auto& s : splits) {
    auto [link, ports] = internal::splitHysteria2Ports(s.in);
    EXPECT_EQ(link, s.link) << s.in;
    EXPECT_EQ(ports, s.ports) << s.in;
  }
}

TEST(ConvertsV2Ray, OtherReaders) {
  auto ms = Convert(
      "tuic://uuid-1:pw@t.example:443?congestion_control=bbr&alpn=h3&disable_sni=1&udp_relay_mode=native#T\n"
      "tuic://tok@t.example:443#T2\n"
      "anytls://pw@a.example:443?sni=s.example&insecure=1\n"
      "hysteria://h.example:443?peer=p.example&auth=secret&upmbps=10&down=50&insecure=true&alpn=h3#HY\n"
      "trojan://pw@tr.example:443?type=GRPC&serviceName=svc&allowInsecure=1&fp=firefox#TG\n");
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(Text(ms[0], "uuid"), "uuid-1");
  EXPECT_EQ(Text(ms[0], "password"), "pw");
  EXPECT_EQ(Text(ms[0], "congestion-controller"), "bbr");
  EXPECT_EQ(At(ms[0], "disable-sni"), Value(true));
  EXPECT_EQ(Text(ms[0], "udp-relay-mode"), "native");
  EXPECT_EQ(Text(ms[1], "token"), "tok");
  EXPECT_FALSE(ms[1].Contains("uuid"));
  EXPECT_EQ(Text(ms[2], "name"), "a.example:443");
  EXPECT_EQ(Text(ms[2], "username"), "pw");
  EXPECT_EQ(Text(ms[2], "password"), "pw");
  EXPECT_EQ(Text(ms[2], "fingerprint"), "");
  EXPECT_EQ(At(ms[2], "skip-cert-verify"), Value(true));
  EXPECT_EQ(Text(ms[3], "auth_str"), "secret");
  EXPECT_EQ(Text(ms[3], "sni"), "p.example");
  EXPECT_EQ(Text(ms[3], "up"), "10");
  EXPECT_EQ(Text(ms[3], "down"), "50");
  EXPECT_EQ(At(ms[3], "skip-cert-verify"), Value(true));
  EXPECT_EQ(Text(ms[4], "network"), "grpc");
  EXPECT_EQ(Text(ms[4], "grpc-opts.grpc-service-name"), "svc");
  EXPECT_EQ(Text(ms[4], "client-fingerprint"), "firefox");
  EXPECT_EQ(At(ms[4], "skip-cert-verify"), Value(true));

  auto ws = Convert("trojan://pw@tr.example:443?type=ws&path=%2Fws#W");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(Text(ws[0], "ws-opts.path"), "/ws");
  EXPECT_EQ(Text(ws[0], "client-fingerprint"), "chrome");
  std::string ua = Text(ws[0], "ws-opts.headers.User-Agent");
  EXPECT_NE(ua.find("Chrome/"), std::string::npos) << ua;
}

TEST(ConvertsV2Ray, Base64Helpers) {
  EXPECT_EQ(*TryDecodeBase64(B64("abcd")), "abcd");
  EXPECT_EQ(*TryDecodeBase64(RawB64("abcde")), "abcde");
  EXPECT_EQ(*TryDecodeBase64(RawURLB64("\xfb\xff")), "\xfb\xff");
  auto bad = TryDecodeBase64("a b=");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid base64-encoded string");
  EXPECT_EQ(*internal::tryDecodeBase64("YWJj\r\nZGU="), "abcde");
  EXPECT_EQ(*internal::tryDecodeBase64("YWJjZA"), "abcd");
  EXPECT_FALSE(internal::tryDecodeBase64("YW Jj"));
  // Non-zero unused bits in the last quantum are accepted.
  EXPECT_EQ(*internal::tryDecodeBase64("YWJjZB"), "abcd");
  EXPECT_EQ(internal::urlSafe("a+b/c="), "a-b_c=");
  EXPECT_EQ(internal::DecodeUrlSafeField(RawURLB64("x") + "=="), "");
}

TEST(ConvertsV2Ray, MixedSubscriptionOf2000Lines) {
  std::string text;
  int expected = 0;
  for (int i = 0; i < 2000; ++i) {
    switch (i % 8) {
      case 0: text += Sprintf("trojan://pw%d@t%d.example:443?sni=s.example#N", i, i); ++expected; break;
      case 1: text += "ss://" + RawURLB64("aes-128-gcm:pw") + Sprintf("@s%d.example:8388#N", i); ++expected; break;
      case 2: text += Sprintf("vless://%d@v.example:443?security=tls&type=ws&path=/p#N", i); ++expected; break;
      case 3: text += "vmess://" + B64(Sprintf(R"({"ps":"N","add":"m.example","port":"443","id":"%d"})", i)); ++expected; break;
      case 4: text += Sprintf("hy2://pw@h.example:%d#N", 1000 + i); ++expected; break;
      case 5: text += "# a comment line"; break;
      case 6: text += Sprintf("socks5://u.example:%d#N", 1000 + i); ++expected; break;
      case 7: text += "unknown://x"; break;
    }
    text += i % 3 == 0 ? "\r\n" : "\n";
  }
  auto ms = Convert(B64(text));
  ASSERT_EQ(static_cast<int>(ms.size()), expected);
  EXPECT_EQ(Text(ms[0], "name"), "N");
  EXPECT_EQ(Text(ms[1], "name"), "N-01");
  EXPECT_EQ(Text(ms.back(), "name"), Sprintf("N-%02d", expected - 1));
  for (const auto& m : ms) {
    EXPECT_TRUE(At(m, "name").IsText());
    EXPECT_TRUE(At(m, "type").IsText());
  }
}

// Captures console lines for the vless warning checks.
struct ConvertLogCapture {
  std::vector<std::string> lines;
  ConvertLogCapture() {
    log::SetConsoleWriter([](void* arg, std::string_view line) { static_cast<ConvertLogCapture*>(arg)->lines.emplace_back(line); }, this);
  }
  ~ConvertLogCapture() { log::SetConsoleWriter(nullptr, nullptr); }
};

TEST(VShareLinks, Vless) {
  auto ms = Convert(
      "vless://id-1@r.example:443?security=reality&pbk=PUBKEY&sid=&sni=www.example&flow=XTLS-RPRX-VISION&support-x25519mlkem768=1#R\n"
      "vless://id-2@r.example:443?pbk=K&support-x25519mlkem768=yes&packetEncoding=none#R2\n"
      "vless://id-3@r.example:443?headerType=http&packetEncoding=packet#R3\n"
      "vless://id-4@r.example:443?type=http&packetEncoding=Packet#R4\n"
      "vless://id-5@r.example:443?type=ws&ed=2048&host=cdn.example&path=/ws&eh=X-Early#R5\n"
      "vless://id-6@r.example:443?type=httpupgrade&ed=2048#R6\n"
      "vless://id-7@r.example:443?type=grpc&security=TLS&alpn=h2,http/1.1&fp=safari#R7\n");
  ASSERT_EQ(ms.size(), 7u);
  const Map& r = ms[0];
  EXPECT_EQ(Text(r, "type"), "vless");
  EXPECT_EQ(Text(r, "uuid"), "id-1");
  EXPECT_EQ(At(r, "tls"), Value(true));
  EXPECT_EQ(Text(r, "client-fingerprint"), "chrome");
  EXPECT_EQ(Text(r, "reality-opts.public-key"), "PUBKEY");
  EXPECT_EQ(Text(r, "reality-opts.short-id"), "");
  EXPECT_EQ(At(r, "reality-opts.support-x25519mlkem768"), Value(true));
  EXPECT_EQ(Text(r, "servername"), "www.example");
  EXPECT_EQ(Text(r, "flow"), "xtls-rprx-vision");
  EXPECT_EQ(At(r, "xudp"), Value(true));
  EXPECT_EQ(Text(r, "network"), "tcp");

  EXPECT_FALSE(At(ms[1], "reality-opts").AsMap().Contains("support-x25519mlkem768"));
  EXPECT_FALSE(ms[1].Contains("tls"));
  EXPECT_FALSE(ms[1].Contains("xudp"));
  EXPECT_FALSE(ms[1].Contains("packet-addr"));

  EXPECT_EQ(Text(ms[2], "network"), "http");
  EXPECT_EQ(At(ms[2], "http-opts.path"), Value(List{"/"}));
  EXPECT_EQ(At(ms[2], "http-opts.headers"), Value(Map{}));
  EXPECT_EQ(At(ms[2], "packet-addr"), Value(true));
  EXPECT_FALSE(ms[2].Contains("xudp"));

  EXPECT_EQ(Text(ms[3], "network"), "h2");
  EXPECT_EQ(Text(ms[3], "h2-opts.path"), "/");
  EXPECT_EQ(At(ms[3], "xudp"), Value(true));

  EXPECT_EQ(At(ms[4], "ws-opts.max-early-data"), Value(int64_t{2048}));
  EXPECT_EQ(Text(ms[4], "ws-opts.early-data-header-name"), "X-Early");
  EXPECT_EQ(Text(ms[4], "ws-opts.headers.Host"), "cdn.example");
  EXPECT_EQ(Text(ms[4], "ws-opts.path"), "/ws");
  EXPECT_TRUE(At(ms[4], "ws-opts.headers.User-Agent").IsText());

  EXPECT_EQ(Text(ms[5], "network"), "httpupgrade");
  EXPECT_EQ(At(ms[5], "ws-opts.v2ray-http-upgrade-fast-open"), Value(true));
  EXPECT_FALSE(At(ms[5], "ws-opts").AsMap().Contains("max-early-data"));

  EXPECT_EQ(Text(ms[6], "grpc-opts.grpc-service-name"), "");
  EXPECT_EQ(At(ms[6], "alpn"), Value(List{"h2", "http/1.1"}));
  EXPECT_EQ(Text(ms[6], "client-fingerprint"), "safari");

  // A Base64 host carries host and port in one piece.
  auto b = Convert("vless://id@" + RawURLB64("b.example:8443") + "?type=tcp#B");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Text(b[0], "server"), "b.example");
  EXPECT_EQ(Text(b[0], "port"), "8443");
}

TEST(VShareLinks, FailuresWarnWithoutCredentials) {
  ConvertLogCapture cap;
  auto ms = Convert(
      "vless://secret-uuid@v.example?type=tcp#V\n"
      "vless://secret-uuid@v.example:443?type=ws&ed=abc#W\n"
      "vless://id@v.example:443#V\n");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(Text(ms[0], "name"), "V-01");
  std::string all;
  for (auto& l : cap.lines) all += l + "\n";
  EXPECT_NE(all.find("error:url.Port() is empty line:vless://v.example?type=tcp#V"), std::string::npos) << all;
  EXPECT_NE(all.find("error:bad WebSocket max early data size: strconv.Atoi: parsing "), std::string::npos) << all;
  EXPECT_NE(all.find("invalid syntax line:vless://v.example:443?type=ws&ed=abc#W"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret-uuid"), std::string::npos) << all;
}

TEST(VShareLinks, VmessJSON) {
  auto vm = [](std::string json) { return "vmess://" + B64(json); };
  auto ms = Convert(vm(R"({"ps":"A","add":"m.example","port":443,"id":"u","net":"ws","path":"/ray?ed=2048","host":"h.example","tls":"tls","alpn":"h2"})") + "\n" +
                    vm(R"({"ps":"B","add":"m.example","port":"443","id":"u","aid":"2","net":"ws","path":"/ray?ed=2048&x=1&eh=E"})") + "\n" +
                    vm(R"({"ps":"C","add":"m.example","port":"1","id":"u","net":"tcp","type":"http","host":"hh"})") + "\n" +
                    vm(R"({"ps":"D","add":"m.example","port":"1","id":"u","net":"http","scy":"aes-128-gcm","sni":"s"})") + "\n" +
                    vm(R"({"ps":"E","add":"m.example","port":"1","id":"u","net":"grpc","path":"svc"} trailing)") + "\n" +
                    vm(R"({"add":"m.example","port":"1","id":"u"})") + "\n" +
                    vm(R"(["ps"])") + "\n" +
                    vm(R"({"ps":"F","net":"httpupgrade","path":"/u?ed=9"})") + "\n");
  ASSERT_EQ(ms.size(), 6u);
  const Map& a = ms[0];
  EXPECT_EQ(At(a, "port"), Value(443.0));
  EXPECT_EQ(At(a, "alterId"), Value(int64_t{0}));
  EXPECT_EQ(At(a, "tls"), Value(true));
  EXPECT_EQ(At(a, "alpn"), Value(List{"h2"}));
  EXPECT_EQ(Text(a, "cipher"), "auto");
  EXPECT_EQ(At(a, "xudp"), Value(true));
  EXPECT_EQ(Text(a, "ws-opts.path"), "/ray");
  EXPECT_EQ(At(a, "ws-opts.max-early-data"), Value(int64_t{2048}));
  EXPECT_EQ(Text(a, "ws-opts.early-data-header-name"), "Sec-WebSocket-Protocol");
  EXPECT_EQ(Text(a, "ws-opts.headers.Host"), "h.example");

  EXPECT_EQ(Text(ms[1], "ws-opts.path"), "/ray?eh=E&x=1");
  EXPECT_EQ(Text(ms[1], "ws-opts.early-data-header-name"), "E");
  EXPECT_EQ(Text(ms[1], "alterId"), "2");
  EXPECT_EQ(At(ms[1], "tls"), Value(false));

  EXPECT_EQ(Text(ms[2], "network"), "http");
  EXPECT_EQ(At(ms[2], "http-opts.path"), Value(List{"/"}));
  EXPECT_EQ(At(ms[2], "http-opts.headers.Host"), Value(List{"hh"}));

  EXPECT_EQ(Text(ms[3], "network"), "h2");
  EXPECT_EQ(Text(ms[3], "h2-opts.path"), "/");
  EXPECT_EQ(Text(ms[3], "cipher"), "aes-128-gcm");
  EXPECT_EQ(Text(ms[3], "servername"), "s");

  EXPECT_EQ(Text(ms[4], "grpc-opts.grpc-service-name"), "svc");

  EXPECT_EQ(Text(ms[5], "name"), "F");
  EXPECT_TRUE(At(ms[5], "server").IsNull());
  EXPECT_EQ(Text(ms[5], "ws-opts.path"), "/u");
  EXPECT_EQ(At(ms[5], "ws-opts.v2ray-http-upgrade-fast-open"), Value(true));

  // Not Base64: the URL form.
  auto url = Convert("vmess://u@m.example:443?encryption=none&type=ws&ed=abc-not-int#U\nvmess://u@m.example:443?encryption=zero#Z");
  ASSERT_EQ(url.size(), 1u);
  EXPECT_EQ(Text(url[0], "cipher"), "zero");
  EXPECT_EQ(At(url[0], "alterId"), Value(int64_t{0}));
}

TEST(VShareLinks, XHTTPExtra) {
  std::string extra = R"({"xmux":{"maxConnections":4,"cMaxReuseTimes":"8","hKeepAlivePeriod":30.9},)"
                      R"("scMaxEachPostBytes":1000000,"scMinPostsIntervalMs":"30","uplinkChunkSize":-2.5,)"
                      R"("sessionPlacement":"query","sessionIDKey":"","sessionKey":"sid","sessionIDLength":16.7,)"
                      R"("noGRPCHeader":false,"xPaddingObfsMode":false,"headers":{},"xPaddingBytes":"100-1000",)"
                      R"("downloadSettings":{"security":"none"}})";
  auto ms = Convert("vless://id@x.example:443?type=xhttp&path=/x&mode=packet-up&extra=" + extra + "#X");
  ASSERT_EQ(ms.size(), 1u);
  const Map& m = ms[0];
  EXPECT_EQ(Text(m, "xhttp-opts.path"), "/x");
  EXPECT_EQ(Text(m, "xhttp-opts.mode"), "packet-up");
  EXPECT_FALSE(At(m, "xhttp-opts").AsMap().Contains("host"));
  EXPECT_EQ(Text(m, "xhttp-opts.reuse-settings.max-connections"), "4");
  EXPECT_EQ(Text(m, "xhttp-opts.reuse-settings.c-max-reuse-times"), "8");
  EXPECT_EQ(At(m, "xhttp-opts.reuse-settings.h-keep-alive-period"), Value(int64_t{30}));
  EXPECT_EQ(At(m, "xhttp-opts.sc-max-each-post-bytes"), Value(int64_t{1000000}));
  EXPECT_FALSE(At(m, "xhttp-opts").AsMap().Contains("sc-min-posts-interval-ms"));
  EXPECT_EQ(At(m, "xhttp-opts.uplink-chunk-size"), Value(int64_t{-2}));
  EXPECT_EQ(Text(m, "xhttp-opts.session-placement"), "query");
  EXPECT_EQ(Text(m, "xhttp-opts.session-key"), "sid");
  EXPECT_EQ(Text(m, "xhttp-opts.session-length"), "16");
  EXPECT_FALSE(At(m, "xhttp-opts").AsMap().Contains("no-grpc-header"));
  EXPECT_EQ(At(m, "xhttp-opts.x-padding-obfs-mode"), Value(false));
  EXPECT_FALSE(At(m, "xhttp-opts").AsMap().Contains("headers"));
  EXPECT_EQ(Text(m, "xhttp-opts.x-padding-bytes"), "100-1000");
  EXPECT_FALSE(At(m, "xhttp-opts").AsMap().Contains("download-settings"));

  std::string download = R"({"downloadSettings":{"address":"d.example","port":443.0,"security":"REALITY",)"
                         R"("tlsSettings":{"serverName":"sn","alpn":["h2",3],"allowInsecure":true},)"
                         R"("realitySettings":{"publicKey":"pk","shortId":""},)"
                         R"("xhttpSettings":{"path":"/d","headers":{"A":"b"},"extra":{"xmux":{"maxConcurrency":"16-32"}}}}})";
  auto d = Convert("vless://id@x.example:443?type=xhttp&extra=" + download + "#D\n"
                   "vless://id@x.example:443?type=xhttp&extra=not-json#E");
  ASSERT_EQ(d.size(), 2u);
  Value ds_value = At(d[0], "xhttp-opts.download-settings");
  ASSERT_TRUE(ds_value.IsMap());
  const Map& ds = ds_value.AsMap();
  EXPECT_EQ(Text(ds, "server"), "d.example");
  EXPECT_EQ(At(ds, "port"), Value(int64_t{443}));
  EXPECT_EQ(At(ds, "tls"), Value(true));
  EXPECT_EQ(Text(ds, "servername"), "sn");
  EXPECT_EQ(At(ds, "alpn"), Value(List{"h2"}));
  EXPECT_EQ(At(ds, "skip-cert-verify"), Value(true));
  EXPECT_EQ(Text(ds, "reality-opts.public-key"), "pk");
  EXPECT_FALSE(At(ds, "reality-opts").AsMap().Contains("short-id"));
  EXPECT_EQ(Text(ds, "path"), "/d");
  EXPECT_EQ(Text(ds, "headers.A"), "b");
  EXPECT_EQ(Text(ds, "reuse-settings.max-concurrency"), "16-32");
  EXPECT_EQ(At(d[1], "xhttp-opts"), Value(Map{}));
}

}  // namespace converter_test
}  // namespace engine::common::convert
