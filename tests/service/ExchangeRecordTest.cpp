#include <string>

#include <gtest/gtest.h>

#include "service/ExchangeRecord.h"

namespace {

struct MaskRow {
  const char* name;
  std::string (*mask)(std::string_view);
  std::string text, masked;
};
void PrintTo(const MaskRow& row, std::ostream* os) { *os << row.name; }

class MaskTest : public testing::TestWithParam<MaskRow> {};
TEST_P(MaskTest, HidesOnlyTheSecret) { EXPECT_EQ(GetParam().mask(GetParam().text), GetParam().masked); }

INSTANTIATE_TEST_SUITE_P(
    Rows, MaskTest,
    testing::Values(
        MaskRow{"UrlUserAndPassword", qor::MaskUrlCredentials, "http://u:pw@h:8/x?a=b@c", "http://u:********@h:8/x?a=b@c"},
        MaskRow{"UrlUserOnly", qor::MaskUrlCredentials, "http://u@h/x", "http://u@h/x"},
        MaskRow{"UrlAtSignInPassword", qor::MaskUrlCredentials, "https://u:p@w@h/", "https://u:********@h/"},
        MaskRow{"UrlEmptyPassword", qor::MaskUrlCredentials, "http://u:@h/", "http://u:********@h/"},
        MaskRow{"UrlPlain", qor::MaskUrlCredentials, "http://h/x:y@z", "http://h/x:y@z"},
        MaskRow{"NotAUrl", qor::MaskUrlCredentials, "u:p@h", "u:p@h"},
        MaskRow{"EscapedPassword", qor::MaskPasswordElements,
                "<xmlLogin>&lt;login&gt;&lt;username&gt;u&lt;/username&gt;&lt;password&gt;p&amp;w&lt;/password&gt;",
                "<xmlLogin>&lt;login&gt;&lt;username&gt;u&lt;/username&gt;&lt;password&gt;********&lt;/password&gt;"},
        MaskRow{"RawAndAnyCase", qor::MaskPasswordElements, "<PassWord>a</PassWord><password>b</password>",
                "<PassWord>********</PassWord><password>********</password>"},
        MaskRow{"UnclosedLeftAlone", qor::MaskPasswordElements, "<password>abc", "<password>abc"},
        MaskRow{"SpaceBeforeTheMark", qor::MaskPasswordElements, "<password >s</password >",
                "<password >********</password >"},
        MaskRow{"Attributes", qor::MaskPasswordElements, "<password xml:space=\"preserve\" a='>'>s</password>",
                "<password xml:space=\"preserve\" a='>'>********</password>"},
        MaskRow{"Prefixed", qor::MaskPasswordElements, "<x:password>s</x:password>", "<x:password>********</x:password>"},
        MaskRow{"Cdata", qor::MaskPasswordElements, "<password><![CDATA[s</password>]]></password><n>k</n>",
                "<password>********</password><n>k</n>"},
        MaskRow{"EscapedAttributesPrefixAndCdata", qor::MaskPasswordElements,
                "&lt;p:Password xml:space=&quot;preserve&quot;&gt;&lt;![CDATA[s]]&gt;&lt;/p:Password&gt;&lt;u&gt;k",
                "&lt;p:Password xml:space=&quot;preserve&quot;&gt;********&lt;/p:Password&gt;&lt;u&gt;k"},
        MaskRow{"EscapedSpaceBeforeTheMark", qor::MaskPasswordElements, "&lt;password &gt;s&lt;/password&gt;",
                "&lt;password &gt;********&lt;/password&gt;"},
        MaskRow{"OtherNamesKept", qor::MaskPasswordElements,
                "<passage>a</passage><username>b</username><pas>c</pas><token>d</token>",
                "<passage>a</passage><username>b</username><pas>c</pas><token>d</token>"},
        // Every name the environments refuse as a password's is masked too.
        MaskRow{"EveryPasswordSpelling", qor::MaskPasswordElements,
                "<pwd>a</pwd><passwd>b</passwd><OldPassword>c</OldPassword><passphrase>d</passphrase><pass>e</pass>"
                "<client_secret>f</client_secret>",
                "<pwd>********</pwd><passwd>********</passwd><OldPassword>********</OldPassword>"
                "<passphrase>********</passphrase><pass>********</pass><client_secret>********</client_secret>"},
        MaskRow{"EndTagOfItsOwnName", qor::MaskPasswordElements, "<pwd>a</password>b</pwd><n>k</n>",
                "<pwd>********</pwd><n>k</n>"},
        // An argument given escaped (qor-call --xml) travels escaped twice in the body.
        MaskRow{"EscapedTwice", qor::MaskPasswordElements,
                "<xmlLogin>&amp;lt;password&amp;gt;p1&amp;lt;/password&amp;gt;&lt;pwd&gt;p2&lt;/pwd&gt;</xmlLogin>",
                "<xmlLogin>&amp;lt;password&amp;gt;********&amp;lt;/password&amp;gt;&lt;pwd&gt;********&lt;/pwd&gt;</xmlLogin>"},
        MaskRow{"EscapedThreeTimes", qor::MaskPasswordElements, "&amp;amp;lt;passwd&amp;amp;gt;p&amp;amp;lt;/passwd&amp;amp;gt;",
                "&amp;amp;lt;passwd&amp;amp;gt;********&amp;amp;lt;/passwd&amp;amp;gt;"},
        MaskRow{"EmptyElement", qor::MaskPasswordElements, "<password/><n>k</n><password>s</password>",
                "<password/><n>k</n><password>********</password>"},
        MaskRow{"AuthorizationHeaders", qor::MaskAuthorization,
                "POST / HTTP/1.1\r\nAuthorization: Basic dTpw\r\nproxy-authorization: Digest x=1\r\nX: y\r\n\r\n",
                "POST / HTTP/1.1\r\nAuthorization: Basic ********\r\nproxy-authorization: Digest ********\r\nX: y\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
