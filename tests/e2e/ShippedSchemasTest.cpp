// The shipped schemas against the simulator: every catalogue function is
// called through qor-call, its answer validated against the function's answer
// schema and the request document the console builds for it against its
// request schema, on answers that carry data and on refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ConsoleLogic.h"
#include "tests/support/ProcessRunner.h"
#include "core/SchemaValidator.h"
#include "common/StringManip.h"
#include "tests/support/TestHost.h"

namespace {

// Checks the shipped schemas against real traffic and against the templates. The main test
// composes each request from the templates, validates it, sends that same document through
// qor-call and validates the answer, while a counter records how many documents were compared. Its
// steps share one session and one simulator, so later steps rely on ids made by earlier ones. A
// table of rows then covers the --validate option of qor-call and its exit statuses, and a last
// test loads both schemas of each function in the templates.
const std::string kSchemas = QOR_SCHEMAS_DIR;

// One call of the long test. The code is kept as text because it is pasted into the expected start
// of the answer.
struct Step {
  const char* function;
  std::vector<std::pair<std::string, std::string>> args;  // the token is added
  const char* code;                                       // the answer's code
  bool requestValid = true;  // false: a value the request schema refuses, sent all the same
};

class ShippedSchemasTest : public testing::Test {
 protected:
  void SetUp() override {
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
    templates_ = core::LoadTemplates(QOR_TEMPLATES_FILE);
    // No request can be composed without templates. A fatal failure in SetUp makes GoogleTest skip
    // the test body.
    ASSERT_GT(templates_.Count(), 0);
  }

  // Calls `function` and checks both documents; the answer.
  std::string CallAndValidate(const std::string& function, const std::vector<std::pair<std::string, std::string>>& args,
                              bool requestValid = true) {
    const std::string request = core::ComposeArgument(templates_, function, args);
    EXPECT_FALSE(request.empty());
    // The request is checked before it is sent, and its expected verdict can be false. The answer
    // further down must always be valid, also when the service refuses the call.
    Check(function, request, true, requestValid);
    // Sent with --xml, so the service gets exactly the document that was just validated.
    std::vector<std::string> argv = {"--url", url_, "--xml", request, function};
    const auto reply = qortest::RunProgram(QOR_CALL_PROGRAM, argv);
    EXPECT_EQ(reply.exitStatus, 0) << reply.err;
    std::string answer = reply.out;
    // Takes off the one line end that qor-call prints, so the answer can be compared exactly. The
    // test for empty comes first because back() on an empty string is undefined.
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    Check(function, answer, false);
    return answer;
  }

  // Looks up the schema by function and direction, loads it and compares the verdict with the
  // expected one. The ASSERT macros need a void function and leave only this one, so the caller
  // goes on after a failure.
  void Check(const std::string& function, const std::string& document, bool request, bool valid = true) {
    const std::string path = core::ShippedSchema(kSchemas, function, request);
    ASSERT_FALSE(path.empty()) << "no " << (request ? "request" : "answer") << " schema for " << function;
    std::string error;
    auto schema = core::CompiledSchema::Load(path, error);
    ASSERT_TRUE(schema) << error;
    const auto verdict = schema->Validate(document);
    // Works both ways: a document marked as invalid fails the test if the schema accepts it.
    EXPECT_EQ(verdict.valid, valid) << path << "\n" << document << "\n" << verdict.Text();
    // Counts the comparisons made, whatever their verdict. An early return above skips it, which
    // the total at the end of the test brings to light.
    ++checked_;
  }

  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;
  qor::NameValueList templates_;
  int checked_ = 0;
};

TEST_F(ShippedSchemasTest, EveryFunctionsAnswerAndRequest) {
  const std::string login = CallAndValidate("Login", {{"username", "demo"}, {"password", "demo"}});
  ASSERT_TRUE(login.starts_with("<login><code>0</code>")) << login;
  const std::string token = StringManip::TextBetween(login, "<token>", "</token>");

  // The order matters. The second PatientReplicate sits between merge and unmerge so that its
  // answer shows the merge. The amend and delete steps use S0000001 and S0000002 from the add
  // steps before them. Among the refusals, M000001 is unmerged a second time and now gets 21.
  const std::vector<Step> steps = {
      {"FindPatient", {{"surname", "Walker"}}, "0"},
      {"PatientReplicate", {{"maxrecords", "5"}}, "0"},
      {"ExtendedPatientReplicate", {{"maxrecords", "3"}}, "0"},
      {"FindResult", {{"patientid", "P0000001"}}, "0"},
      {"ResultReplicate", {{"afterid", "R00000010"}, {"maxrecords", "3"}}, "0"},
      {"FindHealthCareProfessionalID", {{"hcpcode", "G1000001"}}, "0"},
      {"FindOrganisationID", {{"organisationcode", "ORG001"}}, "0"},
      {"eBizCount", {}, "0"},
      {"eBizPeek", {{"maxmessages", "3"}}, "0"},
      {"eBizDelete", {{"messageid", "E0000001"}}, "0"},
      {"InterfaceStatus", {}, "0"},
      {"MergePatient", {{"majorpatientid", "P0000001"}, {"minorpatientid", "P0000002"}}, "0"},
      {"FindMerge", {{"patientid", "P0000002"}}, "0"},
      {"PatientReplicate", {{"maxrecords", "2"}}, "0"},  // shows mergedinto
      {"UnmergePatient", {{"mergeid", "M000001"}}, "0"},
      {"SubscribeToStore", {{"subscriber", "schemas"}}, "0"},
      {"UnSubscribeToStore", {{"subscriber", "schemas"}}, "0"},
      {"AddPatientSubscription", {{"patientid", "P0000001"}}, "0"},
      {"AmendPatientSubscription", {{"subscriptionid", "S0000001"}, {"patientid", "P0000003"}}, "0"},
      {"AddResultSubscription", {{"patientid", "P0000001"}, {"testcode", "HB"}}, "0"},
      {"AmendResultSubscription", {{"subscriptionid", "S0000002"}, {"testcode", "WBC"}}, "0"},
      {"GetMySubscriptions", {}, "0"},
      {"DeleteSubscription", {{"subscriptionid", "S0000001"}}, "0"},
      {"GetTimeoutValue", {}, "0"},
      // Refusals: the failure branch of each kind of answer.
      {"FindPatient", {}, "2"},
      {"FindPatient", {{"dateofbirth", "1948-13-01"}}, "2", false},
      {"FindHealthCareProfessionalID", {{"hcpcode", "X"}}, "20"},
      {"UnmergePatient", {{"mergeid", "M000001"}}, "21"},
      {"eBizPeek", {{"queue", "NONE"}}, "20"},
      {"PatientReplicate", {{"maxrecords", "x"}}, "2", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.function);
    auto args = step.args;
    // The token is added to a copy of the step's arguments, since it is known only after login.
    args.emplace_back("token", token);
    const std::string answer = CallAndValidate(step.function, args, step.requestValid);
    const std::string root = StringManip::LowerAscii(step.function);
    // For FindHealthCareProfessionalID with the code 20, the answer must begin with
    // <findhealthcareprofessionalid><code>20</code>.
    EXPECT_TRUE(answer.starts_with("<" + root + "><code>" + step.code + "</code>")) << answer;
  }
  const std::string logout = CallAndValidate("Logout", {{"token", token}});
  EXPECT_EQ(logout, "<logout><code>0</code></logout>");
  // The session is over: a refusal for want of one.
  const std::string after = CallAndValidate("GetMySubscriptions", {{"token", token}});
  EXPECT_TRUE(after.starts_with("<getmysubscriptions><code>12</code>")) << after;
  // Two documents for each call: the 30 steps plus login, logout and the call after logout make 33
  // calls, so 66 checks.
  EXPECT_EQ(checked_, 2 * (static_cast<int>(steps.size()) + 3));
}

// qor-call --validate: the shipped schema or a named one; exit 4 for an
// answer that does not match, 2 (nothing sent) for a schema it cannot use.
struct ValidateRow {
  // Serves as the test's name and as part of its folder's name, so it must be unique and hold only
  // characters allowed in a GoogleTest name.
  const char* name;
  // A leading @ stands for the row's own folder, whose path is known only when the test runs.
  std::vector<std::string> args;  // before FUNCTION and its NAME=VALUE
  std::vector<std::string> call;
  int exitStatus;
  const char* err;  // a text stderr holds
};

class QorCallValidate : public testing::TestWithParam<ValidateRow> {};

TEST_P(QorCallValidate, ExitsAndSays) {
  auto sim = qortest::StartQuietSimulator();
  // A folder of the row's own: rows run at once, each as a process of its own.
  const std::string dir =
      testing::TempDir() + "/qor-call-validate-" + std::to_string(::getpid()) + "-" + GetParam().name;
  // Creates the row's folder as well, so it must come before the files are written. The directory
  // has a schema's name on purpose, for the row that expects "is a directory".
  std::filesystem::create_directories(dir + "/folder.xsd");
  // The login answer's token must be at most 8 characters long: never so.
  std::ofstream(dir + "/short-token.xsd")
      << "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"login\"><xs:complexType>"
         "<xs:sequence><xs:element name=\"code\" type=\"xs:int\"/><xs:element name=\"token\"><xs:simpleType>"
         "<xs:restriction base=\"xs:string\"><xs:maxLength value=\"8\"/></xs:restriction></xs:simpleType>"
         "</xs:element></xs:sequence></xs:complexType></xs:element></xs:schema>";
  std::ofstream(dir + "/broken.xsd") << "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n<xs:element/>\n</xs:schema>\n";
  std::vector<std::string> args = {"--url", qortest::ServiceUrlOf(*sim)};
  for (std::string a : GetParam().args) {
    // "@short-token.xsd" becomes the folder's path followed by /short-token.xsd. "@none.xsd" is
    // rewritten in the same way, but no such file is created.
    if (a.starts_with("@")) a = dir + "/" + a.substr(1);
    args.push_back(a);
  }
  // The options stand before the function name, and its NAME=VALUE arguments come last.
  args.insert(args.end(), GetParam().call.begin(), GetParam().call.end());
  const auto outcome = qortest::RunProgram(QOR_CALL_PROGRAM, args);
  EXPECT_EQ(outcome.exitStatus, GetParam().exitStatus) << outcome.out << outcome.err;
  EXPECT_NE(outcome.err.find(GetParam().err), std::string::npos) << outcome.err;
  if (GetParam().exitStatus == 2) {
    EXPECT_EQ(outcome.out, "");  // nothing was sent
  }
  // The checks above are not fatal, so the folder is also removed when one of them fails.
  std::filesystem::remove_all(dir);
}

// Two rows make the same call with the short-token schema: one looks for the issue count and the
// line number, the other for the element's path and the facet. The rows with status 2 need no
// login data, because they stop before anything is sent.
INSTANTIATE_TEST_SUITE_P(
    Rows, QorCallValidate,
    testing::Values(
        ValidateRow{"ShippedHolds", {"--validate"}, {"Login", "username=demo", "password=demo"}, 0, ""},
        ValidateRow{"ShippedHoldsForARefusal", {"--validate"}, {"GetTimeoutValue"}, 0, ""},
        ValidateRow{"NamedFails",
                    {"--validate", "@short-token.xsd"},
                    {"Login", "username=demo", "password=demo"},
                    4,
                    "(1 issue):\n1:"},
        ValidateRow{"NamedFailsWithThePath",
                    {"--validate", "@short-token.xsd"},
                    {"Login", "username=demo", "password=demo"},
                    4,
                    ": /login/token: [facet 'maxLength'] The value"},
        ValidateRow{"Missing", {"--validate", "@none.xsd"}, {"Login"}, 2, "none.xsd: no such schema file"},
        ValidateRow{"Directory", {"--validate", "@folder.xsd"}, {"Login"}, 2, "folder.xsd: is a directory"},
        ValidateRow{"DoesNotCompile", {"--validate", "@broken.xsd"}, {"Login"}, 2, "broken.xsd:2: "},
        ValidateRow{"NoShippedSchema",
                    {"--validate", "--xml", "<finddocument/>"},
                    {"FindDocument"},
                    2,
                    "no schema is shipped for FindDocument's answer"}),
    [](const testing::TestParamInfo<ValidateRow>& info) { return std::string(info.param.name); });

// Each function of the catalogue has both schemas, and each compiles.
TEST(ShippedSchemas, OnePairPerCatalogueFunction) {
  const auto templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  int functions = 0;
  for (int i = 0; i < templates.Count(); ++i) {
    const std::string function = templates.Name(i);
    // Entries without a name are not functions and are left out of the count, so it can be lower
    // than Count().
    if (function.empty()) continue;
    ++functions;
    // False asks for the answer schema, true for the request schema.
    for (bool request : {false, true}) {
      const std::string path = core::ShippedSchema(kSchemas, function, request);
      ASSERT_FALSE(path.empty()) << function;
      std::string error;
      EXPECT_TRUE(core::CompiledSchema::Load(path, error)) << error;
      // The template with its placeholders emptied is a document the request schema takes.
      if (request) {
        std::string error2;
        auto schema = core::CompiledSchema::Load(path, error2);
        // Only the token gets a value here; no other parameter is passed.
        const std::string empty = core::ComposeArgument(templates, function, {{"token", "t"}});
        // A schema that does not load has already been reported above, so it is only kept from
        // being used here.
        if (schema) {
          EXPECT_TRUE(schema->Validate(empty).valid) << function << ": " << empty;
        }
      }
    }
  }
  EXPECT_EQ(functions, 25);
}

}  // namespace
