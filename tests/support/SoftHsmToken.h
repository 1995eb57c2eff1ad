#pragma once

#include <string>

#include "tests/support/TestCertificates.h"

namespace qortest {

// A SoftHSM 2 token in a temporary folder of its own (SOFTHSM2_CONF points
// at its config while it lives), holding the test PKI's client key and
// certificate under one label, for OpenSSL's pkcs11 engine to reach
// (PKCS11_MODULE_PATH names SoftHSM's module). Removed with this object.
class SoftHsmToken final {
 public:
  // Why no token can be made here (a tool missing), or "" when one can.
  static std::string Missing();

  explicit SoftHsmToken(const TestCertificates& certs);
  ~SoftHsmToken();
  SoftHsmToken(const SoftHsmToken&) = delete;
  SoftHsmToken& operator=(const SoftHsmToken&) = delete;

  static const char* Pin() { return "token-pin-5Xq81"; }
  // "pkcs11:token=qortest;object=client".
  static std::string Uri() { return "pkcs11:token=qortest;object=client"; }
  const std::string& Folder() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace qortest
