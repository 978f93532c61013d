// The TLS mirror with real programs around it. nginx (TLS 1.3, h2 and http/1.1) is the
// carrier's real server and logs every request the traffic generator sends; the VMess outbound
// with tlsmirror-opts dials through our mirror server, behind which the VMess test server
// relays to a local echo. Probes that know no key (curl, openssl s_client) reach nginx through
// the mirror server unchanged, and nginx logs no record error. No Debian package serves the
// mirror itself: our server is our client's peer, and the unit tests' wire vectors catch a
// fault the two halves would share.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/tlsmirror/camouflage.h"
#include "core/engine/transport/vmessproto/testserver.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/common/layer_front.h"
#include "tests/interop/common/tls_capture.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::tlsmirror {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace vts = vmessproto::testserver;
namespace outbound = adapter::outbound;
namespace dialer = zup::interop::dialer;

constexpr std::string_view kUser = "0b7e3a5c-1d2f-4e6a-8b9c-0d1e2f3a4b5c";
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The inbound stand-in: every accepted connection goes to nginx through the mirror server.
std::shared_ptr<carriers::LayerFront> StartFront(uint16_t nginx, Config cfg) {
  auto serve = [nginx, cfg](ConnPtr c) -> awaitable<Result<ConnPtr>> {
    auto up = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), nginx));
    if (!up) co_return up.error();
    co_return co_await ServeConnReady(Context(), c, *up, cfg);
  };
  // Behind it, the VMess test server relays the request to its destination.
  auto behind = [](ConnPtr hidden) -> awaitable<void> {
    auto sc = co_await vts::Accept(hidden, common::utils::UUIDMap(kUser), 0, Now());
    if (!sc) {
      (void)hidden->Close();
      co_return;
    }
    auto dest = (*sc)->request().dest;
    auto up = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), dest.Port()));
    if (!up) {
      (void)hidden->Close();
      co_return;
    }
    co_await common::net::Relay(*sc, *up);
  };
  return carriers::LayerFront::Start(serve, behind);
}

std::string Yaml(uint16_t port, const std::string& mirror, const std::string& alpn) {
  return "{name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + std::string(kUser) +
         ", alterId: 0, cipher: auto, tls: true, servername: localhost, alpn: [" + alpn + "], tlsmirror-opts: {" +
         mirror + "}}";
}

TEST(TLSMirrorInterop, VmessThroughTheMirrorToNginx) {
  ZUP_NEED_PROGRAMS("nginx", "curl", "openssl");
  InstallCamouflageEntry();
  carriers::PeerPKI pki("TLS Mirror Interop Root");
  auto nginx = carriers::StartNginxTLSPage(pki, "carrier page");
  ASSERT_TRUE(nginx) << nginx.why;
  const std::string script =
      "embedded-traffic-generator: {steps: ["
      "{name: home, host: localhost, path: /home, headers: [{name: user-agent, value: mirror-probe}], "
      "connection-ready: true},"
      "{name: again, host: localhost, path: /again, next-step: [{weight: 1, goto-location: 1}], "
      "connection-recall-exit: true, wait-time: {base-nanoseconds: 50000000}}]}";
  struct Case {
    std::string name, opts, alpn;
    bool padding, watermark;
  };
  const std::string key = "primary-key: " + kKey;
  const std::string both = ", transport-layer-padding: {enabled: true}, sequence-watermarking-enabled: true";
  const Case cases[] = {
      {"h2 plain", key, "h2, http/1.1", false, false},
      {"h2 trailer watermark script", key + both + ", " + script, "h2, http/1.1", true, true},
      {"http/1.1 script", key + ", " + script, "http/1.1", false, false},
      {"http/1.1 trailer watermark", key + both, "http/1.1", true, true},
  };
  for (const auto& c : cases) {
    // The server's settings match the client's.
    Config cfg;
    cfg.PrimaryKey = kKey;
    cfg.TransportLayerPadding.Enabled = c.padding;
    cfg.SequenceWatermarkingEnabled = c.watermark;
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto front = StartFront(nginx.port, cfg);
      EXPECT_TRUE(front);
      if (!front) co_return;
      auto a = carriers::AdapterFromYAML<outbound::VmessOption>(
          Yaml(front->Port(), c.opts, c.alpn), [](outbound::VmessOption o) { return outbound::NewVmess(std::move(o)); });
      if (a) {
        co_await carriers::EchoStreams(a, 1);
        co_await carriers::EchoStreams(a, 1);
      }
      co_await front->WaitResults(2);
      EXPECT_EQ(front->results, (std::vector<std::string>{"ok", "ok"})) << c.name;
      (void)front->l->Close();
    })) << c.name;
    if (HasFailure()) {
      ADD_FAILURE() << c.name << "\n" << nginx.LogTails();
      break;
    }
  }
  const std::string access = ReadFile(nginx.logs.back());
  // The generator's requests reached nginx over both protocols, with the step's header.
  EXPECT_NE(access.find("GET /home HTTP/2.0 cookie=- ua=mirror-probe"), std::string::npos) << access;
  EXPECT_NE(access.find("GET /home HTTP/1.1 cookie=- ua=mirror-probe"), std::string::npos) << access;
  EXPECT_NE(access.find("GET /again"), std::string::npos) << access;
}

TEST(TLSMirrorInterop, TheClientLegDissectsAsOrdinaryTLS13) {
  // tshark on the client's leg sees one ordinary TLS 1.3 session per dial, hidden records and
  // their trailer and watermark included, and marks no packet malformed.
  ZUP_NEED_PROGRAMS("nginx", "tshark");
  InstallCamouflageEntry();
  carriers::PeerPKI pki("TLS Mirror Capture Root");
  auto nginx = carriers::StartNginxTLSPage(pki, "carrier page");
  ASSERT_TRUE(nginx) << nginx.why;
  Config cfg;
  cfg.PrimaryKey = kKey;
  cfg.TransportLayerPadding.Enabled = true;
  cfg.SequenceWatermarkingEnabled = true;
  dialer::TempDir dir;
  carriers::LoopbackCapture capture;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto front = StartFront(nginx.port, cfg);
    EXPECT_TRUE(front);
    if (!front) co_return;
    std::string why;
    capture = co_await carriers::LoopbackCapture::Start(dir.path(), front->Port(), &why);
    if (!capture.tshark) {
      ADD_FAILURE() << why;
      co_return;
    }
    auto a = carriers::AdapterFromYAML<outbound::VmessOption>(
        Yaml(front->Port(), "primary-key: " + kKey + ", transport-layer-padding: {enabled: true}, "
                            "sequence-watermarking-enabled: true",
             "h2, http/1.1"),
        [](outbound::VmessOption o) { return outbound::NewVmess(std::move(o)); });
    if (a) co_await carriers::EchoStreams(a, 1);
    co_await front->WaitResults(1);
    EXPECT_EQ(front->results, (std::vector<std::string>{"ok"}));
    co_await capture.Stop();
    (void)front->l->Close();
  }));
  ASSERT_FALSE(capture.pcap.empty());
  std::string why;
  auto leg = capture.ReadTLS13Leg("localhost", &why);
  EXPECT_EQ(why, "");
  EXPECT_EQ(leg.hellos, 1u) << leg.out;
  EXPECT_EQ(leg.servers, 1u) << leg.out;
}

TEST(TLSMirrorInterop, ProbesReachNginxUnchanged) {
  ZUP_NEED_PROGRAMS("nginx", "curl", "openssl");
  carriers::PeerPKI pki("TLS Mirror Probe Root");
  auto nginx = carriers::StartNginxTLSPage(pki, "carrier page");
  ASSERT_TRUE(nginx) << nginx.why;
  Config cfg;
  cfg.PrimaryKey = kKey;
  std::string curlOut, sclientOut;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto front = StartFront(nginx.port, cfg);
    EXPECT_TRUE(front);
    if (!front) co_return;
    const std::string port = std::to_string(front->Port());
    auto run = [](std::string cmd) -> awaitable<std::string> {
      // Named: a temporary callable inside the awaited call is mishandled by the compiler.
      const std::function<std::string()> work = [cmd] {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
      };
      co_return co_await RunBlocking(work);
    };
    const std::string curlCmd = "curl -s --max-time 20 --cacert " + pki.dir().path() +
                                "/cert.pem --resolve localhost:" + port + ":127.0.0.1 https://localhost:" + port +
                                "/probe 2>&1";
    curlOut = co_await run(curlCmd);
    const std::string sclientCmd = "printf 'GET /sclient HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' "
                                   "| timeout 20 openssl s_client -quiet -tls1_3 -servername localhost -connect 127.0.0.1:" +
                                   port + " 2>/dev/null";
    sclientOut = co_await run(sclientCmd);
    // The probes' connections carry no hidden record: the mirror server hands nothing on.
    co_await front->WaitResults(2);
    EXPECT_EQ(front->results.size(), 2u);
    for (const auto& r : front->results) EXPECT_NE(r, "ok");
    (void)front->l->Close();
  }));
  EXPECT_EQ(curlOut, "carrier page");
  EXPECT_NE(sclientOut.find("carrier page"), std::string::npos) << sclientOut;
  const std::string access = ReadFile(nginx.logs.back());
  EXPECT_NE(access.find("GET /probe HTTP/2.0"), std::string::npos) << access;
  EXPECT_NE(access.find("GET /sclient HTTP/1.1"), std::string::npos) << access;
  std::string errors = nginx.LogTails();
  EXPECT_EQ(errors.find("decryption failed"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("bad record mac"), std::string::npos) << errors;
}

}  // namespace
}  // namespace engine::transport::tlsmirror
