#pragma once

#include <curl/curl.h>

#include "service/TlsSettings.h"

namespace qor {

// Sets every TLS option of an easy handle from `tls` (each one, given or
// not, so that a reused handle keeps nothing of earlier settings). The
// passphrase is read from $QOR_CERT_PASSWORD here, at the moment of use.
void ApplyTlsOptions(CURL* easy, const TlsSettings& tls);

}  // namespace qor
