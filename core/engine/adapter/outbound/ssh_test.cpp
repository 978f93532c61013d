#include "core/engine/adapter/outbound/ssh.h"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/constant/path/path.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// An ed25519 public key (32 bytes of 0x01) in authorized-keys form, and its wire form.
std::vector<uint8_t> Ed25519Wire() {
  std::vector<uint8_t> w = {0, 0, 0, 11};
  std::string t = "ssh-ed25519";
  w.insert(w.end(), t.begin(), t.end());
  w.insert(w.end(), {0, 0, 0, 32});
  w.insert(w.end(), 32, 0x01);
  return w;
}

TEST(Ssh, ParseAuthorizedKey) {
  auto wire = Ed25519Wire();
  std::string b64 = common::encoding::base64::StdEncoding.EncodeToString(wire);
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"ssh-ed25519 " + b64, true},
      {"ssh-ed25519 " + b64 + " user@host", true},
      {"no-pty,from=\"10.0.0.1\" ssh-ed25519 " + b64 + " comment", true},
      {"ssh-rsa " + b64, false},  // the data names another type
      {"ssh-ed25519 not*base64", false},
      {"ssh-ed25519", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = ssh::ParseAuthorizedKey(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.line;
    if (r && c.ok) {
      EXPECT_EQ(*r, wire) << c.line;
    }
  }
}

TEST(Ssh, ClientVersionsAndConstructorErrors) {
  std::set<std::string> seen;
  for (int i = 0; i < 3000; ++i) seen.insert(ssh::RandomClientVersion());
  std::set<std::string> all;
  for (int m = 0; m <= 9; ++m) all.insert("SSH-2.0-OpenSSH_7." + std::to_string(m));
  for (int m = 0; m <= 8; ++m) all.insert("SSH-2.0-OpenSSH_8." + std::to_string(m));
  EXPECT_EQ(seen, all);  // every one of the nineteen, nothing else

  SshOption o;
  o.Name = "ssh";
  o.Server = "::1";
  o.Port = 22;
  o.UserName = "u";
  auto a = NewSsh(o);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Addr(), "[::1]:22");
  EXPECT_FALSE((*a)->SupportUDP());
  EXPECT_EQ((*a)->Type(), AdapterType::Ssh);
  EXPECT_EQ((*a)->Config().clientVersion, (*a)->Config().clientVersion);
  EXPECT_TRUE(all.contains((*a)->Config().clientVersion));

  SshOption badPin = o;
  badPin.HostKey = {"ssh-ed25519 AAAA-not-a-key"};
  auto p = NewSsh(badPin);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("parse host key :")) << p.error().Message();

  SshOption badKey = o;
  badKey.PrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_FALSE(NewSsh(badKey));

  // A path outside the home directory and the safe paths is refused before it is read.
  SshOption outside = o;
  outside.PrivateKey = "/etc/ssh/ssh_host_ed25519_key";
  auto out = NewSsh(outside);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("path is not subpath of home directory")) << out.error().Message();

  SshOption missing = o;
  missing.PrivateKey = "no-such-key-file";  // relative: under the home directory
  auto m = NewSsh(missing);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find(constant::Path().Resolve("no-such-key-file")), std::string::npos)
      << m.error().Message();
}

// Accepts connections and never answers, like a stalled server.
awaitable<void> Silent(std::shared_ptr<TCPListener> l, std::vector<TCPConnPtr>* held) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    held->push_back(*c);
  }
}

TEST(Ssh, HandshakeTimeOutReleasesWaitingDials) {
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l = std::move(*lr);
  std::vector<TCPConnPtr> held;
  SshOption o;
  o.Name = "stalled";
  o.Server = "127.0.0.1";
  o.Port = l->Addr().Port();
  o.UserName = "u";
  auto a = NewSsh(o);
  ASSERT_TRUE(a);
  (*a)->SetHandshakeTimeout(300ms);
  int failed = 0;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Spawn(Silent(l, &held));
    WaitGroup wg;
    wg.Add(2);
    auto dial = [](std::shared_ptr<Ssh> a, int* failed, WaitGroup* wg) -> awaitable<void> {
      auto m = std::make_shared<Metadata>();
      m->DstIP = IP::MustParse("127.0.0.1");
      m->DstPort = 9;
      auto r = co_await a->DialContext({}, m);
      if (!r && IsTimeout(r.error())) ++*failed;
      wg->Done();
    };
    Spawn(dial(*a, &failed, &wg));
    Spawn(dial(*a, &failed, &wg));
    co_await wg.Wait();
    (void)l->Close();
  }));
  // Each dial waited for the lock and then ran its own handshake into the time-out.
  EXPECT_EQ(failed, 2);
  EXPECT_FALSE((*a)->Connected());
}

}  // namespace
}  // namespace engine::adapter::outbound

