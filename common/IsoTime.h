#pragma once

#include <chrono>
#include <string>

namespace qor {

// ISO 8601 in UTC, milliseconds: "2026-12-15T20:21:05.123Z".
std::string IsoTime(std::chrono::system_clock::time_point time);

}  // namespace qor
