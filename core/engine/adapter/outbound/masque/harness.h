#pragma once
// The MASQUE outbound against the quic-go harness's MASQUE server, for the namespace test and
// the benchmark: a network namespace of the program's own (root), the harness with the
// server's pinned key in a self-signed certificate, nginx on port 80 of every address, and
// outbounds made from option text.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/transport/masque/test_server.h"
#include "tests/interop/dialer/peer.h"

namespace engine::adapter::outbound::masque_harness {

namespace tp = transport::masque::testpeer;
namespace idl = zup::interop::dialer;

inline bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The namespace, entered once for the program.
inline bool EnterNamespace(std::string* why) {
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

inline std::string Pem(int (*write)(BIO*, void*), void* what) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, what);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

// A self-signed certificate of the server's pinned key, and the key, as PEM files in dir.
inline void WriteServerPair(const idl::TempDir& dir) {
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

inline std::string ReadFile(const std::string& path) {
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

// nginx on port 80 of every address: index.html, big.bin (2 MiB of a pattern) and, given a
// size, bulk.bin of that many zero bytes (a sparse file); under /slow/ the same at 100 kB/s.
struct Nginx {
  idl::TempDir dir;
  std::unique_ptr<idl::Peer> peer;
  std::string why;
  std::string big;

  bool Start(size_t bulk = 0) {
    const std::string& d = dir.path();
    if (bulk && ::truncate(dir.Write("bulk.bin", "").c_str(), off_t(bulk)) != 0) {
      why = "truncate bulk.bin failed";
      return false;
    }
    dir.Write("index.html", "served-through-masque");
    big.resize(2 << 20);
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + (i * 7) % 26);
    dir.Write("big.bin", big);
    const std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                             "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                             "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d +
                             "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 80;\n  root " + d +
                             ";\n  location /slow/ {\n   alias " + d + "/;\n   limit_rate 100k;\n  }\n }\n}\n";
    dir.Write("nginx.conf", conf);
    peer = idl::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                            "127.0.0.1", 80, d + "/nginx.out", &why);
    return peer != nullptr;
  }
};

inline Result<std::shared_ptr<Masque>> MakeOutbound(uint16_t port, const std::string& extra) {
  const std::string yaml = "{name: m, server: 127.0.0.1, port: " + std::to_string(port) + ", private-key: '" +
                           tp::KeyB64(tp::ClientKey().get(), true) + "', public-key: '" + tp::KeyB64(tp::ServerKey().get(), false) +
                           "', uri: 'https://masque.test/', sni: masque.test, handshake-timeout: 30" + extra + "}";
  auto v = common::structure::LoadYAML(yaml);
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<MasqueOption>(*v);
  if (!o) return o.error();
  return NewMasque(*o);
}

}  // namespace engine::adapter::outbound::masque_harness
