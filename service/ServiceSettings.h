#pragma once

#include <string>

namespace qor {

// Build-time settings of the service binding (CMake cache variables
// QOR_DEFAULT_SERVICE_URL and QOR_SERVICE_NAMESPACE). Everything else reads
// them through these functions, never through the macros.
const std::string& DefaultServiceUrl();
const std::string& ServiceNamespace();

}  // namespace qor
