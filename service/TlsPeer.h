#pragma once

#include <string>
#include <vector>

#include <curl/curl.h>

#include "service/ExchangeRecord.h"
#include "service/TlsSettings.h"

// What a TLS handshake showed of the server (its chain, the first fault
// OpenSSL found in it, its key's pin) and of the client certificate, taken
// as the handshake runs so that a failed one is explained in words.
namespace qor {

struct TlsPeerSeen {
  std::vector<CertificateSummary> chain;  // the server's own first
  std::string serverPin;                   // "sha256//..." of its public key
  int verifyError = 0;                     // OpenSSL's X509_V_ERR_*, 0 for none
  std::string clientSubject;
  void Clear() { *this = TlsPeerSeen{}; }
};

// Watches every handshake of the handle into `seen` (not owned; it must
// outlive the handle's transfers).
void WatchTls(CURL* easy, TlsPeerSeen* seen);

// The failure of a transfer in words, naming the certificate (subject,
// issuer, validity) and the host asked for, with what to do; empty when the
// failure is not one of TLS.
std::string ExplainTlsFailure(CURLcode rc, const std::string& curlText, const TlsPeerSeen& seen,
                              const std::string& host, const TlsSettings& tls);

}  // namespace qor
