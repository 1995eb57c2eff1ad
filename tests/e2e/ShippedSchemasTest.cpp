// The shipped schemas against the simulator: every catalogue function is
// called through qor-call, its answer validated against the function's answer
// schema and the request document the console builds for it against its
// request schema, on answers that carry data and on refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConsoleLogic.h"
#include "ProcessRunner.h"
#include "SchemaValidator.h"
#include "StringManip.h"
#include "TestHost.h"

namespace {

const std::string kSchemas = QOR_SCHEMAS_DIR;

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
    templates_ = console::LoadTemplates(QOR_TEMPLATES_FILE);
    ASSERT_GT(templates_.Count(), 0);
  }

  // Calls `function` and checks both documents; the answer.
  std::string CallAndValidate(const std::string& function, const std::vector<std::pair<std::string, std::string>>& args,
                              bool requestValid = true) {
    const std::string request = console::ComposeArgument(templates_, function, args);
    EXPECT_FALSE(request.empty());
    Check(function, request, true, requestValid);
    std::vector<std::string> argv = {"--url", url_, "--xml", request, function};
    const auto reply = qortest::RunProgram(QOR_CALL_PROGRAM, argv);
    EXPECT_EQ(reply.exitStatus, 0) << reply.err;
    std::string answer = reply.out;
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    Check(function, answer, false);
    return answer;
  }

  void Check(const std::string& function, const std::string& document, bool request, bool valid = true) {
    const std::string path = qor::ShippedSchema(kSchemas, function, request);
    ASSERT_FALSE(path.empty()) << "no " << (request ? "request" : "answer") << " schema for " << function;
    std::string error;
    auto schema = qor::CompiledSchema::Load(path, error);
    ASSERT_TRUE(schema) << error;
    const auto verdict = schema->Validate(document);
    EXPECT_EQ(verdict.valid, valid) << path << "\n" << document << "\n" << verdict.Text();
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
    args.emplace_back("token", token);
    const std::string answer = CallAndValidate(step.function, args, step.requestValid);
    const std::string root = StringManip::LowerAscii(step.function);
    EXPECT_TRUE(answer.starts_with("<" + root + "><code>" + step.code + "</code>")) << answer;
  }
  const std::string logout = CallAndValidate("Logout", {{"token", token}});
  EXPECT_EQ(logout, "<logout><code>0</code></logout>");
  // The session is over: a refusal for want of one.
  const std::string after = CallAndValidate("GetMySubscriptions", {{"token", token}});
  EXPECT_TRUE(after.starts_with("<getmysubscriptions><code>12</code>")) << after;
  EXPECT_EQ(checked_, 2 * (static_cast<int>(steps.size()) + 3));
}

// Each function of the catalogue has both schemas, and each compiles.
TEST(ShippedSchemas, OnePairPerCatalogueFunction) {
  const auto templates = console::LoadTemplates(QOR_TEMPLATES_FILE);
  int functions = 0;
  for (int i = 0; i < templates.Count(); ++i) {
    const std::string function = templates.Name(i);
    if (function.empty()) continue;
    ++functions;
    for (bool request : {false, true}) {
      const std::string path = qor::ShippedSchema(kSchemas, function, request);
      ASSERT_FALSE(path.empty()) << function;
      std::string error;
      EXPECT_TRUE(qor::CompiledSchema::Load(path, error)) << error;
      // The template with its placeholders emptied is a document the request schema takes.
      if (request) {
        std::string error2;
        auto schema = qor::CompiledSchema::Load(path, error2);
        const std::string empty = console::ComposeArgument(templates, function, {{"token", "t"}});
        if (schema) EXPECT_TRUE(schema->Validate(empty).valid) << function << ": " << empty;
      }
    }
  }
  EXPECT_EQ(functions, 25);
}

}  // namespace
