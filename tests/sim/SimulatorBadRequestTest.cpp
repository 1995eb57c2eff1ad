// Requests that are not the console's wire format: each gets its status and,
// for SOAP-level problems, a Client Fault that says what was wrong; the
// simulator keeps serving afterwards.
#include <string>

#include <gtest/gtest.h>

#include "tests/sim/SimTestSupport.h"

namespace {

// Small enough that a request over the limit stays cheap to build and send. The shared simulator
// and the test just under the limit both use it.
constexpr std::size_t kSmallBodyLimit = 64 * 1024;

std::string Ns() { return std::string(storesim::ServiceNamespace()); }

// The inner text goes in unescaped, so rows can place broken or unexpected markup there. The XML
// declaration is exactly 21 characters with no newline after it, and the substr(21) calls in Rows
// depend on that.
std::string Envelope(const std::string& inner, const std::string& envNs = "http://schemas.xmlsoap.org/soap/envelope/") {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + envNs + "\"><SOAP-ENV:Body>" +
         inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string LoginOp(const std::string& param = "xmlLogin") {
  return "<Login xmlns=\"" + Ns() + "\"><" + param + ">x</" + param + "></Login>";
}

// Apart from the empty body, the defaults describe a correct Login POST, so a row needs to change
// only the part that is wrong.
struct BadRequest {
  std::string name;
  std::string method = "POST";
  std::string path = std::string(storesim::kServicePath);
  std::string body;
  std::string soapAction = "\"" + Ns() + "/Login\"";  // "-" sends none
  std::string contentType = "text/xml";
  int status = 500;
  std::string faultPart;  // part of the faultstring; status 500 means a Client fault
  std::string raw;        // when set, these bytes are sent instead, as they are
};

// GoogleTest calls this to print the parameter; the name keeps whole request bodies and invalid
// bytes out of the output.
void PrintTo(const BadRequest& r, std::ostream* os) { *os << r.name; }

BadRequest Row(std::string name, std::string body, std::string faultPart) {
  BadRequest r;
  r.name = std::move(name);
  r.body = std::move(body);
  r.faultPart = std::move(faultPart);
  return r;
}

// Runs before any test starts, since the rows become the test parameters. It needs no running
// simulator.
std::vector<BadRequest> Rows() {
  // The cut at 120 characters ends right after "<Login", in the middle of a tag. The DOCTYPE rows
  // drop the first 21 characters because an XML declaration may stand only at the very start of a
  // document. They expect the DOCTYPE itself to be refused, whatever its entities would expand to,
  // whereas UndeclaredEntity has no DOCTYPE and so counts as not well-formed.
  std::vector<BadRequest> rows = {
      Row("NotXml", "hello", "not well-formed"),
      Row("EmptyBody", "", "not well-formed"),
      Row("TruncatedXml", Envelope(LoginOp()).substr(0, 120), "not well-formed"),
      Row("InvalidUtf8", Envelope("<Login xmlns=\"" + Ns() + "\"><xmlLogin>\xff\xfe</xmlLogin></Login>"),
          "not well-formed"),
      Row("NoEnvelope", LoginOp(), "SOAP 1.1 Envelope"),
      Row("Soap12Envelope", Envelope(LoginOp(), "http://www.w3.org/2003/05/soap-envelope"),
          "SOAP 1.1 Envelope"),
      Row("NoBody",
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
          "<SOAP-ENV:Header/></SOAP-ENV:Envelope>",
          "no Body"),
      Row("EmptySoapBody", Envelope(""), "exactly one operation element, found 0"),
      Row("TwoOperations", Envelope(LoginOp() + LoginOp()), "exactly one operation element, found 2"),
      Row("UnknownOperation",
          Envelope("<FindEverything xmlns=\"" + Ns() + "\"><xmlLogin>x</xmlLogin></FindEverything>"),
          "unknown operation 'FindEverything'"),
      Row("OperationInOtherCase", Envelope("<login xmlns=\"" + Ns() + "\"><xmlLogin>x</xmlLogin></login>"),
          "unknown operation 'login'"),
      Row("OperationInOtherNamespace",
          Envelope("<Login xmlns=\"http://example.org/other\"><xmlLogin>x</xmlLogin></Login>"),
          "not in the service namespace"),
      Row("OperationWithoutNamespace", Envelope("<Login><xmlLogin>x</xmlLogin></Login>"),
          "not in the service namespace"),
      Row("WrongParameterElement", Envelope(LoginOp("LogoutXML")), "parameter element xmlLogin"),
      Row("ParameterInOtherCase", Envelope(LoginOp("XmlLogin")), "parameter element xmlLogin"),
      Row("ParameterWithoutNamespace",
          Envelope("<Login xmlns=\"" + Ns() + "\"><xmlLogin xmlns=\"\">x</xmlLogin></Login>"),
          "parameter element xmlLogin"),
      Row("NoParameter", Envelope("<Login xmlns=\"" + Ns() + "\"/>"), "found none"),
      Row("TwoParameters",
          Envelope("<Login xmlns=\"" + Ns() + "\"><xmlLogin>x</xmlLogin><xmlLogin>y</xmlLogin></Login>"),
          "and 1 more"),
      Row("ParameterHoldsElements",
          Envelope("<Login xmlns=\"" + Ns() + "\"><xmlLogin><login/></xmlLogin></Login>"), "escaped text"),
      Row("MustUnderstandHeader",
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Header>"
          "<h:Auth xmlns:h=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\"/></SOAP-ENV:Header><SOAP-ENV:Body>" +
              LoginOp() + "</SOAP-ENV:Body></SOAP-ENV:Envelope>",
          "must be understood"),
      Row("ElementAfterBody",
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" +
              LoginOp() + "</SOAP-ENV:Body><x/></SOAP-ENV:Envelope>",
          "unexpected element x"),
      Row("BillionLaughs",
          "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
          "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
          "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>" +
              Envelope("<Login xmlns=\"" + Ns() + "\"><xmlLogin>&lol3;</xmlLogin></Login>").substr(21),
          "DOCTYPE"),
      Row("ExternalEntity",
          "<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
              Envelope("<Login xmlns=\"" + Ns() + "\"><xmlLogin>&x;</xmlLogin></Login>").substr(21),
          "DOCTYPE"),
      Row("ExternalDtd", "<!DOCTYPE e SYSTEM \"http://127.0.0.1:9/x.dtd\">" + Envelope(LoginOp()).substr(21),
          "DOCTYPE"),
      Row("UndeclaredEntity", Envelope("<Login xmlns=\"" + Ns() + "\"><xmlLogin>&x;</xmlLogin></Login>"),
          "not well-formed"),
  };
  // Row builds a complete new value each time, so overrides made for one row do not leak into the
  // next, and push_back stores a copy.
  BadRequest r = Row("MissingSoapAction", Envelope(LoginOp()), "SOAPAction header is missing");
  r.soapAction = "-";
  rows.push_back(r);
  r = Row("SoapActionOfOtherOperation", Envelope(LoginOp()), "does not match");
  r.soapAction = "\"" + Ns() + "/Logout\"";
  rows.push_back(r);
  r = Row("SoapActionUnquoted", Envelope(LoginOp()), "does not match");
  // The right text without its surrounding quotes, which must not be accepted as a match.
  r.soapAction = Ns() + "/Login";
  rows.push_back(r);
  r = Row("SoapActionOtherNamespace", Envelope(LoginOp()), "does not match");
  r.soapAction = "\"http://example.org/Login\"";
  rows.push_back(r);
  r = Row("ContentTypeTextPlain", Envelope(LoginOp()), "Content-Type must be text/xml");
  r.contentType = "text/plain";
  rows.push_back(r);
  r = Row("ContentTypeSoap12", Envelope(LoginOp()), "Content-Type must be text/xml");
  r.contentType = "application/soap+xml";
  rows.push_back(r);
  // From here on some rows fail at the HTTP level and set their own status; the checks still
  // expect a Client fault in the body.
  r = Row("WrongPath", Envelope(LoginOp()), "no service at /Storews/Other.asmx");
  r.path = "/Storews/Other.asmx";
  r.status = 404;
  rows.push_back(r);
  r = Row("PathInOtherCase", Envelope(LoginOp()), "no service");
  r.path = "/storews/storesrv.asmx";
  r.status = 404;
  rows.push_back(r);
  r = Row("GetWithoutWsdl", "", "GET");
  r.method = "GET";
  r.status = 405;
  rows.push_back(r);
  r = Row("Put", Envelope(LoginOp()), "PUT");
  r.method = "PUT";
  r.status = 405;
  rows.push_back(r);
  r = Row("Delete", "x", "DELETE");
  r.method = "DELETE";
  r.status = 405;
  rows.push_back(r);
  // One byte over the limit, 65537 spaces. Blank text is not well-formed XML either, so 413 rather
  // than 500 shows that the size was judged first.
  r = Row("BodyOverLimit", std::string(kSmallBodyLimit + 1, ' '), "larger than the limit");
  r.status = 413;
  rows.push_back(r);
  // Decoded, both paths would name the real service. The expected fault quotes the path with its
  // escape still in place, in either letter case.
  for (const auto& [name, path] : {std::pair{"EncodedSlashInPath", "/Storews%2FStoreSrv.asmx"},
                                   std::pair{"EncodedSlashInPathLowerCase", "/Storews%2fStoreSrv.asmx"}}) {
    r = Row(name, Envelope(LoginOp()), std::string("no service at ") + path);
    r.path = path;
    r.status = 404;
    rows.push_back(r);
  }
  // HTTP/1.1 needs exactly one Host.
  const std::string login = Envelope(LoginOp());
  // Everything after the Host lines, body included. Rows below cut this string at "SOAPAction" and
  // "Content-Length", so the order of the three headers matters.
  const std::string rest = "Content-Type: text/xml\r\nSOAPAction: \"" + Ns() + "/Login\"\r\nContent-Length: " +
                           std::to_string(login.size()) + "\r\n\r\n" + login;
  // An HTTP client adds a Host header by itself, so these requests are written as raw bytes.
  r = Row("Http11WithoutHost", "", "exactly one Host");
  r.status = 400;
  r.raw = "POST /Storews/StoreSrv.asmx HTTP/1.1\r\n" + rest;
  rows.push_back(r);
  // Here r is not rebuilt: the status 400 and the expected fault text carry over from the row
  // above.
  r.name = "Http11WithTwoHosts";
  r.raw = "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + rest;
  rows.push_back(r);
  // Whatever bytes a request holds, the fault that quotes them is well-formed
  // XML: control characters and invalid UTF-8 become U+FFFD.
  const std::string replaced = "\xEF\xBF\xBD";
  // %01 and %FF each become one replacement character. %C3 opens a two-byte sequence that 'c'
  // cannot finish, so it is replaced alone and the 'c' stays.
  r = Row("ControlAndInvalidUtf8InPath", "", "no service at /a" + replaced + replaced + "b" + replaced + "c");
  r.status = 404;
  r.raw = "POST /a%01%FFb%C3c HTTP/1.1\r\nHost: h\r\n" + rest;
  rows.push_back(r);
  r = Row("InvalidUtf8InContentType", "", "not 'text/" + replaced + "ml'");
  // Taking rest from "SOAPAction" on leaves out its valid Content-Type, so the broken one is the
  // only one sent.
  r.raw = "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: h\r\nContent-Type: text/\xffml\r\n" +
          rest.substr(rest.find("SOAPAction"));
  rows.push_back(r);
  // The bytes C0 AF are an overlong form of '/', which UTF-8 forbids; each of the two is replaced
  // separately.
  r = Row("InvalidUtf8InSoapAction", "", "header '" + replaced + replaced + "x' does not match");
  r.raw = "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: h\r\nSOAPAction: \xc0\xafx\r\n" +
          rest.substr(0, rest.find("SOAPAction")) + rest.substr(rest.find("Content-Length"));
  rows.push_back(r);
  return rows;
}

// One simulator serves every row of the suite. That saves restarts and also lets damage done by
// one request show up in the login that follows it.
class SimulatorBadRequestTest : public ::testing::TestWithParam<BadRequest> {
 protected:
  static void SetUpTestSuite() {
    storesim::SimulatorOptions options;
    options.maxBodyBytes = kSmallBodyLimit;
    // The static pointer takes ownership from the unique_ptr, and TearDownTestSuite deletes it.
    sim_ = StartQuietSimulator(options).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static storesim::StoreSimulator* sim_;

  // The same checks for a request sent as raw bytes.
  static void CheckRaw(const BadRequest& row) {
    RawConnection raw(sim_->Port());
    ASSERT_TRUE(raw.Send(row.raw));
    const std::string reply = raw.ReadReply();
    EXPECT_EQ(RawStatus(reply), row.status) << reply;
    // The leading and trailing line breaks make this match a whole header line and not part of
    // another value.
    EXPECT_NE(reply.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << reply;
    const FaultReading fault = ReadFault(RawBody(reply));
    ASSERT_TRUE(fault.ok) << reply;
    EXPECT_EQ(fault.faultcode, "SOAP-ENV:Client");
    EXPECT_NE(fault.faultstring.find(row.faultPart), std::string::npos) << fault.faultstring;
    // A new connection logs in after the bad request. Login gives "" on failure, so a length of 64
    // means that a token really came back.
    EXPECT_EQ(SimClient(sim_->Port()).Login().size(), 64u) << "the simulator stopped serving";
  }
};
storesim::StoreSimulator* SimulatorBadRequestTest::sim_ = nullptr;

TEST_P(SimulatorBadRequestTest, GetsItsStatusAndFaultAndTheSimulatorKeepsServing) {
  const BadRequest& row = GetParam();
  // A row with raw bytes ignores the method, path, headers and body fields.
  if (!row.raw.empty()) return CheckRaw(row);
  httplib::Client cli("127.0.0.1", sim_->Port());
  cli.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers headers;
  // "-" leaves the header out altogether, which is not the same as sending it empty.
  if (row.soapAction != "-") headers.emplace("SOAPAction", row.soapAction);
  // Any method not named here falls through to GET, which sends neither body nor content type.
  httplib::Result res = [&] {
    if (row.method == "POST") return cli.Post(row.path, headers, row.body, row.contentType);
    if (row.method == "PUT") return cli.Put(row.path, headers, row.body, row.contentType);
    if (row.method == "DELETE") return cli.Delete(row.path, headers, row.body, row.contentType);
    return cli.Get(row.path, headers);
  }();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, row.status) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=utf-8");
  const FaultReading fault = ReadFault(res->body);
  ASSERT_TRUE(fault.ok) << res->body;
  EXPECT_EQ(fault.faultcode, "SOAP-ENV:Client");
  EXPECT_NE(fault.faultstring.find(row.faultPart), std::string::npos) << fault.faultstring;
  // HTTP requires a 405 reply to list the permitted methods in Allow.
  if (row.status == 405) {
    EXPECT_FALSE(res->get_header_value("Allow").empty());
  }

  SimClient client(sim_->Port());
  EXPECT_EQ(client.Login().size(), 64u) << "the simulator stopped serving";
}

// The row names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Requests, SimulatorBadRequestTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

TEST(SimulatorLimits, DefaultBodyLimitIsSixteenMebibytes) {
  EXPECT_EQ(storesim::SimulatorOptions{}.maxBodyBytes, 16u * 1024u * 1024u);
}

TEST(SimulatorLimits, AcceptsABodyJustUnderTheLimit) {
  storesim::SimulatorOptions options;
  options.maxBodyBytes = kSmallBodyLimit;
  auto sim = StartQuietSimulator(options);
  SimClient client(sim->Port());
  const std::string token = client.Login();
  // 65536 - 2048 leaves 63488 characters for the queue name and 2048 bytes for the envelope, the
  // template text and the token. Escaping does not lengthen a 'q', so the total stays predictable.
  std::string queue(kSmallBodyLimit - 2048, 'q');
  const WireReply reply =
      client.Call("eBizCount", FilledTemplate("eBizCount", {{"token.value", token}, {"queue", queue}}));
  EXPECT_EQ(reply.status, 200);
  // The not-found code comes from the operation itself, so the large body was read and handled
  // rather than refused for its size.
  EXPECT_EQ(Code(ReadAnswer(reply.body).document), storesim::kCodeNotFound);
}

}  // namespace
