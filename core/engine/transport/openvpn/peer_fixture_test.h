#pragma once
// What the tests against openvpn share: a CA, server and client certificates (and a server
// certificate without server-auth usage) and the static keys, made once per program with the
// openssl command and openvpn's key generator.

#include <fstream>
#include <sstream>
#include <string>

#include "core/engine/transport/openvpn/packet.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::openvpn::testing {

namespace itd = zup::interop::dialer;

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The 256 key bytes of an "OpenVPN Static key V1" file (hex lines between the markers).
inline Bytes StaticKeyFile(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find("-----BEGIN OpenVPN Static key V1-----") == 0) {
      inside = true;
    } else if (line.find("-----END") == 0) {
      break;
    } else if (inside) {
      for (size_t i = 0; i + 1 < line.size(); i += 2) out.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
  }
  return out;
}

// The CA, the server and client certificates and the static keys, made once for the program
// with the openssl command and openvpn's own key generator.
struct Material {
  std::string dir;
  std::string why;
  std::string server_cert_pem, client_cert_pem, client_key_pem;
};

inline const Material& TestMaterial() {
  static Material m = [] {
    Material m;
    m.why = itd::MissingPrograms({"openvpn", "openssl", "tshark"});
    if (!m.why.empty()) return m;
    m.dir = itd::TempDir::Lasting().path() + "/openvpn-pki";
    const std::string script =
        "set -e\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt"
        " -days 2 -subj /CN=zup-test-ca -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign;"
        "for n in server client; do"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.csr -subj /CN=$n;"
        "  if [ $n = server ]; then eku=serverAuth; else eku=clientAuth; fi;"
        "  printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\nextendedKeyUsage='$eku'\\n' > $n.ext;"
        "  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 -extfile $n.ext;"
        "done;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout noserver.key -out noserver.csr"
        " -subj /CN=noserver;"
        "printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\nextendedKeyUsage=clientAuth\\n' > noserver.ext;"
        "openssl x509 -req -in noserver.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out noserver.crt -days 2"
        " -extfile noserver.ext;"
        "openvpn --genkey secret ta.key;"
        "openvpn --genkey tls-crypt-v2-server v2s.key;"
        "openvpn --tls-crypt-v2 v2s.key --genkey tls-crypt-v2-client v2c.key";
    itd::CommandOutput("mkdir -p '" + m.dir + "'");
    {
      std::ofstream f(m.dir + "/make.sh");
      f << script << "\n";
    }
    int status = 0;
    const std::string out = itd::CommandOutput("cd '" + m.dir + "' && bash make.sh 2>&1", &status);
    if (status != 0) {
      m.why = "making the test PKI failed: " + out;
      return m;
    }
    m.server_cert_pem = ReadFile(m.dir + "/server.crt");
    m.client_cert_pem = ReadFile(m.dir + "/client.crt");
    m.client_key_pem = ReadFile(m.dir + "/client.key");
    return m;
  }();
  return m;
}


}  // namespace engine::transport::openvpn::testing
