#include "WideText.h"

#include <bit>
#include <cerrno>
#include <cstring>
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

std::u16string ToWideFrom(const char* charset, std::string_view text) {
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
  IconvHolder probe(kUtf16, name.c_str());
  return probe.valid() ? name : "UTF-8";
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
