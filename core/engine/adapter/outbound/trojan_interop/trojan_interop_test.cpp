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
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace carriers = zup::interop::carriers;
using carriers::Carrier;

const bool kTrojanInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

std::shared_ptr<Trojan> TrojanInteropAdapter(uint16_t port, const std::string& extra) {
  return carriers::AdapterFromYAML<TrojanOption>(
      "{name: tj, server: 127.0.0.1, port: " + std::to_string(port) + ", sni: localhost, udp: true" + extra + "}",
      [](TrojanOption o) { return NewTrojan(std::move(o)); });
}

// Streams of 256 KiB to a TCP echo (several at once), and datagrams to a UDP echo that come
// back from the echo's address.
const std::vector<size_t> kTrojanInteropDatagrams = {1, 1200};

awaitable<void> TrojanInteropTraffic(std::shared_ptr<Trojan> a, int streams) {
  co_await carriers::EchoStreams(a, streams);
  co_await carriers::EchoDatagrams(a, kTrojanInteropDatagrams);
}

TEST(TrojanInterop, Trojan116TCPAndUDP) {
  ZUP_NEED_PROGRAMS("trojan", "nginx");
  carriers::PeerPKI pki("Trojan Interop Root");
  auto server = carriers::StartTrojanServer(pki, "trojan-pw");
  ZUP_NEED_PEER(server, server.why);
  auto a = TrojanInteropAdapter(server.port, ", password: trojan-pw");
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await TrojanInteropTraffic(a, 3); }));

  // A wrong password is no Trojan request: the server hands the stream to its fallback, and
  // what comes back is nginx's answer.
  auto wrong = TrojanInteropAdapter(server.port, ", password: not-the-password");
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
  if (HasFailure()) ADD_FAILURE() << server.LogTails();
}

// v2ray's Trojan inbound over each carrier the adapter has. v2ray 4.34 has no WebSocket early
// data, so only the headers and the path are varied; over gRPC (a plain inbound behind the
// bridge and nginx) every stream shares one HTTP/2 connection, which Close empties.
TEST(TrojanInterop, V2rayCarriers) {
  ZUP_NEED_PROGRAMS("v2ray");
  carriers::PeerPKI pki("Trojan Interop Root");
  const std::string settings = "{\"clients\": [{\"password\": \"trojan-pw\"}]}";
  struct Case {
    std::string name;
    Carrier carrier;
    std::string path, extra;
  };
  const Case cases[] = {
      {"tls", Carrier::kTLS, "", ""},
      {"ws", Carrier::kWebsocketTLS, "/tj", ", network: ws, ws-opts: {path: /tj}"},
      {"ws headers", Carrier::kWebsocketTLS, "/tj/x", ", network: ws, ws-opts: {path: /tj/x, headers: {X-Probe: a, user-agent: zup-test}}"},
      {"grpc", Carrier::kGrpc, "tj", ", network: grpc, grpc-opts: {grpc-service-name: tj}"},
  };
  idl::CasesNotRun not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = carriers::StartV2rayInbound(pki, "trojan", settings, c.carrier, c.path);
    if (!server) {
      not_run.Add(c.name, server.why);
      continue;
    }
    auto a = TrojanInteropAdapter(server.port, ", password: trojan-pw" + c.extra);
    ASSERT_TRUE(a) << c.name;
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await TrojanInteropTraffic(a, c.carrier == Carrier::kGrpc ? 3 : 2); }))
        << c.name;
    if (c.carrier == Carrier::kGrpc) {
      EXPECT_EQ(a->GunClient()->PoolSize(), 1u);
      EXPECT_TRUE(a->Close());
      EXPECT_EQ(a->GunClient()->PoolSize(), 0u);
    }
    if (HasFailure()) {
      ADD_FAILURE() << server.LogTails();
      break;
    }
  }
  ZUP_SKIP_CASES_NOT_RUN(not_run);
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
