// qor-call end to end: the real program against the in-process test server.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ostream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/MisbehavingServer.h"
#include "tests/support/TestHost.h"
#include "tests/support/ProcessRunner.h"
#include "service/ServiceAccess.h"
#include "tests/support/SoapText.h"
#include "tests/support/TestServer.h"
#include "common/StringManip.h"

namespace {

using Outcome = qortest::ProcessOutcome;

Outcome RunQorCall(const std::vector<std::string>& args) { return qortest::RunProgram(QOR_CALL_PROGRAM, args); }

constexpr auto& Envelope = qortest::SoapBody;

const std::string kDoc = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

struct CallRow {
  const char* name;
  std::vector<std::string> args;  // "{URL}" is the test server's service URL
  qortest::Response response;
  int exitStatus;
  std::string out;  // exact stdout; "{URL}" as above
  bool errorMessage;  // something on stderr
};
void PrintTo(const CallRow& row, std::ostream* os) { *os << row.name; }

class QorCallTest : public testing::TestWithParam<CallRow> {};

TEST_P(QorCallTest, Run) {
  const CallRow& row = GetParam();
  qortest::TestServer server;
  server.Respond("/svc", row.response);
  std::vector<std::string> args;
  for (const std::string& a : row.args) args.push_back(StringManip::ReplaceAll(a, "{URL}", server.Url("/svc")));
  const Outcome outcome = RunQorCall(args);
  EXPECT_EQ(outcome.exitStatus, row.exitStatus);
  EXPECT_EQ(outcome.out, StringManip::ReplaceAll(row.out, "{URL}", server.Url("/svc")));
  if (row.errorMessage) {
    EXPECT_TRUE(outcome.err.starts_with("qor-call: ")) << outcome.err;
    EXPECT_EQ(server.RequestCount(), 0u);
  } else {
    EXPECT_EQ(outcome.err, "");
  }
}

const qortest::Response kOk{200, {}, Envelope("<LoginResponse><LoginResult>&lt;ok/&gt;</LoginResult></LoginResponse>")};

const qortest::Response kRefused{
    200, {}, Envelope("<LoginResponse><LoginResult>&lt;login&gt;&lt;code&gt;10&lt;/code&gt;&lt;/login&gt;</LoginResult></LoginResponse>")};

INSTANTIATE_TEST_SUITE_P(
    Rows, QorCallTest,
    testing::Values(
        CallRow{"Answer", {"--url", "{URL}", "--xml", "<login/>", "Login"}, kOk, 0, "<ok/>\n", false},
        CallRow{"OptionsAfterFunction", {"Login", "--xml", "<login/>", "--url", "{URL}"}, kOk, 0, "<ok/>\n", false},
        CallRow{"UrlTrimmed", {"--url", " \t{URL}  ", "--xml", "<login/>", "Login"}, kOk, 0, "<ok/>\n", false},
        CallRow{"LowerCaseFunction", {"--url", "{URL}", "--xml", "<login/>", "login"}, kOk, 0, "<ok/>\n", false},
        CallRow{"Fault", {"--url", "{URL}", "--xml", "<x/>", "Logout"},
                {500, {}, Envelope("<soap:Fault><faultstring>Token expired</faultstring></soap:Fault>")}, 1,
                kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"Token expired\"</desc></Logout>\n", false},
        CallRow{"EmptyAnswer", {"--url", "{URL}", "--xml", "<x/>", "Login"},
                {200, {}, Envelope("<LoginResponse><LoginResult/></LoginResponse>")}, 1,
                kDoc + "<Login><code>1008</code><desc> No action performed.</desc></Login>\n", false},
        CallRow{"NotRecognised", {"--url", "{URL}", "--xml", "<x/>", "FindDocument"}, kOk, 1,
                "Error: function FindDocument not recognised.\n", false},
        CallRow{"BadUrl", {"--url", "ftp://host/x", "--xml", "<x/>", "Login"}, kOk, 1,
                kDoc + "<Login><code>1008</code><desc> Create Interface Instance generated Invalid url 'ftp://host/x' - only supports 'http' and 'https' schemes</desc></Login>\n", false},
        CallRow{"NoTemplatesFile", {"--url", "{URL}", "--templates", "/nonexistent/templates.txt", "Login"}, kOk, 2, "", true},
        CallRow{"TemplateBesideTheProgram", {"--url", "{URL}", "Login", "username=demo", "password=pw"}, kOk, 0, "<ok/>\n", false},
        CallRow{"Outline", {"--url", "{URL}", "--xml", "<x/>", "--outline", "Login"},
                {200, {}, Envelope("<LoginResponse><LoginResult>&lt;a&gt;&lt;b&gt;1&lt;/b&gt;&lt;/a&gt;</LoginResult></LoginResponse>")}, 0,
                "a\n  b\n    1\n", false},
        CallRow{"NotNameValue", {"--url", "{URL}", "Login", "username"}, kOk, 2, "", true},
        CallRow{"NoFunction", {"--url", "{URL}", "--xml", "<x/>"}, kOk, 2, "", true},
        CallRow{"MissingValue", {"Login", "--xml"}, kOk, 2, "", true},
        CallRow{"UnknownOption", {"--bogus", "--xml", "<x/>", "Login"}, kOk, 2, "", true},
        CallRow{"TwoFunctions", {"--xml", "<x/>", "Login", "Logout"}, kOk, 2, "", true},
        // --fail: the service's refusal is a failure, as curl's --fail makes an HTTP error one.
        CallRow{"RefusedAnswer", {"--url", "{URL}", "--xml", "<x/>", "Login"}, kRefused, 0, "<login><code>10</code></login>\n", false},
        CallRow{"RefusedAnswerFails", {"--url", "{URL}", "--xml", "<x/>", "--fail", "Login"}, kRefused, 4,
                "<login><code>10</code></login>\n", false},
        CallRow{"AcceptedAnswerPasses", {"--url", "{URL}", "--fail", "--xml", "<x/>", "Login"},
                {200, {}, Envelope("<LoginResponse><LoginResult>&lt;login&gt;&lt;code&gt;0&lt;/code&gt;&lt;/login&gt;</LoginResult></LoginResponse>")}, 0,
                "<login><code>0</code></login>\n", false},
        CallRow{"FaultFails", {"--url", "{URL}", "--xml", "<x/>", "--fail", "Logout"},
                {500, {}, Envelope("<soap:Fault><faultstring>Token expired</faultstring></soap:Fault>")}, 4,
                kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"Token expired\"</desc></Logout>\n", false},
        CallRow{"TransportFailureStaysOne", {"--url", "{URL}", "--xml", "<x/>", "--fail", "eBizCount"}, {404, {}, ""}, 1,
                kDoc + "<eBizCount><code>1009</code><desc> Qor Function returned \"Not Found (404) - '{URL}'\"</desc></eBizCount>\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QorCallRequestTest, FillsTheTemplateAsTheConsoleDoes) {
  qortest::TestServer server;
  server.Respond("/svc", kOk);
  const std::filesystem::path templates =
      std::filesystem::temp_directory_path() / ("qor-call-templates-" + std::to_string(::getpid()));
  std::ofstream(templates, std::ios::binary)
      << "Login=<l><u><#username></u><p><#password></p></l>\r\n"
         "FindPatient=<f><t><#token.value></t><s><#surname></s><n><#forename></n></f>\r\n";
  ASSERT_EQ(RunQorCall({"--url", server.Url("/svc"), "--templates", templates.string(), "Login",
                        "username=a<b", "password=x&y"}).exitStatus, 0);
  EXPECT_NE(server.LastRequest().body.find("<xmlLogin>&lt;l&gt;&lt;u&gt;a&amp;lt;b&lt;/u&gt;&lt;p&gt;x&amp;amp;y&lt;/p&gt;"),
            std::string::npos) << server.LastRequest().body;
  ASSERT_EQ(RunQorCall({"--url", server.Url("/svc"), "--templates", templates.string(), "FindPatient",
                        "surname=Smith", "token=T1"}).exitStatus, 0);
  EXPECT_NE(server.LastRequest().body.find("&lt;t&gt;T1&lt;/t&gt;&lt;s&gt;Smith&lt;/s&gt;&lt;n&gt;&lt;/n&gt;"),
            std::string::npos) << server.LastRequest().body;
  std::filesystem::remove(templates);
}

// Every spelling of a password, escaped or not, is masked in every column
// of the history qor-call writes (the request body included), and the
// exchange is in the file when the program has ended.
TEST(QorCallHistoryTest, NoPasswordInAnyColumn) {
  qortest::TestServer server;
  server.Respond("/svc", kOk);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qor-call-history-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const std::filesystem::path file = folder / "history.sqlite";
  const char* previous = std::getenv("QORTEST_HISTORY");
  const std::string kept = previous ? previous : "";
  setenv("QORTEST_HISTORY", file.c_str(), 1);
  const Outcome outcome =
      RunQorCall({"--url", server.Url("/svc"), "--history", "--xml",
                  "<login><username>user-name-99</username>&lt;password&gt;Sekrit-One-77&lt;/password&gt;"
                  "<pwd>Sekrit-Two-88</pwd><passwd>Sekrit-Three-99</passwd></login>",
                  "Login"});
  if (previous) setenv("QORTEST_HISTORY", kept.c_str(), 1);
  else unsetenv("QORTEST_HISTORY");
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The service got the passwords; the file holds none of them.
  EXPECT_NE(server.LastRequest().body.find("Sekrit-One-77"), std::string::npos);
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    bytes += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(bytes.find("user-name-99"), std::string::npos);
  for (const char* secret : {"Sekrit-One-77", "Sekrit-Two-88", "Sekrit-Three-99"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  std::filesystem::remove_all(folder);
}

TEST(QorCallRequestTest, SendsTheConsolesRequest) {
  qortest::TestServer server;
  server.Respond("/svc", kOk);
  ASSERT_EQ(RunQorCall({"--url", server.Url("/svc"), "--xml", "<login><username>\xC3\xA9</username></login>", "Login"}).exitStatus, 0);
  const qortest::Request request = server.LastRequest();
  EXPECT_EQ(request.Header("SOAPAction"), "\"" + qor::ServiceNamespace() + "/Login\"");
  EXPECT_NE(request.body.find("<xmlLogin>&lt;login&gt;&lt;username&gt;\xC3\xA9&lt;/username&gt;&lt;/login&gt;</xmlLogin>"),
            std::string::npos)
      << request.body;
}

TEST(QorCallRequestTest, AMultiLineXmlArgumentArrivesWhole) {
  qortest::TestServer server;
  server.Respond("/svc", kOk);
  ASSERT_EQ(RunQorCall({"--url", server.Url("/svc"), "--xml",
                        "<login>\n<username>demo</username><password>demo</password></login>", "Login"})
                .exitStatus, 0);
  EXPECT_NE(server.LastRequest().body.find("<xmlLogin>&lt;login&gt;&amp;#10;&lt;username&gt;demo&lt;/username&gt;"
                                           "&lt;password&gt;demo&lt;/password&gt;&lt;/login&gt;</xmlLogin>"),
            std::string::npos)
      << server.LastRequest().body;
}

// qor-call cannot ask: a 401 says what is wanted and where to give it.
TEST(QorCallCredentialsTest, UnauthorizedSaysCredentialsAreNeeded) {
  qortest::TestServer server;
  server.Respond("/svc", {401, {{"WWW-Authenticate", "Basic realm=\"qor\""}}, ""});
  const Outcome outcome = RunQorCall({"--url", server.Url("/svc"), "--xml", "<x/>", "Login"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, kDoc + "<Login><code>1009</code><desc> Qor Function returned \"Unauthorized (401) - '" +
                             server.Url("/svc") + "': the service asks for credentials (realm \"qor\") and none were "
                             "given\"</desc></Login>\n");
  EXPECT_EQ(outcome.err, "qor-call: HTTP 401: credentials are needed; give --user NAME and the password in "
                         "$QOR_HTTP_PASSWORD\n");
}

TEST(QorCallCredentialsTest, UserAndPasswordFromTheEnvironmentAnswerOnce) {
  qortest::TestServer server;
  server.SetHandler([](const qortest::Request& request) -> qortest::Response {
    // "ann:Pw-1" in Basic
    if (request.Header("Authorization") == "Basic YW5uOlB3LTE=") return kOk;
    return {401, {{"WWW-Authenticate", "Basic realm=\"qor\""}}, ""};
  });
  ::setenv("QOR_HTTP_PASSWORD", "Pw-1", 1);
  const Outcome accepted = RunQorCall({"--url", server.Url("/svc"), "--user", "ann", "--xml", "<x/>", "Login"});
  EXPECT_EQ(accepted.exitStatus, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "<ok/>\n");
  ::setenv("QOR_HTTP_PASSWORD", "wrong", 1);
  const Outcome refused = RunQorCall({"--url", server.Url("/svc"), "--user", "ann", "--xml", "<x/>", "Login"});
  ::unsetenv("QOR_HTTP_PASSWORD");
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.out.find("Operation aborted"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.err, "qor-call: HTTP 401: the credentials of --user ann were refused\n");
}

// --- Limits, cancel and the trace ---------------------------------------------------

TEST(QorCallLimitsTest, IdleTimeoutEndsASilentService) {
  qortest::MisbehavingServer server({qortest::Misbehaviour::Silent});
  const Outcome outcome = RunQorCall({"--url", server.Url(), "--idle-timeout", "0.3", "--xml", "<q/>", "Logout"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"No data received for 0.3 s - URL:" +
                             server.Url() + " - SOAPAction:" + qor::ServiceNamespace() + "/Logout\"</desc></Logout>\n");
}

// A limit too small to count in milliseconds still limits: it never means "none".
TEST(QorCallLimitsTest, ATinyTimeoutIsStillALimit) {
  qortest::MisbehavingServer server({qortest::Misbehaviour::Silent});
  const Outcome outcome = RunQorCall({"--url", server.Url(), "--timeout", "0.0004", "--xml", "<q/>", "Logout"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.out.find("The exchange took longer than"), std::string::npos) << outcome.out;
}

TEST(QorCallLimitsTest, WholeExchangeTimeout) {
  qortest::MisbehavingServer server({qortest::Misbehaviour::Drip, std::chrono::milliseconds(50), 500});
  const Outcome outcome = RunQorCall({"--url", server.Url(), "--timeout", "0.4", "--xml", "<q/>", "Logout"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.out.find("The exchange took longer than 0.4 s - URL:"), std::string::npos) << outcome.out;
}

TEST(QorCallLimitsTest, ReplySizeLimitFailsClearly) {
  qortest::TestServer server;
  const std::string result(300 * 1024, 'r');
  server.Respond("/svc", {200, {}, Envelope("<LogoutResponse><LogoutResult>" + result + "</LogoutResult></LogoutResponse>")});
  const Outcome refused = RunQorCall({"--url", server.Url("/svc"), "--max-reply-mb", "0.25", "--xml", "<q/>", "Logout"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"The reply is larger than the "
                             "reply-size limit of 262144 bytes - URL:" + server.Url("/svc") + " - SOAPAction:" +
                             qor::ServiceNamespace() + "/Logout\"</desc></Logout>\n");
  const Outcome taken = RunQorCall({"--url", server.Url("/svc"), "--max-reply-mb", "1", "--xml", "<q/>", "Logout"});
  EXPECT_EQ(taken.exitStatus, 0);
  EXPECT_EQ(taken.out, result + "\n");
}

// AddressSanitizer's shadow memory and quarantine make peak figures
// meaningless; the normal build checks them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A reply without a length that never ends is held to about the cap, never
// to twice it while its buffer doubles.
TEST(QorCallLimitsTest, AnEndlessReplyPeaksNearTheCap) {
  qortest::MisbehavingServer server({qortest::Misbehaviour::EndlessChunked});
  const Outcome outcome = RunQorCall({"--url", server.Url(), "--max-reply-mb", "256", "--xml", "<q/>", "Logout"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.out.find("The reply is larger than the reply-size limit of 256 MB"), std::string::npos) << outcome.out;
  if (!kSanitized) {
    EXPECT_LT(outcome.peakKb, (256 + 64 + 40) * 1024) << "peak " << outcome.peakKb / 1024 << " MB";
  }
}

// A reply nested far deeper than any real one is outlined in bounded time and
// memory, and says how its depth was treated.
TEST(QorCallOutlineTest, DeepNestingIsBounded) {
  std::string inner;
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) inner += "&lt;a&gt;";
  inner += "x";
  for (int i = 0; i < kDepth; ++i) inner += "&lt;/a&gt;";
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, Envelope("<LoginResponse><LoginResult>" + inner + "</LoginResult></LoginResponse>")});
  const Outcome outcome = RunQorCall({"--url", server.Url("/svc"), "--xml", "<q/>", "--outline", "Login"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), kDepth + 1);
  EXPECT_TRUE(outcome.out.starts_with("a\n  a\n    a\n"));
  EXPECT_LT(outcome.out.size(), std::size_t{60} << 20);
  if (!kSanitized) {
    EXPECT_LT(outcome.peakKb, 40 * 1024) << "peak " << outcome.peakKb / 1024 << " MB";
  }
  EXPECT_EQ(outcome.err, "qor-call: outline: 99745 nodes nested deeper than 256 levels (down to 100001) shown at level 256\n");
}

class QorCallSignalTest : public testing::TestWithParam<int> {};
TEST_P(QorCallSignalTest, SignalCancelsPrintsTheReplyAndExits130) {
  qortest::MisbehavingServer server({qortest::Misbehaviour::Silent});
  const std::string url = "http://u:UrlSecret@127.0.0.1:" + std::to_string(server.Port()) + "/svc";
  const Outcome outcome = qortest::RunProgram(QOR_CALL_PROGRAM, {"--url", url, "--xml", "<q/>", "Logout"}, [&](pid_t pid) {
    qortest::WaitUntil([&] { return server.Connections() > 0; });
    kill(pid, GetParam());
  });
  EXPECT_EQ(outcome.exitStatus, 130);
  EXPECT_EQ(outcome.out, kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"Cancelled by the user - URL:"
                             "http://u:********@127.0.0.1:" + std::to_string(server.Port()) + "/svc - SOAPAction:" +
                             qor::ServiceNamespace() + "/Logout\"</desc></Logout>\n");
}
INSTANTIATE_TEST_SUITE_P(Signals, QorCallSignalTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST(QorCallTraceTest, TraceShowsTheExchangeWithoutBodiesOrPasswords) {
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, Envelope("<LoginResponse><LoginResult>BODYTEXT</LoginResult></LoginResponse>")});
  const Outcome outcome = RunQorCall({"--url", server.Url("/svc"), "--trace",
                                      "Login", "username=ann", "password=Secret-1"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "BODYTEXT\n");
  EXPECT_NE(outcome.err.find("> POST /svc HTTP/1.1\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("> SOAPAction: \"" + qor::ServiceNamespace() + "/Login\"\n"), std::string::npos);
  EXPECT_NE(outcome.err.find("< HTTP/1.1 200 OK\n"), std::string::npos);
  EXPECT_NE(outcome.err.find("* timing: name lookup "), std::string::npos);
  EXPECT_NE(outcome.err.find("* sizes: request body "), std::string::npos);
  EXPECT_NE(outcome.err.find("* result code 0, done, HTTP 200"), std::string::npos);
  // The reply's two sizes, each named.
  EXPECT_NE(outcome.err.find(" received, "), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find(" decoded\n"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("BODYTEXT"), std::string::npos) << "the body is not repeated in the trace";
  EXPECT_EQ(outcome.err.find("Secret-1"), std::string::npos);
}

struct BadOptionRow {
  const char* name;
  std::vector<std::string> args;
};
class QorCallBadOptionTest : public testing::TestWithParam<BadOptionRow> {};
TEST_P(QorCallBadOptionTest, UsageError) {
  const Outcome outcome = RunQorCall(GetParam().args);
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_TRUE(outcome.err.starts_with("qor-call: option ")) << outcome.err;
}
INSTANTIATE_TEST_SUITE_P(Rows, QorCallBadOptionTest,
                         testing::Values(BadOptionRow{"Negative", {"--timeout", "-1", "Login"}},
                                         BadOptionRow{"NotANumber", {"--idle-timeout", "soon", "Login"}},
                                         BadOptionRow{"Missing", {"Login", "--connect-timeout"}},
                                         BadOptionRow{"NegativeReplySize", {"--max-reply-mb", "-5", "Login"}},
                                         BadOptionRow{"ReplySizeNotANumber", {"--max-reply-mb", "big", "Login"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mistyped NAME would send the request without its value: qor-call refuses
// it and says which names the function takes; FUNCTION --help says so too.
struct ParameterRow {
  const char* name;
  std::vector<std::string> args;  // "{URL}" is the test server's service URL
  int exitStatus;
  std::string out, err;  // a text each must hold; "" for an empty stream
};
void PrintTo(const ParameterRow& row, std::ostream* os) { *os << row.name; }
class QorCallParameterTest : public testing::TestWithParam<ParameterRow> {};
TEST_P(QorCallParameterTest, Names) {
  const ParameterRow& row = GetParam();
  qortest::TestServer server;
  server.Respond("/svc", kOk);
  std::vector<std::string> args;
  for (const std::string& a : row.args) args.push_back(StringManip::ReplaceAll(a, "{URL}", server.Url("/svc")));
  const Outcome outcome = RunQorCall(args);
  EXPECT_EQ(outcome.exitStatus, row.exitStatus);
  if (row.out.empty()) {
    EXPECT_EQ(outcome.out, "");
  } else {
    EXPECT_NE(outcome.out.find(row.out), std::string::npos) << outcome.out;
  }
  if (row.err.empty()) {
    EXPECT_EQ(outcome.err, "");
  } else {
    EXPECT_NE(outcome.err.find(row.err), std::string::npos) << outcome.err;
  }
  // Only a call that prints the server's answer sent anything.
  EXPECT_EQ(server.RequestCount(), row.out == "<ok/>\n" ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, QorCallParameterTest,
    testing::Values(
        ParameterRow{"UnknownName", {"--url", "{URL}", "PatientReplicate", "maxrecord=5"}, 2, "",
                     "qor-call: unknown parameter maxrecord of PatientReplicate (it takes token.value, afterid, "
                     "maxrecords, token)\n"},
        ParameterRow{"UnknownAmongKnown", {"--url", "{URL}", "FindPatient", "surname=Smith", "Surname=Smith"}, 2, "",
                     "unknown parameter Surname of FindPatient (it takes token.value, patientid, surname, forename, "
                     "dateofbirth, token)"},
        ParameterRow{"LoginTakesNoToken", {"--url", "{URL}", "Login", "username=a", "token=T"}, 2, "",
                     "unknown parameter token of Login (it takes username, password)"},
        ParameterRow{"KnownNames", {"--url", "{URL}", "PatientReplicate", "maxrecords=5", "token=T"}, 0, "<ok/>\n", ""},
        ParameterRow{"LogoutTakesToken", {"--url", "{URL}", "Logout", "token=T"}, 0, "<ok/>\n", ""},
        ParameterRow{"FunctionHelp", {"PatientReplicate", "--help"}, 0,
                     "\nPatientReplicate takes NAME=VALUE for: token.value, afterid, maxrecords, token\n", ""},
        ParameterRow{"HelpBeforeFunction", {"--help", "Login"}, 0, "Login takes NAME=VALUE for: username, password\n",
                     ""},
        ParameterRow{"HelpOfFunctionWithoutTemplate", {"FindDocument", "--help"}, 2, "",
                     "qor-call: no template for FindDocument"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QorCallHelpTest, HelpAndVersion) {
  const Outcome help = RunQorCall({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("--idle-timeout S"), std::string::npos);
  const Outcome version = RunQorCall({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(version.out.starts_with("qor-call ")) << version.out;
}

}  // namespace

namespace {

// With --privacy, the history holds no patient detail of the request or the
// answer in any column or file, while stdout shows the real answer; a rules
// file with a fault, or an empty key, stops the call before it is sent.
TEST(QorCallPrivacyTest, HistoryHoldsNoPatientDetail) {
  qortest::TestServer server;
  const std::string patient =
      "<findpatient><code>0</code><patients><patient><patientid>P7654321</patientid>"
      "<nhsnumber>9434765919</nhsnumber><surname>Quimby</surname><forename>Eustace</forename>"
      "<dateofbirth>1961-07-14</dateofbirth></patient></patients></findpatient>";
  server.Respond("/svc", qortest::Response{200, {}, qortest::SoapAnswer("FindPatient", patient)});
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qor-call-privacy-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path rules = folder / "test.rules";
  std::ofstream(rules) << "pseudonym //patientid //nhsnumber //surname //forename\n"
                          "date-shift //dateofbirth 1..30d\nmask //address\n";
  const std::filesystem::path file = folder / "history.sqlite";
  const char* previous = std::getenv("QORTEST_HISTORY");
  const std::string kept = previous ? previous : "";
  setenv("QORTEST_HISTORY", file.c_str(), 1);
  setenv("QOR_PRIVACY_KEY", "call test key", 1);
  const Outcome outcome = RunQorCall({"--url", server.Url("/svc"), "--history", "--privacy", rules.string(), "--xml",
                                      "<findpatient><surname>Quimby</surname><dateofbirth>1961-07-14</dateofbirth>"
                                      "</findpatient>",
                                      "FindPatient"});
  unsetenv("QOR_PRIVACY_KEY");
  if (previous) setenv("QORTEST_HISTORY", kept.c_str(), 1);
  else unsetenv("QORTEST_HISTORY");
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.err,
            "qor-call: " + rules.string() + ":3: warning: the privacy rule mask //address matched nothing\n");
  EXPECT_EQ(outcome.out, patient + "\n") << "the screen shows the real answer";
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path() == rules) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    bytes += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(bytes.find("findpatient"), std::string::npos) << "the exchange is in the history";
  for (const char* real : {"P7654321", "9434765919", "Quimby", "Eustace", "1961-07-14"})
    EXPECT_EQ(bytes.find(real), std::string::npos) << real;
  std::filesystem::remove_all(folder);
}

struct PrivacyFaultRow {
  const char* name;
  const char* rules;
  const char* key;  // nullptr: unset
  const char* err;  // what stderr must hold
};
class QorCallPrivacyFaultTest : public testing::TestWithParam<PrivacyFaultRow> {};
TEST_P(QorCallPrivacyFaultTest, NothingSent) {
  qortest::TestServer server;
  server.Respond("/svc", kOk);
  const std::filesystem::path rules =
      std::filesystem::temp_directory_path() / ("qor-call-fault-" + std::to_string(::getpid()) + ".rules");
  std::ofstream(rules) << GetParam().rules;
  if (GetParam().key) setenv("QOR_PRIVACY_KEY", GetParam().key, 1);
  const Outcome outcome =
      RunQorCall({"--url", server.Url("/svc"), "--privacy", rules.string(), "--xml", "<login/>", "Login"});
  unsetenv("QOR_PRIVACY_KEY");
  std::filesystem::remove(rules);
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_NE(outcome.err.find(GetParam().err), std::string::npos) << outcome.err;
  EXPECT_EQ(server.RequestCount(), 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, QorCallPrivacyFaultTest,
    testing::Values(PrivacyFaultRow{"UnknownAction", "keep //code\nblur //surname\n", "x", ".rules:2:1: unknown action"},
                    PrivacyFaultRow{"BadXPath", "mask //a[", "x", ".rules:1:6: \"//a[\" is not a valid XPath"},
                    PrivacyFaultRow{"BadRange", "date-shift //dateofbirth 9..1d", "x", ".rules:1:26: the date-shift"},
                    PrivacyFaultRow{"EmptyKey", "mask //surname", "", "QOR_PRIVACY_KEY is set but empty"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
