#include <clocale>
#include <locale.h>

#include <gtest/gtest.h>

#include "service/WideText.h"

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

// The direct UTF-8 paths must give exactly what iconv gives, bad bytes
// included. "ISO-10646/UTF8/" is glibc's own name for UTF-8: it names the same
// character set but always goes through iconv, so it serves as the reference.
constexpr const char* kIconvUtf8 = "ISO-10646/UTF8/";

struct BytesRow {
  const char* name;
  std::string bytes;
};
void PrintTo(const BytesRow& row, std::ostream* os) { *os << row.name; }

class DirectUtf8Test : public testing::TestWithParam<BytesRow> {};

TEST_P(DirectUtf8Test, ToWideMatchesIconv) {
  const std::string& bytes = GetParam().bytes;
  EXPECT_EQ(qor::Utf8ToUtf16(bytes), qor::ToWideIn(kIconvUtf8, bytes));
}

TEST_P(DirectUtf8Test, LocalFromUtf8MatchesTheTwoSteps) {
  for (const char* name : {"C.UTF-8", "C"}) {
    ThreadLocale locale(name);
    ASSERT_TRUE(locale.ok());
    const std::string& bytes = GetParam().bytes;
    const std::string expected = qor::FromWideIn(kIconvUtf8, qor::ToWideIn(kIconvUtf8, bytes));
    EXPECT_EQ(qor::LocalFromUtf8(std::string_view(bytes)), expected) << name;
    EXPECT_EQ(qor::LocalFromUtf8(std::string(bytes)), expected) << name;
  }
}

TEST_P(DirectUtf8Test, FromWideMatchesIconv) {
  const std::u16string wide = qor::ToWideIn(kIconvUtf8, GetParam().bytes);
  EXPECT_EQ(qor::Utf16ToUtf8(wide), qor::FromWideIn(kIconvUtf8, wide));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DirectUtf8Test,
    testing::Values(BytesRow{"Empty", ""}, BytesRow{"AsciiLongerThanAWord", "<a>0123456789abcdef</a>"},
                    BytesRow{"EveryLength", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z"},
                    BytesRow{"Bom", "\xEF\xBB\xBF<a/>"},
                    BytesRow{"Limits", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
                    BytesRow{"InvalidByte", "a\xFF" "b"}, BytesRow{"LoneContinuation", "a\x80" "b"},
                    BytesRow{"OverlongTwo", "\xC0\xAF"}, BytesRow{"OverlongThree", "\xE0\x80\xAF"},
                    BytesRow{"OverlongFour", "\xF0\x80\x80\xAF"},
                    BytesRow{"EncodedSurrogate", "\xED\xA0\x80"},
                    BytesRow{"AboveMaximum", "\xF4\x90\x80\x80"}, BytesRow{"FiveByteLead", "\xF8\x88\x80\x80\x80"},
                    BytesRow{"CutOffTwo", "a\xC3"}, BytesRow{"CutOffThree", "a\xE4\xB8"},
                    BytesRow{"CutOffFour", "\xF0\x9F\x98"}, BytesRow{"CutInside", "\xE4\xB8z\xF0\x9F"},
                    BytesRow{"InvalidAfterLongAscii", std::string(100, 'x') + "\xFE" + std::string(9, 'y')}),
    [](const auto& info) { return std::string(info.param.name); });

// Mixed random bytes, a seeded table of many more cases than the rows above.
TEST(DirectUtf8RandomTest, MatchesIconv) {
  unsigned state = 12345;
  const auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
  const unsigned char pieces[][4] = {{'a'}, {0xC3, 0xA9}, {0xE4, 0xB8, 0xAD}, {0xF0, 0x9F, 0x98, 0x80},
                                     {0x80}, {0xFF}, {0xED, 0xA0}, {0xF4, 0x90}};
  const int lengths[] = {1, 2, 3, 4, 1, 1, 2, 2};
  for (int round = 0; round < 500; ++round) {
    std::string bytes;
    const int count = static_cast<int>(next() % 40);
    for (int i = 0; i < count; ++i) {
      const unsigned k = next() % 8;
      bytes.append(reinterpret_cast<const char*>(pieces[k]), static_cast<std::size_t>(lengths[k]));
    }
    ASSERT_EQ(qor::Utf8ToUtf16(bytes), qor::ToWideIn(kIconvUtf8, bytes)) << round;
    std::u16string wide = qor::ToWideIn(kIconvUtf8, bytes);
    if (next() % 3 == 0) wide.push_back(static_cast<char16_t>(0xD800 + next() % 0x800));
    ASSERT_EQ(qor::Utf16ToUtf8(wide), qor::FromWideIn(kIconvUtf8, wide)) << round;
  }
}

}  // namespace
