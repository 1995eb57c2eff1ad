/*
 * Turns TLS options into a TlsSettings value and checks that value against the disk and OpenSSL,
 * so that a bad file, passphrase, pin or cipher is told in words. ReadTlsOption recognises a
 * command-line option and passes its value to SetTlsKey, which only stores it; CheckTlsSettings
 * does the judging later and stops at the first fault. Its helpers share one convention: a
 * returned string is the fault, nullopt means none was found. Files are opened through Unreadable,
 * and OpenSSL objects sit in owning pointers so that early returns free them.
 */
#include "service/TlsSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qor {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Only `s` is folded to lower case, so `tail` must be given in lower case: "ID.P12" ends with
// ".p12", but nothing ends with ".P12".
bool EndsWith(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = s[s.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

// The file opened for reading, or the reason it cannot be.
std::optional<std::string> Unreadable(const std::string& what, const std::string& file, Bio& bio) {
  // The stat comes first because opening a folder for reading can succeed and fail only at the
  // first read, which would then look like a file with bad contents.
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return "cannot read the " + what + " " + file + ": " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "the " + what + " " + file + " is a folder, not a file";
  bio.reset(BIO_new_file(file.c_str(), "rb"));
  if (!bio) {
    // OpenSSL's error queue belongs to the thread and outlives the call: an entry left here could
    // be taken by a later TLS operation for its own failure. The checks below clear it for the
    // same reason.
    ERR_clear_error();
    // EACCES stands in when errno is 0, so the message never ends in "Success".
    return "cannot read the " + what + " " + file + ": " + std::strerror(errno ? errno : EACCES);
  }
  return std::nullopt;
}

const char* Passphrase() { return std::getenv(kCertPasswordVariable); }

// OpenSSL asks for a passphrase only when the key is encrypted: told so,
// the message below can say which it was.
struct PassAsk {
  bool asked = false;
};
// Follows OpenSSL's passphrase callback: the bytes go into `buf` without a terminator and their
// count is returned. A passphrase longer than `size` gives 0 rather than a cut-off one.
int GivePassphrase(char* buf, int size, int, void* data) {
  // Set before the lookup, so an encrypted key is noticed even when the variable is unset.
  static_cast<PassAsk*>(data)->asked = true;
  const char* pass = Passphrase();
  if (!pass) return 0;
  const int n = static_cast<int>(std::strlen(pass));
  if (n > size) return 0;
  std::memcpy(buf, pass, static_cast<std::size_t>(n));
  return n;
}

std::string EncryptedHow(bool asked) {
  if (!asked) return "";
  return Passphrase() ? ": wrong passphrase (from $" + std::string(kCertPasswordVariable) + ")"
                      : ": it is encrypted; give its passphrase in $" + std::string(kCertPasswordVariable);
}

std::optional<std::string> CheckCaFile(const std::string& file) {
  Bio bio;
  if (auto why = Unreadable("CA file", file, bio)) return why;
  // Reads every PEM block of the file, and an entry may hold a CRL or a key instead of a
  // certificate; hence the loop counts entries with an x509 rather than trusting the stack's size.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  int certs = 0;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
      if (sk_X509_INFO_value(infos, i)->x509) ++certs;
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  if (certs == 0) return "the CA file " + file + " holds no certificate (PEM, \"-----BEGIN CERTIFICATE-----\")";
  return std::nullopt;
}

std::optional<std::string> CheckPkcs12(const std::string& file) {
  Bio bio;
  if (auto why = Unreadable("PKCS#12 file", file, bio)) return why;
  // Decoding the outer structure needs no passphrase, which lets a file of another format be told
  // apart from one that will not open.
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (!p12) {
    ERR_clear_error();
    return "the PKCS#12 file " + file + " is not a PKCS#12 bundle";
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  const char* pass = Passphrase();
  const bool opened = PKCS12_parse(p12, pass ? pass : "", &key, &cert, nullptr) == 1;
  PKCS12_free(p12);
  // PKCS12_parse hands over ownership of both objects; they are wrapped before the first return
  // that follows, so each path frees them.
  Key k(key);
  Cert c(cert);
  ERR_clear_error();
  if (!opened) {
    return "cannot open the PKCS#12 file " + file +
           (pass ? ": wrong passphrase (from $" + std::string(kCertPasswordVariable) + ")"
                 : ": give its passphrase in $" + std::string(kCertPasswordVariable));
  }
  // A bundle can open properly and still lack either part, so both are checked after a successful
  // parse.
  if (!c) return "the PKCS#12 file " + file + " holds no certificate";
  if (!k) return "the PKCS#12 file " + file + " holds no key";
  return std::nullopt;
}

std::optional<std::string> CheckPemPair(const std::string& certFile, const std::string& keyFile) {
  Bio bio;
  if (auto why = Unreadable("certificate", certFile, bio)) return why;
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return "the certificate file " + certFile + " holds no certificate (PEM, \"-----BEGIN CERTIFICATE-----\")";
  // With no key file the certificate's file is opened a second time, through its own BIO: the
  // search starts again at the top, so the key may stand before or after the certificate.
  const std::string& keyAt = keyFile.empty() ? certFile : keyFile;
  Bio keyBio;
  if (auto why = Unreadable("key", keyAt, keyBio)) return why;
  PassAsk ask;
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, GivePassphrase, &ask));
  ERR_clear_error();
  if (!key) {
    // `asked` separates a key that was found but stayed locked from a file with no key in it.
    if (ask.asked) return "cannot open the key " + keyAt + EncryptedHow(true);
    return keyFile.empty() ? "the certificate file " + certFile + " holds no key; give it with --key"
                           : "the key file " + keyAt + " holds no private key (PEM)";
  }
  // Compares the public key in the certificate with the private key, catching two good files that
  // do not belong together.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return "the key " + keyAt + " does not match the certificate " + certFile;
  }
  return std::nullopt;
}

// Checks each ';'-separated pin in turn. A trailing ';' leaves an empty last piece, which is
// refused like any malformed pin.
std::optional<std::string> CheckPin(const std::string& pin) {
  std::string_view rest = pin;
  while (true) {
    const auto semi = rest.find(';');
    const std::string_view one = rest.substr(0, semi);
    // A SHA-256 digest in base64 is 44 characters, ending in one '='.
    bool ok = one.starts_with("sha256//") && one.size() == 8 + 44 && one.back() == '=';
    // A pin is 8 + 44 = 52 characters: this covers indexes 8 to 50 and leaves out the '=' at 51,
    // so an '=' any earlier is refused.
    for (std::size_t i = 8; ok && i + 1 < one.size(); ++i) {
      const char c = one[i];
      ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    }
    if (!ok) return "--pin needs sha256// and the base64 SHA-256 of the server's public key, not '" + std::string(one) + "'";
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// OpenSSL takes TLS 1.3 suites and older ciphers through separate calls, so the list is split by
// the "TLS_" prefix: "TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-GCM-SHA256" puts one name in each.
// The context exists only to try them.
std::optional<std::string> CheckCiphers(const std::string& ciphers) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  std::string classic, suites;
  std::string_view rest = ciphers;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view one = rest.substr(0, colon);
    std::string& into = one.starts_with("TLS_") ? suites : classic;
    // Empty pieces are dropped, so "A::B" becomes "A:B".
    if (!one.empty()) into += (into.empty() ? "" : ":") + std::string(one);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  bool ok = ctx != nullptr;
  // This call fails only when nothing in the list can be selected; an unknown name beside a known
  // one passes.
  if (ok && !classic.empty()) ok = SSL_CTX_set_cipher_list(ctx.get(), classic.c_str()) == 1;
  if (ok && !suites.empty()) ok = SSL_CTX_set_ciphersuites(ctx.get(), suites.c_str()) == 1;
  ERR_clear_error();
  if (!ok) return "--ciphers '" + ciphers + "' names no cipher this OpenSSL knows";
  return std::nullopt;
}

}  // namespace

// Decided by the file's name, not its contents: a bundle with another ending is read as PEM.
bool TlsSettings::Pkcs12() const { return EndsWith(certFile, ".p12") || EndsWith(certFile, ".pfx"); }

std::optional<std::string> CheckTlsSettings(const TlsSettings& tls) {
  if (!tls.caFile.empty())
    if (auto why = CheckCaFile(tls.caFile)) return why;
  if (!tls.caPath.empty()) {
    struct stat st {};
    if (stat(tls.caPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return "the CA folder " + tls.caPath + " is not a folder";
  }
  // Without the system's CAs and with none given, no chain could be verified; `insecure` is exempt
  // because it verifies none.
  if (tls.noSystemCa && tls.caFile.empty() && tls.caPath.empty() && !tls.insecure)
    return "--no-system-ca needs --cacert or --capath: no server could be trusted";
  if (!tls.keyFile.empty() && tls.certFile.empty()) return "the key " + tls.keyFile + " needs its certificate (--cert)";
  if (!tls.certFile.empty()) {
    if (tls.Pkcs12()) {
      if (!tls.keyFile.empty()) return "the PKCS#12 file " + tls.certFile + " holds its key: give no --key";
      if (auto why = CheckPkcs12(tls.certFile)) return why;
    } else if (auto why = CheckPemPair(tls.certFile, tls.keyFile)) {
      return why;
    }
  }
  if (!tls.pin.empty())
    if (auto why = CheckPin(tls.pin)) return why;
  if (!tls.minVersion.empty() && tls.minVersion != "1.2" && tls.minVersion != "1.3")
    return "--tls-min needs 1.2 or 1.3, not '" + tls.minVersion + "'";
  if (!tls.ciphers.empty())
    if (auto why = CheckCiphers(tls.ciphers)) return why;
  return std::nullopt;
}

// True means the key was recognised, not that its value is good: an empty value is stored too and
// reported only through `error`, which is otherwise left untouched.
bool SetTlsKey(std::string_view key, std::string_view value, TlsSettings& tls, std::string& error) {
  const std::string v(value);
  if (key == "cacert") tls.caFile = v;
  else if (key == "capath") tls.caPath = v;
  else if (key == "cert") tls.certFile = v;
  else if (key == "key") tls.keyFile = v;
  else if (key == "pin") tls.pin = v;
  else if (key == "tls-min") tls.minVersion = v;
  else if (key == "ciphers") tls.ciphers = v;
  else return false;
  if (v.empty()) error = std::string(key) + " needs a value";
  return true;
}

TlsOptionRead ReadTlsOption(const std::vector<std::string>& args, std::size_t& i, TlsSettings& tls,
                            std::string& error) {
  const std::string_view arg = args[i];
  if (arg == "--no-system-ca") return tls.noSystemCa = true, TlsOptionRead::kTaken;
  if (arg == "--insecure") return tls.insecure = true, TlsOptionRead::kTaken;
  static constexpr std::string_view kValued[] = {"--cacert", "--capath", "--cert", "--key",
                                                 "--pin",    "--tls-min", "--ciphers"};
  bool valued = false;
  for (std::string_view v : kValued) valued = valued || v == arg;
  if (!valued) return TlsOptionRead::kNotTls;
  // `i` stays on the option here; it moves to the value only once there is one.
  if (i + 1 >= args.size() || args[i + 1].empty()) {
    error = std::string(arg) + " needs a value";
    return TlsOptionRead::kBad;
  }
  // Dropping the two dashes turns "--tls-min" into the key "tls-min". The result is ignored, so
  // each name in kValued must also be known to SetTlsKey, or its value would be lost while the
  // option counts as taken.
  SetTlsKey(arg.substr(2), args[++i], tls, error);
  // Judged by `error` alone, so the caller must pass it in empty: text left from before would turn
  // a good option into kBad.
  return error.empty() ? TlsOptionRead::kTaken : TlsOptionRead::kBad;
}

// Returns one string literal, which the caller must not free. The option names are written out by
// hand and must be kept in step with ReadTlsOption.
const char* TlsOptionsUsage() {
  return "  TLS (https URLs):\n"
         "  --cacert FILE       also trust the CAs in FILE (PEM): your organisation's CA\n"
         "  --capath DIR        also trust the CAs in DIR (OpenSSL's hashed names)\n"
         "  --no-system-ca      trust only --cacert and --capath, not the system's CAs\n"
         "  --cert FILE         client certificate: PEM (key in it or in --key), or a\n"
         "                      PKCS#12 file (.p12, .pfx) with its key\n"
         "  --key FILE          the client certificate's key (PEM)\n"
         "                      passphrase of either: $QOR_CERT_PASSWORD, never a file\n"
         "  --pin sha256//B64   accept only a server key of this SHA-256 (';' for several)\n"
         "  --tls-min 1.2|1.3   the lowest TLS version to accept\n"
         "  --ciphers LIST      OpenSSL cipher names, ':'-separated (TLS 1.3: TLS_...)\n"
         "  --insecure          do not check the server's certificate (never in a scenario)\n";
}

}  // namespace qor
