#include "common/StringManip.h"

namespace StringManip {

std::string RemoveChar(std::string_view Text, char Ch) {
  std::string result;
  result.reserve(Text.size());
  for (char c : Text)
    if (c != Ch) result += c;
  return result;
}

std::string TextBefore(std::string_view Text, std::string_view Separator) {
  // An empty separator counts as not found: everything lies before it and, in TextAfter, nothing
  // after it.
  if (Separator.empty()) return std::string(Text);
  const auto pos = Text.find(Separator);
  return std::string(pos == std::string_view::npos ? Text : Text.substr(0, pos));
}

std::string TextAfter(std::string_view Text, std::string_view Separator) {
  if (Separator.empty()) return {};
  const auto pos = Text.find(Separator);
  if (pos == std::string_view::npos) return {};
  return std::string(Text.substr(pos + Separator.size()));
}

std::string RemoveChars(std::string_view Text, std::string_view Chars) {
  // One pass with a lookup table gives the same result as removing each
  // character of the set in turn, without a pass per character.
  bool drop[256] = {};
  // Going through unsigned char keeps bytes from 128 up from becoming negative indexes.
  for (unsigned char c : Chars) drop[c] = true;
  std::string result;
  result.reserve(Text.size());
  for (char c : Text)
    if (!drop[static_cast<unsigned char>(c)]) result += c;
  return result;
}

std::string TextBetween(std::string_view Text, std::string_view StartMarker,
                        std::string_view EndMarker) {
  // The end marker is searched only after the start marker. Without a start marker the result is
  // empty; without an end marker it runs to the end of the text.
  return TextBefore(TextAfter(Text, StartMarker), EndMarker);
}

std::string ReplaceAll(std::string_view Text, std::string_view Find,
                       std::string_view Replacement) {
  if (Text.empty()) return {};
  if (Find.empty()) return std::string(Text);
  std::string result;
  result.reserve(Text.size());
  std::size_t cursor = 0;
  while (cursor < Text.size()) {
    const auto hit = Text.find(Find, cursor);
    if (hit == std::string_view::npos) {
      result.append(Text.substr(cursor));
      break;
    }
    result.append(Text.substr(cursor, hit - cursor));
    result.append(Replacement);
    // Continues behind the match, so replacing "aa" in "aaa" by "b" gives "ba".
    cursor = hit + Find.size();
  }
  return result;
}

std::string ExtractField(std::string_view Text, char Separator, int FieldNumber) {
  if (Separator == '\0' || Text.empty() || FieldNumber < 1) return {};
  std::size_t start = 0;
  // Steps over FieldNumber - 1 separators. For field 3 of "a;b;c" `start` goes from 0 to 2 to 4; a
  // text with fewer fields gives an empty result.
  for (int field = 1; field < FieldNumber; ++field) {
    const auto sep = Text.find(Separator, start);
    if (sep == std::string_view::npos) return {};
    start = sep + 1;
  }
  const auto end = Text.find(Separator, start);
  return std::string(Text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                        : end - start));
}

std::string Trim(std::string_view Text) { return std::string(TrimView(Text)); }

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view TrimView(std::string_view Text) {
  std::size_t first = 0, last = Text.size();
  while (first < last && static_cast<unsigned char>(Text[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(Text[last - 1]) <= 32) --last;
  // A text of blanks only leaves `first` equal to `last`, which gives an empty view.
  return Text.substr(first, last - first);
}

std::string WithoutLineEnd(std::string_view Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.remove_suffix(1);
  return std::string(Text);
}

std::string LowerAscii(std::string_view Text) {
  std::string result(Text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

bool SameTextAscii(std::string_view A, std::string_view B) {
  // Lowering letters keeps the length, so texts of different length can't match.
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string EscapeMarkup(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace StringManip
