/*
 * Wraps the POSIX regcomp and regexec calls; copies of a Pattern share one compiled expression,
 * which is freed with the last of them.
 */
#include "runner/format/Pattern.h"

#include <regex.h>

namespace runner {

struct Pattern::Compiled {
  regex_t regex{};
  // Set only once regcomp succeeds, because regfree must not be given an expression that failed to
  // compile.
  bool made = false;
  ~Compiled() {
    if (made) regfree(&regex);
  }
};

std::optional<Pattern> Pattern::Compile(const std::string& text, std::string& error) {
  auto compiled = std::make_shared<Pattern::Compiled>();
  // REG_NOSUB drops match positions, as Search only needs yes or no.
  const int status = regcomp(&compiled->regex, text.c_str(), REG_EXTENDED | REG_NOSUB);
  if (status != 0) {
    char message[256];
    regerror(status, &compiled->regex, message, sizeof message);
    error = message;
    return std::nullopt;
  }
  compiled->made = true;
  Pattern pattern;
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

bool Pattern::Search(const std::string& subject) const {
  // regexec reads a C string: a NUL inside the answer ends the subject there.
  return regexec(&compiled_->regex, subject.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace runner
