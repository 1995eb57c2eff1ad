#pragma once

#include <string>

namespace runner {

// `text` escaped for XML; in an attribute also quotes and line ends.
// Control characters, which XML cannot hold however escaped, become "?".
std::string Xml(const std::string& text, bool attribute = true);
// `text` as a JSON string, quotes included.
std::string Json(const std::string& text);

}  // namespace runner
