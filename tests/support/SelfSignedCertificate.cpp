#include "tests/support/SelfSignedCertificate.h"

#include <stdexcept>

#include <openssl/x509v3.h>

namespace qortest {

SelfSignedCertificate::SelfSignedCertificate() {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  if (!key_ || !cert_) throw std::runtime_error("cannot create a test certificate");
  // Versions are numbered from zero, so 2 means X.509 v3.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  // Valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  // Signing comes last because the signature covers the fields set above.
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
}

SelfSignedCertificate::~SelfSignedCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace qortest
