/*
 * Runs the certificate script once in the constructor, keeps its files in a fresh folder and
 * deletes that folder in the destructor.
 */
#include "tests/support/TestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/ProcessRunner.h"

namespace qortest {

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qor-test-certs.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for test certificates");
  dir_ = pattern;
  // The script takes the passphrase from the environment, as the programs do.
  setenv("QOR_CERT_PASSWORD", Passphrase(), 1);
  const ProcessOutcome made = RunProgram("/bin/bash", {QOR_MAKE_TEST_CERTS, dir_});
  // Unset before the result is looked at, so the passphrase leaves the environment on failure too.
  unsetenv("QOR_CERT_PASSWORD");
  if (made.exitStatus != 0) {
    // The destructor does not run when the constructor throws.
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("make-test-certs.sh failed: " + made.err);
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace qortest
