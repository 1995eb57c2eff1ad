#pragma once

#include <stdexcept>
#include <string>

namespace qor {

// A failure that carries a message text; workers turn the text into a reply.
class QorError : public std::runtime_error {
 public:
  explicit QorError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace qor
