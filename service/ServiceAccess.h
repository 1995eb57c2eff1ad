#pragma once

#include <string>

// Process-wide set-up of the service layer. Call once in main, before any
// worker thread exists: initialises libcurl and libxml2 and registers the
// StoreSrvSoap binding description.
void InitServiceAccess();

// Build-time settings (CMake cache variables QOR_DEFAULT_SERVICE_URL and
// QOR_SERVICE_NAMESPACE).
const std::string& DefaultServiceUrl();
const std::string& ServiceNamespace();
