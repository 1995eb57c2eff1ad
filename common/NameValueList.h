#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor {

// An ordered list of text lines of the form name "=" value, as used by the
// templates, the function catalogue and the parameter grid.
class NameValueList final {
 public:
  NameValueList() = default;
  explicit NameValueList(std::string_view text) { SetText(text); }

  // Splits at CR LF, a lone CR or a lone LF; a NUL ends the text; a line end
  // at the very end starts no further line.
  void SetText(std::string_view text);
  // The lines joined by CR LF, each line ended by one.
  std::string Text() const;

  void Clear() { lines_.clear(); }
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& Line(int index) const { return lines_.at(static_cast<std::size_t>(index)); }

  // Text before / after the first "=" of a line (whole line / empty without one).
  std::string Name(int index) const;
  std::string ValueAt(int index) const;

  // Case-insensitive (A-Z) lookup; the first matching line wins.
  int IndexOfName(std::string_view name) const;
  std::string Value(std::string_view name) const;

 private:
  std::vector<std::string> lines_;
};

std::vector<std::string> SplitLines(std::string_view text);

}  // namespace qor
