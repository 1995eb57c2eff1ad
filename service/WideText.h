#pragma once

#include <string>
#include <string_view>

namespace qor {

// Conversion between the system's 8-bit text and the service's wide (UTF-16)
// text, with the character set of the calling thread's locale.
//
// A locale whose character set is plain ASCII (the "C" locale) is read as
// UTF-8: ASCII would destroy every byte above 127, while UTF-8 keeps ASCII
// text unchanged and carries everything else.
//
// Bad input never fails: a byte sequence that is invalid in the character set
// becomes U+FFFD (one per offending byte), and a character that the character
// set cannot hold, or an unpaired surrogate, becomes '?'.

// The character set used for the calling thread (an iconv name).
std::string ThreadCharset();

std::u16string ToWide(std::string_view text);
std::string FromWide(std::u16string_view text);

// The same with a named character set (an iconv name).
std::u16string ToWideIn(const std::string& charset, std::string_view text);
std::string FromWideIn(const std::string& charset, std::u16string_view text);

// Locale-independent conversions, same replacement rules.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// FromWide(Utf8ToUtf16(utf8)) without the wide copy where it can: well-formed
// UTF-8 in a UTF-8 locale is returned as it is.
std::string LocalFromUtf8(std::string_view utf8);
std::string LocalFromUtf8(std::string&& utf8);

}  // namespace qor
