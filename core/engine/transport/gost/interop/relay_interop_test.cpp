// The relay dialer against the relay peer, a server half over Debian's smux and TLS libraries:
// TCP and UDP, plain, in TLS (pinned, unchecked, a wrong pin) and over smux, forward mode with
// a user, and the statuses a refusing server answers. The peer logs each request it parsed,
// with the server name and ALPN list the TLS client offered.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/gost/dialer.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::gost {
namespace {

using namespace std::chrono_literals;
namespace dialer = zup::interop::dialer;
using Bytes = std::vector<uint8_t>;

// TCP to IP literals, as the engine dialer would.
class LoopDialer final : public constant::Dialer {
 public:
  awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string, std::string address) override {
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return NewError("not an ip:port: " + address);
    auto c = co_await DialTCP(ctx, *ap);
    if (!c) co_return c.error();
    co_return engine::ConnPtr(*c);
  }
  // Not reached by the relay dialer, which carries UDP inside a stream from DialContext.
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    co_return NewError("no udp");
  }
};

// A file that cannot be opened gives an empty string, so a missing log shows up as a request that
// was not found.
std::string ReadFile(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Null when the variable is unset or names a file this process may not execute.
const char* PeerPath() {
  const char* p = std::getenv("ZUP_RELAY_PEER");
  return p && access(p, X_OK) == 0 ? p : nullptr;
}

// The targets behind the relay, one for TCP and one for UDP. Both bind port 0, so every instance
// gets ports of its own, known only after construction; the cases therefore write placeholders
// where the ports belong.
struct Echoes {
  std::shared_ptr<TCPListener> tcp;
  UDPConnPtr udp;
  Echoes() {
    tcp = std::move(*ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0)));
    udp = *ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    Spawn(adapter::outbound::interop::EchoTCP(tcp));
    Spawn(adapter::outbound::interop::EchoUDP(udp));
  }
  ~Echoes() {
    (void)tcp->Close();
    (void)udp->Close();
  }
  uint16_t TcpPort() const { return tcp->Addr().Port(); }
  uint16_t UdpPort() const { return udp->LocalAddr().AddrPortValue().Port(); }
};

TEST(RelayInterop, ThroughRelayPeer) {
  const char* peer = PeerPath();
  // A missing peer fails the test instead of skipping it.
  ASSERT_TRUE(peer) << "the relay Go peer was not built (golang-go, golang-github-xtaci-smux-dev and "
                       "golang-github-gorilla-websocket-dev)";
  dialer::TempDir dir;
  auto kp = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(kp);
  // Written once and shared by all cases; the same key pair also supplies the fingerprint for the
  // pinned case.
  const std::string cert = dir.Write("cert.pem", kp->cert_pem), key = dir.Write("key.pem", kp->key_pem);
  // kOff leaves TLS out on both sides. The other three start the peer with the same certificate
  // and differ only in the client: kPinned sets its fingerprint, kUnchecked skips verification,
  // kWrongPin sets a fingerprint that does not belong to it.
  enum class Tls { kOff, kPinned, kUnchecked, kWrongPin };
  struct Case {
    std::string name;
    Tls tls;
    bool mux, udp;
    std::vector<std::string> flags;  // the peer's, besides -relay, -cert, -key and -mux
    std::string sni;
    bool forward = false;
    std::string user, password;
    std::string logLine;             // what the peer logs of the request ("" for none)
    std::string err;                 // empty: the echo comes back
  };
  const Case cases[] = {
      {"tcp", Tls::kOff, false, false, {}, "", false, "", "", "cmd=0x01 user= addr=127.0.0.1:TCP network=0 sni= alpn=[] mux=false", ""},
      {"udp", Tls::kOff, false, true, {}, "", false, "", "", "cmd=0x81 user= addr=127.0.0.1:UDP network=1 sni= alpn=[] mux=false", ""},
      {"tcp over smux with answer features", Tls::kOff, true, false, {"-answer-features"}, "", false, "", "",
       "cmd=0x01 user= addr=127.0.0.1:TCP network=0 sni= alpn=[] mux=true", ""},
      {"tcp in tls, pinned, no alpn", Tls::kPinned, false, false, {}, "relay.test", false, "", "",
       "cmd=0x01 user= addr=127.0.0.1:TCP network=0 sni=relay.test alpn=[] mux=false", ""},
      {"udp in tls over smux, unchecked", Tls::kUnchecked, true, true, {}, "relay.test", false, "", "",
       "cmd=0x81 user= addr=127.0.0.1:UDP network=1 sni=relay.test alpn=[] mux=true", ""},
      {"tcp in tls over smux, forward mode with a user", Tls::kUnchecked, true, false,
       {"-forward", "127.0.0.1:TCP", "-user", "u:p"}, "", true, "u", "p",
       // The server name is the target's host, an IP literal: no SNI goes out.
       "cmd=0x01 user=u:p addr= network=0 sni= alpn=[] mux=true", ""},
      {"wrong password", Tls::kOff, false, false, {"-user", "u:p"}, "", false, "u", "q", "",
       "gost relay connect failed with status 0x02 (unauthorized)"},
      {"unreachable target", Tls::kOff, false, false, {}, "", false, "", "", "", "gost relay connect failed with status 0x06 (host unreachable)"},
      {"wrong pin", Tls::kWrongPin, false, false, {}, "", false, "", "", "", "fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echoes echo;
    auto fill = [&](std::string s) {
      for (auto [mark, port] : {std::pair{std::string("TCP"), echo.TcpPort()}, std::pair{std::string("UDP"), echo.UdpPort()}}) {
        if (auto at = s.find("127.0.0.1:" + mark); at != std::string::npos) s.replace(at + 10, 3, std::to_string(port));
      }
      return s;
    };
    const uint16_t port = dialer::FreePort();
    std::vector<std::string> argv = {peer, "-relay", "127.0.0.1:" + std::to_string(port)};
    if (c.tls != Tls::kOff) argv.insert(argv.end(), {"-cert", cert, "-key", key});
    if (c.mux) argv.push_back("-mux");
    for (const auto& f : c.flags) argv.push_back(fill(f));
    // The port in the name keeps the logs of cases on different ports apart.
    const std::string log = dir.path() + "/relaypeer-" + std::to_string(port) + ".log";
    std::string why;
    auto p = dialer::Peer::Start(argv, "127.0.0.1", port, log, &why);
    ASSERT_TRUE(p) << why;
    RelayOption o;
    o.SNI = c.sni;
    o.Forward = c.forward;
    o.Username = c.user;
    o.Password = c.password;
    // In forward mode server and port must both stay unset, or dialRelayServer would not take the
    // target as the relay's address.
    if (!o.Forward) {
      o.Server = "127.0.0.1";
      o.Port = port;
    }
    o.TLS = c.tls != Tls::kOff;
    o.Mux = c.mux;
    if (c.tls == Tls::kPinned) o.Fingerprint = kp->fingerprint;
    if (c.tls == Tls::kWrongPin) o.Fingerprint = std::string(64, 'a');
    if (c.tls == Tls::kUnchecked) o.SkipCertVerify = true;
    auto d = std::make_shared<relayDialer>(std::make_shared<LoopDialer>(), o);
    // Forward mode dials the target as the relay server: the peer stands in for it.
    const std::string target = c.forward ? "127.0.0.1:" + std::to_string(port)
                               : c.name == "unreachable target" ? "127.0.0.1:1"
                                                                 : "127.0.0.1:" + std::to_string(echo.TcpPort());
    // The lambda captures by reference, so the dialer, the target and the case have to outlive the
    // run; they are all locals of the loop body or older.
    ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      if (!c.udp) {
        auto conn = co_await d->DialContext({}, "tcp", target);
        // The text is searched for within the message, so "fingerprint" matches whatever wording
        // surrounds it, while the status errors are given in full.
        if (!c.err.empty()) {
          EXPECT_TRUE(!conn && conn.error().Message().find(c.err) != std::string::npos)
              << (conn ? "dialled" : conn.error().Message());
          co_return;
        }
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
        if (!conn) co_return;
        // 300,000 bytes do not fit in one smux frame of 32,768 bytes, so the mux cases need at
        // least ten frames each way.
        EXPECT_TRUE(co_await adapter::outbound::interop::Transfer(**conn, 300000));
        (void)(*conn)->Close();
        co_return;
      }
      auto pc = co_await d->ListenPacket({}, "udp", "", AddrPort(IP::V4(127, 0, 0, 1), echo.UdpPort()));
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      Bytes buf(2048);
      // All sizes use one association, so a framing mistake in one datagram spoils the next. The
      // prefixes are 0, 1 for 1 byte, 1, 44 for 300 and 5, 120 for 1400, which puts both length
      // bytes to use.
      for (size_t size : {size_t(1), size_t(300), size_t(1400)}) {
        Bytes q(size);
        // Adding the size shifts the pattern: the datagrams begin with 1, 44 and 120, so bytes
        // left over from another one do not pass the comparison.
        for (size_t i = 0; i < size; ++i) q[i] = uint8_t(i * 13 + size);
        EXPECT_TRUE(co_await (*pc)->WriteTo(q, {}));
        auto r = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(r);
        if (!r) co_return;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(r->n)), q);
        // The source is the target the association was bound to; the datagrams themselves carry no
        // address.
        EXPECT_EQ(r->addr.String(), "127.0.0.1:" + std::to_string(echo.UdpPort()));
      }
      (void)(*pc)->Close();
    }));
    if (!c.logLine.empty()) {
      // Shows what the peer received, which the echo alone cannot: the user, the address, the
      // network and the TLS offer. On a mismatch the whole log is printed.
      EXPECT_NE(ReadFile(log).find("request " + fill(c.logLine)), std::string::npos) << ReadFile(log);
    }
  }
}

}  // namespace
}  // namespace engine::transport::gost
