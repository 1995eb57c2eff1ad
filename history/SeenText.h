#pragma once

#include <string>
#include <string_view>

// Text search over what the user reads: a SOAP request carries its argument
// escaped, and replies may hold character references, yet the user sees (and
// types) the characters themselves.
namespace history {

// Finds `needle` in texts read with their XML character references (&lt;
// &gt; &amp; &quot; &apos; &#N; &#xN;) replaced by their characters, letters
// A to Z matching a to z. References above 127 read as UTF-8. Memory stays
// bounded whatever the size of the text.
class SeenTextMatcher final {
 public:
  explicit SeenTextMatcher(std::string_view needle);
  bool Matches(std::string_view text) const;

 private:
  std::string needle_;
};

// `text` with its character references replaced, as Matches reads it.
std::string Unescaped(std::string_view text);

}  // namespace history
