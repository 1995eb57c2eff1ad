#pragma once

#include <memory>
#include <optional>
#include <string>

namespace runner {

// A POSIX extended regular expression (glibc's matcher, which does not
// recurse per character, so a pattern over an answer of many megabytes
// cannot exhaust the stack).
class Pattern {
 public:
  // Nothing and `error` when `text` is not a valid pattern.
  static std::optional<Pattern> Compile(const std::string& text, std::string& error);
  bool Search(const std::string& subject) const;

 private:
  struct Compiled;
  std::shared_ptr<Compiled> compiled_;
};

}  // namespace runner
