/*
 * Keeps text as a list of lines and looks for names and values in them only when asked. A lookup
 * by name scans from the front and then reads the value by index, so order and duplicate names
 * survive in Text.
 */
#include "common/NameValueList.h"

#include "common/StringManip.h"

std::vector<std::string> qor::SplitLines(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    // Takes CR LF as one line end: "a\r\nb" gives two lines, while "a\n\nb" keeps the empty one
    // between.
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

void qor::NameValueList::SetText(std::string_view text) { lines_ = qor::SplitLines(text); }

std::string qor::NameValueList::Text() const {
  std::string result;
  for (const auto& line : lines_) {
    result += line;
    result += "\r\n";
  }
  return result;
}

std::string qor::NameValueList::Name(int index) const {
  // Line throws std::out_of_range for a bad index, a negative one included, since the cast makes
  // it huge.
  const auto& line = Line(index);
  const auto eq = line.find('=');
  return eq == std::string::npos ? line : line.substr(0, eq);
}

std::string qor::NameValueList::ValueAt(int index) const {
  return StringManip::TextAfter(Line(index), "=");
}

int qor::NameValueList::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = lines_[i];
    const auto eq = line.find('=');
    // A line without "=" has no name and never matches.
    if (eq == std::string_view::npos) continue;
    if (StringManip::SameTextAscii(line.substr(0, eq), name)) return static_cast<int>(i);
  }
  return -1;
}

std::string qor::NameValueList::Value(std::string_view name) const {
  const int index = IndexOfName(name);
  // Empty both for a missing name and for an empty value; IndexOfName tells the two apart.
  return index < 0 ? std::string() : ValueAt(index);
}
