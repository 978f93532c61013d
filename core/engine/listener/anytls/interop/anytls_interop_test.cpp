#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/anytls/anytls.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/transport/anytls/client.h"
#include "core/engine/transport/anytls/session.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::anytls {
namespace {

using namespace std::chrono_literals;
namespace dialer = zup::interop::dialer;
namespace tat = transport::anytls;
using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t cmd, uint32_t sid, std::string_view data = {}) {
  Bytes f = {cmd, uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid), uint8_t(data.size() >> 8),
             uint8_t(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string Hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Blocking(std::function<std::string()> fn) {
  std::string out;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto f = fn;
    out = co_await RunBlocking(f);
  }));
  return out;
}

TEST(AnyTLSServerInterop, OpenSSLClientSpeaksHandMadeBytes) {
  ASSERT_EQ(std::system("command -v openssl >/dev/null"), 0) << "openssl is missing";
  auto ca = dialer::MakeCA("AnyTLS Interop Root");
  dialer::LeafSpec spec;
  spec.common_name = "localhost";
  spec.dns = {"localhost"};
  auto leaf = dialer::MakeCert(spec, &ca);
  config::AnyTLSServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{"alice", "secret"}};
  rec.Certificate = leaf.cert_pem;
  rec.PrivateKey = leaf.key_pem;
  auto t = std::make_shared<testing::FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, rec);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string port = std::to_string(AddrPort::Parse((*s)->AddrList().at(0))->Port());
  dialer::TempDir dir;

  const Bytes good = tat::BuildPreface(tat::PasswordSha256("secret"), 30);
  struct Case {
    std::string name;
    Bytes sent;
    Bytes want;  // everything the server answers before it closes
  };
  const Case cases[] = {
      {"a wrong digest is closed without a word", tat::BuildPreface(tat::PasswordSha256("wrong"), 30), {}},
      {"a stream before the settings", Cat({good, Frame(tat::CmdSyn, 1)}),
       Frame(tat::CmdAlert, 0, "client did not send its settings")},
      {"another digest gets the scheme, then the alert ends the session",
       Cat({good, Frame(tat::CmdSettings, 0, "v=2\npadding-md5=00"), Frame(tat::CmdAlert, 0, "bye")}),
       Cat({Frame(tat::CmdUpdatePaddingScheme, 0, tat::DefaultPaddingScheme()),
            Frame(tat::CmdServerSettings, 0, "v=2")})},
      {"a v1 client with our digest hears nothing",
       Cat({good, Frame(tat::CmdSettings, 0, "v=1\npadding-md5=" + tat::Md5Hex(tat::DefaultPaddingScheme())),
            Frame(tat::CmdAlert, 0, "bye")}),
       {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string in = dir.path() + "/in" + std::to_string(i), outFile = dir.path() + "/out" + std::to_string(i);
    ++i;
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(c.sent.data()), long(c.sent.size()));
    // -ign_eof keeps the client until the server closes; -quiet prints only what the server sent.
    Blocking([&] {
      return dialer::CommandOutput("timeout 20 openssl s_client -quiet -ign_eof -servername localhost -connect 127.0.0.1:" +
                                   port + " < " + in + " > " + outFile + " 2>/dev/null");
    });
    std::ifstream f(outFile, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Hex(got), Hex(c.want)) << c.name;
  }
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace engine::listener::anytls
