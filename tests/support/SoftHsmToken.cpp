/*
 * Makes a PKCS#11 token by running command-line tools one after the other, steered by a config
 * file and two environment variables. The variables must be set before the first tool starts,
 * because child processes inherit them. They belong to the whole process, so two of these objects
 * alive at once would share them. The destructor and the constructor's failure path undo the same
 * things.
 */
#include "tests/support/SoftHsmToken.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/ProcessRunner.h"

namespace qortest {

namespace {

constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kSoftHsmUtil = "/usr/bin/softhsm2-util";
constexpr const char* kPkcs11Tool = "/usr/bin/pkcs11-tool";
constexpr const char* kOpenSsl = "/usr/bin/openssl";

void Must(const ProcessOutcome& done, const std::string& what) {
  if (done.exitStatus != 0) throw std::runtime_error(what + " failed: " + done.err + done.out);
}

}  // namespace

std::string SoftHsmToken::Missing() {
  for (const char* tool : {kSoftHsmUtil, kModule})
    if (::access(tool, R_OK) != 0) return std::string(tool) + " is missing (Debian: softhsm2; scripts/bootstrap.sh installs it)";
  if (::access(kPkcs11Tool, X_OK) != 0) return std::string(kPkcs11Tool) + " is missing (Debian: opensc)";
  // Lets openssl load the engine itself, so an engine that is installed but does not load counts
  // as missing too.
  if (RunProgram(kOpenSsl, {"engine", "-t", "pkcs11"}).exitStatus != 0)
    return "OpenSSL's pkcs11 engine is missing (Debian: libengine-pkcs11-openssl)";
  return "";
}

SoftHsmToken::SoftHsmToken(const TestCertificates& certs) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qor-test-token.XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so `pattern` holds the real path
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the test token");
  dir_ = pattern;
  std::filesystem::create_directories(dir_ + "/tokens");
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // softhsm2-util reads it.
  std::ofstream(dir_ + "/softhsm2.conf") << "directories.tokendir = " << dir_ << "/tokens\n"
                                          << "objectstore.backend = file\nlog.level = ERROR\n";
  setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
  setenv("PKCS11_MODULE_PATH", kModule, 1);
  // No destructor runs for an object whose constructor throws, so the catch block does the
  // cleaning up.
  try {
    Must(RunProgram(kSoftHsmUtil, {"--init-token", "--free", "--label", "qortest", "--pin", Pin(), "--so-pin",
                                   "so-pin-77"}),
         "softhsm2-util --init-token");
    // The key goes onto the token; the copy made for it is removed at once.
    const std::string p8 = dir_ + "/client.p8", der = dir_ + "/client.der";
    Must(RunProgram(kOpenSsl, {"pkcs8", "-topk8", "-nocrypt", "-in", certs.File("client.key"), "-out", p8}), "openssl pkcs8");
    // The result is checked only after the key file is gone, so a failed import does not leave it
    // behind.
    const ProcessOutcome imported =
        RunProgram(kSoftHsmUtil, {"--import", p8, "--token", "qortest", "--label", "client", "--id", "01", "--pin", Pin()});
    std::filesystem::remove(p8);
    Must(imported, "softhsm2-util --import");
    Must(RunProgram(kOpenSsl, {"x509", "-in", certs.File("client.pem"), "-outform", "DER", "-out", der}), "openssl x509");
    // Id 01 and label client are those given to the key, so the one URI covers both objects.
    Must(RunProgram(kPkcs11Tool, {"--module", kModule, "--token-label", "qortest", "--login", "--pin", Pin(),
                                  "--write-object", der, "--type", "cert", "--id", "01", "--label", "client"}),
         "pkcs11-tool --write-object");
  } catch (...) {
    std::filesystem::remove_all(dir_);
    unsetenv("SOFTHSM2_CONF");
    unsetenv("PKCS11_MODULE_PATH");
    throw;
  }
}

SoftHsmToken::~SoftHsmToken() {
  unsetenv("SOFTHSM2_CONF");
  unsetenv("PKCS11_MODULE_PATH");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace qortest
