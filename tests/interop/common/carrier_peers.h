#pragma once
// The peers the carrier-based outbounds (and the server inbounds that answer them) are tested
// against, each on free loopback ports with its log kept: v2ray 4.34 with one inbound or one
// outbound of a protocol over a chosen carrier (gRPC: a plain inbound behind the grpcio bridge
// and nginx, as v2ray 4.34 serves no gRPC), trojan 1.16 with an nginx fallback page, and
// shadowsocks-libev's ss-server and ss-local (with simple-obfs's obfs-local).
//
//   PeerPKI pki("VLESS Interop Root");
//   auto v2ray = StartV2rayInbound(pki, "vless", settings, Carrier::kWebsocketTLS, "/vl");
//   if (!v2ray) GTEST_SKIP() << v2ray.why;
//   ... dial 127.0.0.1:v2ray.port; on failure print v2ray.LogTails().

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace zup::interop::carriers {

// A test CA and a "localhost" leaf in a folder (cert.pem holds the chain, key.pem the key); the
// root is added to the engine's certificate store, so adapters verify the peers.
class PeerPKI {
 public:
  explicit PeerPKI(const std::string& caName);
  const dialer::TempDir& dir() const { return dir_; }
  std::string Cert() const { return dir_.path() + "/cert.pem"; }
  std::string Key() const { return dir_.path() + "/key.pem"; }
  // v2ray's TLS settings with this leaf, offering h2 and http/1.1.
  std::string V2rayTLS() const;

 private:
  dialer::TempDir dir_;
  dialer::TestCert root_, leaf_;
};

// The carriers v2ray serves.
enum class Carrier {
  kTCP,           // plain TCP
  kTLS,           // TLS over TCP
  kWebsocket,     // WebSocket in clear, on path
  kWebsocketTLS,  // WebSocket over TLS, on path
  kH2,            // HTTP/2 over TLS, on path, host "localhost"
  kHTTP,          // the HTTP/1.1 request disguise, path "/"
  kGrpc,          // gRPC over TLS (nginx), service name path, to a plain inbound
};
const char* CarrierName(Carrier c);

// What runs for one case: the programs (stopped in reverse order when it goes), the port the
// client dials, and their logs. why is empty while it runs.
struct Running {
  Running() = default;
  Running(Running&&) = default;
  Running& operator=(Running&&) = default;
  ~Running();

  // The folder of the logs of peers that need no certificates.
  std::unique_ptr<dialer::TempDir> dir;
  std::vector<std::unique_ptr<dialer::Peer>> peers;
  std::vector<std::string> logs;
  uint16_t port = 0;
  // Why it does not run: a missing program or module (dialer::SkipsFor knows those), or a peer
  // that is installed and did not come up (with its log's tail).
  std::string why;

  explicit operator bool() const { return why.empty(); }
  // The last lines of every log, for a failure message.
  std::string LogTails() const;
  // Starts one more program with its log in folder; false (why set) when it does not listen.
  bool Start(const std::vector<std::string>& argv, uint16_t listens, const std::string& log,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

// v2ray's stream settings for a carrier (kGrpc: the plain inbound behind the bridge).
std::string V2rayStream(const PeerPKI& pki, Carrier c, std::string_view path);

// v2ray with one inbound of protocol (with its settings object) over c and a freedom outbound;
// port is the port the client dials (nginx's for kGrpc, where path is the service name).
Running StartV2rayInbound(const PeerPKI& pki, std::string_view protocol, std::string_view settings, Carrier c,
                          std::string_view path);
// v2ray with a SOCKS inbound (TCP and UDP) on port and one outbound of protocol (with its
// settings object) over c, trusting any certificate: the client side for a server inbound under
// test. v2ray 4.34 dials no gRPC: kGrpc fails with why.
Running StartV2rayOutbound(const PeerPKI& pki, std::string_view protocol, std::string_view settings, Carrier c,
                           std::string_view path);

// trojan 1.16 over TLS with one password; a connection that is no Trojan request for it is
// handed to an nginx page that answers "fallback page".
Running StartTrojanServer(const PeerPKI& pki, const std::string& password);

// trojan 1.16 as a client (run_type client): a SOCKS5 port (TCP and UDP) on port whose traffic
// goes to a Trojan server at 127.0.0.1:serverPort over TLS, not verifying its certificate.
Running StartTrojanClient(const PeerPKI& pki, uint16_t serverPort, const std::string& password);

// nginx answering every path with 200 and body, in clear, on port.
Running StartNginxPage(const PeerPKI& pki, const std::string& body);

// nginx over TLS 1.3 only, h2 and http/1.1, for "localhost" with the PKI's leaf, answering
// every path with 200 and body; directives go into its server block. Its access log (one
// line per request: method, path, protocol, "cookie=" and "ua=" with those headers) is the
// last of logs.
Running StartNginxTLSPage(const PeerPKI& pki, const std::string& body, const std::string& directives = "");

// caddy 2.6 as an HTTP/3 front (protocols h1 h2 h3 on one TCP and UDP port) with the PKI's
// leaf for any host name, proxying everything to a cleartext HTTP/1.1 backend on 127.0.0.1:backend and flushing
// its answers at once.
Running StartCaddyHTTP3Front(const PeerPKI& pki, uint16_t backend);

// ss-server with one method and password, TCP and UDP.
Running StartSSServer(const std::string& method, const std::string& password);

// ss-local with one method and password: a SOCKS5 port (TCP and UDP) on port whose traffic goes
// to a Shadowsocks server at 127.0.0.1:serverPort; with pluginOpts ("obfs=http;obfs-host=...")
// through obfs-local.
Running StartSSLocal(uint16_t serverPort, const std::string& method, const std::string& password,
                     const std::string& pluginOpts = "");

}  // namespace zup::interop::carriers
