// The MASQUE outbound against the quic-go harness's MASQUE server (quicpeer -masque): the test
// moves into a network namespace of its own, where the harness moves the tunnel's packets
// to and from a TUN device (10.99.N.1/24) with nginx and a UDP echo behind it. curl reaches
// nginx through a SOCKS5 front of the test that dials through our outbound: over the IP
// tunnel on HTTP/3 and on HTTP/2, and in the layer-4 mode whose CONNECT streams the harness
// relays to TCP. Refused tunnels (status 201 and 403, a server without the datagram
// setting) give their texts. Needs root, nginx, curl and the harness; without them it fails.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/adapter/outbound/masque/udp_echo_test.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/transport/masque/test_server.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {
namespace harness {

using namespace std::chrono_literals;
namespace tp = transport::masque::testpeer;
namespace s5 = transport::socks5;
namespace idl = zup::interop::dialer;
using Bytes = std::vector<uint8_t>;

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The namespace, entered once for the program.
bool EnterNamespace(std::string* why) {
  static int state = 0;  // 0 not yet, 1 in, -1 failed
  static std::string reason;
  if (state == 0) {
    if (::geteuid() != 0) {
      reason = "the MASQUE harness test needs root (network namespace and TUN)";
      state = -1;
    } else if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      state = -1;
    } else if (!Sh("ip link set lo up")) {
      reason = "ip link set lo up failed";
      state = -1;
    } else {
      state = 1;
    }
  }
  *why = reason;
  return state == 1;
}

std::string Pem(int (*write)(BIO*, void*), void* what) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, what);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

// A self-signed certificate of the server's pinned key, and the key, as PEM files in dir.
void WriteServerPair(const idl::TempDir& dir) {
  EVP_PKEY* key = tp::ServerKey().get();
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("masque.test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  dir.Write("cert.pem", Pem([](BIO* b, void* v) { return PEM_write_bio_X509(b, static_cast<X509*>(v)); }, x));
  dir.Write("key.pem", Pem(
                           [](BIO* b, void* v) {
                             return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(v), nullptr, nullptr, 0, nullptr,
                                                             nullptr);
                           },
                           key));
  X509_free(x);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The harness in a MASQUE mode on 127.0.0.1:port (UDP for HTTP/3, TCP for HTTP/2).
struct Harness {
  idl::TempDir dir;
  uint16_t port = idl::FreePort();
  std::unique_ptr<idl::Peer> peer;
  std::string why;

  bool Start(const std::vector<std::string>& extra) {
    WriteServerPair(dir);
    const char* bin = std::getenv("ZUP_QUIC_PEER");
    if (!bin || !*bin) {
      why = "ZUP_QUIC_PEER is not set (the quic-go harness is built with golang-go)";
      return false;
    }
    std::vector<std::string> argv = {bin, "-addr", "127.0.0.1:" + std::to_string(port), "-cert", dir.path() + "/cert.pem",
                                     "-key", dir.path() + "/key.pem"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string log = dir.path() + "/harness.log";
    peer = idl::Peer::Start(
        argv, [log] { return ReadFile(log).find("listening ") != std::string::npos; }, "the harness listening", log,
        &why);
    return peer != nullptr;
  }
  std::string Log() const { return ReadFile(dir.path() + "/harness.log"); }
};

// nginx on port 80 of every address: index.html and a 2 MiB file of a pattern.
struct Nginx {
  idl::TempDir dir;
  std::unique_ptr<idl::Peer> peer;
  std::string why;
  std::string big;

  bool Start() {
    const std::string& d = dir.path();
    dir.Write("index.html", "served-through-masque");
    big.resize(2 << 20);
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + (i * 7) % 26);
    dir.Write("big.bin", big);
    const std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                             "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                             "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d +
                             "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 80;\n  root " + d +
                             ";\n }\n}\n";
    dir.Write("nginx.conf", conf);
    peer = idl::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                            "127.0.0.1", 80, d + "/nginx.out", &why);
    return peer != nullptr;
  }
};

Result<std::shared_ptr<Masque>> Make(uint16_t port, const std::string& extra) {
  const std::string yaml = "{name: m, server: 127.0.0.1, port: " + std::to_string(port) + ", private-key: '" +
                           tp::KeyB64(tp::ClientKey().get(), true) + "', public-key: '" + tp::KeyB64(tp::ServerKey().get(), false) +
                           "', uri: 'https://masque.test/', sni: masque.test, handshake-timeout: 30" + extra + "}";
  auto v = common::structure::LoadYAML(yaml);
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<MasqueOption>(*v);
  if (!o) return o.error();
  return NewMasque(*o);
}

// A SOCKS5 server whose connections go out through the outbound.
awaitable<void> SocksFront(std::shared_ptr<TCPListener> l, std::shared_ptr<Masque> m) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](TCPConnPtr c, std::shared_ptr<Masque> m) -> awaitable<void> {
      auto hs = co_await s5::ServerHandshake(*c, {});
      auto to = hs.err ? std::nullopt : s5::AddrUDPAddr(hs.addr);
      if (!to) {
        (void)c->Close();
        co_return;
      }
      auto md = std::make_shared<Metadata>();
      md->DstIP = to->Addr();
      md->DstPort = to->Port();
      auto out = co_await m->DialContext(Context(), md);
      if (!out) {
        (void)c->Close();
        co_return;
      }
      co_await common::net::Relay(c, ConnPtr(*out));
    }(*c, m));
  }
}

awaitable<std::string> Curl(uint16_t socks, const std::string& url) {
  const std::string cmd = "curl -s --max-time 60 --socks5 127.0.0.1:" + std::to_string(socks) + " " + url + " 2>&1";
  // Named first: temporaries in a co_await's arguments are not safe with this compiler.
  const std::string* c = &cmd;
  auto run = [c] { return idl::CommandOutput(*c); };
  std::string out = co_await RunBlocking(run);
  co_return out;
}

#define NEED_NAMESPACE()                                   \
  do {                                                     \
    std::string why_ns;                                    \
    ASSERT_TRUE(EnterNamespace(&why_ns)) << why_ns;        \
  } while (0)

TEST(MasqueHarness, CurlAndUdpEchoThroughTheIPTunnel) {
  ZUP_NEED_PROGRAMS("nginx", "curl");
  NEED_NAMESPACE();
  Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.why;
  struct Case {
    const char* mode;     // the harness's
    const char* network;  // the outbound's
    int subnet;
  } cases[] = {{"h3", "", 1}, {"h2", ", network: h2", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string net = "10.99." + std::to_string(c.subnet) + ".";
    Harness h;
    ASSERT_TRUE(h.Start({"-masque", c.mode, "-tun", std::string("mq") + c.mode, "-tun-addr", net + "1/24", "-udp-echo",
                         ":7001"}))
        << h.why;
    auto m = Make(h.port, ", ip: " + net + "2, udp: true, mtu: 1280" + std::string(c.network));
    ASSERT_TRUE(m) << m.error().Message();
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    std::shared_ptr<TCPListener> front = std::move(*l);
    const uint16_t socks = front->Addr().Port();
    EXPECT_TRUE(RunFor(240s, [&]() -> awaitable<void> {
      Spawn(SocksFront(front, *m));
      EXPECT_EQ(co_await Curl(socks, "http://" + net + "1/index.html"), "served-through-masque") << h.Log();
      // Full-size packets: 2 MiB down.
      const std::string big = co_await Curl(socks, "http://" + net + "1/big.bin");
      EXPECT_EQ(big.size(), nginx.big.size());
      EXPECT_TRUE(big == nginx.big) << "the 2 MiB body came back altered";
      auto e = co_await masque_testing::UdpEcho(**m, AddrPort(IP::MustParse(net + "1"), 7001), "ping through " + std::string(c.mode));
      EXPECT_TRUE(e && *e == "ping through " + std::string(c.mode)) << (e ? *e : e.error().Message()) << "\n" << h.Log();
      (void)front->Close();
      (void)(*m)->Close();
    })) << h.Log();
    const std::string log = h.Log();
    EXPECT_NE(log.find("masque: tunnel open 1"), std::string::npos) << log;
    if (std::string_view(c.mode) == "h3") {
      EXPECT_NE(log.find("masque: settings h3-datagram=1 provider-datagram=1"), std::string::npos) << log;
      EXPECT_NE(log.find("masque: routes ok"), std::string::npos) << log;
      EXPECT_NE(log.find("protocol=\"cf-connect-ip\""), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("authority=masque.test:443 cf-connect-proto=\"cf-connect-ip\" pq-enabled=\"false\""),
                std::string::npos)
          << log;
    }
  }
}

TEST(MasqueHarness, LayerFourStreamsRelayedToTcp) {
  ZUP_NEED_PROGRAMS("nginx", "curl");
  NEED_NAMESPACE();
  Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.why;
  Harness h;
  ASSERT_TRUE(h.Start({"-masque", "l4"})) << h.why;
  auto m = Make(h.port, ", network: h3-l4proxy");
  ASSERT_TRUE(m) << m.error().Message();
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<TCPListener> front = std::move(*l);
  const uint16_t socks = front->Addr().Port();
  EXPECT_TRUE(RunFor(240s, [&]() -> awaitable<void> {
    Spawn(SocksFront(front, *m));
    // Two transfers on streams of one connection, one of them full size.
    EXPECT_EQ(co_await Curl(socks, "http://127.0.0.1/index.html"), "served-through-masque") << h.Log();
    const std::string big = co_await Curl(socks, "http://127.0.0.1/big.bin");
    EXPECT_TRUE(big == nginx.big) << big.size();
    // Nothing listens on port 81: the relay answers 502.
    auto md = std::make_shared<Metadata>();
    md->DstIP = IP::V4(127, 0, 0, 1);
    md->DstPort = 81;
    auto refused = co_await (*m)->DialContext(Context(), md);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "CONNECT rejected with status 502");
    }
    (void)front->Close();
    (void)(*m)->Close();
  })) << h.Log();
  const std::string log = h.Log();
  EXPECT_NE(log.find("masque: relay 127.0.0.1:80"), std::string::npos) << log;
  EXPECT_EQ(log.find("tunnel open"), std::string::npos) << log;
}

TEST(MasqueHarness, RefusedTunnels) {
  NEED_NAMESPACE();
  struct Case {
    std::vector<std::string> flags;
    std::string text;  // a part of the dial's error
  } cases[] = {
      {{"-status", "201"}, "failed to dial connect-ip: 201 Created"},
      {{"-status", "403"}, "connect-ip: server responded with 403"},
      {{"-no-datagram-setting"}, "connect-ip: server didn't enable datagrams"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string net = "10.99." + std::to_string(10 + n) + ".";
    std::vector<std::string> flags = {"-masque", "h3", "-tun", "mqr" + std::to_string(n++), "-tun-addr", net + "1/24"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Harness h;
    ASSERT_TRUE(h.Start(flags)) << h.why;
    auto m = Make(h.port, ", ip: " + net + "2");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      auto md = std::make_shared<Metadata>();
      md->DstIP = IP::MustParse(net + "1");
      md->DstPort = 80;
      auto r = co_await (*m)->DialContext(Context(), md);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << r.error().Message();
      }
      EXPECT_FALSE((*m)->Running());
      (void)(*m)->Close();
    })) << h.Log();
  }
}

}  // namespace harness
}  // namespace
}  // namespace engine::adapter::outbound
