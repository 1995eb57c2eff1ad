#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace qortest {

// A throw-away self-signed certificate for 127.0.0.1 (P-256 key, valid for
// one hour), made in memory at test time.
class SelfSignedCertificate final {
 public:
  SelfSignedCertificate();
  ~SelfSignedCertificate();
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

  X509* Certificate() const { return cert_; }
  EVP_PKEY* Key() const { return key_; }

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace qortest
