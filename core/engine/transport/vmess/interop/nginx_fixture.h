#pragma once
// nginx in front of a carrier test peer: a configuration in a temporary folder whose http
// block holds the servers given, a certificate from a test CA, started in the foreground.

#include <memory>
#include <string>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::carrier_interop {

namespace idl = zup::interop::dialer;

struct NginxFront {
  idl::TempDir dir;
  idl::TestCert root;
  idl::TestCert cert;
  std::unique_ptr<idl::Peer> peer;

  // servers: the server blocks; "@DIR@" in them is replaced by the folder. Starts nginx and
  // waits until wait_port accepts; on failure peer stays null and *why says why.
  NginxFront(const std::string& ca_name, std::string servers, uint16_t wait_port, std::string* why)
      : root(idl::MakeCA(ca_name)) {
    idl::LeafSpec s;
    s.common_name = "nginx";
    s.dns = {"localhost"};
    cert = idl::MakeCert(s, &root);
    const std::string d = dir.path();
    dir.Write("cert.pem", cert.cert_pem + root.cert_pem);
    dir.Write("key.pem", cert.key_pem);
    for (size_t at = servers.find("@DIR@"); at != std::string::npos; at = servers.find("@DIR@"))
      servers.replace(at, 5, d);
    std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                       "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                       "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " +
                       d + "/scgi;\n ssl_certificate " + d + "/cert.pem;\n ssl_certificate_key " + d + "/key.pem;\n" +
                       servers + "}\n";
    dir.Write("nginx.conf", conf);
    peer = idl::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                            "127.0.0.1", wait_port, d + "/nginx.out", why);
  }
};

}  // namespace engine::transport::carrier_interop
