// The ECH client path as the adapters run it (Config -> ClientHandle -> UConfig -> UClient)
// and the ECH KEYS loader, against interop/ech_peer.py of the own TLS client's tests: an
// independent writer of keys files and a TLS 1.3 server that decrypts the inner hello.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/ech/echparser/echparser.h"
#include "core/engine/component/tls/fingerprint.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::ech {
namespace {

using namespace std::chrono_literals;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::TempDir;
using zup::interop::dialer::TestCert;

const std::string kPeer = zup::interop::dialer::SourcePath("core/engine/component/tls/utls/interop/ech_peer.py");

// Key files live under the temporary folder, which must be allowed before the home-directory
// record is made.
const bool kSafeTmp = [] {
  // This runs during static initialization, before any test body, and the 1 replaces a value
  // already set in the environment.
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

// Standard error is merged in so that a Python traceback shows up in the text the tests print on
// failure.
std::string Shell(const std::string& cmd) { return zup::interop::dialer::CommandOutput(cmd + " 2>&1"); }

// A file that can't be opened gives an empty vector, which ParseECHConfigList then rejects as
// malformed.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  return {t.begin(), t.end()};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Member order matters, since initializers run in declaration order: dir must exist before the
// paths built from it, and ca before the leaf it signs.
struct Files {
  TempDir dir;
  TestCert ca = MakeCA("ECH Root");
  TestCert real = MakeCert(LeafSpec{.common_name = "secret.test", .dns = {"secret.test"}}, &ca);
  std::string cert = dir.Write("real.pem", real.cert_pem), key = dir.Write("real.key", real.key_pem);
  std::string keys = dir.path() + "/keys.pem", list = dir.path() + "/list.bin";
  std::string gen;
  Files() {
    // A failed run isn't reported here. The tests check that the output files exist and print gen
    // if they don't.
    gen = Shell("python3 " + kPeer + " genkeys --public-name public.test --config-id 9 --keys-out " + keys +
                " --config-out " + list);
  }
};

TEST(ECHInterop, KeysFileOfAnotherWriterLoads) {
  ZUP_NEED_PYTHON("cryptography.hazmat.primitives.ciphers.aead", "python3-cryptography");
  Files f;
  ASSERT_TRUE(std::filesystem::exists(f.keys)) << f.gen;
  stdtls::Config server;
  auto r = LoadECHKey(f.keys, server);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The callback that LoadECHKey put into the config is called directly, with an empty hello, so
  // no handshake is needed to see the keys.
  auto keys = server.get_encrypted_client_hello_keys(stdtls::ClientHelloInfo{});
  ASSERT_TRUE(keys.has_value() && keys->size() == 1u);
  const auto& k = (*keys)[0];
  EXPECT_EQ(k.PrivateKey.size(), 32u);
  EXPECT_FALSE(k.SendAsRetry);
  // The key's configuration is the one the writer published as a list.
  auto list = echparser::ParseECHConfigList(ReadBytes(f.list));
  ASSERT_TRUE(list.has_value() && list->size() == 1u) << (list ? "" : list.error().Message());
  // Since raw includes the version and length, this compares the complete encoding byte for byte,
  // not just the parsed fields.
  EXPECT_EQ((*list)[0].raw, k.Config);
  EXPECT_EQ((*list)[0].ConfigID, 9);
  EXPECT_EQ(std::string((*list)[0].PublicName.begin(), (*list)[0].PublicName.end()), "public.test");
}

// Runs a full handshake against the Python server and checks it from three sides: the client's
// connection state, the reply sent through the tunnel, and the summary the server prints.
TEST(ECHInterop, ClientPathHidesTheRealName) {
  ZUP_NEED_PYTHON("cryptography.hazmat.primitives.ciphers.aead", "python3-cryptography");
  Files f;
  ASSERT_TRUE(std::filesystem::exists(f.list)) << f.gen;
  std::string cmd = "python3 " + kPeer + " serve --connections 1 --timeout 10 --mode accept --keys " + f.keys +
                    " --cert " + f.cert + " --key " + f.key;
  FILE* srv = popen(cmd.c_str(), "r");
  ASSERT_TRUE(srv != nullptr);
  char first[64] = {};
  // The server's first output line is its port, and fgets blocks until it arrives. No output or a
  // line that isn't a number gives 0, which stops the test below.
  uint16_t port = fgets(first, sizeof first, srv) ? uint16_t(std::atoi(first)) : 0;
  ASSERT_NE(port, 0);

  auto list = std::make_shared<const std::vector<uint8_t>>(ReadBytes(f.list));
  auto echcfg = std::make_shared<Config>();
  // The closure shares ownership of the list and lives in echcfg, which outlasts the RunFor call,
  // so the coroutine can still reach its capture when it runs.
  echcfg->GetEncryptedClientHelloConfigList = [list](Context, std::string) -> awaitable<Result<std::vector<uint8_t>>> {
    co_return *list;
  };
  stdtls::Config tlscfg;
  tlscfg.server_name = "secret.test";
  // Starts below TLS 1.3 on purpose, so that the check after ClientHandle shows that the call
  // raised the minimum.
  tlscfg.min_version = stdtls::VersionTLS12;
  tlscfg.root_cas = std::make_shared<stdtls::CertPool>();
  tlscfg.root_cas->AddCert(f.ca.cert);
  std::string reply, failure;
  stdtls::ConnectionState state;
  // ASSERT macros contain a plain return, which a coroutine doesn't allow. Errors are therefore
  // stored in failure and checked after the run, when the server's summary can be printed with
  // them.
  EXPECT_TRUE(RunFor(15s, [&]() -> awaitable<void> {
    Context ctx;
    ConfigPtr c = echcfg;
    auto applied = co_await ClientHandle(c, ctx, tlscfg);
    EXPECT_TRUE(applied.has_value());
    EXPECT_EQ(tlscfg.min_version, stdtls::VersionTLS13);
    const AddrPort addr(IP::V4(127, 0, 0, 1), port);
    auto raw = co_await DialTCP(ctx, addr);
    if (!raw) {
      failure = raw.error().Message();
      co_return;
    }
    auto [id, ok] = tls::GetFingerprint("chrome");
    EXPECT_TRUE(ok);
    // UConfig has to be built after ClientHandle, because that call changes tlscfg.
    auto conn = tls::UClient(*raw, tls::UConfig(tlscfg), id);
    if (!conn) {
      failure = conn.error().Message();
      co_return;
    }
    auto h = co_await (*conn)->Handshake(ctx);
    if (!h) {
      failure = h.error().Message();
      co_return;
    }
    state = tls::GetTLSConnectionState(**conn);
    std::string line = "through ech\n";
    auto w = co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    EXPECT_TRUE(w.has_value());
    std::vector<uint8_t> buf(512);
    // The reply may arrive in pieces, so reading goes on until the newline. A read error ends the
    // loop, and the checks on reply then show what is missing.
    while (reply.find('\n') == std::string::npos) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)(*conn)->Close();
  }));
  // The port line is already consumed, so the rest of the output is the summary. Reading to end of
  // file before pclose keeps the server from blocking on a full pipe while pclose waits for it to
  // exit.
  std::string summary;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, srv)) > 0) summary.append(buf, n);
  pclose(srv);
  EXPECT_EQ(failure, "") << summary;
  EXPECT_TRUE(state.ech_accepted);
  EXPECT_EQ(state.server_name, "secret.test");
  // These values come from the server, so they show which name and which line it saw after
  // decrypting, independently of what the client believes.
  EXPECT_TRUE(Has(reply, "\"ech\": \"accepted\"")) << reply;
  EXPECT_TRUE(Has(reply, "\"sni\": \"secret.test\"")) << reply;
  EXPECT_TRUE(Has(reply, "\"line\": \"through ech\"")) << reply;
  // What travelled in the clear named only the public name.
  EXPECT_TRUE(Has(summary, "\"outer_sni\": \"public.test\"")) << summary;
}

}  // namespace
}  // namespace engine::component::ech
