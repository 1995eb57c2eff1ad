#pragma once

#include <cstdint>

#include <string>
#include <string_view>

// Small text helpers over 8-bit text. Every comparison is an exact byte
// comparison; nothing here reports an error.
namespace StringManip {

std::string RemoveChar(std::string_view Text, char Ch);
std::string TextBefore(std::string_view Text, std::string_view Separator);
std::string TextAfter(std::string_view Text, std::string_view Separator);
std::string RemoveChars(std::string_view Text, std::string_view Chars);
std::string TextBetween(std::string_view Text, std::string_view StartMarker,
                        std::string_view EndMarker);
// One left-to-right pass without overlap; inserted text is never searched again.
std::string ReplaceAll(std::string_view Text, std::string_view Find,
                       std::string_view Replacement);
// Field numbers count from 1.
std::string ExtractField(std::string_view Text, char Separator, int FieldNumber);

// Removes characters with codes 0 to 32 at both ends.
std::string Trim(std::string_view Text);
// The same as a view into `Text`, for texts too large to copy.
std::string_view TrimView(std::string_view Text);
// Without the CR and LF characters at its end (library messages end in one).
std::string WithoutLineEnd(std::string_view Text);
// Lowers the letters A to Z only.
std::string LowerAscii(std::string_view Text);
// `codePoint` (at most U+10FFFF) appended as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t codePoint);
bool SameTextAscii(std::string_view A, std::string_view B);
// "<", ">" and "&" written as the entity references of XML character data.
std::string EscapeMarkup(std::string_view Text);

}  // namespace StringManip
