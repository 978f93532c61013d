// The client's life after the handshake against openvpn 2.6 as a server in a network namespace
// of the test's own: renegotiations every second with ICMP echoes flowing across them (the old
// key sends until the server's first packet under the new one; with a transition window of 0
// it sends with the new key at once), the auth token replacing the password at the next
// renegotiation, AUTH_PENDING with a deferred answer and with none, a push reply cut into
// continuations, and RESTART and HALT sent by the management interface's client-kill.
// Needs root (namespace and tun), openvpn and ncat; without them the test fails.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/openvpn/client.h"
#include "core/engine/transport/openvpn/server_fixture_test.h"

namespace engine::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::EchoRequest;
using testing::EnterNamespace;
using testing::Material;
using testing::ReadFile;
using testing::TestMaterial;
namespace itd = zup::interop::dialer;

Duration Scaled(std::chrono::milliseconds d) { return std::chrono::duration_cast<Duration>(itd::ScaledTimeout(d)); }

const IP kGateway = IP::V4(10, 8, 0, 1);

struct Opts {
  bool tcp = false;
  std::string protection;  // "", "tls-crypt"
  std::string user, pass;  // a user name instead of the client certificate
  std::map<std::string, std::string> peer_info;
  std::optional<int> tran_window;  // seconds
};

// A connected client (Handshake done) or the handshake's error text.
struct Opened {
  ClientPtr client;
  PushReply push;
  std::string error;
  Duration took{};
};

awaitable<Opened> Open(const Opts& o, uint16_t port) {
  Opened out;
  const Material& m = TestMaterial();
  auto cfg = std::make_shared<ClientConfig>();
  cfg->RemoteHost = "127.0.0.1";
  cfg->RemotePort = port;
  cfg->Proto = o.tcp ? "tcp" : "udp";
  cfg->CA = ReadFile(m.dir + "/ca.crt");
  if (o.user.empty()) {
    cfg->Cert = m.client_cert_pem;
    cfg->Key = m.client_key_pem;
  }
  cfg->Username = o.user;
  cfg->Password = o.pass;
  cfg->PeerInfo = o.peer_info;
  cfg->Cipher = "AES-128-GCM";
  if (o.protection == "tls-crypt") cfg->TLSCrypt = ReadFile(m.dir + "/ta.key");
  if (o.tran_window) {
    cfg->TransitionWindow = std::chrono::seconds(*o.tran_window);
    cfg->TransitionWindowSet = true;
  }
  if (auto r = Prepare(cfg.get()); !r) {
    out.error = "prepare: " + r.error().Message();
    co_return out;
  }
  const AddrPort server(IP::V4(127, 0, 0, 1), port);
  PacketIOPtr carrier;
  if (o.tcp) {
    auto conn = co_await DialTCP({}, server);
    if (!conn) {
      out.error = "dial: " + conn.error().Message();
      co_return out;
    }
    carrier = NewStreamPacketIO(*conn);
  } else {
    auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!udp) {
      out.error = "udp: " + udp.error().Message();
      co_return out;
    }
    carrier = NewDatagramPacketIO(common::net::NewBindPacketConn(*udp, NetAddr("udp", server)), true);
  }
  auto client = Client::New(cfg, carrier);
  if (!client) {
    out.error = "new client: " + client.error().Message();
    co_return out;
  }
  auto limit = WithTimeout({}, Scaled(30s));
  const auto start = SteadyClock::now();
  auto push = co_await (*client)->Handshake(limit.first);
  out.took = SteadyClock::now() - start;
  if (!push) {
    (*client)->Close();
    out.error = push.error().Message();
    co_return out;
  }
  out.client = *client;
  out.push = *push;
  co_return out;
}

// ICMP echoes to the server's tunnel address every 50 ms, the replies counted; after every
// write the newest and the sending key ids are noted.
struct Traffic {
  ClientPtr client;
  IP self;
  bool stop = false;
  int replies = 0;
  std::string read_error, write_error;
  // Writes that went out while the sending key was older than the newest one.
  int behind = 0;
  std::set<int> sent_with;
  bool reading = true;

  awaitable<void> Write() {
    for (uint16_t seq = 1; !stop; ++seq) {
      const Bytes req = EchoRequest(self, kGateway, 0x7171, seq);
      auto w = co_await client->writeDataPacket(Context(), req, true);
      if (!w) {
        write_error = w.error().Message();
        co_return;
      }
      if (client->outboundKeyIDForTest() != client->dataKeyIDForTest()) ++behind;
      sent_with.insert(client->outboundKeyIDForTest());
      co_await SleepFor(50ms);
    }
  }
  awaitable<void> Read() {
    while (!stop) {
      auto p = co_await client->ReadIPPacket(Context());
      if (!p) {
        read_error = p.error().Message();
        break;
      }
      auto b = p->Bytes();
      if (b.size() >= 28 && b[9] == 1 && b[20] == 0 && BE16(b.data() + 24) == 0x7171) ++replies;
    }
    reading = false;
  }
};

std::string WriteScript(const std::string& name, const std::string& body) {
  const std::string path = itd::TempDir::Lasting().path() + "/" + name;
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

// The server side of a user-name login through a script (via-file).
std::vector<std::string> ScriptAuth(const std::string& script) {
  return {"--script-security", "2", "--auth-user-pass-verify", script, "via-file", "--verify-client-cert", "none"};
}

struct RekeyCase {
  const char* name;
  bool tcp;
  std::string protection;
  int reneg_sec;
  int want;                        // renegotiations to see
  std::optional<int> tran_window;  // the client's
  bool token = false;              // user-name login once, then the auth token
};

class Renegotiation : public ::testing::TestWithParam<RekeyCase> {};

TEST_P(Renegotiation, TrafficFlowsAcrossKeys) {
  const RekeyCase& c = GetParam();
  std::string why;
  ASSERT_TRUE(EnterNamespace(&why)) << why;
  ASSERT_TRUE(TestMaterial().why.empty()) << TestMaterial().why;
  const uint16_t port = itd::FreePort();
  std::vector<std::string> extra = {"--reneg-sec", std::to_string(c.reneg_sec), std::to_string(c.reneg_sec)};
  Opts o;
  o.tcp = c.tcp;
  o.protection = c.protection;
  o.tran_window = c.tran_window;
  std::string calls;
  if (c.token) {
    // The script lets the password in once: every later key exchange must bring the token.
    calls = itd::TempDir::Lasting().path() + "/token-calls-" + c.name;
    const std::string script = WriteScript(std::string("token-") + c.name + ".sh",
                                           "echo call >> '" + calls + "'\n"
                                           "[ \"$(sed -n 2p \"$1\")\" = secret ] && [ \"$(wc -l < '" + calls +
                                               "')\" -eq 1 ]\n");
    extra = ScriptAuth(script);
    extra.insert(extra.end(), {"--reneg-sec", std::to_string(c.reneg_sec), std::to_string(c.reneg_sec),
                               "--auth-gen-token", "0", "120"});
    o.user = "alice";
    o.pass = "secret";
  }
  const testing::Server server = testing::StartServer(
      {c.name, c.tcp, port, "AES-128-GCM", "SHA256", c.protection, "server", extra});
  ASSERT_TRUE(server.peer) << server.why;

  Opened opened;
  Traffic t;
  std::vector<int> keys;             // the newest key id after each renegotiation
  std::vector<int> replies_at;       // replies counted when it was seen
  ASSERT_TRUE(RunFor(Scaled(90s), [&]() -> awaitable<void> {
    opened = co_await Open(o, port);
    if (!opened.client) co_return;
    t.client = opened.client;
    t.self = opened.push.Prefixes.at(0).Addr();
    Spawn(Context(), t.Read());
    Spawn(Context(), t.Write());
    int key = opened.client->dataKeyIDForTest();
    const auto limit = SteadyClock::now() + Scaled(std::chrono::milliseconds(c.want * c.reneg_sec * 3000 + 10000));
    while (int(keys.size()) < c.want && SteadyClock::now() < limit && t.reading && t.write_error.empty()) {
      co_await SleepFor(10ms);
      if (opened.client->dataKeyIDForTest() != key) {
        key = opened.client->dataKeyIDForTest();
        keys.push_back(key);
        replies_at.push_back(t.replies);
      }
    }
    // Echoes still come back under the last key.
    const int last = t.replies;
    const auto more = SteadyClock::now() + Scaled(10s);
    while (t.replies < last + 5 && SteadyClock::now() < more && t.reading) co_await SleepFor(10ms);
    replies_at.push_back(t.replies);
    t.stop = true;
    opened.client->Close();
    co_await SleepFor(100ms);
  }));
  ASSERT_TRUE(opened.client) << opened.error << "\n" << ReadFile(server.log);
  ASSERT_EQ(int(keys.size()), c.want) << "renegotiations seen; read: " << t.read_error << " write: " << t.write_error
                                      << " rekey: " << opened.client->LastRekeyError().Message() << "\n"
                                      << itd::LogTail(server.log, 4000);
  // Key ids run 1 to 7 after the first epoch's 0, then wrap to 1.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], int(i % 7) + 1) << i;
  // Echoes came back in every epoch, the last one included.
  for (size_t i = 1; i < replies_at.size(); ++i) EXPECT_GT(replies_at[i], replies_at[i - 1]) << "epoch " << i;
  EXPECT_TRUE(t.write_error.empty()) << t.write_error;
  if (c.tran_window && *c.tran_window == 0) {
    // No overlap: a write after the install already uses the new key.
    EXPECT_EQ(t.behind, 0);
  } else {
    // The old key sends until the server's first packet under the new one.
    EXPECT_GE(t.behind, c.want / 2) << "writes under the retiring key";
  }
  for (size_t i = 0; i + 1 < keys.size(); ++i) EXPECT_TRUE(t.sent_with.count(keys[i])) << "never sent with key " << keys[i];
  const std::string log = ReadFile(server.log);
  EXPECT_EQ(log.find("Authenticate/Decrypt packet error"), std::string::npos) << itd::LogTail(server.log, 4000);
  if (c.token) {
    EXPECT_NE(opened.client->authPassForTest(), "secret");
    EXPECT_FALSE(opened.client->authPassForTest().empty());
    EXPECT_EQ(ReadFile(calls), "call\n") << "the script was asked again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Renegotiation,
    ::testing::Values(RekeyCase{"rekey_udp_tlscrypt", false, "tls-crypt", 1, 10, std::nullopt},
                      RekeyCase{"rekey_tcp", true, "", 1, 4, std::nullopt},
                      RekeyCase{"rekey_tran_window_0", false, "", 1, 3, 0},
                      RekeyCase{"rekey_auth_token", false, "", 2, 2, std::nullopt, true}),
    [](const ::testing::TestParamInfo<RekeyCase>& i) { return std::string(i.param.name); });

// AUTH_PENDING: the script defers its answer (exit 2) and names a timeout in the pending
// file; openvpn answers the push request with AUTH_PENDING,timeout N. With no answer the
// push read fails N seconds after the key exchange; a deferred yes brings the push reply.
struct PendingCase {
  const char* name;
  std::string script;  // the body after the pending file is written
  int timeout;         // seconds, in the pending file
  bool want_ok;
};

class AuthPending : public ::testing::TestWithParam<PendingCase> {};

TEST_P(AuthPending, DeferredAnswer) {
  const PendingCase& c = GetParam();
  std::string why;
  ASSERT_TRUE(EnterNamespace(&why)) << why;
  ASSERT_TRUE(TestMaterial().why.empty()) << TestMaterial().why;
  const std::string script = WriteScript(std::string("pending-") + c.name + ".sh",
                                         "printf '" + std::to_string(c.timeout) +
                                             "\\nwebauth\\nWEB_AUTH::https://auth.invalid/\\n' > \"$auth_pending_file\"\n" +
                                             c.script + "exit 2\n");
  const uint16_t port = itd::FreePort();
  const testing::Server server =
      testing::StartServer({c.name, false, port, "AES-128-GCM", "SHA256", "", "server", ScriptAuth(script)});
  ASSERT_TRUE(server.peer) << server.why;
  Opts o;
  o.user = "alice";
  o.pass = "secret";
  o.peer_info = {{"IV_SSO", "webauth"}};
  Opened opened;
  ASSERT_TRUE(RunFor(Scaled(60s), [&]() -> awaitable<void> {
    opened = co_await Open(o, port);
    if (opened.client) opened.client->Close();
  }));
  if (c.want_ok) {
    EXPECT_TRUE(opened.client) << opened.error << "\n" << itd::LogTail(server.log, 4000);
    EXPECT_FALSE(opened.push.Prefixes.empty());
    return;
  }
  EXPECT_FALSE(opened.client);
  EXPECT_NE(opened.error.find("read push reply"), std::string::npos) << opened.error;
  EXPECT_NE(opened.error.find("i/o timeout"), std::string::npos) << opened.error;
  EXPECT_GE(opened.took, std::chrono::seconds(c.timeout) - 500ms) << itd::LogTail(server.log, 4000);
  EXPECT_LT(opened.took, Scaled(std::chrono::seconds(c.timeout + 5)));
}

INSTANTIATE_TEST_SUITE_P(
    Pending, AuthPending,
    ::testing::Values(PendingCase{"pending_timeout", "", 5, false},
                      PendingCase{"pending_success",
                                  "( sleep 1; echo 1 > \"$auth_control_file\" ) >/dev/null 2>&1 &\n", 30, true}),
    [](const ::testing::TestParamInfo<PendingCase>& i) { return std::string(i.param.name); });

// 150 pushed routes do not fit one control message: openvpn cuts the reply into parts with
// push-continuation 2 and 1, and the client merges them.
TEST(PushContinuation, OneHundredFiftyRoutes) {
  std::string why;
  ASSERT_TRUE(EnterNamespace(&why)) << why;
  ASSERT_TRUE(TestMaterial().why.empty()) << TestMaterial().why;
  std::vector<std::string> extra;
  for (int i = 0; i < 150; ++i) extra.insert(extra.end(), {"--push", "route 10.20." + std::to_string(i) + ".0 255.255.255.0"});
  const uint16_t port = itd::FreePort();
  const testing::Server server =
      testing::StartServer({"push_continuation", false, port, "AES-128-GCM", "SHA256", "", "server", extra});
  ASSERT_TRUE(server.peer) << server.why;
  Opened opened;
  Traffic t;
  ASSERT_TRUE(RunFor(Scaled(60s), [&]() -> awaitable<void> {
    const Opts plain;
    opened = co_await Open(plain, port);
    if (!opened.client) co_return;
    t.client = opened.client;
    t.self = opened.push.Prefixes.at(0).Addr();
    Spawn(Context(), t.Read());
    Spawn(Context(), t.Write());
    const auto limit = SteadyClock::now() + Scaled(10s);
    while (t.replies == 0 && SteadyClock::now() < limit) co_await SleepFor(10ms);
    t.stop = true;
    opened.client->Close();
    co_await SleepFor(100ms);
  }));
  ASSERT_TRUE(opened.client) << opened.error << "\n" << itd::LogTail(server.log, 4000);
  ASSERT_EQ(opened.push.Routes.size(), 150u);
  for (int i = 0; i < 150; ++i)
    EXPECT_EQ(opened.push.Routes[size_t(i)], Prefix(IP::V4(10, 20, uint8_t(i), 0), 24)) << i;
  EXPECT_GT(t.replies, 0) << t.read_error;
}

// The management interface's client-kill ends the session with RESTART (its default) or the
// message given; the client's reads then fail with the closed-connection error and the
// server's message.
class ClientKill : public ::testing::TestWithParam<std::string> {};

TEST_P(ClientKill, EndsTheSession) {
  const std::string message = GetParam();
  std::string why;
  ASSERT_TRUE(EnterNamespace(&why)) << why;
  ASSERT_TRUE(TestMaterial().why.empty()) << TestMaterial().why;
  ASSERT_TRUE(itd::HaveProgram("ncat")) << itd::MissingPrograms({"ncat"});
  const uint16_t port = itd::FreePort();
  const uint16_t mport = itd::FreePort();
  const testing::Server server = testing::StartServer({"kill_" + message, false, port, "AES-128-GCM", "SHA256", "",
                                                       "server", {"--management", "127.0.0.1", std::to_string(mport)}});
  ASSERT_TRUE(server.peer) << server.why;
  Opened opened;
  Traffic t;
  std::string killed;
  ASSERT_TRUE(RunFor(Scaled(60s), [&]() -> awaitable<void> {
    const Opts plain;
    opened = co_await Open(plain, port);
    if (!opened.client) co_return;
    t.client = opened.client;
    t.self = opened.push.Prefixes.at(0).Addr();
    Spawn(Context(), t.Read());
    Spawn(Context(), t.Write());
    auto limit = SteadyClock::now() + Scaled(10s);
    while (t.replies == 0 && SteadyClock::now() < limit) co_await SleepFor(10ms);
    const std::string cid = testing::ManagedClientID(mport);
    if (cid.empty()) {
      killed = "no client id in the status:\n" + testing::Manage(mport, "status 2");
      co_return;
    }
    killed = testing::Manage(mport, "client-kill " + cid + (message == "RESTART" ? "" : " " + message));
    limit = SteadyClock::now() + Scaled(10s);
    while (t.reading && SteadyClock::now() < limit) co_await SleepFor(10ms);
    t.stop = true;
    opened.client->Close();
    co_await SleepFor(100ms);
  }));
  ASSERT_TRUE(opened.client) << opened.error;
  ASSERT_GT(t.replies, 0);
  EXPECT_NE(killed.find("SUCCESS"), std::string::npos) << killed;
  EXPECT_FALSE(t.reading) << "the session outlived client-kill";
  EXPECT_NE(t.read_error.find("openvpn server terminated the control session"), std::string::npos) << t.read_error;
  EXPECT_NE(t.read_error.find(message), std::string::npos) << t.read_error;
}

INSTANTIATE_TEST_SUITE_P(Messages, ClientKill, ::testing::Values("RESTART", "HALT"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace engine::transport::openvpn
