/*
 * Starts real proxy and web server programs on loopback for the interop tests. Each starter picks
 * a free port, builds the program's configuration or arguments as text, launches it and returns a
 * Running that owns the process and lists its logs. Most launches go through Running::Start, with
 * StartNginx and StartV2ray writing the config file first. When a step fails the Running comes
 * back at once with why set, still holding what had already started, so callers test the Running
 * itself and not its port.
 */
#include "tests/interop/common/carrier_peers.h"

#include <filesystem>
#include <fstream>

#include "core/engine/component/ca/ca.h"
#include "core/engine/component/quic/interop/udp_port.h"

namespace zup::interop::carriers {

PeerPKI::PeerPKI(const std::string& caName) : root_(dialer::MakeCA(caName)) {
  dialer::LeafSpec s;
  s.common_name = "peer";
  // The only name in the certificate, which is why the client configurations below that set a
  // server name use localhost.
  s.dns = {"localhost"};
  leaf_ = dialer::MakeCert(s, &root_);
  // The leaf goes first: TLS servers take the first certificate of the file as their own and send
  // the rest as its chain.
  dir_.Write("cert.pem", leaf_.cert_pem + root_.cert_pem);
  dir_.Write("key.pem", leaf_.key_pem);
  (void)engine::component::ca::AddCertificate(root_.cert_pem);
}

// Gives two JSON members without braces around them, so that StreamSettings can set them between
// the members of a larger object.
std::string PeerPKI::V2rayTLS() const {
  return "\"security\": \"tls\", \"tlsSettings\": {\"alpn\": [\"h2\", \"http/1.1\"], \"certificates\": "
         "[{\"certificateFile\": \"" +
         Cert() + "\", \"keyFile\": \"" + Key() + "\"}]}";
}

const char* CarrierName(Carrier c) {
  switch (c) {
    case Carrier::kTCP: return "tcp";
    case Carrier::kTLS: return "tls";
    case Carrier::kWebsocket: return "ws";
    case Carrier::kWebsocketTLS: return "ws tls";
    case Carrier::kH2: return "h2";
    case Carrier::kHTTP: return "http header";
    case Carrier::kGrpc: return "grpc";
  }
  // Reached only by a value outside the enum; with no default case above, compilers can warn when
  // a new carrier is not handled.
  return "?";
}

// A vector does not promise to destroy its elements last to first, so they are popped by hand: for
// gRPC, nginx goes first, then the bridge, then v2ray. A moved-from Running has an empty vector
// and stops nothing.
Running::~Running() {
  while (!peers.empty()) peers.pop_back();
}

std::string Running::LogTails() const {
  std::string out;
  // The redirect puts tail's own error into the text when a log was never created.
  for (const auto& l : logs) out += "--- " + l + ":\n" + dialer::CommandOutput("tail -40 '" + l + "' 2>&1");
  return out;
}

bool Running::Start(const std::vector<std::string>& argv, uint16_t listens, const std::string& log,
                    std::chrono::milliseconds timeout) {
  // Recorded before the launch, so that LogTails also covers a program that did not come up; peers
  // grows only on success.
  logs.push_back(log);
  auto p = dialer::Peer::Start(argv, "127.0.0.1", listens, log, &why, timeout);
  if (!p) return false;
  peers.push_back(std::move(p));
  return true;
}

namespace {

// Adds the quotes and escapes nothing, so s must already be valid inside a JSON string.
std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The stream settings of either side; the client's TLS names localhost and trusts anything.
std::string StreamSettings(const PeerPKI& pki, Carrier c, std::string_view path, bool server) {
  const std::string tls = server ? pki.V2rayTLS()
                                 : "\"security\": \"tls\", \"tlsSettings\": {\"serverName\": \"localhost\", "
                                   "\"allowInsecure\": true}";
  switch (c) {
    case Carrier::kTCP:
    // v2ray sees plain TCP here, because nginx and the bridge in front of it deal with TLS and
    // gRPC.
    case Carrier::kGrpc:
      return "{\"network\": \"tcp\"}";
    case Carrier::kTLS:
      return "{\"network\": \"tcp\", " + tls + "}";
    case Carrier::kWebsocket:
      return "{\"network\": \"ws\", \"wsSettings\": {\"path\": " + Q(path) + "}}";
    case Carrier::kWebsocketTLS:
      return "{\"network\": \"ws\", " + tls + ", \"wsSettings\": {\"path\": " + Q(path) + "}}";
    case Carrier::kH2:
      // v2ray calls its HTTP/2 transport "http"; the disguise in the next case is a header setting
      // of plain TCP instead.
      return "{\"network\": \"http\", " + tls + ", \"httpSettings\": {\"path\": " + Q(path) +
             ", \"host\": [\"localhost\"]}}";
    // The path argument is not used for this carrier: the request path is fixed to "/".
    case Carrier::kHTTP:
      return "{\"network\": \"tcp\", \"tcpSettings\": {\"header\": {\"type\": \"http\", \"request\": {\"path\": "
             "[\"/\"]}}}}";
  }
  return "{}";
}

// nginx in the folder with the given server blocks, TLS from the PKI's leaf.
bool StartNginx(Running& r, const PeerPKI& pki, const std::string& name, const std::string& servers, uint16_t port) {
  // Each nginx has a folder of its own for its pid, logs and temporary files, so several can run
  // side by side without touching the system's directories. Callers put the port into name to keep
  // the folders apart.
  const std::string d = pki.dir().path() + "/" + name;
  (void)dialer::CommandOutput("mkdir -p '" + d + "'");
  // The certificate is set at the http level, where every server block inherits it; a block uses
  // it only if its listen line says ssl.
  const std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                           "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                           "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d +
                           "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n ssl_certificate " + pki.Cert() +
                           ";\n ssl_certificate_key " + pki.Key() + ";\n" + servers + "}\n";
  pki.dir().Write(name + "/nginx.conf", conf);
  r.logs.push_back(d + "/error.log");
  // Without daemon and master mode nginx stays one foreground process, so the Peer holds the very
  // process that serves.
  return r.Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"}, port,
                 d + "/nginx.out");
}

bool StartV2ray(Running& r, const PeerPKI& pki, const std::string& conf, uint16_t port) {
  // The port in the file names keeps several v2ray instances in one PKI folder from overwriting
  // each other's configuration and log.
  const std::string file = pki.dir().Write("v2ray-" + std::to_string(port) + ".json", conf);
  return r.Start({"v2ray", "-config", file}, port, pki.dir().path() + "/v2ray-" + std::to_string(port) + ".log");
}

}  // namespace

std::string V2rayStream(const PeerPKI& pki, Carrier c, std::string_view path) {
  return StreamSettings(pki, c, path, true);
}

// For kGrpc three programs are chained, started from the back: v2ray on port, the bridge that
// forwards to it, and nginx as the TLS front that forwards to the bridge. The other carriers need
// v2ray alone.
Running StartV2rayInbound(const PeerPKI& pki, std::string_view protocol, std::string_view settings, Carrier c,
                          std::string_view path) {
  Running r;
  const uint16_t port = dialer::FreePort();
  // settings is inserted as it stands, so it must be a complete JSON object.
  const std::string conf = "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
                           std::to_string(port) + ", \"protocol\": " + Q(protocol) + ", \"settings\": " +
                           std::string(settings) + ", \"streamSettings\": " + StreamSettings(pki, c, path, true) +
                           "}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  if (!StartV2ray(r, pki, conf, port)) return r;
  // Final for the other carriers; for kGrpc it is replaced by nginx's port once the whole chain is
  // up.
  r.port = port;
  if (c != Carrier::kGrpc) return r;
  if (auto missing = dialer::MissingPrograms({"/usr/bin/python3", "nginx"}); !missing.empty()) {
    // v2ray is already running here, but a non-empty why makes r count as failed, and v2ray stops
    // when r is destroyed.
    r.why = missing;
    return r;
  }
  if (!dialer::HavePythonModule("grpc")) {
    r.why = dialer::MissingPackage("python3's grpc module", "python3-grpcio");
    return r;
  }
  const uint16_t bridge = dialer::FreePort();
  // The bridge gets its own port, the service name and v2ray's port, and 30 seconds to listen
  // instead of the default ten.
  if (!r.Start({"/usr/bin/python3", dialer::SourcePath("core/engine/adapter/outbound/trojan_interop/grpc_bridge.py"),
                std::to_string(bridge), std::string(path), std::to_string(port)},
               bridge, pki.dir().path() + "/bridge-" + std::to_string(bridge) + ".log", std::chrono::seconds(30)))
    return r;
  const uint16_t front = dialer::FreePort();
  // A gRPC call's HTTP path is /service/method, so a path of "vl" gives the location /vl/Tun. The
  // slash is added here, so for this carrier path comes without one.
  if (!StartNginx(r, pki, "grpc-" + std::to_string(front),
                  " server {\n  listen 127.0.0.1:" + std::to_string(front) + " ssl http2;\n  location /" +
                      std::string(path) + "/Tun { grpc_pass grpc://127.0.0.1:" + std::to_string(bridge) +
                      "; grpc_read_timeout 60s; }\n }\n",
                  front))
    return r;
  r.port = front;
  return r;
}

Running StartV2rayOutbound(const PeerPKI& pki, std::string_view protocol, std::string_view settings, Carrier c,
                           std::string_view path) {
  Running r;
  if (c == Carrier::kGrpc) {
    r.why = "v2ray 4.34 has no gRPC transport";
    return r;
  }
  const uint16_t port = dialer::FreePort();
  // The ip setting is the address SOCKS clients are told to send their UDP datagrams to.
  const std::string conf = "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
                           std::to_string(port) +
                           ", \"protocol\": \"socks\", \"settings\": {\"udp\": true, \"ip\": \"127.0.0.1\"}}], "
                           "\"outbounds\": [{\"protocol\": " +
                           Q(protocol) + ", \"settings\": " + std::string(settings) +
                           ", \"streamSettings\": " + StreamSettings(pki, c, path, false) + "}]}";
  if (StartV2ray(r, pki, conf, port)) r.port = port;
  return r;
}

Running StartTrojanServer(const PeerPKI& pki, const std::string& password) {
  Running r;
  // nginx starts first, so the fallback page is there before trojan accepts its first connection.
  const uint16_t fallback = dialer::FreePort();
  if (!StartNginx(r, pki, "fallback-" + std::to_string(fallback),
                  " server {\n  listen 127.0.0.1:" + std::to_string(fallback) +
                      ";\n  location / { return 200 'fallback page'; }\n }\n",
                  fallback))
    return r;
  const uint16_t port = dialer::FreePort();
  // In server mode the remote address is where connections that are not Trojan requests go, here
  // the nginx page.
  const std::string conf = "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " +
                           std::to_string(port) + ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " +
                           std::to_string(fallback) + ", \"password\": [" + Q(password) + "], \"log_level\": 1, " +
                           "\"ssl\": {\"cert\": " + Q(pki.Cert()) + ", \"key\": " + Q(pki.Key()) + "}}";
  const std::string file = pki.dir().Write("trojan-" + std::to_string(port) + ".json", conf);
  if (r.Start({"trojan", "-c", file}, port, pki.dir().path() + "/trojan-" + std::to_string(port) + ".log")) r.port = port;
  return r;
}

Running StartTrojanClient(const PeerPKI& pki, uint16_t serverPort, const std::string& password) {
  Running r;
  const uint16_t port = dialer::FreePort();
  // In client mode the same remote fields name the Trojan server to dial, and the local ones the
  // SOCKS port.
  const std::string conf = "{\"run_type\": \"client\", \"local_addr\": \"127.0.0.1\", \"local_port\": " +
                           std::to_string(port) + ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " +
                           std::to_string(serverPort) + ", \"password\": [" + Q(password) + "], \"log_level\": 1, " +
                           "\"ssl\": {\"verify\": false, \"verify_hostname\": false, \"sni\": \"localhost\"}}";
  const std::string file = pki.dir().Write("trojan-client-" + std::to_string(port) + ".json", conf);
  if (r.Start({"trojan", "-c", file}, port, pki.dir().path() + "/trojan-client-" + std::to_string(port) + ".log"))
    r.port = port;
  return r;
}

// body lands between single quotes in the nginx configuration, so it must hold no single quote,
// and nginx would expand a $name in it.
Running StartNginxPage(const PeerPKI& pki, const std::string& body) {
  Running r;
  const uint16_t port = dialer::FreePort();
  if (StartNginx(r, pki, "page-" + std::to_string(port),
                 " server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  location / { return 200 '" + body +
                     "'; }\n }\n",
                 port))
    r.port = port;
  return r;
}

Running StartNginxTLSPage(const PeerPKI& pki, const std::string& body, const std::string& directives) {
  Running r;
  const uint16_t port = dialer::FreePort();
  const std::string name = "tls-page-" + std::to_string(port);
  const std::string access = pki.dir().path() + "/" + name + "/access.log";
  // log_format is allowed only at the http level, so it stands before the server block. directives
  // are copied into that block as they are and need their own semicolons.
  if (StartNginx(r, pki, name,
                 " log_format requests '$request_method $request_uri $server_protocol cookie=$http_cookie "
                 "ua=$http_user_agent';\n server {\n  listen 127.0.0.1:" +
                     std::to_string(port) + " ssl http2;\n  ssl_protocols TLSv1.3;\n  access_log " + access +
                     " requests;\n" + directives + "\n  location / { return 200 '" + body + "'; }\n }\n",
                 port)) {
    r.port = port;
    // Added after StartNginx has pushed the error log and the program's output, which makes the
    // access log the last entry.
    r.logs.push_back(access);
  }
  return r;
}

Running StartCaddyHTTP3Front(const PeerPKI& pki, uint16_t backend) {
  Running r;
  const uint16_t port = dialer::FreePort();
  const std::string dir = pki.dir().path() + "/caddy-" + std::to_string(port);
  // ofstream creates no folders, so this has to come first. The temporary stream below closes at
  // the end of its statement, so caddy finds a complete file.
  std::filesystem::create_directories(dir);
  // No admin endpoint, no redirect listener and no attempt to install caddy's own root; bound to
  // loopback only, the address the port was found free on.
  std::ofstream(dir + "/Caddyfile") << "{\n  admin off\n  auto_https disable_redirects\n  skip_install_trust\n"
                                    << "  servers {\n    protocols h1 h2 h3\n  }\n}\n"
                                    << "https://:" << port << " {\n  bind 127.0.0.1\n  tls " << pki.Cert() << " " << pki.Key()
                                    << "\n  reverse_proxy 127.0.0.1:" << backend << " {\n    flush_interval -1\n  }\n}\n";
  const std::string log = dir + "/caddy.log";
  // Added by hand, as this launch does not go through Running::Start.
  r.logs.push_back(log);
  // HTTP/3 runs over UDP, so readiness is a check that the UDP port is bound. HOME and the XDG
  // folders point into the test's folder, which keeps caddy's state out of the user's.
  auto peer = dialer::Peer::Start(
      {"env", "HOME=" + dir, "XDG_DATA_HOME=" + dir, "XDG_CONFIG_HOME=" + dir, "caddy", "run", "--config",
       dir + "/Caddyfile", "--adapter", "caddyfile"},
      [port] { return engine::component::quic::udpport::Bound(port); }, "caddy on UDP port " + std::to_string(port),
      log, &r.why);
  if (peer) {
    r.peers.push_back(std::move(peer));
    r.port = port;
  }
  return r;
}

Running StartSSServer(const std::string& method, const std::string& password) {
  Running r;
  const uint16_t port = dialer::FreePort();
  // With no PKI folder to use, the Running owns one for the log. It moves along with r, and the
  // destructor stops the peers before this member is destroyed.
  r.dir = std::make_unique<dialer::TempDir>();
  const std::string log = r.dir->path() + "/ss-server.log";
  if (r.Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method, "-u"}, port,
              log))
    r.port = port;
  return r;
}

Running StartSSLocal(uint16_t serverPort, const std::string& method, const std::string& password,
                     const std::string& pluginOpts) {
  Running r;
  const uint16_t port = dialer::FreePort();
  r.dir = std::make_unique<dialer::TempDir>();
  const std::string log = r.dir->path() + "/ss-local.log";
  // -s and -p name the server to reach, -b and -l the local SOCKS address and port; -u turns on
  // UDP relaying as well.
  std::vector<std::string> argv = {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-l",
                                   std::to_string(port), "-b", "127.0.0.1", "-k", password, "-m", method, "-u"};
  // Without options ss-local dials the server directly; with them it runs obfs-local and sends its
  // TCP streams through that.
  if (!pluginOpts.empty()) {
    argv.insert(argv.end(), {"--plugin", "obfs-local", "--plugin-opts", pluginOpts});
  }
  if (r.Start(argv, port, log)) r.port = port;
  return r;
}

}  // namespace zup::interop::carriers
