#pragma once

#include <string>

namespace qortest {

// The test PKI of scripts/make-test-certs.sh, made in a temporary folder of
// its own and removed with this object. Its passphrase is Passphrase().
class TestCertificates final {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The folder's file of that name ("ca.pem", "client.p12", ...).
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Folder() const { return dir_; }
  static const char* Passphrase() { return "tls-test-passphrase-7Qe"; }

 private:
  std::string dir_;
};

}  // namespace qortest
