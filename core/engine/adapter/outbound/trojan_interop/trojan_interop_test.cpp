// The Trojan adapter against real servers: trojan 1.16 (TCP and UDP to local echoes, and a
// wrong password that lands on its fallback nginx), and v2ray 4.34's Trojan inbound over TLS,
// over WebSocket with TLS, and as a plain-TCP inbound behind nginx and a grpcio bridge that
// turns gRPC streams into TCP.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace carrier_interop = transport::carrier_interop;

const bool kTrojanInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

// A CA and a "localhost" leaf in a folder, the files the servers read.
struct TrojanInteropPKI {
  idl::TempDir dir;
  idl::TestCert root = idl::MakeCA("Trojan Interop Root");
  idl::TestCert leaf;
  TrojanInteropPKI() {
    idl::LeafSpec s;
    s.common_name = "trojan";
    s.dns = {"localhost"};
    leaf = idl::MakeCert(s, &root);
    dir.Write("cert.pem", leaf.cert_pem + root.cert_pem);
    dir.Write("key.pem", leaf.key_pem);
    EXPECT_TRUE(component::ca::AddCertificate(root.cert_pem).has_value());
  }
  std::string Cert() const { return dir.path() + "/cert.pem"; }
  std::string Key() const { return dir.path() + "/key.pem"; }
};

std::unique_ptr<idl::Peer> StartTrojanServer(const TrojanInteropPKI& pki, uint16_t port, uint16_t fallback,
                                             std::string* why) {
  const std::string conf = "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " +
                           std::to_string(port) + ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " +
                           std::to_string(fallback) + ", \"password\": [\"trojan-pw\"], \"log_level\": 1, " +
                           "\"ssl\": {\"cert\": \"" + pki.Cert() + "\", \"key\": \"" + pki.Key() + "\"}}";
  const std::string file = pki.dir.Write("server-" + std::to_string(port) + ".json", conf);
  return idl::Peer::Start({"trojan", "-c", file}, "127.0.0.1", port, pki.dir.path() + "/trojan.log", why);
}

std::unique_ptr<idl::Peer> StartV2rayTrojan(const TrojanInteropPKI& pki, uint16_t port, const std::string& stream,
                                            std::string* why) {
  const std::string conf =
      "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
      std::to_string(port) +
      ", \"protocol\": \"trojan\", \"settings\": {\"clients\": [{\"password\": \"trojan-pw\"}]}, \"streamSettings\": " +
      stream + "}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  const std::string file = pki.dir.Write("v2ray-" + std::to_string(port) + ".json", conf);
  return idl::Peer::Start({"v2ray", "-config", file}, "127.0.0.1", port, pki.dir.path() + "/v2ray.log", why);
}

std::string V2rayTLS(const TrojanInteropPKI& pki) {
  return "\"security\": \"tls\", \"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"" + pki.Cert() +
         "\", \"keyFile\": \"" + pki.Key() + "\"}]}";
}

std::shared_ptr<Trojan> TrojanInteropAdapter(uint16_t port, const std::string& extra) {
  auto v = common::structure::LoadYAML("{name: tj, server: 127.0.0.1, port: " + std::to_string(port) +
                                       ", sni: localhost, udp: true" + extra + "}");
  EXPECT_TRUE(v);
  if (!v) return nullptr;
  auto o = option::DecodeProxyOption<TrojanOption>(*v);
  EXPECT_TRUE(o) << (o ? "" : o.error().Message());
  if (!o) return nullptr;
  auto t = NewTrojan(std::move(*o));
  EXPECT_TRUE(t) << (t ? "" : t.error().Message());
  return t ? *t : nullptr;
}

// Streams of 256 KiB to a TCP echo (several at once), and datagrams to a UDP echo that come
// back from the echo's address.
awaitable<void> TrojanInteropTraffic(std::shared_ptr<Trojan> a, bool udp, int streams) {
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(tl);
  if (!tl) co_return;
  std::shared_ptr<TCPListener> tcp(std::move(*tl));
  Spawn(interop::EchoTCP(tcp));
  auto ul = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(ul);
  if (!ul) co_return;
  UDPConnPtr echo = *ul;
  Spawn(interop::EchoUDP(echo));

  std::vector<constant::ConnPtr> conns;
  for (int i = 0; i < streams; i++) {
    auto c = co_await a->DialContext(Context(), interop::Target(tcp->Addr().Port()));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) conns.push_back(*c);
  }
  for (auto& c : conns) {
    EXPECT_TRUE(co_await interop::Transfer(*c));
    (void)c->Close();
  }
  if (udp) {
    const uint16_t uport = echo->LocalAddr().Port();
    auto pc = co_await a->ListenPacketContext(Context(), interop::Target(uport, true));
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (pc) {
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 15s);
      const NetAddr to("udp", AddrPort(IP::V4(127, 0, 0, 1), uport));
      std::vector<uint8_t> buf(4096);
      for (size_t size : {size_t(1), size_t(1200)}) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; i++) payload[i] = uint8_t(i * 13 + size);
        EXPECT_TRUE(co_await (*pc)->WriteTo(payload, to));
        auto d = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(d) << (d ? "" : d.error().Message());
        if (!d) break;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + d->n), payload);
        EXPECT_EQ(d->addr.String(), to.String());
      }
      (void)(*pc)->Close();
    }
  }
  (void)tcp->Close();
  (void)echo->Close();
}

TEST(TrojanInterop, Trojan116TCPAndUDP) {
  ZUP_NEED_PROGRAMS("trojan", "nginx");
  TrojanInteropPKI pki;
  std::string why;
  const uint16_t fallback = idl::FreePort();
  carrier_interop::NginxFront nginx("Trojan Fallback Root",
                                    " server {\n  listen 127.0.0.1:" + std::to_string(fallback) +
                                        ";\n  location / { return 200 'fallback page'; }\n }\n",
                                    fallback, &why);
  ZUP_NEED_PEER(nginx.peer, why);
  const uint16_t port = idl::FreePort();
  auto server = StartTrojanServer(pki, port, fallback, &why);
  ZUP_NEED_PEER(server, why);
  auto a = TrojanInteropAdapter(port, ", password: trojan-pw");
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await TrojanInteropTraffic(a, true, 3); }));

  // A wrong password is no Trojan request: the server hands the stream to its fallback, and
  // what comes back is nginx's answer.
  auto wrong = TrojanInteropAdapter(port, ", password: not-the-password");
  ASSERT_TRUE(wrong);
  std::string answer;
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto c = co_await wrong->DialContext(Context(), interop::Target(9));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
      answer.append(buf.begin(), buf.begin() + *n);
    }
    (void)(*c)->Close();
  }));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
  EXPECT_NE(answer.find("nginx"), std::string::npos) << answer;
}

TEST(TrojanInterop, V2rayTLSAndWebSocket) {
  ZUP_NEED_PROGRAMS("v2ray");
  TrojanInteropPKI pki;
  struct Case {
    std::string name, stream, extra;
  };
  const Case cases[] = {
      {"tls", "{\"network\": \"tcp\", " + V2rayTLS(pki) + "}", ""},
      {"ws", "{\"network\": \"ws\", " + V2rayTLS(pki) + ", \"wsSettings\": {\"path\": \"/tj\"}}",
       ", network: ws, ws-opts: {path: /tj}"},
      // v2ray 4.34 has no WebSocket early data, so only the headers and the path are varied.
      {"ws headers", "{\"network\": \"ws\", " + V2rayTLS(pki) + ", \"wsSettings\": {\"path\": \"/tj/x\"}}",
       ", network: ws, ws-opts: {path: /tj/x, headers: {X-Probe: a, user-agent: zup-test}}"},
  };
  idl::CasesNotRun not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const uint16_t port = idl::FreePort();
    auto server = StartV2rayTrojan(pki, port, c.stream, &why);
    if (!server) {
      not_run.Add(c.name, why);
      continue;
    }
    auto a = TrojanInteropAdapter(port, ", password: trojan-pw" + c.extra);
    ASSERT_TRUE(a) << c.name;
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await TrojanInteropTraffic(a, true, 2); })) << c.name;
    if (HasFailure()) ADD_FAILURE() << "v2ray's log:\n" << idl::CommandOutput("cat " + pki.dir.path() + "/v2ray.log");
  }
  ZUP_SKIP_CASES_NOT_RUN(not_run);
}

TEST(TrojanInterop, V2rayBehindGrpcBridge) {
  ZUP_NEED_PROGRAMS("v2ray", "nginx", "/usr/bin/python3");
  ZUP_NEED_PYTHON("grpc", "python3-grpcio");
  TrojanInteropPKI pki;
  std::string why;
  const uint16_t plain = idl::FreePort();
  auto server = StartV2rayTrojan(pki, plain, "{\"network\": \"tcp\", \"security\": \"none\"}", &why);
  ZUP_NEED_PEER(server, why);
  const uint16_t py = idl::FreePort();
  auto bridge = idl::Peer::Start({"/usr/bin/python3", idl::SourcePath("core/engine/adapter/outbound/trojan_interop/grpc_bridge.py"),
                                  std::to_string(py), "tj", std::to_string(plain)},
                                 "127.0.0.1", py, pki.dir.path() + "/bridge.log", &why, 30s);
  ZUP_NEED_PEER(bridge, why);
  const uint16_t tls = idl::FreePort();
  carrier_interop::NginxFront nginx("Trojan gRPC Root",
                                    " server {\n  listen 127.0.0.1:" + std::to_string(tls) +
                                        " ssl http2;\n  location /tj/Tun { grpc_pass grpc://127.0.0.1:" +
                                        std::to_string(py) + "; grpc_read_timeout 60s; }\n }\n",
                                    tls, &why);
  ZUP_NEED_PEER(nginx.peer, why);
  ASSERT_TRUE(component::ca::AddCertificate(nginx.root.cert_pem).has_value());
  auto a = TrojanInteropAdapter(tls, ", password: trojan-pw, network: grpc, grpc-opts: {grpc-service-name: tj}");
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await TrojanInteropTraffic(a, true, 3); }));
  // All pool limits 0: every stream shared one HTTP/2 connection.
  EXPECT_EQ(a->GunClient()->PoolSize(), 1u);
  EXPECT_TRUE(a->Close());
  EXPECT_EQ(a->GunClient()->PoolSize(), 0u);
}

// No scripted REALITY server exists yet; the dispatch is shown on the wire instead: with a
// browser profile the adapter's TCP carrier opens with a REALITY hello whose session id the
// independent decryptor opens with the server key, carrying the configured short id.
TEST(TrojanInterop, RealityHelloOnTheWire) {
  ZUP_NEED_PYTHON("cryptography", "python3-cryptography");
  uint8_t priv[32], pub[32];
  ASSERT_EQ(RAND_bytes(priv, sizeof priv), 1);
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
  ASSERT_TRUE(pk);
  size_t pub_len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pk, pub, &pub_len), 1);
  EVP_PKEY_free(pk);
  const std::string pub_text = common::encoding::base64::RawURLEncoding.EncodeToString(std::span<const uint8_t>(pub, 32));

  auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(ln);
  std::shared_ptr<TCPListener> l(std::move(*ln));
  auto a = TrojanInteropAdapter(l->Addr().Port(), ", password: pw, sni: camouflage.test, client-fingerprint: chrome, "
                                                  "reality-opts: {public-key: " + pub_text + ", short-id: 0abcde}");
  ASSERT_TRUE(a);
  std::vector<uint8_t> hello;
  std::string dial_err;
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto capture = [](std::shared_ptr<TCPListener> l, std::vector<uint8_t>* hello) -> awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      std::vector<uint8_t> rec;
      uint8_t buf[4096];
      while (rec.size() < 5 || rec.size() < 5 + size_t(rec[3] << 8 | rec[4])) {
        auto n = co_await (*c)->Read(buf);
        if (!n) break;
        rec.insert(rec.end(), buf, buf + *n);
      }
      if (rec.size() >= 5) hello->assign(rec.begin() + 5, rec.begin() + std::min(rec.size(), 5 + size_t(rec[3] << 8 | rec[4])));
      (void)(*c)->Close();
    };
    Spawn(capture(l, &hello));
    auto c = co_await a->DialContext(Context(), interop::Target(80));
    EXPECT_FALSE(c) << "the capturing peer hangs up";
    if (!c) dial_err = c.error().Message();
  }));
  (void)l->Close();
  EXPECT_NE(dial_err.find(" connect error: "), std::string::npos) << dial_err;
  EXPECT_EQ(dial_err.find("please set a client-fingerprint"), std::string::npos) << dial_err;
  ASSERT_GT(hello.size(), 71u);
  idl::TempDir dir;
  const std::string file = dir.Write("hello.bin", std::string(hello.begin(), hello.end()));
  std::string key_hex;
  for (uint8_t b : priv) {
    key_hex.push_back("0123456789abcdef"[b >> 4]);
    key_hex.push_back("0123456789abcdef"[b & 15]);
  }
  int st = -1;
  std::string out = idl::CommandOutput(
      "python3 '" + idl::SourcePath("core/engine/component/tls/reality/interop/open_session_id.py") + "' '" + file + "' " +
          key_hex + " 2>&1",
      &st);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  ASSERT_EQ(st, 0) << out;
  ASSERT_EQ(out.size(), 32u) << out;
  EXPECT_EQ(out.substr(16), "0abcde0000000000") << out;
}

}  // namespace
}  // namespace engine::adapter::outbound
