/*
 * Runs rule texts through ParsePrivacyRules and checks what comes back: a parsed set of rules, or
 * nothing together with an error that starts with file, line and column. The faulty texts sit in a
 * table and share one test body, while accepted texts are checked field by field. The file name
 * handed to the parser only labels messages and rule positions, so these tests need no file on
 * disk. Loading from a path is tried just for a path that cannot be read.
 */
#include <gtest/gtest.h>

#include "core/PrivacyRules.h"

namespace {

using core::ParsePrivacyRules;
using core::PrivacyAction;

struct BadRules {
  const char* name;
  const char* text;
  const char* error;  // the whole message, or its beginning
};

class PrivacyRulesFaultTest : public ::testing::TestWithParam<BadRules> {};

// Lines and columns count from 1 and point at the word at fault. In "date-shift //dateofbirth
// 30..0d" the selector fills columns 12 to 24, so the range is reported at 26.
TEST_P(PrivacyRulesFaultTest, RefusedWithPlace) {
  std::string error;
  auto rules = ParsePrivacyRules(GetParam().text, "env.rules", error);
  EXPECT_FALSE(rules);
  // Cuts the message to the length of the expected text, so a row may give only the beginning. A
  // message shorter than that still fails, because substr stops at its end.
  EXPECT_EQ(error.substr(0, std::string(GetParam().error).size()), GetParam().error) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PrivacyRulesFaultTest,
    ::testing::Values(
        BadRules{"UnknownAction", "hide //surname", "env.rules:1:1: unknown action \"hide\""},
        BadRules{"UnknownActionIndented", "# people\n\n   blur //surname\n", "env.rules:3:4: unknown action \"blur\""},
        BadRules{"BadXPath", "mask //address/*  //a[", "env.rules:1:19: \"//a[\" is not a valid XPath expression"},
        BadRules{"UnknownFunction", "mask nosuch(//a)", "env.rules:1:6: \"nosuch(//a)\" is not a valid XPath"},
        BadRules{"ValueNotNodes", "mask count(//a)", "env.rules:1:6: \"count(//a)\" gives a value, not elements"},
        BadRules{"UndeclaredPrefix", "mask //s:patient", "env.rules:1:6: the prefix \"s\" of \"//s:patient\" is not declared"},
        BadRules{"UnclosedQuote", "mask //a[.='x]", "env.rules:1:6: a quoted string in the selector is not closed"},
        BadRules{"NoSelector", "keep   # nothing", "env.rules:1:1: keep names no element to apply to"},
        BadRules{"DateShiftNoRange", "date-shift //dateofbirth", "env.rules:1:12: date-shift needs a range of days"},
        BadRules{"DateShiftOnlyRange", "date-shift 0..30d", "env.rules:1:1: date-shift names no element"},
        BadRules{"DateShiftBackwards", "date-shift //dateofbirth 30..0d", "env.rules:1:26: the date-shift range \"30..0d\" starts after it ends"},
        BadRules{"DateShiftNoUnit", "date-shift //dateofbirth 0..30", "env.rules:1:26: date-shift needs a range of days"},
        BadRules{"DateShiftNotNumbers", "date-shift //dateofbirth a..3d", "env.rules:1:26: the date-shift range \"a..3d\" is not two whole numbers"},
        BadRules{"DateShiftTooWide", "date-shift //dateofbirth 0..99999d", "env.rules:1:26: the date-shift range \"0..99999d\" reaches past 36500 days"},
        BadRules{"NamespaceShort", "namespace s", "env.rules:1:1: a namespace line is \"namespace PREFIX URI\""},
        BadRules{"NamespaceTwice", "namespace s urn:a\nnamespace s urn:b", "env.rules:2:11: the prefix \"s\" is declared twice"},
        BadRules{"FaultOnLaterLine", "keep //code\npseudonym //surname\nmask //a[[", "env.rules:3:6: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivacyRulesTest, ReadsRulesCommentsBareNamesAndNamespaces) {
  const char* text =
      "# clinical\n"
      "pseudonym //nhsnumber //patientid          # same input -> same output\n"
      "\n"
      "date-shift dateofbirth -5..30d\n"
      "mask //address/* //p[. = 'a b']\n"
      "namespace s http://tempuri.org/StoreSrv\n"
      "drop //s:notes\n"
      "keep code desc\n";
  std::string error;
  auto rules = ParsePrivacyRules(text, "c.rules", error);
  ASSERT_TRUE(rules) << error;
  // Of the eight lines, the comment, the blank line and the namespace line add no rule, which
  // leaves five in file order.
  ASSERT_EQ(rules->rules.size(), 5u);
  EXPECT_EQ(rules->rules[0].action, PrivacyAction::Pseudonym);
  ASSERT_EQ(rules->rules[0].selectors.size(), 2u);
  EXPECT_EQ(rules->rules[0].selectors[1].xpath, "//patientid");
  // "pseudonym" and a blank take columns 1 to 10, "//nhsnumber" 11 to 21, so the second selector
  // starts at 23.
  EXPECT_EQ(rules->rules[0].selectors[1].column, 23);
  EXPECT_EQ(rules->rules[1].action, PrivacyAction::DateShift);
  // A bare name is stored as a search at any depth, with "//" put in front.
  EXPECT_EQ(rules->rules[1].selectors[0].xpath, "//dateofbirth");
  EXPECT_EQ(rules->rules[1].minDays, -5);
  EXPECT_EQ(rules->rules[1].maxDays, 30);
  EXPECT_EQ(rules->rules[1].where, "c.rules:4");
  // Blanks inside the predicate and its quotes do not end a selector.
  EXPECT_EQ(rules->rules[2].selectors[1].written, "//p[. = 'a b']");
  EXPECT_EQ(rules->rules[3].action, PrivacyAction::Drop);
  EXPECT_EQ(rules->namespaces.at("s"), "http://tempuri.org/StoreSrv");
  EXPECT_EQ(rules->rules[4].selectors[1].xpath, "//desc");
}

TEST(PrivacyRulesTest, EmptyFileHasNoRules) {
  std::string error;
  auto rules = ParsePrivacyRules("# nothing yet\n\n", "e.rules", error);
  // A file without rules is a success with an empty list, distinct from the null result of a
  // fault.
  ASSERT_TRUE(rules) << error;
  EXPECT_TRUE(rules->rules.empty());
}

TEST(PrivacyRulesTest, MissingFileSaysWhich) {
  std::string error;
  EXPECT_FALSE(core::LoadPrivacyRules("/nonexistent/x.rules", error));
  // rfind from position 0 tests for a prefix; the reason that follows is left open.
  EXPECT_EQ(error.rfind("/nonexistent/x.rules: cannot read the privacy rules: ", 0), 0u) << error;
}

}  // namespace
