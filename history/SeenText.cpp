/*
 * Searches text with its XML character references decoded and ASCII case ignored. Unescape walks
 * the text and passes plain runs and decoded references to a sink, which returns false to stop
 * early; Reference decodes a single one. Matches feeds these parts through a lowered sliding
 * window, while Unescaped joins them into one string with case kept.
 */
#include "history/SeenText.h"

#include "common/StringManip.h"

#include <array>
#include <cstdint>

namespace history {

namespace {

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// LowerAscii of every byte, looked up.
constexpr auto kLower = [] {
  std::array<char, 256> table{};
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = LowerAscii(static_cast<char>(i));
  return table;
}();


// The reference that starts at text[at] (an '&'): appends its characters to
// `out` and gives its length, or 0 when it is none (the '&' is then itself).
std::size_t Reference(std::string_view text, std::size_t at, std::string& out) {
  constexpr std::size_t kLongest = 12;  // "&#x10FFFF;" and a little more
  const std::size_t end = text.find(';', at + 1);
  if (end == std::string_view::npos || end - at > kLongest) return 0;
  const std::string_view name = text.substr(at + 1, end - at - 1);
  const std::size_t length = end - at + 1;
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, c] : kNamed)
    if (name == entity) {
      out += c;
      return length;
    }
  if (name.size() < 2 || name[0] != '#') return 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  std::uint32_t cp = 0;
  for (const char d : digits) {
    int v = -1;
    if (d >= '0' && d <= '9') v = d - '0';
    else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
    else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
    if (v < 0) return 0;
    // For "&#xE9;" the digits give 14, then 14 * 16 + 9 = 233. The limit checked after each digit
    // keeps the next multiplication within 32 bits.
    cp = cp * (hex ? 16u : 10u) + static_cast<std::uint32_t>(v);
    if (cp > 0x10FFFF) return 0;
  }
  // Zero is no XML character, and surrogates have no valid UTF-8 form, so the '&' stays literal.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  StringManip::AppendUtf8(out, cp);
  return length;
}

// Calls `sink` with the unescaped text in parts.
template <class Sink>
void Unescape(std::string_view text, std::string& buffer, Sink&& sink) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t amp = text.find('&', at);
    const std::size_t plain = (amp == std::string_view::npos ? text.size() : amp) - at;
    if (plain > 0) {
      if (!sink(text.substr(at, plain))) return;
      at += plain;
      continue;
    }
    buffer.clear();
    std::size_t used = Reference(text, at, buffer);
    if (used == 0) {
      buffer = "&";
      used = 1;
    }
    if (!sink(std::string_view(buffer))) return;
    // Steps over the whole reference, so its result is not decoded again: "&amp;lt;" gives "&",
    // then the plain run "lt;".
    at += used;
  }
}

}  // namespace

SeenTextMatcher::SeenTextMatcher(std::string_view needle) : needle_(needle) {
  // The needle is lowered but not unescaped: "&lt;" as a needle matches "&amp;lt;" in the text,
  // not "&lt;".
  for (char& c : needle_) c = LowerAscii(c);
}

bool SeenTextMatcher::Matches(std::string_view text) const {
  if (needle_.empty()) return true;
  // A window of the lowered text: searched whenever it is full, then cut
  // back to what a match across the cut could still use.
  constexpr std::size_t kWindow = std::size_t{1} << 16;
  std::string window, reference;
  window.reserve(kWindow + needle_.size() + 16);
  bool found = false;
  Unescape(text, reference, [&](std::string_view part) {
    while (!part.empty()) {
      const std::size_t take = std::min(part.size(), kWindow + needle_.size() - window.size());
      const std::size_t at = window.size();
      window.resize(at + take);
      char* out = window.data() + at;
      // char may be signed; the cast keeps bytes above 127 from becoming negative indexes.
      for (std::size_t i = 0; i < take; ++i) out[i] = kLower[static_cast<unsigned char>(part[i])];
      part.remove_prefix(take);
      if (window.size() >= kWindow + needle_.size()) {
        if (window.find(needle_) != std::string::npos) return !(found = true);
        // With a 5-byte needle the window fills to 65,541 bytes and keeps the last 4: enough for a
        // match that straddles the cut, too few to hold a whole one. The early return for an empty
        // needle keeps size() - 1 from wrapping.
        window.erase(0, window.size() - (needle_.size() - 1));
      }
    }
    return true;
  });
  // Text left over since the last full window, or a text too short to fill one, is searched here.
  return found || window.find(needle_) != std::string::npos;
}

std::string Unescaped(std::string_view text) {
  std::string out, reference;
  Unescape(text, reference, [&](std::string_view part) {
    out += part;
    return true;
  });
  return out;
}

}  // namespace history
