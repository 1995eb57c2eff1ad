#include "ServiceAccess.h"

#include <mutex>

#include <curl/curl.h>
#include <libxml/parser.h>

#include "qorstore2.h"

void qor::InitServiceAccess() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    xmlInitParser();
    qor::RegisterStoreSrvSoap();
  });
}
