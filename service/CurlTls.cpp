#include "service/CurlTls.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace qor {

void ApplyTlsOptions(CURL* h, const TlsSettings& t) {
  const auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // libcurl's own CA file and folder are the system's; a CA given here is
  // trusted besides them unless noSystemCa, so an internal CA adds to, not
  // replaces, what the machine trusts.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string systemFile = info && info->cainfo ? info->cainfo : "";
  const std::string systemPath = info && info->capath ? info->capath : "/etc/ssl/certs";
  if (t.noSystemCa) {
    curl_easy_setopt(h, CURLOPT_CAINFO, text(t.caFile));
    curl_easy_setopt(h, CURLOPT_CAPATH, text(t.caPath));
  } else {
    curl_easy_setopt(h, CURLOPT_CAINFO, t.caFile.empty() ? text(systemFile) : t.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, t.caPath.empty() ? text(systemPath) : t.caPath.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSLCERT, text(t.certFile));
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, t.Pkcs12() ? "P12" : "PEM");
  curl_easy_setopt(h, CURLOPT_SSLKEY, text(t.keyFile));
  curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  // Read at each send from the environment; libcurl keeps its copy with the handle only.
  const char* pass = t.certFile.empty() ? nullptr : std::getenv(kCertPasswordVariable);
  curl_easy_setopt(h, CURLOPT_KEYPASSWD, pass);
  curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, text(t.pin));
  long version = CURL_SSLVERSION_DEFAULT;
  if (t.minVersion == "1.2") version = CURL_SSLVERSION_TLSv1_2;
  if (t.minVersion == "1.3") version = CURL_SSLVERSION_TLSv1_3;
  curl_easy_setopt(h, CURLOPT_SSLVERSION, version);
  std::string classic, suites;
  for (std::size_t at = 0; at < t.ciphers.size();) {
    const std::size_t colon = std::min(t.ciphers.find(':', at), t.ciphers.size());
    const std::string one = t.ciphers.substr(at, colon - at);
    std::string& into = one.rfind("TLS_", 0) == 0 ? suites : classic;
    if (!one.empty()) into += (into.empty() ? "" : ":") + one;
    at = colon + 1;
  }
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, text(classic));
  curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, text(suites));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, t.insecure ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, t.insecure ? 0L : 2L);
}

}  // namespace qor
