#pragma once
// The set-up the Trojan benchmarks share (bench/trojan, bench/servers_trojan,
// bench/servers_soak): the peer programs they need, a root and a "localhost" leaf written to
// files, and the nginx front that serves one body file at every path.

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/transport/vmess/interop/nginx_fixture.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace zup::bench {

namespace trojan_idl = zup::interop::dialer;

// False, with a line naming the first missing one, unless every program is installed.
inline bool HavePrograms(std::initializer_list<const char*> programs) {
  for (const char* p : programs) {
    if (!trojan_idl::HaveProgram(p)) {
      std::printf("%s is not installed\n", p);
      return false;
    }
  }
  return true;
}

// A root and a leaf for "localhost" in a folder of their own: cert.pem (leaf and root),
// key.pem and ca.pem (the root).
struct TrojanPKI {
  trojan_idl::TempDir dir;
  trojan_idl::TestCert root, leaf;
  std::string cert, key, ca;

  TrojanPKI(const std::string& rootName, const std::string& leafName) : root(trojan_idl::MakeCA(rootName)) {
    trojan_idl::LeafSpec spec;
    spec.common_name = leafName;
    spec.dns = {"localhost"};
    leaf = trojan_idl::MakeCert(spec, &root);
    cert = dir.Write("cert.pem", leaf.cert_pem + root.cert_pem);
    key = dir.Write("key.pem", leaf.key_pem);
    ca = dir.Write("ca.pem", root.cert_pem);
  }
};

// nginx serving `bytes` of 'x' from a file in dir at every path, each answer ending its
// connection (the fetches read to the end). Null, with the reason printed, when it fails.
inline std::unique_ptr<engine::transport::carrier_interop::NginxFront> StartBodyFront(const std::string& dir,
                                                                                      const std::string& rootName,
                                                                                      size_t bytes, uint16_t* port) {
  {
    std::ofstream f(dir + "/body", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t i = 0; i < (bytes >> 20); i++) f.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string why;
  *port = trojan_idl::FreePort();
  auto nginx = std::make_unique<engine::transport::carrier_interop::NginxFront>(
      rootName,
      " sendfile on;\n keepalive_timeout 0;\n server {\n  listen 127.0.0.1:" + std::to_string(*port) + ";\n  root " +
          dir + ";\n  location / { try_files /body =404; }\n }\n",
      *port, &why);
  if (!nginx->peer) {
    std::printf("nginx: %s\n", why.c_str());
    return nullptr;
  }
  return nginx;
}

}  // namespace zup::bench
