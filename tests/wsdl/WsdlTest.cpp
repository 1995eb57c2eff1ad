// Reading WSDL 1.1 and qor-import: the simulator's own description (the same
// templates, so the same request bytes), descriptions of other services kept
// as test data, what --diff says, and bad input.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProcessRunner.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TestCertificates.h"
#include "common/StringManip.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestServer.h"
#include "wsdl/Wsdl.h"

namespace {

namespace fs = std::filesystem;

const std::string kData = QOR_WSDL_DATA;

// Binary mode keeps CRLF as it is, which the byte comparisons below need. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names a folder and clears it but does not create it: the importer makes it, or the test does.
// The process id keeps test programs running side by side apart.
fs::path FreshDir(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / ("qor-import-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

// Runs the real program, so the tests see its exit status: 0 when it succeeds, 2 for input it
// cannot read, 4 when --diff finds a breaking change.
qortest::ProcessOutcome Import(const std::vector<std::string>& args) {
  return qortest::RunProgram(QOR_IMPORT_PROGRAM, args);
}

// Each test gets a simulator of its own. The port is known only once it has started, so wsdl_ is
// put together last.
class SimulatorWsdl : public testing::Test {
 protected:
  void SetUp() override {
    qortest::StartServiceLayer();
    sim_ = qortest::StartQuietSimulator();
    wsdl_ = qortest::ServiceUrlOf(*sim_) + "?wsdl";
  }
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string wsdl_;
};

TEST_F(SimulatorWsdl, EveryOperationWithItsActionAndEndpoint) {
  std::string error;
  const auto d = wsdl::Read(wsdl_, error);
  // An ASSERT, not an EXPECT, because `d` is dereferenced from here on.
  ASSERT_TRUE(d) << error;
  ASSERT_EQ(d->ports.size(), 1u);
  const wsdl::Port& port = d->ports[0];
  EXPECT_EQ(port.soapVersion, "1.1");
  // The port is picked at start, so this holds only if the description names the address the
  // simulator really listens on.
  EXPECT_EQ(port.address, qortest::ServiceUrlOf(*sim_));
  // The import test below splits the same 27 operations into 25 imported and 2 refused; a new
  // operation changes both tests.
  ASSERT_EQ(port.operations.size(), 27u);
  for (const wsdl::Operation& op : port.operations) {
    // Adds the operation's name to any failure inside the loop, which would otherwise not say
    // which one of the 27 it was.
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.soapAction, std::string(QOR_SERVICE_NAMESPACE) + "/" + op.name);
    EXPECT_EQ(op.style, "document");
    ASSERT_TRUE(op.input);
    EXPECT_EQ(op.input->name, op.name);  // wrapped in an element named after the operation
    ASSERT_EQ(op.input->children.size(), 1u);
    EXPECT_EQ(op.input->children[0].type, "string");  // the inner document as one string
  }
  EXPECT_EQ(d->schemas.size(), 1u);
}

// The import gives the shipped templates file byte for byte, so the console,
// qor-call and qor-run send the same request bytes with it.
TEST_F(SimulatorWsdl, ImportGivesTheSameTemplatesAndRequestBytes) {
  const fs::path dir = FreshDir("sim");
  const auto outcome = Import({wsdl_, "-o", dir.string()});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(ReadFile(dir / "xml.blank.schema.txt"), ReadFile(QOR_TEMPLATES_FILE));
  // FindDocument and DocumentReplicate are the 2 of 27 left out. The import still exits 0 and
  // names each on stderr, with the summary on stdout.
  EXPECT_NE(outcome.err.find("FindDocument: not imported: its argument is one string holding a document that no "
                             "schema describes"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("DocumentReplicate: not imported"), std::string::npos);
  EXPECT_NE(outcome.out.find("25 operations imported, 2 not, 1 schemas; endpoint " + qortest::ServiceUrlOf(*sim_)),
            std::string::npos)
      << outcome.out;
  const std::string service = ReadFile(dir / "service.txt");
  EXPECT_NE(service.find("endpoint=" + qortest::ServiceUrlOf(*sim_) + " soap=1.1"), std::string::npos) << service;
  EXPECT_NE(service.find("FindPatient.action=" + std::string(QOR_SERVICE_NAMESPACE) + "/FindPatient"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "schemas" / "schema-1.xsd"));

  // Keeps each request as raw text, head and body in one string, so the bytes sent can be
  // compared.
  qortest::RawHttpServer raw;
  std::vector<std::string> bodies;
  // The shipped file goes first, so requests[0] below comes from it and requests[1] from the
  // imported one.
  for (const std::string& templates : {std::string(QOR_TEMPLATES_FILE), (dir / "xml.blank.schema.txt").string()}) {
    const auto call = qortest::RunProgram(
        QOR_CALL_PROGRAM, {"--url", raw.Url("/Storews/StoreSrv.asmx"), "--templates", templates, "FindPatient",
                           "surname=Walker", "token=T"});
    // No answer is set up on `raw`, so success is not asked for; only status 2 is ruled out, and
    // the test rests on what was sent.
    EXPECT_NE(call.exitStatus, 2) << call.err;
  }
  const auto requests = raw.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Cuts off the head and compares from the blank line on. A request without a blank line would
  // make substr throw.
  const auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n")); };
  EXPECT_EQ(body(requests[0]), body(requests[1]));
  // Two empty or equally wrong bodies would also compare equal, so this checks that the argument
  // really arrived, escaped inside the inner document.
  EXPECT_NE(requests[0].find("&lt;surname&gt;Walker&lt;/surname&gt;"), std::string::npos) << requests[0];
}

// One description and what importing it must give. `templateLines` is the whole templates file,
// while `said` holds fragments that may turn up in any of the three texts.
struct ImportRow {
  const char* name;
  const char* file;
  std::vector<std::string> templateLines;  // in order
  std::vector<std::string> said;           // texts stdout, stderr or service.txt hold
};

class OtherServices : public testing::TestWithParam<ImportRow> {};

TEST_P(OtherServices, TemplatesEndpointAndWhatIsNotImported) {
  const ImportRow& row = GetParam();
  const fs::path dir = FreshDir(row.name);
  const auto outcome = Import({kData + "/" + row.file, "-o", dir.string()});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir / "xml.blank.schema.txt"));
  for (std::string line; std::getline(in, line);) {
    // getline splits at LF only, so the CR of a CRLF ending is taken off here and the rows can be
    // written without it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // Compares the whole list, so a template too many or in another order fails as well as a missing
  // one.
  EXPECT_EQ(lines, row.templateLines);
  // Joined so that a row need not say where a text appears; a failure prints all of it.
  const std::string all = outcome.out + outcome.err + ReadFile(dir / "service.txt");
  for (const std::string& text : row.said) EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
}

// The first row has a SOAP 1.2 and a 1.1 port, and its templates mark optional and repeating
// elements with comments. In the second, arguments carry an empty xmlns because rpc parameters
// belong to no namespace, and Divide is refused for its undeclared type while the other two
// operations still import. The last argument names the tests; googletest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Wsdls, OtherServices,
    testing::Values(
        ImportRow{"DocumentLiteralSoap12",
                  "number-conversion-12.wsdl",
                  {"NumberToWords=<NumberToWords xmlns=\"http://www.dataaccess.example/webservicesserver/\"><ubiNum><#"
                   "ubiNum></ubiNum></NumberToWords>",
                   "NumberToDollars=<NumberToDollars xmlns=\"http://www.dataaccess.example/webservicesserver/\"><amount>"
                   "<value><#value></value><!--optional--><currency><#currency></currency></amount><!--optional--><!--"
                   "repeats--><note><#note></note></NumberToDollars>"},
                  {"port=NumberConversion.NumberConversionSoap12 endpoint=https://www.dataaccess.example/"
                   "webservicesserver/NumberConversion.wso soap=1.2",
                   "port=NumberConversion.NumberConversionSoap endpoint=", "soap=1.1", "2 operations imported, 0 not"}},
        ImportRow{"RpcLiteralAndATypeNotDeclared",
                  "calculator-rpc.wsdl",
                  {"Add=<Add xmlns=\"urn:example:calculator\"><intA xmlns=\"\"><#intA></intA><intB xmlns=\"\"><#intB></"
                   "intB></Add>",
                   "Multiply=<Multiply xmlns=\"urn:example:calculator\"><pair xmlns=\"\"><a><#a></a><b><#b></b></pair></"
                   "Multiply>"},
                  {"Divide: not imported: the type Ratio is not declared", "Add.action=urn:example:calculator#Add",
                   "Add.style=rpc", "2 operations imported, 1 not"}}),
    [](const testing::TestParamInfo<ImportRow>& info) { return std::string(info.param.name); });

// An input that must be refused, and a part of the message that must say why.
struct BadRow {
  const char* name;
  std::string source;
  const char* says;
};

class BadInput : public testing::TestWithParam<BadRow> {};

TEST_P(BadInput, ExitsTwoSayingWhy) {
  const fs::path dir = FreshDir(GetParam().name);
  const auto outcome = Import({GetParam().source, "-o", dir.string()});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_NE(outcome.err.find(GetParam().says), std::string::npos) << outcome.err;
  // A refused input must not leave a templates file that a later call could pick up.
  EXPECT_FALSE(fs::exists(dir / "xml.blank.schema.txt"));
}

// The rows differ in where reading fails: wrong WSDL version, imports that lead back to
// themselves, a foreign root element, no such file, text that is not XML, and a server that cannot
// be reached. The last expects just the URL and a colon, since the words after it depend on the
// network error. It counts on nothing listening on loopback port 9.
INSTANTIATE_TEST_SUITE_P(
    Files, BadInput,
    testing::Values(BadRow{"Wsdl20", kData + "/wsdl20.wsdl", "a WSDL 2.0 description; only WSDL 1.1 is read"},
                    BadRow{"ImportCycle", kData + "/cycle-a.wsdl", "import cycle: "},
                    BadRow{"NotWsdl", kData + "/not-wsdl.xml", "not a WSDL document (its root element is html)"},
                    BadRow{"Missing", kData + "/none.wsdl", "none.wsdl: cannot be read"},
                    BadRow{"NotXml", QOR_TEMPLATES_FILE, "not XML"},
                    BadRow{"Unreachable", "http://127.0.0.1:9/svc?wsdl", "http://127.0.0.1:9/svc?wsdl: "}),
    [](const testing::TestParamInfo<BadRow>& info) { return std::string(info.param.name); });

TEST(WsdlRead, AServerThatNeverAnswersIsGivenUpOnWithinItsLimit) {
  // Listening, never accepting: the connection is made and no answer ever comes.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // Zeroed, so sin_port is 0 and the system picks a free port; getsockname reads it back for the
  // URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections for a listening socket without accept, so the client connects
  // and then waits. What runs out is the time for the answer, not the connecting.
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/svc?wsdl";
  wsdl::ReadOptions options;
  // Short enough to keep the test quick; the limit covers the whole read.
  options.totalTimeout = std::chrono::milliseconds(300);
  std::string error;
  EXPECT_FALSE(wsdl::Read(url, error, options));
  // Checks the reason as well, since a refused connection would also make Read fail.
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  ::close(s);
}

// --diff takes the old description first and the new one second, and judges each change by whether
// a caller of the old one still works.
TEST(QorImportDiff, BreakingChangesApartFromHarmlessOnes) {
  const auto outcome =
      Import({"--diff", kData + "/number-conversion-12.wsdl", kData + "/number-conversion-12-v2.wsdl"});
  // A single breaking change is enough for status 4.
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.err;
  // The whole output is compared, so order and wording count: 3 breaking lines first, then 2
  // harmless ones, which makes the 5 of the summary. An added element breaks callers when it is
  // required and not when it is optional.
  EXPECT_EQ(outcome.out,
            "breaking: NumberToDollars request/NumberToDollars/amount/currency: type string became token (narrowed)\n"
            "breaking: NumberToDollars request/NumberToDollars: element note removed\n"
            "breaking: NumberToWords request/NumberToWords: required element language added\n"
            "harmless: NumberToWords request/NumberToWords: optional element style added\n"
            "harmless: WordsToNumber: operation added\n"
            "5 changes, 3 breaking\n");
  // The other way round: the operation removed breaks callers.
  const auto back = Import({"--diff", kData + "/number-conversion-12-v2.wsdl", kData + "/number-conversion-12.wsdl"});
  // Swapping the two files turns the harmless "operation added" into a breaking "operation
  // removed".
  EXPECT_EQ(back.exitStatus, 4);
  EXPECT_NE(back.out.find("breaking: WordsToNumber: operation removed"), std::string::npos) << back.out;
  const auto same = Import({"--diff", kData + "/calculator-rpc.wsdl", kData + "/calculator-rpc.wsdl"});
  EXPECT_EQ(same.exitStatus, 0);
  EXPECT_EQ(same.out, "0 changes, 0 breaking\n");
  // An unreadable description gives 2, so a script can tell it from the 4 of a real difference.
  const auto bad = Import({"--diff", kData + "/wsdl20.wsdl", kData + "/calculator-rpc.wsdl"});
  EXPECT_EQ(bad.exitStatus, 2);
}

// A saved description against the service's live one.
TEST_F(SimulatorWsdl, DiffAgainstTheLiveDescription) {
  const fs::path dir = FreshDir("saved");
  // FreshDir leaves the folder absent, and curl's -o does not create it.
  fs::create_directories(dir);
  // Saved as the service gives it now: nothing changed.
  const auto fetched = qortest::RunProgram("/usr/bin/curl", {"-s", "-o", (dir / "saved.wsdl").string(), wsdl_});
  ASSERT_EQ(fetched.exitStatus, 0);
  // One side is a file and the other a URL; --diff takes either.
  const auto outcome = Import({"--diff", (dir / "saved.wsdl").string(), wsdl_});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "0 changes, 0 breaking\n");
}

}  // namespace

namespace {

// An imported service called through the console's worker path: its
// envelope, its action where its SOAP version puts it, its faults.
class ImportedServiceCalls : public testing::Test {
 protected:
  // One handler plays both imported services and picks its answer from the request body alone, so
  // the URL path a test uses does not matter. The folder is named after the running test, which
  // keeps the tests of this fixture apart.
  void SetUp() override {
    dir_ = FreshDir(testing::UnitTest::GetInstance()->current_test_info()->name());
    server_.SetHandler([](const qortest::Request& r) {
      // The SOAP version is read from the envelope namespace of the request, and the answer uses
      // the same namespace and the matching content type. A program that sent the wrong version
      // would get its answer in that version too, so the tests check the request separately.
      const bool soap12 = r.body.find("http://www.w3.org/2003/05/soap-envelope") != std::string::npos;
      const std::string env = soap12 ? "http://www.w3.org/2003/05/soap-envelope" : "http://schemas.xmlsoap.org/soap/envelope/";
      const std::string type = soap12 ? "application/soap+xml; charset=utf-8" : "text/xml; charset=utf-8";
      const auto envelope = [&](const std::string& body) {
        return "<soap:Envelope xmlns:soap=\"" + env + "\"><soap:Body>" + body + "</soap:Body></soap:Envelope>";
      };
      // The faults are tested before the normal answers: a request with ubiNum -1 also contains
      // NumberToWords and would otherwise be answered "forty two".
      if (r.body.find("<ubiNum>-1</ubiNum>") != std::string::npos)
        return qortest::Response{500, {}, envelope("<soap:Fault><soap:Code><soap:Value>soap:Sender</soap:Value>"
                                                   "<soap:Subcode><soap:Value>m:BadNumber</soap:Value></soap:Subcode>"
                                                   "</soap:Code><soap:Reason><soap:Text xml:lang=\"en\">not a "
                                                   "number</soap:Text></soap:Reason></soap:Fault>"),
                                 type};
      // Matched from the end of the opening tag, because intA carries an xmlns attribute in the
      // rpc request.
      if (r.body.find(">1</intA>") != std::string::npos)
        return qortest::Response{500, {}, envelope("<soap:Fault><faultcode>soap:Client</faultcode><faultstring>"
                                                   "overflow</faultstring></soap:Fault>"),
                                 type};
      if (r.body.find("NumberToWords") != std::string::npos)
        return qortest::Response{200, {}, envelope("<m:NumberToWordsResponse xmlns:m=\"urn:m\"><m:NumberToWordsResult>"
                                                   "forty two</m:NumberToWordsResult></m:NumberToWordsResponse>"),
                                 type};
      // Whatever matched nothing above gets this fixed 5; it is not computed, and fits Add only
      // for arguments such as 2 and 3.
      return qortest::Response{200, {}, envelope("<m:AddResponse xmlns:m=\"urn:example:calculator\"><AddResult>5"
                                                 "</AddResult></m:AddResponse>"),
                               type};
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Imports into a subfolder named after the file, so one test can import two services without the
  // second overwriting the first. Returns the templates path; service.txt lies beside it in the
  // same folder. A failed import is reported, but the path is returned all the same.
  std::string ImportInto(const std::string& file) {
    const auto outcome = Import({kData + "/" + file, "-o", (dir_ / file).string()});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    return (dir_ / file / "xml.blank.schema.txt").string();
  }

  qortest::TestServer server_;
  fs::path dir_;
};

TEST_F(ImportedServiceCalls, Soap12EnvelopeContentTypeAndAnswer) {
  const std::string templates = ImportInto("number-conversion-12.wsdl");
  const auto call = qortest::RunProgram(
      QOR_CALL_PROGRAM, {"--templates", templates, "--url", server_.Url("/svc"), "NumberToWords", "ubiNum=42"});
  EXPECT_EQ(call.exitStatus, 0) << call.err;
  EXPECT_EQ(call.out,
            "<m:NumberToWordsResponse xmlns:m=\"urn:m\"><m:NumberToWordsResult>forty two</m:NumberToWordsResult>"
            "</m:NumberToWordsResponse>\n");
  const qortest::Request r = server_.LastRequest();
  // SOAP 1.2 has no SOAPAction header; the action travels as a parameter of Content-Type, so the
  // check below wants the header absent, not just empty.
  EXPECT_EQ(r.Header("Content-Type"),
            "application/soap+xml; charset=utf-8; action=\"http://www.dataaccess.example/NumberToWords\"");
  EXPECT_FALSE(r.HasHeader("SOAPAction"));
  // The full body is compared, which shows 42 in the place of the template's ubiNum marker and
  // nothing else changed.
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/"
            "soap-envelope\"><soap:Body><NumberToWords xmlns=\"http://www.dataaccess.example/webservicesserver/\">"
            "<ubiNum>42</ubiNum></NumberToWords></soap:Body></soap:Envelope>");
}

TEST_F(ImportedServiceCalls, Soap11RpcLiteralWithItsSoapAction) {
  const std::string templates = ImportInto("calculator-rpc.wsdl");
  const auto call = qortest::RunProgram(
      QOR_CALL_PROGRAM, {"--templates", templates, "--url", server_.Url("/calc"), "Add", "intA=2", "intB=3"});
  EXPECT_EQ(call.exitStatus, 0) << call.err;
  EXPECT_NE(call.out.find("<AddResult>5</AddResult>"), std::string::npos) << call.out;
  const qortest::Request r = server_.LastRequest();
  // The quotes are part of the header's value: SOAP 1.1 sends the action as a quoted string.
  EXPECT_EQ(r.Header("SOAPAction"), "\"urn:example:calculator#Add\"");
  EXPECT_EQ(r.Header("Content-Type"), "text/xml");
  // The operation element is in the service namespace and its arguments are in none, as the empty
  // xmlns says. Only this stretch is checked, not what stands before the envelope or after Add.
  EXPECT_NE(r.body.find("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Add "
                        "xmlns=\"urn:example:calculator\"><intA xmlns=\"\">2</intA><intB xmlns=\"\">3</intB></Add>"),
            std::string::npos)
      << r.body;
}

// The fault expects of a scenario read a SOAP 1.2 fault's Code, Subcode and
// Reason, and a SOAP 1.1 fault's faultcode and faultstring.
TEST_F(ImportedServiceCalls, FaultExpectsReadBothVersions) {
  const std::string numbers = ImportInto("number-conversion-12.wsdl");
  const fs::path scenario = dir_ / "faults.qor";
  // The unnamed stream closes at the end of the statement, so the scenario is on disk before
  // qor-run starts. Its second call expects two fault codes of the one fault: Sender, matched
  // without its soap prefix, is the Code, and m:BadNumber is the Subcode.
  std::ofstream(scenario) << "call NumberToWords ubiNum=42\n"
                             "  expect //NumberToWordsResult = 'forty two'\n"
                             "call NumberToWords ubiNum=-1\n"
                             "  expect fault\n"
                             "  expect faultcode = Sender\n"
                             "  expect faultcode = m:BadNumber\n"
                             "  expect faultstring = 'not a number'\n";
  const auto run = qortest::RunProgram(QOR_RUN_PROGRAM, {"--templates", numbers, "--url", server_.Url("/svc"),
                                                         scenario.string()});
  // A fault that was expected does not count as a failure, so the status is 0.
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;

  const std::string calculator = ImportInto("calculator-rpc.wsdl");
  const fs::path old = dir_ / "old.qor";
  // The same call twice, answered by the same fault. The first set of expects fits it; the second
  // asks for Server where the fault says Client, to show that a wrong code is noticed.
  std::ofstream(old) << "call Add intA=1 intB=2\n"
                        "  expect fault\n"
                        "  expect faultcode = Client\n"
                        "  expect faultstring = overflow\n"
                        "call Add intA=1 intB=2\n"
                        "  expect fault\n"
                        "  expect faultcode = Server\n";
  const auto second = qortest::RunProgram(QOR_RUN_PROGRAM, {"--templates", calculator, "--url", server_.Url("/calc"),
                                                            old.string()});
  // Status 4 here means an expect did not hold, and the output must name the one that failed.
  EXPECT_EQ(second.exitStatus, 4) << second.out << second.err;
  EXPECT_NE(second.out.find("expect faultcode = Server"), std::string::npos) << second.out;
}

// Without an imported description the catalogue's rule stands.
TEST_F(ImportedServiceCalls, AFunctionOfNoServiceIsStillNotRecognised) {
  // No --templates here, so the function is looked up without any imported service, although the
  // importer refused the same name for another reason above.
  const auto call = qortest::RunProgram(QOR_CALL_PROGRAM, {"--url", server_.Url("/svc"), "FindDocument", "--xml", "<x/>"});
  EXPECT_EQ(call.exitStatus, 1);
  EXPECT_EQ(call.out, "Error: function FindDocument not recognised.\n");
  // The refusal must come before anything is sent.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace

namespace {

// An https description read with the TLS settings the calls take: the
// service's CA given, it imports; not given, the failure says what to do,
// in words, and nothing is written.
struct TlsImportRow {
  const char* name;
  bool giveCa;
  int exitStatus;
  const char* says;
};
// googletest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the bytes of the struct.
void PrintTo(const TlsImportRow& row, std::ostream* os) { *os << row.name; }

class TlsImport : public testing::TestWithParam<TlsImportRow> {};

TEST_P(TlsImport, ReadsWithTheCallsTlsSettings) {
  qortest::StartServiceLayer();
  // Declared before the simulator, so the certificate folder outlives the server that uses its
  // files.
  const qortest::TestCertificates certs;
  storesim::SimulatorOptions o;
  o.port = 0;
  o.tls.certFile = certs.File("server-chain.pem");
  o.tls.keyFile = certs.File("server.key");
  storesim::StoreSimulator sim(o);
  sim.Start();
  // ServiceUrlOf writes http whatever the simulator speaks, so the scheme is changed for this TLS
  // one.
  const std::string url = StringManip::ReplaceAll(qortest::ServiceUrlOf(sim), "http://", "https://") + "?wsdl";
  const fs::path dir = FreshDir(std::string("tls-") + GetParam().name);
  std::vector<std::string> args;
  // Without the CA the list stays empty and the importer gets just the URL and the folder.
  if (GetParam().giveCa) args = {"--cacert", certs.File("ca.pem")};
  args.insert(args.end(), {url, "-o", dir.string()});
  const auto outcome = Import(args);
  EXPECT_EQ(outcome.exitStatus, GetParam().exitStatus) << outcome.out << outcome.err;
  EXPECT_NE((outcome.out + outcome.err).find(GetParam().says), std::string::npos) << outcome.out << outcome.err;
  // Holds both ways: the templates file is there after status 0 and absent after a failure.
  EXPECT_EQ(fs::exists(dir / "xml.blank.schema.txt"), GetParam().exitStatus == 0);
  fs::remove_all(dir);
}

// The same server and certificate serve both rows, so the CA option alone decides between success
// and status 2.
INSTANTIATE_TEST_SUITE_P(Https, TlsImport,
                         testing::Values(TlsImportRow{"WithTheCa", true, 0, "operations imported"},
                                         TlsImportRow{"WithoutIt", false, 2, "use --cacert"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
