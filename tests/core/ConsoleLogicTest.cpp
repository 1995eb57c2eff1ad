#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/ConsoleLogic.h"
#include "common/qorCommon.h"

using namespace core;

namespace {

struct ScanCase {
  const char* name;
  std::string templ;
  std::string token;
  std::string lines;  // the grid's lines, CR LF after each
};
class ScanPlaceholdersTest : public testing::TestWithParam<ScanCase> {};
TEST_P(ScanPlaceholdersTest, OneLinePerPlaceholderOpening) {
  EXPECT_EQ(core::ScanPlaceholders(GetParam().templ, GetParam().token), GetParam().lines);
}
INSTANTIATE_TEST_SUITE_P(Cases, ScanPlaceholdersTest,
    testing::Values(
        ScanCase{"InTemplateOrder", "<a><#x></a><b><#y></b>", "T", "x=\r\ny=\r\n"},
        ScanCase{"TokenPrefilledAnyCase", "<t><#Token.VALUE></t><#token.value>", "abc",
                 "Token.VALUE=abc\r\ntoken.value=abc\r\n"},
        ScanCase{"TokenNotSet", "<#token.value>", "Not Set", "token.value=Not Set\r\n"},
        ScanCase{"DuplicateGivesTwoRows", "<#a><#a>", "", "a=\r\na=\r\n"},
        ScanCase{"NoPlaceholder", "<a>b</a>", "", ""},
        ScanCase{"EmptyTemplate", "", "", ""},
        ScanCase{"EmptyName", "<#>", "", "=\r\n"},
        ScanCase{"NoClosingBracket", "x<#abc", "", "=\r\n"},
        // The search resumes right behind "<#": a "<#" inside a name is found again.
        ScanCase{"NestedOpening", "<#a<#b>", "", "a<#b=\r\nb=\r\n"},
        ScanCase{"NameWithEquals", "<#a=b>", "", "a=b=\r\n"},
        ScanCase{"NameReachesNextBracket", "<#a <x>", "", "a <x=\r\n"},
        ScanCase{"TokenWithLineBreak", "<#token.value><#b>", "t1\r\nt2", "token.value=t1\r\nt2\r\nb=\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MarkupCase {
  const char* name;
  std::string value;
  bool markup;
};
class SentAsMarkupTest : public testing::TestWithParam<MarkupCase> {};
TEST_P(SentAsMarkupTest, Flags) { EXPECT_EQ(core::SentAsMarkup(GetParam().value), GetParam().markup); }
INSTANTIATE_TEST_SUITE_P(Cases, SentAsMarkupTest,
    testing::Values(
        MarkupCase{"Plain", "Smith", false},
        MarkupCase{"Empty", "", false},
        MarkupCase{"BareAmpersand", "O'Brien & Sons", true},
        MarkupCase{"LessThan", "<b>x</b>", true},
        MarkupCase{"GreaterThanAlone", "a > b", false},
        MarkupCase{"References", "a &amp; b &#38; &#x26; &lt;&gt;&quot;", false},
        MarkupCase{"BareBesideReference", "&amp; & x", true},
        MarkupCase{"UnendedReference", "&amp", true},
        MarkupCase{"EmptyNumber", "&#;", true},
        MarkupCase{"AmpersandLast", "x&", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct NamesCase {
  const char* name;
  std::string function;
  std::vector<std::string> names;
};
class ParameterNamesTest : public testing::TestWithParam<NamesCase> {};
TEST_P(ParameterNamesTest, NamesACallMayGive) {
  const qor::NameValueList templates(
      "Login=<l><#username><#password></l>\r\nLogout=<o><#token.value></o>\r\n"
      "FindPatient=<f><#token.value><#surname><#surname><#forename></f>\r\nGetTimeoutValue=<g/>\r\n");
  EXPECT_EQ(core::ParameterNames(templates, GetParam().function), GetParam().names);
}
INSTANTIATE_TEST_SUITE_P(Cases, ParameterNamesTest,
    testing::Values(
        NamesCase{"Login", "Login", {"username", "password"}},
        NamesCase{"Logout", "Logout", {"token"}},
        NamesCase{"PlaceholdersOnceThenToken", "FindPatient", {"token.value", "surname", "forename", "token"}},
        NamesCase{"NoPlaceholders", "GetTimeoutValue", {"token"}},
        NamesCase{"NoTemplate", "FindMerge", {"token"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FillCase {
  const char* name;
  std::string templ, user, password, expected;
};
class FillLoginTest : public testing::TestWithParam<FillCase> {};
TEST_P(FillLoginTest, Fills) {
  const auto& p = GetParam();
  EXPECT_EQ(core::FillLogin(p.templ, p.user, p.password), p.expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, FillLoginTest,
    testing::Values(
        FillCase{"Plain", "<u><#username></u><p><#password></p>", "demo", "pw", "<u>demo</u><p>pw</p>"},
        FillCase{"NotTrimmed", "<#username>|<#password>", " a ", " b ", " a | b "},
        FillCase{"EveryOccurrence", "<#username><#username>", "x", "", "xx"},
        FillCase{"MarkupEscaped", "<p><#password></p>", "", "a&b<c>", "<p>a&amp;b&lt;c&gt;</p>"},
        FillCase{"LineBreaksAsReferences", "<#username>", "a\r\nb\rc\nd", "", "a&#13;&#10;b&#13;c&#10;d"},
        // The password pass runs over the user name already filled in.
        FillCase{"UserNameHoldingPasswordPlaceholder", "<#username>", "<#password>", "pw", "&lt;#password&gt;"},
        FillCase{"OtherCaseNotFilled", "<#UserName>", "x", "", "<#UserName>"},
        FillCase{"OtherPlaceholderSentUnchanged", "<#username><#other>", "x", "y", "x<#other>"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgumentLineBreakCase {
  const char* name;
  std::string xml, expected;
};
class EncodeArgumentLineBreaksTest : public testing::TestWithParam<ArgumentLineBreakCase> {};
TEST_P(EncodeArgumentLineBreaksTest, NoLineBreakLeftAndTheMeaningKept) {
  EXPECT_EQ(core::EncodeArgumentLineBreaks(GetParam().xml), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, EncodeArgumentLineBreaksTest,
    testing::Values(
        ArgumentLineBreakCase{"BetweenElements", "<login>\n<u>demo</u>\r\n</login>", "<login>&#10;<u>demo</u>&#13;&#10;</login>"},
        ArgumentLineBreakCase{"InText", "<u>a\rb</u>", "<u>a&#13;b</u>"},
        ArgumentLineBreakCase{"InsideATag", "<u\n  a='x'\r\n/>", "<u   a='x' />"},
        ArgumentLineBreakCase{"InAnAttributeValueWithAngle", "<u a=\"1>\n2\">\n</u>", "<u a=\"1> 2\">&#10;</u>"},
        ArgumentLineBreakCase{"InADeclaration", "<?xml version=\"1.0\"\n?>\n<x/>", "<?xml version=\"1.0\" ?>&#10;<x/>"},
        ArgumentLineBreakCase{"InAComment", "<!-- a\n> b -->\n<x/>", "<!-- a > b -->&#10;<x/>"},
        ArgumentLineBreakCase{"InCData", "<x><![CDATA[a\nb]]>\n</x>", "<x><![CDATA[a]]>&#10;<![CDATA[b]]>&#10;</x>"},
        ArgumentLineBreakCase{"NoneLeavesItAlone", "<x a='1'>t</x>", "<x a='1'>t</x>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FillLogoutTest, FillsOnlyTheExactPlaceholderWithTheTokenAsIs) {
  EXPECT_EQ(core::FillLogout("<t><#token.value></t><#Token.Value>", "a&b"), "<t>a&b</t><#Token.Value>");
  EXPECT_EQ(core::FillLogout("<#token.value>", "Not Set"), "Not Set");
  EXPECT_EQ(core::FillLogout("<#token.value>", "x\r\ny"), "x&#13;&#10;y");
}

TEST(FillGridTest, RowsReplaceInOrderFirstDuplicateWins) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a", "1"}, {"a", "2"}, {"b", "<i>x</i>"}, {"", "E"}, {"c", "l1\nl2"}};
  EXPECT_EQ(core::FillGrid("<#a>,<#a>,<#b>,<#>,<#c>,<#d>", rows), "1,1,<i>x</i>,E,l1&#10;l2,<#d>");
}

TEST(FillGridTest, LaterPassSeesEarlierInsertion) {
  EXPECT_EQ(core::FillGrid("<#a>", {{"a", "<#b>"}, {"b", "B"}}), "B");
}

struct TokenCase {
  const char* name;
  std::string memo, before, after;
};
class CheckSessionTokenTest : public testing::TestWithParam<TokenCase> {};
TEST_P(CheckSessionTokenTest, Decides) {
  EXPECT_EQ(CheckSessionToken(GetParam().memo, GetParam().before), GetParam().after);
}
INSTANTIATE_TEST_SUITE_P(Cases, CheckSessionTokenTest,
    testing::Values(
        TokenCase{"LoginOk", "<login><code>0</code><token>T1</token></login>", "Not Set", "T1"},
        TokenCase{"CodeWithBlanks", "<login><code>\r\n 0 \t</code><token>T</token></login>", "x", "T"},
        TokenCase{"DoubleZero", "<login><code>00</code><token>T</token></login>", "old", "old"},
        TokenCase{"NoTokenElement", "<login><code>0</code></login>", "old", ""},
        TokenCase{"TokenNotTrimmed", "<login><code>0</code><token> T \r\n</token></login>", "", " T \r\n"},
        TokenCase{"LoginFailed", "<login><code>3</code><token>T</token></login>", "Not Set", "Not Set"},
        TokenCase{"LoginNoCode", "<login><token>T</token></login>", "old", "old"},
        TokenCase{"EmptyLoginRunsLogoutTest", "<login></login><logout><code>0</code></logout>", "T", "Not Set"},
        TokenCase{"LoginWinsOverLogout", "<login><code>0</code><token>N</token></login><logout><code>0</code></logout>", "T", "N"},
        TokenCase{"FirstLoginDecides", "<login><code>1</code></login><login><code>0</code><token>N</token></login>", "T", "T"},
        TokenCase{"OtherCaseIgnored", "<Login><code>0</code><token>N</token></Login>", "T", "T"},
        TokenCase{"AttributeIgnored", "<login a=\"1\"><code>0</code><token>N</token></login>", "T", "T"},
        TokenCase{"LogoutOk", "<?xml version=\"1.0\"?><logout><code>0</code></logout>", "T", "Not Set"},
        TokenCase{"LogoutOkWithoutToken", "<logout><code>0</code></logout>", "Not Set", "Not Set"},
        TokenCase{"LogoutFailed", "<logout><code>7</code></logout>", "T", "T"},
        TokenCase{"ErrorDocument", "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Login><code>1009</code><desc>x</desc></Login>", "T", "T"},
        TokenCase{"Blank", "   ", "T", "T"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class ComposeArgumentTest : public testing::Test {
 protected:
  void SetUp() override { qor::InitFunctionList(); }
  qor::NameValueList templates_{
      "Login=<l><u><#username></u><p><#password></p></l>\r\n"
      "Logout=<o><#token.value></o>\r\n"
      "FindPatient=<f><t><#token.value></t><s><#surname></s><s2><#surname></s2><n><#forename></n></f>\r\n"};
};

TEST(FillArgumentTest, PositionChoosesTheInputs) {
  core::ArgumentInputs in{"u<", "p", "TOK", {{"a", "A"}, {"token.value", "G"}}};
  const std::string templ = "<#username>|<#password>|<#token.value>|<#a>";
  EXPECT_EQ(core::FillArgument(templ, 0, in), "u&lt;|p|<#token.value>|<#a>");
  EXPECT_EQ(core::FillArgument(templ, 1, in), "<#username>|<#password>|TOK|<#a>");
  EXPECT_EQ(core::FillArgument(templ, 2, in), "<#username>|<#password>|G|A");
  EXPECT_EQ(core::FillArgument(templ, -1, in), "<#username>|<#password>|G|A");
}

TEST_F(ComposeArgumentTest, LoginTakesTheTwoEdits) {
  EXPECT_EQ(core::ComposeArgument(templates_, "Login", {{"username", "a<b"}, {"password", "p&w"}}),
            "<l><u>a&lt;b</u><p>p&amp;w</p></l>");
  EXPECT_EQ(core::ComposeArgument(templates_, "login", {}), "<l><u></u><p></p></l>");
}

TEST_F(ComposeArgumentTest, LogoutTakesTheToken) {
  EXPECT_EQ(core::ComposeArgument(templates_, "Logout", {}), "<o>Not Set</o>");
  EXPECT_EQ(core::ComposeArgument(templates_, "Logout", {{"token", "T"}}), "<o>T</o>");
}

TEST_F(ComposeArgumentTest, GridRowsFromAssignmentsOrPrefill) {
  EXPECT_EQ(core::ComposeArgument(templates_, "FindPatient", {{"surname", "Smith"}, {"token", "T"}}),
            "<f><t>T</t><s>Smith</s><s2>Smith</s2><n></n></f>");
  EXPECT_EQ(core::ComposeArgument(templates_, "FindPatient", {{"token.value", "X"}, {"forename", "Al"}}),
            "<f><t>X</t><s></s><s2></s2><n>Al</n></f>");
  EXPECT_EQ(core::ComposeArgument(templates_, "FindPatient", {}), "<f><t>Not Set</t><s></s><s2></s2><n></n></f>");
}

TEST_F(ComposeArgumentTest, NoTemplateGivesNothing) {
  EXPECT_EQ(core::ComposeArgument(templates_, "GetTimeoutValue", {{"token", "T"}}), "");
  EXPECT_EQ(core::ComposeArgument(qor::NameValueList{}, "Login", {}), "");
}

}  // namespace

namespace {

// Grid values take an environment's values only where they name them.
struct ExpandRow {
  const char* name;
  std::string value, expanded;
};
void PrintTo(const ExpandRow& row, std::ostream* os) { *os << row.name; }
class ExpandEnvironmentReferencesTest : public testing::TestWithParam<ExpandRow> {};
TEST_P(ExpandEnvironmentReferencesTest, OnlyNamedValues) {
  const std::vector<std::pair<std::string, std::string>> environment{
      {"surname", "Smith"}, {"sur", "S"}, {"ward.no", "7"}, {"username", "demo"}};
  EXPECT_EQ(core::ExpandEnvironmentReferences(GetParam().value, environment), GetParam().expanded);
  EXPECT_EQ(core::ExpandEnvironmentReferences(GetParam().value, {}), GetParam().value);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, ExpandEnvironmentReferencesTest,
    testing::Values(ExpandRow{"Plain", "Walker", "Walker"}, ExpandRow{"Named", "$surname", "Smith"},
                    ExpandRow{"LongestName", "$surnames", "Smiths"}, ExpandRow{"InText", "Mr $surname.", "Mr Smith."},
                    ExpandRow{"Dotted", "ward $ward.no", "ward 7"}, ExpandRow{"Braced", "$env{username}x", "demox"},
                    ExpandRow{"UnknownStays", "$nosuch $env{nosuch} $", "$nosuch $env{nosuch} $"},
                    ExpandRow{"Unclosed", "$env{surname", "$env{surname"}, ExpandRow{"Twice", "$sur$sur", "SS"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
