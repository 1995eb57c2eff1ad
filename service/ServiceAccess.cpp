#include "ServiceAccess.h"

#include <mutex>

#include <curl/curl.h>
#include <libxml/parser.h>

#include "qorstore2.h"

void InitServiceAccess() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    xmlInitParser();
    RegisterStoreSrvSoap();
  });
}

const std::string& DefaultServiceUrl() {
  static const std::string url = QOR_DEFAULT_SERVICE_URL;
  return url;
}

const std::string& ServiceNamespace() {
  static const std::string ns = QOR_SERVICE_NAMESPACE;
  return ns;
}
