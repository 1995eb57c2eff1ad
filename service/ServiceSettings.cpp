/*
 * Turns two build-time macros into strings, each built once on first use.
 */
#include "service/ServiceSettings.h"

const std::string& qor::DefaultServiceUrl() {
  static const std::string url = QOR_DEFAULT_SERVICE_URL;
  return url;
}

const std::string& qor::ServiceNamespace() {
  static const std::string ns = QOR_SERVICE_NAMESPACE;
  return ns;
}
