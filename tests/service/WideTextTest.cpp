#include <clocale>
#include <locale.h>

#include <gtest/gtest.h>

#include "WideText.h"

namespace {

// Switches the calling thread to a locale for the test's duration.
class ThreadLocale final {
 public:
  explicit ThreadLocale(const char* name) : locale_(newlocale(LC_ALL_MASK, name, nullptr)) {
    if (locale_) previous_ = uselocale(locale_);
  }
  ~ThreadLocale() {
    if (locale_) {
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  bool ok() const { return locale_ != nullptr; }

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

struct ToWideRow {
  const char* name;
  std::string bytes;
  std::u16string wide;
};
void PrintTo(const ToWideRow& row, std::ostream* os) { *os << row.name; }

class ToWideTest : public testing::TestWithParam<ToWideRow> {};

TEST_P(ToWideTest, Utf8Locale) {
  ThreadLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  EXPECT_EQ(qor::ThreadCharset(), "UTF-8");
  EXPECT_EQ(qor::ToWide(GetParam().bytes), GetParam().wide);
}

TEST_P(ToWideTest, CLocaleReadsUtf8) {
  ThreadLocale locale("C");
  ASSERT_TRUE(locale.ok());
  EXPECT_EQ(qor::ThreadCharset(), "UTF-8");
  EXPECT_EQ(qor::ToWide(GetParam().bytes), GetParam().wide);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToWideTest,
    testing::Values(ToWideRow{"Empty", "", u""}, ToWideRow{"Ascii", "<a>b</a>", u"<a>b</a>"},
                    ToWideRow{"TwoByte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
                    ToWideRow{"FourByte", "\xF0\x9F\x98\x80", u"\U0001F600"},
                    ToWideRow{"InvalidByteReplaced", "a\xFF" "b", u"a\uFFFDb"},
                    ToWideRow{"CutOffAtEnd", "a\xC3", u"a\uFFFD"},
                    ToWideRow{"EncodedSurrogateRejected", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FromWideRow {
  const char* name;
  std::u16string wide;
  std::string bytes;
};
void PrintTo(const FromWideRow& row, std::ostream* os) { *os << row.name; }

class FromWideTest : public testing::TestWithParam<FromWideRow> {};

TEST_P(FromWideTest, Utf8Locale) {
  ThreadLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  EXPECT_EQ(qor::FromWide(GetParam().wide), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FromWideTest,
    testing::Values(FromWideRow{"Ascii", u"abc", "abc"},
                    FromWideRow{"NonAscii", u"\u00FC\u4E2D", "\xC3\xBC\xE4\xB8\xAD"},
                    FromWideRow{"SurrogatePair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                    FromWideRow{"LoneSurrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"}),
    [](const auto& info) { return std::string(info.param.name); });

// A single-byte locale character set: every byte is a character, and what
// it cannot hold comes back as '?'.
TEST(WideTextCharsetTest, Latin1) {
  EXPECT_EQ(qor::ToWideIn("ISO-8859-1", "caf\xE9\xFF"), u"caf\u00E9\u00FF");
  EXPECT_EQ(qor::FromWideIn("ISO-8859-1", u"caf\u00E9 \u4E2D \U0001F600"), "caf\xE9 ? ?");
}

}  // namespace
