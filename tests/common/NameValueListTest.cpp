#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/NameValueList.h"

namespace {

struct SplitCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold no blanks or
  // punctuation.
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};
class SplitLinesTest : public testing::TestWithParam<SplitCase> {};
TEST_P(SplitLinesTest, Splits) { EXPECT_EQ(qor::SplitLines(GetParam().text), GetParam().lines); }
INSTANTIATE_TEST_SUITE_P(Cases, SplitLinesTest,
    testing::Values(SplitCase{"CrLf", "a\r\nb", {"a", "b"}},
                    SplitCase{"LoneLf", "a\nb\n", {"a", "b"}},
                    SplitCase{"LoneCr", "a\rb\r", {"a", "b"}},
                    SplitCase{"Mixed", "a\r\rb\n\r\nc", {"a", "", "b", "", "c"}},
                    SplitCase{"FinalLineEndAddsNoLine", "a\r\n", {"a"}},
                    SplitCase{"EmptyLineInMiddleKept", "a\r\n\r\nb", {"a", "", "b"}},
                    SplitCase{"NulEndsText", std::string("a\nb\0c\nd", 7), {"a", "b"}},
                    SplitCase{"Empty", "", {}},
                    SplitCase{"OnlyLineEnd", "\r\n", {""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NameValueListTest, LooksUpByNameIgnoringCaseFirstMatchWins) {
  // The name ends at the first equals sign and keeps its blanks: "Login " is found at 2, not at 0,
  // and "k=a=b" has the value "a=b".
  qor::NameValueList list("Login=first\r\nlogin=second\r\nLogin =blank\r\nnoequals\r\nk=a=b");
  EXPECT_EQ(list.IndexOfName("LOGIN"), 0);
  EXPECT_EQ(list.Value("login"), "first");
  EXPECT_EQ(list.IndexOfName("Login "), 2);
  EXPECT_EQ(list.Value("k"), "a=b");
  EXPECT_EQ(list.IndexOfName("noequals"), -1);
  EXPECT_EQ(list.IndexOfName("missing"), -1);
  EXPECT_EQ(list.Value("missing"), "");
}

TEST(NameValueListTest, NameAndValueOfALine) {
  qor::NameValueList list("=v\r\nname=\r\nplain");
  EXPECT_EQ(list.Name(0), "");
  EXPECT_EQ(list.ValueAt(0), "v");
  EXPECT_EQ(list.Name(1), "name");
  EXPECT_EQ(list.ValueAt(1), "");
  EXPECT_EQ(list.Name(2), "plain");
  EXPECT_EQ(list.ValueAt(2), "");
  EXPECT_EQ(list.IndexOfName(""), 0);
}

TEST(NameValueListTest, TextEndsEveryLineWithCrLf) {
  qor::NameValueList list("a=1\nb=2");
  EXPECT_EQ(list.Text(), "a=1\r\nb=2\r\n");
  // SetText replaces the lines: adding to them would give 4, and counting the final CR LF as a
  // line would give 3.
  list.SetText(list.Text());
  EXPECT_EQ(list.Count(), 2);
}

}  // namespace
