// The SOAP layer on its own: reading the console's requests, the answer
// and fault envelopes, and the service description.
#include <string>

#include <gtest/gtest.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "tests/sim/SimTestSupport.h"
#include "simulator/soap/SoapMessages.h"
#include "simulator/soap/XmlSafe.h"

namespace {

using namespace storesim;

TEST(SoapMessages, ReadsEveryOperationWithItsParameterElement) {
  for (const auto& op : Operations()) {
    // The argument is markup itself, so the loop also shows for every operation that it is handed
    // on as text and not taken for part of the envelope.
    const auto reading = ReadSoapRequest(ConsoleEnvelope(op.name, op.parameter, "<x/>"), "text/xml",
                                         ConsoleSoapAction(op.name), true);
    ASSERT_TRUE(reading.ok) << op.name << ": " << reading.fault.text;
    EXPECT_EQ(reading.call.operation, op.id);
    EXPECT_EQ(reading.call.argument, "<x/>");
  }
}

TEST(SoapMessages, TheTableHasTheServiceNamesInOrder) {
  ASSERT_EQ(Operations().size(), 27u);
  EXPECT_EQ(Operations().front().name, "Login");
  EXPECT_EQ(Info(Operation::eBizCount).name, "eBizCount");
  // Parameter names do not follow from the operation names, and two operations even share one.
  // They are what a caller puts on the wire, so they are pinned here as they stand.
  EXPECT_EQ(Info(Operation::AmendResultSubscription).parameter, "strAddResultSubscriptionXML");
  EXPECT_EQ(Info(Operation::GetMySubscriptions).parameter, "strAddResultSubscriptionXML");
  EXPECT_EQ(Info(Operation::ExtendedPatientReplicate).parameter, "xmlReplicate");
  EXPECT_EQ(Operations().back().name, "GetTimeoutValue");
  // Operation names are matched with their case: "eBizCount" exists, "ebizcount" does not.
  EXPECT_FALSE(FindOperation("ebizcount"));
}

struct ArgumentCase {
  std::string name, argument;
};
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class SoapArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// The argument must survive being escaped into the envelope and read back without a single byte
// changed.
TEST_P(SoapArgumentTest, ArgumentComesBackExactly) {
  const auto& row = GetParam();
  const auto reading = ReadSoapRequest(ConsoleEnvelope("FindPatient", "xmlFindPatient", row.argument),
                                       "text/xml; charset=utf-8", ConsoleSoapAction("FindPatient"), true);
  ASSERT_TRUE(reading.ok) << reading.fault.text;
  EXPECT_EQ(reading.call.argument, row.argument);
}

// "Markup" holds an &amp; that must come back as &amp; and not as a bare &, so the text may be
// decoded only once. "Placeholder" is not well-formed XML, yet it passes: this layer does not look
// into the argument, and refusing it is left to the code that reads the document.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SoapArgumentTest,
    ::testing::Values(ArgumentCase{"Empty", ""}, ArgumentCase{"Markup", "<a b=\"1\">&amp; < > & ' \"</a>"},
                      ArgumentCase{"Utf8", "<n>M\xc3\xbcller \xe2\x82\xac</n>"},
                      ArgumentCase{"LineBreaks", "<a>\n\t x \n</a>"},
                      ArgumentCase{"Placeholder", "<t><#token.value></t>"}),
    [](const auto& info) { return info.param.name; });

TEST(SoapMessages, AcceptsCdataAndWhiteSpaceBetweenElements) {
  const std::string body =
      "<?xml version='1.0' encoding='utf-8'?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
      "  <s:Header/>\n  <s:Body>\n    <q:Logout xmlns:q=\"" +
      std::string(ServiceNamespace()) + "\">\n      <q:LogoutXML><![CDATA[<logout/>]]></q:LogoutXML>\n"
      "    </q:Logout>\n  </s:Body>\n</s:Envelope>\n";
  // The media type is matched without regard to case, and a blank before the semicolon is allowed.
  const auto reading = ReadSoapRequest(body, "TEXT/XML ; charset=UTF-8", ConsoleSoapAction("Logout"), true);
  ASSERT_TRUE(reading.ok) << reading.fault.text;
  // The white space between the elements of the envelope must not end up in the argument.
  EXPECT_EQ(reading.call.argument, "<logout/>");
}

TEST(SoapMessages, AnswerEnvelopeCarriesTheDocumentAsEscapedText) {
  // The document ends in CR LF on purpose. An XML parser turns a literal CR LF into LF, so the CR
  // comes back only if the envelope writes it as a character reference.
  const std::string doc = "<login><code>0</code><token>ab&amp;</token></login>\r\n";
  const std::string envelope = BuildSoapAnswer(Operation::Login, doc);
  const AnswerReading answer = ReadAnswer(envelope);
  ASSERT_TRUE(answer.ok) << envelope;
  EXPECT_EQ(answer.answerElement, "LoginResponse");
  EXPECT_EQ(answer.resultElement, "LoginResult");
  EXPECT_EQ(answer.namespaceUri, ServiceNamespace());
  EXPECT_EQ(answer.document, doc);
}

TEST(SoapMessages, FaultEnvelope) {
  const std::string envelope = BuildSoapFault({FaultCode::Server, "broke <here> & there"});
  const FaultReading fault = ReadFault(envelope);
  ASSERT_TRUE(fault.ok) << envelope;
  // The prefix is part of the element's text, so it is compared along with the code.
  EXPECT_EQ(fault.faultcode, "SOAP-ENV:Server");
  EXPECT_EQ(fault.faultstring, "broke <here> & there");
}

TEST(SoapMessages, WsdlDescribesEveryOperationAsTheConsoleCallsIt) {
  const std::string wsdl = BuildWsdl("http://127.0.0.1:1234/Storews/StoreSrv.asmx");
  ParsedXml parsed = ParseUntrustedXml(wsdl);
  ASSERT_TRUE(parsed.doc) << parsed.error;
  // The context points into parsed.doc. It is declared after parsed and so destroyed before it, an
  // order that must be kept.
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(parsed.doc.get()),
                                                                      xmlXPathFreeContext);
  // XPath 1.0 has no default namespace, so each name needs a prefix bound here, even where the
  // document itself uses none.
  xmlXPathRegisterNs(ctx.get(), BAD_CAST "w", BAD_CAST "http://schemas.xmlsoap.org/wsdl/");
  xmlXPathRegisterNs(ctx.get(), BAD_CAST "soap", BAD_CAST "http://schemas.xmlsoap.org/wsdl/soap/");
  xmlXPathRegisterNs(ctx.get(), BAD_CAST "s", BAD_CAST "http://www.w3.org/2001/XMLSchema");
  // Gives any result as a string: a count as its number, such as "27", and a node set as the text
  // of its first node. An expression that cannot be evaluated gives a marker that equals no
  // expected value.
  auto text = [&](const std::string& xpath) {
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> obj(
        xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx.get()), xmlXPathFreeObject);
    if (!obj) return std::string("<bad xpath>");
    xmlChar* s = xmlXPathCastToString(obj.get());
    std::string out(reinterpret_cast<const char*>(s));
    // The string from the cast belongs to the caller and was allocated by libxml2, so it is copied
    // first and then freed with xmlFree.
    xmlFree(s);
    return out;
  };
  const std::string ns(ServiceNamespace());
  EXPECT_EQ(text("/w:definitions/@targetNamespace"), ns);
  EXPECT_EQ(text("count(//w:portType/w:operation)"), "27");
  EXPECT_EQ(text("count(//w:binding/w:operation)"), "27");
  EXPECT_EQ(text("//w:binding/soap:binding/@style"), "document");
  EXPECT_EQ(text("//soap:address/@location"), "http://127.0.0.1:1234/Storews/StoreSrv.asmx");
  for (const auto& op : Operations()) {
    const std::string n(op.name);
    EXPECT_EQ(text("//w:binding/w:operation[@name='" + n + "']/soap:operation/@soapAction"), ns + "/" + n);
    // Two bodies for each operation: one for the input and one for the output.
    EXPECT_EQ(text("count(//w:binding/w:operation[@name='" + n + "']//soap:body[@use='literal'])"), "2");
    EXPECT_EQ(text("//s:schema/s:element[@name='" + n + "']//s:element/@name"), std::string(op.parameter));
    EXPECT_EQ(text("//s:schema/s:element[@name='" + n + "Response']//s:element/@name"), n + "Result");
    // The message has to point at the schema element of the same name, or a client built from this
    // description would send a different root.
    EXPECT_EQ(text("//w:message[@name='" + n + "SoapIn']/w:part/@element"), "tns:" + n);
  }
}

TEST(SimulatorWsdl, ServedAtTheEndpointWithTheAddressItWasFetchedFrom) {
  auto sim = StartQuietSimulator();
  SimClient client(sim->Port());
  const WireReply reply = client.Get(std::string(kServicePath) + "?wsdl");
  ASSERT_TRUE(reply.transportOk);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/xml; charset=utf-8");
  // The port is chosen at start, so the address in the description has to be made for the request
  // and cannot be a fixed text.
  const std::string address = "http://127.0.0.1:" + std::to_string(sim->Port()) + std::string(kServicePath);
  EXPECT_NE(reply.body.find("location=\"" + address + "\""), std::string::npos);
  // The query is accepted in upper case as well.
  EXPECT_EQ(client.Get(std::string(kServicePath) + "?WSDL").status, 200);
}

}  // namespace
