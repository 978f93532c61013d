/*
 * Makes test certificates in memory with OpenSSL, and directories to hold them as files. A root
 * comes from the same code as a leaf, with a null issuer; handing its result back as the issuer
 * gives certificates signed by its key. Checked steps throw on failure. Files are written under a
 * temporary name and then renamed.
 */
#include "tests/interop/dialer/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/engine/common/netip/netip.h"

namespace zup::interop::dialer {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

// The context names subject and issuer because values such as "hash" and "keyid" are computed from
// them, so the public key must be set first. X509_add_ext stores a copy, which is why ext is freed
// here.
void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert MakeCA(const std::string& common_name) {
  LeafSpec s;
  s.common_name = common_name;
  s.is_ca = true;
  return MakeCert(s, nullptr);
}

TestCert MakeCert(const LeafSpec& spec, const TestCert* issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key");
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(x), std::chrono::duration_cast<std::chrono::seconds>(spec.not_before).count());
  X509_gmtime_adj(X509_getm_notAfter(x), std::chrono::duration_cast<std::chrono::seconds>(spec.not_after).count());
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before it is
  // copied here.
  X509* issuer_x = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_x));
  if (spec.is_ca) {
    AddExt(x, issuer_x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer_x, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, issuer_x, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuer_x, NID_key_usage, "critical,digitalSignature");
    AddExt(x, issuer_x, NID_ext_key_usage, spec.client_usage ? "clientAuth" : "serverAuth");
  }
  AddExt(x, issuer_x, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, issuer_x, NID_authority_key_identifier, "keyid:always");
  if (!spec.dns.empty()) {
    std::string san;
    for (const auto& n : spec.dns) {
      if (!san.empty()) san += ',';
      san += (engine::IP::Parse(n) ? "IP:" : "DNS:") + n;
    }
    AddExt(x, issuer_x, NID_subject_alt_name, san);
  }
  // Signing comes last, since the signature covers every field and extension set above.
  Check(X509_sign(x, issuer ? issuer->key.get() : key, EVP_sha256()) > 0, "sign");

  TestCert out;
  out.cert = Cert::Adopt(x);
  out.key = PrivateKey::Adopt(key);
  out.cert_pem = out.cert.PEM();
  out.key_pem = *out.key.PKCS8PEM();
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zup-dialer-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl then holds the real path.
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const TempDir& TempDir::Lasting() {
  static const TempDir* dir = [] {
    auto* d = new TempDir();
    // An atexit handler cannot capture, so the path is static; built before the handler is
    // registered, it is destroyed only after the handler has run.
    static std::string path = d->path();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    });
    return d;
  }();
  return *dir;
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::string tmp = p + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The stream is closed by now, so a reader of p sees the old content or the whole new one.
  std::filesystem::rename(tmp, p);
  return p;
}

}  // namespace zup::interop::dialer
