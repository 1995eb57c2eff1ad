/*
 * Splits the time into whole seconds, formatted as a UTC date and time, and a millisecond
 * remainder padded to three digits, so 7 ms becomes ".007Z".
 */
#include "common/IsoTime.h"

#include <cstdio>
#include <ctime>

std::string qor::IsoTime(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}
