#include <gtest/gtest.h>

#include <string>

#include "common/StringManip.h"

using namespace StringManip;

namespace {

// Shared by the tests of TextBefore and TextAfter, which take the same two arguments but have a
// table each.
struct TwoArgCase {
  const char* name;
  std::string text, separator, expected;
};

class TextBeforeTest : public testing::TestWithParam<TwoArgCase> {};
TEST_P(TextBeforeTest, Cuts) {
  EXPECT_EQ(TextBefore(GetParam().text, GetParam().separator), GetParam().expected);
}
// Without a separator in the text, or with an empty one, the whole text counts as standing before
// it.
INSTANTIATE_TEST_SUITE_P(Cases, TextBeforeTest,
    testing::Values(TwoArgCase{"EmptySeparator", "abc", "", "abc"},
                    TwoArgCase{"LeadingSeparator", "=abc", "=", ""},
                    TwoArgCase{"FirstOfMany", "a=b=c", "=", "a"},
                    TwoArgCase{"Missing", "abc", "x", "abc"},
                    TwoArgCase{"EmptyText", "", "=", ""},
                    TwoArgCase{"LongSeparator", "a<>b<>c", "<>", "a"}),
    [](const auto& info) { return std::string(info.param.name); });

class TextAfterTest : public testing::TestWithParam<TwoArgCase> {};
TEST_P(TextAfterTest, Cuts) {
  EXPECT_EQ(TextAfter(GetParam().text, GetParam().separator), GetParam().expected);
}
// The counterpart of TextBefore: a missing or empty separator leaves nothing after it, so the
// result is empty and not the whole text. Only the first separator cuts, so "a=b=c" gives "b=c".
INSTANTIATE_TEST_SUITE_P(Cases, TextAfterTest,
    testing::Values(TwoArgCase{"EmptySeparator", "abc", "", ""},
                    TwoArgCase{"KeepsLaterSeparators", "a=b=c", "=", "b=c"},
                    TwoArgCase{"Missing", "abc", "x", ""},
                    TwoArgCase{"AtEnd", "abc=", "=", ""},
                    TwoArgCase{"LongSeparator", "a<>b<>c", "<>", "b<>c"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BetweenCase {
  const char* name;
  std::string text, start, end, expected;
};
class TextBetweenTest : public testing::TestWithParam<BetweenCase> {};
TEST_P(TextBetweenTest, Extracts) {
  const auto& p = GetParam();
  EXPECT_EQ(TextBetween(p.text, p.start, p.end), p.expected);
}
// The end mark is looked for after the start mark: in "</a>x<a>1</a>" the one at offset 0 is
// passed over and the result is "1". A missing end mark gives the rest of the text, a missing
// start mark gives nothing.
INSTANTIATE_TEST_SUITE_P(Cases, TextBetweenTest,
    testing::Values(BetweenCase{"FirstPair", "<a>1</a><a>2</a>", "<a>", "</a>", "1"},
                    BetweenCase{"StartMissing", "<a>1</a><a>2</a>", "<b>", "</b>", ""},
                    BetweenCase{"EndMissing", "x<a>1", "<a>", "</a>", "1"},
                    BetweenCase{"EarlierEndIgnored", "</a>x<a>1</a>", "<a>", "</a>", "1"},
                    BetweenCase{"CaseCounts", "<A>1</A>", "<a>", "</a>", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplaceCase {
  const char* name;
  std::string text, find, replacement, expected;
};
class ReplaceAllTest : public testing::TestWithParam<ReplaceCase> {};
TEST_P(ReplaceAllTest, ReplacesOnePass) {
  const auto& p = GetParam();
  EXPECT_EQ(ReplaceAll(p.text, p.find, p.replacement), p.expected);
}
// The search goes on behind each replaced piece and does not look at the new text again. With "aa"
// to "b", "aaa" becomes "b" plus the "a" left over. With "> " to ">", "a>  b" loses one of its two
// blanks, although the result holds "> " once more. This is also why replacing "a" by "aa" comes
// to an end. An empty find text changes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ReplaceAllTest,
    testing::Values(ReplaceCase{"NoOverlap", "aaa", "aa", "b", "ba"},
                    ReplaceCase{"NotFound", "abc", "x", "y", "abc"},
                    ReplaceCase{"FindLongerThanText", "ab", "abc", "y", "ab"},
                    ReplaceCase{"OnePassOnly", "a>  b", "> ", ">", "a> b"},
                    ReplaceCase{"ReplacementContainsFind", "xax", "a", "aa", "xaax"},
                    ReplaceCase{"EmptyFind", "abc", "", "z", "abc"},
                    ReplaceCase{"EmptyText", "", "a", "b", ""},
                    ReplaceCase{"PartialMatchAtEnd", "abab", "abc", "z", "abab"},
                    ReplaceCase{"EveryOccurrence", "<#a>x<#a>", "<#a>", "1", "1x1"},
                    ReplaceCase{"CaseCounts", "<#A>", "<#a>", "1", "<#A>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoveCharsTest, RemovesEveryMemberOfTheSetInAnyOrder) {
  const std::string text = "a\tb\r\nc\n\rd";
  EXPECT_EQ(RemoveChars(text, "\t\r\n"), "abcd");
  // The second argument is a set of characters, not a sequence, so its order must not matter.
  EXPECT_EQ(RemoveChars(text, "\n\r\t"), "abcd");
  EXPECT_EQ(RemoveChars(text, ""), text);
  EXPECT_EQ(RemoveChars("", "ab"), "");
}

TEST(RemoveCharTest, IsCaseSensitive) {
  EXPECT_EQ(RemoveChar("Aa", 'a'), "A");
  EXPECT_EQ(RemoveChars("Aa", "a"), "A");
  EXPECT_EQ(RemoveChar("", 'a'), "");
  // The length is given because a string built from the plain literal would end before the NUL.
  EXPECT_EQ(RemoveChar(std::string("a\0b", 3), '\0'), "ab");
}

struct FieldCase {
  const char* name;
  std::string text;
  char separator;
  // Counts from 1; zero, negative numbers and numbers past the last field give an empty text.
  int field;
  std::string expected;
};
class ExtractFieldTest : public testing::TestWithParam<FieldCase> {};
TEST_P(ExtractFieldTest, Extracts) {
  const auto& p = GetParam();
  EXPECT_EQ(ExtractField(p.text, p.separator, p.field), p.expected);
}
// A NUL separator gives an empty text even for field 1, although a separator that is merely absent
// gives the whole text there. In the last case the STX belongs to field 1 and the ETX stays at the
// end of field 3, so taking off the ETX is left to the caller.
INSTANTIATE_TEST_SUITE_P(Cases, ExtractFieldTest,
    testing::Values(FieldCase{"First", "a,b,,d", ',', 1, "a"},
                    FieldCase{"Second", "a,b,,d", ',', 2, "b"},
                    FieldCase{"EmptyMiddle", "a,b,,d", ',', 3, ""},
                    FieldCase{"Last", "a,b,,d", ',', 4, "d"},
                    FieldCase{"PastEnd", "a,b,,d", ',', 5, ""},
                    FieldCase{"Zero", "a,b,,d", ',', 0, ""},
                    FieldCase{"Negative", "a,b,,d", ',', -1, ""},
                    FieldCase{"NoSeparatorWhole", "abc", ',', 1, "abc"},
                    FieldCase{"NoSeparatorSecond", "abc", ',', 2, ""},
                    FieldCase{"TrailingSeparator", "a,b,", ',', 3, ""},
                    FieldCase{"NulSeparatorFirst", "a,b", '\0', 1, ""},
                    FieldCase{"NulSeparatorSecond", "a,b", '\0', 2, ""},
                    FieldCase{"EmptyText", "", ',', 1, ""},
                    FieldCase{"ReplyData", "\x02" "000001\x1CLogin\x1C<x/>\x03", '\x1C', 3, "<x/>\x03"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimTest, RemovesControlCharactersAndBlanksAtBothEndsOnly) {
  // The leading NUL makes the explicit length necessary. Four characters stand before the "a", and
  // the blank between "a" and "b" stays.
  EXPECT_EQ(Trim(std::string("\0 \t a b \r\n\x1f", 10)), "a b");
  EXPECT_EQ(Trim("   "), "");
  // Where char is signed, 0x80 is a negative number; a plain comparison with the blank would then
  // trim it like a control character.
  EXPECT_EQ(Trim("\x80x\x80"), "\x80x\x80");
  // The view trims alike and points into the text.
  const std::string text("\0 \t a b \r\n\x1f", 10);
  EXPECT_EQ(TrimView(text), "a b");
  // The same address, 4 characters in, shows that nothing was copied; such a view is good only
  // while the text lives.
  EXPECT_EQ(TrimView(text).data(), text.data() + 4);
  EXPECT_EQ(TrimView("   "), "");
}

}  // namespace
