#pragma once

// The settings come along for the callers that show or use them.
#include "service/ServiceSettings.h"

namespace qor {

// Process-wide set-up of the service layer. Call once in main, before any
// worker thread exists: initialises libcurl and libxml2 and registers the
// StoreSrvSoap binding description.
void InitServiceAccess();

}  // namespace qor
