/*
 * Tests the SOAP client by its requests, its reading of replies and its error texts. Most tests
 * start a local TestServer with one canned reply, call a proxy bound to its address, and compare
 * the request received or the result returned. Others hand reply text straight to StoreSrvSoap.
 * Answer, Fault and Envelope build the replies, and tables of rows feed the parameterized suites;
 * the ReplyRows table serves both the one-call tests and the test that reads replies in sequence.
 * The large-reply suites check that a call and a direct read of the same bytes agree. The locale
 * suite must install its locale on the test thread before it reads.
 */
#include <locale.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <functional>
#include <random>
#include <tuple>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "tests/support/ErrorOf.h"
#include "tests/service/OperationTable.h"
#include "common/QorError.h"
#include "service/ServiceAccess.h"
#include "tests/support/SoapText.h"
#include "tests/support/TestServer.h"
#include "service/WideText.h"
#include "service/qorstore2.h"
#include "common/StringManip.h"

namespace {

using qortest::ErrorOf;


constexpr auto& Envelope = qortest::SoapEnvelope;
// The content is pasted in as markup, so a caller that means text must escape it first. The
// urn:svc default namespace reappears in the error texts that quote this element.
std::string Answer(std::string_view answerElementContent) {
  return Envelope("<soap:Body><LoginResponse xmlns=\"urn:svc\">" + std::string(answerElementContent) +
                  "</LoginResponse></soap:Body>");
}

// --- Factory -----------------------------------------------------------------

TEST(NewStoreSrvProxyTest, EmptyAddressBindsDefaultUrl) {
  EXPECT_EQ(NewStoreSrvProxy("")->Url(), qor::DefaultServiceUrl());
}

// The lambda holds nothing but the construction of the proxy, so the error must come from checking
// the address and not from a later call.
TEST(NewStoreSrvProxyTest, BadAddressesFailBeforeAnyNetworkAccess) {
  // Declaring the loop variable as std::string turns each literal into a string, which the
  // concatenation in the expected message needs.
  for (const std::string address : {"ftp://host/x", "not a url", "mailto:a@b"})
    EXPECT_EQ(ErrorOf([&] { NewStoreSrvProxy(address); }),
              "Invalid url '" + address + "' - only supports 'http' and 'https' schemes");
}

TEST(NewStoreSrvProxyTest, RegisteredBindingDescription) {
  const qor::TBindingDescription* binding = qor::StoreSrvSoapBinding();
  // A fatal check, because the lines below dereference the pointer.
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->Interface, "StoreSrvSoap");
  EXPECT_EQ(binding->InterfaceId, "{B6253757-581A-6A0E-32D7-C7D83A1B3006}");
  EXPECT_EQ(binding->Namespace, qor::ServiceNamespace());
  EXPECT_EQ(binding->Encoding, "utf-8");
  // The binding keeps the placeholder as it is; OperationRequestTest checks that the header sent
  // has the operation name in its place.
  EXPECT_EQ(binding->SoapAction, qor::ServiceNamespace() + "/%operationName%");
}

// --- The request of every operation -------------------------------------------


std::string ExpectedRequest(const std::string& op, const std::string& param, const std::string& content) {
  // The body is compared byte for byte, so an empty argument must be expected in the short form:
  // xmlLogin with no content gives <xmlLogin/>, not a start and end tag.
  const std::string paramElement =
      content.empty() ? "<" + param + "/>" : "<" + param + ">" + content + "</" + param + ">";
  // The line break after the declaration and the order of the three namespace declarations are
  // part of the comparison. The operation element declares the service namespace as its default,
  // and the parameter element inherits it.
  return std::string("<?xml version=\"1.0\"?>\n") +
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<SOAP-ENV:Body><" + op + " xmlns=\"" + qor::ServiceNamespace() + "\">" + paramElement + "</" + op +
         "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The parameter is an index into kOperations, which the test body and the name generator both look
// up.
class OperationRequestTest : public testing::TestWithParam<int> {};

TEST_P(OperationRequestTest, ServerReceivesDocumentAndSoapAction) {
  const OperationRow& row = kOperations[GetParam()];
  // Both tables must list the same number of operations. The range in the instantiation below is a
  // separate constant, so a new operation needs a row in kOperations and a larger range, or its
  // row is not run.
  ASSERT_EQ(qor::StoreSrvOperations.size(), std::size(kOperations));
  qortest::TestServer server;
  // Every operation gets the same LoginResponse with a child named R, so the test also shows that
  // the answer's name need not match the operation called.
  server.Respond("/svc", {200, {}, Answer("<R>done</R>")});
  auto proxy = NewStoreSrvProxy(server.Url("/svc"));
  const auto op = qor::FindStoreSrvOperation(row.operation);
  // Fatal, since dereferencing an empty optional below would be undefined.
  ASSERT_TRUE(op.has_value());
  // The argument is XML passed as text. It must arrive escaped inside the parameter element, as
  // the body check below expects: <q> becomes &lt;q&gt;.
  EXPECT_EQ(proxy->Call(*op, u"<q>1</q>"), u"done");

  const qortest::Request request = server.LastRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/svc");
  // The double quotes belong to the header value itself.
  EXPECT_EQ(request.Header("SOAPAction"), "\"" + qor::ServiceNamespace() + "/" + row.operation + "\"");
  EXPECT_EQ(request.Header("Content-Type"), "text/xml");
  EXPECT_EQ(request.body, ExpectedRequest(row.operation, row.parameter, "&lt;q&gt;1&lt;/q&gt;"));
}

// Range excludes its end, so the indices are 0 to 26. The operation name becomes the test name
// suffix, so it has to be unique and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(All27, OperationRequestTest, testing::Range(0, 27),
                         [](const auto& info) { return std::string(kOperations[info.param].operation); });

TEST(NamedOperationTest, EBizCountKeepsItsLowerCaseName) {
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, Answer("<R>3</R>")});
  // Goes through the named method instead of the general Call, so it covers the method's own
  // choice of operation and parameter name.
  EXPECT_EQ(NewStoreSrvProxy(server.Url("/svc"))->eBizCount(u"<c/>"), u"3");
  const qortest::Request request = server.LastRequest();
  EXPECT_EQ(request.Header("SOAPAction"), "\"" + qor::ServiceNamespace() + "/eBizCount\"");
  // Searches for the operation tag directly followed by the parameter tag, which fixes the
  // spelling and letter case of both names.
  EXPECT_NE(request.body.find("<eBizCount xmlns=\"" + qor::ServiceNamespace() + "\"><streBizCountXML>"), std::string::npos);
}

// --- Argument text on the wire ------------------------------------------------

struct ArgumentRow {
  // Also the suffix of the test's name, so it must be unique among the rows and made of letters,
  // digits or underscores.
  const char* name;
  std::u16string argument;
  std::string onWire;  // content of the parameter element
};
// GoogleTest finds this overload by argument type and prints the row's name in place of a dump of
// the struct's bytes.
void PrintTo(const ArgumentRow& row, std::ostream* os) { *os << row.name; }

class ArgumentTest : public testing::TestWithParam<ArgumentRow> {};

TEST_P(ArgumentTest, EscapedAndReadBackExactly) {
  const ArgumentRow& row = GetParam();
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, Answer("<R>x</R>")});
  NewStoreSrvProxy(server.Url("/svc"))->Call(qor::TStoreSrvOperation::Login, row.argument);
  const std::string body = server.LastRequest().body;
  // Checks the exact escaped form first; the parse further down then checks that this form carries
  // the argument without loss.
  EXPECT_EQ(body, ExpectedRequest("Login", "xmlLogin", row.onWire));
  EXPECT_FALSE(body.starts_with("\xEF\xBB\xBF"));

  // The service's parser gives back exactly the argument.
  xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  // Steps from Envelope to Body to Login to the parameter. Taking the first child each time works
  // because the request has no white space between elements; an indented request would put text
  // nodes in the way.
  xmlNode* param = xmlDocGetRootElement(doc)->children->children->children;
  ASSERT_NE(param, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(param->name), "xmlLogin");
  // The parameter element must carry no attributes and no namespace declarations of its own.
  EXPECT_EQ(param->properties, nullptr);
  EXPECT_EQ(param->nsDef, nullptr);
  // libxml2 returns a newly allocated string here, which must be released with xmlFree, apart from
  // the document.
  xmlChar* text = xmlNodeGetContent(param);
  EXPECT_EQ(qor::Utf8ToUtf16(reinterpret_cast<const char*>(text)), row.argument);
  xmlFree(text);
  xmlFreeDoc(doc);
}

// The CarriageReturn row sends CR as &#13; because an XML parser turns a literal CR LF into a
// single LF, and the argument would come back shorter. Quotes stay as they are, since they need no
// escaping in element content. In Markup the argument's own &amp; becomes &amp;amp;, so one round
// of parsing restores it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ArgumentTest,
    testing::Values(ArgumentRow{"Empty", u"", ""},
                    ArgumentRow{"Markup", u"<a x=\"1\">&amp; b</a>", "&lt;a x=\"1\"&gt;&amp;amp; b&lt;/a&gt;"},
                    ArgumentRow{"Quotes", u"'\"", "'\""},
                    ArgumentRow{"NonAscii", u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
                    ArgumentRow{"CarriageReturn", u"a\r\nb", "a&#13;\nb"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reading replies ------------------------------------------------------------

struct ReplyRow {
  // Names the test, so it must be unique and usable in an identifier.
  const char* name;
  int status;
  // May contain {SECRET}, which ReplyTest replaces with the path of its secret file before serving
  // the body.
  std::string body;
  // Chooses whether expected is compared with the error message or with the result.
  bool fails;
  // May contain {URL}, which stands for the test server's address and is filled in once the server
  // is running.
  std::string expected;  // UTF-8 result, or the message
};
void PrintTo(const ReplyRow& row, std::ostream* os) { *os << row.name; }

// The suite keeps one file with a known text on disk while its rows run. Rows whose document type
// points at that file can then show that its text does not reach the caller.
class ReplyTest : public testing::TestWithParam<ReplyRow> {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running at the same time from sharing or
    // deleting each other's file.
    secretFile_ = std::filesystem::temp_directory_path() / ("qor-secret-" + std::to_string(::getpid()));
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before the first row runs.
    std::ofstream(secretFile_) << "TOP-SECRET";
  }
  static void TearDownTestSuite() { std::filesystem::remove(secretFile_); }
  static std::filesystem::path secretFile_;
};
std::filesystem::path ReplyTest::secretFile_;

TEST_P(ReplyTest, Call) {
  const ReplyRow& row = GetParam();
  qortest::TestServer server;
  const std::string body = StringManip::ReplaceAll(row.body, "{SECRET}", secretFile_.string());
  server.Respond("/svc", {row.status, {}, body});
  auto proxy = NewStoreSrvProxy(server.Url("/svc"));
  // The marker tells "nothing was thrown" from "thrown with an empty message"; the
  // FaultWithoutString row expects exactly such an empty message.
  std::string result, error = "<no error>";
  try {
    result = qor::Utf16ToUtf8(proxy->Call(qor::TStoreSrvOperation::Login, u"<x/>"));
  } catch (const qor::QorError& e) {
    error = e.what();
  }
  // Replaced here and not in the table because the address exists only after this test's server
  // has started.
  const std::string expected = StringManip::ReplaceAll(row.expected, "{URL}", server.Url("/svc"));
  if (row.fails) {
    EXPECT_EQ(error, expected);
  } else {
    EXPECT_EQ(error, "<no error>");
    EXPECT_EQ(result, expected);
  }
  // Checked for every row, on success and failure alike, because file content could leak through
  // the error text as well as through the result.
  EXPECT_EQ(result.find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(error.find("TOP-SECRET"), std::string::npos);
}

// The inner text is pasted as markup, so the rows decide which fault children exist and how their
// names are spelled.
std::string Fault(std::string_view inner) { return Envelope("<soap:Body><soap:Fault>" + std::string(inner) + "</soap:Fault></soap:Body>"); }

// 1,048,576 characters, used to check that a long fault string becomes the error message uncut.
const std::string kBigFault(1024 * 1024, 'f');

std::string Utf16Body(const std::string& utf8) {
  // The byte-order mark is stored in the machine's own byte order, like the units after it, so it
  // tells the parser how to read them.
  const std::u16string wide = u"\uFEFF" + qor::Utf8ToUtf16(utf8);
  // The size counts 16-bit units, hence twice as many bytes.
  return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
}

// The rows fix how the result element is chosen. A single child is taken whatever its name. Among
// several, the first one named result or return in any letter case wins: with <a>, <RETURN>z and
// <Result>w the answer is z. Without such a name the call fails and quotes the answer element. An
// empty or absent Body gives an empty result, while an envelope with nothing in it is an error. A
// fault becomes an error under status 200 as well as 500.
std::vector<ReplyRow> ReplyRows() {
  // In EntityExpansionBomb six levels each name the one below 16 times, so one &g; stands for 16^6
  // = 16,777,216 copies of the first entity; the parser's own error is expected there, not the
  // document type message. In Utf8BomWithLatin1Declaration the bytes C3 A9 are read as two Latin-1
  // characters and come back as C3 83 C2 A9. Truncated stops after 60 bytes, inside the Envelope
  // start tag. An element result comes back as markup, with CDATA markers kept.
  return {

        ReplyRow{"ResultText", 200, Answer("<LoginResult>&lt;ok/&gt;</LoginResult>"), false, "<ok/>"},
        ReplyRow{"SingleChildOfAnyName", 200, Answer("<Whatever>abc</Whatever>"), false, "abc"},
        ReplyRow{"ResultAmongOthers", 200, Answer("<Other>x</Other><result>y</result>"), false, "y"},
        ReplyRow{"ReturnAmongOthers", 200, Answer("<a>x</a><RETURN>z</RETURN><Result>w</Result>"), false, "z"},
        ReplyRow{"TwoChildrenNoResult", 200, Answer("<a>x</a><b>y</b>"), true,
                 "SOAP Response Packet: result element expected, received \"<LoginResponse xmlns=\"urn:svc\"><a>x</a><b>y</b></LoginResponse>\""},
        ReplyRow{"AnswerWithoutChildElement", 200, Answer("text"), true,
                 "SOAP Response Packet: result element expected, received \"<LoginResponse xmlns=\"urn:svc\">text</LoginResponse>\""},
        ReplyRow{"ResultMarkup", 200, Answer("<Result><a x=\"1\">t</a><b/></Result>"), false, "<a x=\"1\">t</a><b/>"},
        ReplyRow{"ResultCData", 200, Answer("<Result><![CDATA[<x>&</x>]]></Result>"), false, "<![CDATA[<x>&</x>]]>"},
        ReplyRow{"ResultReferencesResolved", 200, Answer("<Result>&lt;a&gt; &amp; &#233;&#x4E2D;</Result>"), false, "<a> & \xC3\xA9\xE4\xB8\xAD"},
        ReplyRow{"EmptyResultElement", 200, Answer("<Result/>"), false, ""},
        ReplyRow{"EmptyBody", 200, Envelope("<soap:Body/>"), false, ""},
        ReplyRow{"BodyWithOnlyComment", 200, Envelope("<soap:Body><!-- nothing --></soap:Body>"), false, ""},
        ReplyRow{"NoBody", 200, Envelope("<soap:Header/>"), false, ""},
        ReplyRow{"Indented", 200,
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                 "  <soap:Body>\n    <LoginResponse>\n      <LoginResult>ok</LoginResult>\n    </LoginResponse>\n  </soap:Body>\n</soap:Envelope>\n",
                 false, "ok"},
        ReplyRow{"Utf16WithBom", 200, Utf16Body(Answer("<R>\xC3\xA9</R>")), false, "\xC3\xA9"},
        ReplyRow{"Latin1Declared", 200, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + Answer("<R>\xE9</R>"), false, "\xC3\xA9"},
        // A UTF-8 byte-order mark before a declaration of ISO-8859-1: the
        // declaration wins, as libxml2 reads it (docs/console.md says so).
        ReplyRow{"Utf8BomWithLatin1Declaration", 200,
                 "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + Answer("<R>\xC3\xA9</R>"), false,
                 "\xC3\x83\xC2\xA9"},
        ReplyRow{"Fault", 500, Fault("<faultcode>soap:Server</faultcode><faultstring>Bad token</faultstring><detail><d>1</d></detail>"), true, "Bad token"},
        ReplyRow{"FaultOn200", 200, Fault("<faultstring>Also bad</faultstring>"), true, "Also bad"},
        ReplyRow{"FaultChildrenAnyCase", 500, Fault("<FAULTSTRING>Loud</FAULTSTRING>"), true, "Loud"},
        ReplyRow{"FaultWithoutString", 500, Fault("<faultcode>soap:Server</faultcode>"), true, ""},
        ReplyRow{"FaultStringOfOneMegabyte", 500, Fault("<faultstring>" + kBigFault + "</faultstring>"), true, kBigFault},
        ReplyRow{"NotXml", 200, "hello", true, "Start tag expected, '<' not found"},
        ReplyRow{"Truncated", 200, Answer("<R>ok</R>").substr(0, 60), true, "Couldn't find end of Start Tag Envelope line 1"},
        ReplyRow{"EmptyReply", 200, "", true, "Document is empty"},
        ReplyRow{"OtherEnvelopeNamespace", 200,
                 "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body/></e:Envelope>", true,
                 "DocumentElement http://schemas.xmlsoap.org/soap/envelope/:Envelope expected, http://www.w3.org/2003/05/soap-envelope:Envelope found"},
        ReplyRow{"EnvelopeWithoutNamespace", 200, "<Envelope><Body/></Envelope>", true,
                 "DocumentElement http://schemas.xmlsoap.org/soap/envelope/:Envelope expected, :Envelope found"},
        ReplyRow{"OtherRoot", 200, "<html><body/></html>", true,
                 "DocumentElement http://schemas.xmlsoap.org/soap/envelope/:Envelope expected, :html found"},
        ReplyRow{"EmptyEnvelope", 200, Envelope("\n  \n"), true, "Invalid SOAP request"},
        ReplyRow{"TwoBodies", 200, Envelope("<soap:Body><A><R>1</R></A></soap:Body><soap:Body/>"), true, "Invalid SOAP response"},
        ReplyRow{"TwoHeaders", 200, Envelope("<soap:Header/><soap:Header/><soap:Body/>"), true, "Invalid SOAP response"},
        ReplyRow{"MustUnderstandOne", 200, Envelope("<soap:Header><Auth soap:mustUnderstand=\"1\"/></soap:Header><soap:Body/>"), true,
                 "Soap header Auth with attribute 'mustUnderstand' set to true was not handled"},
        ReplyRow{"MustUnderstandTrueAnyCase", 200, Envelope("<soap:Header><h:Seq xmlns:h=\"urn:h\" soap:mustUnderstand=\"TRUE\"/></soap:Header><soap:Body/>"), true,
                 "Soap header Seq with attribute 'mustUnderstand' set to true was not handled"},
        ReplyRow{"MustUnderstandLowerCaseTrue", 200, Envelope("<soap:Header><Auth soap:mustUnderstand=\"true\"/></soap:Header><soap:Body/>"), true,
                 "Soap header Auth with attribute 'mustUnderstand' set to true was not handled"},
        ReplyRow{"MustUnderstandHeaderAfterBody", 200, Envelope("<soap:Body><A><R>ok</R></A></soap:Body><soap:Header><Auth soap:mustUnderstand=\"1\"/></soap:Header>"), true,
                 "Soap header Auth with attribute 'mustUnderstand' set to true was not handled"},
        ReplyRow{"MustUnderstandZeroIgnored", 200, Envelope("<soap:Header><Auth soap:mustUnderstand=\"0\"/></soap:Header><soap:Body><A><R>ok</R></A></soap:Body>"), false, "ok"},
        ReplyRow{"ExternalEntityNotRead", 200,
                 "<!DOCTYPE soap:Envelope [<!ENTITY xxe SYSTEM \"file://{SECRET}\">]>" + Answer("<R>&xxe;</R>"), true,
                 "A SOAP message must not contain a document type declaration"},
        ReplyRow{"ExternalDtdNotRead", 200,
                 "<!DOCTYPE soap:Envelope SYSTEM \"file://{SECRET}\">" + Answer("<R>ok</R>"), true,
                 "A SOAP message must not contain a document type declaration"},
        ReplyRow{"EntityExpansionBomb", 200,
                 "<!DOCTYPE soap:Envelope [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
                 "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                 "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                 "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>" +
                     Answer("<R>&g;&g;&g;&g;&g;&g;&g;&g;</R>"),
                 true, "Detected an entity reference loop"},
        ReplyRow{"UndeclaredPrefixOnAnswer", 200,
                 Envelope("<soap:Body><m:R><m:RResult>ok</m:RResult></m:R></soap:Body>"), true,
                 "Namespace prefix m on R is not defined"},
        ReplyRow{"UndeclaredPrefixOnFault", 200,
                 Envelope("<soap:Body><x:Fault><faultstring>boom</faultstring></x:Fault></soap:Body>"), true,
                 "Namespace prefix x on Fault is not defined"},
        ReplyRow{"UndeclaredPrefixOnResult", 200, Answer("<LoginResult>a<q:b/>c</LoginResult>"), true,
                 "Namespace prefix q on b is not defined"},
        ReplyRow{"UndeclaredPrefixOnAttribute", 200, Answer("<LoginResult p:a=\"1\">ok</LoginResult>"), true,
                 "Namespace prefix p for a on LoginResult is not defined"},
        ReplyRow{"UndeclaredEnvelopePrefix", 200,
                 "<soap:Envelope><soap:Body><A><R>ok</R></A></soap:Body></soap:Envelope>", true,
                 "Namespace prefix soap on Envelope is not defined"},
        ReplyRow{"PrefixDeclaredOnTheAnswer", 200,
                 Envelope("<soap:Body><m:R xmlns:m=\"urn:m\"><m:RResult>ok</m:RResult></m:R></soap:Body>"), false, "ok"},
        ReplyRow{"HttpFailurePassesUnchanged", 404, "", true, "Not Found (404) - '{URL}'"}};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyTest, testing::ValuesIn(ReplyRows()),
    [](const auto& info) { return std::string(info.param.name); });

// A thread reads one reply after another with the parser it keeps: what a
// failed or odd reply leaves behind never changes how the next one reads.
TEST(ReplySequenceTest, EachReplyReadsAsOnAThreadOfItsOwn) {
  std::vector<std::string> bodies;
  // ReadReplyUtf8 receives no HTTP status, so rows with another status are left out, as are rows
  // with a placeholder that ReplyTest alone fills in.
  for (const ReplyRow& row : ReplyRows())
    if (row.status == 200 && row.body.find("{SECRET}") == std::string::npos) bodies.push_back(row.body);
  // Folds both outcomes into one string. The prefix keeps a result apart from an error with the
  // same text.
  const auto read = [](const std::string& body) {
    try {
      return "result: " + StoreSrvSoap::ReadReplyUtf8(body);
    } catch (const qor::QorError& e) {
      return std::string("error: ") + e.what();
    }
  };
  std::vector<std::string> alone;
  // Each body gets a new thread, whose parser has read nothing before. Joining at once runs the
  // threads one by one, so the shared vector needs no lock and its order matches bodies.
  for (const std::string& body : bodies) std::thread([&] { alone.push_back(read(body)); }).join();
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // The second round runs backwards, so a reply follows a different neighbour each time: reply
      // 5 comes after reply 4 in the first round and after reply 6 in the second.
      const std::size_t at = round == 0 ? i : bodies.size() - 1 - i;
      EXPECT_EQ(read(bodies[at]), alone[at]) << "reply " << at << " of round " << round;
    }
  }
}

// Large texts are read where they lie in the reply as it arrived; each reply
// must read exactly as from a copy of it, success or failure.
struct LargeReplyRow {
  const char* name;
  std::string body;
  std::string expected;  // the result, when the reply reads; empty: compared only
};
// Here the row's name also keeps megabytes of body out of the test output.
void PrintTo(const LargeReplyRow& row, std::ostream* os) { *os << row.name; }

// `times` copies of markup that reads as `text`: plain characters, references,
// characters of two to four bytes, a CR LF that reads as LF.
std::string Repeated(int times, std::string_view piece) {
  // The piece is repeated without a separator, so the copies of markup and the copies of its
  // reading stay in step.
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}
// This constant and the next must change together. &#x1F600; reads as F0 9F 98 80, &#233; as C3
// A9, and CR LF as a lone LF; the characters given directly stay as they are.
constexpr std::string_view kMarkup = "Name &lt;x&gt; &amp; \xC3\xA9\xE4\xB8\xAD \xF0\x9F\x98\x80 &#x1F600;&#233;\r\nline ";
constexpr std::string_view kRead = "Name <x> & \xC3\xA9\xE4\xB8\xAD \xF0\x9F\x98\x80 \xF0\x9F\x98\x80\xC3\xA9\nline ";
constexpr int kTimes = 40000;  // about 2 MB

std::vector<LargeReplyRow> LargeReplyRows() {
  const std::string markup = Repeated(kTimes, kMarkup), read = Repeated(kTimes, kRead);
  // 3,145,728 bytes without a single reference or line break.
  const std::string plain(3 << 20, 'p');
  // Rows with an empty expectation are checked only by comparing the two readings. In
  // EntityInTheText, 5000 bytes are 92 whole pieces of 54 bytes plus 32 more, which ends just
  // before &#x1F600;, so the entity's value contains no broken reference. In TwoLargeTexts the
  // second child is picked by its name, although the first is large too.
  return {
      {"Mixed", Answer("<R>" + markup + "</R>"), read},
      {"PlainAscii", Answer("<R>" + plain + "</R>"), plain},
      {"OnlyReferences", Answer("<R>" + Repeated(300000, "&lt;&#x1F600;") + "</R>"), Repeated(300000, "<\xF0\x9F\x98\x80")},
      {"Utf8Only", Answer("<R>" + Repeated(400000, "\xC3\xA9\xF0\x9F\x98\x80") + "</R>"),
       Repeated(400000, "\xC3\xA9\xF0\x9F\x98\x80")},
      {"BesideAnElement", Answer("<Result>" + plain + "<b/></Result>"), plain + "<b/>"},
      {"AroundCdata", Answer("<Result>" + markup + "<![CDATA[<c>]]>" + markup + "</Result>"), ""},
      {"InTheHeader", Envelope("<soap:Header><h>" + markup + "</h></soap:Header><soap:Body><A><R>ok</R></A></soap:Body>"), "ok"},
      {"TwoLargeTexts", Answer("<a>" + plain + "</a><Result>" + markup + "</Result>"), read},
      {"LargeFault", Fault("<faultcode>x</faultcode><faultstring>" + markup + "</faultstring>"), ""},
      {"TooManyChildren", Answer("<a>" + plain + "</a><b>" + markup + "</b>"), ""},
      {"EntityInTheText", "<!DOCTYPE soap:Envelope [<!ENTITY e \"" + markup.substr(0, 5000) + "\">]>" +
                              Answer("<R>" + markup + "&e;" + markup + "</R>"), ""},
      {"Truncated", Answer("<R>" + markup + "</R>").substr(0, 1500000), ""},
      {"BrokenAfterTheText", Answer("<R>" + markup + "</R><x></y>"), ""},
      {"Latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + Answer("<R>" + Repeated(kTimes, "caf\xE9 &lt;") + "</R>"),
       Repeated(kTimes, "caf\xC3\xA9 <")},
  };
}

class InPlaceReplyTest : public testing::TestWithParam<LargeReplyRow> {};

TEST_P(InPlaceReplyTest, ReadsAsFromACopy) {
  const LargeReplyRow& row = GetParam();
  // Turns a result or an error into one comparable string, so both readings must agree on the kind
  // of outcome as well as on its text.
  const auto outcome = [](const std::function<std::string()>& read) {
    try {
      return "result: " + read();
    } catch (const qor::QorError& e) {
      return std::string("error: ") + e.what();
    }
  };
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, row.body});
  auto proxy = NewStoreSrvProxy(server.Url("/svc"));
  // Call returns UTF-16; converting it to UTF-8 lets it be compared byte for byte with the direct
  // reading.
  const std::string called =
      outcome([&] { return qor::Utf16ToUtf8(proxy->Call(qor::TStoreSrvOperation::Login, u"<x/>")); });
  const std::string copied = outcome([&] { return StoreSrvSoap::ReadReplyUtf8(row.body); });
  // Compared inside EXPECT_TRUE so that a mismatch prints the first 200 bytes of each side and not
  // megabytes of text.
  EXPECT_TRUE(called == copied) << called.substr(0, 200) << "\n" << copied.substr(0, 200);
  // Agreement alone would also hold if both readings were wrong in the same way, so rows that name
  // a result are checked against it.
  if (!row.expected.empty()) {
    EXPECT_TRUE(called == "result: " + row.expected) << called.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, InPlaceReplyTest, testing::ValuesIn(LargeReplyRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// How a reply reads, by both roads: the call (large texts read in place) and
// a copy of the reply.
std::pair<std::string, std::string> CalledAndCopied(const std::string& body) {
  const auto outcome = [](const std::function<std::string()>& read) {
    try {
      return "result: " + read();
    } catch (const qor::QorError& e) {
      return std::string("error: ") + e.what();
    }
  };
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, body});
  auto proxy = NewStoreSrvProxy(server.Url("/svc"));
  // The first string comes from the call, the second from the direct reading. Each starts with
  // "result: " or "error: ", and the expectations in BlankRow include that prefix.
  return {outcome([&] { return qor::Utf16ToUtf8(proxy->Call(qor::TStoreSrvOperation::Login, u"<x/>")); }),
          outcome([&] { return StoreSrvSoap::ReadReplyUtf8(body); })};
}

// White space is dropped whatever its size: 100 bytes of blanks and 2 MB of
// them (past the size that is read in place) read alike, by both roads.
struct BlankRow {
  const char* name;
  // Builds the whole reply around the given blanks. A plain function pointer is enough because the
  // lambdas in the table capture nothing.
  std::string (*body)(const std::string& blanks);
  std::string expected;
};
void PrintTo(const BlankRow& row, std::ostream* os) { *os << row.name; }

// Combine pairs every row with every size: 8 rows and 2 sizes make 16 tests.
class BlankTextTest : public testing::TestWithParam<std::tuple<BlankRow, std::size_t>> {};

TEST_P(BlankTextTest, ReadsTheSameAtAnySize) {
  const auto& [row, size] = GetParam();
  std::string blanks;
  while (blanks.size() < size) blanks += " \t\r\n  ";
  // The loop adds six bytes at a time and can overshoot, so the string is cut to the exact size:
  // for 100 it stops at 102 and loses two.
  blanks.resize(size);
  const auto [called, copied] = CalledAndCopied(row.body(blanks));
  EXPECT_TRUE(called == row.expected) << called.substr(0, 300);
  EXPECT_TRUE(copied == row.expected) << copied.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BlankTextTest,
    testing::Combine(
        testing::Values(
            BlankRow{"ResultOfBlanks", [](const std::string& b) { return Answer("<LoginResult>" + b + "</LoginResult>"); },
                     "result: "},
            BlankRow{"BlanksBeforeAnElement",
                     [](const std::string& b) { return Answer("<LoginResult>" + b + "<x>1</x></LoginResult>"); },
                     "result: <x>1</x>"},
            BlankRow{"BlanksAfterAnElement",
                     [](const std::string& b) { return Answer("<LoginResult><x>1</x>" + b + "</LoginResult>"); },
                     "result: <x>1</x>"},
            BlankRow{"BlanksOfReferences",
                     [](const std::string& b) {
                       // A space written as a reference is still dropped as a blank. For size 100
                       // the string has 49 spaces, and since each grows from one byte to five the
                       // text becomes 296 bytes long.
                       return Answer("<LoginResult>" + StringManip::ReplaceAll(b, " ", "&#32;") + "<x>1</x></LoginResult>");
                     },
                     "result: <x>1</x>"},
            BlankRow{"BlanksAroundAComment",
                     [](const std::string& b) { return Answer("<LoginResult>" + b + "<!--c-->" + b + "</LoginResult>"); },
                     "result: <!--c-->"},
            BlankRow{"EnvelopeOfBlanks", [](const std::string& b) { return Envelope(b); },
                     "error: Invalid SOAP request"},
            BlankRow{"AnswerOfBlanks", [](const std::string& b) { return Answer(b); },
                     "error: SOAP Response Packet: result element expected, received \"<LoginResponse xmlns=\"urn:svc\"/>\""},
            BlankRow{"BlanksBetweenTwoChildren", [](const std::string& b) { return Answer("<a>x</a>" + b + "<b>y</b>"); },
                     "error: SOAP Response Packet: result element expected, received \"<LoginResponse "
                     "xmlns=\"urn:svc\"><a>x</a><b>y</b></LoginResponse>\""}),
        testing::Values(std::size_t{100}, std::size_t{2} << 20)),
    [](const auto& info) {
      // The size is part of the name to keep the two runs of a row apart, as in ResultOfBlanks_100
      // and ResultOfBlanks_2097152.
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

// Replies made of pieces that each road reads differently (blanks and text of
// every size, references, CDATA, characters of several bytes, texts split by
// a comment or an element): the call reads each exactly as a copy does.
TEST(GeneratedReplyTest, InPlaceAndCopyAgree) {
  // The fixed seed makes a build produce the same replies on each run, so the round number in a
  // failure is enough to find the reply again.
  std::mt19937 random(20270104);
  // The lower 20 bits are random and bit 20 is set, so sizes run from 1,048,576 to 2,097,151.
  const auto large = [&] { return std::size_t{1} << 20 | (random() % (std::size_t{1} << 20)); };
  // Gives 0 to n - 1; n must be positive because it is the divisor.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto piece = [&]() -> std::string {
    switch (pick(9)) {
      case 0: return std::string(random() % 64, ' ');
      case 1: return std::string(large(), random() % 2 ? ' ' : '\n');
      // Nine bytes per copy, so dividing by ten keeps the piece between about 0.9 and 1.9 MB. It
      // mixes literal blanks with a referenced one.
      case 2: return Repeated(static_cast<int>(large() / 10), " \t&#32;\r\n");
      case 3: return std::string(random() % 2 ? large() : 10, 'p');
      // The larger choice is 150,000 copies of 18 bytes, 2.7 MB made of nothing but references.
      case 4: return Repeated(random() % 2 ? 150000 : 3, "&lt;&amp;&#x1F600;");
      case 5: return "<![CDATA[<c> ]]>";
      case 6: return Repeated(random() % 2 ? 200000 : 2, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
      case 7: return "<!--n-->";
      default: return "<e>t</e>";
    }
  };
  for (int round = 0; round < 40; ++round) {
    std::string inner;
    // One to four pieces stand side by side, which creates neighbours such as blanks before CDATA
    // or two texts that run together.
    for (int n = 1 + pick(4); n > 0; --n) inner += piece();
    std::string body;
    switch (pick(3)) {
      case 0: body = Answer("<R>" + inner + "</R>"); break;
      case 1: body = Answer(inner); break;
      // Pieces without any tag go straight into the envelope, where no Body exists; the others are
      // wrapped in a Body.
      default: body = Envelope(inner.find('<') == std::string::npos ? inner : "<soap:Body>" + inner + "</soap:Body>");
    }
    const auto [called, copied] = CalledAndCopied(body);
    // No expected text exists for generated replies, so agreement between the two readings is the
    // whole check.
    EXPECT_TRUE(called == copied) << "round " << round << "\n" << called.substr(0, 200) << "\n" << copied.substr(0, 200);
  }
}

}  // namespace

namespace {

// --- Failure texts under an 8-bit locale ----------------------------------------

// A Latin-1 locale compiled into a folder of the suite's own (none need be
// installed), made the test thread's locale while a test runs.
class Latin1LocaleTest : public testing::TestWithParam<ReplyRow> {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // created.
    char folder[] = "/tmp/qortest-locale-XXXXXX";
    // Leaves locale_ null, which SetUp reports as a failure for each row.
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    // The exit status is not looked at; if nothing was compiled, setlocale below fails and locale_
    // stays null. The option -c makes localedef write its output in spite of warnings.
    const std::string command = "localedef -c -i en_US -f ISO-8859-1 '" + (folder_ / "en_US.ISO-8859-1").string() +
                                "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    // Loaded once per process through setlocale, which frees the list it
    // makes of LOCPATH (newlocale keeps it for good, a leak the sanitized
    // suite reports), and copied out of the global locale, which goes back
    // to what it was. No other thread runs yet.
    const std::string previous = setlocale(LC_ALL, nullptr);
    // The previous name was copied into a string first, since a later setlocale call may overwrite
    // the one it returned. LOCPATH directs the lookup to the new folder.
    setenv("LOCPATH", folder_.c_str(), 1);
    // On failure setlocale leaves the global locale as it was, so there is nothing to restore in
    // that case.
    if (setlocale(LC_ALL, "en_US.ISO-8859-1")) {
      // The copy must be taken before the next line puts the old global locale back.
      locale_ = duplocale(LC_GLOBAL_LOCALE);
      setlocale(LC_ALL, previous.c_str());
    }
    unsetenv("LOCPATH");
  }
  static void TearDownTestSuite() {
    // Runs after the last row, when TearDown has already taken the locale off the thread; a locale
    // in use must not be freed.
    if (locale_) freelocale(locale_);
    locale_ = nullptr;
    // The path is empty when no folder was created.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  void SetUp() override {
    ASSERT_NE(locale_, nullptr) << "no Latin-1 locale could be compiled with localedef (package locales)";
    // Changes the locale of the calling thread only and returns the one it had, which TearDown
    // puts back.
    previous_ = uselocale(locale_);
    // Confirms that the service code sees the new charset; without this, a wrong setup would look
    // like wrong message texts.
    ASSERT_EQ(qor::ThreadCharset(), "ISO-8859-1");
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp. If the locale was missing, previous_ is still null
    // and the thread was not changed.
    if (previous_) uselocale(previous_);
  }
  static std::filesystem::path folder_;
  static locale_t locale_;
  locale_t previous_ = nullptr;
};
std::filesystem::path Latin1LocaleTest::folder_;
locale_t Latin1LocaleTest::locale_ = nullptr;

TEST_P(Latin1LocaleTest, FailureTextIsInTheLocalesCharset) {
  // The reply is read directly on this thread because the locale is set for this thread alone.
  // Only the body and the expected text of a row are used; its status and fails fields play no
  // part.
  EXPECT_EQ(ErrorOf([&] { StoreSrvSoap::ReadReplyUtf8(GetParam().body); }), GetParam().expected);
}

// In each row the bytes C3 A9 go in and the single byte E9 comes out. The rows cover a fault
// string, a root name and messages from the parser itself, so text from each of these sources has
// to be converted.
INSTANTIATE_TEST_SUITE_P(
    Rows, Latin1LocaleTest,
    testing::Values(
        ReplyRow{"FaultString", 500, Fault("<faultstring>caf\xC3\xA9</faultstring>"), true, "caf\xE9"},
        ReplyRow{"RootName", 200, "<caf\xC3\xA9 xmlns=\"urn:x\"/>", true,
                 "DocumentElement http://schemas.xmlsoap.org/soap/envelope/:Envelope expected, urn:x:caf\xE9 found"},
        ReplyRow{"NamespaceUriMessage", 200, "<caf\xC3\xA9 xmlns=\"urn:\xC3\xA9t\xC3\xA9\"/>", true,
                 "xmlns: 'urn:\xE9t\xE9' is not a valid URI"},
        ReplyRow{"ParseMessage", 200, "<caf\xC3\xA9></b>", true, "Opening and ending tag mismatch: caf\xE9 line 1 and b"},
        ReplyRow{"NamespaceMessage", 200, Envelope("<soap:Body><m\xC3\xA9:R/></soap:Body>"), true,
                 "Namespace prefix m\xE9 on R is not defined"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A replication answer is one text node of many megabytes: past libxml2's
// 10,000,000-byte limit for a single node it must still come back whole.
TEST(LargeReplyTest, ResultTextBeyondTheSingleNodeLimitComesBackWhole) {
  std::string document;
  // Stops at 12,000,000 bytes or a little more, clear of the limit even before escaping, which
  // makes the text longer.
  for (int i = 0; document.size() < 12'000'000; ++i)
    document += "<patient><id>" + std::to_string(i) + "</id><nm>O'Neil & Sons</nm></patient>";
  // Escaping turns the whole document into character data, so the result element holds one long
  // text and no child elements.
  const std::string escaped = StringManip::EscapeMarkup(document);
  const std::u16string result = StoreSrvSoap::ReadReply(Answer("<LoginResult>" + escaped + "</LoginResult>"));
  // The document is plain ASCII, so its UTF-16 length in units equals its length in bytes.
  EXPECT_EQ(result.size(), document.size());
  // Kept inside EXPECT_TRUE so that a failure does not print both documents.
  EXPECT_TRUE(qor::Utf16ToUtf8(result) == document);
}

TEST(LargeReplyTest, TextAroundElementsKeepsItsOrder) {
  // Text, an element, a comment and CDATA take turns here, so gathering the texts separately from
  // the other nodes would change the order and fail. Comment and CDATA markers are kept in the
  // result.
  EXPECT_EQ(qor::Utf16ToUtf8(StoreSrvSoap::ReadReply(Answer("<R>a<b>x</b>c<!--n--><![CDATA[<d>]]>e</R>"))),
            "a<b>x</b>c<!--n--><![CDATA[<d>]]>e");
}

}  // namespace
