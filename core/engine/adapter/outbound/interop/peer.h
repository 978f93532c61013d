#pragma once
// Black-box peers (SOCKS and HTTP proxy servers) on free loopback ports, started and stopped
// by the test or benchmark that needs them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/dialer/peer.h"

namespace engine::adapter::outbound::interop {

using zup::interop::dialer::FreePort;

class Peer {
 public:
  // args[0] is the program; "{port}" and "{dir}" in args and in the file text are filled in.
  Peer(std::vector<std::string> args, std::string fileName = {}, std::string fileText = {}) {
    port_ = FreePort();
    dir_ = std::filesystem::temp_directory_path() /
           ("zup-peer-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    auto fill = [&](std::string s) {
      for (auto [key, val] : {std::pair<std::string, std::string>{"{port}", std::to_string(port_)},
                              {"{dir}", dir_.string()}}) {
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), val);
      }
      return s;
    };
    if (!fileName.empty()) std::ofstream(dir_ / fileName) << fill(fileText);
    for (auto& a : args) a = fill(a);
    peer_ = zup::interop::dialer::Peer::Start(args, "127.0.0.1", port_, (dir_ / "log").string(), &why_);
  }
  ~Peer() {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool Ready() const { return peer_ != nullptr; }
  // Why the peer is not ready: its program is missing, or it exited or never listened (with
  // its log's tail), for ZUP_NEED_PEER.
  const std::string& Why() const { return why_; }
  uint16_t Port() const { return port_; }
  // The peer's own directory ("{dir}").
  const std::filesystem::path& Dir() const { return dir_; }
  std::string Log() const {
    std::ifstream f(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<zup::interop::dialer::Peer> peer_;
  std::string why_;
};

inline const char* kDanteConf =
    "logoutput: stderr\n"
    "internal: 127.0.0.1 port = {port}\n"
    "external: 127.0.0.1\n"
    "clientmethod: none\n"
    "socksmethod: none\n"
    "user.privileged: root\n"
    "user.unprivileged: nobody\n"
    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: bind connect udpassociate udpreply }\n"
    "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";

inline Peer StartDante() { return Peer({"danted", "-f", "{dir}/danted.conf", "-N", "1"}, "danted.conf", kDanteConf); }
inline Peer StartMicrosocks(const std::string& user, const std::string& pass) {
  return Peer({"microsocks", "-i", "127.0.0.1", "-p", "{port}", "-u", user, "-P", pass});
}

}  // namespace engine::adapter::outbound::interop

namespace engine::adapter::outbound::interop {

inline Peer StartTinyproxy(const std::string& user, const std::string& pass) {
  return Peer({"tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"}, "tinyproxy.conf",
              "User nobody\nGroup nogroup\nPort {port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
              "Allow 127.0.0.1\nLogLevel Info\nBasicAuth " +
                  user + " " + pass + "\n");
}

}  // namespace engine::adapter::outbound::interop

namespace engine::adapter::outbound::interop {

// A private temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zup-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }

 private:
  std::filesystem::path path_;
};

// A self-signed P-256 certificate for `name` (cert.pem, key.pem in dir); false when openssl
// failed.
inline bool MakeCertificate(const TempDir& dir, const std::string& name) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                    name + " -addext subjectAltName=DNS:" + name + " -keyout " + dir.File("key.pem") + " -out " +
                    dir.File("cert.pem") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// stunnel terminating TLS in front of a plain TCP service on backendPort.
inline Peer StartStunnel(const TempDir& certs, uint16_t backendPort) {
  return Peer({"stunnel4", "{dir}/stunnel.conf"}, "stunnel.conf",
              "foreground = yes\npid =\ndebug = 4\n[proxy]\naccept = 127.0.0.1:{port}\nconnect = 127.0.0.1:" +
                  std::to_string(backendPort) + "\ncert = " + certs.File("cert.pem") + "\nkey = " +
                  certs.File("key.pem") + "\n");
}

// squid with basic authentication (user and password in dir's passwd), refusing CONNECT to
// the domain forbidden.test with 403. dir must be readable and writable by squid's user.
inline Peer StartSquid(const TempDir& dir, const std::string& user, const std::string& pass) {
  std::string hash;
  {
    std::string cmd = "openssl passwd -apr1 '" + pass + "'";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      if (::fgets(buf, sizeof buf, p)) hash = buf;
      ::pclose(p);
    }
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  }
  dir.Write("passwd", user + ":" + hash + "\n");
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
  return Peer({"squid", "-N", "-f", "{dir}/squid.conf"}, "squid.conf",
              "http_port 127.0.0.1:{port}\n"
              "pid_filename " + dir.File("squid.pid") + "\n"
              "cache_log " + dir.File("cache.log") + "\n"
              "access_log none\ncache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
              "coredump_dir " + dir.Path().string() + "\n"
              "cache_effective_user proxy\n"
              "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir.File("passwd") + "\n"
              "auth_param basic realm zup\n"
              "acl authed proxy_auth REQUIRED\n"
              "acl forbidden dstdomain forbidden.test\n"
              "http_access deny forbidden\n"
              "http_access allow authed\n"
              "http_access deny all\n");
}

}  // namespace engine::adapter::outbound::interop
