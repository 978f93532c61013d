// Pinned-key TLS: the short-lived client certificate (serial 0, 24 hours, the key's own public
// key, self-signed) and the check of a server chain against the pinned ECDSA key.

#include "core/engine/transport/masque/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/engine/transport/masque/test_server.h"

namespace engine::transport::masque {
namespace {

using namespace testpeer;

// Dereferences the parse result unchecked, so it is only for keys that are known to produce a
// valid certificate.
stdtls::Cert SelfSignedFor(const std::shared_ptr<EVP_PKEY>& k) {
  auto der = utls::testing::SelfSigned(k.get());
  return *stdtls::Cert::ParseDER(der);
}

// Checks the certificate's fields directly through OpenSSL, then that an empty key gives an error
// with the expected prefix.
TEST(MasqueTLS, GeneratedClientCertificate) {
  const auto before = std::chrono::system_clock::now();
  auto chain = GenerateCert(Wrap(ClientKey()));
  ASSERT_TRUE(chain) << chain.error().Message();
  ASSERT_EQ(chain->size(), 1u);
  X509* x = (*chain)[0].get();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_get_ext_count(x), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), ClientKey().get()), 1);
  // Verifying with the client's own key shows that the certificate is self-signed.
  EXPECT_EQ(X509_verify(x, ClientKey().get()), 1);
  const auto nb = (*chain)[0].NotBefore(), na = (*chain)[0].NotAfter();
  // The cast truncates, so a span one second short of a day would count as 23 and fail.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(na - nb).count(), 24);
  // Certificate times hold whole seconds, so notBefore can fall slightly ahead of the recorded
  // instant; the absolute difference allows for either direction.
  EXPECT_LE(std::chrono::abs(nb - before), std::chrono::seconds(5));
  auto none = GenerateCert(stdtls::PrivateKey());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("failed to generate cert: ", 0), 0u);
}

// Runs chains against one pinned key, then checks that PrepareTlsConfig installs the check only
// when insecure is false. The chain with a pinned leaf and another key above it shows that
// matching the first certificate is not enough.
TEST(MasqueTLS, PinnedKeyCheck) {
  const auto other = NewKey("EC");
  const auto rsa = NewKey("RSA");
  const auto pinned = Wrap(ServerKey());
  const char* kOther = "x509: certificate is not valid: remote endpoint has a different public key than what we trust";
  const char* kAlg = "x509: cannot verify signature: algorithm unimplemented";
  struct Case {
    const char* name;
    std::vector<stdtls::Cert> chain;
    std::vector<const char*> errs;  // empty: accepted
  } cases[] = {
      {"same key", {SelfSignedFor(ServerKey())}, {}},
      {"same key twice", {SelfSignedFor(ServerKey()), SelfSignedFor(ServerKey())}, {}},
      {"other ECDSA key", {SelfSignedFor(other)}, {kOther}},
      {"RSA key", {SelfSignedFor(rsa)}, {kAlg}},
      {"pinned leaf, other key above", {SelfSignedFor(ServerKey()), SelfSignedFor(other)}, {kOther}},
      {"both faults joined", {SelfSignedFor(rsa), SelfSignedFor(other)}, {kAlg, kOther}},
      {"no certificate", {}, {"x509: no certificate from the server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyPinnedKey(c.chain, pinned);
    if (c.errs.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    // Looks for each text inside the message, so the way joined errors are separated does not
    // matter.
    for (const char* e : c.errs) EXPECT_NE(r.error().Message().find(e), std::string::npos) << r.error().Message();
    // This compares pointers, not text: it works because the table stores kOther itself. A case
    // that spelled the message out again might not match.
    const bool key_fault = std::find(c.errs.begin(), c.errs.end(), kOther) != c.errs.end();
    // The typed detail must be found even inside a joined error, and must be absent when the only
    // fault is an RSA key or an empty chain.
    EXPECT_EQ(As<stdtls::CertificateInvalidError>(r.error()) != nullptr, key_fault);
  }
  // skip-verification: no check is installed at all.
  auto insecure = PrepareTlsConfig(Wrap(ClientKey()), pinned, "vpn.test", true);
  ASSERT_TRUE(insecure);
  EXPECT_FALSE((*insecure)->verify_peer_certificate);
  auto secure = PrepareTlsConfig(Wrap(ClientKey()), pinned, "vpn.test", false);
  ASSERT_TRUE(secure);
  ASSERT_TRUE((*secure)->verify_peer_certificate);
  // Calling the installed callback with another key's certificate proves it is bound to the pinned
  // key, not merely set.
  EXPECT_FALSE((*secure)->verify_peer_certificate({SelfSignedFor(other)}));
  EXPECT_EQ((*secure)->next_protos, std::vector<std::string>{"h3"});
}

}  // namespace
}  // namespace engine::transport::masque
