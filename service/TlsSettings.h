#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How an exchange speaks TLS: whom it trusts, who it says it is, and what it
// accepts. One value, given with the exchange limits by whoever starts a
// request, read by the HTTP exchange (as libcurl options). Paths and names
// only: the passphrase of a key or PKCS#12 file is read from
// $QOR_CERT_PASSWORD when it is needed and never kept here.
namespace qor {

inline constexpr const char* kCertPasswordVariable = "QOR_CERT_PASSWORD";

struct TlsSettings {
  std::string caFile;   // CAs to trust (PEM), besides the system's unless noSystemCa
  std::string caPath;   // a folder of CAs (OpenSSL's hashed names)
  bool noSystemCa = false;
  // client certificate: PEM, PKCS#12 (.p12, .pfx) with its key, or a
  // PKCS#11 URI ("pkcs11:token=...;object=...") of a smart card or HSM
  std::string certFile;
  std::string keyFile;   // its key (PEM, or a PKCS#11 URI) when not in certFile
  std::string pin;       // "sha256//BASE64", several joined by ';'
  std::string minVersion;  // "", "1.2" or "1.3"
  std::string ciphers;   // OpenSSL names, ':'-separated; TLS 1.3 suites (TLS_...) too
  bool insecure = false;  // no check of the server's certificate or name
  // The passphrase or PIN the console's prompt was given, held in memory for
  // the session only (never saved, never in a file or record); empty: from
  // $QOR_CERT_PASSWORD.
  std::string passphrase;

  bool Any() const {
    return !caFile.empty() || !caPath.empty() || noSystemCa || !certFile.empty() || !keyFile.empty() ||
           !pin.empty() || !minVersion.empty() || !ciphers.empty() || insecure;
  }
  bool Pkcs12() const;
  // The passphrase or PIN to use: the prompt's, else the environment's; null for none.
  const char* Passphrase() const;
  bool Pkcs11() const;  // the certificate is on a token, through OpenSSL's pkcs11 engine
};

// Which setting a fault of CheckTlsSettings is about, so that a file's
// reader can point at the line that gave it.
enum class TlsField { kNone, kCaFile, kCaPath, kNoSystemCa, kCert, kKey, kPin, kMinVersion, kCiphers };

// Looks at every file and value before any call: the message of the first
// fault, naming the file and what is wrong with it, or nothing when all is
// usable. Opens the key (or PKCS#12 file) with the passphrase, so a wrong
// one is told here. `blamed`, when given, is set to the setting at fault.
std::optional<std::string> CheckTlsSettings(const TlsSettings& tls, TlsField* blamed = nullptr);

// Each setting `into` leaves empty taken from `from` (no-system-ca if
// either says so); insecure only from `into`.
void FillTlsGaps(TlsSettings& into, const TlsSettings& from);

// The TLS options of the command-line programs, read the same way by each:
// kNotTls when `args[i]` is not one of them; kTaken when it (and its value,
// at which i then points) went into `tls`; kBad with `error` set.
enum class TlsOptionRead { kNotTls, kTaken, kBad };
TlsOptionRead ReadTlsOption(const std::vector<std::string>& args, std::size_t& i, TlsSettings& tls,
                            std::string& error);
// The usage lines of those options.
const char* TlsOptionsUsage();

// An environment file's or scenario's key for a TLS path or name ("cacert",
// "capath", "cert", "key", "pin", "tls-min", "ciphers"): sets it and
// returns true; false for any other key. Never "insecure" nor a passphrase.
bool SetTlsKey(std::string_view key, std::string_view value, TlsSettings& tls, std::string& error);

}  // namespace qor
