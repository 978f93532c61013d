// ECH against an independent peer (interop/ech_peer.py: a decryptor and a TLS 1.3 server
// that accepts or rejects ECH) and against openssl s_server, which knows nothing of ECH.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/utls/ech_test_config.h"
#include "core/engine/component/tls/utls/interop/own_client.h"
#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::utls {
namespace {

namespace hpke = engine::common::crypto::hpke;
using namespace std::chrono_literals;
using zup::interop::dialer::FreePort;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::Peer;
using zup::interop::dialer::TempDir;
using zup::interop::dialer::TestCert;

const std::string kPeer = zup::interop::dialer::SourcePath("core/engine/component/tls/utls/interop/ech_peer.py");
constexpr const char* kRealName = "secret.test";
constexpr const char* kPublicName = "public.test";

std::string Shell(const std::string& cmd) { return interop::Output(cmd); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

LeafSpec Leaf(std::vector<std::string> dns) {
  LeafSpec s;
  s.common_name = dns.front();
  s.dns = std::move(dns);
  return s;
}

struct Files {
  TempDir dir;
  TestCert ca = MakeCA("ECH Root");
  TestCert real = MakeCert(Leaf({kRealName}), &ca);
  TestCert pub = MakeCert(Leaf({kPublicName}), &ca);
  std::string real_cert = dir.Write("real.pem", real.cert_pem), real_key = dir.Write("real.key", real.key_pem);
  std::string pub_cert = dir.Write("pub.pem", pub.cert_pem), pub_key = dir.Write("pub.key", pub.key_pem);
  std::string keys = dir.path() + "/keys.pem", list = dir.path() + "/list.bin";
  std::string retry_keys = dir.path() + "/retry.pem", retry_list = dir.path() + "/retry.bin";
  std::string gen_error;
  Files() {
    gen_error = Shell("python3 " + kPeer + " genkeys --public-name " + kPublicName + " --config-id 7 --aead 1 3" +
                    " --max-name-length 24 --keys-out " + keys + " --config-out " + list);
    gen_error += Shell("python3 " + kPeer + " genkeys --public-name " + kPublicName + " --config-id 8 --keys-out " +
                     retry_keys + " --config-out " + retry_list);
  }
  std::shared_ptr<CertPool> Roots() const {
    auto p = std::make_shared<CertPool>();
    p->AddCert(ca.cert);
    return p;
  }
};

Files& F() {
  static Files* f = new Files();
  return *f;
}

std::shared_ptr<Config> Cfg() {
  auto c = std::make_shared<Config>();
  c->server_name = kRealName;
  c->root_cas = F().Roots();
  c->min_version = VersionTLS13;
  c->encrypted_client_hello_config_list = Bytes(ReadFile(F().list));
  return c;
}

// `ech_peer.py serve` for one connection: its port from the first line, then its summary.
class Serve {
 public:
  explicit Serve(const std::string& args) {
    std::string cmd = "python3 " + kPeer + " serve --connections 1 --timeout 10 --keys " + F().keys + " " + args;
    pipe_ = popen(cmd.c_str(), "r");
    char line[64] = {};
    if (pipe_ && fgets(line, sizeof line, pipe_)) port = uint16_t(std::atoi(line));
  }
  // What the server printed after the connection (it exits then).
  std::string Summary() {
    std::string out;
    char buf[4096];
    size_t n;
    while (pipe_ && (n = fread(buf, 1, sizeof buf, pipe_)) > 0) out.append(buf, n);
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    return out;
  }
  ~Serve() { Summary(); }
  uint16_t port = 0;

 private:
  FILE* pipe_ = nullptr;
};

using interop::Outcome;

awaitable<Outcome> Exchange(uint16_t port, std::shared_ptr<Config> cfg, std::optional<HelloSpec> spec) {
  std::string line = "over ech\n";
  co_return co_await interop::Exchange(port, std::move(cfg), std::move(spec), line, 8s);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(OwnTLSECH, PeerDecryptsOurHello) {
  ZUP_NEED_PYTHON("cryptography.hazmat.primitives.ciphers.aead", "python3-cryptography");
  ASSERT_TRUE(std::filesystem::exists(F().list)) << F().gen_error;
  for (bool profile : {false, true}) {
    auto cfg = Cfg();
    cfg->next_protos = {"h2"};
    auto chrome = SpecFor({"Chrome", "133"});
    ASSERT_TRUE(chrome.has_value());
    auto st = BuildHello(profile ? *chrome : DefaultSpec(*cfg), *cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::string file = F().dir.Write("hello.bin", std::string(st->raw.begin(), st->raw.end()));
    std::string got = Shell("python3 " + kPeer + " decrypt --keys " + F().keys + " " + file);
    EXPECT_TRUE(Has(got, "\"inner_sni\": \"secret.test\"")) << got;
    EXPECT_TRUE(Has(got, "\"outer_sni\": \"public.test\"")) << got;
    // The profile keeps its own ALPN list.
    EXPECT_TRUE(Has(got, profile ? "\"inner_alpn\": [\"h2\", \"http/1.1\"]" : "\"inner_alpn\": [\"h2\"]")) << got;
    EXPECT_TRUE(Has(got, "\"inner_ech_type\": [1]")) << got;
    EXPECT_TRUE(Has(got, "\"config_id\": 7")) << got;
    EXPECT_TRUE(Has(got, "\"inner_versions\": [772]") || profile) << got;
    EXPECT_TRUE(Has(got, "\"inner_hello\": \"")) << got;
  }
}

TEST(OwnTLSECH, PeerServer) {
  ZUP_NEED_PYTHON("cryptography.hazmat.primitives.ciphers.aead", "python3-cryptography");
  ASSERT_TRUE(std::filesystem::exists(F().list)) << F().gen_error;
  struct Case {
    std::string what;
    std::string args;
    bool profile;
    bool hrr;
  };
  const std::vector<Case> cases = {
      {"accepted", "--mode accept --alpn h2", false, false},
      {"accepted after a HelloRetryRequest", "--mode accept --alpn h2 --hrr", false, true},
      {"accepted with a browser profile", "--mode accept --alpn h2", true, false},
      {"accepted with a browser profile after a retry", "--mode accept --alpn h2 --hrr", true, true},
      // A retry request with a cookie and no group: the ServerHello picks a share we sent.
      {"accepted after a cookie-only retry", "--mode accept --alpn h2 --hrr-cookie", false, true},
      {"accepted with a browser profile after a cookie-only retry", "--mode accept --alpn h2 --hrr-cookie", true, true},
  };
  for (const auto& c : cases) {
    Serve srv(c.args + " --cert " + F().real_cert + " --key " + F().real_key);
    ASSERT_NE(srv.port, 0) << c.what;
    auto cfg = Cfg();
    cfg->next_protos = {"h2"};
    std::optional<HelloSpec> spec;
    if (c.profile) spec = *SpecFor({"Chrome", "133"});
    Outcome out;
    ASSERT_TRUE(RunFor(15s, [&]() -> awaitable<void> { out = co_await Exchange(srv.port, cfg, spec); }));
    std::string summary = srv.Summary();
    ASSERT_TRUE(out.err.has_value()) << c.what << ": " << out.err.error().Message() << "\n" << summary;
    EXPECT_TRUE(out.state.ech_accepted) << c.what;
    EXPECT_EQ(out.state.server_name, kRealName) << c.what;
    EXPECT_EQ(out.state.negotiated_protocol, "h2") << c.what;
    EXPECT_EQ(out.sh.hello_retry, c.hrr) << c.what;
    EXPECT_TRUE(Has(out.reply, "\"ech\": \"accepted\"")) << c.what << ": " << out.reply;
    EXPECT_TRUE(Has(out.reply, "\"sni\": \"secret.test\"")) << c.what << ": " << out.reply;
    EXPECT_TRUE(Has(out.reply, "\"line\": \"over ech\"")) << c.what << ": " << out.reply;
    EXPECT_TRUE(Has(summary, "\"outer_sni\": \"public.test\"")) << c.what << ": " << summary;
    if (c.args.find("--hrr-cookie") != std::string::npos) {
      EXPECT_TRUE(Has(summary, "\"cookie\": true")) << c.what << ": " << summary;
    }
  }
}

TEST(OwnTLSECH, PeerRejects) {
  ZUP_NEED_PYTHON("cryptography.hazmat.primitives.ciphers.aead", "python3-cryptography");
  ASSERT_TRUE(std::filesystem::exists(F().retry_list)) << F().gen_error;
  auto retry = Bytes(ReadFile(F().retry_list));
  struct Case {
    std::string what;
    std::string args;
    bool public_cert;  // false: a certificate for the real name only
  };
  const std::vector<Case> cases = {
      {"rejected with retry configurations", "--mode reject --retry-configs " + F().retry_list, true},
      {"rejected after a HelloRetryRequest", "--mode reject --hrr --retry-configs " + F().retry_list, true},
      {"rejected without retry configurations", "--mode reject", true},
      {"rejected by a server without the public name's certificate", "--mode reject --retry-configs " + F().retry_list,
       false},
  };
  for (const auto& c : cases) {
    Serve srv(c.args + (c.public_cert ? " --cert " + F().pub_cert + " --key " + F().pub_key
                                      : " --cert " + F().real_cert + " --key " + F().real_key));
    ASSERT_NE(srv.port, 0) << c.what;
    Outcome out;
    ASSERT_TRUE(RunFor(15s, [&]() -> awaitable<void> { out = co_await Exchange(srv.port, Cfg(), std::nullopt); }));
    std::string summary = srv.Summary();
    ASSERT_FALSE(out.err.has_value()) << c.what;
    EXPECT_FALSE(out.state.handshake_complete) << c.what << ": a rejected handshake gives no usable connection";
    EXPECT_FALSE(out.state.ech_accepted) << c.what;
    const ECHRejectionError* rej = As<ECHRejectionError>(out.err.error());
    if (!c.public_cert) {
      // The public name's check fails first: a certificate error, not the ECH one.
      EXPECT_TRUE(Has(out.err.error().Message(), "tls: failed to verify certificate")) << out.err.error().Message();
      EXPECT_EQ(rej, nullptr) << c.what;
      EXPECT_FALSE(Has(summary, "\"ech_required\": true")) << c.what << ": " << summary;
      continue;
    }
    EXPECT_EQ(out.err.error().Message(), "tls: server rejected ECH") << c.what;
    ASSERT_NE(rej, nullptr) << c.what;
    EXPECT_EQ(rej->retry_config_list, Has(c.args, "--retry-configs") ? retry : std::vector<uint8_t>{}) << c.what;
    EXPECT_TRUE(Has(summary, "\"ech_required\": true")) << c.what << ": " << summary;
    EXPECT_TRUE(Has(summary, "\"handshake\": true")) << c.what << ": " << summary;
  }
}

TEST(OwnTLSECH, OpenSSLServerWithoutECHIsARejection) {
  ZUP_NEED_PROGRAMS("openssl");
  auto key = hpke::X25519GenerateKeyPair();
  testconfig::ECHConfigSpec spec;
  spec.public_key.assign(key.public_key.begin(), key.public_key.end());
  spec.public_name = kPublicName;
  struct Case {
    std::string what;
    std::string version;
    bool public_cert;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3", "-tls1_3", true},
      {"TLS 1.2", "-tls1_2", true},
      {"certificate for the real name only", "-tls1_3", false},
  };
  for (const auto& c : cases) {
    uint16_t port = FreePort();
    std::string why;
    auto peer = Peer::Start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                             c.public_cert ? F().pub_cert : F().real_cert, "-key",
                             c.public_cert ? F().pub_key : F().real_key, c.version, "-rev"},
                            "127.0.0.1", port, F().dir.path() + "/s_server.log", &why);
    ASSERT_TRUE(peer) << why;
    auto cfg = Cfg();
    cfg->min_version = 0;  // the outer hello offers TLS 1.2 too
    cfg->encrypted_client_hello_config_list = testconfig::ECHConfigList({spec});
    // A ticket of the real server: offered inside only, and kept when the outer server rejects.
    auto ticket = std::make_shared<ClientSession>();
    ticket->version = VersionTLS13;
    ticket->cipher_suite = TLS_AES_128_GCM_SHA256;
    ticket->ticket = std::vector<uint8_t>(48, 0x42);
    ticket->psk = std::vector<uint8_t>(32, 0x24);
    ticket->lifetime_s = 600;
    ticket->received = std::chrono::system_clock::now();
    cfg->client_session_cache = std::make_shared<ClientSessionCache>();
    cfg->client_session_cache->Put(kRealName, ticket);
    Outcome out;
    ASSERT_TRUE(RunFor(15s, [&]() -> awaitable<void> { out = co_await Exchange(port, cfg, std::nullopt); }));
    ASSERT_FALSE(out.err.has_value()) << c.what;
    EXPECT_FALSE(out.state.did_resume) << c.what;
    if (c.public_cert) {
      EXPECT_EQ(cfg->client_session_cache->Get(kRealName), ticket) << c.what;
      EXPECT_EQ(out.err.error().Message(), "tls: server rejected ECH") << c.what;
      const ECHRejectionError* rej = As<ECHRejectionError>(out.err.error());
      ASSERT_NE(rej, nullptr) << c.what;
      EXPECT_TRUE(rej->retry_config_list.empty()) << c.what;
    } else {
      EXPECT_TRUE(Has(out.err.error().Message(), "tls: failed to verify certificate")) << out.err.error().Message();
    }
  }
}

}  // namespace
}  // namespace engine::component::tls::utls
