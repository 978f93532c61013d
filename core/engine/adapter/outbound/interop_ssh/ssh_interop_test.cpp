// The ssh outbound against OpenSSH's sshd on a free loopback port, with a host key and
// authorized keys made for the test: key logins (plain and with a passphrase), host-key pins,
// one shared connection for concurrent dials, reconnection after the server drops it, and
// direct-tcpip channels to a local echo server.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "core/engine/adapter/outbound/ssh.h"
#include "core/engine/constant/path/path.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using interop::Peer;
using interop::TempDir;

std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The keys of one test run: the server's host key (and a second one it does not use), the
// client keys, and sshd's authorized_keys listing the client keys.
struct Keys {
  TempDir dir;
  bool ok = false;
  Keys() {
    std::string d = dir.Path().string();
    ok = Run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host") && Run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/other") &&
         Run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/client") &&
         Run("ssh-keygen -q -t ed25519 -N 'open sesame' -f " + d + "/locked");
    if (ok) dir.Write("authorized_keys", Text("client.pub") + Text("locked.pub"));
  }
  std::string Text(const std::string& name) const { return interop::ReadText(dir.File(name)); }
};

// sshd runs as the current user with the test's files; its log (stderr) tells what it saw.
std::unique_ptr<Peer> StartSshd(const Keys& keys) {
  // The privilege-separation directory that sshd insists on, as its package creates it.
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);
  return std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", "{dir}/sshd_config"}, "sshd_config",
              "Port {port}\nListenAddress 127.0.0.1\nHostKey " + keys.dir.File("host") +
                  "\nPidFile {dir}/sshd.pid\nAuthorizedKeysFile " + keys.dir.File("authorized_keys") +
                  "\nStrictModes no\nUsePAM no\nPubkeyAuthentication yes\nPasswordAuthentication yes\n"
                  "KbdInteractiveAuthentication no\nPermitRootLogin yes\nAllowTcpForwarding yes\n"
                  "MaxStartups 50\nMaxSessions 50\nLogLevel DEBUG1\n");
}

MetadataPtr Target(const std::string& host, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  if (auto ip = IP::Parse(host)) {
    m->DstIP = *ip;
  } else {
    m->Host = host;
  }
  m->DstPort = port;
  return m;
}

class SshInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUP_NEED_PROGRAMS("ssh-keygen", "sshd");
    ASSERT_TRUE(keys.ok) << "ssh-keygen could not make the test keys";
    user = CurrentUser();
    sshd = StartSshd(keys);
    ZUP_NEED_PEER(sshd->Ready(), sshd->Why());
    auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
    ASSERT_TRUE(lr);
    echo = std::move(*lr);
  }
  void TearDown() override {
    if (echo) (void)echo->Close();
  }
  SshOption Option() const {
    SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = sshd->Port();
    o.UserName = user;
    return o;
  }
  // The sshd processes that serve one connection each: children of the listening one.
  std::vector<pid_t> SessionProcesses() const {
    std::vector<pid_t> out;
    std::string pidText = interop::ReadText(sshdDir() + "/sshd.pid");
    pid_t parent = static_cast<pid_t>(std::atoi(pidText.c_str()));
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end between the listing and the read: its entry is then skipped.
      std::ifstream in(e.path() / "stat");
      std::string stat;
      if (!in || !std::getline(in, stat)) continue;
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && parent > 0)
        out.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
    }
    return out;
  }
  std::string sshdDir() const { return sshd->Dir().string(); }

  Keys keys;
  std::string user;
  std::unique_ptr<Peer> sshd;
  std::shared_ptr<TCPListener> echo;
};

TEST_F(SshInterop, KeyLoginPinsAndTransfer) {
  std::string hostPub = keys.Text("host.pub");
  struct Case {
    std::string what;
    std::vector<std::string> pins;
    std::string err;  // empty: works
  } cases[] = {
      {"no pin", {}, ""},
      {"matching pin among others", {keys.Text("other.pub"), hostPub}, ""},
      {"only another key", {keys.Text("other.pub")}, "host key mismatch, server send :ssh-ed25519 "},
  };
  auto hostWire = ssh::ParseAuthorizedKey(hostPub);
  ASSERT_TRUE(hostWire);
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Spawn(interop::EchoTCP(echo));
    for (const auto& c : cases) {
      auto o = Option();
      o.PrivateKey = keys.Text("client");  // the key text itself
      o.HostKey = c.pins;
      auto a = NewSsh(o);
      EXPECT_TRUE(a.has_value()) << c.what << ": " << (a ? "" : a.error().Message());
      if (!a) continue;
      auto conn = co_await (*a)->DialContext({}, Target("127.0.0.1", echo->Addr().Port()));
      if (!c.err.empty()) {
        EXPECT_FALSE(conn.has_value()) << c.what;
        if (!conn) {
          // The message names the key the server presented.
          EXPECT_EQ(conn.error().Message(), c.err + common::encoding::base64::StdEncoding.EncodeToString(*hostWire))
              << c.what;
        }
        EXPECT_FALSE((*a)->Connected());
        continue;
      }
      EXPECT_TRUE(conn.has_value()) << c.what << ": " << (conn ? "" : conn.error().Message());
      if (!conn) continue;
      EXPECT_EQ((*conn)->Chains(), (constant::Chain{"ssh"}));
      EXPECT_TRUE(co_await interop::Transfer(**conn, 1 << 20)) << c.what;
      (void)(*conn)->Close();
      EXPECT_TRUE((*a)->Close());
    }
  }));
  // The identification string the adapter chose is what the server saw.
  EXPECT_NE(sshd->Log().find("remote software version OpenSSH_"), std::string::npos);
}

TEST_F(SshInterop, EncryptedKeyFromTheHomeDirectoryAndMethodOrder) {
  // A relative key path is read from the engine home directory.
  auto& home = constant::Path();
  std::string name = "zup-ssh-locked-" + std::to_string(::getpid());
  std::filesystem::create_directories(home.HomeDir());
  std::filesystem::copy_file(keys.dir.File("locked"), home.Resolve(name),
                             std::filesystem::copy_options::overwrite_existing);
  auto o = Option();
  o.PrivateKey = name;
  o.PrivateKeyPassphrase = "wrong";
  EXPECT_FALSE(NewSsh(o).has_value());  // the passphrase is checked when the adapter is built
  o.PrivateKeyPassphrase = "open sesame";
  o.Password = "not-the-password";  // tried only after the key
  auto a = NewSsh(o);
  ASSERT_TRUE(a) << a.error().Message();
  auto pwOnly = Option();
  pwOnly.Password = "not-the-password";
  auto b = NewSsh(pwOnly);
  ASSERT_TRUE(b);
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Spawn(interop::EchoTCP(echo));
    auto conn = co_await (*a)->DialContext({}, Target("127.0.0.1", echo->Addr().Port()));
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_TRUE(co_await interop::Transfer(**conn));
      (void)(*conn)->Close();
    }
    auto refused = co_await (*b)->DialContext({}, Target("127.0.0.1", echo->Addr().Port()));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().Message(),
                "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password], no "
                "supported methods remain");
    }
    (void)(*a)->Close();
  }));
  std::filesystem::remove(home.Resolve(name));
  std::string log = sshd->Log();
  EXPECT_NE(log.find("Accepted publickey for " + user), std::string::npos) << log;
  // The key logged in first: the wrong password was sent only by the password-only adapter.
  EXPECT_EQ(Count(log, "Failed password for"), 1u) << log;
}

TEST_F(SshInterop, SharedConnectionReconnectAndServerResolvesNames) {
  auto o = Option();
  o.PrivateKey = keys.Text("client");
  o.HostKey = {keys.Text("host.pub")};
  auto a = NewSsh(o);
  ASSERT_TRUE(a);
  uint16_t closedPort = interop::FreePort();
  EXPECT_TRUE(RunFor(40s, [&]() -> awaitable<void> {
    Spawn(interop::EchoTCP(echo));
    // Two dials at once on a fresh adapter: one SSH connection, two channels.
    std::vector<constant::ConnPtr> conns(2);
    WaitGroup wg;
    wg.Add(2);
    auto dial = [](std::shared_ptr<Ssh> a, MetadataPtr m, constant::ConnPtr* out, WaitGroup* wg) -> awaitable<void> {
      auto r = co_await a->DialContext({}, m);
      if (r) *out = *r;
      wg->Done();
    };
    uint16_t port = echo->Addr().Port();
    Spawn(dial(*a, Target("127.0.0.1", port), &conns[0], &wg));
    Spawn(dial(*a, Target("localhost", port), &conns[1], &wg));  // a name: resolved by the server
    co_await wg.Wait();
    EXPECT_TRUE(conns[0] && conns[1]);
    if (!conns[0] || !conns[1]) co_return;
    EXPECT_TRUE(co_await interop::Transfer(*conns[0], 512 * 1024));
    EXPECT_TRUE(co_await interop::Transfer(*conns[1], 512 * 1024));
    EXPECT_EQ(Count(sshd->Log(), "Accepted publickey for"), 1u);

    // A refused channel leaves the connection shared.
    auto refused = co_await (*a)->DialContext({}, Target("127.0.0.1", closedPort));
    EXPECT_FALSE(refused.has_value());
    auto again = co_await (*a)->DialContext({}, Target("127.0.0.1", port));
    EXPECT_TRUE(again.has_value());
    if (again) (void)(*again)->Close();
    EXPECT_EQ(Count(sshd->Log(), "Accepted publickey for"), 1u);

    // The server drops the connection: open channels end, and the next dial connects anew.
    for (pid_t p : SessionProcesses()) ::kill(p, SIGTERM);
    uint8_t b[16];
    auto r = co_await conns[0]->Read(b);
    EXPECT_FALSE(r.has_value());
    for (int i = 0; i < 1000 && (*a)->Connected(); ++i) co_await Yield();
    EXPECT_FALSE((*a)->Connected());
    auto fresh = co_await (*a)->DialContext({}, Target("127.0.0.1", port));
    EXPECT_TRUE(fresh.has_value()) << (fresh ? "" : fresh.error().Message());
    if (fresh) {
      EXPECT_TRUE(co_await interop::Transfer(**fresh));
      (void)(*fresh)->Close();
    }
    for (auto& c : conns) (void)c->Close();
    (void)(*a)->Close();
  }));
  std::string log = sshd->Log();
  EXPECT_EQ(Count(log, "Accepted publickey for"), 2u);
  EXPECT_NE(log.find("target localhost port"), std::string::npos) << log;
}

// Relative key paths resolve against the engine home directory: a private one for this run.
class HomeDirectory : public ::testing::Environment {
 public:
  void SetUp() override { constant::Path().SetHomeDir(dir_.Path().string()); }

 private:
  TempDir dir_;
};
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeDirectory);

}  // namespace
}  // namespace engine::adapter::outbound
