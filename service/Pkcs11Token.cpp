// The ENGINE interface is deprecated in OpenSSL 3 but is the one libcurl
// drives a PKCS#11 token through; the check here must see what it sees.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "service/Pkcs11Token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include "service/TlsSettings.h"

namespace qor {

namespace {

// Gives the PIN the check was given, or fails: OpenSSL's own method would
// ask on the terminal, which a run must never wait for.
int ReadPin(UI* ui, UI_STRING* uis) {
  switch (UI_get_string_type(uis)) {
    case UIT_PROMPT:
    case UIT_VERIFY: {
      const char* pin = static_cast<const char*>(UI_get0_user_data(ui));
      if (!pin) return 0;
      return UI_set_result(ui, uis, pin) == 0 ? 1 : 0;
    }
    default:
      return 1;
  }
}

std::string Told(const std::string& uri) { return "the PKCS#11 URI " + uri; }

// The engine writes its own lines to stderr when an object is not found;
// the message this check returns says it in words instead. Used before any
// call; whatever else writes to stderr in that moment is lost with them.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    kept_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (kept_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (kept_ >= 0) {
      ::dup2(kept_, STDERR_FILENO);
      ::close(kept_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int kept_ = -1;
};

}  // namespace

bool IsPkcs11Uri(const std::string& text) { return text.rfind("pkcs11:", 0) == 0; }

std::optional<std::string> CheckPkcs11(const std::string& certUri, const std::string& keyUri, const char* pin,
                                       bool pinGiven) {
  // A PIN written into the URI would be kept wherever the URI is.
  for (const std::string* uri : {&certUri, &keyUri})
    if (uri->find("pin-value") != std::string::npos || uri->find("pin-source") != std::string::npos)
      return "a PKCS#11 URI never holds the PIN (pin-value, pin-source): give it in $" +
             std::string(kCertPasswordVariable);
  const QuietStderr quiet;
  // One engine for the process, never let go: a dynamic engine freed takes
  // its module's own state with it (OpenSSL would unload it), and libcurl
  // loads the same one again for each handle anyway.
  static std::mutex lock;
  static ENGINE* kept = nullptr;
  const std::lock_guard<std::mutex> held(lock);
  if (!kept) {
    ENGINE_load_builtin_engines();
    ENGINE* found = ENGINE_by_id("pkcs11");
    if (!found) {
      ERR_clear_error();
      return Told(certUri) + " needs OpenSSL's pkcs11 engine (Debian: libengine-pkcs11-openssl), which is not installed";
    }
    if (!ENGINE_init(found)) {
      ENGINE_free(found);
      ERR_clear_error();
      return Told(certUri) +
             ": OpenSSL's pkcs11 engine cannot start (its PKCS#11 module: $PKCS11_MODULE_PATH or p11-kit's)";
    }
    // The engine makes its key methods when first asked, with no lock:
    // asked here once, before any handle's threads would race to make them.
    if (const ENGINE_PKEY_METHS_PTR methods = ENGINE_get_pkey_meths(found))
      for (const int nid : {EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_EC}) {
        EVP_PKEY_METHOD* method = nullptr;
        methods(found, &method, nullptr, nid);
      }
    ERR_clear_error();
    kept = found;
  }
  ENGINE* const engine = kept;
  // The engine keeps the method it is given: made once, like the engine.
  static UI_METHOD* const ui = [] {
    UI_METHOD* method = UI_create_method("qortest pin");
    UI_method_set_reader(method, ReadPin);
    return method;
  }();
  ENGINE_ctrl_cmd(engine, "SET_USER_INTERFACE", 0, ui, nullptr, 0);
  if (pin) ENGINE_ctrl_cmd_string(engine, "PIN", pin, 1);

  struct {
    const char* id;
    X509* cert;
  } params{certUri.c_str(), nullptr};
  const bool gotCert = ENGINE_ctrl_cmd(engine, "LOAD_CERT_CTRL", 0, &params, nullptr, 1) == 1 && params.cert;
  ERR_clear_error();
  if (!gotCert) {
    return Told(certUri) + " finds no certificate (its token= and object= name a token and a certificate on it; "
                           "pkcs11-tool --list-objects shows what a token holds)";
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(params.cert, X509_free);
  EVP_PKEY* key = ENGINE_load_private_key(engine, keyUri.c_str(), ui, const_cast<char*>(pin));
  ERR_clear_error();
  if (!key) {
    return Told(keyUri) + (pin ? " finds no private key, or the PIN" +
                                     (pinGiven ? std::string(" (as given)")
                                               : " (from $" + std::string(kCertPasswordVariable) + ")") +
                                     " is wrong"
                               : " finds no private key without logging in: give the token's PIN in $" +
                                     std::string(kCertPasswordVariable));
  }
  const bool matches = X509_check_private_key(cert.get(), key) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!matches) return "the key " + keyUri + " does not match the certificate " + certUri;
  return std::nullopt;
}

}  // namespace qor
