#include "service/WideText.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <langinfo.h>
#include <iconv.h>

namespace {

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// iconv descriptors are not shareable between threads; each conversion opens its own.
class IconvHolder final {
 public:
  IconvHolder(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHolder() {
    if (valid()) iconv_close(cd_);
  }
  IconvHolder(const IconvHolder&) = delete;
  IconvHolder& operator=(const IconvHolder&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts `in`; on a sequence that cannot be converted, skips `skip(in, pos)`
// input bytes and appends `replacement`.
template <class Skip>
std::string Convert(const char* to, const char* from, std::string_view in,
                    std::string_view replacement, Skip skip) {
  IconvHolder cd(to, from);
  if (!cd.valid()) return std::string(in);
  std::string out;
  out.resize(in.size() * 2 + 16);
  char* inPtr = const_cast<char*>(in.data());
  std::size_t inLeft = in.size();
  std::size_t used = 0;
  while (true) {
    char* outPtr = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const std::size_t rc = inLeft == 0 ? iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft)
                                       : iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    // EILSEQ or EINVAL (a sequence cut off at the end): replace and go on.
    std::size_t n = skip(std::string_view(inPtr, inLeft));
    if (n == 0 || n > inLeft) n = inLeft;
    inPtr += n;
    inLeft -= n;
    if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
    std::memcpy(out.data() + used, replacement.data(), replacement.size());
    used += replacement.size();
  }
  out.resize(used);
  return out;
}

bool IsUtf8Name(const char* charset) {
  return std::strcmp(charset, "UTF-8") == 0 || std::strcmp(charset, "utf-8") == 0 ||
         std::strcmp(charset, "UTF8") == 0 || std::strcmp(charset, "utf8") == 0;
}

// Number of UTF-16 units of `text` when it is well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF); nothing otherwise. Only
// well-formed text takes the direct path: every other input goes through
// iconv, so the replacement of bad bytes stays exactly iconv's.
std::optional<std::size_t> Utf16LengthOfUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0, units = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
      units += 8;
    }
    if (i >= n) break;
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i, ++units;
      continue;
    }
    const auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return std::nullopt;
      i += 2, units += 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return std::nullopt;
      const unsigned c1 = p[i + 1];
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return std::nullopt;
      i += 3, units += 1;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return std::nullopt;
      const unsigned c1 = p[i + 1];
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return std::nullopt;
      i += 4, units += 2;
    } else {
      return std::nullopt;
    }
  }
  return units;
}

// Decodes text already found well-formed into exactly `units` units.
std::u16string DecodeUtf8(std::string_view text, std::size_t units) {
  std::u16string out(units, u'\0');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  char16_t* o = out.data();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      *o++ = static_cast<char16_t>(c);
      ++i;
    } else if (c < 0xE0) {
      *o++ = static_cast<char16_t>(((c & 0x1F) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else if (c < 0xF0) {
      *o++ = static_cast<char16_t>(((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
      i += 3;
    } else {
      const std::uint32_t cp = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                               (p[i + 3] & 0x3F);
      *o++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      i += 4;
    }
  }
  return out;
}

// Number of UTF-8 bytes of `text` when every surrogate in it is paired;
// nothing otherwise (those go through iconv, which writes '?' for them).
std::optional<std::size_t> Utf8LengthOfUtf16(std::u16string_view text) {
  std::size_t bytes = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = text[i];
    if (u < 0x80) bytes += 1;
    else if (u < 0x800) bytes += 2;
    else if (u < 0xD800 || u > 0xDFFF) bytes += 3;
    else if (u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) bytes += 4, ++i;
    else return std::nullopt;
  }
  return bytes;
}

std::string EncodeUtf8(std::u16string_view text, std::size_t bytes) {
  std::string out(bytes, '\0');
  char* o = out.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = text[i];
    if (u < 0x80) {
      *o++ = static_cast<char>(u);
    } else if (u < 0x800) {
      *o++ = static_cast<char>(0xC0 | (u >> 6));
      *o++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0xD800 || u > 0xDFFF) {
      *o++ = static_cast<char>(0xE0 | (u >> 12));
      *o++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
      const std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string ToWideFrom(const char* charset, std::string_view text) {
  if (IsUtf8Name(charset))
    if (const auto units = Utf16LengthOfUtf8(text)) return DecodeUtf8(text, *units);
  static const char16_t kReplacement = u'\uFFFD';
  const std::string bytes =
      Convert(kUtf16, charset, text,
              std::string_view(reinterpret_cast<const char*>(&kReplacement), sizeof kReplacement),
              [](std::string_view) { return std::size_t{1}; });
  std::u16string result(bytes.size() / 2, u'\0');
  std::memcpy(result.data(), bytes.data(), result.size() * 2);
  return result;
}

std::string FromWideTo(const char* charset, std::u16string_view text) {
  if (IsUtf8Name(charset))
    if (const auto bytes = Utf8LengthOfUtf16(text)) return EncodeUtf8(text, *bytes);
  const std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  return Convert(charset, kUtf16, bytes, "?", [](std::string_view rest) {
    char16_t unit = 0;
    if (rest.size() >= 2) std::memcpy(&unit, rest.data(), 2);
    // An unconvertible character written as a surrogate pair counts once.
    if (unit >= 0xD800 && unit <= 0xDBFF && rest.size() >= 4) {
      char16_t next = 0;
      std::memcpy(&next, rest.data() + 2, 2);
      if (next >= 0xDC00 && next <= 0xDFFF) return std::size_t{4};
    }
    return std::size_t{2};
  });
}

}  // namespace

std::string qor::ThreadCharset() {
  // nl_langinfo reads the calling thread's locale.
  const char* codeset = nl_langinfo(CODESET);
  const std::string name = codeset ? codeset : "";
  if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII")
    return "UTF-8";
  // Opening a converter costs more than a small call's whole conversion:
  // the answer for the thread's last character set is kept.
  thread_local std::string lastName, lastAnswer;
  if (name == lastName && !lastAnswer.empty()) return lastAnswer;
  IconvHolder probe(kUtf16, name.c_str());
  lastName = name;
  lastAnswer = probe.valid() ? name : "UTF-8";
  return lastAnswer;
}

std::u16string qor::ToWide(std::string_view text) { return ToWideFrom(qor::ThreadCharset().c_str(), text); }

std::string qor::FromWide(std::u16string_view text) {
  return FromWideTo(qor::ThreadCharset().c_str(), text);
}

std::u16string qor::ToWideIn(const std::string& charset, std::string_view text) {
  return ToWideFrom(charset.c_str(), text);
}

std::string qor::FromWideIn(const std::string& charset, std::u16string_view text) {
  return FromWideTo(charset.c_str(), text);
}

std::u16string qor::Utf8ToUtf16(std::string_view text) { return ToWideFrom("UTF-8", text); }

std::string qor::Utf16ToUtf8(std::u16string_view text) { return FromWideTo("UTF-8", text); }

std::string qor::LocalFromUtf8(std::string_view utf8) { return LocalFromUtf8(std::string(utf8)); }

std::string qor::LocalFromUtf8(std::string&& utf8) {
  const std::string charset = qor::ThreadCharset();
  // Well-formed UTF-8 read in a UTF-8 locale comes out byte for byte as it went in.
  if (IsUtf8Name(charset.c_str()) && Utf16LengthOfUtf8(utf8)) return std::move(utf8);
  return FromWideTo(charset.c_str(), ToWideFrom("UTF-8", utf8));
}
